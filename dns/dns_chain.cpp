/*
** The chain oracle over the index database, with its statements prepared
** once per connection.
*/
#include "dns/dns_chain.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/reason.h"
#include "core/sql.h"

// Answers chain questions from SQLite rows over one connection, with statements that are bound,
// stepped and reset on each use. dns_chain_open prepares them, dns_chain_oracle hands out the
// callbacks with the connection as their context, so the connection must outlive the oracle. The
// header, owner and tenure answers take their bound from chain_tip. The statements are shared by
// these calls, so two uses of the same one must not overlap.
enum { C_META, C_OWNER, C_HASH, C_TIME, C_COUNT };

static const char *const CSQL[C_COUNT] = {
    "SELECT v FROM meta WHERE k=?1",
    "SELECT owner, lease_expiry FROM names WHERE name=?1",
    "SELECT hash FROM blocks WHERE height=?1",
    "SELECT time FROM blocks WHERE height=?1",
};

struct dns_chain {
  sqlite3 *db;
  sqlite3_stmt *q[C_COUNT];
  sqlite3_stmt *epoch; /* NULL in a database without owner history */
};

// Borrows a prepared statement for one scope. The reset on leaving, also by an early return, ends
// its read and readies it for the next use; dns_chain keeps ownership.
struct chain_use : sql_stmt {
  chain_use(dns_chain *c, int which) { s = c->q[which]; }
  ~chain_use() { reset(); }
};


dns_chain *dns_chain_open(const char *path, char *err, size_t err_size) {
  struct stat sb;
  if (!path || stat(path, &sb) != 0) return why_fail(err, err_size, "not ready: %s%s", path ? path : "?", " does not exist yet"), nullptr;
  char why[256];
  sqlite3 *db = nullptr;
  if (!sql_open_readonly(&db, path, "chain", DNS_CHAIN_BUSY_MS, why, sizeof why))
    return why_fail(err, err_size, "open %s: %s", path, why), nullptr;
  dns_chain *c = (dns_chain *)calloc(1, sizeof *c);
  c->db = db;
  for (int i = 0; i < C_COUNT; i++) {
    /* The tables appear when the indexer first opens the file. */
    if (sqlite3_prepare_v3(db, CSQL[i], -1, SQLITE_PREPARE_PERSISTENT, &c->q[i], nullptr) != SQLITE_OK) {
      why_fail(err, err_size, "not ready: %s has no %s", path, "index tables yet");
      dns_chain_close(c);
      return nullptr;
    }
  }
  // A failure here is not an error: SQLite then leaves the statement NULL and chain_since answers
  // -1.
  sqlite3_prepare_v3(db, "SELECT start_height, owner FROM epochs WHERE name=?1 AND start_height<=?2 "
                         "ORDER BY start_height DESC LIMIT 1", -1, SQLITE_PREPARE_PERSISTENT, &c->epoch, nullptr);
  return c;
}

void dns_chain_close(dns_chain *c) {
  if (!c) return;
  // Finalizing NULL does nothing, so a half-opened connection can be closed here too.
  // sqlite3_close refuses while statements remain, hence the order.
  for (int i = 0; i < C_COUNT; i++) sqlite3_finalize(c->q[i]);
  sqlite3_finalize(c->epoch);
  sqlite3_close(c->db);
  free(c);
}

static int64_t meta(dns_chain *c, const char *key, int *found) {
  chain_use q(c, C_META);
  q.text(1, key);
  *found = q.row() && !q.col_null(0);
  return *found ? strtoll(q.col_text(0), nullptr, 10) : 0;
}

/* The connected height, or the height of the saved projection when that is
** lower: owners are answered from the projection. */
static int64_t chain_tip(void *ctx) {
  dns_chain *c = (dns_chain *)ctx;
  int has_h, has_p;
  int64_t h = meta(c, "height", &has_h), p = meta(c, "proj_height", &has_p);
  if (!has_h) return 0;
  // With height 1000, a proj_height of 990 gives 990 and one of 1005 gives 1000.
  return has_p && p >= 0 && p < h ? p : h;
}

static int chain_header(void *ctx, int64_t height, uint8_t out32[32]) {
  dns_chain *c = (dns_chain *)ctx;
  // Above the tip the answer is 0 even if the block's row exists; at or below it, an absent or
  // malformed hash gives -1.
  if (height > chain_tip(c)) return 0;
  chain_use q(c, C_HASH);
  q.i64(1, height);
  size_t n;
  if (!q.row()) return -1;
  const uint8_t *h = q.col_blob(0, &n);
  if (!h || n != 32) return -1;
  memcpy(out32, h, 32);
  return 1;
}

/* The time of the tip block: the chain's own "now". */
static int64_t chain_time(dns_chain *c) {
  chain_use t(c, C_TIME);
  t.i64(1, chain_tip(c));
  return t.row() ? t.col_i64(0) : 0;
}

/* Owned when the projection names a 20-byte owner whose lease runs past
** `now`. */
static int owner_at(dns_chain *c, const char *name, int64_t now, uint8_t out20[20]) {
  chain_use q(c, C_OWNER);
  q.text(1, name);
  if (!q.row()) return 0;
  size_t n;
  const uint8_t *o = q.col_blob(0, &n);
  if (!o || n != 20 || q.col_null(1) || q.col_i64(1) <= now) return 0;
  memcpy(out20, o, 20);
  return 1;
}

static int chain_owner(void *ctx, const char *name, uint8_t out20[20]) {
  dns_chain *c = (dns_chain *)ctx;
  return owner_at(c, name, chain_time(c), out20);
}

/* What answers go by: the later of the chain's time and the wall clock. */
static int chain_owner_now(void *ctx, const char *name, uint8_t out20[20]) {
  dns_chain *c = (dns_chain *)ctx;
  int64_t now = chain_time(c), wall = (int64_t)time(nullptr);
  return owner_at(c, name, wall > now ? wall : now, out20);
}

/* The owner history's latest epoch at the tip, when it names the owner the
** projection names: the block that began this owner's tenure. */
static int64_t chain_since(void *ctx, const char *name) {
  dns_chain *c = (dns_chain *)ctx;
  uint8_t owner[20];
  if (!c->epoch || !chain_owner(c, name, owner)) return -1;
  sql_stmt q;
  q.s = c->epoch;
  q.text(1, name).i64(2, chain_tip(c));
  size_t n;
  int64_t since = -1;
  if (q.row()) {
    const uint8_t *o = q.col_blob(1, &n);
    // An epoch that names another owner does not date this tenure, so -1 stands. The blob belongs
    // to the statement and must be compared before the reset.
    if (o && n == 20 && memcmp(o, owner, 20) == 0) since = q.col_i64(0);
  }
  q.reset();
  return since;
}

void dns_chain_oracle(sp_oracle *out, dns_chain *c) {
  *out = sp_oracle{c, chain_owner, chain_header, chain_tip, chain_since};
}

void dns_chain_answer_oracle(sp_oracle *out, dns_chain *c, int wall_clock) {
  *out = sp_oracle{c, wall_clock ? chain_owner_now : chain_owner, chain_header, chain_tip, chain_since};
}

int dns_chain_wall_clock(const char *coin) { return !coin || strcmp(coin, "regtest") != 0; }

int dns_chain_lease_end(dns_chain *c, const char *name, int64_t *end) {
  if (!c || !name) return 0;
  chain_use q(c, C_OWNER);
  q.text(1, name);
  if (!q.row() || q.col_null(1)) return 0;
  if (end) *end = q.col_i64(1);
  return 1;
}

int64_t dns_chain_data_version(dns_chain *c) {
  if (!c) return -1;
  sqlite3_stmt *q = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(c->db, "PRAGMA data_version", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
    v = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  return v;
}

void dns_chain_sync(dns_chain *c, int64_t *height, int64_t *peer_height) {
  int found;
  // This is the raw height, which can be above what chain_tip reports while the projection lags.
  if (height) *height = c ? meta(c, "height", &found) : 0;
  if (peer_height) *peer_height = c ? meta(c, "peer_height", &found) : 0;
}
