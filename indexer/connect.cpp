/*
** Block connection and rollback-and-replay.
*/
#include "indexer/connect.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/chain.h"
#include "indexer/mempool.h"
#include "core/par.h"
#include "indexer/serve_store.h"
#include "names/attrib.h"
#include "names/digest.h"
#include "names/oracle.h"
#include "names/state.h"

/*
** Crash tests stop a run at a point chosen by its progress, not by the
** clock: with LUMANET_TEST_KILL_AFTER=N set, the process kills itself as
** the N-th block (connected or replayed) begins folding.
*/
static void test_kill_point(void) {
  static const long limit = [] {
    const char *e = getenv("LUMANET_TEST_KILL_AFTER");
    return e ? strtol(e, nullptr, 10) : 0L;
  }();
  static std::atomic<long> seen{0};
  if (limit > 0 && ++seen >= limit) raise(SIGKILL);
}

static int watched(const connect_ctx *c, const uint8_t h[20]) {
  for (int i = 0; i < c->n_watch; i++)
    if (memcmp(c->watch[i], h, 20) == 0) return 1;
  return 0;
}

/* The wallet's outputs and spends in one transaction. */
static void note_watched(connect_ctx *c, const idx_tx *tx) {
  if (!c->db || c->n_watch == 0) return;
  /* Coinbase outputs mature only after 100 blocks; the wallet needs to know. */
  int coinbase = tx->n_inputs == 1 && (uint32_t)tx->inputs[0].prev_index == 0xffffffffu;
  for (int i = 0; i < tx->n_outputs; i++) {
    uint8_t h[20];
    int type;
    const idx_txout *o = &tx->outputs[i];
    if (idx_script_payee(o->script, o->script_len, h, &type) && type == IDX_OWNER_P2PKH && watched(c, h)) {
      if (!idx_db_utxo_put(c->db, tx->txid, (uint32_t)o->index, h, o->value, c->height, coinbase)) c->db_failed = 1;
      c->watched = 1;
    }
  }
  for (int i = 0; i < tx->n_inputs; i++) {
    const idx_txin *in = &tx->inputs[i];
    if ((uint32_t)in->prev_index == 0xffffffffu) continue;
    if (idx_db_utxo_spend(c->db, in->prev_txid, (uint32_t)in->prev_index, c->height) > 0) c->watched = 1;
  }
}

struct tx_slice {
  const uint8_t *raw;
  size_t len;
};

static void keep_slice(void *ctx, const idx_tx *tx, uint32_t) {
  ((std::vector<tx_slice> *)ctx)->push_back({tx->raw, (size_t)tx->raw_len});
}

/* Per-thread scratch of the block being folded: one view per transaction. */
struct block_scratch {
  std::vector<tx_slice> txs;
  std::vector<sm_tx> views;
  std::vector<uint8_t> is_action;
};
static thread_local block_scratch g_block;

/*
** Begins the block's height and folds its transactions; 0 when it does not
** parse, and then nothing has been applied. The views (with their signature
** checks, the expensive part) are built for all transactions at once on
** the pool's threads; they are then folded one by one in block order.
*/
enum { VIEW_CHUNK = 64, VIEW_KEEP_CARRIERS = 8 };

/* Begins the block's height in the name state with the oracle's values. */
static void begin_height(connect_ctx *c, int64_t height) {
  c->height = height;
  int64_t now, rate;
  oracle_for_height(c->oracle, height, &now, &rate);
  sm_begin_block(c->state, height, now, rate);
  c->watched = 0;
}

/* Folds one transaction in block order: its action (when its view is
** one), the wallet's outputs and spends, the mempool's confirmation. */
static void fold_tx(connect_ctx *c, const sm_tx *view, bool is_action, const tx_slice &sl) {
  if (is_action) {
    sm_apply_tx(c->state, view);
    c->actions++;
  }
  bool watch = c->db && c->n_watch, pool = mempool_count() > 0;
  idx_tx tx;
  if ((watch || pool) && idx_tx_parse(sl.raw, sl.len, &tx)) {
    if (watch) note_watched(c, &tx);
    if (pool) mempool_on_confirmed_tx(tx.txid, &tx); /* and its double spends leave */
  }
}

static int fold_block(connect_ctx *c, int64_t height, const uint8_t *raw, size_t len, idx_block_info *info) {
  test_kill_point();
  block_scratch &b = g_block;
  b.txs.clear();
  if (!idx_parse_block(raw, len, info, keep_slice, &b.txs)) return 0;
  begin_height(c, height);
  b.views.resize(VIEW_CHUNK);
  /* In chunks, so that a block of many transactions holds few views. */
  for (size_t base = 0; base < b.txs.size(); base += VIEW_CHUNK) {
    size_t n = std::min<size_t>(VIEW_CHUNK, b.txs.size() - base);
    b.is_action.assign(n, 0);
    idx_par_for(n, [&b, base](size_t i) {
      idx_tx t;
      const tx_slice &sl = b.txs[base + i];
      if (idx_tx_parse(sl.raw, sl.len, &t)) b.is_action[i] = (uint8_t)idx_adapt_view(&t, (uint32_t)(base + i), &b.views[i]);
    });
    for (size_t i = 0; i < n; i++) {
      fold_tx(c, &b.views[i], b.is_action[i], b.txs[base + i]);
      if (b.views[i].carriers.capacity() > VIEW_KEEP_CARRIERS) sm_tx_free(&b.views[i]);
    }
  }
  return 1;
}

/* ---- Blocks prepared ahead of their fold ---------------------------------- */

struct connect_prep {
  std::vector<uint8_t> raw;
  idx_block_info info;
  int parsed = 0;
  std::vector<tx_slice> txs;
  std::vector<sm_tx> views;
  std::vector<uint8_t> is_action;
};

connect_prep *connect_prep_new(void) { return new connect_prep; }

void connect_prep_free(connect_prep *p) {
  if (!p) return;
  for (sm_tx &v : p->views) sm_tx_free(&v);
  delete p;
}

int connect_prep_fill(connect_prep *p, const uint8_t *raw, size_t len) {
  p->raw.assign(raw, raw + len);
  p->txs.clear();
  p->parsed = idx_parse_block(p->raw.data(), p->raw.size(), &p->info, keep_slice, &p->txs);
  if (!p->parsed) return 0;
  size_t n = p->txs.size();
  if (p->views.size() < n) p->views.resize(n);
  p->is_action.assign(n, 0);
  idx_tx t;
  for (size_t i = 0; i < n; i++)
    if (idx_tx_parse(p->txs[i].raw, p->txs[i].len, &t)) p->is_action[i] = (uint8_t)idx_adapt_view(&t, (uint32_t)i, &p->views[i]);
  return 1;
}

/* Folds a prepared block's views in block order, with the watched outputs
** and the mempool's confirmations, as fold_block does. */
static int fold_prepared(connect_ctx *c, int64_t height, connect_prep *p) {
  test_kill_point();
  if (!p->parsed) return 0;
  begin_height(c, height);
  for (size_t i = 0; i < p->txs.size(); i++) fold_tx(c, &p->views[i], p->is_action[i], p->txs[i]);
  return 1;
}

static int record_block(connect_ctx *c, int64_t height, const uint8_t *raw, size_t len, const idx_block_info &info,
                        int actions_before, uint64_t lapses_before);

int connect_prepared(connect_ctx *c, int64_t height, connect_prep *p) {
  int actions_before = c->actions;
  uint64_t lapses_before = c->state->counters[SM_CTR_LAPSE];
  if (!fold_prepared(c, height, p)) {
    fprintf(stderr, "block %lld malformed\n", (long long)height);
    return 0;
  }
  return record_block(c, height, p->raw.data(), p->raw.size(), p->info, actions_before, lapses_before);
}

int connect_block(connect_ctx *c, int64_t height, const uint8_t *raw, size_t len) {
  int actions_before = c->actions;
  uint64_t lapses_before = c->state->counters[SM_CTR_LAPSE];
  idx_block_info info;
  if (!fold_block(c, height, raw, len, &info)) {
    fprintf(stderr, "block %lld malformed\n", (long long)height);
    return 0;
  }
  return record_block(c, height, raw, len, info, actions_before, lapses_before);
}

/* The oracle's record and the block's rows, once its transactions folded. */
static int record_block(connect_ctx *c, int64_t height, const uint8_t *raw, size_t len, const idx_block_info &info,
                        int actions_before, uint64_t lapses_before) {
  oracle_record(c->oracle, height, info.time, (uint64_t)info.coinbase_value, (uint64_t)info.tx_bytes);
  if (!c->db) return 1;
  bool folded = c->actions != actions_before;
  bool ok = !c->db_failed &&
            idx_db_block_put(c->db, height, info.hash, info.time, (uint64_t)info.coinbase_value,
                             (uint64_t)info.tx_bytes, info.bits) &&
            (!(folded || c->watched) || idx_db_rawblock_put(c->db, height, raw, len)) &&
            (!(folded || c->state->counters[SM_CTR_LAPSE] != lapses_before) ||
             idx_db_epochs_update(c->db, c->state, height)) &&
            idx_db_save_sync(c->db, height, info.hash);
  if (!ok) {
    /* The name state already holds the block: only rolling back the
    ** whole batch (and reloading) makes memory and disk agree again. */
    c->db_failed = 1;
    fprintf(stderr, "block %lld: index write failed: %s\n", (long long)height, idx_db_errmsg(c->db));
    return 0;
  }
  if (c->store) serve_store_put(c->store, height, info.hash, raw, raw, len);
  return 1;
}

/* ---- Rollback and replay -------------------------------------------------- */

struct replay_ctx {
  connect_ctx c;
  int64_t last;
};

/* Every stored height is begun, so leases, offers and commitments run out
** at the same heights as in a fold that never rolled back. */
static int replay_height(void *ctx, int64_t height, const uint8_t *raw, size_t len) {
  auto *r = (replay_ctx *)ctx;
  connect_ctx *c = &r->c;
  int actions_before = c->actions;
  uint64_t lapses_before = c->state->counters[SM_CTR_LAPSE];
  idx_block_info info;
  if (raw) {
    if (!fold_block(c, height, raw, len, &info)) return 0;
  } else {
    int64_t now, rate;
    oracle_for_height(c->oracle, height, &now, &rate);
    c->height = height;
    sm_begin_block(c->state, height, now, rate);
  }
  if ((c->actions != actions_before || c->state->counters[SM_CTR_LAPSE] != lapses_before) &&
      !idx_db_epochs_update(c->db, c->state, height))
    return 0;
  r->last = height;
  return 1;
}

int idx_sync_rollback(sm_state **state, idx_db *db, rent_oracle *oracle, int64_t activation, int64_t h,
                      const uint8_t fallback_hash[32]) {
  int own = !idx_db_in_txn(db);
  if (own && !idx_db_begin(db)) return 0;
  if (!idx_db_block_prune_above(db, h)) {
    if (own) idx_db_rollback(db);
    return 0;
  }
  oracle_rollback(oracle, h + 1);
  sm_state *fresh = sm_new(activation);
  replay_ctx r;
  memset(&r.c, 0, sizeof r.c);
  r.c.state = fresh;
  r.c.db = db;
  r.c.oracle = oracle;
  r.c.n_watch = idx_db_watch_list(db, r.c.watch, IDX_DB_WATCH_MAX);
  r.last = -1;
  bool ok = idx_db_block_walk(db, h, replay_height, &r) >= 0;
  if (ok) {
    fresh->height = h;
    uint8_t hash[32];
    if (!idx_db_block_get(db, h, hash)) memcpy(hash, fallback_hash, 32);
    ok = idx_db_save_sync(db, h, hash) && idx_db_project(db, fresh);
  }
  if (own) {
    if (ok) ok = idx_db_commit(db);
    if (!ok) idx_db_rollback(db);
  }
  if (!ok) {
    sm_free(fresh);
    return 0;
  }
  sm_free(*state);
  *state = fresh;
  return 1;
}

namespace {
std::mutex g_digest_mu;
uint8_t g_digest[32];
int g_digest_set = 0;
}  // namespace

int idx_last_digest(uint8_t out[32]) {
  std::lock_guard<std::mutex> hold(g_digest_mu);
  if (g_digest_set) memcpy(out, g_digest, 32);
  return g_digest_set;
}

void print_digest(sm_state *s) {
  uint8_t d[32], e[32];
  char dh[65], eh[65];
  sm_state_digest(s, d);
  {
    std::lock_guard<std::mutex> hold(g_digest_mu);
    memcpy(g_digest, d, 32);
    g_digest_set = 1;
  }
  sm_state_ecmh(s, e);
  idx_bytes_to_hex(d, 32, dh);
  idx_bytes_to_hex(e, 32, eh);
  printf("state_digest %s\nstate_ecmh   %s\n", dh, eh);
}
