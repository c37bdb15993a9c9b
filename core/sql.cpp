/*
** Opening a database: the one place a schema, its migrations and the
** journal mode are applied, safe against other handles opening the same
** file at the same moment (the sync run and the serve loop do at start).
*/
#include "core/sql.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "core/reason.h"

namespace {

/* Runs one statement that returns one text (a PRAGMA); SQLITE_OK with the
** text, or the error code. */
int pragma_text(sqlite3 *db, const char *sql, char *out, size_t cap) {
  sqlite3_stmt *s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const char *t = (const char *)sqlite3_column_text(s, 0);
      snprintf(out, cap, "%s", t ? t : "");
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      out[0] = 0;
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(s);
  return rc;
}

/* Switching to write-ahead logging needs the file to itself for a moment,
** and SQLite may answer busy at once rather than through the busy handler:
** retry for about the busy time-out. */
int use_wal(sqlite3 *db, int busy_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms > 0 ? busy_ms : 0);
  for (;;) {
    char mode[16] = "";
    int rc = pragma_text(db, "PRAGMA journal_mode=WAL", mode, sizeof mode);
    /* An in-memory database keeps its "memory" journal: nothing to share. */
    if (rc == SQLITE_OK && (strcmp(mode, "wal") == 0 || strcmp(mode, "memory") == 0)) return SQLITE_OK;
    if (rc == SQLITE_OK) rc = SQLITE_BUSY; /* another mode stuck: a lock held elsewhere */
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return rc;
    if (std::chrono::steady_clock::now() >= until) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int exec_msg(sqlite3 *db, const char *sql, char **err) {
  *err = nullptr;
  return sqlite3_exec(db, sql, nullptr, nullptr, err);
}

}  // namespace

int sql_open(sqlite3 **out, const char *path, const char *tag, const char *schema, const char *const *migrations,
             size_t n_migrations, int busy_ms, char *why, size_t whylen) {
  *out = nullptr;
  if (!path) return why_fail(why, whylen, "%s: no database path", tag);
  sql_conn c;
  if (sqlite3_open_v2(path, &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    return why_fail(why, whylen, "%s: %s: %s", tag, path, c.db ? sqlite3_errmsg(c.db) : "out of memory");
  sqlite3_busy_timeout(c.db, busy_ms);
  if (use_wal(c.db, busy_ms) != SQLITE_OK)
    return why_fail(why, whylen, "%s: %s: journal mode: %s", tag, path, sqlite3_errmsg(c.db));
  char *err = nullptr;
  if (exec_msg(c.db, "BEGIN IMMEDIATE", &err) != SQLITE_OK) {
    why_fail(why, whylen, "%s: %s: %s", tag, path, err ? err : sqlite3_errmsg(c.db));
    sqlite3_free(err);
    return 0;
  }
  bool ok = !schema || exec_msg(c.db, schema, &err) == SQLITE_OK;
  for (size_t i = 0; ok && i < n_migrations; i++) {
    if (exec_msg(c.db, migrations[i], &err) == SQLITE_OK) continue;
    ok = err && strstr(err, "duplicate column") != nullptr; /* it ran on an earlier open */
    if (ok) {
      sqlite3_free(err);
      err = nullptr;
    }
  }
  if (ok) ok = exec_msg(c.db, "COMMIT", &err) == SQLITE_OK;
  if (!ok) {
    why_fail(why, whylen, "%s: %s: %s", tag, path, err ? err : sqlite3_errmsg(c.db));
    sqlite3_free(err);
    sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return 0;
  }
  sqlite3_exec(c.db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  *out = c.release();
  return 1;
}

int sql_open_readonly(sqlite3 **out, const char *path, const char *tag, int busy_ms, char *why, size_t whylen) {
  *out = nullptr;
  if (!path) return why_fail(why, whylen, "%s: no database path", tag);
  sql_conn c;
  if (sqlite3_open_v2(path, &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return why_fail(why, whylen, "%s: %s: %s", tag, path, c.db ? sqlite3_errmsg(c.db) : "out of memory");
  sqlite3_busy_timeout(c.db, busy_ms);
  *out = c.release();
  return 1;
}
