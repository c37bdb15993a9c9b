/*
** Against a real full node of the same protocol family (litecoind in
** regtest on loopback): our sync run follows it, our serve loop is a peer it
** keeps, and the wallet's transactions are ones its mempool accepts. Our own
** test peer is only our model of a peer; this one is the judge.
*/
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "core/base58.h"
#include "tests/support/db_peek.h"
#include "tests/support/real_node.h"
#include "wallet/signer.h"

namespace {

const char ZERO_PHRASE[] = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

/* A regtest address of a key hash nobody holds: where blocks pay when
** only their number matters. */
std::string bystander_address() {
  uint8_t h[20];
  memset(h, 0x42, sizeof h);
  char a[64];
  EXPECT_TRUE(idx_b58check_encode(111, h, sizeof h, a, sizeof a));
  return a;
}

/* Our stored tip in display order, as the node names its blocks. */
std::string our_tip(const std::string &db) {
  std::string hex = db_dump(db, "SELECT v FROM meta WHERE k='tip'");
  hex = hex.substr(0, hex.find('|'));
  std::string shown;
  for (size_t i = hex.size(); i >= 2; i -= 2) shown += hex.substr(i - 2, 2);
  return shown;
}

std::string indexer() { return bin_path("indexer/lumanet-indexer"); }

/* An index that follows the node from its genesis. */
std::string follow(const temp_dir &t, const real_node &n) {
  std::string db = t / "regtest.db";
  run_result r = run_cmd(indexer() + " checkpoint regtest " + db + " 0 " + n.genesis());
  EXPECT_EQ(r.status, 0) << r.err;
  return db;
}

/* Lines of the node's log that say it held anything against a peer:
** misbehaviour scores, discouragement, and every disconnection that our
** side did not start by closing the socket. */
std::string complaints(const real_node &n) {
  std::istringstream in(n.debug_log());
  std::string line, out;
  std::set<std::string> closed_by_peer;
  while (std::getline(in, line)) {
    size_t at = line.find("socket closed for peer=");
    if (at != std::string::npos) closed_by_peer.insert(line.substr(at + 23));
    at = line.find("disconnecting peer=");
    bool unasked = at != std::string::npos && !closed_by_peer.count(line.substr(at + 19));
    if (unasked || line.find("Misbehaving") != std::string::npos || line.find("iscourag") != std::string::npos ||
        line.find("; disconnecting") != std::string::npos)
      out += line + "\n";
  }
  return out;
}

/* A thousand blocks in one run, from the node's genesis; then the node
** connects to our serve loop, keeps it through the handshake and a block
** announcement, and the announced block is staged there and connected by
** the next run. Nothing we send makes the node complain or disconnect. */
TEST(RealNode, SyncsFromItAndServesIt) {
  NEED_REAL_NODE();
  temp_dir t;
  real_node n(t / "node");
  ASSERT_TRUE(n.ready) << slurp(n.dir + "/node.err");
  ASSERT_TRUE(n.mine(1000, bystander_address()));
  std::string db = follow(t, n);

  run_result r = run_cmd(indexer() + " sync regtest " + db + " " + n.addr());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sync idle \xe2\x80\x94 caught up at height 1000"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(our_tip(db), n.call("getblockhash 1000"));

  uint16_t port = free_port();
  child serve({indexer(), "serve", "regtest", db, std::to_string(port)}, t / "serve.out", t / "serve.err",
              {{"LUMANET_BIND", "127.0.0.1"}});
  ASSERT_TRUE(wait_listening(port));
  std::string ours = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(n.cli("addnode " + ours + " onetry").status, 0);
  auto peer_info = [&] { return n.call("getpeerinfo"); };
  /* The handshake is complete once the node knows our version. */
  ASSERT_TRUE(wait_for(
      [&] {
        std::string p = peer_info();
        return p.find("\"" + ours + "\"") != std::string::npos && p.find("\"version\": 70015") != std::string::npos;
      },
      30))
      << peer_info();

  ASSERT_TRUE(n.mine(1, bystander_address()));
  std::string stage = t / "serve-regtest.db";
  ASSERT_TRUE(wait_for([&] { return db_dump(stage, "SELECT count(*) FROM blockstage") == "1|\n"; }, 30))
      << slurp(t / "serve.err");
  r = run_cmd(indexer() + " sync regtest " + db + " " + n.addr());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("folded 1 staged block(s) off the mesh line \xe2\x80\x94 height 1001"), std::string::npos)
      << r.err;
  EXPECT_EQ(our_tip(db), n.call("getblockhash 1001"));

  /* Still its peer after all of that, and nothing held against anyone. */
  EXPECT_NE(peer_info().find("\"" + ours + "\""), std::string::npos);
  EXPECT_EQ(n.call("listbanned"), "[\n]");
  EXPECT_EQ(complaints(n), "");
}

/* The wallet's transactions against the node's own relay policy: a
** payment and a name commit, each first built as a dry run that the node's
** testmempoolaccept takes, then broadcast and found in its mempool. */
TEST(RealNode, TakesTheWalletsTransactions) {
  NEED_REAL_NODE();
  temp_dir t;
  real_node n(t / "node");
  ASSERT_TRUE(n.ready) << slurp(n.dir + "/node.err");
  uint8_t zero[16] = {0}, key[32], pub[33], h[20];
  char a[64];
  ASSERT_TRUE(wallet_derive(zero, 111, key, pub, h, a, sizeof a));
  std::string db = follow(t, n);
  std::string wallet = bin_path("tools/lumanet-wallet") + " --coin regtest --db " + db + " ";
  run_result r = run_cmd("printf '" + std::string(ZERO_PHRASE) + "' | " + wallet + "restore");
  ASSERT_EQ(r.status, 0) << r.err;
  /* Ten coinbases to the wallet, buried deep enough to be spent. */
  ASSERT_TRUE(n.mine(10, a));
  ASSERT_TRUE(n.mine(110, bystander_address()));
  r = run_cmd(indexer() + " sync regtest " + db + " " + n.addr());
  ASSERT_EQ(r.status, 0) << r.err;
  /* The balance line is there and says what the node itself holds for the
  ** address: the ten coinbases' outputs, from its own UTXO set. */
  r = run_cmd(wallet + "balance");
  std::string scan = n.call("scantxoutset start '[\"addr(" + std::string(a) + ")\"]'");
  size_t at = scan.find("\"total_amount\": ");
  ASSERT_NE(at, std::string::npos) << scan;
  long long whole = 0, frac = 0;
  ASSERT_EQ(sscanf(scan.c_str() + at + 16, "%lld.%8lld", &whole, &frac), 2) << scan;
  const long long held = whole * 100000000 + frac;
  ASSERT_GT(held, 0) << scan;
  const std::string line = value_of(r.out, "balance");
  ASSERT_FALSE(line.empty()) << "no balance line\n" << r.out << r.err;
  char *end = nullptr;
  long long got = strtoll(line.c_str(), &end, 10);
  ASSERT_EQ(*end, '\0') << "balance " << line;
  EXPECT_EQ(got, held) << r.out << scan;
  EXPECT_EQ(value_of(r.out, "utxos"), "10") << r.out;

  wallet += "--peer " + n.addr() + " ";
  struct {
    const char *what, *args;
  } const CASES[] = {
      {"payment", "send BYSTANDER 1.5"},
      {"name commit", "--rent 0.00000013 claim realnode"}, /* a year at the regtest rate */
  };
  for (const auto &c : CASES) {
    std::string args = c.args;
    size_t at = args.find("BYSTANDER");
    if (at != std::string::npos) args.replace(at, 9, bystander_address());
    r = run_cmd(wallet + "--dry-run " + args);
    std::string raw = value_of(r.out, "raw");
    ASSERT_FALSE(raw.empty()) << c.what << ": " << r.out << r.err;
    std::string verdict = n.call("testmempoolaccept '[\"" + raw + "\"]'");
    EXPECT_NE(verdict.find("\"allowed\": true"), std::string::npos) << c.what << ": " << verdict;

    r = run_cmd(wallet + args);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.out << r.err;
    std::string txid = value_of(r.out, "txid");
    ASSERT_EQ(txid.size(), 64u) << c.what << ": " << r.out << r.err;
    EXPECT_TRUE(wait_for([&] { return n.call("getrawmempool").find(txid) != std::string::npos; }, 30))
        << c.what << " not in the node's mempool: " << r.out << r.err << complaints(n);
  }
  EXPECT_EQ(complaints(n), "");
}

}  // namespace
