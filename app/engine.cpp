/*
** The engine facade over the chain indexer: the sync thread, the re-walk
** that lets a wallet key find its past outputs, and the read-only queries
** of the interface over one shared read handle.
*/
#include "app/engine.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/chain.h"
#include "indexer/connect.h"
#include "indexer/crawl.h"
#include "indexer/db.h"
#include "indexer/mempool.h"
#include "indexer/serve.h"
#include "core/sql.h"
#include "indexer/sync.h"
#include "names/oracle.h"
#include "names/state.h"
#include "wallet/wallet.h"

namespace {

const int64_t SUBSIDY = 1000000000000LL;
const int64_t FEE_FALLBACK = 100000;
// A re-walk request of -1 or 0 is a real one (-1 asks for the start above the checkpoint), so the
// empty slot needs a value no request can take. engine_rewalk stores every negative `from` as -1,
// which keeps INT64_MIN free.
const int64_t NO_REWALK = INT64_MIN;

/* The engine record. Flags the sync thread polls are atomics; the status
** fields are read and written under `mutex`. */
struct engine_rec {
  char coin[16] = "";
  char db[512] = "";
  char seeds[64] = "";
  pthread_t thread{};
  bool started = false; /* a thread exists to join */
  std::mutex mutex;
  // `running` is cleared by the thread itself as it ends, while `started` changes only in
  // engine_start and engine_stop. A thread can thus be finished yet still need its join. last_rc
  // stays -1 until a pass has ended.
  int running = 0, syncing = 0, last_rc = -1;
  int64_t passes = 0, good_passes = 0;
  std::atomic<int> stop{0}, crawl_req{0}, crawl_abort{0}, crawling{0}, last_crawl{0};
  // One slot, not a queue: a second request made before the sync thread takes the first replaces
  // it.
  std::atomic<int64_t> rewalk_req{NO_REWALK};
  /* Wakes the thread's waits early (stop, walk or re-walk requested). */
  std::mutex wake_mu;
  // wake_mu pairs with this condition variable only; the flags the waits test are atomics and are
  // set without it.
  std::condition_variable wake;
};
engine_rec g;

/* Interface-thread state: the shared read handle and the quote caches. */
idx_db *g_read = nullptr;
int64_t g_act = -1;
// g_rate and g_fee hold only for the tip height in g_rate_h. -1 there, as in g_act, means nothing
// is cached yet.
int64_t g_rate_h = -1, g_rate = 0, g_fee = 0;

/*
** The market queries select by state and by buyer; without an index each
** would read every name, more than a frame's time on a large index. Built
** once, the first time the read handle opens on a database.
*/
const char QUERY_INDEXES[] =
    "CREATE INDEX IF NOT EXISTS names_st ON names(st, price);"
    "CREATE INDEX IF NOT EXISTS names_buyer ON names(buyer) WHERE buyer IS NOT NULL;";

// Opens the handle on first use. A failed open leaves g_read null, so the caller must test the
// result and the next call tries again. The sync thread does not use this handle; rewalk_now opens
// its own.
idx_db *reader() {
  if (!g_read && g.db[0]) {
    g_read = idx_db_open(g.db);
    if (g_read) sqlite3_exec(g_read->db, QUERY_INDEXES, nullptr, nullptr, nullptr);
  }
  return g_read;
}

// Cuts text that does not fit, always ends it with a NUL when `cap` is above 0, and turns a null
// source into "".
void copy_str(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src ? src : ""); }

/* Sleeps up to `secs` seconds in one-second steps, ending early when
** `until` says so. */
template <class F>
void nap(int secs, F until) {
  std::unique_lock<std::mutex> hold(g.wake_mu);
  // The one-second steps matter for conditions that change without a call to poke, such as the
  // serve loop's stage counter: the predicate is tested again at each step, so such a change is
  // noticed within about a second.
  for (int i = 0; i < secs && !until(); i++) g.wake.wait_for(hold, std::chrono::seconds(1), until);
}

// Callers set their flag first and poke afterwards. Taking wake_mu closes the gap between a
// waiter's test of the flag and its sleep: the waiter holds the mutex until it really waits, so
// the notification cannot fall in between and be lost.
void poke() {
  std::lock_guard<std::mutex> hold(g.wake_mu);
  g.wake.notify_all();
}

// `def` is returned only when the key has no row; a stored text that is not a number reads as 0.
int64_t meta_i64(idx_db *d, const char *key, int64_t def) {
  sql_owned q(d->db, "SELECT v FROM meta WHERE k=?");
  q.text(1, key);
  return q.row() ? strtoll(q.col_text(0), nullptr, 10) : def;
}

/* Rewinds the index below `from` in one transaction with the re-walk's end. */
int rewalk_now(const char *coin, const char *db_path, int64_t from, int64_t *walk_from, int64_t *walk_to) {
  *walk_from = *walk_to = 0;
  const idx_coin *c = idx_coin_find(coin);
  if (!c) {
    fprintf(stderr, "sync: unknown coin %s\n", coin ? coin : "");
    return 0;
  }
  idx_db *d = idx_db_open(db_path);
  if (!d) return 0;
  idx_coin row;
  idx_db_coin(d, c, &row);
  // From here on the checkpoint, activation and subsidy come from the row idx_db_coin filled for
  // this database, not from the built-in entry.
  c = &row;
  int64_t height;
  uint8_t tip[32];
  int ok = 1;
  /* An index that never synced walks everything on its first pass anyway. */
  if (idx_db_load_sync(d, &height, tip)) {
    // Blocks up to the checkpoint cannot be walked again. With a checkpoint at 1000, a `from` of
    // -1 or 500 starts at 1001, and a `from` of 5000 stays 5000.
    int64_t start = std::max(from < 0 ? 0 : from, c->checkpoint_height + 1);
    // A start above the indexed height leaves nothing to rewind; that counts as success, with both
    // reported heights left at 0.
    if (start <= height) {
      int64_t activation = idx_db_get_activation(d, c->activation);
      rent_oracle_ptr o(oracle_new());
      oracle_set_subsidy(o.get(), (uint64_t)idx_db_get_subsidy(d, c->subsidy));
      idx_db_oracle_warm(d, o.get());
      sm_state *s = sm_new(activation);
      fprintf(stderr, "  re-walk: blocks %lld..%lld will be fetched again from peers\n", (long long)start,
              (long long)height);
      // The rewalk_to mark and the rewind commit together or not at all. Otherwise engine_status
      // could announce a re-walk that never began, or miss one that did.
      ok = idx_db_begin(d);
      if (ok) {
        char v[32];
        snprintf(v, sizeof v, "%lld", (long long)height);
        sql_owned put(d->db, "INSERT OR REPLACE INTO meta(k,v) VALUES('rewalk_to',?)");
        // The rollback is given the last height to keep, so a start of 5000 rewinds to 4999 and
        // the next pass fetches 5000 first. It runs only if the mark was written.
        ok = put.text(1, v).done() &&
             idx_sync_rollback(&s, d, o.get(), activation, start - 1, c->checkpoint_hash);
        ok = ok ? idx_db_commit(d) : (idx_db_rollback(d), 0);
      }
      // The rollback received the address of `s` and may have put another state there, so the free
      // applies to whatever `s` holds now.
      sm_free(s);
      if (ok) {
        *walk_from = start;
        *walk_to = height;
      } else {
        fprintf(stderr, "sync: re-walk from %lld failed \xe2\x80\x94 index left as it was\n", (long long)start);
      }
    }
  }
  idx_db_close(d);
  return ok;
}

/* One pass of the sync run; the status learns how it ended. */
int sync_pass() {
  // argv takes writable strings, hence the local arrays instead of literals. The null at the end
  // is not counted in the 5 passed on.
  char a0[] = "lumanet-desktop", a1[] = "sync";
  char *argv[] = {a0, a1, g.coin, g.db, g.seeds, nullptr};
  // Runs without g.mutex, so engine_status can still answer during a long pass.
  int rc = indexer_main(5, argv);
  std::lock_guard<std::mutex> hold(g.mutex);
  // Failed passes count too; engine_caught_up tells "no pass yet" from "no peer answered" by
  // comparing this with good_passes.
  g.passes++;
  /* only a pass that ended at the tip the peer announced vouches for the index */
  if (rc == 0) g.good_passes++;
  g.syncing = 0;
  g.last_rc = rc;
  return rc;
}

// Each round applies a waiting re-walk, runs one pass, then a requested peer walk, then waits.
// Rewinding here, between passes, keeps the rewind and the pass from working on the index at the
// same time.
void *sync_thread(void *) {
  auto stopping = [] { return g.stop.load() != 0; };
  nap(3, stopping);
  while (!g.stop) {
    // The exchange reads and clears the slot in one step, so a request arriving just afterwards
    // stays in it for the next round.
    int64_t req = g.rewalk_req.exchange(NO_REWALK);
    if (req != NO_REWALK) {
      int64_t a, b;
      rewalk_now(g.coin, g.db, req, &a, &b);
    }
    {
      std::lock_guard<std::mutex> hold(g.mutex);
      g.syncing = 1;
    }
    sync_pass();
    if (!g.stop && g.crawl_req.exchange(0)) {
      // Tested again although engine_crawl_start did so, because links may have come up during the
      // pass. The request is used up even when the walk is skipped.
      if (!idx_self_seed && mesh_links_live() == 0) {
        g.crawl_abort = 0;
        g.crawling = 1;
        g.last_crawl = idx_crawl(g.coin, g.db, nullptr, 64, &g.crawl_abort);
        g.crawling = 0;
      }
    }
    // The counter's value before the wait is the baseline; a block staged during the wait changes
    // it and brings the next pass forward.
    uint64_t seq = idx_serve_stage_seq.load();
    nap(20, [seq] {
      return g.stop.load() || g.crawl_req.load() || g.rewalk_req.load() != NO_REWALK ||
             idx_serve_stage_seq.load() != seq;
    });
  }
  std::lock_guard<std::mutex> hold(g.mutex);
  g.running = 0;
  return nullptr;
}

void fill_name(engine_name *n, const char *name, int st, int64_t lease) {
  // Fields the caller does not fill afterwards read as 0, including buyer and owner.
  memset(n, 0, sizeof *n);
  copy_str(n->name, sizeof n->name, name);
  n->st = st;
  n->lease_expiry = lease;
}

// Leaves `out` untouched when the column is NULL or not 20 bytes long, so the caller must have
// cleared it first; engine_listings does so through fill_name.
void blob20(sql_stmt &q, int col, uint8_t out[20]) {
  size_t n = 0;
  const uint8_t *p = q.col_blob(col, &n);
  if (p && n == 20) memcpy(out, p, 20);
}

}  // namespace

/* ---- Lifecycle -------------------------------------------------------------- */

int engine_use(const char *coin, const char *db_path) {
  if (!db_path || !*db_path) return 0;
  // The comparison needs the old path, so it comes before g.db is overwritten. The cached
  // activation and quotes belong to the old database and go with its handle.
  if (g_read && strcmp(g.db, db_path) != 0) {
    idx_db_close(g_read);
    g_read = nullptr;
    g_act = g_rate_h = -1;
  }
  copy_str(g.coin, sizeof g.coin, coin && *coin ? coin : "lum");
  copy_str(g.db, sizeof g.db, db_path);
  return 1;
}

int engine_start(const char *coin, const char *db_path, const char *seeds) {
  {
    std::lock_guard<std::mutex> hold(g.mutex);
    if (g.running) return 1;
  }
  if (g.started) { /* a thread that ended by itself is joined before a new one */
    pthread_join(g.thread, nullptr);
    g.started = false;
  }
  // The sync thread reads coin, db and seeds without a lock, which works because they are written
  // here before it exists.
  engine_use(coin, db_path);
  copy_str(g.seeds, sizeof g.seeds, seeds);
  idx_sync_agent = "/lumanet-desktop:0.2.2/";
  g.stop = 0;
  g.crawl_req = 0;
  {
    std::lock_guard<std::mutex> hold(g.mutex);
    g.last_rc = -1;
    // Set before the thread is created: set afterwards, it could overwrite the 0 of a thread that
    // had already ended.
    g.running = 1;
    g.passes = 0;
    g.good_passes = 0;
    g.syncing = 0;
  }
  idx_sync_stop = 0;
  if (pthread_create(&g.thread, nullptr, sync_thread, nullptr) != 0) {
    std::lock_guard<std::mutex> hold(g.mutex);
    g.running = 0;
    return 0;
  }
  g.started = true;
  return 1;
}

void engine_stop(void) {
  if (g.started) {
    g.stop = 1;
    g.crawl_abort = 1;
    idx_sync_stop = 1; /* ends a running pass */
    // Comes after the flags, so that a thread woken from its wait finds them set and leaves.
    poke();
    pthread_join(g.thread, nullptr);
    g.started = false;
    idx_sync_stop = 0;
  }
  if (g_read) {
    idx_db_close(g_read);
    g_read = nullptr;
  }
  g_act = g_rate_h = -1;
}

/* ---- Peer walk ---------------------------------------------------------------- */

int mesh_links_live(void) {
  idx_conn_info conns[SERVE_SLOTS];
  int n = idx_serve_conns(conns, SERVE_SLOTS), live = 0;
  for (int i = 0; i < n; i++) {
    const idx_conn_info &c = conns[i];
    // A link counts only once its handshake is done, and then by its mesh seat or by an agent that
    // begins with the 9 characters of "/lumanet-".
    if (c.connected && c.handshaken && (c.is_mesh_seat || strncmp(c.agent, "/lumanet-", 9) == 0)) live++;
  }
  return live;
}

// Does nothing, and reports nothing, when no sync thread runs or a mesh link is already up.
void engine_crawl_start(void) {
  {
    std::lock_guard<std::mutex> hold(g.mutex);
    if (!g.running) return;
  }
  if (idx_self_seed || mesh_links_live() != 0) return;
  g.crawl_req = 1;
  poke();
}

void engine_crawl_stop(void) {
  g.crawl_req = 0;
  // Returns without waiting; engine_crawl_busy stays nonzero until idx_crawl has noticed the abort
  // and returned.
  g.crawl_abort = 1;
}

int engine_crawl_busy(void) { return g.crawl_req || g.crawling; }

/* ---- Watching and re-walking ------------------------------------------------- */

int engine_watch(const char *db_path, const uint8_t h160[20]) {
  if (!db_path || !h160) return 0;
  idx_db *d = idx_db_open(db_path);
  if (!d) return 0;
  int ok = idx_db_watch_add(d, h160);
  idx_db_close(d);
  return ok;
}

int engine_rewalk(const char *coin, const char *db_path, int64_t from, int64_t *walk_from, int64_t *walk_to) {
  int64_t a = 0, b = 0;
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(g.mutex);
    queued = g.running && db_path && strcmp(db_path, g.db) == 0;
  }
  // For a queued request, 1 means only that it was handed over: the rewind comes later and its
  // outcome does not reach this caller.
  int ok = 1;
  if (queued) {
    /* The range is read before the request is queued: once it is, the
    ** sync thread may rewind at any moment, and a position read after
    ** that would report a walk ending below where it began. */
    const idx_coin *c = idx_coin_find(g.coin);
    uint8_t tip[32];
    idx_db *d = reader();
    idx_coin row;
    if (c) idx_db_coin(d, c, &row);
    a = std::max<int64_t>(from, c ? row.checkpoint_height + 1 : 0);
    if (!d || !idx_db_load_sync(d, &b, tip)) b = 0;
    /* The sync thread owns the index while it runs: it rewinds between passes. */
    g.rewalk_req = from < 0 ? -1 : from;
    poke();
  } else {
    // Here the rewind happens on the calling thread, and the heights and result are those of the
    // finished rewind.
    ok = rewalk_now(coin, db_path, from, &a, &b);
  }
  if (walk_from) *walk_from = a;
  if (walk_to) *walk_to = b;
  return ok;
}

int engine_watch_key(const char *coin, const char *db_path, const uint8_t h160[20], int known_key, int64_t from,
                     int64_t *walk_from, int64_t *walk_to) {
  if (walk_from) *walk_from = 0;
  if (walk_to) *walk_to = 0;
  if (!db_path || !h160) return 0;
  idx_db *d = idx_db_open(db_path);
  if (!d) return 0;
  uint8_t list[IDX_DB_WATCH_MAX][20];
  // Read before the key is added, since afterwards a new key could not be told from one already
  // watched.
  int n = idx_db_watch_list(d, list, IDX_DB_WATCH_MAX);
  bool known = false;
  for (int i = 0; i < n; i++) known = known || memcmp(list[i], h160, 20) == 0;
  if (!known && n >= IDX_DB_WATCH_MAX)
    fprintf(stderr, "sync: the watch list holds %d keys already \xe2\x80\x94 this key's outputs will not be recorded\n", n);
  int added = idx_db_watch_add(d, h160);
  // Closed first, because engine_rewalk may open the same database again to write to it.
  idx_db_close(d);
  if (!added) {
    fprintf(stderr, "sync: cannot record the watch on %s\n", db_path);
    return 0;
  }
  if (from >= 0 || (!known && known_key)) return engine_rewalk(coin, db_path, from, walk_from, walk_to);
  return 1;
}

/* ---- Queries ------------------------------------------------------------------ */

static void add_value(void *ctx, const uint8_t *, uint32_t, int64_t value, int64_t) { *(int64_t *)ctx += value; }

// 0 can also mean that the database could not be opened.
int64_t engine_balance(const uint8_t h160[20]) {
  idx_db *d = reader();
  int64_t sum = 0;
  if (d && h160) idx_db_utxos(d, h160, add_value, &sum);
  return sum;
}

namespace {
// Collects the key's confirmed unspent outputs first, then serves as the lookup table while the
// pool is scanned.
struct incoming_ctx {
  const uint8_t *h160;
  std::vector<std::array<uint8_t, 36>> mine; /* txid, then index LE; sorted */
  int64_t sum = 0;
};

void note_outpoint(void *ctx, const uint8_t txid[32], uint32_t vout, int64_t, int64_t) {
  std::array<uint8_t, 36> op;
  memcpy(op.data(), txid, 32);
  // scan_pool_tx must build its 36 bytes in the same way, or the search would miss. An index of
  // 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; i++) op[32 + i] = (uint8_t)(vout >> (8 * i));
  ((incoming_ctx *)ctx)->mine.push_back(op);
}

void scan_pool_tx(void *ctx, const mempool_entry *, const uint8_t *raw, size_t len) {
  auto *c = (incoming_ctx *)ctx;
  idx_tx tx;
  if (!idx_tx_parse(raw, len, &tx)) return;
  // Inputs are checked before any output is counted: a transaction spending one of our outputs is
  // dropped whole, so its change does not show up as incoming value.
  for (int i = 0; i < tx.n_inputs; i++) {
    std::array<uint8_t, 36> op;
    memcpy(op.data(), tx.inputs[i].prev_txid, 32);
    for (int k = 0; k < 4; k++) op[32 + k] = (uint8_t)((uint32_t)tx.inputs[i].prev_index >> (8 * k));
    if (std::binary_search(c->mine.begin(), c->mine.end(), op)) return; /* our own spend */
  }
  for (int i = 0; i < tx.n_outputs; i++) {
    uint8_t h[20];
    int type;
    const idx_txout &o = tx.outputs[i];
    if (idx_script_payee(o.script, o.script_len, h, &type) && type == 0 && memcmp(h, c->h160, 20) == 0)
      c->sum += o.value;
  }
}
}  // namespace

int64_t engine_incoming(const uint8_t h160[20]) {
  idx_db *d = reader();
  if (!d || !h160) return 0;
  incoming_ctx c;
  c.h160 = h160;
  idx_db_utxos(d, h160, note_outpoint, &c);
  // The binary search in scan_pool_tx needs this order.
  std::sort(c.mine.begin(), c.mine.end());
  mempool_scan(scan_pool_tx, &c);
  return c.sum;
}

namespace {
struct owned_ctx {
  engine_name *out;
  int cap, n;
};
void take_owned(void *ctx, const char *name, int64_t lease, int st) {
  auto *c = (owned_ctx *)ctx;
  // Names beyond `cap` are dropped without notice.
  if (c->n < c->cap) fill_name(&c->out[c->n++], name, st, lease);
}
}  // namespace

int engine_my_names(const uint8_t h160[20], engine_name *out, int cap) {
  idx_db *d = reader();
  if (!d || !h160 || !out || cap <= 0) return 0;
  char hex[41];
  idx_bytes_to_hex(h160, 20, hex);
  owned_ctx c{out, cap, 0};
  idx_db_owned(d, hex, take_owned, &c);
  for (int i = 0; i < c.n; i++) {
    memcpy(out[i].owner, h160, 20);
    // idx_db_owned supplies only name, lease and state. The remaining fields need a second lookup,
    // spared for state 0, whose entries keep zeros there.
    if (out[i].st == 0) continue;
    idx_name_row r;
    if (!idx_db_name_row(d, out[i].name, &r)) continue;
    out[i].price = r.price;
    out[i].offer_expiry = r.offer_expiry;
    out[i].reserve_expiry = r.reserve_expiry;
    memcpy(out[i].buyer, r.buyer, 20);
  }
  return c.n;
}

int engine_market_mine(const uint8_t h160[20], engine_name *out, int cap) {
  idx_db *d = reader();
  if (!d || !h160 || !out || cap <= 0) return 0;
  sql_owned q(d->db, "SELECT name,st,lease_expiry,price,offer_expiry,reserve_expiry FROM names WHERE buyer=? ORDER BY name");
  q.blob(1, h160, 20);
  int n = 0;
  while (n < cap && q.row()) {
    int st = (int)q.col_i64(1);
    // Filtered here rather than by the query; skipped rows do not use up `cap`, as `n` grows only
    // for kept ones.
    if (st != 2 && st != 3) continue;
    engine_name *e = &out[n++];
    fill_name(e, q.col_text(0), st, q.col_i64(2));
    e->price = q.col_i64(3);
    e->offer_expiry = q.col_i64(4);
    e->reserve_expiry = q.col_i64(5);
    memcpy(e->buyer, h160, 20);
  }
  return n;
}

int engine_listings(engine_name *out, int cap) {
  idx_db *d = reader();
  if (!d || !out || cap <= 0) return 0;
  sql_owned q(d->db, "SELECT name,st,lease_expiry,price,offer_expiry,reserve_expiry,buyer,owner FROM names WHERE st IN (?,?) ORDER BY price DESC, name");
  q.i64(1, 1).i64(2, 3);
  int n = 0;
  while (n < cap && q.row()) {
    engine_name *e = &out[n++];
    fill_name(e, q.col_text(0), (int)q.col_i64(1), q.col_i64(2));
    e->price = q.col_i64(3);
    e->offer_expiry = q.col_i64(4);
    e->reserve_expiry = q.col_i64(5);
    blob20(q, 6, e->buyer);
    blob20(q, 7, e->owner);
  }
  return n;
}

int engine_name_lookup(const char *name, uint8_t owner[20], int *st) {
  idx_db *d = reader();
  if (!d || !name) return 0;
  idx_name_row r;
  if (!idx_db_name_row(d, name, &r)) return 0;
  if (owner) {
    // The caller asked for a 20-byte owner and this owner is of another type: -1, with *st left
    // unset. With a null `owner` the type is not tested and the name counts as found.
    if (r.owner_type != 0) return -1;
    memcpy(owner, r.owner, 20);
  }
  if (st) *st = r.st;
  return 1;
}

int engine_peers(engine_peer *out, int cap, int *total, int *own) {
  idx_db *d = reader();
  if (total) *total = 0;
  if (own) *own = 0;
  if (!d) return 0;
  if (total || own) {
    // Counted over the whole table, whatever `cap` allows in the list; a caller wanting only the
    // totals may pass a null `out`. Rows without an agent give NULL, which sum skips.
    sql_owned q(d->db, "SELECT count(*), sum(agent LIKE '/lumanet-%') FROM peers");
    if (q.row()) {
      if (total) *total = (int)q.col_i64(0);
      if (own) *own = (int)q.col_i64(1);
    }
  }
  if (!out || cap <= 0) return 0;
  sql_owned q(d->db,
              "SELECT addr, ifnull(agent,''), last_seen, ifnull(last_good,0),       ifnull(dnet,0) FROM peers WHERE "
              "agent LIKE '/lumanet-%' OR ifnull(dnet,0) = 1 ORDER BY (agent LIKE '/lumanet-%') DESC,          "
              "max(ifnull(last_good,0), last_seen) DESC LIMIT ?");
  q.i64(1, cap);
  int n = 0;
  while (n < cap && q.row()) {
    engine_peer *p = &out[n++];
    copy_str(p->addr, sizeof p->addr, q.col_text(0));
    copy_str(p->agent, sizeof p->agent, q.col_text(1));
    p->last_seen = q.col_i64(2);
    p->last_good = q.col_i64(3);
    p->dnet = (int)q.col_i64(4);
  }
  return n;
}

// The output must also belong to h160. 0 covers spent, unknown and an unavailable database alike.
int engine_outpoint_unspent(const uint8_t h160[20], const uint8_t txid[32], uint32_t vout) {
  idx_db *d = reader();
  if (!d || !h160 || !txid) return 0;
  sql_owned q(d->db, "SELECT 1 FROM utxos WHERE txid=? AND vout=? AND h160=? AND spent_height IS NULL");
  q.blob(1, txid, 32).i64(2, vout).blob(3, h160, 20);
  return q.row() ? 1 : 0;
}

int engine_utxos(const uint8_t h160[20], engine_utxo_cb cb, void *ctx) {
  idx_db *d = reader();
  if (!d || !h160) return 0;
  return idx_db_utxos(d, h160, cb, ctx);
}

int64_t fee_quote_at(idx_db *d, int64_t height) {
  if (!d) return FEE_FALLBACK;
  sql_owned q(d->db, "SELECT coinbase, bytes FROM blocks WHERE height <= ?1 ORDER BY height DESC LIMIT ?2");
  if (!q) return FEE_FALLBACK;
  q.i64(1, height).i64(2, (int64_t)FEE_WINDOW);
  std::vector<uint64_t> cb, bytes;
  // The two vectors stay parallel, newest block first. A short chain gives fewer than FEE_WINDOW
  // entries, and the size passed on says how many.
  while (q.row()) {
    cb.push_back(q.col_u64(0));
    bytes.push_back(q.col_u64(1));
  }
  return (int64_t)fee_estimate(cb.data(), bytes.data(), cb.size(), (uint64_t)SUBSIDY);
}

void engine_status(engine_status_t *out) {
  if (!out) return;
  // The early returns below rely on this: without a database or a synced tip, the remaining fields
  // stay 0.
  memset(out, 0, sizeof *out);
  {
    std::lock_guard<std::mutex> hold(g.mutex);
    out->running = g.running;
    out->syncing = g.syncing;
    out->last_rc = g.last_rc;
    out->passes = g.passes;
    out->good_passes = g.good_passes;
  }
  out->peer_height = idx_sync_peer_height.load();
  uint8_t dg[32];
  // 8 bytes make 16 hex digits, which with the NUL fill digest[17].
  if (idx_last_digest(dg)) idx_bytes_to_hex(dg, 8, out->digest);
  idx_db *d = reader();
  if (!d) return;
  out->db_ok = 1;
  if (g_act < 0) g_act = idx_db_get_activation(d, 0);
  out->activation = g_act;
  int64_t tip;
  uint8_t hash[32];
  if (!idx_db_load_sync(d, &tip, hash)) return;
  out->height = tip;
  // Warming the oracle and reading the fee window is repeated only when the tip has moved. The
  // rent rate is taken at tip + 1, the next block.
  if (tip != g_rate_h) {
    rent_oracle_ptr o(oracle_new());
    oracle_set_subsidy(o.get(), (uint64_t)idx_db_get_subsidy(d, SUBSIDY));
    idx_db_oracle_warm_for(d, o.get(), tip + 1);
    int64_t now = 0, rate = 0;
    oracle_for_height(o.get(), tip + 1, &now, &rate);
    g_rate = rate;
    g_fee = fee_quote_at(d, tip);
    g_rate_h = tip;
  }
  out->rent_rate = g_rate;
  out->rent_year = 13 * g_rate;
  out->fee = g_fee;
  int64_t to = meta_i64(d, "rewalk_to", 0);
  // The mark needs no deleting: with 9000 stored and a tip of 7000 it reports 9000, and once the
  // tip reaches 9000 it reports 0.
  out->rewalk_to = to > tip ? to : 0;
}

int engine_sync_once(const char *coin, const char *db_path, const char *seeds) {
  {
    std::lock_guard<std::mutex> hold(g.mutex);
    if (g.running) return -1; /* the sync thread owns the index */
    // sync_pass clears this again when the pass ends.
    g.syncing = 1;
  }
  engine_use(coin, db_path);
  copy_str(g.seeds, sizeof g.seeds, seeds && *seeds ? seeds : "auto");
  idx_sync_stop = 0;
  return sync_pass();
}

int64_t engine_stored_peer_height(void) {
  idx_db *d = reader();
  return d ? idx_db_get_peer_height(d) : 0;
}

int engine_caught_up(const engine_status_t *s, char *why, size_t cap) {
  // Tested before the heights, because a peer height still at 0 would pass the lag test with no
  // peer heard.
  if (s->good_passes <= 0) {
    snprintf(why, cap, s->passes > 0 ? "no peer answered a sync since start" : "the first sync has not finished");
    return 0;
  }
  if (s->peer_height > s->height + SWL_CATCHUP_LAG) {
    snprintf(why, cap, "the index is at height %lld, its peers at %lld", (long long)s->height,
             (long long)s->peer_height);
    return 0;
  }
  if (why && cap) why[0] = 0;
  return 1;
}
