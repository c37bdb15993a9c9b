/* A loopback network of `lumanet-web --console` nodes for the zone plane
** tests: each node on a loopback address of its own, linked in a line by
** their serve loops (node i dials node i-1), all reading one test view file
** as their chain; `lumanet-zone` and `dig` read them. */
#ifndef LUMANET_TESTS_DNS_ZP_NET_H
#define LUMANET_TESTS_DNS_ZP_NET_H

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"

struct zp_node {
  std::string dir, addr, keychain;
  uint16_t dns_port = 0, chain_port = 0;
  std::vector<std::pair<std::string, std::string>> env; /* more for this node (a faked clock) */
  std::unique_ptr<child> proc;
  bool up() const { return proc && proc->pid > 0; }
};

inline std::string field(const std::string &out, const std::string &key) {
  size_t p = out.rfind("\n" + key + " ");
  p = out.rfind(key + " ", 0) == 0 ? 0 : p == std::string::npos ? p : p + 1;
  if (p == std::string::npos) return "";
  size_t e = out.find('\n', p);
  return out.substr(p + key.size() + 1, e - p - key.size() - 1);
}

/* Repeats `probe` until it holds, at most `limit_ms`. */
template <class F> inline bool eventually(F probe, int limit_ms) {
  return wait_until(probe, limit_ms);
}

inline std::string env_or(const char *k, const char *d) {
  const char *v = getenv(k);
  return v ? v : d;
}

struct zp_net {
  temp_dir t;
  std::string h160, h160b; /* the owner, and the one the name is transferred to */
  std::vector<zp_node> nodes;

  explicit zp_net(int n) {
    std::string svc = env_or("LUMANET_KEYCHAIN_SERVICE", "lumanet-test");
    h160 = field(run_cmd(bin_path("tools/lumanet-wallet") + " --db " + t / "w.db" + " init").out, "hash160");
    h160b = field(run_cmd("LUMANET_KEYCHAIN_SERVICE=" + svc + "-b " + bin_path("tools/lumanet-wallet") + " --db " +
                          t / "wb.db" + " init").out, "hash160");
    set_chain(h160, 100);
    /* a block of loopback addresses of this run's own */
    int net = 1 + (int)(getpid() % 250);
    for (int i = 0; i < n; i++) {
      zp_node nd;
      nd.dir = t / ("n" + std::to_string(i));
      nd.addr = "127.0." + std::to_string(net) + "." + std::to_string(10 + i);
      nd.keychain = svc;
      nd.dns_port = free_port();
      nd.chain_port = free_port();
      mkdir(nd.dir.c_str(), 0700);
      nodes.push_back(std::move(nd));
    }
  }
  ~zp_net() {
    for (zp_node &n : nodes)
      if (n.proc && n.proc->pid > 0) kill(n.proc->pid, SIGTERM);
    for (zp_node &n : nodes)
      if (n.proc) n.proc->wait(30);
  }
  /* The test chain every node reads: the name's owner, the block that gave
  ** it to them (when known) and the tip. Written whole and renamed, so a
  ** node never reads half of it. */
  /* `more` goes last ("fork N TAG" lines: the blocks from N up replaced). */
  void set_chain(const std::string &owner, int tip, int since = -1, const std::string &more = "",
                 const std::string &file = "view.txt") {
    std::string tmp = t / (file + ".tmp");
    std::ofstream(tmp) << "shop " << owner << "\n"
                       << (since >= 0 ? "since:shop " + std::to_string(since) + "\n" : "") << "tip " << tip << "\n"
                       << more;
    rename(tmp.c_str(), (t / file).c_str());
  }
  std::string env_line(int i, const std::string &view = "view.txt") const {
    const zp_node &nd = nodes[(size_t)i];
    return "LUMANET_DNS_TEST=" + t / view + ":100 LUMANET_KEYCHAIN_SERVICE=" + nd.keychain + " ";
  }
  void start(int i) {
    zp_node &nd = nodes[(size_t)i];
    std::vector<std::pair<std::string, std::string>> env = {
        {"LUMANET_DNS_TEST", t / "view.txt" + ":100"},
        {"LUMANET_DNS_PORT", std::to_string(nd.dns_port)},
        {"LUMANET_DNS_SYSTEM_PORT", "0"}, /* parallel tests never race for port 53 */
        {"LUMANET_DNS_LISTEN", std::to_string(nd.chain_port)},
        {"LUMANET_BIND", nd.addr},
        {"LUMANET_KEYCHAIN_SERVICE", nd.keychain},
        /* every node's web front door on ports of its own */
        {"LUMANET_PROXY_PORT", std::to_string(free_port())},
        {"LUMANET_PAC_PORT", std::to_string(free_port())},
        {"LUMANET_HTTPS_PORT", "0"},
    };
    env.insert(env.end(), nd.env.begin(), nd.env.end());
    if (i > 0) {
      const zp_node &prev = nodes[(size_t)i - 1];
      env.push_back({"LUMANET_DNS_PEER", prev.addr + ":" + std::to_string(prev.chain_port)});
    }
    nd.proc = std::make_unique<child>(
        std::vector<std::string>{bin_path("service/lumanet-web"), "--console", "--data", nd.dir}, nd.dir + ".out",
        nd.dir + ".err", env);
  }
  run_result zone(int i, const std::string &verb, bool offline = false, const std::string &view = "view.txt") {
    return run_cmd(env_line(i, view) + bin_path("tools/lumanet-zone") + " --db " + nodes[(size_t)i].dir + "/lum.db " +
                   (offline ? "--offline " : "") + verb);
  }
  std::string status(int i, const std::string &key) { return field(zone(i, "status").out, key); }
  std::string digest(int i, bool offline = false) { return field(zone(i, "show shop", offline).out, "digest"); }
  std::string dig(int i, const std::string &q) {
    return run_cmd("dig @127.0.0.1 -p " + std::to_string(nodes[(size_t)i].dns_port) + " +time=2 +tries=1 +short " + q).out;
  }
  std::string dig_status(int i, const std::string &q) {
    std::string out =
        run_cmd("dig @127.0.0.1 -p " + std::to_string(nodes[(size_t)i].dns_port) + " +time=2 +tries=1 " + q).out;
    size_t p = out.find("status: ");
    return p == std::string::npos ? "none" : out.substr(p + 8, out.find(',', p) - p - 8);
  }
  std::string report(int i) {
    return "node " + std::to_string(i) + "\n" + zone(i, "status").out + zone(i, "show shop").out +
           slurp(nodes[(size_t)i].dir + ".err");
  }
  /* Every running node's zone digest, in node order. */
  std::vector<std::string> digests() {
    std::vector<std::string> d;
    for (size_t i = 0; i < nodes.size(); i++)
      if (nodes[i].up()) d.push_back(digest((int)i));
    return d;
  }
  std::string digests_text(const std::vector<std::string> &d) const {
    std::string s;
    for (size_t i = 0; i < d.size(); i++) s += "node " + std::to_string(i) + " digest " + d[i] + "\n";
    return s;
  }
  /* Every node holds the same zone: all report one digest, and still that
  ** one on the next round of reads. A single node's digest read once is no
  ** target: it may itself still be taking in what its peers gossip, and
  ** the others would then never reach it. `seen` gets the last round. */
  bool converged(int limit_ms, std::string *seen = nullptr) {
    std::vector<std::string> last;
    bool ok = eventually(
        [&] {
          std::vector<std::string> now = digests();
          bool same = !now[0].empty() &&
                      std::all_of(now.begin(), now.end(), [&](const std::string &d) { return d == now[0]; });
          bool stable = same && now == last;
          last = same ? now : std::vector<std::string>();
          if (seen) *seen = digests_text(now);
          return stable;
        },
        limit_ms);
    return ok;
  }
};

#endif
