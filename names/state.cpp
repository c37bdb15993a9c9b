/*
** The name state: rows, pending commitments, the owners' mutation log and
** the per-block claim scratch, with the lookups the fold needs kept beside
** them so that no action scans every row:
**   - name -> row position (exact-name lookups);
**   - holder -> sorted names (an owner's name set, bitmap selection);
**   - a heap of (deadline, name) for the start-of-block housekeeping, where
**     a row's deadline is the earliest time at which a lease, offer or
**     reservation of it runs out. Entries go stale when a row changes; a
**     stale entry is recognised on pop and skipped.
** Row order in the array carries no meaning; every order-sensitive step
** sorts by name.
*/
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>

#include "names/fold_internal.h"
#include "names/state_index.h"

const char *const SM_COUNTER_NAMES[SM_N_COUNTERS] = {
    "claim_mint", "claim_displace", "waterfill_cap", "waterfill_forfeit", "reserve_win",
    "reserve_clamp", "settle_ok", "pay_ok", "trade_ok", "lapse",
    "release_name", "as_drop", "sell_ok", "sellto_ok"};

static std::atomic<int> g_reference{0};

void sm_set_reference_mode(int on) { g_reference = on; }
int sm_reference_mode(void) { return g_reference.load(std::memory_order_relaxed); }

sm_state *sm_new(int64_t activation) {
  sm_state *s = new sm_state();
  s->activation = activation;
  s->height = s->now = s->rate = 0;
  s->rows.reserve(16);
  s->muts.reserve(16);
  s->scratch.reserve(16);
  memset(s->counters, 0, sizeof s->counters);
  s->ix = new sm_state_index();
  return s;
}

void sm_free(sm_state *s) {
  if (!s) return;
  delete s->ix;
  delete s;
}

void sm_clear(sm_state *s) {
  s->rows.clear();
  s->commits.clear();
  s->muts.clear();
  s->scratch.clear();
  s->height = s->now = s->rate = 0;
  *s->ix = sm_state_index();
}

std::string sm_key(const char *name, size_t len) { return std::string(name, len); }

static std::string holder_key(const uint8_t h[20]) { return std::string((const char *)h, 20); }

/* ---- Name table ------------------------------------------------------------ */

static uint32_t name_tag(const char *name, size_t len) {
  uint64_t h = std::hash<std::string_view>{}(std::string_view(name, len));
  return (uint32_t)(h ^ (h >> 32));
}

static bool row_named(const sm_state *s, uint32_t row, const char *name, size_t len) {
  const sm_row &r = s->rows[row];
  return r.name_len == len && memcmp(r.name, name, len) == 0;
}

/* The slot holding the name, or -1. */
static long name_slot(const sm_state *s, const char *name, size_t len) {
  const sm_name_table &t = s->ix->by_name;
  if (t.slots.empty()) return -1;
  size_t mask = t.slots.size() - 1;
  uint32_t tag = name_tag(name, len);
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    const sm_name_slot &e = t.slots[i];
    if (!e.row_plus1) return -1;
    if (e.tag == tag && row_named(s, e.row_plus1 - 1, name, len)) return (long)i;
  }
}

static void name_place(sm_name_table *t, sm_name_slot e) {
  size_t mask = t->slots.size() - 1;
  size_t i = e.tag & mask;
  while (t->slots[i].row_plus1) i = (i + 1) & mask;
  t->slots[i] = e;
}

/* Files a new name at a row (the name is not in the table). */
static void name_insert(sm_state *s, const char *name, size_t len, uint32_t row) {
  sm_name_table &t = s->ix->by_name;
  if ((t.used + 1) * 10 > t.slots.size() * 7) {
    std::vector<sm_name_slot> old(std::max<size_t>(64, t.slots.size() * 2));
    old.swap(t.slots);
    for (const sm_name_slot &e : old)
      if (e.row_plus1) name_place(&t, e);
  }
  name_place(&t, sm_name_slot{row + 1, name_tag(name, len)});
  t.used++;
}

/* Empties slot i, moving later entries of its probe run back so that every
** entry stays reachable from its home slot. */
static void name_erase_slot(sm_name_table *t, size_t i) {
  size_t mask = t->slots.size() - 1;
  t->slots[i].row_plus1 = 0;
  t->used--;
  for (size_t j = (i + 1) & mask; t->slots[j].row_plus1; j = (j + 1) & mask) {
    size_t home = t->slots[j].tag & mask;
    /* Entry j may fill the hole at i unless its home lies in (i, j]. */
    bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    t->slots[i] = t->slots[j];
    t->slots[j].row_plus1 = 0;
    i = j;
  }
}

sm_row *sm_find_name(sm_state *s, const char *name, size_t len) {
  long i = name_slot(s, name, len);
  return i < 0 ? nullptr : &s->rows[s->ix->by_name.slots[(size_t)i].row_plus1 - 1];
}

const sm_row *sm_lookup(const sm_state *s, const char *name, size_t len) {
  return sm_find_name(const_cast<sm_state *>(s), name, len);
}

/* The hash160 whose name set holds the row: the seller while an offer is
** open, else the owner. Rows in an unknown state belong to no set. */
static const uint8_t *row_holder(const sm_row *r) {
  if (r->st == SM_OWNED) return r->owner;
  if (r->st >= SM_LISTED && r->st <= SM_RESERVED) return r->seller;
  return nullptr;
}

int64_t sm_row_deadline(const sm_row *r) {
  int64_t d = r->lease_expiry;
  if (r->st == SM_RESERVED) d = std::min(d, r->reserve_expiry);
  else if (r->st == SM_LISTED || r->st == SM_OFFERED) d = std::min(d, r->offer_expiry);
  return d;
}

void sm_row_clear_market(sm_row *r) {
  memset(r->seller, 0, 20);
  r->seller_type = 0;
  r->price = 0;
  r->offer_expiry = 0;
  memset(r->buyer, 0, 20);
  r->burn_leg = r->pay_leg = 0;
  r->reserve_expiry = 0;
}

static void unfile(sm_state *s, sm_row *r) {
  if (!r->filed) return;
  auto it = s->ix->by_holder.find(holder_key(r->filed_holder));
  if (it != s->ix->by_holder.end()) {
    it->second.erase(sm_key(r->name, r->name_len));
    if (it->second.empty()) s->ix->by_holder.erase(it);
  }
  r->filed = 0;
}

/* Empties a set; one that grew large (a whole table written once) gives
** its buckets back, since clearing costs as much as the buckets it keeps. */
static void reset_set(std::unordered_set<std::string> *set) {
  if (set->bucket_count() > 4096) std::unordered_set<std::string>().swap(*set);
  else set->clear();
}

void sm_mark_saved(sm_state *s) {
  s->ix->full = false;
  reset_set(&s->ix->dirty_rows);
  reset_set(&s->ix->dirty_muts);
  s->ix->commits_dirty = false;
}

void sm_mark_epochs_saved(sm_state *s) { reset_set(&s->ix->epoch_names); }

static void note_row(sm_state *s, const sm_row *r) {
  std::string key = sm_key(r->name, r->name_len);
  s->ix->epoch_names.insert(key);
  s->ix->dirty_rows.insert(std::move(key));
}

void sm_row_changed(sm_state *s, sm_row *r) {
  note_row(s, r);
  const uint8_t *h = row_holder(r);
  if (r->filed && (!h || memcmp(h, r->filed_holder, 20) != 0)) unfile(s, r);
  if (h && !r->filed) {
    s->ix->by_holder[holder_key(h)].insert(sm_key(r->name, r->name_len));
    memcpy(r->filed_holder, h, 20);
    r->filed = 1;
  }
  sm_row_queue(s, r);
}

/* A row needs one heap entry no later than its deadline. Pushing one at
** every change instead let the heap grow by an entry per action until the
** oldest came due (up to a year of actions), and with it the cost of every
** push: only an earlier deadline than the row's queued entry is pushed; an
** entry that comes due before the row does is re-pushed at the row's
** deadline then (sm_preblock). */
void sm_row_queue(sm_state *s, sm_row *r) {
  int64_t d = sm_row_deadline(r);
  if (r->queued && r->queued_at <= d) return;
  s->ix->deadlines.push(sm_deadline{d, sm_key(r->name, r->name_len)});
  r->queued = 1;
  r->queued_at = d;
}

sm_row *sm_add_name(sm_state *s, const char *name, size_t len) {
  if (len > SM_NAME_MAX) len = SM_NAME_MAX;
  s->rows.emplace_back();
  sm_row *r = &s->rows.back();
  memset(r, 0, sizeof *r);
  memcpy(r->name, name, len);
  r->name_len = (uint8_t)len;
  name_insert(s, r->name, r->name_len, (uint32_t)(s->rows.size() - 1));
  note_row(s, r);
  return r;
}

void sm_remove_name(sm_state *s, sm_row *r) {
  note_row(s, r);
  unfile(s, r);
  size_t pos = (size_t)(r - s->rows.data());
  long slot = name_slot(s, r->name, r->name_len);
  if (slot >= 0) name_erase_slot(&s->ix->by_name, (size_t)slot);
  size_t last = s->rows.size() - 1;
  if (pos != last) {
    long moved = name_slot(s, s->rows[last].name, s->rows[last].name_len);
    s->rows[pos] = s->rows[last];
    if (moved >= 0) s->ix->by_name.slots[(size_t)moved].row_plus1 = (uint32_t)pos + 1;
  }
  s->rows.pop_back();
}

static int name_less(const sm_row *a, const sm_row *b);

void sm_holder_names(const sm_state *s, const uint8_t holder[20], std::vector<sm_row *> *out) {
  out->clear();
  if (sm_reference_mode()) {
    sm_state *ms = const_cast<sm_state *>(s);
    for (sm_row &r : ms->rows) {
      const uint8_t *h = row_holder(&r);
      if (h && memcmp(h, holder, 20) == 0) out->push_back(&r);
    }
    std::sort(out->begin(), out->end(), name_less);
    return;
  }
  auto it = s->ix->by_holder.find(holder_key(holder));
  if (it == s->ix->by_holder.end()) return;
  sm_state *ms = const_cast<sm_state *>(s);
  for (const std::string &name : it->second) out->push_back(sm_find_name(ms, name.data(), name.size()));
}

void sm_commit_add(sm_state *s, const uint8_t commitment[32], int64_t height, uint32_t tx_index, int64_t now) {
  sm_commit c;
  memcpy(c.commitment, commitment, 32);
  c.commit_height = height;
  c.tx_index = tx_index;
  c.commit_time = now;
  /* Time order lets the housekeeping drop expired commitments from the
  ** front; blocks come in time order, so this is an append in practice. */
  if (s->commits.empty() || now >= s->commits.back().commit_time) {
    s->commits.push_back(c);
  } else {
    auto at = std::upper_bound(s->commits.begin(), s->commits.end(), now,
                               [](int64_t t, const sm_commit &k) { return t < k.commit_time; });
    s->commits.insert(at, c);
  }
  s->ix->commits_by_value[std::string((const char *)commitment, 32)].emplace_back(height, tx_index);
  s->ix->commits_dirty = true;
}

void sm_commit_unindex(sm_state *s, const sm_commit *c) {
  s->ix->commits_dirty = true;
  auto it = s->ix->commits_by_value.find(std::string((const char *)c->commitment, 32));
  if (it == s->ix->commits_by_value.end()) return;
  auto &copies = it->second;
  for (size_t i = 0; i < copies.size(); i++) {
    if (copies[i].first != c->commit_height || copies[i].second != c->tx_index) continue;
    copies[i] = copies.back();
    copies.pop_back();
    break;
  }
  if (copies.empty()) s->ix->commits_by_value.erase(it);
}

void sm_bump_mutation(sm_state *s, const uint8_t owner[20], int64_t height) {
  std::string key = holder_key(owner);
  auto it = s->ix->mut_by_owner.find(key);
  if (it != s->ix->mut_by_owner.end()) {
    sm_mut &m = s->muts[it->second];
    if (height > m.height) {
      m.height = height;
      s->ix->dirty_muts.insert(key);
    }
    return;
  }
  sm_mut m;
  memcpy(m.owner, owner, 20);
  m.height = height;
  s->muts.push_back(m);
  s->ix->dirty_muts.insert(key);
  s->ix->mut_by_owner.emplace(std::move(key), (uint32_t)(s->muts.size() - 1));
}

int64_t sm_last_mutation(const sm_state *s, const uint8_t owner[20]) {
  auto it = s->ix->mut_by_owner.find(holder_key(owner));
  return it == s->ix->mut_by_owner.end() ? 0 : s->muts[it->second].height;
}

sm_scratch *sm_scratch_find(sm_state *s, const char *name, size_t len) {
  auto it = s->ix->scratch_by_name.find(sm_key(name, len));
  return it == s->ix->scratch_by_name.end() ? nullptr : &s->scratch[it->second];
}

sm_scratch *sm_scratch_put(sm_state *s, const char *name, size_t len) {
  sm_scratch *sc = sm_scratch_find(s, name, len);
  if (sc) return sc;
  s->scratch.emplace_back();
  sc = &s->scratch.back();
  memset(sc, 0, sizeof *sc);
  memcpy(sc->name, name, len);
  s->ix->scratch_by_name[sm_key(name, len)] = (uint32_t)(s->scratch.size() - 1);
  return sc;
}

void sm_begin_block(sm_state *s, int64_t height, int64_t now, int64_t rate) {
  sm_preblock(s, height, now);
  s->height = height;
  s->now = now;
  s->rate = rate;
  s->scratch.clear();
  s->ix->scratch_by_name.clear();
}

/* ---- Invariants ---------------------------------------------------------- */

static int name_less(const sm_row *a, const sm_row *b) {
  int c = memcmp(a->name, b->name, std::min(a->name_len, b->name_len));
  return c < 0 || (c == 0 && a->name_len < b->name_len);
}

long long sm_check_invariants(const sm_state *s, int64_t now) {
  long long found = 0;
  auto breach = [&](const char *what) {
    if (found < 5) fprintf(stderr, "INVARIANT VIOLATION @mtp %lld: %s\n", (long long)now, what);
    found++;
  };
  std::vector<const sm_row *> sorted;
  sorted.reserve(s->rows.size());
  for (const sm_row &r : s->rows) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), name_less);
  for (size_t i = 1; i < sorted.size(); i++)
    if (!name_less(sorted[i - 1], sorted[i])) breach("duplicate name in owned set");
  for (const sm_row &r : s->rows) {
    if (r.lease_expiry <= now) breach("row with lapsed lease survived preblock");
    if (r.lease_expiry > now + SM_MAX_LEASE) breach("lease_expiry exceeds mtp + MAX_LEASE");
    if (r.st < SM_OWNED || r.st > SM_RESERVED) {
      breach("row in an unknown state");
      continue;
    }
    if (r.st != SM_OWNED && r.offer_expiry + SM_REORG_BUFFER > r.lease_expiry)
      breach("offer_expiry + REORG_BUFFER > lease_expiry");
    if (r.st == SM_LISTED && r.price < 3) breach("listed below price floor");
    if (r.st == SM_RESERVED) {
      if (r.reserve_expiry > r.offer_expiry) breach("reserve_expiry > offer_expiry (nesting)");
      if (r.price < r.burn_leg + r.pay_leg) breach("price < deposit legs (settle would underflow)");
    }
  }
  return found;
}
