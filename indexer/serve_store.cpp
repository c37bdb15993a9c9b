/*
** The header store over SQLite, opened through sql_open (so the sync run's
** and the serve loop's handles may open it together). Every call prepares,
** binds, steps and finalises its statements itself; calls that write more than one statement
** group them in one short transaction, begun IMMEDIATE so the two handles
** (sync run and serve loop) queue on the busy timeout instead of failing on
** a stale snapshot. No transaction outlives a call.
*/
#include "indexer/serve_store.h"

#include "core/sql.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/chain.h"

struct serve_store {
  sqlite3 *db;
};

namespace {

/* One prepared statement of the store, finalised when it leaves scope. */
struct stmt : sql_owned {
  stmt(serve_store *st, const char *sql) : sql_owned(st ? st->db : nullptr, sql) {}
};

int exec(serve_store *s, const char *sql) {
  return s && s->db && sqlite3_exec(s->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

/* A write of several statements: begun on construction, rolled back unless
** committed. Inside a batch (serve_store_batch_begin) it is a savepoint of
** the batch's transaction, so a failed write still leaves nothing of itself. */
struct write_txn {
  serve_store *s;
  bool nested;
  bool open;
  explicit write_txn(serve_store *st)
      : s(st), nested(st && st->db && !sqlite3_get_autocommit(st->db)),
        open(exec(st, nested ? "SAVEPOINT w" : "BEGIN IMMEDIATE")) {}
  ~write_txn() {
    if (open) exec(s, nested ? "ROLLBACK TO w; RELEASE w" : "ROLLBACK");
  }
  write_txn(const write_txn &) = delete;
  write_txn &operator=(const write_txn &) = delete;
  int commit() {
    if (!open) return 0;
    if (!exec(s, nested ? "RELEASE w" : "COMMIT")) return 0; /* the destructor rolls back */
    open = false;
    return 1;
  }
};

const char SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS headers(height INTEGER PRIMARY KEY, hash BLOB, hdr BLOB);"
    "CREATE INDEX IF NOT EXISTS headers_hash ON headers(hash);"
    "CREATE TABLE IF NOT EXISTS blockwin(height INTEGER PRIMARY KEY, raw BLOB);"
    "CREATE TABLE IF NOT EXISTS blockstage(hash BLOB PRIMARY KEY, prev BLOB, raw BLOB, at INTEGER);"
    "CREATE INDEX IF NOT EXISTS blockstage_prev ON blockstage(prev);";

/* Columns added after the first release; an existing column is fine. The
** AuxPoW proof of a merge-mined header: without it the header is malformed
** to every peer, so it is kept beside the 80 bytes. NULL for plain headers
** and for rows written before the column existed. */
const char *const MIGRATIONS[] = {
    "ALTER TABLE headers ADD COLUMN auxpow BLOB",
};

void copy_out(uint8_t **out, size_t *len, const uint8_t *p, size_t n, int *ok) {
  *ok = 0;
  if (!p || n == 0) return;
  auto *copy = (uint8_t *)malloc(n);
  if (!copy) return;
  memcpy(copy, p, n);
  *out = copy;
  *len = n;
  *ok = 1;
}

/* The AuxPoW proof of a block: the bytes between its header and its
** transaction count. Empty when the header lacks the flag or the proof does
** not parse. */
size_t auxpow_len(const uint8_t hdr[80], const uint8_t *raw, size_t len) {
  if (!(get_le32(hdr) & IDX_VERSION_AUXPOW)) return 0;
  if (!raw || len <= IDX_HEADER_SIZE || memcmp(raw, hdr, IDX_HEADER_SIZE) != 0) return 0;
  cur c = cur_make(raw + IDX_HEADER_SIZE, len - IDX_HEADER_SIZE);
  if (!idx_skip_auxpow(&c)) return 0;
  return c.off;
}

}  // namespace

serve_store *serve_store_open(const char *path) {
  if (!path) return nullptr;
  sqlite3 *db = nullptr;
  char why[256];
  if (!sql_open(&db, path, "serve: header store", SCHEMA, MIGRATIONS, sizeof MIGRATIONS / sizeof *MIGRATIONS, 5000,
                why, sizeof why)) {
    fprintf(stderr, "%s\n", why);
    return nullptr;
  }
  return new serve_store{db};
}

int serve_store_batch_begin(serve_store *s) {
  return s && s->db && sqlite3_get_autocommit(s->db) && exec(s, "BEGIN IMMEDIATE");
}

int serve_store_batch_commit(serve_store *s) {
  if (!s || !s->db || sqlite3_get_autocommit(s->db)) return 0;
  if (exec(s, "COMMIT")) return 1;
  exec(s, "ROLLBACK");
  return 0;
}

void serve_store_close(serve_store *s) {
  if (!s) return;
  sqlite3_close(s->db);
  delete s;
}

int serve_store_put(serve_store *s, int64_t height, const uint8_t hash[32], const uint8_t hdr[80], const uint8_t *raw,
                    size_t len) {
  if (!s || !hash || !hdr) return 0;
  size_t proof = auxpow_len(hdr, raw, len);
  write_txn t(s);
  if (!t.open) return 0;
  {
    stmt q(s, "INSERT OR REPLACE INTO headers(height,hash,hdr,auxpow) VALUES(?,?,?,?)");
    q.i64(1, height).blob(2, hash, 32).blob(3, hdr, IDX_HEADER_SIZE);
    q.blob(4, proof ? raw + IDX_HEADER_SIZE : nullptr, proof);
    if (!q.done()) return 0;
  }
  if (raw && len) {
    stmt q(s, "INSERT OR REPLACE INTO blockwin(height,raw) VALUES(?,?)");
    q.i64(1, height).blob(2, raw, len);
    if (!q.done()) return 0;
  }
  {
    stmt q(s, "DELETE FROM blockwin WHERE height < ?");
    q.i64(1, height - (SERVE_STORE_WINDOW - 1));
    if (!q.done()) return 0;
  }
  return t.commit();
}

int serve_store_prune_above(serve_store *s, int64_t height) {
  if (!s) return 0;
  write_txn t(s);
  if (!t.open) return 0;
  stmt a(s, "DELETE FROM headers WHERE height > ?");
  stmt b(s, "DELETE FROM blockwin WHERE height > ?");
  if (!a.i64(1, height).done() || !b.i64(1, height).done()) return 0;
  return t.commit();
}

int64_t serve_store_tip(serve_store *s) {
  stmt q(s, "SELECT MAX(height) FROM headers");
  if (!q.row() || q.col_null(0)) return -1;
  return q.col_i64(0);
}

int64_t serve_store_locate(serve_store *s, const uint8_t *hashes, size_t count) {
  if (!hashes) return -1;
  stmt q(s, "SELECT height FROM headers WHERE hash=?");
  if (!q) return -1;
  for (size_t i = 0; i < count; i++) {
    q.reset();
    q.blob(1, hashes + 32 * i, 32);
    if (q.row()) return q.col_i64(0);
  }
  return -1;
}

size_t serve_store_headers_from(serve_store *s, int64_t height, uint8_t *out, size_t cap, int max_count, int *count) {
  if (count) *count = 0;
  if (!out || max_count <= 0) return 0;
  stmt q(s, "SELECT hdr FROM headers WHERE height > ? ORDER BY height ASC LIMIT ?");
  q.i64(1, height).i64(2, max_count);
  size_t used = 0;
  int n = 0;
  while (q.row()) {
    size_t hn;
    const uint8_t *h = q.col_blob(0, &hn);
    if (!h || hn != IDX_HEADER_SIZE) continue;
    if (cap - used < IDX_HEADER_SIZE) break;
    memcpy(out + used, h, IDX_HEADER_SIZE);
    used += IDX_HEADER_SIZE;
    n++;
  }
  if (count) *count = n;
  return used;
}

size_t serve_store_headers_aux_from(serve_store *s, int64_t height, uint8_t *out, size_t cap, int max_count,
                                    size_t *lens, int *count) {
  if (count) *count = 0;
  if (!out || !lens || max_count <= 0) return 0;
  stmt q(s, "SELECT hdr, auxpow FROM headers WHERE height > ? ORDER BY height ASC LIMIT ?");
  q.i64(1, height).i64(2, max_count);
  size_t used = 0;
  int n = 0;
  while (q.row()) {
    size_t hn, pn = 0;
    const uint8_t *h = q.col_blob(0, &hn);
    if (!h || hn != IDX_HEADER_SIZE) continue;
    const uint8_t *proof = nullptr;
    if (get_le32(h) & IDX_VERSION_AUXPOW) {
      proof = q.col_blob(1, &pn);
      if (!proof || pn == 0) break;
    }
    if (cap - used < IDX_HEADER_SIZE || cap - used - IDX_HEADER_SIZE < pn) break;
    memcpy(out + used, h, IDX_HEADER_SIZE);
    if (pn) memcpy(out + used + IDX_HEADER_SIZE, proof, pn);
    lens[n++] = IDX_HEADER_SIZE + pn;
    used += IDX_HEADER_SIZE + pn;
  }
  if (count) *count = n;
  return used;
}

int serve_store_hashes_from(serve_store *s, int64_t height, uint8_t (*out)[32], int max_count) {
  if (!out || max_count <= 0) return 0;
  stmt q(s, "SELECT hash FROM headers WHERE height > ? ORDER BY height ASC LIMIT ?");
  q.i64(1, height).i64(2, max_count);
  int n = 0;
  while (n < max_count && q.row()) {
    size_t hn;
    const uint8_t *h = q.col_blob(0, &hn);
    if (!h || hn != 32) continue;
    memcpy(out[n++], h, 32);
  }
  return n;
}

int serve_store_hash_at(serve_store *s, int64_t height, uint8_t out[32]) {
  if (!out) return 0;
  stmt q(s, "SELECT hash FROM headers WHERE height=?");
  q.i64(1, height);
  if (!q.row()) return 0;
  size_t hn;
  const uint8_t *h = q.col_blob(0, &hn);
  if (!h || hn != 32) return 0;
  memcpy(out, h, 32);
  return 1;
}

int64_t serve_store_win_floor(serve_store *s) {
  stmt q(s, "SELECT MIN(height) FROM blockwin");
  if (!q.row() || q.col_null(0)) return -1;
  return q.col_i64(0);
}

int serve_store_block(serve_store *s, const uint8_t hash[32], uint8_t **out, size_t *len) {
  if (!hash || !out || !len) return 0;
  stmt q(s, "SELECT b.raw FROM headers h JOIN blockwin b ON b.height=h.height WHERE h.hash=?");
  q.blob(1, hash, 32);
  if (!q.row()) return 0;
  size_t n;
  const uint8_t *p = q.col_blob(0, &n);
  int ok;
  copy_out(out, len, p, n, &ok);
  return ok;
}

int serve_store_have(serve_store *s, const uint8_t hash[32]) {
  if (!hash) return 0;
  stmt a(s, "SELECT 1 FROM headers WHERE hash=?");
  if (a.blob(1, hash, 32).row()) return 1;
  stmt b(s, "SELECT 1 FROM blockstage WHERE hash=?");
  return b.blob(1, hash, 32).row();
}

int serve_store_stage_put(serve_store *s, const uint8_t hash[32], const uint8_t prev[32], const uint8_t *raw,
                          size_t len, int64_t now) {
  if (!s || !hash || !prev || !raw || len < IDX_HEADER_SIZE || len > SERVE_STORE_BLOCK_MAX) return 0;
  write_txn t(s);
  if (!t.open) return 0;
  {
    stmt q(s, "INSERT OR IGNORE INTO blockstage(hash,prev,raw,at) VALUES(?,?,?,?)");
    q.blob(1, hash, 32).blob(2, prev, 32).blob(3, raw, len).i64(4, now);
    if (!q.done()) return 0;
  }
  if (sqlite3_changes(s->db) == 0) return 0; /* known: nothing changes */
  {
    stmt q(s, "DELETE FROM blockstage WHERE at < ?");
    if (!q.i64(1, now - SERVE_STORE_STAGE_AGE).done()) return 0;
  }
  {
    /* Equal arrival times (several blocks in one second) keep the later
    ** insertions, so the stage stays deterministic. */
    stmt q(s,
           "DELETE FROM blockstage WHERE hash NOT IN "
           "(SELECT hash FROM blockstage ORDER BY at DESC, rowid DESC LIMIT ?)");
    if (!q.i64(1, SERVE_STORE_STAGE_MAX).done()) return 0;
  }
  return t.commit();
}

int serve_store_stage_next(serve_store *s, const uint8_t prev[32], uint8_t hash_out[32], uint8_t **out, size_t *len) {
  if (!prev || !hash_out || !out || !len) return 0;
  stmt q(s, "SELECT hash, raw FROM blockstage WHERE prev=? LIMIT 1");
  q.blob(1, prev, 32);
  if (!q.row()) return 0;
  size_t hn, n;
  const uint8_t *h = q.col_blob(0, &hn);
  if (!h || hn != 32) return 0;
  const uint8_t *p = q.col_blob(1, &n);
  int ok;
  copy_out(out, len, p, n, &ok);
  if (ok) memcpy(hash_out, h, 32);
  return ok;
}

int64_t serve_store_stage_pending(serve_store *s) {
  stmt q(s, "SELECT COUNT(*) FROM blockstage WHERE hash NOT IN (SELECT hash FROM headers)");
  if (!q.row()) return 0;
  return q.col_i64(0);
}

void serve_store_stage_del(serve_store *s, const uint8_t hash[32]) {
  if (!hash) return;
  stmt q(s, "DELETE FROM blockstage WHERE hash=?");
  q.blob(1, hash, 32).done();
}

std::string serve_store_path(const char *db_path, const char *coin) {
  std::string p = db_path;
  size_t slash = p.rfind('/');
  std::string name = std::string("serve-") + coin + ".db";
  return slash == std::string::npos ? name : p.substr(0, slash) + "/" + name;
}
