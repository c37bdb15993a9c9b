/* Reading an index database that another process is writing, without
** writing anything to it: for tests that follow a run's progress. */
#ifndef LUMANET_TESTS_DB_PEEK_H
#define LUMANET_TESTS_DB_PEEK_H

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

/* The committed sync height (-1: none yet, or no database). */
inline int64_t committed_height(const std::string &db) {
  sqlite3 *h = nullptr;
  int64_t v = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 1000);
    sqlite3_stmt *q = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT v FROM meta WHERE k='height'", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW && sqlite3_column_text(q, 0))
      v = strtoll((const char *)sqlite3_column_text(q, 0), nullptr, 10);
    sqlite3_finalize(q);
  }
  sqlite3_close(h);
  return v;
}

/* The rows an SQL query returns, as text ("a|b|\n" a row): for comparing
** two databases. */
inline std::string db_dump(const std::string &db, const char *sql) {
  sqlite3 *h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    sqlite3_exec(
        h, sql,
        [](void *o, int n, char **vals, char **) {
          for (int i = 0; i < n; i++) *(std::string *)o += std::string(vals[i] ? vals[i] : "NULL") + "|";
          *(std::string *)o += "\n";
          return 0;
        },
        &out, nullptr);
  sqlite3_close(h);
  return out;
}

#endif
