/* A funded local network for the queue's tests: three keys paid on a
** generated chain that a mining peer (lumanet-chaingen serve --mine-mempool)
** serves on loopback, the node's index synced and watching them, and the
** queue started for the first key. */
#ifndef LUMANET_TESTS_MINING_NET_H
#define LUMANET_TESTS_MINING_NET_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "indexer/db.h"
#include "names/oracle.h"
#include "tests/support/chain_peer.h"
#include "tests/support/queue_wait.h"
#include "wallet/ops.h"
#include "wallet/signer.h"
#include "wallet/wallet.h"

namespace {

const int64_t COIN = 100000000;
const int64_t FEE = 200000;

/* A key of its own (the queue's wallet or a counterparty), funded on the chain. */
struct key_of {
  swl_req req;
  swl_ctx ctx;
  std::string hex;
  key_of(uint8_t last, const std::string &dir, const char *file) {
    memset(&req, 0, sizeof req);
    req.key.privkey[31] = last;
    snprintf(req.key.coin, sizeof req.key.coin, "regtest");
    snprintf(req.key.key_path, sizeof req.key.key_path, "%s/%s", dir.c_str(), file);
    EXPECT_EQ(swl_ctx_init(&ctx, &req.key), 1);
    hex = to_hex(ctx.h160, 20);
  }
};

struct mining_net {
  temp_dir t;
  test_chain chain;
  uint16_t port = free_port();
  std::unique_ptr<child> peer;
  std::string db, peer_addr;
  key_of a{9, t.path, "regtest.key"}, b{11, t.path, "other.key"}, c{13, t.path, "third.key"};
  swl_req req; /* a's request template */

  explicit mining_net(int64_t funds = 50 * COIN) {
    chain = gen_chain(t / "chain", 5, 30);
    append_payment(&chain, a.ctx.h160, (uint64_t)funds);
    append_payment(&chain, b.ctx.h160, (uint64_t)funds);
    append_payment(&chain, c.ctx.h160, (uint64_t)funds);
    append_maturity(&chain);
    peer = mining_peer_start(chain.dir, port, t / "peer");
    peer_addr = "127.0.0.1:" + std::to_string(port);
    db = t / "regtest.db";
    for (const key_of *k : {&a, &b, &c}) {
      run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " watch " + db + " " + k->hex);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    sync();
    for (key_of *k : {&a, &b, &c}) attach(k);
    req = a.req;
  }
  /* A key's request template on this network. */
  void attach(key_of *k) {
    snprintf(k->req.db_path, sizeof k->req.db_path, "%s", db.c_str());
    snprintf(k->req.peer, sizeof k->req.peer, "%s", peer_addr.c_str());
    k->req.fee = FEE;
    k->req.change_buffer = 1;
  }
  void sync() {
    run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " sync regtest " + db + " " + peer_addr);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string peer_log() { return slurp(t / "peer.out"); }
  int pooled() { return count_of(peer_log(), "pooled tx "); }
  /* Transactions the peer has put into blocks so far. */
  int mined_txs() { return mined_txs_in(peer_log()); }
  /* Waits until `total` transactions were pooled and all of them mined, then syncs. */
  bool mine_all(int total) {
    bool ok = wait_for([&] { return pooled() >= total && mined_txs() >= pooled(); }, 90);
    EXPECT_EQ(pooled(), total) << peer_log();
    sync();
    return ok;
  }
  int64_t balance(const key_of &k) {
    idx_db *d = idx_db_open(db.c_str());
    int64_t sum = 0;
    idx_db_utxos(d, k.ctx.h160, [](void *c, const uint8_t *, uint32_t, int64_t v, int64_t) { *(int64_t *)c += v; },
                 &sum);
    idx_db_close(d);
    return sum;
  }
  int64_t balance() { return balance(a); }
  /* Runs one request of a (or b) directly, waits for the block that mines it and syncs it. */
  swl_out run(const swl_req &r) {
    int before = pooled();
    swl_out o;
    EXPECT_EQ(swl_run(&r, &o), 1) << o.msg;
    if (o.status == SWL_SENT || o.status == SWL_COMMIT_SENT) {
      EXPECT_EQ(o.broadcast, 1);
      mine_all(before + 1);
    }
    return o;
  }
  std::string resolve(const std::string &name) {
    return run_cmd(bin_path("indexer/lumanet-indexer") + " resolve " + db + " " + name).out;
  }
  /* The rent rate the fold applies to the next block (a year of lease is about 13 times it). */
  int64_t rent_rate() {
    idx_db *d = idx_db_open(db.c_str());
    rent_oracle_ptr o(oracle_new());
    oracle_set_subsidy(o.get(), (uint64_t)idx_db_get_subsidy(d, 1000000000000LL));
    idx_db_oracle_warm(d, o.get());
    int64_t now = 0, rate = 0;
    oracle_for_height(o.get(), tip() + 1, &now, &rate);
    idx_db_close(d);
    return rate;
  }
  int64_t tip() {
    idx_db *d = idx_db_open(db.c_str());
    int64_t h = 0;
    uint8_t hash[32];
    idx_db_load_sync(d, &h, hash);
    idx_db_close(d);
    return h;
  }
};

/* The counterparty's transactions within one block: each spends the change
** of the one before, as the queue's chain does. */
struct queue_guard {
  ~queue_guard() {
    ops_shutdown();
    memset(&WLT, 0, sizeof WLT);
  }
};

void start_queue(mining_net &n) {
  WLT.ready = 1;
  memcpy(WLT.privkey, n.req.key.privkey, 32);
  snprintf(WLT.coin, sizeof WLT.coin, "regtest");
  snprintf(WLT.key_path, sizeof WLT.key_path, "%s", n.req.key.key_path);
  ASSERT_EQ(ops_init("regtest", n.db.c_str(), n.peer_addr.c_str(), n.a.ctx.h160, 0), 1);
  ops_set_caught_up(1); /* the index was synced just now */
  ops_set_fee(FEE);
}

}  // namespace

#endif
