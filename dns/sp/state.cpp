/*
** The zone store on SQLite and its admission door. Statements are prepared
** once per handle (admission runs for every gossiped operation, so it must
** cost less than the signature check it follows); commits do not wait for
** the disk (synchronous=NORMAL in WAL mode): a crash loses at most the last
** admissions, which the mesh sends again. Store files are memory-mapped (up
** to 256 MiB) so that a lookup in a big store reads its pages without a
** system call each.
*/
#include "dns/sp/state.h"

#include <sqlite3.h>

#include <atomic>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dns/sp/crypto.h"
#include "dns/sp/op.h"
#include "dns/sp/wire.h"
#include "core/reason.h"
#include "core/sql.h"

static const char SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS st_rows(  name TEXT NOT NULL, key BLOB NOT NULL, op INTEGER, anchor INTEGER,  "
    "op_id BLOB, blob BLOB, PRIMARY KEY(name, key));CREATE TABLE IF NOT EXISTS st_names(  name TEXT PRIMARY KEY, "
    "owner BLOB, floor INTEGER, sum_bytes INTEGER,  clear_id BLOB, clear_blob BLOB);";

enum {
  Q_BEGIN, Q_COMMIT, Q_ROLLBACK, Q_NAME, Q_DEL_ROWS, Q_ENTRY, Q_ENTRY_CLEAR, Q_NO_CLEAR, Q_ROW, Q_PUT_ROW,
  Q_CLEAR_ID, Q_SURVIVORS, Q_DEL_BELOW, Q_GET, Q_ITER, Q_SUM, Q_CLEAR_BLOB, Q_NAMES, Q_NAMES_AFTER,
  Q_DROP_NAME, Q_READ_BEGIN, Q_READ_END, Q_COUNT
};

static const char *const SQL[Q_COUNT] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT owner,floor,sum_bytes,clear_id FROM st_names WHERE name=?",
    "DELETE FROM st_rows WHERE name=?",
    "INSERT INTO st_names(name,owner,floor,sum_bytes) VALUES(?,?,?,?) ON CONFLICT(name) DO UPDATE SET "
    "owner=excluded.owner,floor=excluded.floor, sum_bytes=excluded.sum_bytes",
    "INSERT INTO st_names(name,owner,floor,sum_bytes,clear_id,clear_blob) VALUES(?,?,?,?,?,?) ON CONFLICT(name) "
    "DO UPDATE SET owner=excluded.owner,floor=excluded.floor, sum_bytes=excluded.sum_bytes,"
    "clear_id=excluded.clear_id,clear_blob=excluded.clear_blob",
    "UPDATE st_names SET clear_id=NULL,clear_blob=NULL WHERE name=?",
    "SELECT anchor,op_id,LENGTH(blob) FROM st_rows WHERE name=? AND key=?",
    "INSERT OR REPLACE INTO st_rows(name,key,op,anchor,op_id,blob) VALUES(?,?,?,?,?,?)",
    "SELECT clear_id FROM st_names WHERE name=?",
    "SELECT COALESCE(SUM(LENGTH(blob)),0) FROM st_rows WHERE name=? AND anchor>=?",
    "DELETE FROM st_rows WHERE name=? AND anchor<?",
    "SELECT blob FROM st_rows WHERE name=? AND key=?",
    "SELECT key,op,anchor,blob FROM st_rows WHERE name=? ORDER BY key",
    "SELECT sum_bytes,floor,owner FROM st_names WHERE name=?",
    "SELECT clear_blob FROM st_names WHERE name=?",
    "SELECT name FROM st_names ORDER BY name LIMIT ?",
    "SELECT name FROM st_names WHERE name>? ORDER BY name LIMIT ?",
    "DELETE FROM st_names WHERE name=?",
    "BEGIN DEFERRED",
    "COMMIT",
};

struct sp_state {
  sqlite3 *db;
  sqlite3_stmt *q[Q_COUNT];
};

/* A cached statement, reset and unbound when the use ends. */
struct sp_use : sql_stmt {
  explicit sp_use(sp_state *h, int which) { s = h->q[which]; }
  ~sp_use() { reset(); }
  sp_use(const sp_use &) = delete;
  sp_use &operator=(const sp_use &) = delete;
};



sp_state *sp_state_open(const char *path) {
  char why[256];
  sqlite3 *db = nullptr;
  /* The tables appear together or not at all, and two openers never race. */
  if (!sql_open(&db, path, "state", SCHEMA, nullptr, 0, SP_BUSY_MS, why, sizeof why)) {
    fprintf(stderr, "%s\n", why);
    return nullptr;
  }
  /* Lookups in a large store read pages straight from the mapping. */
  sqlite3_exec(db, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr);
  sp_state *h = (sp_state *)calloc(1, sizeof *h);
  if (!h) {
    sqlite3_close(db);
    return nullptr;
  }
  h->db = db;
  for (int i = 0; i < Q_COUNT; i++) {
    if (sqlite3_prepare_v3(db, SQL[i], -1, SQLITE_PREPARE_PERSISTENT, &h->q[i], nullptr) != SQLITE_OK) {
      fprintf(stderr, "state: schema: %s\n", sqlite3_errmsg(db));
      sp_state_close(h);
      return nullptr;
    }
  }
  return h;
}

void sp_state_close(sp_state *h) {
  if (!h) return;
  for (int i = 0; i < Q_COUNT; i++) sqlite3_finalize(h->q[i]);
  sqlite3_close(h->db);
  free(h);
}

/* Commits by any store handle of this process: readers that keep what
** they read (the resolver) know when to read again. */
static std::atomic<uint64_t> g_commits{0};

uint64_t sp_state_commits(void) { return g_commits.load(std::memory_order_acquire); }

static int run(sp_state *h, int which) {
  sp_use q(h, which);
  int ok = q.done();
  if (ok && which == Q_COMMIT) g_commits.fetch_add(1, std::memory_order_release);
  return ok;
}

int sp_state_read_begin(sp_state *h) {
  if (!h || !sqlite3_get_autocommit(h->db)) return 0;
  return run(h, Q_READ_BEGIN);
}

/* Ends what sp_state_read_begin opened; nothing was written, so no
** reader's cache is told of a commit. */
void sp_state_read_end(sp_state *h, int began) {
  if (h && began && !sqlite3_get_autocommit(h->db)) run(h, Q_READ_END);
}

/* The name's entry as admission works on it. */
struct entry {
  int exists;
  uint8_t owner[20];
  int64_t floor, sum;
  int has_clear;
  uint8_t clear_id[32];
};

/* 1 read (exists or not), 0 on a failing statement. */
static int read_entry(sp_state *h, const uint8_t *name, size_t name_len, entry *e) {
  memset(e, 0, sizeof *e);
  sp_use q(h, Q_NAME);
  q.text(1, (const char *)name, (int)name_len);
  int rc = q.step();
  if (rc == SQLITE_DONE) return 1;
  if (rc != SQLITE_ROW) return 0;
  e->exists = 1;
  size_t n;
  const uint8_t *o = q.col_blob(0, &n);
  if (o && n == 20) memcpy(e->owner, o, 20);
  e->floor = q.col_i64(1);
  e->sum = q.col_i64(2);
  const uint8_t *c = q.col_blob(3, &n);
  if (c && n == 32) {
    e->has_clear = 1;
    memcpy(e->clear_id, c, 32);
  }
  return 1;
}

static int write_entry(sp_state *h, const uint8_t *name, size_t name_len, const entry *e) {
  sp_use q(h, Q_ENTRY);
  q.text(1, (const char *)name, (int)name_len).blob(2, e->owner, 20).i64(3, e->floor).i64(4, e->sum);
  return q.done();
}

int64_t sp_state_tenure_floor(const sp_oracle *o, const char *name) {
  int64_t since = o && o->since ? o->since(o->ctx, name) : -1;
  return since > SP_ANCHOR_LAG ? since - SP_ANCHOR_LAG : 0;
}

/* Brings the entry in line with the current owner and tenure floor:
** another owner's rows and clear all go; an entry of this owner below the
** floor (its tenure began again, or it was written before floors followed
** the tenure) keeps only what is anchored at the floor or above. Either
** way every node that follows the chain ends with the same entry. */
static int reown(sp_state *h, const uint8_t *name, size_t name_len, const uint8_t owner[20], int64_t floor,
                 entry *e) {
  int other = memcmp(e->owner, owner, 20) != 0;
  if (!other && e->floor >= floor) return 1;
  if (other) {
    sp_use d(h, Q_DEL_ROWS);
    d.text(1, (const char *)name, (int)name_len);
    if (!d.done()) return 0;
  } else {
    sp_use d(h, Q_DEL_BELOW);
    d.text(1, (const char *)name, (int)name_len).i64(2, floor);
    if (!d.done()) return 0;
  }
  int64_t sum = 0;
  if (!other) {
    sp_use q(h, Q_SURVIVORS);
    q.text(1, (const char *)name, (int)name_len).i64(2, floor);
    if (!q.row()) return 0;
    sum = q.col_i64(0);
  }
  memcpy(e->owner, owner, 20);
  e->floor = floor;
  e->sum = sum;
  e->has_clear = 0;
  if (!write_entry(h, name, name_len, e)) return 0;
  sp_use c(h, Q_NO_CLEAR);
  c.text(1, (const char *)name, (int)name_len);
  return c.done();
}

namespace {
enum verdict { V_ADMIT = 1, V_HELD = -1, V_REFUSE = 0, V_FAIL = -9 };
}

/* Put or delete of one row, inside the transaction. */
static int admit_row(sp_state *h, const sp_op *op, const uint8_t *raw, size_t budget, entry *e, char *err,
                     size_t err_size) {
  if ((int64_t)op->anchor_height < e->floor) return why_fail(err, err_size, "anchor below floor"), V_REFUSE;
  int64_t old = 0;
  {
    sp_use q(h, Q_ROW);
    q.text(1, (const char *)op->name, (int)op->name_len).blob(2, op->key, op->key_len);
    int rc = q.step();
    if (rc == SQLITE_ROW) {
      size_t n;
      const uint8_t *id = q.col_blob(1, &n);
      int cmp = id && n == 32 ? memcmp(op->id, id, 32) : -1;
      if (cmp == 0) return V_HELD;
      int64_t anchor = q.col_i64(0);
      /* Equal anchors: the smaller id is the row, whatever came first. */
      if (anchor > (int64_t)op->anchor_height || (anchor == (int64_t)op->anchor_height && cmp > 0))
        return why_fail(err, err_size, "anchor does not raise the key (rate limit)"), V_REFUSE;
      old = q.col_i64(2);
    } else if (rc != SQLITE_DONE) {
      return V_FAIL;
    }
  }
  if ((int64_t)op->len + e->sum - old > (int64_t)budget) return why_fail(err, err_size, "per-name budget"), V_REFUSE;
  {
    sp_use q(h, Q_PUT_ROW);
    q.text(1, (const char *)op->name, (int)op->name_len).blob(2, op->key, op->key_len).i64(3, op->kind);
    q.i64(4, op->anchor_height).blob(5, op->id, 32).blob(6, raw, op->len);
    if (!q.done()) return V_FAIL;
  }
  e->sum += (int64_t)op->len - old;
  return write_entry(h, op->name, op->name_len, e) ? V_ADMIT : V_FAIL;
}

/* A clear, inside the transaction. The budget is checked before any row is
** deleted, so a refused clear leaves the zone as it was. */
static int admit_clear(sp_state *h, const sp_op *op, const uint8_t *raw, size_t budget, entry *e, char *err,
                       size_t err_size) {
  if (e->has_clear && memcmp(e->clear_id, op->id, 32) == 0) return V_HELD;
  int64_t anchor = op->anchor_height;
  /* A clear held at height 0 leaves the floor at 0: it still takes part. A
  ** name not stored yet has its tenure floor already, so a clear is judged
  ** alike whether or not anything came before it. */
  if ((e->floor != 0 || e->has_clear) && e->floor >= anchor) {
    int replaces = e->has_clear && e->floor == anchor && memcmp(op->id, e->clear_id, 32) < 0;
    if (!replaces) return why_fail(err, err_size, "clear at or below floor"), V_REFUSE;
  }
  int64_t survivors;
  {
    sp_use q(h, Q_SURVIVORS);
    q.text(1, (const char *)op->name, (int)op->name_len).i64(2, anchor);
    if (!q.row()) return V_FAIL;
    survivors = q.col_i64(0);
  }
  if (survivors + (int64_t)op->len > (int64_t)budget) return why_fail(err, err_size, "per-name budget"), V_REFUSE;
  {
    sp_use q(h, Q_DEL_BELOW);
    q.text(1, (const char *)op->name, (int)op->name_len).i64(2, anchor);
    if (!q.done()) return V_FAIL;
  }
  sp_use q(h, Q_ENTRY_CLEAR);
  q.text(1, (const char *)op->name, (int)op->name_len).blob(2, e->owner, 20).i64(3, anchor);
  q.i64(4, survivors + (int64_t)op->len).blob(5, op->id, 32).blob(6, raw, op->len);
  return q.done() ? V_ADMIT : V_FAIL;
}

/* 1 when the store already holds this very operation and admitting it
** again could only answer "already held": the same id at its key (or as
** the clear), under the current owner, at or above the tenure floor, its
** anchor still on our chain. Cheap lookups only, no signature. */
static int held_already(sp_state *h, const sp_oracle *o, const sp_op *op, const char *name,
                        const uint8_t owner[20]) {
  entry e;
  if (!read_entry(h, op->name, op->name_len, &e) || !e.exists || memcmp(e.owner, owner, 20) != 0) return 0;
  if (e.floor < sp_state_tenure_floor(o, name)) return 0;
  if (op->kind == SP_OP_CLEAR) {
    if (!e.has_clear || memcmp(e.clear_id, op->id, 32) != 0) return 0;
  } else {
    sp_use q(h, Q_ROW);
    q.text(1, (const char *)op->name, (int)op->name_len).blob(2, op->key, op->key_len);
    if (!q.row()) return 0;
    size_t n;
    const uint8_t *id = q.col_blob(1, &n);
    if (!id || n != 32 || memcmp(id, op->id, 32) != 0) return 0;
  }
  uint8_t hash[32];
  int hr = o->header ? o->header(o->ctx, op->anchor_height, hash) : -1;
  return hr == -1 || (hr == 1 && memcmp(hash, op->anchor_hash, 32) == 0);
}

/* Steps that touch only the operation and the oracle (and, for a replay,
** the store's lookups). 1 to go on; else *rc is the verdict. */
static int precheck(sp_state *h, const sp_oracle *o, uint64_t scope, const uint8_t *raw, size_t len, sp_op *op,
                    uint8_t owner[20], char *err, size_t err_size, int *rc) {
  *rc = 0;
  if (!sp_state_op_parse(raw, len, op)) return why_fail(err, err_size, "malformed op"), 0;
  if (!sp_name_valid((const char *)op->name, op->name_len)) return why_fail(err, err_size, "invalid name (§3.1)"), 0;
  char name[33];
  memcpy(name, op->name, op->name_len);
  name[op->name_len] = 0;
  if (!o || !o->owner || o->owner(o->ctx, name, owner) != 1) return why_fail(err, err_size, "name unowned"), 0;
  if (!sp_sig_low_s(op->sig)) return why_fail(err, err_size, "high-S signature"), 0;
  if (held_already(h, o, op, name, owner)) return *rc = -1, 0;
  if (!sp_ecdsa_verify(op->id, op->sig, op->signer, 33)) return why_fail(err, err_size, "signature invalid"), 0;
  if (op->cert_kind) {
    if ((scope & op->cert.scope) == 0) return why_fail(err, err_size, "cert lacks scope"), 0;
    if (!sp_cert_verify(&op->cert, name, op->name_len, op->signer, op->anchor_height, owner))
      return why_fail(err, err_size, "delegation cert invalid"), 0;
  } else if (!sp_key_is_owner(op->signer, 33, owner)) {
    return why_fail(err, err_size, "signer is not the owner"), 0;
  }
  uint8_t hash[32];
  int hr = o->header ? o->header(o->ctx, op->anchor_height, hash) : -1;
  if (hr == 0) return *rc = -2, why_fail(err, err_size, "anchor ahead of tip"), 0;
  if (hr == 1 && memcmp(hash, op->anchor_hash, 32) != 0)
    return why_fail(err, err_size, "anchor hash not on our chain"), 0;
  return 1;
}

/* Steps 9-11 for one checked operation, inside a transaction. */
static int admit_locked(sp_state *h, const sp_oracle *o, size_t budget, const sp_op *op, const uint8_t *raw,
                        const uint8_t owner[20], char *err, size_t err_size) {
  entry e;
  if (!read_entry(h, op->name, op->name_len, &e)) return V_FAIL;
  char name[33];
  memcpy(name, op->name, op->name_len);
  name[op->name_len] = 0;
  int64_t floor = sp_state_tenure_floor(o, name);
  if (!e.exists) {
    memcpy(e.owner, owner, 20);
    e.floor = floor;
  } else if (!reown(h, op->name, op->name_len, owner, floor, &e)) {
    return V_FAIL;
  }
  return op->kind == SP_OP_CLEAR ? admit_clear(h, op, raw, budget, &e, err, err_size)
                                 : admit_row(h, op, raw, budget, &e, err, err_size);
}

int sp_state_admit(sp_state *h, const sp_oracle *o, size_t budget, uint64_t scope, const uint8_t *raw,
                   size_t len, char *err, size_t err_size) {
  if (err && err_size) err[0] = 0;
  if (!h) return why_fail(err, err_size, "no store"), 0;
  sp_op op;
  uint8_t owner[20];
  int rc;
  if (!precheck(h, o, scope, raw, len, &op, owner, err, err_size, &rc)) return rc;
  if (!run(h, Q_BEGIN)) return why_fail(err, err_size, "cannot begin transaction"), 0;
  int v = admit_locked(h, o, budget, &op, raw, owner, err, err_size);
  if (v == V_FAIL) {
    run(h, Q_ROLLBACK);
    return why_fail(err, err_size, "state write failed"), 0;
  }
  /* Refusals commit too: an ownership wipe done above stays. */
  if (!run(h, Q_COMMIT)) {
    run(h, Q_ROLLBACK);
    return why_fail(err, err_size, "state write failed"), 0;
  }
  return v;
}

int sp_state_admit_batch(sp_state *h, const sp_oracle *o, size_t budget, uint64_t scope,
                         const uint8_t *const *ops, const size_t *lens, size_t count, int *results,
                         sp_admit_err *errs) {
  if (!h || !ops || !lens || !results) return 0;
  int admitted = 0;
  for (size_t first = 0; first < count; first += SP_BATCH_TXN) {
    size_t end = first + SP_BATCH_TXN < count ? first + SP_BATCH_TXN : count;
    int ok = run(h, Q_BEGIN);
    for (size_t i = first; ok && i < end; i++) {
      char *err = errs ? errs[i].text : nullptr;
      size_t err_size = errs ? sizeof errs[i].text : 0;
      if (err) err[0] = 0;
      sp_op op;
      uint8_t owner[20];
      int rc;
      if (!precheck(h, o, scope, ops[i], lens[i], &op, owner, err, err_size, &rc)) {
        results[i] = rc;
        continue;
      }
      results[i] = admit_locked(h, o, budget, &op, ops[i], owner, err, err_size);
      ok = results[i] != V_FAIL;
    }
    if (ok && run(h, Q_COMMIT)) {
      for (size_t i = first; i < end; i++) admitted += results[i] == 1;
      continue;
    }
    /* A write failed: nothing of this group stays, and each operation goes
    ** through the single door on its own, with its own verdict. */
    run(h, Q_ROLLBACK); /* harmless when no transaction is open */
    for (size_t i = first; i < end; i++) {
      results[i] = sp_state_admit(h, o, budget, scope, ops[i], lens[i], errs ? errs[i].text : nullptr,
                                  errs ? sizeof errs[i].text : 0);
      admitted += results[i] == 1;
    }
  }
  return admitted;
}

static int copy_out(const uint8_t *p, size_t n, uint8_t **blob, size_t *blob_len) {
  if (blob) {
    *blob = (uint8_t *)malloc(n ? n : 1);
    if (!*blob) return 0;
    if (n) memcpy(*blob, p, n);
  }
  if (blob_len) *blob_len = n;
  return 1;
}

int sp_state_get(sp_state *h, const char *name, const uint8_t *key, size_t key_len, uint8_t **blob,
                 size_t *blob_len) {
  if (!h || !name) return 0;
  sp_use q(h, Q_GET);
  q.text(1, name).blob(2, key ? key : (const uint8_t *)"", key_len);
  if (!q.row()) return 0;
  size_t n;
  const uint8_t *p = q.col_blob(0, &n);
  return copy_out(p, n, blob, blob_len);
}

int sp_state_iter(sp_state *h, const char *name, sp_row_cb cb, void *user) {
  if (!h || !name || !cb) return 0;
  sp_use q(h, Q_ITER);
  q.text(1, name);
  int count = 0;
  while (q.row()) {
    size_t kn, bn;
    const uint8_t *k = q.col_blob(0, &kn);
    int op = (int)q.col_i64(1);
    int64_t anchor = q.col_i64(2);
    const uint8_t *b = q.col_blob(3, &bn);
    if (!cb(user, k, kn, op, anchor, b, bn)) break;
    count++;
  }
  return count;
}

int64_t sp_state_sum(sp_state *h, const char *name) {
  if (!h || !name) return 0;
  sp_use q(h, Q_SUM);
  q.text(1, name);
  return q.row() ? q.col_i64(0) : 0;
}

int64_t sp_state_floor(sp_state *h, const char *name) {
  if (!h || !name) return 0;
  sp_use q(h, Q_SUM);
  q.text(1, name);
  return q.row() ? q.col_i64(1) : 0;
}

int sp_state_owner(sp_state *h, const char *name, uint8_t out20[20]) {
  if (!h || !name) return 0;
  sp_use q(h, Q_SUM);
  q.text(1, name);
  if (!q.row()) return 0;
  size_t n;
  const uint8_t *o = q.col_blob(2, &n);
  if (!o || n != 20) return 0;
  memcpy(out20, o, 20);
  return 1;
}

int sp_state_clear_get(sp_state *h, const char *name, uint8_t **blob, size_t *blob_len) {
  if (!h || !name) return 0;
  sp_use q(h, Q_CLEAR_BLOB);
  q.text(1, name);
  if (!q.row() || q.col_null(0)) return 0;
  size_t n;
  const uint8_t *p = q.col_blob(0, &n);
  return copy_out(p, n, blob, blob_len);
}

int sp_state_names_page(sp_state *h, const char *after, int limit, sp_name_cb cb, void *user) {
  if (!h || !cb || limit <= 0) return 0;
  sp_use q(h, after ? Q_NAMES_AFTER : Q_NAMES);
  if (after) q.text(1, after).i64(2, limit);
  else q.i64(1, limit);
  int count = 0, rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    if (!cb(user, q.col_text(0))) return count;
    count++;
  }
  /* a read that failed part-way is not a store with fewer names */
  return rc == SQLITE_DONE ? count : -1;
}

int sp_state_names(sp_state *h, sp_name_cb cb, void *user) {
  return sp_state_names_page(h, nullptr, 0x7FFFFFFF, cb, user);
}

void sp_state_drop_name(sp_state *h, const char *name) {
  if (!h || !name) return;
  if (!run(h, Q_BEGIN)) return;
  sp_use rows(h, Q_DEL_ROWS), names(h, Q_DROP_NAME);
  rows.text(1, name);
  names.text(1, name);
  if (rows.done() && names.done() && run(h, Q_COMMIT)) return;
  run(h, Q_ROLLBACK);
}

int sp_state_reown(sp_state *h, const char *name, const uint8_t owner20[20], int64_t floor) {
  if (!h || !name || !owner20 || !run(h, Q_BEGIN)) return 0;
  entry e;
  size_t n = strlen(name);
  if (read_entry(h, (const uint8_t *)name, n, &e) &&
      (!e.exists || reown(h, (const uint8_t *)name, n, owner20, floor, &e)) && run(h, Q_COMMIT))
    return 1;
  run(h, Q_ROLLBACK);
  return 0;
}
