/* A node started on an empty index whose only peer is also the one its own
** serve loop dials at start: the serve loop only stages what it is
** announced, so the sync run must still fetch the history from that peer.
** A real `lumanet-web --console` against a generated chain served on
** loopback; runs inside a private Secret Service (the node looks for a
** wallet). */
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "tests/support/chain_peer.h"

namespace {

std::string digest_field(const std::string &db, const std::string &key) {
  run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " digest " + db);
  size_t at = r.out.find(key + " ");
  if (at == std::string::npos) return "";
  at += key.size();
  while (at < r.out.size() && r.out[at] == ' ') at++;
  return r.out.substr(at, r.out.find('\n', at) - at);
}

TEST(NodeCatchUp, SyncsFromAPeerItsServeLoopHolds) {
  temp_dir t;
  test_chain c = gen_chain(t / "chain", 3, 300);
  ASSERT_GT(c.height, 0);
  chain_peer peer(c.dir, t / "peer");
  std::string data = t / "node", db = data + "/regtest.db";
  child node({bin_path("service/lumanet-web"), "--console", "--data", data, "--coin", "regtest", "--peers", peer.addr()},
             t / "node.out", t / "node.err",
             {{"LUMANET_BIND", "127.0.0.1"},
              {"LUMANET_DNS_LISTEN", std::to_string(free_port())},
              {"LUMANET_DNS_PORT", std::to_string(free_port())},
              {"LUMANET_PROXY_PORT", std::to_string(free_port())},
              {"LUMANET_PAC_PORT", std::to_string(free_port())},
              {"LUMANET_HTTPS_PORT", "0"}});
  bool caught_up = wait_for([&] { return digest_field(db, "height") == std::to_string(c.height); }, 150);
  EXPECT_TRUE(caught_up) << slurp(t / "node.err");
  EXPECT_EQ(digest_field(db, "state_digest"), c.digest);
  kill(node.pid, SIGTERM);
  EXPECT_EQ(node.wait(60), 0) << slurp(t / "node.err");
}

}  // namespace
