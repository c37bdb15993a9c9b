/*
** The index database over SQLite. Each handle keeps its prepared statements
** for its whole life, keyed by their SQL text (see idx_db_cache below); a
** call borrows one and hands it back reset, so every call still starts
** from a fresh statement. Writers return 1/0 so a failed row fails the
** block, and the block its batch.
** Integers that are unsigned 64-bit in memory (prices, deposit legs, output
** values) are stored with their bit pattern in SQLite's signed integers and
** read back unsigned.
*/
#include "indexer/db.h"

#include <arpa/inet.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "indexer/coins.h"
#include "indexer/net.h"
#include "core/sql.h"
#include "names/oracle.h"
#include "names/state.h"
#include "names/state_index.h"

/* ---- Statements ---------------------------------------------------------- */

/*
** Statements are compiled once per handle and kept, keyed by their SQL text;
** a call borrows one, and returning it resets it and clears its bindings, so
** each call still starts from a fresh statement. A statement already
** borrowed (a nested use of the same SQL) is compiled anew for that use.
*/
struct idx_db_cache {
  // One compiled statement and its loan mark. busy is true from the moment a stmt object borrows
  // it until that object is destroyed, and it is what sends a nested use of the same SQL to a
  // statement of its own.
  struct entry {
    sqlite3_stmt *s;
    bool busy;
  };
  std::unordered_map<std::string, entry> by_sql;
  // Finalises every entry whether or not it is on loan, so no stmt object may outlive the cache.
  ~idx_db_cache() {
    for (auto &e : by_sql) sqlite3_finalize(e.second.s);
  }
};

namespace {

/* One borrowed (or, for nested uses, private) prepared statement. */
struct stmt : sql_stmt {
  // Null when this object owns s itself and must finalise it; otherwise it points at the cache
  // entry to hand back.
  idx_db_cache::entry *cached = nullptr;
  // Three cases: an idle cached statement is borrowed, an unknown SQL text is compiled and added
  // to the cache, and a text already on loan gets a private copy that lives as long as this
  // object. The key is the exact text, so two spellings of one query take two entries.
  stmt(idx_db *d, const char *sql) {
    if (!d || !d->db) return;
    auto it = d->cache->by_sql.find(sql);
    if (it != d->cache->by_sql.end() && !it->second.busy) {
      cached = &it->second;
    } else if (it == d->cache->by_sql.end()) {
      sqlite3_stmt *p = nullptr;
      // The persistent flag tells SQLite that the statement will be kept for long, so it avoids
      // its lookaside memory, which is meant for short-lived objects.
      if (sqlite3_prepare_v3(d->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &p, nullptr) != SQLITE_OK) return;
      // The address of the new entry stays valid when later statements are added: an unordered_map
      // may rehash, but it does not move its elements.
      cached = &d->cache->by_sql.emplace(sql, idx_db_cache::entry{p, false}).first->second;
    } else if (sqlite3_prepare_v2(d->db, sql, -1, &s, nullptr) != SQLITE_OK) {
      s = nullptr;
      return;
    }
    if (cached) {
      cached->busy = true;
      s = cached->s;
    }
  }
  // A private statement is finalised, which does nothing when s is null. A borrowed one is reset,
  // which ends any read it still had open, and its bindings are cleared separately because a reset
  // keeps them.
  ~stmt() {
    if (!cached) {
      sqlite3_finalize(s);
      return;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    cached->busy = false;
  }
  // A copy would give the same loan back twice, or finalise a private statement twice.
  stmt(const stmt &) = delete;
  stmt &operator=(const stmt &) = delete;
};

// Runs one or more statements separated by semicolons and stops at the first that fails. Gives 0
// for a missing handle too, so callers need only one test.
int exec(idx_db *d, const char *sql) {
  return d && d->db && sqlite3_exec(d->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Text longer than the slot is cut to IDX_DB_ADDR - 1 bytes and still terminated.
void copy_addr(char *slot, const char *text) { snprintf(slot, IDX_DB_ADDR, "%s", text); }

}  // namespace

/* ---- Lifecycle ----------------------------------------------------------- */

static const char SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT);"
    "CREATE TABLE IF NOT EXISTS blocks(height INTEGER PRIMARY KEY, hash BLOB, time INTEGER, coinbase INTEGER, "
    "bytes INTEGER, bits INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS names(name TEXT PRIMARY KEY, owner BLOB, owner_type INT, lease_expiry INT, st INT,  "
    "seller BLOB, seller_type INT, price INT, offer_expiry INT, buyer BLOB, burn_leg INT, pay_leg INT, "
    "reserve_expiry INT);"
    "CREATE TABLE IF NOT EXISTS commits(commitment BLOB, commit_height INT, tx_index INT, commit_time INT);"
    "CREATE TABLE IF NOT EXISTS muts(owner BLOB PRIMARY KEY, height INT);"
    "CREATE TABLE IF NOT EXISTS raw_blocks(height INTEGER PRIMARY KEY, raw BLOB);"
    "CREATE TABLE IF NOT EXISTS epochs(name TEXT, start_height INTEGER, owner BLOB, owner_type INT,  "
    "PRIMARY KEY(name, start_height));"
    "CREATE TABLE IF NOT EXISTS watch(h160 BLOB PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS utxos(txid BLOB, vout INTEGER, h160 BLOB, value INTEGER,  height INTEGER, "
    "spent_height INTEGER, PRIMARY KEY(txid, vout));"
    "CREATE TABLE IF NOT EXISTS peers(addr TEXT PRIMARY KEY, services INTEGER,  last_seen INTEGER, "
    "last_good INTEGER DEFAULT 0,  last_try INTEGER DEFAULT 0, agent TEXT DEFAULT '', dnet INTEGER DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS names_owner ON names(owner);"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks(hash);"
    "CREATE INDEX IF NOT EXISTS utxos_owner ON utxos(h160, value);";

// CREATE TABLE IF NOT EXISTS leaves an existing table as it stands, so columns added to a table
// later need a line here. The coinbase column of utxos is named only in this list and not in
// SCHEMA, so a new database depends on this entry too.
static const char *const MIGRATIONS[] = {
    "ALTER TABLE peers ADD COLUMN last_try INTEGER DEFAULT 0",
    "ALTER TABLE peers ADD COLUMN agent TEXT DEFAULT ''",
    "ALTER TABLE peers ADD COLUMN dnet INTEGER DEFAULT 0",
    "ALTER TABLE blocks ADD COLUMN bits INTEGER DEFAULT 0",
    "ALTER TABLE utxos ADD COLUMN coinbase INTEGER DEFAULT 0",
};

// Gives a handle that the caller ends with idx_db_close, or null after printing the reason. The
// cache size set below is a matter of speed alone, so its result is not checked; a negative value
// counts KiB, which makes it 16 MiB.
idx_db *idx_db_open(const char *path) {
  sqlite3 *db = nullptr;
  char why[256];
  if (!sql_open(&db, path, "db", SCHEMA, MIGRATIONS, sizeof MIGRATIONS / sizeof *MIGRATIONS, 5000, why, sizeof why)) {
    fprintf(stderr, "%s\n", why);
    return nullptr;
  }
  /* A projection of a million names spans thousands of pages; keep the
  ** b-tree interiors in memory between batches. */
  sqlite3_exec(db, "PRAGMA cache_size=-16384", nullptr, nullptr, nullptr);
  return new idx_db{db, new idx_db_cache()};
}

const char *idx_db_errmsg(idx_db *d) { return d && d->db ? sqlite3_errmsg(d->db) : "no database"; }

// Accepts null. The order matters: sqlite3_close refuses to close a connection that still has
// unfinalised statements.
void idx_db_close(idx_db *d) {
  if (!d) return;
  delete d->cache; /* finalises the kept statements before the close */
  sqlite3_close(d->db);
  delete d;
}

// IMMEDIATE takes the write lock at once, so a competing writer shows up here and not at some row
// in the middle of the batch.
int idx_db_begin(idx_db *d) { return exec(d, "BEGIN IMMEDIATE"); }
// SQLite turns autocommit off from BEGIN until the transaction ends. This also notices a
// transaction that SQLite rolled back by itself after an error.
int idx_db_in_txn(idx_db *d) { return d && d->db && !sqlite3_get_autocommit(d->db); }
int idx_db_commit(idx_db *d) { return exec(d, "COMMIT"); }
void idx_db_rollback(idx_db *d) { exec(d, "ROLLBACK"); }
// The savepoint has one fixed name, so release and rollback_to act on the innermost one open.
// Taken outside a transaction it starts one, and the release then commits it.
int idx_db_savepoint(idx_db *d) { return exec(d, "SAVEPOINT blk"); }
int idx_db_release(idx_db *d) { return exec(d, "RELEASE blk"); }
// ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it removes it,
// so the next block starts at the same depth.
void idx_db_rollback_to(idx_db *d) { exec(d, "ROLLBACK TO blk; RELEASE blk"); }

/* ---- Meta ---------------------------------------------------------------- */

static int meta_put(idx_db *d, const char *k, const char *v) {
  return stmt(d, "INSERT OR REPLACE INTO meta(k,v) VALUES(?,?)").text(1, k).text(2, v).done();
}

// Numbers are kept as decimal text. The longest int64_t takes 20 characters with its sign, so 32
// bytes hold any value.
static int meta_put_i64(idx_db *d, const char *k, int64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lld", (long long)v);
  return meta_put(d, k, buf);
}

/* The text of a key, or false when absent. */
static bool meta_get(idx_db *d, const char *k, std::string *out) {
  stmt q(d, "SELECT v FROM meta WHERE k=?");
  q.text(1, k);
  if (!q.row()) return false;
  *out = q.col_text(0);
  return true;
}

// The default stands in only for an absent key. Text that is present but does not start with a
// number reads as 0.
static int64_t meta_get_i64(idx_db *d, const char *k, int64_t def) {
  std::string v;
  return meta_get(d, k, &v) ? strtoll(v.c_str(), nullptr, 10) : def;
}

/* A height and a block hash under two keys (the hash as hex of its
** internal order). */
static int meta_put_block(idx_db *d, const char *hk, const char *bk, int64_t height, const uint8_t hash[32]) {
  // Two digits for each of the 32 bytes, and the terminator.
  char hex[65];
  idx_bytes_to_hex(hash, 32, hex);
  // These are two rows and two writes; only a surrounding transaction makes the height and its
  // hash change together.
  return meta_put_i64(d, hk, height) && meta_put(d, bk, hex);
}

/* 1 with the height when it is stored; the hash is filled only when it
** is stored whole (*hash_ok says which). */
static int meta_get_block(idx_db *d, const char *hk, const char *bk, int64_t *height, uint8_t hash[32], bool *hash_ok) {
  std::string h, hex;
  if (!meta_get(d, hk, &h)) return 0;
  *height = strtoll(h.c_str(), nullptr, 10);
  size_t n = 0;
  *hash_ok = meta_get(d, bk, &hex) && hex.size() == 64 && idx_hex_to_bytes(hex.c_str(), hash, 32, &n) && n == 32;
  return 1;
}

int idx_db_save_sync(idx_db *d, int64_t height, const uint8_t hash[32]) {
  return meta_put_block(d, "height", "tip", height, hash);
}

// The height alone decides the result: a tip hash that is absent or not whole still gives 1,
// whereas idx_db_get_checkpoint gives 0 in that case.
int idx_db_load_sync(idx_db *d, int64_t *height, uint8_t hash[32]) {
  bool hash_ok;
  return meta_get_block(d, "height", "tip", height, hash, &hash_ok);
}

// A height of zero or less counts as nothing to record: the stored one is kept and the call
// succeeds.
int idx_db_set_peer_height(idx_db *d, int64_t height) {
  return height <= 0 || meta_put_i64(d, "peer_height", height);
}
int64_t idx_db_get_peer_height(idx_db *d) { return meta_get_i64(d, "peer_height", 0); }
int idx_db_set_activation(idx_db *d, int64_t a) { return meta_put_i64(d, "activation", a); }
int64_t idx_db_get_activation(idx_db *d, int64_t def) { return meta_get_i64(d, "activation", def); }
int idx_db_set_subsidy(idx_db *d, int64_t s) { return meta_put_i64(d, "subsidy", s); }
int64_t idx_db_get_subsidy(idx_db *d, int64_t def) { return meta_get_i64(d, "subsidy", def); }

int idx_db_set_checkpoint(idx_db *d, int64_t height, const uint8_t hash[32]) {
  return meta_put_block(d, "checkpoint_height", "checkpoint_hash", height, hash);
}

int idx_db_get_checkpoint(idx_db *d, int64_t *height, uint8_t hash[32]) {
  bool hash_ok = false;
  return meta_get_block(d, "checkpoint_height", "checkpoint_hash", height, hash, &hash_ok) && hash_ok;
}

// Starts from the built-in coin and lays the stored checkpoint over it, when there is a whole one.
// With no handle, or no stored checkpoint, out is a plain copy of c.
void idx_db_coin(idx_db *d, const idx_coin *c, idx_coin *out) {
  *out = *c;
  int64_t h;
  uint8_t hash[32];
  if (!d || !idx_db_get_checkpoint(d, &h, hash)) return;
  out->checkpoint_height = h;
  memcpy(out->checkpoint_hash, hash, 32);
  // The bits and times in c belong to its own checkpoint block and would be wrong beside the
  // stored height and hash, so they are zeroed.
  out->checkpoint_bits = 0;
  out->checkpoint_time = out->checkpoint_prev_time = 0;
}

// The flag is the presence of the key; its value is never looked at.
int idx_db_flag_get(idx_db *d, const char *key) {
  std::string v;
  return meta_get(d, key, &v);
}
int idx_db_flag_set(idx_db *d, const char *key) { return meta_put(d, key, "1"); }

/* ---- Peers --------------------------------------------------------------- */

int idx_db_peer_note(idx_db *d, const char *addr, uint64_t services, int64_t now) {
  // The conflict clause updates two columns and leaves last_good, last_try, agent and dnet alone.
  // INSERT OR REPLACE would put those back to their defaults.
  return stmt(d, "INSERT INTO peers(addr,services,last_seen) VALUES(?,?,?) ON CONFLICT(addr) DO UPDATE SET "
          "services=excluded.services,  last_seen=excluded.last_seen")
      .text(1, addr).u64(2, services).i64(3, now).done();
}

// All three times get the same value. Since last_try is then not later than last_good,
// idx_db_peers_dnet does not take the peer for one whose latest try failed. The dnet mark is left
// as it was.
int idx_db_peer_seen(idx_db *d, const char *addr, uint64_t services, const char *agent, int64_t now) {
  return stmt(d, "INSERT INTO peers(addr,services,last_seen,last_good,last_try,agent) VALUES(?,?,?,?,?,?) ON "
          "CONFLICT(addr) DO UPDATE SET services=excluded.services,  last_seen=excluded.last_seen, "
          "last_good=excluded.last_good,  last_try=excluded.last_try, agent=excluded.agent")
      .text(1, addr).u64(2, services).i64(3, now).i64(4, now).i64(5, now).text(6, agent ? agent : "").done();
}

// The row stays, but it leaves the peers with a known success. An address not in the table changes
// nothing and still counts as success.
int idx_db_peer_bad(idx_db *d, const char *addr) {
  return stmt(d, "UPDATE peers SET last_good=0 WHERE addr=?").text(1, addr).done();
}

int idx_db_peer_known(idx_db *d, const char *addr) {
  stmt q(d, "SELECT 1 FROM peers WHERE addr=?");
  q.text(1, addr);
  return q.row();
}

// A new row also gets last_seen = now, so idx_db_peers_prune ages it from this first try and not
// from zero. For a known address only last_try moves, which sends it to the back of the order in
// idx_db_peers_crawl.
int idx_db_peer_tried(idx_db *d, const char *addr, int64_t now) {
  return stmt(d, "INSERT INTO peers(addr,services,last_seen,last_try) VALUES(?,0,?,?) ON CONFLICT(addr) DO UPDATE SET "
          "last_try=excluded.last_try")
      .text(1, addr).i64(2, now).i64(3, now).done();
}

// Sets the dnet mark for good. Services of 0 mean that the source did not know them, so the bits
// already stored are kept.
int idx_db_peer_dnet_note(idx_db *d, const char *addr, uint64_t services, int64_t now) {
  return stmt(d, "INSERT INTO peers(addr,services,last_seen,dnet) VALUES(?,?,?,1) ON CONFLICT(addr) DO UPDATE SET "
          "last_seen=excluded.last_seen, dnet=1,  services=CASE WHEN excluded.services!=0 THEN excluded.services "
          "ELSE peers.services END")
      .text(1, addr).u64(2, services).i64(3, now).done();
}

/* An address text whose host part (before the last ':') is numeric. */
static bool numeric_addr(const char *addr) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own. Text with
  // no colon at all is not numeric here, even if it is a bare IPv4 address.
  const char *colon = strrchr(addr, ':');
  if (!colon) return false;
  std::string host(addr, (size_t)(colon - addr));
  // An IPv6 host may stand in brackets, which inet_pton does not accept. The size test makes sure
  // that something is left between them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Sixteen bytes hold an IPv6 address, the larger of the two results; only the success of the
  // parse is used.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Handles at most 64 rows a call, so a result of 64 can mean that more remain. The rows are
// gathered first and the query is closed before the deletes, so the table does not change under a
// running scan.
int idx_db_peers_scrub(idx_db *d) {
  std::vector<std::string> bad;
  {
    stmt q(d, "SELECT addr FROM peers");
    while (bad.size() < 64 && q.row())
      if (!numeric_addr(q.col_text(0))) bad.emplace_back(q.col_text(0));
  }
  for (const std::string &a : bad) {
    stmt(d, "DELETE FROM peers WHERE addr=?").text(1, a.c_str()).done();
    fprintf(stderr, "db: purged non-numeric peer row %s (pre-fix relic)\n", a.c_str());
  }
  return (int)bad.size();
}

// Two passes: first by age, then by number, keeping the most recently active. Activity is the
// later of last_seen and last_good. With now = 1000000 and max_age = 86400, a row last active at
// 913599 goes and one at 913600 stays. A limit of zero or less switches its pass off.
int idx_db_peers_prune(idx_db *d, int64_t now, int64_t max_age, int max_rows) {
  if (max_age > 0 && !stmt(d, "DELETE FROM peers WHERE MAX(last_seen,last_good) < ?").i64(1, now - max_age).done())
    return 0;
  return max_rows <= 0 ||
    stmt(d, "DELETE FROM peers WHERE addr NOT IN (  SELECT addr FROM peers ORDER BY MAX(last_seen,last_good) "
            "DESC LIMIT ?)")
        .i64(1, max_rows).done();
}

/* Runs a peer query whose first column is the address and, optionally, two
** integer columns after it. */
static int peer_rows(stmt &q, char (*addrs)[IDX_DB_ADDR], int64_t (*vals)[2], int count) {
  // The count is tested before the next step, so the arrays are never overrun, even by a query
  // without a LIMIT. With vals null, only the first column is read.
  int n = 0;
  while (n < count && q.row()) {
    copy_addr(addrs[n], q.col_text(0));
    if (vals) {
      vals[n][0] = q.col_i64(1);
      vals[n][1] = q.col_i64(2);
    }
    n++;
  }
  return n;
}

int idx_db_peers_best(idx_db *d, char (*addrs)[IDX_DB_ADDR], int count) {
  // Peers that have answered come first, newest success leading; those known only by their service
  // bit follow, by when they were last heard of.
  stmt q(d, "SELECT addr FROM peers WHERE last_good>0 OR (services&1)!=0 ORDER BY (last_good>0) DESC, last_good "
            "DESC, last_seen DESC LIMIT ?");
  q.i64(1, count);
  return peer_rows(q, addrs, nullptr, count);
}

int idx_db_peers_crawl(idx_db *d, char (*addrs)[IDX_DB_ADDR], int count) {
  // last_try is 0 for an address never tried, so new ones come before every tried one, and among
  // equals the most recently seen goes first.
  stmt q(d, "SELECT addr FROM peers ORDER BY last_try ASC, last_seen DESC LIMIT ?");
  q.i64(1, count);
  return peer_rows(q, addrs, nullptr, count);
}

int idx_db_peers_rows(idx_db *d, char (*addrs)[IDX_DB_ADDR], int64_t (*vals)[2], int count) {
  stmt q(d, "SELECT addr,services,last_seen FROM peers WHERE last_seen>0 ORDER BY last_seen DESC LIMIT ?");
  q.i64(1, count);
  return peer_rows(q, addrs, vals, count);
}

int idx_db_peers_select(idx_db *d, char (*addrs)[IDX_DB_ADDR], int64_t (*vals)[2], int count, int good) {
  // The two queries draw from separate pools: peers with a success on record, newest first, or a
  // random sample of those without one. idx_db_peer_seen moves a peer into the first pool and
  // idx_db_peer_bad takes it out.
  stmt q(d, good ? "SELECT addr,last_good,last_try FROM peers WHERE last_good>0 ORDER BY last_good DESC LIMIT ?"
                 : "SELECT addr,last_good,last_try FROM peers WHERE last_good=0 AND (services&1)!=0 ORDER BY "
                   "RANDOM() LIMIT ?");
  q.i64(1, count);
  return peer_rows(q, addrs, vals, count);
}

int idx_db_peers_agent(idx_db *d, const char *prefix, char (*addrs)[IDX_DB_ADDR], int count) {
  // The prefix becomes part of a LIKE pattern: % and _ in it act as wildcards, and ASCII letters
  // match in either case.
  stmt q(d, "SELECT addr FROM peers WHERE agent LIKE ?||'%' ORDER BY last_good DESC LIMIT ?");
  q.text(1, prefix).i64(2, count);
  return peer_rows(q, addrs, nullptr, count);
}

int idx_db_peers_dnet(idx_db *d, char (*addrs)[IDX_DB_ADDR], int count, int64_t retry_after) {
  // Leaves out a peer whose latest try failed and came after retry_after. With retry_after = 1000,
  // last_good = 500 and last_try = 1200 is skipped, last_try = 900 is offered again, and a success
  // at 1200 sets both times equal and is kept. Zero or less turns the rule off. The parameters are
  // numbered because ?2 is used twice.
  stmt q(d, "SELECT addr FROM peers WHERE (dnet=1 OR agent LIKE '/lumanet-%') AND NOT (?2 > 0 AND last_try > "
            "last_good AND last_try > ?2) ORDER BY (agent LIKE '/lumanet-%') DESC, last_good DESC, last_seen DESC "
            "LIMIT ?1");
  q.i64(1, count).i64(2, retry_after);
  return peer_rows(q, addrs, nullptr, count);
}

// New addresses accepted from one call to idx_db_peers_learn.
enum { PEERS_NEW_MAX = 64 };

// With mesh set, each address also gets the dnet mark. Inside a caller's transaction a failure is
// only reported, and undoing it is the caller's part.
int idx_db_peers_learn(idx_db *d, const net_addr *a, size_t n, int mesh, int64_t now) {
  /* One message is one transaction: a flood costs one disk sync. */
  int own = d && !idx_db_in_txn(d);
  if (own && !idx_db_begin(d)) return 0;
  int added = 0, ok = 1;
  for (size_t i = 0; i < n && ok; i++) {
    // Only an unknown address raises the count, and past the limit the loop goes on instead of
    // stopping, so known addresses later in the list are still refreshed. Of 1000 distinct
    // addresses with 100 unknown, the first 64 of those are added, 36 are passed over and 900 are
    // updated.
    if (!idx_db_peer_known(d, a[i].text) && ++added > PEERS_NEW_MAX) continue;
    ok = mesh ? idx_db_peer_dnet_note(d, a[i].text, a[i].services, now)
              : idx_db_peer_note(d, a[i].text, a[i].services, now);
  }
  if (own) {
    if (ok) ok = idx_db_commit(d);
    // A COMMIT that fails can leave the transaction open; without this the handle would stay
    // inside it and later calls would join it.
    if (!ok) idx_db_rollback(d);
  }
  return ok;
}

/* ---- Blocks -------------------------------------------------------------- */

int idx_db_block_put(idx_db *d, int64_t height, const uint8_t hash[32], int64_t time, uint64_t coinbase,
                     uint64_t bytes, uint32_t bits) {
  // Replacing lets a height be connected again after a rollback or a retry. The 32-bit bits value
  // fits a signed 64-bit column, so it needs no unsigned form.
  return stmt(d, "INSERT OR REPLACE INTO blocks(height,hash,time,coinbase,bytes,bits) VALUES(?,?,?,?,?,?)")
      .i64(1, height).blob(2, hash, 32).i64(3, time).u64(4, coinbase).u64(5, bytes).i64(6, bits).done();
}

// Either output may be null when the caller wants only the other one.
int idx_db_block_hdr(idx_db *d, int64_t height, int64_t *time, uint32_t *bits) {
  stmt q(d, "SELECT time, bits FROM blocks WHERE height=?");
  q.i64(1, height);
  if (!q.row()) return 0;
  if (time) *time = q.col_i64(0);
  if (bits) *bits = (uint32_t)q.col_i64(1);
  return 1;
}

// Times of the stored blocks strictly below height, in descending height and not sorted by time.
// Near the start of the table there can be fewer than eleven, so the caller must use the returned
// count.
int idx_db_block_times(idx_db *d, int64_t height, int64_t times[11]) {
  stmt q(d, "SELECT time FROM blocks WHERE height<? ORDER BY height DESC LIMIT 11");
  q.i64(1, height);
  int n = 0;
  while (n < 11 && q.row()) times[n++] = q.col_i64(0);
  return n;
}

// A stored hash of the wrong length is treated as absent, and the output is then left untouched.
int idx_db_block_get(idx_db *d, int64_t height, uint8_t hash[32]) {
  stmt q(d, "SELECT hash FROM blocks WHERE height=?");
  q.i64(1, height);
  if (!q.row()) return 0;
  size_t n;
  const uint8_t *p = q.col_blob(0, &n);
  if (n != 32 || !p) return 0;
  memcpy(hash, p, 32);
  return 1;
}

int64_t idx_db_block_height_by_hash(idx_db *d, const uint8_t hash[32]) {
  stmt q(d, "SELECT height FROM blocks WHERE hash=?");
  q.blob(1, hash, 32);
  return q.row() ? q.col_i64(0) : -1;
}

// Undoes everything recorded above height; the block at height itself stays. Rolling back to 110,
// an output created at 115 is deleted, while one created at 100 and spent at 120 becomes unspent
// again. Dropping later epochs makes the earlier one current. The five statements need a caller's
// transaction to hold together, and the name projection is not touched here.
int idx_db_block_prune_above(idx_db *d, int64_t height) {
  static const char *const SQL[] = {
      "DELETE FROM blocks WHERE height>?", "DELETE FROM raw_blocks WHERE height>?",
      "DELETE FROM epochs WHERE start_height>?", "DELETE FROM utxos WHERE height>?",
      "UPDATE utxos SET spent_height=NULL WHERE spent_height>?"};
  for (const char *sql : SQL)
    if (!stmt(d, sql).i64(1, height).done()) return 0;
  return 1;
}

int idx_db_rawblock_put(idx_db *d, int64_t height, const uint8_t *raw, size_t len) {
  return stmt(d, "INSERT OR REPLACE INTO raw_blocks(height,raw) VALUES(?,?)").i64(1, height).blob(2, raw, len).done();
}

// Visits the stored raw blocks in ascending height, the order a replay needs. A height without a
// raw block is passed over without notice; idx_db_block_walk reports those. A callback that
// returns 0 ends the walk with -1. The raw bytes belong to the current row, so a callback that
// wants them later must copy them.
long idx_db_rawblock_iter(idx_db *d, int64_t upto, idx_db_raw_cb cb, void *ctx) {
  stmt q(d, "SELECT height, raw FROM raw_blocks WHERE height<=? ORDER BY height ASC");
  q.i64(1, upto);
  long n = 0;
  while (q.row()) {
    size_t len;
    const uint8_t *p = q.col_blob(1, &len);
    n++;
    if (!cb(ctx, q.col_i64(0), p, len)) return -1;
  }
  return n;
}

long idx_db_block_walk(idx_db *d, int64_t upto, idx_db_height_cb cb, void *ctx) {
  // The left join keeps block rows that have no raw block, so the callback sees such a height with
  // a null pointer and length 0.
  stmt q(d, "SELECT b.height, r.raw FROM blocks b LEFT JOIN raw_blocks r ON r.height=b.height WHERE b.height<=? "
            "ORDER BY b.height ASC");
  q.i64(1, upto);
  long n = 0;
  while (q.row()) {
    size_t len = 0;
    const uint8_t *p = q.col_null(1) ? nullptr : q.col_blob(1, &len);
    n++;
    if (!cb(ctx, q.col_i64(0), p, len)) return -1;
  }
  return n;
}

/* ---- Watch list and unspent outputs -------------------------------------- */

int idx_db_watch_add(idx_db *d, const uint8_t h160[20]) {
  // Adding a hash that is already watched changes nothing and succeeds.
  return stmt(d, "INSERT OR IGNORE INTO watch(h160) VALUES(?)").blob(1, h160, 20).done();
}

int idx_db_watch_list(idx_db *d, uint8_t (*out)[20], int count) {
  stmt q(d, "SELECT h160 FROM watch");
  int n = 0;
  // Rows of the wrong length are skipped without using up a place in out.
  while (n < count && q.row()) {
    size_t len;
    const uint8_t *p = q.col_blob(0, &len);
    if (len != 20 || !p) continue;
    memcpy(out[n++], p, 20);
  }
  return n;
}

// An output that is already stored keeps its first row, including any spent_height, and the call
// still succeeds. After a rollback, idx_db_block_prune_above must therefore have removed the old
// rows before blocks are connected again.
int idx_db_utxo_put(idx_db *d, const uint8_t txid[32], uint32_t vout, const uint8_t h160[20], int64_t value,
                    int64_t height, int coinbase) {
  return stmt(d, "INSERT OR IGNORE INTO utxos(txid,vout,h160,value,height,spent_height,coinbase) "
                 "VALUES(?,?,?,?,?,NULL,?)")
      .blob(1, txid, 32).i64(2, vout).blob(3, h160, 20).i64(4, value).i64(5, height).i64(6, coinbase ? 1 : 0).done();
}

// Gives 1 when a stored output was marked as spent. A 0 is the ordinary answer for an input that
// spends an output not in the table, but also the answer to a failed write.
int idx_db_utxo_spend(idx_db *d, const uint8_t txid[32], uint32_t vout, int64_t height) {
  stmt q(d, "UPDATE utxos SET spent_height=? WHERE txid=? AND vout=?");
  q.i64(1, height).blob(2, txid, 32).i64(3, vout);
  // The change count belongs to the latest write on the connection, so it is read before anything
  // else can run.
  return q.done() ? sqlite3_changes(sqlite3_db_handle(q.s)) : 0;
}

// MIN over no rows still returns one row, holding NULL, so the column is tested as well as the
// row.
int64_t idx_db_utxo_min_unspent(idx_db *d) {
  stmt q(d, "SELECT MIN(height) FROM utxos WHERE spent_height IS NULL");
  return q.row() && !q.col_null(0) ? q.col_i64(0) : -1;
}

// Includes coinbase outputs that are not yet mature, unlike idx_db_utxos_spendable. With no
// callback it only counts.
int idx_db_utxos(idx_db *d, const uint8_t h160[20], idx_db_utxo_cb cb, void *ctx) {
  stmt q(d, "SELECT txid,vout,value,height FROM utxos WHERE h160=? AND spent_height IS NULL ORDER BY value DESC");
  q.blob(1, h160, 20);
  int n = 0;
  while (q.row()) {
    size_t len;
    const uint8_t *txid = q.col_blob(0, &len);
    if (len != 32 || !txid) continue;
    n++;
    if (cb) cb(ctx, txid, (uint32_t)q.col_i64(1), q.col_i64(2), q.col_i64(3));
  }
  return n;
}

// Prepares its own statement and looks at the final step result, so a read that breaks off gives
// -1 instead of a short list. The callback may have run by then, and the caller should discard
// what it gathered.
int idx_db_utxos_spendable(idx_db *d, const uint8_t h160[20], int64_t tip, int limit, idx_db_utxo_cb cb, void *ctx) {
  sql_owned q(d->db,
              "SELECT txid,vout,value,height FROM utxos WHERE h160=? AND spent_height IS NULL "
              "AND (coinbase=0 OR height<=?) ORDER BY value DESC LIMIT ?");
  if (!q) return -1;
  // A coinbase output counts when it will be mature in the next block. With a maturity of 10 and a
  // tip of 100 the cutoff is 91: spent in block 101, that output is 10 blocks deep.
  q.blob(1, h160, 20).i64(2, tip - (IDX_COINBASE_MATURITY - 1)).i64(3, limit);
  int n = 0, rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    size_t len;
    const uint8_t *txid = q.col_blob(0, &len);
    if (len != 32 || !txid) continue;
    n++;
    if (cb) cb(ctx, txid, (uint32_t)q.col_i64(1), q.col_i64(2), q.col_i64(3));
  }
  return rc == SQLITE_DONE ? n : -1;
}

// Uses the same maturity rule as idx_db_utxos_spendable but has no limit. The sum is meaningful
// only when the result is 1, since a read that fails part way leaves a partial sum.
int idx_db_utxos_spendable_sum(idx_db *d, const uint8_t h160[20], int64_t tip, int64_t *sum) {
  sql_owned q(d->db,
              "SELECT value FROM utxos WHERE h160=? AND spent_height IS NULL AND (coinbase=0 OR height<=?)");
  if (!q) return 0;
  q.blob(1, h160, 20).i64(2, tip - (IDX_COINBASE_MATURITY - 1));
  int64_t s = 0;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    int64_t v = q.col_i64(0);
    if (v >= 0 && v <= INT64_MAX - s) s += v; /* a value that would overflow the sum is left out */
  }
  *sum = s;
  return rc == SQLITE_DONE;
}

/* ---- Owner history -------------------------------------------------------- */

int idx_db_epochs_mark(idx_db *d, int64_t height) {
  // Records where the owner history begins. Only the first call writes; later ones find the key
  // and leave it, since moving it forward would disown history already stored.
  std::string v;
  return meta_get(d, "epochs_from", &v) || meta_put_i64(d, "epochs_from", height);
}

// The rows and the starting mark go together: a mark left behind would make idx_db_owner_at report
// missing history as names without an owner.
int idx_db_epochs_wipe(idx_db *d) { return exec(d, "DELETE FROM epochs; DELETE FROM meta WHERE k='epochs_from';"); }

/* The owner of a name's epoch current at a height: 1 with a 20-byte owner,
** 0 for an epoch without one, -1 when the name has no epoch yet. */
static int current_epoch(stmt &q, const std::string &name, int64_t height, uint8_t owner[20]) {
  // The statement serves many names in turn and must be reset before new values can be bound.
  q.reset();
  q.text(1, name.data(), (int)name.size()).i64(2, height);
  if (!q.row()) return -1;
  size_t n;
  const uint8_t *p = q.col_blob(0, &n);
  if (!p || n != 20) return 0;
  memcpy(owner, p, 20);
  return 1;
}

// An epoch holds from its start_height, inclusive, until the next one starts; the highest start
// not above the height is therefore the current one.
static const char EPOCH_NOW[] = "SELECT owner FROM epochs WHERE name=? AND start_height<=? ORDER BY start_height DESC LIMIT 1";
// Name and start height form the key, so a second change at the same height replaces the first and
// the last owner stands.
static const char EPOCH_PUT[] = "INSERT OR REPLACE INTO epochs(name,start_height,owner,owner_type) VALUES(?,?,?,?)";

/* Brings one name's history up to date at a height from the state. */
static bool epoch_sync_name(stmt &now_q, stmt &put, sm_state *s, const std::string &name, int64_t height) {
  uint8_t owner[20];
  int have = current_epoch(now_q, name, height, owner);
  const sm_row *r = sm_lookup(s, name.data(), name.size());
  put.reset();
  if (r) {
    // The same owner continues the epoch and nothing is written. Only the hash is compared, so a
    // renewal or a listing adds no row.
    if (have == 1 && memcmp(owner, r->owner, 20) == 0) return true;
    return put.text(1, name.data(), (int)name.size()).i64(2, height).blob(3, r->owner, 20).i64(4, r->owner_type).done();
  }
  // A name that has left the state is closed with an ownerless row, but only if an owner was
  // current. If A owns it from 100 and it goes at 250, the row at 250 makes height 249 answer A
  // and height 250 answer nobody.
  return have != 1 || put.text(1, name.data(), (int)name.size()).i64(2, height).null(3).i64(4, 0).done();
}

/* The whole-table form: every name of the state, then every name whose
** current epoch has an owner. */
static bool epochs_update_all(idx_db *d, sm_state *s, int64_t height) {
  stmt now_q(d, EPOCH_NOW), put(d, EPOCH_PUT);
  std::vector<std::string> names;
  for (const sm_row &r : s->rows) names.emplace_back(r.name, r.name_len);
  {
    // Finds names that still have an owner in the history but are gone from the state. The braces
    // end this query before the writes below change the table it reads.
    stmt q(d, "SELECT e.name FROM epochs e WHERE e.owner IS NOT NULL AND e.start_height<=?1 AND "
              "e.start_height=(SELECT MAX(start_height) FROM epochs WHERE name=e.name AND start_height<=?1)");
    q.i64(1, height);
    while (q.row()) {
      std::string n = q.col_text(0);
      if (!sm_lookup(s, n.data(), n.size())) names.push_back(n);
    }
  }
  for (const std::string &n : names)
    if (!epoch_sync_name(now_q, put, s, n, height)) return false;
  return true;
}

int idx_db_epochs_update(idx_db *d, sm_state *s, int64_t height) {
  bool ok = true;
  // Reference mode compares everything instead of trusting the list of touched names.
  if (sm_reference_mode()) {
    ok = epochs_update_all(d, s, height);
  } else {
    /* Only names touched since the last update can have a new owner: a new
    ** state records every name it creates, a loaded one starts in step with
    ** the table (both are saved in one transaction). */
    stmt now_q(d, EPOCH_NOW), put(d, EPOCH_PUT);
    for (const std::string &n : s->ix->epoch_names)
      if (ok) ok = epoch_sync_name(now_q, put, s, n, height);
  }
  if (!ok) return 0; /* the names stay marked for the retry after the rollback */
  sm_mark_epochs_saved(s);
  return idx_db_epochs_mark(d, height);
}

// Gives 1 with the owner, 0 when the name had no owner at that height, and 255 when the stored
// history cannot tell. owner and type may be null and are written only with 1.
int idx_db_owner_at(idx_db *d, const char *name, size_t len, int64_t height, uint8_t owner[20], uint8_t *type) {
  {
    stmt q(d, "SELECT owner,owner_type FROM epochs WHERE name=? AND start_height<=? ORDER BY start_height DESC "
              "LIMIT 1");
    q.text(1, name, (int)len).i64(2, height);
    if (q.row()) {
      size_t n;
      const uint8_t *p = q.col_blob(0, &n);
      if (!p || n != 20) return 0;
      if (owner) memcpy(owner, p, 20);
      if (type) *type = (uint8_t)q.col_i64(1);
      return 1;
    }
  }
  std::string from;
  // Without a starting mark, or for a height before it, the absence of an epoch proves nothing.
  if (!meta_get(d, "epochs_from", &from) || height < strtoll(from.c_str(), nullptr, 10)) return 255;
  // No epoch starts at or before the height here. If the first one starts later, the name was not
  // yet owned.
  stmt q(d, "SELECT MIN(start_height) FROM epochs WHERE name=?");
  q.text(1, name, (int)len);
  if (q.row() && !q.col_null(0)) return q.col_i64(0) == strtoll(from.c_str(), nullptr, 10) ? 255 : 0;
  // A name in the projection without a single epoch is owned, but its history was not recorded,
  // hence 255. One found in neither table gives 0.
  stmt known(d, "SELECT 1 FROM names WHERE name=? LIMIT 1");
  known.text(1, name, (int)len);
  return known.row() ? 255 : 0;
}

/* ---- Name projection ------------------------------------------------------ */

static const char NAME_PUT[] =
    "INSERT OR REPLACE INTO names(name,owner,owner_type,lease_expiry,st,seller,seller_type,price,offer_expiry,buyer,"
    "burn_leg,pay_leg,reserve_expiry) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Serves both NAME_PUT and NAME_UPDATE, so parameters 1 to 13 must mean the same in each.
// NAME_UPDATE does not use the owner at 2; the binding is harmless there because its highest
// parameter is still 13.
static bool put_row(stmt &q, const sm_row &r) {
  q.reset();
  q.text(1, r.name, r.name_len).blob(2, r.owner, 20).i64(3, r.owner_type).i64(4, r.lease_expiry).i64(5, r.st);
  q.blob(6, r.seller, 20).i64(7, r.seller_type).u64(8, r.price).i64(9, r.offer_expiry).blob(10, r.buyer, 20);
  q.u64(11, r.burn_leg).u64(12, r.pay_leg).i64(13, r.reserve_expiry);
  return q.done();
}

static bool put_commits(idx_db *d, const sm_state *s) {
  // Commitments have no key to update by, so the table is emptied and written again in the order
  // of the state's list.
  if (!exec(d, "DELETE FROM commits")) return false;
  stmt q(d, "INSERT INTO commits(commitment,commit_height,tx_index,commit_time) VALUES(?,?,?,?)");
  for (const sm_commit &c : s->commits) {
    q.reset();
    if (!q.blob(1, c.commitment, 32).i64(2, c.commit_height).i64(3, c.tx_index).i64(4, c.commit_time).done())
      return false;
  }
  return true;
}

static bool put_mut(stmt &q, const sm_mut &m) {
  q.reset();
  return q.blob(1, m.owner, 20).i64(2, m.height).done();
}

// Empties the three tables before refilling them, so it must run inside a transaction: a failure
// half way would otherwise leave a partial projection.
static bool project_all(idx_db *d, sm_state *s) {
  if (!exec(d, "DELETE FROM names; DELETE FROM commits; DELETE FROM muts;")) return false;
  stmt names(d, NAME_PUT), muts(d, "INSERT OR REPLACE INTO muts(owner,height) VALUES(?,?)");
  for (const sm_row &r : s->rows)
    if (!put_row(names, r)) return false;
  if (!put_commits(d, s)) return false;
  for (const sm_mut &m : s->muts)
    if (!put_mut(muts, m)) return false;
  return true;
}

/* The owner column is indexed: it is written only when it changed, so a
** renewal or a listing touches one table leaf and no index entry. */
static const char NAME_UPDATE[] =
    "UPDATE names SET owner_type=?3,lease_expiry=?4,st=?5,seller=?6,seller_type=?7,price=?8,"
    "offer_expiry=?9,buyer=?10,burn_leg=?11,pay_leg=?12,reserve_expiry=?13 WHERE name=?1";
// IS NOT compares NULL like any other value; with <> a row whose owner is NULL would never match
// and would keep it.
static const char OWNER_UPDATE[] = "UPDATE names SET owner=?2 WHERE name=?1 AND owner IS NOT ?2";

/* A changed row is updated where it stands and inserted only when new. */
static bool update_row(idx_db *d, stmt &update, stmt &owner, stmt &insert, const sm_row &r) {
  if (!put_row(update, r)) return false;
  // SQLite counts the rows matched, even if no value changed, so 0 means that the name is not in
  // the table. The insert writes the owner as well, which is why it returns here.
  if (sqlite3_changes(d->db) == 0) return put_row(insert, r);
  owner.reset();
  return owner.text(1, r.name, r.name_len).blob(2, r.owner, 20).done();
}

/* Writes only what changed since the last save or load. */
static bool project_changes(idx_db *d, sm_state *s) {
  stmt update(d, NAME_UPDATE), owner(d, OWNER_UPDATE), insert(d, NAME_PUT), drop(d, "DELETE FROM names WHERE name=?");
  // A touched name is looked up in the state as it is now: present, its row is written; absent,
  // its row is deleted. Several changes since the last save thus cost one write.
  for (const std::string &n : s->ix->dirty_rows) {
    const sm_row *r = sm_lookup(s, n.data(), n.size());
    if (r ? !update_row(d, update, owner, insert, *r)
          : (drop.reset(), !drop.text(1, n.data(), (int)n.size()).done()))
      return false;
  }
  if (s->ix->commits_dirty && !put_commits(d, s)) return false;
  stmt muts(d, "INSERT OR REPLACE INTO muts(owner,height) VALUES(?,?)");
  // Each key is the raw 20 bytes of an owner, and inside this loop it hides the statement also
  // called owner. The height comes from the state at save time, so only the latest one is stored.
  for (const std::string &owner : s->ix->dirty_muts) {
    sm_mut m;
    memcpy(m.owner, owner.data(), 20);
    m.height = sm_last_mutation(s, m.owner);
    if (!put_mut(muts, m)) return false;
  }
  return true;
}

// Brings the name tables in line with the state, by a full rewrite or by changes alone, and
// records the height they stand for.
int idx_db_project(idx_db *d, sm_state *s) {
  /* Inside a caller's transaction the save joins it; else it is its own. */
  bool own = sqlite3_get_autocommit(d->db);
  if (own && !exec(d, "BEGIN")) return 0;
  bool ok = (s->ix->full || sm_reference_mode()) ? project_all(d, s) : project_changes(d, s);
  if (ok) {
    meta_put_i64(d, "proj_height", s->height);
    ok = !own || exec(d, "COMMIT");
  }
  if (!ok) {
    // Only a transaction begun here is rolled back; inside a caller's, the 0 tells the caller to
    // do it.
    if (own) exec(d, "ROLLBACK");
    return 0;
  }
  // The change marks are cleared only after the rows are written, so a failed save leaves them for
  // the next try.
  sm_mark_saved(s);
  return 1;
}

// -1 means that no projection has been saved.
int64_t idx_db_projected_height(idx_db *d) { return meta_get_i64(d, "proj_height", -1); }

static void blob20(stmt &q, int c, uint8_t out[20]) {
  size_t n;
  const uint8_t *p = q.col_blob(c, &n);
  // Cleared first, so NULL or a blob of another length reads as twenty zero bytes and not as
  // leftover memory.
  memset(out, 0, 20);
  if (p && n == 20) memcpy(out, p, 20);
}

/* The twelve columns of a name row after the name, from column `at` on. */
static void read_name_cols(stmt &q, int at, idx_name_row *out) {
  // Reads by position: the select list of every caller must keep this order. idx_db_load_state
  // passes 1 because the name comes first, and idx_db_name_row passes 0.
  blob20(q, at + 0, out->owner);
  out->owner_type = (int)q.col_i64(at + 1);
  out->lease_expiry = q.col_i64(at + 2);
  out->st = (int)q.col_i64(at + 3);
  blob20(q, at + 4, out->seller);
  out->seller_type = (int)q.col_i64(at + 5);
  out->price = q.col_i64(at + 6);
  out->offer_expiry = q.col_i64(at + 7);
  blob20(q, at + 8, out->buyer);
  out->burn_leg = q.col_i64(at + 9);
  out->pay_leg = q.col_i64(at + 10);
  out->reserve_expiry = q.col_i64(at + 11);
}

// Adds the saved names, commitments and mutation heights to s and returns how many rows of the
// three kinds it read. Nothing in s is cleared first, so the caller passes a fresh state.
long idx_db_load_state(idx_db *d, sm_state *s) {
  long n = 0;
  {
    stmt q(d, "SELECT name,owner,owner_type,lease_expiry,st,seller,seller_type,price,offer_expiry,buyer,burn_leg,"
              "pay_leg,reserve_expiry FROM names");
    while (q.row()) {
      const char *name = q.col_text(0);
      idx_name_row c;
      read_name_cols(q, 1, &c);
      sm_row *r = sm_add_name(s, name, strlen(name));
      memcpy(r->owner, c.owner, 20);
      r->owner_type = (uint8_t)c.owner_type;
      r->lease_expiry = c.lease_expiry;
      r->st = c.st;
      memcpy(r->seller, c.seller, 20);
      r->seller_type = (uint8_t)c.seller_type;
      r->price = (uint64_t)c.price; /* the stored bit pattern, read back unsigned */
      r->offer_expiry = c.offer_expiry;
      memcpy(r->buyer, c.buyer, 20);
      r->burn_leg = (uint64_t)c.burn_leg;
      r->pay_leg = (uint64_t)c.pay_leg;
      r->reserve_expiry = c.reserve_expiry;
      // Called once every field is set, so whatever follows from the row sees its final values.
      sm_row_changed(s, r);
      n++;
    }
  }
  {
    stmt q(d, "SELECT commitment,commit_height,tx_index,commit_time FROM commits");
    while (q.row()) {
      size_t len;
      const uint8_t *p = q.col_blob(0, &len);
      uint8_t c[32] = {0};
      if (p && len == 32) memcpy(c, p, 32);
      sm_commit_add(s, c, q.col_i64(1), (uint32_t)q.col_i64(2), q.col_i64(3));
      n++;
    }
  }
  {
    stmt q(d, "SELECT owner,height FROM muts");
    while (q.row()) {
      uint8_t o[20];
      blob20(q, 0, o);
      sm_bump_mutation(s, o, q.col_i64(1));
      n++;
    }
  }
  /* The state is the one saved at the projection's height: a save with no
  ** block folded since must not move that height. */
  int64_t h = idx_db_projected_height(d);
  if (h >= 0) s->height = h;
  sm_mark_saved(s); /* the tables now mirror the state */
  sm_mark_epochs_saved(s);
  return n;
}

int idx_db_name_row(idx_db *d, const char *name, idx_name_row *out) {
  stmt q(d, "SELECT owner,owner_type,lease_expiry,st,seller,seller_type,price,offer_expiry,buyer,burn_leg,pay_leg,"
            "reserve_expiry FROM names WHERE name=?");
  q.text(1, name);
  // Cleared before the lookup, so a name that is not found leaves zeros.
  memset(out, 0, sizeof *out);
  if (!q.row()) return 0;
  read_name_cols(q, 0, out);
  return 1;
}

// An owner that is stored as NULL or has a wrong length comes out as forty zero digits. st may be
// null.
int idx_db_resolve(idx_db *d, const char *name, char owner_hex[41], int *st) {
  stmt q(d, "SELECT owner,st FROM names WHERE name=?");
  q.text(1, name);
  if (!q.row()) return 0;
  uint8_t o[20];
  blob20(q, 0, o);
  idx_bytes_to_hex(o, 20, owner_hex);
  if (st) *st = (int)q.col_i64(1);
  return 1;
}

int idx_db_owned(idx_db *d, const char *owner_hex, idx_db_owned_cb cb, void *ctx) {
  uint8_t o[20];
  size_t n = 0;
  // Anything but forty hex digits gives 0, the same answer as an owner without names.
  if (!owner_hex || strlen(owner_hex) != 40 || !idx_hex_to_bytes(owner_hex, o, 20, &n)) return 0;
  stmt q(d, "SELECT name,lease_expiry,st FROM names WHERE owner=? ORDER BY name");
  q.blob(1, o, 20);
  int rows = 0;
  while (q.row()) {
    rows++;
    if (cb) cb(ctx, q.col_text(0), q.col_i64(1), (int)q.col_i64(2));
  }
  return rows;
}

// Feeds the oracle only what it needs for one height, oldest first; idx_db_oracle_warm reads the
// whole table. UNION drops blocks that both parts return, so none is recorded twice. The inner
// SELECT is wrapped because SQLite allows ORDER BY and LIMIT only at the end of a compound query.
long idx_db_oracle_warm_for(idx_db *d, rent_oracle *o, int64_t height) {
  /* The rate window's blocks and the last ORACLE_MTP_SPAN stored blocks
  ** below height (the same ones when the table has no gaps). */
  stmt q(d,
         "SELECT height,time,coinbase,bytes FROM blocks WHERE height>=? AND height<? "
         "UNION SELECT * FROM (SELECT height,time,coinbase,bytes FROM blocks WHERE height<? "
         "ORDER BY height DESC LIMIT ?) ORDER BY height ASC");
  // The window includes its lower end and stops before height: with a window of 10 and height 100
  // it covers 90 to 99. The test keeps the subtraction from overflowing for extremely low heights.
  q.i64(1, height < INT64_MIN + ORACLE_RATE_WINDOW ? INT64_MIN : height - ORACLE_RATE_WINDOW);
  q.i64(2, height);
  q.i64(3, height);
  q.i64(4, (int64_t)ORACLE_MTP_SPAN);
  long n = 0;
  while (q.row()) {
    oracle_record(o, q.col_i64(0), q.col_i64(1), q.col_u64(2), q.col_u64(3));
    n++;
  }
  return n;
}

// Replays every stored block into the oracle in ascending height and returns how many there were.
long idx_db_oracle_warm(idx_db *d, rent_oracle *o) {
  stmt q(d, "SELECT height,time,coinbase,bytes FROM blocks ORDER BY height ASC");
  long n = 0;
  while (q.row()) {
    oracle_record(o, q.col_i64(0), q.col_i64(1), q.col_u64(2), q.col_u64(3));
    n++;
  }
  return n;
}
