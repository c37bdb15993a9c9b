/*
** The wallet's operation queue against a real full node (litecoind in
** regtest on loopback), the judge of what the chain keeps: a claim that a
** reorganisation drops after the queue saw it confirmed is sent again and
** lands, and two wallet processes on one data folder never spend one coin
** twice. Our own mining peer is only our model of such a node.
*/
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "tests/support/real_node.h"
#include "tests/support/wallet_net.h"
#include "tests/support/queue_wait.h"
#include "wallet/ops.h"
#include "wallet/signer.h"
#include "wallet/wallet.h"

namespace {

const int64_t FEE = 200000;

std::string indexer() { return bin_path("indexer/lumanet-indexer"); }

/* The all-zero phrase's key, funded on the node: ten coinbases buried deep
** enough to spend; the index follows the node from its genesis and watches
** the key. */
struct funded {
  temp_dir t;
  std::unique_ptr<real_node> node;
  std::string db, addr, hex;
  uint8_t key[32], h160[20];
  funded() {
    node.reset(new real_node(t / "node"));
    EXPECT_TRUE(node->ready) << slurp(node->dir + "/node.err");
    uint8_t zero[16] = {0}, pub[33];
    char a[64];
    EXPECT_TRUE(wallet_derive(zero, 111, key, pub, h160, a, sizeof a));
    addr = a;
    hex = to_hex(h160, 20);
    db = t / "regtest.db";
    EXPECT_EQ(run_cmd(indexer() + " checkpoint regtest " + db + " 0 " + node->genesis()).status, 0);
    EXPECT_EQ(run_cmd(indexer() + " watch " + db + " " + hex).status, 0);
    EXPECT_TRUE(node->mine(10, addr));
    EXPECT_TRUE(node->mine(110, real_node_bystander()));
    sync();
  }
  void sync() {
    run_result r = run_cmd(indexer() + " sync regtest " + db + " " + node->addr());
    EXPECT_EQ(r.status, 0) << r.err;
  }
  long long tip() { return atoll(value_of(run_cmd(indexer() + " digest " + db).out, "height").c_str()); }
  bool pooled(const std::string &txid) {
    return wait_for([&] { return node->call("getrawmempool").find(txid) != std::string::npos; }, 60);
  }
  std::string resolve(const std::string &name) { return run_cmd(indexer() + " resolve " + db + " " + name).out; }
};

struct queue_of {
  explicit queue_of(funded &f) {
    WLT.ready = 1;
    memcpy(WLT.privkey, f.key, 32);
    snprintf(WLT.coin, sizeof WLT.coin, "regtest");
    snprintf(WLT.key_path, sizeof WLT.key_path, "%s", (f.t / "regtest.key").c_str());
    EXPECT_EQ(ops_init("regtest", f.db.c_str(), f.node->addr().c_str(), f.h160, 0), 1);
    ops_set_caught_up(1); /* synced just now */
    ops_set_fee(FEE);
  }
  ~queue_of() {
    ops_shutdown();
    memset(&WLT, 0, sizeof WLT);
  }
};

/* The last operation's txid once the queue has finished it. */
std::string finished(const char *label) {
  EXPECT_TRUE(wait_for(queue_idle, 120));
  ops_status_t st;
  ops_status(&st);
  EXPECT_EQ(st.kind, OPS_DONE) << st.msg;
  EXPECT_STREQ(st.label, label);
  return st.txid;
}

/*
** A claim the queue saw confirmed and retired; then the node throws its
** block away for a heavier branch and forgets the claim (restarted without
** its mempool). Only the wallet still has the claim: it puts it back in
** flight from its record (across a restart of the queue too), announces the
** same bytes, and the node mines it. The commitment stays on chain.
*/
TEST(RealNodeWallet, ClaimDroppedByAReorganisationIsSentAgain) {
  NEED_REAL_NODE();
  funded f;
  std::string claim, block;
  {
    queue_of q(f);
    ASSERT_EQ(ops_claim("rnreorg", 13), 1); /* a year at the regtest rate */
    std::string commit = finished("commit 'rnreorg'");
    ASSERT_TRUE(f.pooled(commit)) << commit;
    ASSERT_TRUE(f.node->mine(1, real_node_bystander()));
    f.sync();
    ops_poll(f.tip(), (int64_t)time(nullptr));
    claim = finished("claim 'rnreorg'");
    ASSERT_TRUE(f.pooled(claim)) << claim;
    ASSERT_TRUE(f.node->mine(1, real_node_bystander()));
    block = f.node->call("getbestblockhash");
    f.sync();
    ops_poll(f.tip(), (int64_t)time(nullptr));
    ops_status_t st;
    ops_status(&st);
    EXPECT_EQ(st.chain_len, 0) << "the claim retired";
    ASSERT_NE(f.resolve("rnreorg").find("state=OWNED"), std::string::npos) << f.resolve("rnreorg");
  }

  /* the claim's block invalidated, the node restarted without its mempool,
  ** and a heavier branch of two empty blocks */
  ASSERT_EQ(f.node->cli("invalidateblock " + block).status, 0);
  std::string dir = f.node->dir;
  f.node.reset();
  f.node.reset(new real_node(dir, {"-persistmempool=0"}));
  ASSERT_TRUE(f.node->ready) << slurp(dir + "/node.err");
  EXPECT_EQ(f.node->call("getrawmempool").find(claim), std::string::npos) << "the node forgot the claim";
  ASSERT_TRUE(f.node->mine(2, real_node_bystander()));
  f.sync();
  ASSERT_EQ(f.resolve("rnreorg").find("state=OWNED"), std::string::npos) << "the claim's block is gone";

  queue_of q(f);
  ops_poll(f.tip(), (int64_t)time(nullptr));
  ops_status_t st;
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 1) << "back in flight from the record";
  ASSERT_TRUE(f.pooled(claim)) << "announced again: " << claim;
  ASSERT_TRUE(f.node->mine(1, real_node_bystander()));
  f.sync();
  EXPECT_NE(f.resolve("rnreorg").find("state=OWNED"), std::string::npos) << f.resolve("rnreorg");
  EXPECT_NE(f.resolve("rnreorg").find("owner           " + f.hex), std::string::npos) << f.resolve("rnreorg");
  ops_poll(f.tip(), (int64_t)time(nullptr));
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 0);
}

/* Two lumanet-wallet processes on one data folder send at the same moment:
** the second builds only after the first recorded what it sent and spends
** its change. The node takes both (a double spend it would refuse). */
TEST(RealNodeWallet, TwoProcessesOnOneFolderBothLand) {
  NEED_REAL_NODE();
  funded f;
  std::string wallet = bin_path("tools/lumanet-wallet");
  run_result r = run_cmd("printf '" + std::string(ZERO_PHRASE) + "' | " + wallet + " --coin regtest --db " + f.db +
                         " restore");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(wallet_two_sends_at_once(f.db, f.node->addr(), real_node_bystander(), f.t.path, &a, &b));
  EXPECT_TRUE(f.pooled(a)) << a;
  std::string log = f.node->debug_log();
  EXPECT_TRUE(f.pooled(b)) << b << ": the node refused it (a coin spent twice?)\n"
                           << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  ASSERT_TRUE(f.node->mine(1, real_node_bystander()));
  f.sync();
  std::string mined = f.node->call("getblock " + f.node->call("getbestblockhash"));
  EXPECT_NE(mined.find(a), std::string::npos);
  EXPECT_NE(mined.find(b), std::string::npos);
}

}  // namespace
