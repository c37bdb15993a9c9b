/* The zone plane as the local network runs it: several `lumanet-web
** --console` processes on loopback, linked by their serve loops, a publish
** handed to one node by `lumanet-zone`, and `dig` asking every node's
** resolver. Runs inside a private Secret Service (the node signs with the
** wallet's key). Every wait is bounded. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

struct zp_node {
  std::string dir;
  uint16_t dns_port, chain_port;
  std::unique_ptr<child> proc;
};

std::string field(const std::string &out, const std::string &key) {
  size_t p = out.find(key + " ");
  if (p == std::string::npos) return "";
  size_t e = out.find('\n', p);
  return out.substr(p + key.size() + 1, e - p - key.size() - 1);
}

/* Repeats `probe` until it holds, at most `limit_ms`. */
template <class F> bool eventually(F probe, int limit_ms) {
  for (int waited = 0; waited < limit_ms; waited += 200) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return probe();
}

struct zp_net {
  temp_dir t;
  std::string h160;
  std::vector<zp_node> nodes;

  explicit zp_net(int n) {
    run_result w = run_cmd(bin_path("tools/lumanet-wallet") + " --db " + t / "w.db" + " init");
    h160 = field(w.out, "hash160");
    std::ofstream(t / "view.txt") << "shop " << h160 << "\n";
    for (int i = 0; i < n; i++) {
      zp_node nd;
      nd.dir = t / ("n" + std::to_string(i));
      nd.dns_port = free_port();
      nd.chain_port = free_port();
      nodes.push_back(std::move(nd));
    }
    for (int i = 0; i < n; i++) {
      zp_node &nd = nodes[(size_t)i];
      std::vector<std::pair<std::string, std::string>> env = {
          {"LUMANET_DNS_TEST", t / "view.txt" + ":100"},
          {"LUMANET_DNS_PORT", std::to_string(nd.dns_port)},
          {"LUMANET_DNS_LISTEN", std::to_string(nd.chain_port)},
          {"LUMANET_BIND", "127.0.0.1"},
          /* every node's web front door on ports of its own */
          {"LUMANET_PROXY_PORT", std::to_string(free_port())},
          {"LUMANET_PAC_PORT", std::to_string(free_port())},
          {"LUMANET_HTTPS_PORT", "0"},
      };
      /* a star: every node dials the first, so a publish on a leaf crosses two hops */
      if (i > 0) env.push_back({"LUMANET_DNS_PEER", "127.0.0.1:" + std::to_string(nodes[0].chain_port)});
      nd.proc = std::make_unique<child>(
          std::vector<std::string>{bin_path("service/lumanet-web"), "--console", "--data", nd.dir},
          nd.dir + ".out", nd.dir + ".err", env);
    }
  }
  ~zp_net() {
    for (zp_node &n : nodes)
      if (n.proc && n.proc->pid > 0) kill(n.proc->pid, SIGTERM);
    for (zp_node &n : nodes)
      if (n.proc) n.proc->wait(30);
  }
  run_result zone(int i, const std::string &verb) {
    return run_cmd(bin_path("tools/lumanet-zone") + " --db " + nodes[(size_t)i].dir + "/lum.db " + verb);
  }
  std::string dig(int i, const std::string &q) {
    return run_cmd("dig @127.0.0.1 -p " + std::to_string(nodes[(size_t)i].dns_port) + " +time=2 +tries=1 +short " + q).out;
  }
};

TEST(ZonePlane, PublishOnOneNodeAnsweredByEveryResolver) {
  zp_net net(4);
  ASSERT_EQ(net.h160.size(), 40u) << "wallet init failed";
  for (size_t i = 0; i < net.nodes.size(); i++) {
    ASSERT_TRUE(eventually([&] { return field(net.zone((int)i, "status").out, "state") == "mesh"; }, 60000)) << i;
  }
  /* every mesh link is up: the hub sees all leaves */
  for (size_t i = 0; i < net.nodes.size(); i++) {
    int want = i == 0 ? (int)net.nodes.size() - 1 : 1;
    ASSERT_TRUE(eventually([&] { return atoi(field(net.zone((int)i, "status").out, "peers").c_str()) >= want; }, 60000))
        << i << "\n" << slurp(net.nodes[i].dir + ".err");
  }
  run_result add = net.zone(2, "add shop 'www A 300 192.0.2.7'");
  ASSERT_EQ(add.status, 0) << add.err;
  ASSERT_NE(add.out.find("published PUT www A"), std::string::npos) << add.out << net.zone(2, "status").out << slurp(net.nodes[2].dir + ".err");
  run_result txt = net.zone(2, "add shop '@ TXT 300 \"hello\"'");
  ASSERT_EQ(txt.status, 0) << txt.err;
  for (size_t i = 0; i < net.nodes.size(); i++) {
    ASSERT_TRUE(eventually([&] { return net.dig((int)i, "www.shop.luma A") == "192.0.2.7\n"; }, 30000))
        << "node " << i << "\n" << net.dig((int)i, "www.shop.luma A") << net.zone((int)i, "status").out << net.zone((int)i, "show shop").out;
    ASSERT_TRUE(eventually([&] { return net.dig((int)i, "shop.luma TXT") == "\"hello\"\n"; }, 30000)) << "node " << i;
  }
  run_result show = net.zone(3, "show shop");
  EXPECT_NE(show.out.find("record www A 300 192.0.2.7"), std::string::npos) << show.out;
  /* refusals are one line and a non-zero exit */
  run_result bad = net.zone(1, "add shop 'www A 300 not-an-address'");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  run_result none = run_cmd(bin_path("tools/lumanet-zone") + " --db " + net.t / "nowhere/lum.db status");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no running node"), std::string::npos);
  /* the control socket is the owner's alone */
  struct stat sb;
  ASSERT_EQ(stat((net.nodes[0].dir + "/zone-lum.sock").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 077, 0u);
  /* SIGTERM stops a node cleanly (exit 0, everything released) */
  child &last = *net.nodes.back().proc;
  kill(last.pid, SIGTERM);
  EXPECT_EQ(last.wait(60), 0) << slurp(net.nodes.back().dir + ".err");
  EXPECT_NE(slurp(net.nodes.back().dir + ".out").find("stopped 1"), std::string::npos);
}

}  // namespace
