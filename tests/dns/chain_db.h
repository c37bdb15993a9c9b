/* A chain database written by hand with only what the chain oracle reads:
** the sync height, blocks with hashes and times, and the names projection.
** A test chooses the tip's time and every lease, so it can stand for a node
** whose chain stalled weeks ago, or one whose blocks run ahead of the wall
** clock. */
#ifndef LUMANET_TESTS_DNS_CHAIN_DB_H
#define LUMANET_TESTS_DNS_CHAIN_DB_H

#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "dns/sp/view.h"

struct chain_db {
  std::string path;
  sqlite3 *h = nullptr;
  bool ok = false;

  /* Blocks 0..tip, one a minute, the tip's at tip_time. */
  chain_db(const std::string &p, int64_t tip, int64_t tip_time) : path(p) {
    if (sqlite3_open(p.c_str(), &h) != SQLITE_OK) return;
    sqlite3_busy_timeout(h, 5000);
    ok = exec("CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT);"
              "CREATE TABLE blocks(height INTEGER PRIMARY KEY, hash BLOB, time INTEGER);"
              "CREATE TABLE names(name TEXT PRIMARY KEY, owner BLOB, lease_expiry INT);"
              "INSERT INTO meta VALUES('height','" + std::to_string(tip) + "');");
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO blocks VALUES(?,?,?)", -1, &q, nullptr);
    for (int64_t b = 0; b <= tip && ok; b++) {
      uint8_t hash[32];
      sp_view_test_hash(b, hash);
      sqlite3_bind_int64(q, 1, b);
      sqlite3_bind_blob(q, 2, hash, 32, SQLITE_TRANSIENT);
      sqlite3_bind_int64(q, 3, tip_time - (tip - b) * 60);
      ok = sqlite3_step(q) == SQLITE_DONE;
      sqlite3_reset(q);
    }
    sqlite3_finalize(q);
  }
  ~chain_db() { sqlite3_close(h); }
  chain_db(const chain_db &) = delete;
  chain_db &operator=(const chain_db &) = delete;

  bool exec(const std::string &sql) { return sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  /* The name's row in the projection: its owner and when its lease ends. */
  bool own(const std::string &name, const uint8_t owner[20], int64_t lease_end) {
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO names VALUES(?,?,?)", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(q, 2, owner, 20, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 3, lease_end);
    bool done = sqlite3_step(q) == SQLITE_DONE;
    sqlite3_finalize(q);
    return done;
  }
};

inline int64_t wall_now() { return (int64_t)time(nullptr); }

#endif
