/*
** The never-lapse guard: its file's lines, lumanet-wallet's guard verbs,
** the poller's pass over a prepared index (which names it renews, in what
** order, with what rent, what it warns about, and that it queues a renew
** once), and the whole loop against a mining peer: a guarded name inside
** its window is renewed exactly once by `lumanet-wallet run`, a name whose
** guard was turned off is left alone, and a wallet that cannot pay is
** warned once and sends nothing.
*/
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/sql.h"
#include "indexer/db.h"
#include "names/oracle.h"
#include "names/state.h"
#include "tests/support/wallet_net.h"
#include "tests/support/queue_wait.h"
#include "wallet/guard.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

const int64_t DAY = 86400;

std::string date_of(int64_t t) {
  time_t tt = (time_t)t;
  struct tm tm;
  gmtime_r(&tt, &tm);
  char b[16];
  strftime(b, sizeof b, "%Y-%m-%d", &tm);
  return b;
}

std::vector<std::string> notices() {
  std::vector<std::string> v;
  char b[GUARD_TEXT_CAP];
  while (guard_notice(b, sizeof b)) v.push_back(b);
  return v;
}

/* ---- the file's lines -------------------------------------------------------------- */

TEST(GuardFile, LinesTakenOnlyWhenExact) {
  struct row {
    std::string text;
    int good, bad;
    const char *first; /* "NAME DAYS" of the first good line */
  };
  const row ROWS[] = {
      {"alpha 30\n", 1, 0, "alpha 30"},
      {"alpha 365", 1, 0, "alpha 365"}, /* a last line without its newline */
      {"a 1\nb-c 7\n\n\nz9 300\n", 3, 0, "a 1"},
      {"alpha 366\n", 0, 1, nullptr},
      {"alpha 0\n", 0, 1, nullptr},
      {"alpha 030\n", 0, 1, nullptr},
      {"alpha -1\n", 0, 1, nullptr},
      {"alpha +1\n", 0, 1, nullptr},
      {"alpha  30\n", 0, 1, nullptr},
      {"alpha 30 \n", 0, 1, nullptr},
      {"alpha 30\r\n", 0, 1, nullptr},
      {"alpha\t30\n", 0, 1, nullptr},
      {" alpha 30\n", 0, 1, nullptr},
      {"alpha\n", 0, 1, nullptr},
      {"Alpha 30\n", 0, 1, nullptr},
      {"-alpha 30\n", 0, 1, nullptr},
      {"al_pha 30\n", 0, 1, nullptr},
      {std::string(33, 'a') + " 30\n", 0, 1, nullptr},
      {std::string(32, 'a') + " 30\n", 1, 0, nullptr},
      {std::string(70, '1') + "\nbeta 2\n", 1, 1, "beta 2"},
      {std::string("alpha 3\0" "0\nbeta 4\n", 16), 1, 1, "beta 4"},
      {"alpha 30\nalpha 40\n", 2, 0, "alpha 30"},
  };
  for (const row &r : ROWS) {
    std::vector<std::string> seen;
    int bad = -1;
    int n = guard_parse(r.text.data(), r.text.size(), [](void *ctx, const char *name, int days) {
      ((std::vector<std::string> *)ctx)->push_back(std::string(name) + " " + std::to_string(days));
    }, &seen, &bad);
    EXPECT_EQ(n, r.good) << r.text;
    EXPECT_EQ((int)seen.size(), r.good) << r.text;
    EXPECT_EQ(bad, r.bad) << r.text;
    if (r.first && !seen.empty()) {
      EXPECT_EQ(seen[0], r.first) << r.text;
    }
  }
  int days = -1;
  for (const char *t : {"0", "366", "abc", "-1", "", "1x", "007", " 5", "99999999999"})
    EXPECT_FALSE(guard_days_arg(t, &days)) << t;
  EXPECT_TRUE(guard_days_arg("1", &days));
  EXPECT_EQ(days, 1);
  EXPECT_TRUE(guard_days_arg("365", &days));
  EXPECT_EQ(days, 365);
}

/* A top-up adds what the fold grants: 365 less the days left rounded up
** (27.4 days left take 337, 27.0 take 338), for the rent rounded up; at the
** rate floor a koinu buys 28 days, so it adds the most days a whole number
** of koinu buys within that room. */
TEST(GuardFile, RentRoundsUp) {
  const int64_t N = 1700000000;
  struct row {
    int64_t left, rate, days, rent;
  } ROWS[] = {
      {27 * DAY + 4 * DAY / 10, 239230, 337, 2879304}, /* 337 * 239230 / 28 = 2879303.9, up */
      {27 * DAY, 239230, 338, 2887848},
      {27 * DAY + 4 * DAY / 10, 1, 336, 12}, /* 13 koinu would buy 364 days: 27 of them kept */
      {27 * DAY, 1, 336, 12},
      {364 * DAY, 239230, 1, 8544},
      {364 * DAY + 1, 239230, 0, 0}, /* a day bought there would be kept */
      {365 * DAY, 239230, 0, 0},
      {0, 239230, 365, 3118534}, /* 365 * 239230 / 28 = 3118533.9, up */
      {10 * DAY, 28, 355, 355},
  };
  for (const row &c : ROWS) {
    int64_t rent = -1;
    EXPECT_EQ(guard_topup(N + c.left, N, c.rate, &rent), c.days) << c.left << " at " << c.rate;
    EXPECT_EQ(rent, c.rent) << c.left << " at " << c.rate;
  }
}

/* ---- lumanet-wallet guard ------------------------------------------------------------ */

/* Each answer, the list after them in a later process, the file as written,
** and a hand-damaged file read with its bad lines skipped. */
TEST(GuardCli, OnOffListAndRefusals) {
  temp_dir t;
  std::string db = t / "regtest.db";
  auto wallet = [&](const std::string &args) {
    return run_cmd(bin_path("tools/lumanet-wallet") + " --coin regtest --db " + db + " " + args);
  };
  struct row {
    std::string args;
    int status;
    const char *key, *value; /* an output line, or the refusal's whole standard error */
  };
  const std::string DAYS_REFUSED = "wallet: --days takes a whole number of days from 1 to 365, not ";
  const row ROWS[] = {
      {"guard list", 0, "guarded", "0"},
      {"guard on gamma", 0, "days", "30"},
      {"guard on alpha --days 365", 0, "days", "365"},
      {"guard on beta --days 1", 0, "days", "1"},
      {"guard on beta --days 7", 0, "days", "7"},
      {"guard on delta", 0, "guarded", "1"},
      {"guard off delta", 0, "guarded", "0"},
      {"guard off never-guarded", 0, "guarded", "0"},
      {"guard on alpha --days 0", 2, nullptr, "'0'"},
      {"guard on alpha --days 366", 2, nullptr, "'366'"},
      {"guard on alpha --days abc", 2, nullptr, "'abc'"},
      {"guard on alpha --days -1", 2, nullptr, "'-1'"},
      {"guard on Alpha", 2, nullptr, "wallet: names are a-z 0-9 - and at most 32 bytes\n"},
      {"guard on " + std::string(33, 'a'), 2, nullptr, "wallet: names are a-z 0-9 - and at most 32 bytes\n"},
      {"guard off bad_name", 2, nullptr, "wallet: names are a-z 0-9 - and at most 32 bytes\n"},
      {"guard", 2, nullptr, nullptr},
      {"guard on", 2, nullptr, nullptr},
      {"guard maybe alpha", 2, nullptr, nullptr},
      {"guard list alpha", 2, nullptr, nullptr},
      {"guard on alpha --days", 2, nullptr, nullptr},
  };
  for (const row &r : ROWS) {
    run_result got = wallet(r.args);
    EXPECT_EQ(got.status, r.status) << r.args << "\n" << got.out << got.err;
    if (r.key) {
      EXPECT_EQ(value_of(got.out, r.key), r.value) << r.args << "\n" << got.out;
    } else if (r.value && r.value[0] == '\'') {
      EXPECT_EQ(got.err, DAYS_REFUSED + r.value + "\n") << r.args;
    } else if (r.value) {
      EXPECT_EQ(got.err, r.value) << r.args;
    } else {
      EXPECT_EQ(got.err.rfind("usage: lumanet-wallet", 0), 0u) << r.args << "\n" << got.err;
    }
  }
  /* what the later processes see, sorted, and the file as written */
  const std::string LIST = "name alpha days 365\nname beta days 7\nname gamma days 30\nguarded 3\n";
  EXPECT_EQ(wallet("guard list").out, LIST);
  EXPECT_EQ(slurp(t / "guard-regtest.txt"), "alpha 365\nbeta 7\ngamma 30\n");
  EXPECT_EQ(wallet("--coin lum guard list").out, "guarded 0\n") << "one file per coin";

  /* lines damaged by hand are skipped, with one line on standard error */
  {
    FILE *f = fopen((t / "guard-regtest.txt").c_str(), "w");
    fputs("alpha 365\nBETA 7\ngamma 400\n" "zeta 12\ntrailing garbage here\n", f);
    fclose(f);
  }
  run_result got = wallet("guard list");
  EXPECT_EQ(got.out, "name alpha days 365\nname zeta days 12\nguarded 2\n");
  EXPECT_EQ(got.err, "guard: " + t / "guard-regtest.txt" + ": skipped 3 malformed lines\n");
  /* a change writes the good lines back, and only them */
  EXPECT_EQ(wallet("guard on beta").status, 0);
  EXPECT_EQ(slurp(t / "guard-regtest.txt"), "alpha 365\nbeta 30\nzeta 12\n");
}

/* ---- the poller's pass over a prepared index ---------------------------------------- */

/* An index at tip height 10 whose median time past is MTP, the names of
** the table below, and one spendable output of the wallet. */
struct prepared {
  temp_dir t;
  std::string db = t / "regtest.db";
  swl_ctx me;
  signer_req key;
  static constexpr int64_t T0 = 1800000000, MTP = T0 + 5 * 60;

  prepared() {
    memset(&key, 0, sizeof key);
    key.privkey[31] = 21;
    snprintf(key.coin, sizeof key.coin, "regtest");
    snprintf(key.key_path, sizeof key.key_path, "%s", (t / "regtest.key").c_str());
    EXPECT_EQ(swl_ctx_init(&me, &key), 1);
  }
  idx_db *open() { return idx_db_open(db.c_str()); }
  void blocks() {
    idx_db *d = open();
    uint8_t hash[32] = {};
    for (int h = 0; h <= 10; h++) {
      hash[0] = (uint8_t)h;
      EXPECT_TRUE(idx_db_block_put(d, h, hash, T0 + 60 * h, 1000000000000ULL, 300, 0));
    }
    EXPECT_TRUE(idx_db_save_sync(d, 10, hash));
    idx_db_close(d);
  }
  void name(const char *n, const uint8_t owner[20], int owner_type, int st, int64_t lease, int64_t offer_expiry = 0) {
    idx_db *d = open();
    {
      sql_owned q(d->db,
                  "INSERT INTO names(name,owner,owner_type,lease_expiry,st,offer_expiry) VALUES(?,?,?,?,?,?)");
      q.text(1, n).blob(2, owner, 20).i64(3, owner_type).i64(4, lease).i64(5, st).i64(6, offer_expiry);
      EXPECT_EQ(q.step(), SQLITE_DONE);
    }
    idx_db_close(d);
  }
  void fund(int64_t value) {
    idx_db *d = open();
    uint8_t txid[32];
    memset(txid, 0x5a, 32);
    EXPECT_TRUE(idx_db_utxo_put(d, txid, 0, me.h160, value, 5));
    idx_db_close(d);
  }
  int64_t rate() {
    idx_db *d = open();
    rent_oracle_ptr o(oracle_new());
    oracle_set_subsidy(o.get(), (uint64_t)idx_db_get_subsidy(d, 1000000000000LL));
    idx_db_oracle_warm(d, o.get());
    int64_t now = 0, r = 0;
    oracle_for_height(o.get(), 11, &now, &r);
    idx_db_close(d);
    EXPECT_EQ(now, MTP) << "the clock the fold lapses leases by";
    return r;
  }
};

struct queue_scope {
  ~queue_scope() {
    ops_shutdown();
    memset(&WLT, 0, sizeof WLT);
    unsetenv("LUMANET_DRYRUN");
  }
};

std::string coins(int64_t v) {
  char b[40];
  snprintf(b, sizeof b, "%lld.%08lld", (long long)(v / SWL_COIN), (long long)(v % SWL_COIN));
  return b;
}

/*
** Which guarded names a pass renews: this wallet's, owned, listed or
** offered, not lapsed, with N or fewer whole days left (the edge included),
** below the 365-day cap, nothing already pending for it; the soonest to
** lapse first while the balance lasts, the next one warned about. A pass
** runs on a new list, a new tip or a minute. While a renew is pending no
** second one is queued; once it is gone, not again within the hour. A
** warning comes again only a day later.
**
** A transaction read back from the in-flight file (a renew of "flying"
** that a crash left in flight) anchors the name set, so the renews the
** guard queues wait in the queue behind it: nothing runs until it goes.
*/
TEST(GuardPass, RenewsDueNamesOnceAndWarnsWhenShort) {
  prepared p;
  p.blocks();
  const int64_t M = prepared::MTP, FEE = 200000;
  const int64_t rate = p.rate();
  ASSERT_GT(rate, 0);
  uint8_t other[20];
  memset(other, 0x77, 20);
  struct row {
    const char *name;
    int guard_days; /* 0: not guarded */
    int owner_type, st;
    int64_t lease;
    const uint8_t *owner; /* nullptr: this wallet */
    int64_t offer_expiry = 0;
  };
  const row ROWS[] = {
      {"due", 30, 0, SM_OWNED, M + 10 * DAY + 5 * 3600, nullptr}, /* 10 days left */
      {"edge", 30, 0, SM_OWNED, M + 30 * DAY + 1, nullptr},        /* 30: inside */
      {"outside", 30, 0, SM_OWNED, M + 31 * DAY, nullptr},         /* 31: outside */
      /* a listing whose window runs past the lease: renewed as far as it needs */
      {"listed", 30, 0, SM_LISTED, M + 5 * DAY, nullptr, M + 5 * DAY + 3 * 3600},
      /* an offer the lease outlives: a buyer would take a renew for nothing */
      {"offered", 30, 0, SM_OFFERED, M + 20 * DAY, nullptr, M + 3600},
      {"reserved", 30, 0, SM_RESERVED, M + 3 * DAY, nullptr}, /* a buyer's now */
      {"lapsed", 30, 0, SM_OWNED, M, nullptr},
      {"script", 30, 1, SM_OWNED, M + 2 * DAY, nullptr}, /* not a key's */
      {"theirs", 30, 0, SM_OWNED, M + 2 * DAY, other},
      {"loose", 0, 0, SM_OWNED, M + 1 * DAY, nullptr},  /* not guarded */
      {"flying", 30, 0, SM_OWNED, M + 4 * DAY, nullptr}, /* its renew in flight */
      {"top-up", 365, 0, SM_OWNED, M + 330 * DAY, nullptr}, /* room for 35: a koinu buys 28 */
      {"capped", 365, 0, SM_OWNED, M + 364 * DAY + 1, nullptr}, /* no room: a day would be kept */
  };
  for (const row &r : ROWS) p.name(r.name, r.owner ? r.owner : p.me.h160, r.owner_type, r.st, r.lease, r.offer_expiry);
  struct due_row {
    const char *name;
    int64_t left, lease;
    int listing; /* renewed only as far as its listing needs: one day */
  };
  /* the days and rent of its renew: a day's cheapest rent for the listing, else the top-up */
  auto bought = [&](const due_row &r, int64_t *rent) {
    if (!r.listing) return guard_topup(r.lease, M, rate, rent);
    *rent = (rate + 27) / 28;
    return *rent * 28 / rate;
  };
  auto renewing = [&](const due_row &r) {
    int64_t rent = 0, add = bought(r, &rent);
    return std::string("guard: renewing ") + r.name + " \xe2\x80\x94 " + std::to_string(r.left) + " days left; adds " +
           std::to_string(add) + " days for " + coins(rent);
  };
  /* what a renew spends; it needs the change buffer on top */
  auto spend = [&](const due_row &r) {
    int64_t rent = 0;
    bought(r, &rent);
    return rent + FEE;
  };
  /* renewed, soonest first: the balance pays these three, top-up is short */
  const due_row RENEWED[] = {{"listed", 5, M + 5 * DAY, 1}, {"due", 10, M + 10 * DAY + 5 * 3600, 0},
                             {"edge", 30, M + 30 * DAY + 1, 0}};
  const due_row FLYING = {"flying", 4, M + 4 * DAY, 0}, TOP_UP = {"top-up", 330, M + 330 * DAY, 0};
  int64_t funds = SWL_CHANGE_BUFFER;
  for (const due_row &r : RENEWED) funds += spend(r);
  p.fund(funds);
  {
    std::string raw = "01000000" "01" + std::string(64, '1') + "00000000" "00" "ffffffff" "01" "0000000000000000" "00"
                      "00000000";
    FILE *f = fopen((p.t / "ops-inflight-regtest.txt").c_str(), "w");
    fprintf(f, "f %s 1 %s 0 0 0 0 1 0 flying %s renew 'flying'\n", to_hex(p.me.h160, 20).c_str(),
            std::string(64, 'b').c_str(), raw.c_str());
    fclose(f);
  }
  queue_scope scope;
  setenv("LUMANET_DRYRUN", "1", 1);
  /* nobody listens there: a re-announcement is refused at once */
  const std::string nowhere = "127.0.0.1:" + std::to_string(free_port());
  memset(&WLT, 0, sizeof WLT); /* no key yet: the queue's gate is closed */
  ASSERT_EQ(ops_init("regtest", p.db.c_str(), nowhere.c_str(), p.me.h160, 0), 1);
  ops_set_caught_up(1); /* the index was synced just now */
  ops_set_fee(FEE);
  ASSERT_EQ(ops_pending_buckets("flying"), 2);
  guard_use("regtest", p.db.c_str());
  char why[128];
  for (const row &r : ROWS) {
    if (r.guard_days) {
      ASSERT_EQ(guard_set(r.name, r.guard_days, why, sizeof why), 1) << why;
    }
  }
  notices();
  const std::vector<std::string> NONE;

  const int64_t T = 5000;
  ops_poll(10, T);
  EXPECT_EQ(notices(), std::vector<std::string>{"guard: watching 12 names"}) << "the gate is closed";
  WLT.ready = 1;
  memcpy(WLT.privkey, p.key.privkey, 32);
  snprintf(WLT.coin, sizeof WLT.coin, "regtest");
  snprintf(WLT.key_path, sizeof WLT.key_path, "%s", p.key.key_path);
  ops_poll(10, T + 30);
  EXPECT_EQ(notices(), NONE) << "same tip, within the minute: no pass";

  ops_poll(10, T + 60);
  std::vector<std::string> want;
  for (const due_row &r : RENEWED) want.push_back(renewing(r));
  const std::string WARNING = "guard: cannot renew top-up \xe2\x80\x94 short " + coins(spend(TOP_UP)) +
                              "; it lapses on " + date_of(TOP_UP.lease);
  want.push_back(WARNING);
  EXPECT_EQ(notices(), want);
  char w[GUARD_TEXT_CAP];
  ASSERT_EQ(guard_warning(w, sizeof w), 1);
  EXPECT_EQ(w, WARNING);
  EXPECT_EQ(guard_warning(w, sizeof w), 0) << "taken once";
  ops_status_t st;
  ops_status(&st);
  EXPECT_EQ(st.queue_len, 3);
  EXPECT_EQ(std::string(st.hold), "this op anchors the name set \xe2\x80\x94 waiting for pending name changes");
  EXPECT_EQ(ops_balance_delta(), SWL_CHANGE_BUFFER - funds);

  /* a new tip, then past the hour: the renews are still queued, the
  ** warning was given today */
  ops_poll(11, T + 90);
  EXPECT_EQ(notices(), NONE);
  ops_poll(11, T + 60 + 3700);
  EXPECT_EQ(notices(), NONE);
  ops_status(&st);
  EXPECT_EQ(st.queue_len, 3);
  ops_poll(11, T + 60 + DAY);
  EXPECT_EQ(notices(), std::vector<std::string>{WARNING}) << "a day later";

  /* The record in flight goes, and the queue with it (as at a restart
  ** after that renew confirmed elsewhere); more coins arrive. Every due
  ** name is renewed, soonest first: "flying" for the first time, the
  ** others again, an hour after their renews were queued. */
  ops_shutdown();
  unlink((p.t / "ops-inflight-regtest.txt").c_str());
  ASSERT_EQ(ops_init("regtest", p.db.c_str(), nowhere.c_str(), p.me.h160, 0), 1);
  ops_set_caught_up(1); /* the index was synced just now */
  ops_set_fee(FEE);
  {
    idx_db *d = p.open();
    uint8_t txid[32];
    memset(txid, 0x6b, 32);
    EXPECT_TRUE(idx_db_utxo_put(d, txid, 1, p.me.h160, spend(FLYING) + spend(TOP_UP), 6));
    idx_db_close(d);
  }
  ops_poll(12, T + 120 + DAY);
  want = {renewing(FLYING)};
  for (const due_row &r : RENEWED) want.push_back(renewing(r));
  want.push_back(renewing(TOP_UP));
  EXPECT_EQ(notices(), want);
  ASSERT_TRUE(wait_until(queue_idle, 60000)); /* dry runs: nothing leaves */
  ops_poll(13, T + 180 + DAY);
  EXPECT_EQ(notices(), NONE) << "dry runs changed nothing, yet nothing is queued again within the hour";

  /* off takes effect at the next poll, whatever the clock */
  ASSERT_EQ(guard_set("top-up", 0, why, sizeof why), 1);
  EXPECT_EQ(guard_days("top-up"), 0);
  EXPECT_EQ(guard_days("due"), 30);
  ops_poll(13, T + 200 + DAY + 3600);
  std::vector<std::string> last = notices();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.front(), "guard: watching 11 names");
  for (const std::string &s : last) EXPECT_EQ(s.find("top-up"), std::string::npos) << s;
  EXPECT_EQ(last.size(), 5u) << "the four others again, an hour on";
  ASSERT_TRUE(wait_until(queue_idle, 60000));
}

/* ---- against a mining peer ------------------------------------------------------------- */

long long lease_in(const std::string &names_out, const std::string &name) {
  size_t at = names_out.find("name " + name + " st ");
  if (at == std::string::npos) return -1;
  at = names_out.find("lease_expiry ", at);
  return atoll(names_out.c_str() + at + 13);
}

/* The transactions a peer pooled, each once: a transaction the wallet
** announces again (its confirmation not yet seen after 90 s on a busy
** machine) is pooled again by the test peer, yet it is the same one. */
std::set<std::string> pooled_txids(const std::string &peer_log) {
  std::set<std::string> ids;
  for (size_t at = 0; (at = peer_log.find("pooled tx ", at)) != std::string::npos; at++)
    ids.insert(peer_log.substr(at + 10, 64));
  return ids;
}

/* The guard passes only once the queue's owner says the index caught up
** with its peers; the hour after it queued a renew holds across a restart
** (its record beside the list), and a renew comes again after it. */
TEST(GuardPass, WaitsForACaughtUpIndexAndKeepsItsHourAcrossARestart) {
  prepared p;
  p.blocks();
  const int64_t M = prepared::MTP, FEE = 200000;
  p.name("due", p.me.h160, 0, SM_OWNED, M + 10 * DAY);
  p.fund(100 * SWL_COIN);
  queue_scope scope;
  setenv("LUMANET_DRYRUN", "1", 1);
  const std::string nowhere = "127.0.0.1:" + std::to_string(free_port());
  WLT.ready = 1;
  memcpy(WLT.privkey, p.key.privkey, 32);
  snprintf(WLT.coin, sizeof WLT.coin, "regtest");
  snprintf(WLT.key_path, sizeof WLT.key_path, "%s", p.key.key_path);
  auto start = [&](int caught_up) {
    ops_shutdown();
    ASSERT_EQ(ops_init("regtest", p.db.c_str(), nowhere.c_str(), p.me.h160, 0), 1);
    ops_set_caught_up(caught_up);
    ops_set_fee(FEE);
  };
  auto renews = [] {
    int n = 0;
    for (const std::string &s : notices()) n += s.rfind("guard: renewing due ", 0) == 0;
    return n;
  };
  start(0);
  guard_use("regtest", p.db.c_str());
  char why[128];
  ASSERT_EQ(guard_set("due", 30, why, sizeof why), 1) << why;
  notices();
  const int64_t T = 5000;
  ops_poll(10, T);
  EXPECT_EQ(renews(), 0) << "an index not caught up";
  ops_set_caught_up(1);
  ops_poll(10, T + 1);
  EXPECT_EQ(renews(), 1);
  ASSERT_TRUE(wait_until(queue_idle, 60000)); /* a dry run: nothing leaves */

  /* a new process: the queue and the guard's state start afresh from the files */
  start(1);
  guard_use("regtest", (p.t / "elsewhere.db").c_str());
  guard_use("regtest", p.db.c_str());
  ops_poll(11, T + 120);
  EXPECT_EQ(renews(), 0) << "within the hour it queued the renew";
  ops_poll(12, T + 3700);
  EXPECT_EQ(renews(), 1) << "an hour on";
  ASSERT_TRUE(wait_until(queue_idle, 60000));
}

/* Waits for a line of a run's output containing `what` after position from. */
bool run_says(const std::string &path, const std::string &what, size_t from, int secs) {
  return wait_for([&] { return slurp(path).find(what, from) != std::string::npos; }, secs);
}

/*
** Two names claimed for four weeks (one koinu at the regtest rate), both
** guarded, then one guard turned off. `run` claims them and renews the
** guarded one exactly once, as near the cap as whole koinu buy (336 of the
** 337 days of room); a second run sends nothing. With the balance swept
** away and the other name guarded again with a year's window, the next run
** warns once, with the date the name lapses, and sends nothing.
*/
TEST(GuardLive, RenewsOnceAndWarnsWhenBroke) {
  wallet_net n;
  for (const char *name : {"keep", "drop"}) {
    run_result r = n.wallet("--rent 0.00000001 claim " + std::string(name));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(value_of(r.out, "label"), "commit '" + std::string(name) + "'");
  }
  ASSERT_EQ(n.wallet("guard on keep").status, 0);
  ASSERT_EQ(n.wallet("guard on drop --days 60").status, 0);
  ASSERT_EQ(n.wallet("guard off drop").status, 0);

  /* the claims, then the renew of "keep" once they are owned */
  std::string out1 = n.t / "run1.out";
  {
    child run(n.run_args(), out1, n.t / "run1.err");
    /* sent (the worker's own line, status 1, has no txid yet), then confirmed */
    const std::string SENT = "status 2 label renew 'keep' txid ";
    ASSERT_TRUE(run_says(out1, SENT, 0, 180)) << slurp(out1) << slurp(n.t / "run1.err");
    size_t sent = slurp(out1).find(SENT) + SENT.size();
    ASSERT_TRUE(run_says(out1, " inflight 0", sent + 64, 120)) << slurp(out1);
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait(60), 0);
  }
  std::string o1 = slurp(out1);
  EXPECT_EQ(count_of(o1, "guard: renewing "), 1) << o1;
  EXPECT_NE(o1.find("guard: renewing keep \xe2\x80\x94 27 days left; adds 336 days for 0.00000012"), std::string::npos)
      << o1;
  EXPECT_EQ(count_of(o1, "guard: cannot"), 0) << o1;
  std::string renew = o1.substr(o1.find("status 2 label renew 'keep' txid ") + 33, 64);
  EXPECT_EQ(pooled_txids(n.peer_log()).size(), 5u) << "two commits, two claims, one renew\n" << n.peer_log();
  EXPECT_EQ(pooled_txids(n.peer_log()).count(renew), 1u) << renew << "\n" << n.peer_log();
  int64_t mtp = db_tip_mtp(n.db.c_str());
  std::string names = n.wallet("names").out;
  EXPECT_GE(lease_in(names, "keep") - mtp, 363 * DAY) << names;
  EXPECT_LT(lease_in(names, "drop") - mtp, 28 * DAY) << "its guard was turned off\n" << names;

  /* a second run: the lease is far outside the window, nothing is sent */
  std::string out2 = n.t / "run2.out";
  {
    child run(n.run_args(), out2, n.t / "run2.err");
    /* the guard reads its list in the poll that makes its first pass,
    ** once the index caught up: a renew would be queued in that poll */
    ASSERT_TRUE(run_says(out2, "guard: watching 1 name", 0, 60)) << slurp(out2);
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait(60), 0);
  }
  EXPECT_EQ(count_of(slurp(out2), "guard: renewing"), 0) << slurp(out2);
  EXPECT_EQ(pooled_txids(n.peer_log()).size(), 5u) << n.peer_log();

  /* everything swept to another key; "drop" (27 days left) guarded again
  ** with a year's window, with nothing to pay its renew with */
  uint8_t ent[16], key[32], pub[33], h[20];
  memset(ent, 7, sizeof ent);
  char away[64];
  ASSERT_TRUE(wallet_derive(ent, 111, key, pub, h, away, sizeof away));
  run_result r = n.wallet("--sweep send " + std::string(away) + " 1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string sweep = value_of(r.out, "txid");
  ASSERT_TRUE(wait_for([&] { return pooled_txids(n.peer_log()).count(sweep) && n.mined_txs() >= n.pooled(); }, 60))
      << n.peer_log();
  n.sync();
  ASSERT_EQ(value_of(n.wallet("balance").out, "balance"), "0");
  ASSERT_EQ(n.wallet("guard on drop --days 365").status, 0);
  long long lease = lease_in(n.wallet("names").out, "drop");

  std::string out3 = n.t / "run3.out";
  {
    child run(n.run_args(), out3, n.t / "run3.err");
    ASSERT_TRUE(run_says(out3, "guard: cannot renew drop \xe2\x80\x94 short ", 0, 60)) << slurp(out3);
    /* a change of the list makes the next poll pass again: no second warning */
    ASSERT_EQ(n.wallet("guard on drop --days 364").status, 0);
    size_t first = slurp(out3).find("guard: watching 2 names");
    ASSERT_TRUE(run_says(out3, "guard: watching 2 names", first + 1, 60)) << slurp(out3);
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait(60), 0);
  }
  std::string o3 = slurp(out3);
  EXPECT_EQ(count_of(o3, "guard: cannot renew"), 1) << o3;
  EXPECT_NE(o3.find("; it lapses on " + date_of(lease) + "\n"), std::string::npos) << o3;
  EXPECT_EQ(count_of(o3, "guard: renewing"), 0) << o3;
  EXPECT_EQ(pooled_txids(n.peer_log()).size(), 6u) << n.peer_log();
}

}  // namespace
