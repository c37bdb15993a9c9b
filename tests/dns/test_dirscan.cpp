/* The name directory over a real zone store and a chain database with a
** names table: which names show, what they show, their order, and a kick. */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "dns/dirscan.h"
#include "dns/dns_state.h"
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
  sqlite3 *h = nullptr;
  ASSERT_EQ(sqlite3_open(chain.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h,
                         "CREATE TABLE names(name TEXT PRIMARY KEY, lease_expiry INT);"
                         "INSERT INTO names VALUES('alpha', 1900000000),('bravo', 1800000000);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  mem_chain m;
  test_key k = make_key(1);
  for (const char *n : {"alpha", "bravo", "charlie", "delta", "echo"}) m.own(n, k.owner);
  sp_state *st = dns_state_open(store.c_str());
  ASSERT_TRUE(st);
  put(st, m, k, "bravo", "@", "A", "192.0.2.2");
  put(st, m, k, "bravo", "_443._tcp", "TLSA", ("3 1 1 " + std::string(64, 'b')).c_str());
  put(st, m, k, "bravo", "_site", "TXT", "\"a shop\"");
  put(st, m, k, "alpha", "@", "A", "192.0.2.1");
  put(st, m, k, "alpha", "_site.www", "TXT", "\"ignored\"");
  put(st, m, k, "charlie", "_443._tcp.shop", "TLSA", ("3 1 1 " + std::string(64, 'c')).c_str());
  put(st, m, k, "delta", "www", "A", "192.0.2.4");
  /* echo: only a tombstone left */
  put(st, m, k, "echo", "@", "A", "192.0.2.5");
  m.tip++;
  sp_oracle o = m.oracle();
  char err[192];
  ASSERT_EQ(dns_state_del(st, &o, "echo", "", ZONE_T_A, k.sec, k.pub, 0, nullptr, 0, err, sizeof err), 1) << err;

  ASSERT_TRUE(dirscan_start(store.c_str(), chain.c_str()));
  std::vector<dir_row> rows = wait_rows(4);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_STREQ(rows[0].name, "bravo"); /* web address and pin */
  EXPECT_TRUE(rows[0].has_web && rows[0].has_pin);
  EXPECT_STREQ(rows[0].address, "192.0.2.2");
  EXPECT_STREQ(rows[0].site, "a shop");
  EXPECT_EQ(rows[0].lease_known, 1);
  EXPECT_EQ(rows[0].lease_expiry, 1800000000);
  EXPECT_EQ(rows[0].records, 3);
  EXPECT_STREQ(rows[1].name, "alpha"); /* web address only */
  EXPECT_STREQ(rows[1].site, "");
  EXPECT_STREQ(rows[2].name, "charlie"); /* a pin but no apex A: after every apex A */
  EXPECT_TRUE(rows[2].has_pin);
  EXPECT_FALSE(rows[2].has_web);
  EXPECT_EQ(rows[2].lease_known, 0);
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
  sqlite3_close(h);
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
  sqlite3 *h = nullptr;
  ASSERT_EQ(sqlite3_open(chain.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE names(name TEXT PRIMARY KEY, lease_expiry INT);"
                            "INSERT INTO names VALUES('fresh', 1900000000);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::vector<dir_row> rows = wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].name, "fresh");
  EXPECT_EQ(rows[0].lease_known, 1);
  dirscan_stop();
  sp_state_close(st);
  sqlite3_close(h);
}

} // namespace
