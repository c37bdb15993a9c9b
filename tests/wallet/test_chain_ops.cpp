/*
** Wallet operations against a real local network: a generated chain served
** by a mining archive peer (lumanet-chaingen serve --mine-mempool), the
** node's own sync into an index database, and the wallet's transactions
** broadcast to the peer, mined and folded.
*/
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "indexer/bytes.h"
#include "indexer/db.h"
#include "tests/support/chain_peer.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

const int64_t COIN = 100000000;

struct mining_net {
  temp_dir t;
  test_chain chain;
  uint16_t port = free_port();
  std::unique_ptr<child> peer;
  std::string db;
  swl_req req;
  swl_ctx ctx;

  mining_net() {
    memset(&req, 0, sizeof req);
    req.key.privkey[31] = 9;
    snprintf(req.key.coin, sizeof req.key.coin, "regtest");
    snprintf(req.key.key_path, sizeof req.key.key_path, "%s", (t / "regtest.key").c_str());
    EXPECT_EQ(swl_ctx_init(&ctx, &req.key), 1);
    chain = gen_chain(t / "chain", 5, 30);
    append_payment(&chain, ctx.h160, 50 * COIN);
    uint8_t someone[20];
    memset(someone, 0x33, 20);
    for (int i = 0; i < IDX_COINBASE_MATURITY; i++) append_payment(&chain, someone, COIN);
    peer.reset(new child({bin_path("tools/lumanet-chaingen"), "serve", chain.dir, std::to_string(port), "--mine-mempool"},
                         t / "peer.out", t / "peer.err"));
    EXPECT_TRUE(wait_listening(port));
    db = t / "regtest.db";
    run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " watch " + db + " " + to_hex(ctx.h160, 20));
    EXPECT_EQ(r.status, 0) << r.err;
    sync();
    snprintf(req.db_path, sizeof req.db_path, "%s", db.c_str());
    snprintf(req.peer, sizeof req.peer, "127.0.0.1:%u", port);
    req.fee = 200000;
    req.change_buffer = 1;
  }
  void sync() {
    run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " sync regtest " + db + " 127.0.0.1:" +
                           std::to_string(port));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  int mined() {
    std::string out = slurp(t / "peer.out");
    int n = 0;
    for (size_t at = 0; (at = out.find("mined block", at)) != std::string::npos; at++) n++;
    return n;
  }
  int64_t balance() {
    idx_db *d = idx_db_open(db.c_str());
    int64_t sum = 0;
    idx_db_utxos(d, ctx.h160, [](void *c, const uint8_t *, uint32_t, int64_t v, int64_t) { *(int64_t *)c += v; },
                 &sum);
    idx_db_close(d);
    return sum;
  }
  /* Runs one request, waits for the block that mines it and syncs it. */
  swl_out run(const swl_req &r) {
    int before = mined();
    swl_out o;
    EXPECT_EQ(swl_run(&r, &o), 1) << o.msg;
    if (o.status == SWL_SENT || o.status == SWL_COMMIT_SENT) {
      EXPECT_EQ(o.broadcast, 1);
      EXPECT_TRUE(wait_for([&] { return mined() > before; }, 60));
      sync();
    }
    return o;
  }
  std::string owner_of(const std::string &name) {
    run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " resolve " + db + " " + name);
    return r.out;
  }
};

TEST(WalletChain, EveryOperationMinedAndFolded) {
  mining_net n;
  ASSERT_EQ(n.balance(), 50 * COIN);
  const int64_t rent = 10 * COIN;
  int64_t bal = n.balance();

  /* claim: the commit, then the claim once the commitment has folded */
  swl_req r = n.req;
  r.type = SWL_CLAIM;
  r.amount = rent;
  snprintf(r.name, SWL_NAME_CAP, "wallet-name");
  swl_out o = n.run(r);
  ASSERT_EQ(o.status, SWL_COMMIT_SENT);
  EXPECT_EQ(n.balance(), bal - r.fee);
  bal = n.balance();
  o = n.run(r);
  ASSERT_EQ(o.status, SWL_SENT) << o.msg;
  EXPECT_EQ(n.balance(), bal - r.fee - rent);
  bal = n.balance();
  std::string hex = to_hex(n.ctx.h160, 20);
  EXPECT_NE(n.owner_of("wallet-name").find(hex), std::string::npos) << n.owner_of("wallet-name");

  /* renew it, then list it, each moving the balance by exactly its debit */
  r = n.req;
  r.type = SWL_RENEW;
  r.amount = COIN;
  snprintf(r.names[0], SWL_NAME_CAP, "wallet-name");
  r.n_names = 1;
  o = n.run(r);
  EXPECT_EQ(n.balance(), bal - r.fee - COIN);
  bal = n.balance();

  r = n.req;
  r.type = SWL_SELL;
  r.price = 3 * COIN;
  snprintf(r.name, SWL_NAME_CAP, "wallet-name");
  o = n.run(r);
  EXPECT_EQ(n.balance(), bal - r.fee);
  bal = n.balance();
  EXPECT_NE(n.owner_of("wallet-name").find("state=LISTED"), std::string::npos) << n.owner_of("wallet-name");

  /* a plain payment to someone else */
  r = n.req;
  r.type = SWL_SEND;
  memset(r.recipient, 0x44, 20);
  r.amount = 2 * COIN;
  o = n.run(r);
  EXPECT_EQ(n.balance(), bal - r.fee - 2 * COIN);
}

int64_t tip_of(const std::string &db) {
  idx_db *d = idx_db_open(db.c_str());
  int64_t h = 0;
  uint8_t hash[32];
  idx_db_load_sync(d, &h, hash);
  idx_db_close(d);
  return h;
}

int pooled(mining_net &n) {
  std::string out = slurp(n.t / "peer.out");
  int k = 0;
  for (size_t at = 0; (at = out.find("pooled tx", at)) != std::string::npos; at++) k++;
  return k;
}

struct queue_guard {
  ~queue_guard() {
    ops_shutdown();
    memset(&WLT, 0, sizeof WLT);
  }
};

bool queue_idle() {
  ops_status_t st;
  ops_status(&st);
  return !ops_busy() && st.kind != OPS_WORKING;
}

/* A claim through the queue with a restart between commit and claim: the
** park and the in-flight commit come back from disk, the commit is not sent
** again, and the claim completes once the commitment has folded. */
TEST(WalletChain, QueuedClaimSurvivesRestart) {
  mining_net n;
  queue_guard guard;
  WLT.ready = 1;
  memcpy(WLT.privkey, n.req.key.privkey, 32);
  snprintf(WLT.coin, sizeof WLT.coin, "regtest");
  snprintf(WLT.key_path, sizeof WLT.key_path, "%s", n.req.key.key_path);
  std::string peer = "127.0.0.1:" + std::to_string(n.port);
  ASSERT_EQ(ops_init("regtest", n.db.c_str(), peer.c_str(), n.ctx.h160, 0), 1);
  ops_set_fee(200000);
  const int64_t rent = 10 * COIN;
  int64_t bal = n.balance();
  ASSERT_EQ(ops_claim("queued-name", rent), 1);
  ASSERT_TRUE(wait_for(queue_idle, 60));
  ops_status_t st;
  ops_status(&st);
  EXPECT_EQ(st.kind, OPS_DONE) << st.msg;
  EXPECT_STREQ(st.label, "commit 'queued-name'");
  EXPECT_EQ(st.chain_len, 1);
  EXPECT_EQ(st.claim_parked, 1);
  EXPECT_EQ(ops_balance_delta(), -200000 - rent);
  EXPECT_EQ(slurp(n.t / "ops-pending-regtest.txt"), "c 1000000000 queued-name\n");

  /* restart before the commitment folds */
  ops_shutdown();
  ASSERT_EQ(ops_init("regtest", n.db.c_str(), peer.c_str(), n.ctx.h160, 0), 1);
  ops_set_fee(200000);
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 1);
  EXPECT_EQ(st.claim_parked, 1);
  EXPECT_EQ(ops_name_pending("queued-name"), 6);

  ASSERT_TRUE(wait_for([&] { return n.mined() >= 1; }, 60));
  n.sync();
  ops_poll(tip_of(n.db), (int64_t)time(nullptr));
  ASSERT_TRUE(wait_for(queue_idle, 60));
  ops_status(&st);
  EXPECT_EQ(st.kind, OPS_DONE) << st.msg;
  EXPECT_STREQ(st.label, "claim 'queued-name'");
  EXPECT_EQ(st.claim_parked, 0);
  EXPECT_EQ(slurp(n.t / "ops-pending-regtest.txt"), "");

  ASSERT_TRUE(wait_for([&] { return n.mined() >= 2; }, 60));
  n.sync();
  ops_poll(tip_of(n.db), (int64_t)time(nullptr));
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 0);
  EXPECT_NE(n.owner_of("queued-name").find(to_hex(n.ctx.h160, 20)), std::string::npos);
  EXPECT_EQ(n.balance(), bal - 2 * 200000 - rent);
  EXPECT_EQ(pooled(n), 2); /* one commit, one claim: nothing sent twice */
}

}  // namespace
