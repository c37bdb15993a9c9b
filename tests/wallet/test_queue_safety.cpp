/*
** The queue's safety against a mining peer: name actions wait for a caught-up
** index and never leave to a peer whose chain is past it, a restore gets a
** queue of its own, a confirmed claim a reorganisation drops is sent again,
** and a batch in flight keeps all its names across a restart.
*/
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/sha256.h"
#include "tests/support/mining_net.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

/* Until the index has caught up with its peers every name action waits at
** the head of the queue, saying why, and nothing of it is built; payments
** go. Once caught up it is built on the fresh view and sent. */
TEST(WalletChain, NameActionsWaitForACaughtUpIndex) {
  mining_net n;
  queue_guard guard;
  start_queue(n);
  ops_set_caught_up(0);
  uint8_t someone[20];
  memset(someone, 0x44, 20);
  ASSERT_EQ(ops_send(someone, COIN, 0), 1);
  ASSERT_TRUE(wait_for(queue_idle, 120));
  ASSERT_EQ(ops_claim("waitname", 1), 1);
  ops_status_t st;
  ops_status(&st);
  EXPECT_STREQ(st.hold, OPS_HOLD_CATCHUP);
  EXPECT_EQ(st.queue_len, 1);
  /* the hold is decided before anything is built: no worker ran for it */
  EXPECT_FALSE(ops_busy());
  /* a payment behind it reads no name and no deadline: it goes past */
  ASSERT_EQ(ops_send(someone, COIN, 0), 1);
  ASSERT_TRUE(wait_for([] { return !ops_busy(); }, 120));
  ASSERT_TRUE(n.mine_all(2)) << "only the payments left";
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ops_status(&st);
  EXPECT_STREQ(st.hold, OPS_HOLD_CATCHUP);
  EXPECT_EQ(st.queue_len, 1);
  EXPECT_EQ(n.pooled(), 2);

  ops_set_caught_up(1);
  ASSERT_TRUE(wait_for(queue_idle, 120));
  ops_status(&st);
  EXPECT_STREQ(st.label, "commit 'waitname'") << st.msg;
  ASSERT_TRUE(n.mine_all(3));
}

/* A wallet replaced by a restore: the running queue starts again for the
** new key; what the old key has in flight stays that key's, and the new
** key's first payment spends only its own coins. */
TEST(WalletChain, RestoredKeyGetsAQueueOfItsOwn) {
  mining_net n;
  queue_guard guard;
  start_queue(n);
  uint8_t someone[20];
  memset(someone, 0x44, 20);
  ASSERT_EQ(ops_send(someone, COIN, 0), 1);
  ASSERT_TRUE(wait_for(queue_idle, 120));
  ops_status_t st;
  ops_status(&st);
  ASSERT_EQ(st.chain_len, 1) << st.msg;

  memcpy(WLT.privkey, n.b.req.key.privkey, 32);
  snprintf(WLT.key_path, sizeof WLT.key_path, "%s", n.b.req.key.key_path);
  ASSERT_EQ(ops_rekey(n.b.ctx.h160), 1);
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 0) << "a's transaction is not b's to spend from";
  int64_t b_before = n.balance(n.b);
  ASSERT_EQ(ops_send(someone, COIN, 0), 1);
  ASSERT_TRUE(wait_for(queue_idle, 120));
  ops_status(&st);
  ASSERT_EQ(st.kind, OPS_DONE) << st.msg;
  ASSERT_TRUE(n.mine_all(2));
  EXPECT_EQ(n.balance(n.b), b_before - COIN - FEE);
  EXPECT_EQ(n.balance(n.a), 50 * COIN - COIN - FEE);
}

}  // namespace

namespace {

/* A claim seen confirmed and retired, then dropped by a one-block
** reorganisation while its commitment still lives: the queue puts it back
** in flight, announces the same bytes again, and the name ends owned. */
TEST(WalletChain, ClaimDroppedAfterItRetiredIsSentAgain) {
  mining_net n;
  queue_guard guard;
  start_queue(n);
  ASSERT_EQ(ops_claim("reorgname", 1), 1);
  ASSERT_TRUE(wait_for(queue_idle, 120));
  ASSERT_TRUE(n.mine_all(1)) << "the commit";
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ASSERT_TRUE(wait_for(queue_idle, 120));
  ops_status_t st;
  ops_status(&st);
  ASSERT_EQ(st.kind, OPS_DONE) << st.msg;
  ASSERT_STREQ(st.label, "claim 'reorgname'");
  std::string claim = st.txid;
  ASSERT_TRUE(n.mine_all(2)) << "the claim";
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ops_status(&st);
  ASSERT_EQ(st.chain_len, 0) << "the claim retired";
  ASSERT_NE(n.resolve("reorgname").find("state=OWNED"), std::string::npos);

  kill(n.peer->pid, SIGUSR1);
  ASSERT_TRUE(wait_for([&] { return n.peer_log().find("reorganised at height") != std::string::npos; }, 60));
  n.sync();
  ASSERT_EQ(n.resolve("reorgname").find("state=OWNED"), std::string::npos) << "the claim's block is gone";
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 1) << "back in flight";
  ASSERT_TRUE(wait_for([] { return !ops_busy(); }, 60));
  ASSERT_TRUE(n.mine_all(3));
  EXPECT_EQ(count_of(n.peer_log(), "pooled tx " + claim), 2) << n.peer_log();
  EXPECT_NE(n.resolve("reorgname").find("state=OWNED"), std::string::npos) << n.resolve("reorgname");
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 0);
}

}  // namespace

namespace {

/* A batch in flight read back after a restart still holds every name it
** touches, not only its first: a renew of another of them waits for it. */
TEST(WalletQueue, BatchInFlightHoldsAllItsNamesAfterARestart) {
  temp_dir t;
  key_of k(21, t.path, "regtest.key");
  swl_coin in = {};
  memset(in.at.txid, 0x31, 32);
  in.value = 2 * COIN;
  memcpy(in.owner, k.ctx.h160, 20);
  swl_txout pay = {};
  pay.value = COIN;
  pay.script_len = 25;
  const uint8_t p2pkh[25] = {0x76, 0xa9, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                             0x88, 0xac};
  memcpy(pay.script, p2pkh, 25);
  uint8_t raw[SWL_RAW_CAP];
  size_t len = 0;
  ASSERT_EQ(swl_sign(&k.ctx, &in, 1, &pay, 1, raw, sizeof raw, &len), 1);
  uint8_t id[32];
  idx_sha256d(raw, len, id);
  char txid[65];
  idx_hash_to_hex(id, txid);
  std::string db = t / "regtest.db";
  {
    queue_guard g;
    WLT.ready = 1;
    memcpy(WLT.privkey, k.req.key.privkey, 32);
    ASSERT_EQ(ops_init("regtest", db.c_str(), "", k.ctx.h160, 0), 1);
  }
  std::string line = "f " + k.hex + " 1 " + txid + " 0 0 0 -" + std::to_string(2 * COIN) + " 1 1700000000 alpha " +
                     to_hex(raw, len) + " renew 3 names\n";
  struct row {
    const char *what;
    std::string file;
    std::vector<int> buckets; /* alpha, beta, gamma, delta */
  };
  const row ROWS[] = {
      {"the names line", line + "n " + std::string(txid) + " alpha beta gamma\n", {2, 2, 2, 0}},
      {"an older record without it", line, {2, 0, 0, 0}},
      {"a names line for another tx", line + "n " + std::string(64, 'a') + " beta\n", {2, 0, 0, 0}},
      {"a names line with a bad name", line + "n " + std::string(txid) + " alpha Beta\n", {2, 0, 0, 0}},
  };
  for (const row &r : ROWS) {
    std::ofstream(t / "ops-inflight-regtest.txt", std::ios::trunc) << r.file;
    queue_guard g;
    WLT.ready = 1;
    memcpy(WLT.privkey, k.req.key.privkey, 32);
    ASSERT_EQ(ops_init("regtest", db.c_str(), "", k.ctx.h160, 0), 1);
    std::vector<int> got;
    for (const char *n : {"alpha", "beta", "gamma", "delta"}) got.push_back(ops_pending_buckets(n));
    EXPECT_EQ(got, r.buckets) << r.what;
  }
}

}  // namespace

namespace {

/* The last look before a name action leaves: the queue was told its index
** caught up, but the peer it hands the commit to is ten blocks further on.
** Nothing is announced; the claim waits at the head, saying why, and goes
** once the index has caught up. */
TEST(WalletChain, NameActionNeverLeavesToAPeerPastTheIndex) {
  mining_net n;
  grow_while_away(&n.chain, &n.peer, n.port, n.t / "peer", 10); /* its log starts again */
  queue_guard guard;
  start_queue(n);
  ASSERT_EQ(ops_claim("pastname", 13), 1);
  ASSERT_TRUE(wait_for([] { return !ops_busy(); }, 120));
  ops_status_t st;
  ops_status(&st);
  EXPECT_EQ(st.kind, OPS_ERROR);
  EXPECT_EQ(std::string(st.msg).rfind("waiting for the chain to catch up \xe2\x80\x94 the peer is at height", 0), 0u)
      << st.msg;
  EXPECT_STREQ(st.hold, OPS_HOLD_CATCHUP);
  EXPECT_EQ(st.queue_len, 1);
  EXPECT_EQ(st.chain_len, 0) << "its record went: it never left";
  EXPECT_EQ(n.pooled(), 0);
  /* the owner's word alone does not send it: the index must get there */
  ops_set_caught_up(1);
  ops_poll(n.tip(), (int64_t)time(nullptr));
  EXPECT_FALSE(ops_busy());
  ops_status(&st);
  EXPECT_STREQ(st.hold, OPS_HOLD_CATCHUP);

  n.sync();
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ASSERT_TRUE(wait_for(queue_idle, 120));
  ops_status(&st);
  EXPECT_EQ(st.kind, OPS_DONE) << st.msg;
  EXPECT_STREQ(st.label, "commit 'pastname'");
  ASSERT_TRUE(n.mine_all(1));
}

}  // namespace
