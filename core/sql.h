/*
** The SQLite helpers every database of the program shares: opening a file
** with its schema and migrations so that concurrent openers wait rather than
** fail, and binding, stepping and reading statements. Integers that are unsigned 64-bit in memory are stored with
** their bit pattern in SQLite's signed integers and read back unsigned.
*/
#ifndef LUMANET_CORE_SQL_H
#define LUMANET_CORE_SQL_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

/*
** Opens (creating when absent) the database at path for one component (tag,
** the prefix of its reasons). The busy time-out is set first; the switch to
** write-ahead logging is retried while another opener holds the file; the
** schema and then each migration run inside one BEGIN IMMEDIATE, so a
** second handle opening at the same moment waits for the first instead of
** failing. A migration may fail only with "duplicate column" (it ran
** before); any other error fails the open. Synchronous=NORMAL: with the log,
** every commit survives a killed process. 1 with *out set, or 0 with the
** reason in why ("TAG: PATH: message") and *out NULL.
*/
int sql_open(sqlite3 **out, const char *path, const char *tag, const char *schema, const char *const *migrations,
             size_t n_migrations, int busy_ms, char *why, size_t whylen);

/* Opens an existing database for reading only: never creates the file nor
** changes its journal mode (a reader of another component's database). 1
** with *out set, or 0 with the reason in why ("TAG: PATH: message"). */
int sql_open_readonly(sqlite3 **out, const char *path, const char *tag, int busy_ms, char *why, size_t whylen);

/* An open connection, closed when it leaves scope. */
struct sql_conn {
  sqlite3 *db = nullptr;
  sql_conn() = default;
  ~sql_conn() { sqlite3_close(db); }
  sql_conn(const sql_conn &) = delete;
  sql_conn &operator=(const sql_conn &) = delete;
  int open(const char *path, const char *tag, const char *schema, const char *const *migrations, size_t n,
           int busy_ms, char *why, size_t whylen) {
    sqlite3_close(db);
    db = nullptr;
    return sql_open(&db, path, tag, schema, migrations, n, busy_ms, why, whylen);
  }
  /* Hands the connection to the caller, who closes it. */
  sqlite3 *release() {
    sqlite3 *d = db;
    db = nullptr;
    return d;
  }
};

/* Operations on one prepared statement (not owned; absent is harmless). */
struct sql_stmt {
  sqlite3_stmt *s = nullptr;

  explicit operator bool() const { return s != nullptr; }
  sql_stmt &i64(int i, int64_t v) {
    if (s) sqlite3_bind_int64(s, i, v);
    return *this;
  }
  sql_stmt &u64(int i, uint64_t v) { return i64(i, (int64_t)v); }
  /* A NULL pointer binds SQL NULL. */
  sql_stmt &blob(int i, const void *p, size_t n) {
    if (s) {
      if (p) sqlite3_bind_blob64(s, i, p, (sqlite3_uint64)n, SQLITE_TRANSIENT);
      else sqlite3_bind_null(s, i);
    }
    return *this;
  }
  sql_stmt &text(int i, const char *p, int n = -1) {
    if (s) sqlite3_bind_text(s, i, p, n, SQLITE_TRANSIENT);
    return *this;
  }
  sql_stmt &null(int i) {
    if (s) sqlite3_bind_null(s, i);
    return *this;
  }
  /* SQLITE_ROW, SQLITE_DONE, or an error code. */
  int step() { return s ? sqlite3_step(s) : SQLITE_ERROR; }
  bool row() { return step() == SQLITE_ROW; }
  bool done() { return step() == SQLITE_DONE; }
  /* Ready for another use: reset, bindings cleared. */
  void reset() {
    if (s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
  int64_t col_i64(int c) { return sqlite3_column_int64(s, c); }
  uint64_t col_u64(int c) { return (uint64_t)sqlite3_column_int64(s, c); }
  bool col_null(int c) { return sqlite3_column_type(s, c) == SQLITE_NULL; }
  const uint8_t *col_blob(int c, size_t *n) {
    const uint8_t *p = (const uint8_t *)sqlite3_column_blob(s, c);
    *n = (size_t)sqlite3_column_bytes(s, c);
    return p;
  }
  const char *col_text(int c) {
    const char *t = (const char *)sqlite3_column_text(s, c);
    return t ? t : "";
  }
};

/* A statement prepared here and finalised when it leaves scope. */
struct sql_owned : sql_stmt {
  sql_owned(sqlite3 *db, const char *sql) {
    if (db && sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      s = nullptr;
    }
  }
  ~sql_owned() { sqlite3_finalize(s); }
  sql_owned(const sql_owned &) = delete;
  sql_owned &operator=(const sql_owned &) = delete;
};

#endif
