/*
** Wallet operations against a real local network: a generated chain served
** by a mining archive peer (lumanet-chaingen serve --mine-mempool), the
** node's own sync into an index database, and the wallet's transactions
** going through the operation queue, broadcast to the peer, mined and folded.
*/
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/sha256.h"
#include "indexer/db.h"
#include "core/sql.h"
#include "names/oracle.h"
#include "tests/support/chain_peer.h"
#include "tests/support/mining_net.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

struct counterparty {
  const key_of &k;
  swl_req pend;
  explicit counterparty(const key_of &key) : k(key) { pend = k.req; }
  std::string run(swl_req r) {
    r.n_pending_spends = pend.n_pending_spends;
    memcpy(r.pending_spends, pend.pending_spends, sizeof r.pending_spends);
    r.has_pending_out = pend.has_pending_out;
    r.pending_out = pend.pending_out;
    r.pending_value = pend.pending_value;
    memcpy(r.pending_owner, pend.pending_owner, 20);
    swl_out o;
    EXPECT_EQ(swl_run(&r, &o), 1) << o.msg;
    EXPECT_TRUE(o.status == SWL_SENT || o.status == SWL_COMMIT_SENT) << o.status << " " << o.msg;
    for (int i = 0; i < o.n_ins && pend.n_pending_spends < SWL_MAX_PENDING_SPENDS; i++)
      pend.pending_spends[pend.n_pending_spends++] = o.ins[i];
    pend.has_pending_out = o.has_change;
    memcpy(pend.pending_out.txid, o.txid, 32);
    pend.pending_out.vout = o.change_vout;
    pend.pending_value = o.change;
    memcpy(pend.pending_owner, k.ctx.h160, 20);
    return o.msg;
  }
  void next_block() { pend = k.req; }
};

std::string state_line(const std::string &resolved) { return resolved.substr(0, resolved.find('\n')); }

long long lease_of(const std::string &resolved) {
  size_t at = resolved.find("lease_expiry");
  return at == std::string::npos ? -1 : atoll(resolved.c_str() + at + 12);
}

/*
** Every operation type through the queue, against a peer that mines what it
** takes: the counterparty (another key, signing directly) lists a name and
** offers one to the wallet so that the market operations have something to
** act on. Each step is one block; after it every name is where the fold puts
** it, and the balance moved by exactly the debits of the step (which the
** queue itself predicted while the transactions were in flight).
*/
TEST(WalletChain, EveryOperationThroughTheQueue) {
  mining_net n(400 * COIN);
  queue_guard guard;
  start_queue(n);
  counterparty b(n.b);
  const int64_t list_price = 4 * COIN, offer_price = 3 * COIN;
  const int64_t deposit = (int64_t)swl_deposit(list_price);
  /* a year's rent (364 days at the rate floor: more would be kept by the
  ** fold); alpha buys two months, leaving room for its renewal to show */
  const int64_t rate = n.rent_rate(), rent = 13 * rate, alpha_rent = 2 * rate;
  ASSERT_GT(rate, 0);
  uint8_t someone[20];
  memset(someone, 0x44, 20);
  auto b_req = [&](int type, const char *name) {
    swl_req r = n.b.req;
    r.type = type;
    snprintf(r.name, SWL_NAME_CAP, "%s", name);
    return r;
  };
  const char *mine[] = {"alpha", "delta", "eps", "zeta"};
  int txs = 0;
  ops_status_t st;

  struct step_check {
    const char *name;
    const char *state; /* first line of `resolve` */
    const key_of *owner;
  };
  auto check = [&](const std::vector<step_check> &rows) {
    for (const step_check &c : rows) {
      std::string r = n.resolve(c.name);
      EXPECT_EQ(state_line(r), std::string(c.name) + "  " + c.state) << r;
      if (c.owner) {
        EXPECT_NE(r.find("owner           " + c.owner->hex), std::string::npos) << c.name << "\n" << r;
      }
    }
  };
  /* Runs one block: the queue drains, its predicted balance change is the
  ** debit, the peer mines everything, the index folds it, the queue polls. */
  auto block = [&](int new_txs, int64_t debit, int64_t parked_rent) {
    ASSERT_TRUE(wait_for(queue_idle, 120));
    ops_status(&st);
    EXPECT_NE(st.kind, OPS_ERROR) << st.label << ": " << st.msg;
    EXPECT_EQ(ops_balance_delta(), -debit - parked_rent);
    int64_t before = n.balance();
    txs += new_txs;
    ASSERT_TRUE(n.mine_all(txs));
    EXPECT_EQ(n.balance(), before - debit);
    ops_poll(n.tip(), (int64_t)time(nullptr));
    b.next_block();
  };

  /* 1: claims commit (the queue parks them); the counterparty commits too */
  for (const char *name : mine) ASSERT_EQ(ops_claim(name, name == mine[0] ? alpha_rent : rent), 1);
  for (const char *name : {"beta", "gamma"}) {
    swl_req r = b_req(SWL_CLAIM, name);
    r.amount = rent;
    b.run(r);
  }
  block(6, 4 * FEE, 3 * rent + alpha_rent);

  /* 2: the poll queued the claims themselves */
  for (const char *name : {"beta", "gamma"}) {
    swl_req r = b_req(SWL_CLAIM, name);
    r.amount = rent;
    b.run(r);
  }
  block(6, 4 * FEE + 3 * rent + alpha_rent, 0);
  check({{"alpha", "state=OWNED", &n.a}, {"zeta", "state=OWNED", &n.a}, {"beta", "state=OWNED", &n.b}});
  ops_status(&st);
  EXPECT_EQ(st.claim_parked, 0);
  long long lease = lease_of(n.resolve("alpha"));

  /* 3: renew, sell, send and release from the queue; the counterparty
  ** lists one name and offers another to the wallet */
  char one[1][33] = {"alpha"};
  ASSERT_EQ(ops_renew_sel(one, 1, rate), 1);
  ASSERT_EQ(ops_sell("delta", (uint64_t)list_price, 0), 1);
  ASSERT_EQ(ops_send(someone, 2 * COIN, 0), 1);
  ASSERT_EQ(ops_release("zeta"), 1);
  swl_req r = b_req(SWL_SELL, "beta");
  r.price = (uint64_t)list_price;
  b.run(r);
  r = b_req(SWL_OFFER, "gamma");
  memcpy(r.recipient, n.a.ctx.h160, 20);
  r.price = (uint64_t)offer_price;
  b.run(r);
  block(6, 4 * FEE + rate + 2 * COIN, 0);
  check({{"delta", "state=LISTED", &n.a}, {"zeta", "(unowned)", nullptr}, {"beta", "state=LISTED", &n.b},
         {"gamma", "state=OFFERED", &n.b}});
  EXPECT_GE(lease_of(n.resolve("alpha")), lease + 27 * 86400) << "a renewal at the rate buys four weeks";

  /* 4: transfer, reserve the listing (parks its settle), pay the offer, offer */
  ASSERT_EQ(ops_transfer_sel(one, 1, n.b.ctx.h160), 1); /* first: it anchors the name set */
  ASSERT_EQ(ops_reserve("beta"), 1);
  ASSERT_EQ(ops_payoffer("gamma"), 1);
  ASSERT_EQ(ops_offer("eps", n.b.ctx.h160, (uint64_t)offer_price), 1);
  block(4, 4 * FEE + 2 * deposit + offer_price, 0);
  check({{"beta", "state=RESERVED", &n.b}, {"gamma", "state=OWNED", &n.a}, {"alpha", "state=OWNED", &n.b},
         {"eps", "state=OFFERED", &n.a}});

  /* 5: the poll queued the settle as soon as the reservation folded */
  std::string reserved = n.resolve("beta");
  size_t at = reserved.find("remainder");
  ASSERT_NE(at, std::string::npos) << reserved;
  int64_t rest = atoll(reserved.c_str() + at + 9);
  EXPECT_GT(rest, 0);
  block(1, FEE + rest, 0);
  ops_status(&st);
  EXPECT_STREQ(st.label, "settle 'beta'");
  check({{"beta", "state=OWNED", &n.a}});
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ops_status(&st);
  EXPECT_EQ(st.settle_parked, 0);
  EXPECT_EQ(st.chain_len, 0);
}

/* A claim through the queue with a restart between commit and claim: the
** park and the in-flight commit come back from disk, the commit is not sent
** again, and the claim completes once the commitment has folded. */
TEST(WalletChain, QueuedClaimSurvivesRestart) {
  mining_net n;
  queue_guard guard;
  start_queue(n);
  const int64_t rent = 13 * n.rent_rate(); /* a year: more would be kept by the fold */
  int64_t bal = n.balance();
  ASSERT_EQ(ops_claim("queued-name", rent), 1);
  ASSERT_TRUE(wait_for(queue_idle, 60));
  ops_status_t st;
  ops_status(&st);
  EXPECT_EQ(st.kind, OPS_DONE) << st.msg;
  EXPECT_STREQ(st.label, "commit 'queued-name'");
  EXPECT_EQ(st.chain_len, 1);
  EXPECT_EQ(st.claim_parked, 1);
  EXPECT_EQ(ops_balance_delta(), -FEE - rent);
  EXPECT_EQ(slurp(n.t / "ops-pending-regtest.txt"), "c " + std::to_string(rent) + " queued-name\n");

  /* restart before the commitment folds */
  ops_shutdown();
  ASSERT_EQ(ops_init("regtest", n.db.c_str(), n.peer_addr.c_str(), n.a.ctx.h160, 0), 1);
  ops_set_caught_up(1); /* the index was synced just now */
  ops_set_fee(FEE);
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 1);
  EXPECT_EQ(st.claim_parked, 1);
  EXPECT_EQ(ops_name_pending("queued-name"), 6);

  ASSERT_TRUE(n.mine_all(1));
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ASSERT_TRUE(wait_for(queue_idle, 60));
  ops_status(&st);
  EXPECT_EQ(st.kind, OPS_DONE) << st.msg;
  EXPECT_STREQ(st.label, "claim 'queued-name'");
  EXPECT_EQ(st.claim_parked, 0);
  EXPECT_EQ(slurp(n.t / "ops-pending-regtest.txt"), "");

  ASSERT_TRUE(n.mine_all(2)); /* one commit, one claim: nothing sent twice */
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 0);
  EXPECT_NE(n.resolve("queued-name").find(n.a.hex), std::string::npos);
  EXPECT_EQ(n.balance(), bal - 2 * FEE - rent);
}

/* A payment through the queue, mined, then dropped by a reorganisation
** before the poller looks at the tip again (the peer forgets it). */
void mined_then_forgotten(mining_net &n, uint8_t fill, std::string *txid) {
  uint8_t someone[20];
  memset(someone, fill, 20);
  int64_t bal = n.balance();
  ASSERT_EQ(ops_send(someone, 2 * COIN, 0), 1);
  ASSERT_TRUE(wait_for(queue_idle, 60));
  ops_status_t st;
  ops_status(&st);
  ASSERT_EQ(st.kind, OPS_DONE) << st.msg;
  *txid = st.txid;
  ASSERT_EQ(txid->size(), 64u);
  ASSERT_TRUE(n.mine_all(1));
  EXPECT_EQ(n.balance(), bal - FEE - 2 * COIN);

  /* the block is replaced before the poller looks at the tip again */
  kill(n.peer->pid, SIGUSR1);
  ASSERT_TRUE(wait_for([&] { return n.peer_log().find("reorganised at height") != std::string::npos; }, 60));
  n.sync();
  EXPECT_EQ(n.balance(), bal) << "the index follows the branch without the payment";
}

/* One poll at `at` sends the forgotten transaction again (the same bytes):
** it is pooled a second time, mined, and retires at the next poll. */
void goes_out_again(mining_net &n, const std::string &txid, int64_t at) {
  ops_poll(n.tip(), at);
  ASSERT_TRUE(wait_for([] { return !ops_busy(); }, 60));
  ASSERT_TRUE(n.mine_all(2));
  EXPECT_EQ(count_of(n.peer_log(), "pooled tx " + txid), 2) << n.peer_log();
  ops_poll(n.tip(), at + 1);
  ops_status_t st;
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 0);
}

/* A reorganisation drops a block holding the wallet's transaction before the
** queue saw it confirm (the index follows the heavier branch): the
** transaction stays in flight and the same signed bytes are announced again
** and mined; nothing is built a second time. */
TEST(WalletChain, ReorganisationReannouncesNotRebuilds) {
  mining_net n;
  queue_guard guard;
  start_queue(n);
  int64_t bal = n.balance();
  std::string txid;
  ASSERT_NO_FATAL_FAILURE(mined_then_forgotten(n, 0x44, &txid));
  ops_status_t st;
  int64_t now = (int64_t)time(nullptr);
  ops_poll(n.tip(), now);
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 1);
  EXPECT_EQ(st.queue_len, 0);
  EXPECT_NE(st.kind, OPS_ERROR) << st.msg;

  /* past the re-announcement delay: the same transaction goes out again */
  ASSERT_NO_FATAL_FAILURE(goes_out_again(n, txid, now + 100));
  ops_status(&st);
  EXPECT_EQ(st.queue_len, 0);
  EXPECT_EQ(n.balance(), bal - FEE - 2 * COIN);
}

/* A poller restarted while its transaction is in flight and lost by the
** peer (a reorganisation forgot it): once told its index has caught up, it
** announces the transaction at its next poll, not on the 90 s turn. */
TEST(WalletChain, RestartAnnouncesWhatIsInFlight) {
  mining_net n;
  queue_guard guard;
  start_queue(n);
  std::string txid;
  ASSERT_NO_FATAL_FAILURE(mined_then_forgotten(n, 0x45, &txid));

  ops_shutdown();
  ASSERT_EQ(ops_init("regtest", n.db.c_str(), n.peer_addr.c_str(), n.a.ctx.h160, 0), 1);
  ops_set_caught_up(1); /* the index was synced just now */
  ops_set_fee(FEE);
  int64_t now = (int64_t)time(nullptr);
  ops_poll(n.tip(), now);
  ASSERT_TRUE(wait_for([] { return !ops_busy(); }, 60));
  EXPECT_EQ(count_of(n.peer_log(), "pooled tx " + txid), 1) << "within its 90 s turn nothing goes out";
  ops_announce_inflight();
  ASSERT_NO_FATAL_FAILURE(goes_out_again(n, txid, now + 1));
}

/*
** Each way the wallet used to lose coins, against a mining peer: a row
** acts and answers with what it saw (the refusal, or what the block took
** from the balance). Rows that must not reach the chain come last, on
** name rows written into the index for them and removed again.
*/
TEST(WalletChain, NeverLosesFunds) {
  mining_net n(100 * COIN);
  queue_guard guard;
  start_queue(n);
  uint8_t someone[20];
  memset(someone, 0x44, 20);
  key_of empty(15, n.t.path, "empty.key"); /* holds no coin */
  n.attach(&empty);
  const int64_t year = 13 * n.rent_rate(); /* a year's rent: more would be kept by the fold */
  ops_status_t st;
  auto idle_status = [&] {
    EXPECT_TRUE(wait_for(queue_idle, 120));
    ops_status(&st);
    return std::string(st.msg);
  };
  auto spent = [&](const key_of &k, int64_t before) { return std::to_string(before - n.balance(k)); };
  auto refused = [&](swl_req r) {
    swl_out o;
    EXPECT_EQ(swl_run(&r, &o), 0) << "built: " << o.txid_hex;
    return std::string(o.msg);
  };
  auto as_queue_of = [&](const key_of &k) {
    ops_shutdown();
    memcpy(WLT.privkey, k.req.key.privkey, 32);
    snprintf(WLT.key_path, sizeof WLT.key_path, "%s", k.req.key.key_path);
    ASSERT_EQ(ops_init("regtest", n.db.c_str(), n.peer_addr.c_str(), k.ctx.h160, 0), 1);
    ops_set_caught_up(1); /* the index was synced just now */
    ops_set_fee(FEE);
  };
  auto sql = [&](const std::string &q) {
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(n.db.c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, q.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << q;
    sqlite3_close(h);
  };
  const std::string fee = std::to_string(FEE);

  struct row {
    const char *fault;
    std::function<std::string()> act;
    std::string want;
  };
  const row ROWS[] = {
      {"a sweep pays the recipient all but the fee",
       [&] {
         int64_t before = n.balance(n.c);
         swl_req r = n.c.req;
         r.type = SWL_SEND;
         r.sweep = 1;
         r.change_buffer = 0;
         r.amount = COIN;
         memcpy(r.recipient, someone, 20);
         swl_out o = n.run(r);
         return "fee " + std::to_string(o.fee) + " pays " + std::to_string(before - o.fee) + " spent " +
                spent(n.c, before);
       },
       "fee " + fee + " pays " + std::to_string(100 * COIN - FEE) + " spent " + std::to_string(100 * COIN)},
      /* The peer refuses it after taking its bytes: it may have relayed
      ** them first, so the queue keeps it in flight and says what the peer
      ** said; only the spend that won is paid. */
      {"a spend the peer's mempool refuses is reported as refused",
       [&] {
         int64_t before = n.balance();
         swl_req r = n.req;
         r.type = SWL_SEND;
         r.amount = COIN;
         memcpy(r.recipient, someone, 20);
         swl_out o;
         EXPECT_EQ(swl_run(&r, &o), 1) << o.msg; /* outside the queue: it spends the same coin */
         EXPECT_EQ(ops_send(someone, 2 * COIN, 0), 1);
         std::string msg = idle_status();
         int kind = st.kind, chain = st.chain_len;
         n.mine_all(n.pooled());
         /* its input went to the other spend: the next row starts on a queue without it */
         ops_shutdown();
         unlink((n.t / "ops-inflight-regtest.txt").c_str());
         as_queue_of(n.a);
         return msg + " kind " + std::to_string(kind) + " inflight " + std::to_string(chain) + " spent " +
                spent(n.a, before);
       },
       "sent; the peer later refused it: txn-mempool-conflict kind 2 inflight 1 spent " + std::to_string(COIN + FEE)},
      {"after a restore the new key never spends the old key's change",
       [&] {
         int64_t a0 = n.balance(n.a), b0 = n.balance(n.b);
         EXPECT_EQ(ops_send(someone, 2 * COIN, 0), 1);
         idle_status();
         as_queue_of(n.b); /* the restored key: the old key's line is kept, not spent */
         EXPECT_EQ(ops_send(someone, COIN, 0), 1);
         std::string msg = idle_status();
         std::string kept = slurp(n.t / "ops-inflight-regtest.txt");
         n.mine_all(n.pooled());
         as_queue_of(n.a); /* and the old key, back again, sees its own confirm */
         ops_poll(n.tip(), (int64_t)time(nullptr));
         ops_status(&st);
         return msg + "a spent " + spent(n.a, a0) + " b spent " + spent(n.b, b0) + " lines " +
                std::to_string(count_of(kept, "\nf ") + (kept.rfind("f ", 0) == 0)) + " a lines " +
                std::to_string(count_of(kept, "f " + n.a.hex)) + " inflight " + std::to_string(st.chain_len);
       },
       "a spent " + std::to_string(2 * COIN + FEE) + " b spent " + std::to_string(COIN + FEE) +
           " lines 2 a lines 1 inflight 0"},
      {"a commit that cannot be built keeps no salt; a salt that never landed commits afresh",
       [&] {
         swl_req r = empty.req;
         r.type = SWL_CLAIM;
         r.amount = year;
         snprintf(r.name, SWL_NAME_CAP, "stale");
         std::string msg = refused(r).substr(0, 30);
         bool salt = std::filesystem::exists(n.t / "empty.key.commits");
         FILE *f = fopen((n.t / "regtest.key.commits").c_str(), "a");
         fprintf(f, "name=stale salt=%064d commitment=%064d\n", 7, 7);
         fclose(f);
         int64_t before = n.balance();
         EXPECT_EQ(ops_claim("stale", year), 1);
         idle_status();
         std::string label = st.label;
         n.mine_all(n.pooled());
         return msg + (salt ? " salt kept " : " no salt ") + label + " spent " + spent(n.a, before);
       },
       "insufficient spendable balance no salt commit 'stale' spent " + fee},
  };
  for (const row &r : ROWS) EXPECT_EQ(r.act(), r.want) << r.fault;

  /* refusals: nothing below may reach the chain */
  ops_shutdown();
  /* the rate leaves its floor after a thousand fee-paying blocks: history
  ** below the chain's first block, each paying 5,000 koinu a byte */
  sql("WITH RECURSIVE k(h) AS (SELECT -1000 UNION ALL SELECT h + 1 FROM k WHERE h < -1) "
      "INSERT INTO blocks(height,hash,time,coinbase,bytes) SELECT h, x'00', 1, 1000000000000 + 5000000, 1000 FROM k");
  const int64_t t = db_tip_mtp(n.db.c_str()), rate = n.rent_rate();
  ASSERT_GT(t, 0);
  ASSERT_GT(rate / 40, 0);
  auto names_row = [&](const char *name, const key_of &owner, int st_, int64_t lease, int64_t offer_exp) {
    sql("INSERT OR REPLACE INTO names VALUES('" + std::string(name) + "',x'" + owner.hex + "',0," +
        std::to_string(lease) + "," + std::to_string(st_) + ",x'" + owner.hex + "',0," + std::to_string(4 * COIN) + "," +
        std::to_string(offer_exp) + ",NULL,0,0,0)");
  };
  /* passes the fold's own margins at the tip's time, not an hour later */
  names_row("late-list", n.c, SM_LISTED, t + 400 * 86400, t + 5400);
  names_row("short-sell", n.a, SM_OWNED, t + 18000 + 7200 + 1800, 0);
  names_row("short-offer", n.a, SM_OWNED, t + 7200 + 7200 + 1800, 0);
  auto req_of = [&](const key_of &k, int type, const char *name, int64_t amount) {
    swl_req r = k.req;
    r.type = type;
    r.amount = amount;
    r.price = 4 * (uint64_t)COIN;
    memcpy(r.recipient, n.b.ctx.h160, 20);
    snprintf(r.name, SWL_NAME_CAP, "%s", name);
    return r;
  };
  auto day = [](int64_t rent) {
    char t[160];
    snprintf(t, sizeof t,
             "a rent of %lld.%08lld buys less than a day at the current rate \xe2\x80\x94 the fold would keep it for "
             "nothing",
             (long long)(rent / COIN), (long long)(rent % COIN));
    return std::string(t);
  };
  const int64_t cheap = rate / 40; /* a day is 1/28 of the rate */
  struct refusal {
    const char *fault;
    swl_req req;
    std::string want;
  };
  const refusal REFUSALS[] = {
      {"a reserve its settle could not follow", req_of(n.a, SWL_RESERVE, "late-list", 0),
       "the listing window closes within two hours \xe2\x80\x94 the settle could not follow the reserve in time and "
       "the deposit would be lost"},
      {"a listing without the block-time margin", req_of(n.a, SWL_SELL, "short-sell", 0),
       "lease shorter than the window \xe2\x80\x94 renew first"},
      {"an offer without the block-time margin", req_of(n.a, SWL_OFFER, "short-offer", 0),
       "lease shorter than the offer window \xe2\x80\x94 renew first"},
      {"a claim whose rent buys no day", req_of(n.b, SWL_CLAIM, "cheap", cheap), day(cheap)},
      {"a renew whose rent buys no day", req_of(n.a, SWL_RENEW, "", cheap), day(cheap)},
      {"a renew of a key that owns no name", req_of(n.b, SWL_RENEW, "", rate),
       "this wallet owns no name \xe2\x80\x94 a renew would burn the rent for nothing"},
  };
  for (const refusal &r : REFUSALS) EXPECT_EQ(refused(r.req), r.want) << r.fault;
  sql("DELETE FROM names WHERE name IN ('late-list','short-sell','short-offer')");
  sql("DELETE FROM blocks WHERE height < 0");

  /* before activation every action is dropped by the fold: refused */
  idx_db *d = idx_db_open(n.db.c_str());
  ASSERT_EQ(idx_db_set_activation(d, n.tip() + 2), 1);
  idx_db_close(d);
  EXPECT_EQ(refused(req_of(n.b, SWL_CLAIM, "early", 10 * COIN)),
            "names activate at height " + std::to_string(n.tip() + 2) + " \xe2\x80\x94 the next block (" +
                std::to_string(n.tip() + 1) + ") would drop this action");
  d = idx_db_open(n.db.c_str());
  ASSERT_EQ(idx_db_set_activation(d, 0), 1);
  idx_db_close(d);
}

/* The in-flight chain stops at the relay's limit of 24 unconfirmed
** transactions: the next request waits with the relay-cap message until a
** block confirms the chain, then goes out on the confirmed view. */
TEST(WalletChain, InFlightCapHoldsUntilABlock) {
  mining_net n(100 * COIN);
  queue_guard guard;
  start_queue(n);
  uint8_t someone[20];
  memset(someone, 0x44, 20);
  const int64_t pay = COIN / 10;
  int64_t bal = n.balance();
  /* in two rounds: the user's queue holds 16 */
  for (int i = 0; i < OPS_USER_CAP; i++) ASSERT_EQ(ops_send(someone, pay, 0), 1);
  ASSERT_TRUE(wait_for(queue_idle, 120));
  for (int i = OPS_USER_CAP; i < OPS_CHAIN_CAP + 1; i++) ASSERT_EQ(ops_send(someone, pay, 0), 1);
  ops_status_t st;
  ASSERT_TRUE(wait_for(
      [&] {
        ops_status(&st);
        return !ops_busy() && st.queue_len == 1;
      },
      120));
  EXPECT_EQ(st.chain_len, OPS_CHAIN_CAP);
  EXPECT_STREQ(st.hold, "chain at the 24-tx relay cap \xe2\x80\x94 next block");
  EXPECT_EQ(ops_balance_delta(), -(OPS_CHAIN_CAP + 1) * (FEE + pay));

  ASSERT_TRUE(n.mine_all(OPS_CHAIN_CAP));
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ASSERT_TRUE(wait_for(queue_idle, 60));
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 1);
  EXPECT_STREQ(st.hold, "");
  ASSERT_TRUE(n.mine_all(OPS_CHAIN_CAP + 1));
  EXPECT_EQ(n.balance(), bal - (OPS_CHAIN_CAP + 1) * (FEE + pay));
}

/* What becomes of a parked settle: a reservation that has not folded after
** 30 minutes is dropped with its message (and can still be settled by
** hand once it lands); one beaten by another buyer's earlier reservation is
** dropped as outbid, its deposit spent. */
TEST(WalletChain, SettleParkOutcomes) {
  mining_net n(100 * COIN);
  queue_guard guard;
  start_queue(n);
  counterparty seller(n.b), rival(n.c);
  auto mine_step = [&](int total) {
    ASSERT_TRUE(n.mine_all(total));
    seller.next_block();
    rival.next_block();
  };
  for (int type : {SWL_CLAIM, SWL_CLAIM, SWL_SELL}) {
    for (const char *name : {"slow", "contested"}) {
      swl_req r = n.b.req;
      r.type = type;
      r.amount = 13 * n.rent_rate(); /* a year: more would be kept by the fold */
      r.price = 4 * (uint64_t)COIN;
      snprintf(r.name, SWL_NAME_CAP, "%s", name);
      seller.run(r);
    }
    mine_step(n.pooled());
  }
  ASSERT_EQ(state_line(n.resolve("contested")), "contested  state=LISTED");

  /* a reservation that does not fold within 30 minutes */
  ASSERT_EQ(ops_reserve("slow"), 1);
  ASSERT_TRUE(wait_for(queue_idle, 60));
  ops_status_t st;
  ops_status(&st);
  ASSERT_EQ(st.kind, OPS_DONE) << st.msg;
  EXPECT_EQ(st.settle_parked, 1);
  ops_poll(n.tip(), (int64_t)time(nullptr) + 1801);
  ops_status(&st);
  EXPECT_EQ(st.kind, OPS_ERROR);
  EXPECT_STREQ(st.label, "settle 'slow'");
  EXPECT_STREQ(st.msg, "the reserve hasn't folded in 30 min \xe2\x80\x94 if it lands, settle from the Market screen "
                       "(the window is 5 h)");
  EXPECT_EQ(st.settle_parked, 0);
  ops_ack();

  /* another buyer's reservation reaches the block first */
  swl_req r = n.c.req;
  r.type = SWL_RESERVE;
  snprintf(r.name, SWL_NAME_CAP, "contested");
  rival.run(r);
  ASSERT_EQ(ops_reserve("contested"), 1);
  ASSERT_TRUE(wait_for(queue_idle, 60));
  int64_t before = n.balance();
  const int64_t deposit = (int64_t)swl_deposit(4 * (uint64_t)COIN);
  mine_step(n.pooled());
  EXPECT_EQ(n.balance(), before - 2 * (FEE + 2 * deposit));
  ops_poll(n.tip(), (int64_t)time(nullptr));
  ops_status(&st);
  EXPECT_EQ(st.kind, OPS_ERROR);
  EXPECT_STREQ(st.label, "settle 'contested'");
  EXPECT_STREQ(st.msg, "outbid \xe2\x80\x94 another reserve won 'contested'; the deposit is spent");
  EXPECT_EQ(st.settle_parked, 0);
  EXPECT_NE(n.resolve("contested").find("reserver        " + n.c.hex), std::string::npos);

  /* the slow reservation landed after all: settled by hand */
  ops_ack();
  ASSERT_NE(n.resolve("slow").find("reserver        " + n.a.hex), std::string::npos) << n.resolve("slow");
  ASSERT_EQ(ops_settle("slow"), 1);
  ASSERT_TRUE(wait_for(queue_idle, 60));
  mine_step(n.pooled() + 0);
  EXPECT_EQ(state_line(n.resolve("slow")), "slow  state=OWNED");
  EXPECT_NE(n.resolve("slow").find("owner           " + n.a.hex), std::string::npos);
}

}  // namespace

