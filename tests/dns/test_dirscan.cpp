/* The name directory over a real zone store and a chain database: which
** names show (only those the resolver would answer), what they show, their
** order, and a kick. */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dns/dirscan.h"
#include "dns/dns_state.h"
#include "tests/dns/chain_db.h"
#include "tests/dns/zone_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

void put(sp_state *st, mem_chain &m, const test_key &k, const char *name, const char *owner, const char *type,
         const char *text) {
  sp_oracle o = m.oracle();
  zone_rec rec;
  ASSERT_EQ(zone_build_rec(owner, type, 300, text, &rec), 0) << text;
  char err[192];
  ASSERT_EQ(dns_state_put(st, &o, name, &rec, k.sec, k.pub, 0, nullptr, 0, err, sizeof err), 1) << err;
}

/* Stops the scanner when a test ends, also one an assertion cut short: the
** next test's start would otherwise find it running on the last store. */
struct scanner_guard {
  ~scanner_guard() { dirscan_stop(); }
};

/* Waits (bounded) for a built snapshot of want_rows rows and returns them. */
std::vector<dir_row> wait_rows(int want_rows) {
  std::vector<dir_row> rows(DIRSCAN_ROWS);
  for (int i = 0; i < 400; i++) {
    int64_t at = 0;
    int n = dirscan_snapshot(rows.data(), DIRSCAN_ROWS, &at, nullptr);
    if (at > 0 && n == want_rows) {
      rows.resize((size_t)n);
      return rows;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return {};
}

TEST(Dirscan, RowsSortAndKick) {
  temp_dir t;
  std::string store = t / "dns-lum.db", chain = t / "lum.db";
  /* a chain that stalled a month ago */
  const int64_t now = wall_now(), day = 86400;
  chain_db db(chain, 20, now - 30 * day);
  ASSERT_TRUE(db.ok);
  mem_chain m;
  test_key k = make_key(1);
  for (const char *n : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"}) m.own(n, k.owner);
  const struct {
    const char *name;
    int64_t lease_end;
  } leases[] = {{"alpha", now + 400 * day}, {"bravo", now + 100 * day}, {"charlie", now + 7 * day},
                {"delta", now + 7 * day},   {"echo", now + 7 * day},
                {"foxtrot", now - 31 * day}, /* lapsed by the chain's own time */
                {"hotel", now - day}};      /* lapsed, though the stalled tip says it runs */
  for (const auto &l : leases) ASSERT_TRUE(db.own(l.name, k.owner, l.lease_end)) << l.name;
  /* golf: held in the store, but no name on the chain */
  sp_state *st = dns_state_open(store.c_str());
  ASSERT_TRUE(st);
  put(st, m, k, "bravo", "@", "A", "192.0.2.2");
  put(st, m, k, "bravo", "_443._tcp", "TLSA", ("3 1 1 " + std::string(64, 'b')).c_str());
  put(st, m, k, "bravo", "_site", "TXT", "\"a shop\"");
  put(st, m, k, "alpha", "@", "A", "192.0.2.1");
  put(st, m, k, "alpha", "_site.www", "TXT", "\"ignored\"");
  put(st, m, k, "charlie", "_443._tcp.shop", "TLSA", ("3 1 1 " + std::string(64, 'c')).c_str());
  put(st, m, k, "delta", "www", "A", "192.0.2.4");
  for (const char *n : {"foxtrot", "golf", "hotel"}) {
    put(st, m, k, n, "@", "A", "192.0.2.9");
    put(st, m, k, n, "_443._tcp", "TLSA", ("3 1 1 " + std::string(64, 'f')).c_str());
  }
  /* echo: only a tombstone left */
  put(st, m, k, "echo", "@", "A", "192.0.2.5");
  m.tip++;
  sp_oracle o = m.oracle();
  char err[192];
  ASSERT_EQ(dns_state_del(st, &o, "echo", "", ZONE_T_A, k.sec, k.pub, 0, nullptr, 0, err, sizeof err), 1) << err;

  scanner_guard guard;
  ASSERT_TRUE(dirscan_start(store.c_str(), chain.c_str()));
  std::vector<dir_row> rows = wait_rows(4);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_STREQ(rows[0].name, "bravo"); /* web address and pin */
  EXPECT_TRUE(rows[0].has_web && rows[0].has_pin);
  EXPECT_STREQ(rows[0].address, "192.0.2.2");
  EXPECT_STREQ(rows[0].site, "a shop");
  EXPECT_EQ(rows[0].lease_known, 1);
  EXPECT_EQ(rows[0].lease_expiry, now + 100 * day);
  EXPECT_EQ(rows[0].records, 3);
  EXPECT_STREQ(rows[1].name, "alpha"); /* web address only */
  EXPECT_STREQ(rows[1].site, "");
  EXPECT_STREQ(rows[2].name, "charlie"); /* a pin but no apex A: after every apex A */
  EXPECT_TRUE(rows[2].has_pin);
  EXPECT_FALSE(rows[2].has_web);
  EXPECT_EQ(rows[2].lease_known, 1);
  EXPECT_EQ(rows[2].lease_expiry, now + 7 * day);
  EXPECT_STREQ(rows[3].name, "delta");
  EXPECT_FALSE(rows[3].has_web);

  /* A record published now shows after a kick, without a chain change. */
  put(st, m, k, "delta", "@", "A", "192.0.2.44");
  dirscan_kick();
  bool seen = false;
  for (int i = 0; i < 400 && !seen; i++) {
    dir_row r[8];
    int n = dirscan_snapshot(r, 8, nullptr, nullptr);
    for (int j = 0; j < n; j++)
      if (strcmp(r[j].name, "delta") == 0 && r[j].has_web) seen = true;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(seen);
  dirscan_stop();
  sp_state_close(st);
}

/* Waits (bounded) until the snapshot's row for name is as wanted (nullptr:
** no row at all); the row, or a zeroed one. */
dir_row wait_row(const char *name, const std::function<bool(const dir_row *)> &want) {
  dir_row got = {};
  wait_until(
      [&] {
        std::vector<dir_row> rows(DIRSCAN_ROWS);
        int n = dirscan_snapshot(rows.data(), DIRSCAN_ROWS, nullptr, nullptr);
        const dir_row *r = nullptr;
        for (int i = 0; i < n; i++)
          if (strcmp(rows[(size_t)i].name, name) == 0) r = &rows[(size_t)i];
        got = r ? *r : dir_row{};
        return want(r);
      },
      10000);
  return got;
}

/* A name that changed hands on the chain, while the store still holds its
** former owner's rows (no operation of the new owner has arrived): the
** directory must not show the former owner's site under it. Once the new
** owner publishes, the name shows with the new owner's records only. */
TEST(Dirscan, ATransferredNameShowsOnlyOnceItsNewOwnerPublishes) {
  temp_dir t;
  std::string store = t / "dns-lum.db", chain = t / "lum.db";
  const int64_t now = wall_now(), day = 86400;
  chain_db db(chain, 20, now);
  ASSERT_TRUE(db.ok);
  test_key former = make_key(4), next = make_key(5);
  mem_chain m;
  m.own("shop", former.owner);
  ASSERT_TRUE(db.own("shop", former.owner, now + 50 * day));
  sp_state *st = dns_state_open(store.c_str());
  ASSERT_TRUE(st);
  put(st, m, former, "shop", "@", "A", "192.0.2.1");
  put(st, m, former, "shop", "_site", "TXT", "\"the former owner's shop\"");
  scanner_guard guard;
  ASSERT_TRUE(dirscan_start(store.c_str(), chain.c_str()));
  dir_row r = wait_row("shop", [](const dir_row *r) { return r != nullptr; });
  EXPECT_STREQ(r.address, "192.0.2.1");
  EXPECT_STREQ(r.site, "the former owner's shop");

  /* The transfer: the chain names the new owner; the store is unchanged. */
  ASSERT_TRUE(db.own("shop", next.owner, now + 60 * day));
  EXPECT_TRUE(wait_until(
      [] {
        dir_row rows[8];
        return dirscan_snapshot(rows, 8, nullptr, nullptr) == 0;
      },
      10000))
      << "the former owner's site still shows";
  zone_set *z = new zone_set;
  EXPECT_EQ(dns_state_zone(st, nullptr, "shop", z), 2); /* still held */
  delete z;

  /* The new owner publishes: the name shows again, with its records alone. */
  m.own("shop", next.owner);
  m.tip++;
  put(st, m, next, "shop", "@", "A", "192.0.2.2");
  dirscan_kick();
  r = wait_row("shop", [](const dir_row *r) { return r && strcmp(r->address, "192.0.2.2") == 0; });
  EXPECT_STREQ(r.address, "192.0.2.2");
  EXPECT_STREQ(r.site, "");
  EXPECT_EQ(r.records, 1);
  EXPECT_EQ(r.lease_expiry, now + 60 * day);
  dirscan_stop();
  sp_state_close(st);
}

/* On a fresh install the chain database only appears with the first sync:
** the scanner keeps trying and builds once it is there, no restart needed. */
TEST(Dirscan, WaitsForTheChainDatabase) {
  temp_dir t;
  std::string store = t / "dns-lum.db", chain = t / "lum.db";
  mem_chain m;
  test_key k = make_key(2);
  m.own("fresh", k.owner);
  sp_state *st = dns_state_open(store.c_str());
  ASSERT_TRUE(st);
  put(st, m, k, "fresh", "@", "A", "192.0.2.7");
  testing::internal::CaptureStderr();
  scanner_guard guard;
  ASSERT_TRUE(dirscan_start(store.c_str(), chain.c_str()));
  /* the database appears only after the scanner found it missing */
  std::string said;
  wait_until(
      [&] {
        said += testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return said.find("dirscan: cannot open") != std::string::npos;
      },
      10000);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(said.find("dirscan: cannot open"), std::string::npos);
  int64_t at = 0;
  dirscan_snapshot(nullptr, 0, &at, nullptr);
  EXPECT_EQ(at, 0);
  chain_db db(chain, 10, wall_now());
  ASSERT_TRUE(db.ok);
  ASSERT_TRUE(db.own("fresh", k.owner, 4000000000));
  std::vector<dir_row> rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].name, "fresh");
  EXPECT_EQ(rows[0].lease_known, 1);
  EXPECT_EQ(rows[0].lease_expiry, 4000000000);
  dirscan_stop();
  sp_state_close(st);
}

} // namespace
