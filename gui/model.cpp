/*
** The view model's refresh: engine status and sync state every tick, the
** balance with the queue's in-flight change, the three chain lists once per
** new tip, claim rows from the queue, and pending marks every frame.
*/
#include "gui/model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/engine.h"
#include "wallet/guard.h"
#include "wallet/ops.h"
#include "wallet/signer.h"

// Fills one global record from the engine, the wallet and the operation queue, so drawing code can
// read plain fields. model_init clears the record and must come first; in demo mode it hands over
// to fixtures, and later ticks move just the clock. A live tick has a fixed order: engine status,
// the queue's poll, balances that include the poll's result, the chain lists, then claim rows and
// pending marks laid over them. Two file-level markers remember the height of the last list load
// and the last logged sync word.
model_t M;
const char MODEL_DEMO_NAME[] = "much-wow42";

namespace {

// Height the chain lists were last built at; -1 matches no real height, so the first tick with a
// readable database loads them.
int64_t g_reload_height = -1;
// Kept as a pointer without a copy, because the state words are string literals and live as long
// as the program.
const char *g_last_word = nullptr;

// Cuts src to cap - 1 bytes and terminates it; a null src gives an empty string. cap must be at
// least 1, since cap - 1 would wrap at 0.
void copy(char *dst, size_t cap, const char *src) {
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

/* Local noon of a calendar day. */
int64_t local_noon(int y, int m, int d) {
  // A tm_isdst of -1 lets mktime work out daylight saving for that date; at noon, an hour's shift
  // still leaves the same calendar day.
  struct tm t = {};
  t.tm_year = y - 1900, t.tm_mon = m - 1, t.tm_mday = d, t.tm_hour = 12, t.tm_isdst = -1;
  return (int64_t)mktime(&t);
}

void short_addr(char *out, size_t cap, const char *addr) {
  size_t n = strlen(addr);
  // A 34-character address becomes its first 6 characters, a three-byte ellipsis and its last 5:
  // 14 bytes plus the terminator, well within offer_to's 24.
  if (n <= 13) copy(out, cap, addr);
  else snprintf(out, cap, "%.6s\xe2\x80\xa6%s", addr, addr + n - 5);
}

void load_owned(void) {
  // Static keeps 408 entries off the stack, but it also means two threads must not run this at
  // once.
  static engine_name items[MODEL_NAMES];
  int cap = ops_names_cap();
  if (cap <= 0 || cap > MODEL_NAMES) cap = MODEL_NAMES;
  int n = engine_my_names(WLT.h160, items, cap);
  if (n < 0) n = 0;
  // A full result is taken as cut short, so owning exactly cap names sets the flag too.
  M.names_capped = n == cap;
  M.names_count = 0;
  for (int i = 0; i < n && i < MODEL_NAMES; i++) {
    model_name &r = M.names[M.names_count++];
    r = model_name{};
    copy(r.name, sizeof r.name, items[i].name);
    r.lease_expiry = items[i].lease_expiry;
    // The engine's codes are not the NS_ values: 2 is an offer here but NS_RESERVED there, and 3
    // is the reverse, so the status must be mapped and not cast.
    if (items[i].st == 1) {
      r.status = NS_LISTED, r.list_price = items[i].price, r.list_expiry = items[i].offer_expiry;
    } else if (items[i].st == 2) {
      char a[64] = "";
      wallet_h160_addr(items[i].buyer, a, sizeof a);
      // r.expiry serves two states: the offer's end here, the reservation's end when the name is
      // reserved.
      r.status = NS_OFFERED, r.offer_price = items[i].price, r.expiry = items[i].offer_expiry;
      short_addr(r.offer_to, sizeof r.offer_to, a);
    } else if (items[i].st == 3) {
      r.status = NS_RESERVED, r.expiry = items[i].reserve_expiry;
    } else {
      r.status = NS_OWNED;
    }
  }
}

void load_listings(void) {
  static engine_name items[MODEL_LISTINGS];
  int n = engine_listings(items, MODEL_LISTINGS);
  if (n < 0) n = 0;
  M.listings_count = 0;
  for (int i = 0; i < n && i < MODEL_LISTINGS; i++) {
    model_listing &l = M.listings[M.listings_count++];
    l = model_listing{};
    copy(l.name, sizeof l.name, items[i].name);
    l.price = items[i].price, l.offer_expiry = items[i].offer_expiry;
    l.pending = ops_name_pending(l.name);
    // Without a wallet there is no key hash to compare, so no listing counts as one's own.
    l.mine = M.has_wallet && !memcmp(items[i].owner, WLT.h160, 20);
    if (items[i].st == 3) {
      l.reserve_expiry = items[i].reserve_expiry;
      if (!memcmp(items[i].buyer, WLT.h160, 20)) l.reserved_mine = 1;
      else l.reserved_other = 1;
    }
  }
}

void load_offers(void) {
  static engine_name items[MODEL_LISTINGS];
  int n = engine_market_mine(WLT.h160, items, MODEL_LISTINGS);
  M.offers_count = 0;
  // A negative count needs no clamp, as the loop then never runs. Rows that are not offers are
  // skipped without using up one of the four places.
  for (int i = 0; i < n && M.offers_count < MODEL_OFFERS; i++) {
    if (items[i].st != 2) continue;
    model_offer &o = M.offers[M.offers_count++];
    o = model_offer{};
    copy(o.name, sizeof o.name, items[i].name);
    o.price = items[i].price, o.offer_expiry = items[i].offer_expiry;
    o.pending = ops_name_pending(o.name);
  }
}

void refresh_names_from_chain(void) {
  load_owned();
  load_listings();
  load_offers();
}

/* Claim rows follow the queue: dropped, then the claims in flight added
** back unless the name already has a row. */
void claim_rows(void) {
  int k = 0;
  // Compacts in place: k never passes i, so no row is overwritten before it has been read.
  for (int i = 0; i < M.names_count; i++)
    if (M.names[i].status != NS_CLAIMING) M.names[k++] = M.names[i];
  M.names_count = k;
  char claims[8][33];
  int n = ops_claiming(claims, 8);
  // The count may exceed the 8 names the buffer holds, hence the second bound.
  for (int i = 0; i < n && i < 8 && M.names_count < MODEL_NAMES; i++) {
    int dup = 0;
    // Once the chain lists the name, that row wins over a claim the queue still reports, so the
    // name is not shown twice.
    for (int j = 0; j < M.names_count && !dup; j++) dup = !strcmp(M.names[j].name, claims[i]);
    if (dup) continue;
    model_name &r = M.names[M.names_count++];
    r = model_name{};
    copy(r.name, sizeof r.name, claims[i]);
    r.status = NS_CLAIMING;
  }
}

/* OPS_TRACE: every change of a row's pending mark, for the first 64 names. */
struct pend_trace {
  // -1 until the environment has been asked, then 0 or 1, so getenv runs once.
  int on = -1;
  char names[64][24];
  int vals[64];
  int count = 0;
};
pend_trace g_trace;

void trace_pending(const char *kind, const char *name, int new_v) {
  if (g_trace.on < 0) g_trace.on = getenv("OPS_TRACE") != nullptr;
  if (!g_trace.on) return;
  for (int i = 0; i < g_trace.count; i++) {
    // Compares 23 bytes because that is all a slot stores; a longer name would otherwise never
    // match its own entry.
    if (strncmp(g_trace.names[i], name, 23)) continue;
    if (g_trace.vals[i] != new_v)
      fprintf(stderr, "[pend] %s %-16s %d->%d buckets=0x%02x\n", kind, name, g_trace.vals[i], new_v,
              (unsigned)ops_pending_buckets(name));
    g_trace.vals[i] = new_v;
    return;
  }
  if (g_trace.count >= 64) return;
  // A first sighting is stored without a line, since there is no earlier value to report a change
  // from.
  snprintf(g_trace.names[g_trace.count], 24, "%.23s", name);
  g_trace.vals[g_trace.count++] = new_v;
}

}  // namespace

model_sync model_sync_state(int syncing, int last_ok, int64_t passes, int64_t h, int64_t p) {
  // A failure counts only after at least one pass, so a fresh start reads "behind" and not "peer
  // unreachable".
  int failed = !last_ok && passes > 0;
  if (syncing) {
    // Both flags are set here: with h = p = 100 during a sync, behind and at_tip are 1 while the
    // word is "at tip".
    if (p > 0 && h >= p) return {1, 1, 0, "at tip"};
    return {1, 0, 0, "behind"};
  }
  // No peer height is known, so the last result alone decides.
  if (p <= 0) {
    if (last_ok) return {0, 1, 0, "at tip"};
    if (failed) return {0, 0, 1, "peer unreachable"};
    return {0, 0, 0, "behind"};
  }
  if (h < p) {
    if (failed) return {1, 0, 1, "peer unreachable"};
    return {1, 0, 0, "behind"};
  }
  // A failed last pass raises the unreachable flag but keeps the word: h = p = 100 gives {0, 1, 1,
  // "at tip"}.
  return {0, 1, failed, "at tip"};
}

void model_init(int demo, int64_t now) {
  memset(&M, 0, sizeof M);
  M.demo = demo;
  M.now = now;
  g_reload_height = -1;
  g_last_word = nullptr;
  if (demo) return model_demo_load(now);
  // The wallet must be ready before this call, because model_tick reads has_wallet but does not
  // set it.
  if (WLT.ready) {
    M.has_wallet = 1;
    copy(M.addr, sizeof M.addr, WLT.addr);
  }
}

void model_tick(int64_t now) {
  M.now = now;
  if (M.demo) return;
  engine_status_t st;
  engine_status(&st);
  M.db_unavailable = !st.db_ok;
  if (strcmp(M.digest, st.digest) != 0 && st.digest[0])
    fprintf(stderr, "model: state digest %s at height %lld\n", st.digest, (long long)st.height);
  memcpy(M.digest, st.digest, sizeof M.digest);
  M.height = st.height, M.activation = st.activation, M.rent_rate = st.rent_rate;
  M.rent_year = st.rent_year, M.fee = st.fee, M.running = st.running;
  model_sync s = model_sync_state(st.syncing, st.last_rc == 0, st.passes, st.height, st.peer_height);
  M.behind = s.behind, M.at_tip = s.at_tip, M.unreachable = s.unreachable;
  if (s.word != g_last_word) {
    fprintf(stderr, "sync: %s (height %lld, peer %lld)\n", s.word, (long long)st.height, (long long)st.peer_height);
    g_last_word = s.word;
  }
  char behind[128];
  // Passed on before ops_poll, so the queue works with this tick's status and not the previous
  // one.
  ops_set_caught_up(engine_caught_up(&st, behind, sizeof behind));
  ops_poll(M.height, now);
  // A separate buffer of the same size leaves the previous warning in place when there is no new
  // one.
  char warn[sizeof M.guard_warn];
  if (guard_warning(warn, sizeof warn)) {
    memcpy(M.guard_warn, warn, sizeof warn);
    M.guard_warn_at = now;
    M.guard_warn_seq++;
    fprintf(stderr, "%s\n", warn);
  }
  if (M.has_wallet) {
    M.balance = engine_balance(WLT.h160) + ops_balance_delta();
    M.incoming = engine_incoming(WLT.h160);
  } else {
    M.incoming = 0;
  }
  // Testing for a different height, not a higher one, also reloads after the chain steps back. An
  // unreadable database leaves the marker alone, so the next tick tries again.
  if (M.height != g_reload_height && st.db_ok) {
    refresh_names_from_chain();
    g_reload_height = M.height;
  }
  // Must follow the reload, which restarts the name list from zero and would drop these rows.
  claim_rows();
  model_refresh_pending();
  dnsnet_status(&M.dns);
  webproxy_status(&M.proxy);
}

void model_refresh_pending(void) {
  if (M.demo) return;
  for (int i = 0; i < M.names_count; i++) {
    model_name &r = M.names[i];
    // A claiming row takes the fixed mark 6 without asking the queue.
    int v = r.status == NS_CLAIMING ? 6 : ops_name_pending(r.name);
    trace_pending("name", r.name, v);
    r.pending = v;
  }
  for (int i = 0; i < M.listings_count; i++) {
    int v = ops_name_pending(M.listings[i].name);
    trace_pending("list", M.listings[i].name, v);
    M.listings[i].pending = v;
  }
  for (int i = 0; i < M.offers_count; i++) M.offers[i].pending = ops_name_pending(M.offers[i].name);
}

int64_t model_fee_k(void) {
  if (M.demo) return 100000;
  // A fee of 0, as before the first tick, gives 100000; 250000 passes unchanged.
  return M.fee < 100000 ? 100000 : M.fee;
}

// Sets only the fields that differ from zero, so it relies on the clearing model_init does just
// before.
void model_demo_load(int64_t now) {
  M.has_wallet = 1;
  copy(M.addr, sizeof M.addr, "PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFL");
  M.balance = 1240100000;
  M.height = 4213882, M.rent_rate = 239230, M.rent_year = 3110000, M.running = 1, M.at_tip = 1;
  const int64_t D = 86400;
  struct row {
    const char *name;
    int status;
    int64_t lease;
  } const ROWS[5] = {{MODEL_DEMO_NAME, NS_OWNED, local_noon(2027, 4, 2)},
                     {"doge-p2p", NS_OWNED, local_noon(2026, 7, 15)},
                     {"wow", NS_LISTED, now + 128 * D},
                     {"rare-luma", NS_RESERVED, now + 203 * D},
                     {"moon", NS_OFFERED, now + 300 * D}};
  for (int i = 0; i < 5; i++) {
    model_name &r = M.names[i];
    copy(r.name, sizeof r.name, ROWS[i].name);
    r.status = ROWS[i].status, r.lease_expiry = ROWS[i].lease;
  }
  M.names[2].list_price = 4000000000, M.names[2].list_expiry = now + 5 * D;
  M.names[3].expiry = now + 14820;
  // The literal is split because a hex escape would otherwise take the following 4 as another
  // digit.
  copy(M.names[4].offer_to, sizeof M.names[4].offer_to, "Pk9wZa\xe2\x80\xa6" "4mQrT");
  M.names[4].offer_price = 12000000000, M.names[4].expiry = now + 6480;
  M.names_count = 5;
  struct listing {
    const char *name;
    int64_t price, ends;
  } const LIST[5] = {{"satoshi", 120000000000, now + 52 * 3600},
                     {"gm", 42000000000, now + 6 * 3600},
                     {"based", 30000000000, now + 24 * 3600},
                     {"wagmi", 7500000000, now + 5 * D},
                     {"wow", 4000000000, now + 5 * D}};
  for (int i = 0; i < 5; i++) {
    model_listing &l = M.listings[i];
    copy(l.name, sizeof l.name, LIST[i].name);
    l.price = LIST[i].price, l.offer_expiry = LIST[i].ends;
  }
  M.listings[2].reserved_other = 1, M.listings[2].reserve_expiry = now + 2400;
  // This is the "wow" of the name rows, with the same price and end, so the two must be changed
  // together.
  M.listings[4].mine = 1;
  M.listings_count = 5;
  copy(M.offers[0].name, sizeof M.offers[0].name, "lucky-number");
  M.offers[0].price = 8800000000, M.offers[0].offer_expiry = now + 5220;
  M.offers_count = 1;
}

/* ---- the crowd: a full wallet for screenshots and frame-time figures ---- */

namespace {

dir_row g_demo_dir[DIRSCAN_ROWS];
int g_demo_dir_n = 0;

/* Descriptions as sites publish them, hostile ones included: an escape
** sequence, a right-to-left override, invalid UTF-8, a line break. */
const char *const DEMO_SITES[8] = {
    "a small shop for hand-made things",
    "notes on running a node at home \xc2\xb7 updated weekly",
    "evil\x1b[2J\xe2\x80\xaegnp.exe",
    "caf\xc3\xa9 menus \xe2\x80\x94 and \xff\xfe broken bytes",
    "line one\nline two",
    "",
    "the longest description anyone could write, and then some more words to make it wrap and cut at the card's edge",
    "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d right-to-left text",
};

}  // namespace

// Resets its own rows but leaves balance, address and has_wallet as model_demo_load set them.
void model_demo_crowd(int64_t now) {
  const int64_t D = 86400;
  static const int STATUS[5] = {NS_OWNED, NS_OWNED, NS_LISTED, NS_OFFERED, NS_OWNED};
  M.names_count = 0;
  for (int i = 0; i < MODEL_NAMES; i++) {
    model_name &r = M.names[M.names_count++];
    r = model_name{};
    snprintf(r.name, sizeof r.name, "crowd-%03d", i);
    r.status = STATUS[i % 5];
    // Spreads leases over 10 to 709 days: i = 19 gives 703 % 700 = 3, so 13 days.
    r.lease_expiry = now + (int64_t)(10 + (i * 37) % 700) * D;
    if (r.status == NS_LISTED) r.list_price = 300000000 + (int64_t)i * 1000000, r.list_expiry = now + 5 * D;
    if (r.status == NS_OFFERED) {
      copy(r.offer_to, sizeof r.offer_to, "Pk9wZa\xe2\x80\xa6" "4mQrT");
      r.offer_price = 500000000, r.expiry = now + 6480;
    }
    if (i % 17 == 0) r.pending = 1;
  }
  M.names_capped = 1;
  M.listings_count = 0;
  for (int i = 0; i < MODEL_LISTINGS; i++) {
    model_listing &l = M.listings[M.listings_count++];
    l = model_listing{};
    snprintf(l.name, sizeof l.name, "lot-%03d", i);
    // Prices fall steadily yet stay positive: the last row, i = 407, still asks 18250000000.
    l.price = 120000000000 - (int64_t)i * 250000000;
    l.offer_expiry = now + (int64_t)(1 + i % 7) * D;
    l.reserved_other = i % 11 == 3;
    if (l.reserved_other) l.reserve_expiry = now + 2400;
    // The two patterns meet once, at lot-179, which is both one's own and reserved by another.
    l.mine = i % 29 == 5;
  }
  g_demo_dir_n = DIRSCAN_ROWS;
  for (int i = 0; i < DIRSCAN_ROWS; i++) {
    dir_row &d = g_demo_dir[i];
    d = dir_row{};
    snprintf(d.name, sizeof d.name, "site-%03d", i);
    d.lease_known = i % 9 != 4;
    // Rows 6, 19, 32 and so on have a lease that ended a day ago.
    d.lease_expiry = now + (i % 13 == 6 ? -D : 200 * D);
    d.has_web = i % 3 != 2;
    d.has_pin = d.has_web && i % 5 != 1;
    // Gives 1 to 3: row 0 has web and pin and counts 3, row 6 has web alone and counts 2, row 2
    // has neither and counts 1.
    d.records = 1 + d.has_web + d.has_pin;
    copy(d.address, sizeof d.address, "127.0.0.9");
    copy(d.site, sizeof d.site, DEMO_SITES[i % 8]);
  }
}

int model_demo_dir(const dir_row **rows) {
  *rows = g_demo_dir;
  // The pointer is set even when the count is 0, so callers must go by the count.
  return M.demo ? g_demo_dir_n : 0;
}
