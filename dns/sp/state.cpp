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

#include <array>
#include <atomic>
#include <map>
#include <set>
#include <vector>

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
    "owner BLOB, floor INTEGER, sum_bytes INTEGER,  clear_id BLOB, clear_blob BLOB);"
    /* Rows by anchor: after a reorganisation only those anchored at or
    ** above the fork are looked at again. */
    "CREATE INDEX IF NOT EXISTS st_rows_anchor ON st_rows(anchor);"
    /* The chain the rows were last checked against (one blob). */
    "CREATE TABLE IF NOT EXISTS st_chain(k INTEGER PRIMARY KEY, v BLOB);";

enum {
  Q_BEGIN, Q_COMMIT, Q_ROLLBACK, Q_NAME, Q_DEL_ROWS, Q_ENTRY, Q_ENTRY_CLEAR, Q_NO_CLEAR, Q_ROW, Q_PUT_ROW,
  Q_CLEAR_ID, Q_SURVIVORS, Q_DEL_BELOW, Q_GET, Q_ITER, Q_SUM, Q_CLEAR_BLOB, Q_NAMES, Q_NAMES_AFTER,
  Q_DROP_NAME, Q_READ_BEGIN, Q_READ_END, Q_ROWS_FROM, Q_CLEARS_FROM, Q_DEL_STALE, Q_NO_CLEAR_ID, Q_ROWS_SUM,
  Q_SEEN_GET, Q_SEEN_SET, Q_COUNT
};

static const char *const SQL[Q_COUNT] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT owner,floor,sum_bytes,clear_id,clear_blob FROM st_names WHERE name=?",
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
    "SELECT name,key,op_id,blob FROM st_rows WHERE anchor>=?",
    /* a held clear's anchor is the floor (or below it), never above */
    "SELECT name,clear_id,clear_blob FROM st_names WHERE clear_id IS NOT NULL AND floor>=?",
    "DELETE FROM st_rows WHERE name=? AND key=? AND op_id=?",
    "UPDATE st_names SET clear_id=NULL,clear_blob=NULL WHERE name=? AND clear_id=?",
    "SELECT COALESCE(SUM(LENGTH(blob)),0) FROM st_rows WHERE name=?",
    "SELECT v FROM st_chain WHERE k=1",
    "INSERT OR REPLACE INTO st_chain(k,v) VALUES(1,?)",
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
  int64_t clear_anchor, clear_len; /* of the held clear (-1: it does not parse) */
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
    const uint8_t *b = q.col_blob(4, &n);
    sp_op op;
    e->clear_anchor = b && sp_state_op_parse(b, n, &op) ? (int64_t)op.anchor_height : -1;
    e->clear_len = b ? (int64_t)n : 0;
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

/* The floor the chain gives the entry now: its tenure floor, or the held
** clear's anchor when that is higher. A clear anchored below the tenure
** floor does not stay (keep_clear 0). Computed afresh every time, up or
** down: a floor that only rose would keep a node that saw a tenure begin
** later (before a reorganisation moved the claim down) above the nodes
** that only saw the chain as it is. */
static int64_t floor_due(const entry *e, int64_t tenure_floor, int *keep_clear) {
  *keep_clear = e->has_clear && e->clear_anchor >= tenure_floor;
  return *keep_clear && e->clear_anchor > tenure_floor ? e->clear_anchor : tenure_floor;
}

/* 1 when the entry is already what `reown` would make of it. */
static int settled(const entry *e, const uint8_t owner[20], int64_t tenure_floor) {
  int keep;
  int64_t due = floor_due(e, tenure_floor, &keep);
  return memcmp(e->owner, owner, 20) == 0 && e->floor == due && keep == e->has_clear;
}

/* Brings the entry in line with the current owner and the floor the chain
** gives it: another owner's rows and clear all go; this owner's entry
** keeps what is anchored at its floor or above (a clear below its tenure
** floor goes too). Either way every node that follows the chain ends with
** the same entry. *changed (optional) says whether anything was written. */
static int reown(sp_state *h, const uint8_t *name, size_t name_len, const uint8_t owner[20], int64_t tenure_floor,
                 entry *e, int *changed = nullptr) {
  if (changed) *changed = 0;
  if (settled(e, owner, tenure_floor)) return 1;
  if (changed) *changed = 1;
  int other = memcmp(e->owner, owner, 20) != 0;
  int keep = 0;
  int64_t floor = other ? tenure_floor : floor_due(e, tenure_floor, &keep);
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
    sum = q.col_i64(0) + (keep ? e->clear_len : 0);
  }
  memcpy(e->owner, owner, 20);
  e->floor = floor;
  e->sum = sum;
  if (!write_entry(h, name, name_len, e)) return 0;
  if (keep) return 1;
  e->has_clear = 0;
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
** the clear), under the current owner, on the floor the chain gives, its
** anchor still on our chain. Cheap lookups only, no signature. */
static int held_already(sp_state *h, const sp_oracle *o, const sp_op *op, const char *name,
                        const uint8_t owner[20]) {
  entry e;
  if (!read_entry(h, op->name, op->name_len, &e) || !e.exists) return 0;
  if (!settled(&e, owner, sp_state_tenure_floor(o, name))) return 0;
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

/* A replay of an operation the store has moved past (its key holds a later
** row, or it lies below the floor; a clear at or below the floor that does
** not replace the held one). The door would refuse it in the transaction
** with the reason written here, whatever its signature says; it is
** answered from lookups, with no verification and no write, when the
** entry is settled (so the transaction would change nothing of it either),
** the anchor is not above the tip (that one is held for later, -2), and the
** signer's authority is what it claims as far as that is seen without a
** signature check (the owner's own key; a certificate of the scope): an
** operation of a stranger keeps its own reason. 1 with the reason. */
static int superseded(sp_state *h, const sp_oracle *o, uint64_t scope, const sp_op *op, const char *name,
                      const uint8_t owner[20], char *err, size_t err_size) {
  if (op->cert_kind ? (scope & op->cert.scope) == 0 : !sp_key_is_owner(op->signer, 33, owner)) return 0;
  entry e;
  if (!read_entry(h, op->name, op->name_len, &e) || !e.exists) return 0;
  if (!settled(&e, owner, sp_state_tenure_floor(o, name))) return 0;
  uint8_t hash[32];
  if (!o->header || o->header(o->ctx, op->anchor_height, hash) == 0) return 0;
  int64_t anchor = op->anchor_height;
  if (op->kind == SP_OP_CLEAR) {
    if (!(e.floor != 0 || e.has_clear) || e.floor < anchor) return 0;
    if (e.has_clear && e.floor == anchor && memcmp(op->id, e.clear_id, 32) < 0) return 0;
    return why_fail(err, err_size, "clear at or below floor"), 1;
  }
  if (anchor < e.floor) return why_fail(err, err_size, "anchor below floor"), 1;
  sp_use q(h, Q_ROW);
  q.text(1, (const char *)op->name, (int)op->name_len).blob(2, op->key, op->key_len);
  if (!q.row()) return 0;
  size_t n;
  const uint8_t *id = q.col_blob(1, &n);
  if (!id || n != 32) return 0;
  int cmp = memcmp(op->id, id, 32);
  int64_t held = q.col_i64(0);
  if (cmp == 0 || !(held > anchor || (held == anchor && cmp > 0))) return 0;
  return why_fail(err, err_size, "anchor does not raise the key (rate limit)"), 1;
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
  if (superseded(h, o, scope, op, name, owner, err, err_size)) return 0;
  /* Authority first: who may sign for the name is known from hashes and
  ** the certificate's fields, and a signer without it must not cost an
  ** ECDSA check (a peer could send such operations without end). */
  const char *why = nullptr;
  if (op->cert_kind) {
    if ((scope & op->cert.scope) == 0) return why_fail(err, err_size, "cert lacks scope"), 0;
    if (!sp_cert_authority(&op->cert, name, op->name_len, op->signer, op->anchor_height, owner, &why))
      return why_fail(err, err_size, "delegation cert invalid"), 0;
  } else if (!sp_key_is_owner(op->signer, 33, owner)) {
    return why_fail(err, err_size, "signer is not the owner"), 0;
  }
  if (!sp_ecdsa_verify(op->id, op->sig, op->signer, 33)) return why_fail(err, err_size, "signature invalid"), 0;
  if (op->cert_kind && !sp_cert_verify(&op->cert, name, op->name_len, op->signer, op->anchor_height, owner))
    return why_fail(err, err_size, "delegation cert invalid"), 0;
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

int sp_state_reown(sp_state *h, const char *name, const uint8_t owner20[20], int64_t tenure_floor, int *changed) {
  if (changed) *changed = 0;
  if (!h || !name || !owner20) return 0;
  entry e;
  size_t n = strlen(name);
  /* A settled name costs a read, not a write transaction (the sweep asks
  ** of every name). */
  if (!read_entry(h, (const uint8_t *)name, n, &e)) return 0;
  if (!e.exists || settled(&e, owner20, tenure_floor)) return 1;
  if (!run(h, Q_BEGIN)) return 0;
  int did = 0;
  if (read_entry(h, (const uint8_t *)name, n, &e) &&
      (!e.exists || reown(h, (const uint8_t *)name, n, owner20, tenure_floor, &e, &did))) {
    if (!did) {
      run(h, Q_ROLLBACK); /* nothing written: no commit to tell readers of */
      return 1;
    }
    if (run(h, Q_COMMIT)) {
      if (changed) *changed = 1;
      return 1;
    }
  }
  run(h, Q_ROLLBACK);
  return 0;
}

int sp_state_seen_get(sp_state *h, uint8_t *buf, size_t cap, size_t *len) {
  if (len) *len = 0;
  if (!h) return 0;
  sp_use q(h, Q_SEEN_GET);
  if (!q.row()) return 0;
  size_t n;
  const uint8_t *p = q.col_blob(0, &n);
  if (!p || n > cap) return 0;
  if (n) memcpy(buf, p, n);
  if (len) *len = n;
  return 1;
}

/* One statement on its own (autocommit): it tells no reader of a commit,
** since no row of a zone changed. */
int sp_state_seen_set(sp_state *h, const uint8_t *blob, size_t len) {
  if (!h || !sqlite3_get_autocommit(h->db)) return 0;
  sp_use q(h, Q_SEEN_SET);
  q.blob(1, blob ? blob : (const uint8_t *)"", len);
  return q.done();
}

namespace {
struct stale_row {
  std::string name;
  std::vector<uint8_t> key;
  uint8_t id[32];
  int clear;
};

/* The oracle's hash at a height, asked once per height of a pass. */
struct hash_memo {
  const sp_oracle *o;
  std::map<int64_t, std::pair<int, std::array<uint8_t, 32>>> seen;
  /* 1 when the chain has a known block at that height other than `hash`. */
  int off_chain(int64_t height, const uint8_t *hash) {
    auto it = seen.find(height);
    if (it == seen.end()) {
      std::array<uint8_t, 32> hh{};
      int rc = o->header ? o->header(o->ctx, height, hh.data()) : -1;
      it = seen.emplace(height, std::make_pair(rc, hh)).first;
    }
    return it->second.first == 1 && memcmp(it->second.second.data(), hash, 32) != 0;
  }
};
}  // namespace

int sp_state_unanchor(sp_state *h, const sp_oracle *o, int64_t from, sp_name_cb cb, void *user) {
  if (!h || !o) return -1;
  hash_memo memo{o, {}};
  std::vector<stale_row> stale;
  {
    sp_use q(h, Q_ROWS_FROM);
    q.i64(1, from);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      size_t kn, idn, bn;
      const uint8_t *k = q.col_blob(1, &kn), *id = q.col_blob(2, &idn), *b = q.col_blob(3, &bn);
      sp_op op;
      if (!id || idn != 32 || !b || !sp_state_op_parse(b, bn, &op)) continue;
      if (!memo.off_chain(op.anchor_height, op.anchor_hash)) continue;
      stale_row r{q.col_text(0), std::vector<uint8_t>(k, k + kn), {}, 0};
      memcpy(r.id, id, 32);
      stale.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return -1;
  }
  {
    sp_use q(h, Q_CLEARS_FROM);
    q.i64(1, from);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      size_t idn, bn;
      const uint8_t *id = q.col_blob(1, &idn), *b = q.col_blob(2, &bn);
      sp_op op;
      if (!id || idn != 32 || !b || !sp_state_op_parse(b, bn, &op) || op.anchor_height < from) continue;
      if (!memo.off_chain(op.anchor_height, op.anchor_hash)) continue;
      stale_row r{q.col_text(0), {}, {}, 1};
      memcpy(r.id, id, 32);
      stale.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return -1;
  }
  if (stale.empty()) return 0;
  if (!run(h, Q_BEGIN)) return -1;
  std::set<std::string> names;
  int ok = 1;
  for (const stale_row &r : stale) {
    sp_use d(h, r.clear ? Q_NO_CLEAR_ID : Q_DEL_STALE);
    d.text(1, r.name.c_str());
    if (r.clear) d.blob(2, r.id, 32);
    else d.blob(2, r.key.empty() ? (const uint8_t *)"" : r.key.data(), r.key.size()).blob(3, r.id, 32);
    ok = ok && d.done();
    names.insert(r.name);
  }
  /* What is left of each name: its floor is the chain's again (a clear that
  ** went takes its floor with it) and its bytes are counted anew. */
  for (const std::string &name : names) {
    if (!ok) break;
    entry e;
    const uint8_t *nb = (const uint8_t *)name.c_str();
    if (!read_entry(h, nb, name.size(), &e)) ok = 0;
    if (!ok || !e.exists) continue;
    int keep;
    e.floor = floor_due(&e, sp_state_tenure_floor(o, name.c_str()), &keep);
    sp_use q(h, Q_ROWS_SUM);
    q.text(1, name.c_str());
    if (!q.row()) ok = 0;
    else e.sum = q.col_i64(0) + (e.has_clear ? e.clear_len : 0);
    q.reset();
    ok = ok && write_entry(h, nb, name.size(), &e);
  }
  if (!ok || !run(h, Q_COMMIT)) {
    run(h, Q_ROLLBACK);
    return -1;
  }
  if (cb)
    for (const std::string &name : names) cb(user, name.c_str());
  return (int)names.size();
}
