/*
** The process-wide transaction pool: entries in 8192 txid buckets, their
** spent outpoints in 8192 outpoint buckets, a ring of recently offered
** txids, and the totals that bound the pool. One mutex guards all of it.
**
** Entries own their raw bytes and their outpoint nodes; a bucket owns the
** chain of entries hashed to it. Outpoint nodes are linked both ways so an
** entry leaves the spent-outpoint index without walking its buckets, which
** a peer could otherwise fill with colliding outpoints.
*/
#include "indexer/mempool.h"
#include "core/reason.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "core/chain.h"

namespace {

enum { BUCKET_MASK = MEMPOOL_BUCKETS - 1, SEEN_BUCKETS = 4096, SEEN_MASK = SEEN_BUCKETS - 1 };

/*
** Seen ring with its own small hash index: the serve loop asks about every
** txid of every `inv`, and a linear walk of 4096 ids per question would let
** a long `inv` cost far more than it is worth.
*/
struct seen_ring {
  uint8_t ids[MEMPOOL_SEEN_RING][32];
  int32_t head[SEEN_BUCKETS]; /* first slot of each bucket, -1 when none */
  int32_t next[MEMPOOL_SEEN_RING];
  int32_t used, pos;
};

struct pool_state {
  std::mutex mu;
  std::unique_ptr<mempool_entry> tx_buckets[MEMPOOL_BUCKETS];
  mempool_spend *spend_buckets[MEMPOOL_BUCKETS];
  seen_ring seen;
  std::atomic<int> count{0};
  size_t bytes = 0;
  uint64_t seq = 0;

  pool_state();
};

/* Created on first use and never destroyed: a serve or sync thread still in
** the pool while the process exits must not meet a destroyed mutex. */
pool_state &pool() {
  static pool_state *g_pool = new pool_state();
  return *g_pool;
}

unsigned seen_bucket(const uint8_t txid[32]) { return ((unsigned)txid[0] | (unsigned)txid[1] << 8) & SEEN_MASK; }

void seen_clear(seen_ring *r) {
  for (int32_t &h : r->head) h = -1;
  r->used = 0;
  r->pos = 0;
}

int seen_find(const seen_ring *r, const uint8_t txid[32]) {
  for (int32_t i = r->head[seen_bucket(txid)]; i >= 0; i = r->next[i])
    if (memcmp(r->ids[i], txid, 32) == 0) return 1;
  return 0;
}

void seen_add(seen_ring *r, const uint8_t txid[32]) {
  if (seen_find(r, txid)) return;
  int32_t slot = r->pos;
  if (slot < r->used) { /* overwrite the oldest: unlink it first */
    int32_t *link = &r->head[seen_bucket(r->ids[slot])];
    while (*link != slot) link = &r->next[*link];
    *link = r->next[slot];
  } else {
    r->used++;
  }
  memcpy(r->ids[slot], txid, 32);
  unsigned b = seen_bucket(txid);
  r->next[slot] = r->head[b];
  r->head[b] = slot;
  r->pos = (slot + 1) % MEMPOOL_SEEN_RING;
}

pool_state::pool_state() {
  for (mempool_spend *&b : spend_buckets) b = nullptr;
  seen_clear(&seen);
}

/* Entries are released one at a time: a bucket chain can be thousands long
** and recursive destruction would spend a stack frame per entry. */
void clear_entries(pool_state *p) {
  for (mempool_spend *&b : p->spend_buckets) b = nullptr;
  for (auto &head : p->tx_buckets)
    while (head) {
      std::unique_ptr<mempool_entry> rest = std::move(head->next);
      head = std::move(rest);
    }
  p->count.store(0);
  p->bytes = 0;
}

mempool_entry *find_entry(pool_state *p, const uint8_t txid[32]) {
  for (mempool_entry *e = p->tx_buckets[mempool_txid_bucket(txid)].get(); e; e = e->next.get())
    if (memcmp(e->txid, txid, 32) == 0) return e;
  return nullptr;
}

mempool_spend *find_spend(pool_state *p, const uint8_t op[36]) {
  for (mempool_spend *s = p->spend_buckets[mempool_outpoint_bucket(op)]; s; s = s->next)
    if (memcmp(s->outpoint, op, 36) == 0) return s;
  return nullptr;
}

void outpoint_of(const idx_txin *in, uint8_t op[36]) {
  memcpy(op, in->prev_txid, 32);
  uint32_t idx = (uint32_t)in->prev_index;
  for (int k = 0; k < 4; k++) op[32 + k] = (uint8_t)(idx >> (8 * k));
}

/* Unlinks an entry from both indexes and frees it. */
void remove_entry(pool_state *p, mempool_entry *e) {
  for (int32_t i = 0; i < e->n_spends; i++) {
    mempool_spend *s = &e->spends[i];
    if (s->prev) s->prev->next = s->next;
    else p->spend_buckets[s->bucket] = s->next;
    if (s->next) s->next->prev = s->prev;
  }
  std::unique_ptr<mempool_entry> *link = &p->tx_buckets[mempool_txid_bucket(e->txid)];
  while (link->get() != e) link = &(*link)->next;
  p->bytes -= e->len;
  p->count.fetch_sub(1);
  std::unique_ptr<mempool_entry> gone = std::move(*link);
  *link = std::move(gone->next);
}

/* Oldest by acceptance time, then by admission order. */
mempool_entry *oldest_entry(pool_state *p) {
  mempool_entry *best = nullptr;
  for (auto &head : p->tx_buckets)
    for (mempool_entry *e = head.get(); e; e = e->next.get())
      if (!best || e->accepted < best->accepted || (e->accepted == best->accepted && e->seq < best->seq)) best = e;
  return best;
}

}  // namespace

unsigned mempool_txid_bucket(const uint8_t txid[32]) {
  return ((unsigned)txid[0] | (unsigned)txid[1] << 8) & BUCKET_MASK;
}

/* FNV-1a kept to 16 bits at every step (from the 16-bit offset 0x9dc5). */
unsigned mempool_outpoint_bucket(const uint8_t op[36]) {
  uint32_t h = 0x9dc5;
  for (int i = 0; i < 36; i++) h = ((h ^ op[i]) * 16777619u) & 0xffffu;
  return h & BUCKET_MASK;
}

int mempool_accept(const uint8_t *raw, size_t len, uint8_t txid_out[32], char *reason, size_t cap) {
  pool_state &P = pool();
  if (txid_out) memset(txid_out, 0, 32);
  if (reason && cap) reason[0] = '\0';
  idx_tx tx;
  if (!txcheck_stateless_tx(raw, len, &tx, reason, cap)) {
    if (tx.raw) {
      std::lock_guard<std::mutex> lock(P.mu);
      seen_add(&P.seen, tx.txid);
    }
    return 0;
  }
  if (!tx.raw) return why_fail(reason, cap, "malformed tx");
  if (txid_out) memcpy(txid_out, tx.txid, 32);

  /* Everything that can fail for want of memory is allocated before the
  ** lock is taken and before any entry is evicted for room. */
  std::unique_ptr<mempool_entry> e(new (std::nothrow) mempool_entry());
  if (e) {
    e->raw.reset(new (std::nothrow) uint8_t[len]);
    e->spends.reset(new (std::nothrow) mempool_spend[(size_t)tx.n_inputs]);
  }
  if (!e || !e->raw || !e->spends) {
    std::lock_guard<std::mutex> lock(P.mu);
    seen_add(&P.seen, tx.txid);
    return why_fail(reason, cap, "out of memory");
  }
  memcpy(e->txid, tx.txid, 32);
  memcpy(e->raw.get(), raw, len);
  e->len = len;
  e->n_spends = tx.n_inputs;
  for (int32_t i = 0; i < tx.n_inputs; i++) {
    mempool_spend *s = &e->spends[i];
    outpoint_of(&tx.inputs[i], s->outpoint);
    s->bucket = (uint16_t)mempool_outpoint_bucket(s->outpoint);
    s->owner = e.get();
    s->prev = s->next = nullptr;
  }

  std::lock_guard<std::mutex> lock(P.mu);
  seen_add(&P.seen, tx.txid);
  if (find_entry(&P, tx.txid)) return why_fail(reason, cap, "already in pool");
  for (int32_t i = 0; i < e->n_spends; i++)
    if (find_spend(&P, e->spends[i].outpoint)) return why_fail(reason, cap, "conflicting input (double-spend)");
  while (P.count.load() > 0 &&
         (P.count.load() >= MEMPOOL_MAX_ENTRIES || P.bytes + len > (size_t)MEMPOOL_MAX_BYTES))
    remove_entry(&P, oldest_entry(&P));

  e->accepted = (int64_t)time(nullptr);
  e->seq = ++P.seq;
  for (int32_t i = 0; i < e->n_spends; i++) {
    mempool_spend *s = &e->spends[i];
    s->next = P.spend_buckets[s->bucket];
    if (s->next) s->next->prev = s;
    P.spend_buckets[s->bucket] = s;
  }
  std::unique_ptr<mempool_entry> *head = &P.tx_buckets[mempool_txid_bucket(e->txid)];
  e->next = std::move(*head);
  *head = std::move(e);
  P.bytes += len;
  P.count.fetch_add(1);
  return 1;
}

int mempool_has(const uint8_t txid[32]) {
  pool_state &P = pool();
  std::lock_guard<std::mutex> lock(P.mu);
  return find_entry(&P, txid) != nullptr;
}

int mempool_seen(const uint8_t txid[32]) {
  pool_state &P = pool();
  std::lock_guard<std::mutex> lock(P.mu);
  return find_entry(&P, txid) != nullptr || seen_find(&P.seen, txid);
}

void mempool_note_seen(const uint8_t txid[32]) {
  pool_state &P = pool();
  std::lock_guard<std::mutex> lock(P.mu);
  seen_add(&P.seen, txid);
}

uint8_t *mempool_get_copy(const uint8_t txid[32], size_t *len) {
  pool_state &P = pool();
  if (len) *len = 0;
  std::lock_guard<std::mutex> lock(P.mu);
  const mempool_entry *e = find_entry(&P, txid);
  if (!e) return nullptr;
  auto *out = (uint8_t *)malloc(e->len);
  if (!out) return nullptr;
  memcpy(out, e->raw.get(), e->len);
  if (len) *len = e->len;
  return out;
}

void mempool_on_confirmed_tx(const uint8_t txid[32], const idx_tx *tx) {
  pool_state &P = pool();
  std::lock_guard<std::mutex> lock(P.mu);
  if (mempool_entry *e = find_entry(&P, txid)) remove_entry(&P, e);
  if (!tx) return;
  for (int32_t i = 0; i < tx->n_inputs; i++) {
    uint8_t op[36];
    outpoint_of(&tx->inputs[i], op);
    /* Pool entries never share an outpoint, so at most one spends it. */
    if (mempool_spend *s = find_spend(&P, op)) remove_entry(&P, s->owner);
  }
}

int mempool_sweep(int64_t now) {
  pool_state &P = pool();
  std::lock_guard<std::mutex> lock(P.mu);
  int64_t cutoff = now - MEMPOOL_MAX_AGE;
  int removed = 0;
  for (auto &head : P.tx_buckets) {
    mempool_entry *e = head.get();
    while (e) {
      mempool_entry *next = e->next.get();
      if (e->accepted < cutoff) {
        remove_entry(&P, e);
        removed++;
      }
      e = next;
    }
  }
  return removed;
}

int mempool_txids(uint8_t (*out)[32], int max) {
  pool_state &P = pool();
  if (!out || max <= 0) return 0;
  std::lock_guard<std::mutex> lock(P.mu);
  int n = 0;
  for (auto &head : P.tx_buckets)
    for (const mempool_entry *e = head.get(); e && n < max; e = e->next.get()) memcpy(out[n++], e->txid, 32);
  return n;
}

void mempool_scan(mempool_scan_cb cb, void *ctx) {
  pool_state &P = pool();
  if (!cb) return;
  std::lock_guard<std::mutex> lock(P.mu);
  for (auto &head : P.tx_buckets)
    for (const mempool_entry *e = head.get(); e; e = e->next.get()) cb(ctx, e, e->raw.get(), e->len);
}

int mempool_count() { return pool().count.load(std::memory_order_relaxed); }

size_t mempool_bytes() {
  pool_state &P = pool();
  std::lock_guard<std::mutex> lock(P.mu);
  return P.bytes;
}

void mempool_reset() {
  pool_state &P = pool();
  std::lock_guard<std::mutex> lock(P.mu);
  clear_entries(&P);
  seen_clear(&P.seen);
}
