/*
** lumanet-wallet's spend verbs as real processes against a mining peer on
** loopback, inside a private Secret Service (see
** tests/support/with-secret-service.sh): their "key value" output and
** one-line refusals, and a claim that survives the wallet process being
** killed between its commit and its claim and while the claim is in flight.
*/
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <fstream>
#include <memory>
#include <vector>

#include <unistd.h>

#include "core/bytes.h"
#include "indexer/db.h"
#include "tests/support/wallet_net.h"

namespace {

/* Each verb's answer: status and keys on standard output, or one line on
** standard error with the exit status that says why. Nothing here reaches
** the peer: dry runs and refusals send nothing. */
TEST(WalletCli, VerbsAnswerOrRefuse) {
  wallet_net n;
  run_result who = n.wallet("address");
  ASSERT_EQ(who.status, 0) << who.err;
  std::string self = value_of(who.out, "address");
  ASSERT_EQ(self, n.addr);
  /* the engine's quote, and fees a hundred times it and just past that */
  const int64_t quote = std::max<int64_t>(atoll(value_of(n.wallet("status").out, "fee").c_str()), 100000);
  auto coins = [](int64_t v) {
    char b[40];
    snprintf(b, sizeof b, "%lld.%08lld", (long long)(v / COIN), (long long)(v % COIN));
    return std::string(b);
  };
  const std::string ABSURD = "wallet: a fee of " + coins(100 * quote + 1) + " is absurd (over 100 times the quote of " +
                             coins(quote) + ")";
  const std::string FEE_1 = std::to_string(quote), FEE_100 = std::to_string(100 * quote);

  struct row {
    std::string args;
    int status;
    const char *key, *value; /* an output line, or the start of the refusal */
  };
  const row ROWS[] = {
      {"--dry-run send " + self + " 1.5", 0, "dry_run", "1"},
      {"--dry-run --rent 0.00000013 claim dryname", 0, "label", "commit 'dryname'"}, /* 364 days at the regtest rate */
      {"--dry-run --rent 10 claim dryname", 1, nullptr,
       "wallet: a rent of 10.00000000 buys 28000000000 days but a claim has room for 365 \xe2\x80\x94 the fold would "
       "keep the rest; the most useful rent is 0.00000013"},
      {"--dry-run --sweep send " + self + " 49", 0, "status", "done"},
      {"send " + self + " 1.234567891", 2, nullptr, "wallet: '1.234567891' is not an amount in coins"},
      {"send nowhere 1", 2, nullptr, "wallet: 'nowhere' is not an address of this coin"},
      {"send " + self + " 92233720368.54775808", 2, nullptr, "wallet: '92233720368.54775808' is not an amount"},
      {"--fee 0.0001 send " + self + " 1", 1, nullptr, "wallet: fee below the 0.001 relay floor"},
      {"--dry-run --fee " + coins(quote) + " send " + self + " 1", 0, "fee", FEE_1.c_str()},
      {"--dry-run --fee " + coins(100 * quote) + " send " + self + " 1", 0, "fee", FEE_100.c_str()},
      {"--dry-run --fee " + coins(100 * quote + 1) + " send " + self + " 1", 1, nullptr, ABSURD.c_str()},
      {"--dry-run --fee " + coins(100 * quote + 1) + " claim feename", 1, nullptr, ABSURD.c_str()},
      {"send " + self + " 60", 1, nullptr, "wallet: insufficient spendable balance \xe2\x80\x94 need 60.0"},
      {"reserve nosuchname", 1, nullptr, "wallet: 'nosuchname' is not in the names projection \xe2\x80\x94 sync first"},
      {"offer nosuchname " + self + " 1", 1, nullptr, "wallet: that's this wallet's own address"},
      {"claim UPPER", 1, nullptr, "wallet: names are a-z 0-9 - and at most 32 bytes"},
      {"queue", 0, "inflight", "0"},
      {"send " + self, 2, nullptr, "       lumanet-wallet [--coin C] [--db PATH] [--dry-run]"},
  };
  for (const row &r : ROWS) {
    run_result got = n.wallet(r.args);
    EXPECT_EQ(got.status, r.status) << r.args << "\n" << got.out << got.err;
    if (r.key) {
      EXPECT_EQ(value_of(got.out, r.key), r.value) << r.args << "\n" << got.out << got.err;
    } else {
      /* the refusal closes standard error (the index lookup may say more before it) */
      std::string last = got.err.substr(got.err.rfind('\n', got.err.size() - 2) + 1);
      EXPECT_EQ(last.rfind(r.value, 0), 0u) << r.args << "\n" << got.err;
    }
  }
  run_result dry = n.wallet("--dry-run send " + self + " 1.5");
  EXPECT_EQ(value_of(dry.out, "op"), "send");
  EXPECT_EQ(value_of(dry.out, "broadcast"), "0");
  EXPECT_EQ(value_of(dry.out, "txid").size(), 64u);
  EXPECT_EQ(value_of(dry.out, "inflight"), "");
  EXPECT_EQ(n.pooled(), 0) << n.peer_log();
  run_result q = n.wallet("queue");
  EXPECT_EQ(value_of(q.out, "queue"), "0");
  EXPECT_EQ(value_of(q.out, "parked_claim"), "");
}

/* A claim whose wallet process dies twice: once between the commit and the
** claim (as the commitment's block begins folding) and once while the claim
** is in flight (the moment its broadcast is on record, before any block
** can take it). Both kills are points of the process's own progress, never
** of the clock. Each restart carries on from the pending and in-flight
** files: the peer keeps exactly one commit and one claim, and the name ends
** up owned by the wallet. */
TEST(WalletCli, ClaimSurvivesKills) {
  wallet_net n;
  run_result r = n.wallet("--fee 0.002 --rent 0.00000013 claim kname"); /* 364 days at the regtest rate */
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(value_of(r.out, "status"), "done");
  EXPECT_EQ(value_of(r.out, "label"), "commit 'kname'");
  EXPECT_EQ(value_of(r.out, "broadcast"), "1");
  EXPECT_EQ(value_of(r.out, "parked_claim"), "kname 13");
  std::string commit = value_of(r.out, "txid");
  EXPECT_EQ(value_of(r.out, "inflight"), commit + " commit 'kname'");
  ASSERT_TRUE(wait_for([&] { return n.mined_txs() == 1; }, 60)) << n.peer_log();

  /* dies as the commitment's block begins folding: nothing built yet */
  {
    child run(n.run_args(), n.t / "run1.out", n.t / "run1.err", {{"LUMANET_TEST_KILL_AFTER", "1"}});
    EXPECT_EQ(run.wait(120), -1);
    EXPECT_TRUE(run.died_of_kill()) << slurp(n.t / "run1.err");
  }
  EXPECT_EQ(n.pooled(), 1);

  /* folds the commitment, sends the claim, and dies once the claim is on record */
  {
    child run(n.run_args(), n.t / "run2.out", n.t / "run2.err", {{"LUMANET_TEST_KILL_AFTER_SEND", "1"}});
    EXPECT_EQ(run.wait(120), -1);
    EXPECT_TRUE(run.died_of_kill()) << slurp(n.t / "run2.out") << slurp(n.t / "run2.err");
  }
  /* the claim is the second transaction the peer took; the record holds it in flight */
  std::string log = n.peer_log();
  size_t second = log.find("pooled tx ", log.find("pooled tx " + commit) + 1);
  ASSERT_NE(second, std::string::npos) << log << slurp(n.t / "run2.err");
  std::string claim = log.substr(second + 10, 64);
  r = n.wallet("queue");
  EXPECT_EQ(value_of(r.out, "inflight"), claim + " claim 'kname'") << r.out;
  EXPECT_EQ(value_of(r.out, "parked_claim"), "");

  /* the restart announces the claim again (a peer that kept it ignores it),
  ** sees it confirm, and sends nothing new */
  {
    child run(n.run_args(), n.t / "run3.out", n.t / "run3.err");
    std::string done = "height " + std::to_string(n.chain.height + 2) + " ";
    ASSERT_TRUE(wait_for(
        [&] {
          std::string o = slurp(n.t / "run3.out");
          size_t at = o.find(done);
          return at != std::string::npos && o.find("inflight 0", at) != std::string::npos;
        },
        120))
        << slurp(n.t / "run3.out") << slurp(n.t / "run3.err");
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait(60), 0);
  }
  EXPECT_NE(slurp(n.t / "run3.out").find("stopped 1"), std::string::npos);
  EXPECT_EQ(n.pooled(), 2) << n.peer_log();
  EXPECT_EQ(count_of(n.peer_log(), "pooled tx " + commit), 1);
  EXPECT_EQ(count_of(n.peer_log(), "pooled tx " + claim), 1);
  r = run_cmd(bin_path("indexer/lumanet-indexer") + " resolve " + n.db + " kname");
  EXPECT_NE(r.out.find("state=OWNED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("owner           " + n.hex), std::string::npos) << r.out;
  r = n.wallet("queue");
  EXPECT_EQ(value_of(r.out, "queue"), "0");
  EXPECT_EQ(value_of(r.out, "inflight"), "0");
  EXPECT_EQ(slurp(n.t / "ops-pending-regtest.txt"), "");
}

}  // namespace

namespace {

/* A wallet process killed once its transaction is recorded and before the
** broadcast (LUMANET_TEST_KILL_BEFORE_SEND): the transaction never reached
** the peer. The next `run` sends it from the record; a second one is
** abandoned instead, replaced by one spending the same inputs back. */
TEST(WalletCli, CrashBeforeBroadcastThenAbandon) {
  wallet_net n;
  uint8_t ent[16], key[32], pub[33], h[20];
  memset(ent, 7, sizeof ent);
  char other[64];
  ASSERT_TRUE(wallet_derive(ent, 111, key, pub, h, other, sizeof other));
  const int64_t fee = 200000;
  auto balance = [&] {
    n.sync();
    return atoll(value_of(n.wallet("balance").out, "balance").c_str());
  };
  auto killed_send = [&](const std::string &amount, const std::string &log) {
    std::vector<std::string> args = {bin_path("tools/lumanet-wallet"), "--coin", "regtest", "--db", n.db, "--peer",
                                     n.peer_addr, "--fee", "0.002", "send", other, amount};
    child send(args, n.t / (log + ".out"), n.t / (log + ".err"), {{"LUMANET_TEST_KILL_BEFORE_SEND", "1"}});
    EXPECT_EQ(send.wait(120), -1);
    EXPECT_TRUE(send.died_of_kill()) << slurp(n.t / (log + ".err"));
    std::string q = value_of(n.wallet("queue").out, "inflight");
    return q.substr(0, q.find(' '));
  };
  int64_t start = balance();
  ASSERT_EQ(start, 50 * COIN);

  /* the record outlives the crash; the next run sends it */
  std::string first = killed_send("2", "send1");
  ASSERT_EQ(first.size(), 64u);
  EXPECT_NE(slurp(n.t / "ops-inflight-regtest.txt").find(" 0 " + first + " "), std::string::npos) << "unsent";
  EXPECT_EQ(n.pooled(), 0);
  {
    child run(n.run_args(), n.t / "run.out", n.t / "run.err");
    ASSERT_TRUE(wait_for([&] { return n.mined_txs() == 1; }, 120)) << n.peer_log() << slurp(n.t / "run.err");
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait(60), 0);
  }
  EXPECT_EQ(count_of(n.peer_log(), "pooled tx " + first), 1);
  /* the recipient's output on the chain, then what the sender has left */
  EXPECT_EQ(paid_on_chain(n.chain.dir, first, h), 2 * COIN) << n.peer_log();
  EXPECT_EQ(balance(), start - 2 * COIN - fee);

  /* never sent, then abandoned: only the replacement lands */
  std::string second = killed_send("3", "send2");
  ASSERT_EQ(second.size(), 64u);
  ASSERT_NE(second, first);
  run_result r = n.wallet("abandon " + std::string(64, 'a'));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "wallet: " + std::string(64, 'a') + " is not an in-flight tx of this wallet\n");
  r = n.wallet("--fee 0.002 abandon " + second);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(value_of(r.out, "status"), "done");
  EXPECT_EQ(value_of(r.out, "fee"), std::to_string(fee));
  std::string replacement = value_of(r.out, "txid");
  EXPECT_EQ(value_of(r.out, "inflight"), replacement + " abandon send");
  ASSERT_TRUE(wait_for([&] { return n.mined_txs() == 2; }, 120)) << n.peer_log();
  EXPECT_EQ(count_of(n.peer_log(), "pooled tx " + second), 0);
  EXPECT_EQ(paid_on_chain(n.chain.dir, second, h), -1) << "the abandoned payment is on no block";
  EXPECT_EQ(paid_on_chain(n.chain.dir, replacement, h), 0) << "the replacement pays the recipient nothing";
  EXPECT_EQ(balance(), start - 2 * COIN - 2 * fee);
}

}  // namespace

namespace {

long long lease_of(const std::string &names_out, const std::string &name) {
  size_t at = names_out.find("name " + name + " st ");
  if (at == std::string::npos) return -1;
  at = names_out.find("lease_expiry ", at);
  return atoll(names_out.c_str() + at + 13);
}

/* A name action is built only on an index caught up with its peers. A
** renew anchors on the index's tip: built on an index 1,100 blocks behind
** the network its anchor is older than the fold accepts, and its rent
** would be burnt for no day. The one-shot verb syncs first; with no peer to
** sync from it refuses and sends nothing. */
TEST(WalletCli, NameActionsWaitForACaughtUpIndex) {
  wallet_net n;
  const std::string RENT = "--rent 0.00000001 "; /* a lease quantum at the regtest rate */
  ASSERT_EQ(n.wallet(RENT + "claim lagname").status, 0);
  ASSERT_TRUE(wait_for([&] { return n.mined_txs() == 1; }, 60)) << n.peer_log();
  run_result r = n.wallet(RENT + "claim lagname"); /* the parked claim goes once its commit folded */
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(wait_for([&] { return n.mined_txs() == 2; }, 60)) << n.peer_log() << r.out;
  n.sync();
  long long before = lease_of(n.wallet("names").out, "lagname");
  ASSERT_GT(before, 0);

  /* the network moves 1,100 blocks on while this index looks away */
  grow_while_away(&n.chain, &n.peer, n.port, n.t / "peer2", 1100);
  std::string log2 = n.t / "peer2.out";

  struct row {
    const char *what;
    bool peer_up;
    int status;
    const char *says; /* the refusal's start, on standard error */
  };
  const row ROWS[] = {
      {"1,100 blocks behind: the verb syncs, then the renew folds", true, 0, nullptr},
      {"no peer to sync from: refused, nothing sent", false, 1, "wallet: waiting for the chain to catch up \xe2\x80\x94 "},
  };
  for (const row &w : ROWS) {
    if (!w.peer_up) n.peer.reset();
    r = n.wallet(RENT + "renew lagname");
    EXPECT_EQ(r.status, w.status) << w.what << "\n" << r.out << r.err;
    if (w.says) {
      std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      EXPECT_EQ(last.rfind(w.says, 0), 0u) << w.what << "\n" << r.err;
      EXPECT_EQ(value_of(r.out, "txid"), "") << w.what;
      continue;
    }
    std::string txid = value_of(r.out, "txid");
    ASSERT_EQ(txid.size(), 64u) << r.out << r.err;
    ASSERT_TRUE(wait_for([&] { return slurp(log2).find("mined block ") != std::string::npos; }, 60)) << slurp(log2);
    n.sync();
    long long after = lease_of(n.wallet("names").out, "lagname");
    EXPECT_EQ(after - before, 28LL * 86400) << w.what << ": the fold took the renew's quantum";
  }
}

}  // namespace

namespace {

/* Two wallet processes on one data folder (the desktop program and a
** command, say) each build while the other has a transaction on its way:
** the second builds only once the first has recorded what it sent, and
** spends its change rather than the coin it spent. Both payments land. */
TEST(WalletCli, TwoProcessesOnOneFolderNeverSpendOneCoinTwice) {
  wallet_net n;
  uint8_t ent[16], key[32], pub[33], h[20];
  memset(ent, 9, sizeof ent);
  char other[64];
  ASSERT_TRUE(wallet_derive(ent, 111, key, pub, h, other, sizeof other));
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(wallet_two_sends_at_once(n.db, n.peer_addr, other, n.t.path, &a, &b));
  std::string record = slurp(n.t / "ops-inflight-regtest.txt");
  EXPECT_NE(record.find(a), std::string::npos) << "neither process wrote its view over the other's\n" << record;
  EXPECT_NE(record.find(b), std::string::npos) << record;
  ASSERT_TRUE(wait_for([&] { return n.pooled() >= 2 && n.mined_txs() >= n.pooled(); }, 60)) << n.peer_log();
  EXPECT_EQ(count_of(n.peer_log(), "pooled tx " + a), 1) << n.peer_log();
  EXPECT_EQ(count_of(n.peer_log(), "pooled tx " + b), 1) << n.peer_log();
  n.sync();
  EXPECT_EQ(atoll(value_of(n.wallet("balance").out, "balance").c_str()), 50 * COIN - 11 * COIN - 2 * 200000);
}

}  // namespace

namespace {

/* A claim's commit recorded and the process killed before its broadcast:
** the claim was parked with the record, so the next run sends the commit,
** then the claim, and the name ends owned. */
TEST(WalletCli, CommitKilledBeforeItsBroadcastStillClaims) {
  wallet_net n;
  std::vector<std::string> args = {bin_path("tools/lumanet-wallet"), "--coin", "regtest", "--db", n.db, "--peer",
                                   n.peer_addr, "--rent", "0.00000013", "claim", "killname"};
  {
    child c(args, n.t / "claim.out", n.t / "claim.err", {{"LUMANET_TEST_KILL_BEFORE_SEND", "1"}});
    EXPECT_EQ(c.wait(120), -1);
    EXPECT_TRUE(c.died_of_kill()) << slurp(n.t / "claim.err");
  }
  EXPECT_EQ(n.pooled(), 0) << "nothing left before the kill";
  run_result q = n.wallet("queue");
  EXPECT_EQ(value_of(q.out, "parked_claim"), "killname 13") << q.out;
  {
    child run(n.run_args(), n.t / "run.out", n.t / "run.err");
    ASSERT_TRUE(wait_for([&] { return n.mined_txs() >= 2; }, 180)) << n.peer_log() << slurp(n.t / "run.err");
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait(60), 0);
  }
  n.sync();
  run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " resolve " + n.db + " killname");
  EXPECT_NE(r.out.find("state=OWNED"), std::string::npos) << r.out << n.peer_log();
  EXPECT_NE(r.out.find("owner           " + n.hex), std::string::npos) << r.out;
  EXPECT_EQ(n.pooled(), 2) << "one commit, one claim\n" << n.peer_log();
}

}  // namespace
