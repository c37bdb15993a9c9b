/*
** The operation dialogs' rules (see rules_dialogs.h). Each evaluation fills
** the amounts first, so they show whatever the checks say, then runs the
** dialog's checks in order and stops at the first that fails.
*/
#include "gui/rules_dialogs.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base58.h"
#include "dns/dns_state.h"
#include "gui/fmt.h"
#include "gui/rules_names.h"
#include "gui/rules_site.h"
#include "gui/strings.h"
#include "names/state.h"
#include "wallet/bip39.h"
#include "wallet/signer.h"

namespace {

/* The string table's dialog texts. */
enum {
  S_SHORT = 303,
  S_PENDING = 304,
  S_LOCKED = 305,
  S_BAD_ADDR = 306,
  S_OWN_ADDR = 307,
  S_BAD_PRICE = 308,
  S_SYNCING = 309,
  S_NOT_ACTIVE = 310,
  S_FEE = 311,
  S_FEE_ONE_TX = 312,
  S_BUY = 319,
  S_RECLAIM = 320,
  S_TO_COMPLETE = 322,
  S_BUY_BUTTON = 323,
  S_BUYER_RESERVED = 325,
  S_AT_CAP = 328,
  S_ADD_AT_MOST = 329,
  S_NOTHING_RENEWABLE = 332,
  S_RENEW_N = 333,
  S_REACH = 335,
  S_TOTAL_N = 338,
  S_RENEW_ALL = 339,
  S_SELL_DUST = 341,
  S_SELL_LEASE = 342,
  S_OFFER_DUST = 349,
  S_OFFER_LEASE = 350,
  S_RELEASE_N = 359,
  S_RELEASE_ALL = 362,
  S_TRANSFER_N = 363,
  S_TRANSFER_WARNING = 364,
  S_TRANSFER_ALL = 365,
  S_BAD_NAME = 367,
  S_TAKEN = 368,
  S_ALREADY_RESERVED = 376,
  S_LISTING_CLOSED = 377,
  S_OWN_SUBDUST = 378,
  S_SUBDUST = 379,
  S_DEPOSIT_BURNS = 380,
  S_DEPOSIT_OWN = 381,
  S_REMAINDER_TO_YOU = 382,
  S_REMAINDER_AUTO = 383,
  S_NOTE_RECLAIM = 385,
  S_NOTE_BID = 386,
  S_RECLAIM_BUTTON = 387,
  S_BID_BUTTON = 388,
  S_SETTLE_EXPIRED = 389,
  S_REMAINDER_DUST = 390,
  S_TO_FINISH = 392,
  S_SELF_PAID = 394,
  S_REMAINING = 395,
  S_FINISH = 396,
  S_OFFER_CLOSED = 401,
  S_OFFER_SUBDUST = 402,
  S_BAD_IPV4 = 407,
  S_BAD_IPV6 = 408,
  S_BAD_HOSTNAME = 409,
  S_BAD_MX = 410,
  S_TXT_LONG = 411,
  S_BAD_SRV = 412,
  S_BAD_SSHFP = 413,
  S_BAD_HEX = 414,
  S_HOST_TLD = 415,
  S_CNAME_IP = 416,
  S_SIZE_BIG = 422,
  S_SIZE = 423,
  S_SUB_CHARS = 431,
  S_SUB_NOTE = 432,
  S_SUB_PLACEHOLDER = 433,
  S_PHRASE_OK = 467,
  S_PHRASE_BAD = 468,
};

/* Texts the string table has no entry for: checks this program adds on top
** of the table's wording. */
const char *const T_BAD_HOST = "hosts are letters, digits, - and _ in dot-separated labels";
const char *const T_BAD_TTL = "TTL is whole seconds from 1 to 2147483647";
const char *const T_OLD_REC = "the record being edited has no valid host — delete it instead";
const char *const T_SUB_EMPTY_LABEL = "no empty labels — no leading, trailing or double dots";
const char *const T_SUB_LABEL_LONG = "each label is at most 63 characters";
const char *const T_SUB_HOST_LONG = "the full host would pass 253 characters";
const char *const T_SUB_PIN_LONG = "too long for its pin label — at most %d characters";
const char *const T_RESTORE_CONFIRM = "type \"restore\" to replace this wallet's key";
const char *const T_RESTORE_INFLIGHT = "operations are still in flight — restore once they have confirmed";
const char *const T_BID_NEEDS = "a %s needs %s to reserve and settle (you have %s) — the deposit would be lost";

const char *const PIN_PREFIX = "_443._tcp";
const size_t HOST_MAX = 253;

/* a + b held at the int64 range. */
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

/* A 128-bit quotient held at the int64 range. */
int64_t clamp128(__int128 v) {
  if (v > (__int128)INT64_MAX) return INT64_MAX;
  if (v < (__int128)INT64_MIN) return INT64_MIN;
  return (int64_t)v;
}

__attribute__((format(printf, 2, 3))) void fail(dlg_out *o, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(o->msg, sizeof o->msg, fmt, ap);
  va_end(ap);
  o->ok = 0;
}

/* Confirm disabled without a message (an input still missing). */
void quiet(dlg_out *o) {
  o->msg[0] = 0;
  o->ok = 0;
}

/* total and shortfall from cost and fee. */
void settle_amounts(dlg_out *o, int64_t balance) {
  o->total = sat_add(o->cost, o->fee);
  o->shortfall = o->total > balance ? sat_add(o->total, balance == INT64_MIN ? INT64_MAX : -balance) : 0;
}

/* The last two common checks: the queue's gate (it is not asked in demo
** mode, where nothing is queued) and the balance. 1 when both pass. */
int gate_and_balance(const dlg_ctx *c, dlg_out *o) {
  if (!c->demo && c->gate && *c->gate) return fail(o, "%s", c->gate), 0;
  if (o->shortfall > 0) {
    char s[48];
    return fail(o, ui_str(S_SHORT), fmt_amount4_sp(s, sizeof s, o->shortfall)), 0;
  }
  return 1;
}

/* The first two common checks: nothing pending for the name, and (when the
** dialog moves the name) the name is plainly owned. */
int row_free(const model_name *row, int need_owned, dlg_out *o) {
  if (row->pending) return fail(o, "%s", ui_str(S_PENDING)), 0;
  if (need_owned && row->status != NS_OWNED) return fail(o, "%s", ui_str(S_LOCKED)), 0;
  return 1;
}

/* The live rate is 0 until the index has seen enough blocks; demo costs
** come from the yearly rent instead. */
int rate_known(const dlg_ctx *c, dlg_out *o) {
  if (!c->demo && c->rate <= 0) return fail(o, "%s", ui_str(S_SYNCING)), 0;
  return 1;
}

const char *or_empty(const char *s) { return s ? s : ""; }

const char *plural(int n) { return n == 1 ? "" : "s"; }

/* The address checks shared by offer, transfer and batch transfer: empty
** (quiet), not an address of the coin, this wallet's own. 1 with the key
** hash when it passes. */
int addr_ok(const char *addr, const dlg_ctx *c, uint8_t h160[20], dlg_out *o) {
  if (!addr || !*addr) return quiet(o), 0;
  if (!dlg_addr_decode(c->coin, addr, h160))
    return fail(o, ui_str(S_BAD_ADDR), c->coin && *c->coin ? c->coin : "lum"), 0;
  uint8_t own[20];
  const char *mine = or_empty(c->own_addr);
  int same = dlg_addr_decode(c->coin, mine, own) ? memcmp(own, h160, 20) == 0 : strcmp(mine, addr) == 0;
  if (same) return fail(o, "%s", ui_str(S_OWN_ADDR)), 0;
  return 1;
}

/* A typed price: empty is quiet, unparsable says so. 1 with the koinu. */
int price_ok(const char *text, int64_t *price, dlg_out *o) {
  if (!text || !*text) return quiet(o), 0;
  if (!fmt_parse_amount(text, price)) return fail(o, "%s", ui_str(S_BAD_PRICE)), 0;
  return 1;
}


}  // namespace

/* ---- Guards ---- */

void dlg_latch_reset(dlg_latch *l) {
  l->fired = 0;
  l->frame = -1;
}

int dlg_latch_fire(dlg_latch *l, long long frame) {
  if (l->fired) return 0;
  l->fired = 1;
  l->frame = frame;
  return 1;
}

int dlg_same_row(const char *opened_name, const char *current_name) {
  return opened_name && current_name && *opened_name && strncmp(opened_name, current_name, 64) == 0;
}

template <typename Row>
static int find_row(const Row *rows, int count, const char *name) {
  if (!rows || !name || !*name) return -1;
  for (int i = 0; i < count; i++)
    if (strncmp(rows[i].name, name, sizeof rows[i].name) == 0) return i;
  return -1;
}

int dlg_find_name(const model_name *rows, int count, const char *name) { return find_row(rows, count, name); }
int dlg_find_listing(const model_listing *rows, int count, const char *name) { return find_row(rows, count, name); }
int dlg_find_offer(const model_offer *rows, int count, const char *name) { return find_row(rows, count, name); }

/* ---- Steppers ---- */

int dlg_step(int value, int delta, int lo, int hi) {
  if (hi < lo) return lo;
  long long v = (long long)value + delta;
  return v < lo ? lo : v > hi ? hi : (int)v;
}

static int step_dir(int dir, int step) { return dir > 0 ? step : dir < 0 ? -step : 0; }

int dlg_renew_step(int days, int dir, int max_add) {
  return dlg_step(days, step_dir(dir, DLG_RENEW_STEP), 1, max_add);
}

int dlg_claim_step(int days, int dir) { return dlg_step(days, step_dir(dir, DLG_CLAIM_STEP), 1, DLG_CLAIM_MAX); }

int dlg_sell_step(int days, int dir) { return dlg_step(days, step_dir(dir, DLG_SELL_STEP), 1, DLG_SELL_MAX); }

int dlg_renew_max(const model_name *row, int64_t now) { return (int)sm_lease_room(row->lease_expiry, now); }

/* ---- Amounts ---- */

int64_t dlg_rent(const dlg_ctx *c, int64_t days, int64_t room) {
  if (days <= 0) return 0;
  if (c->demo) return c->rent_year > 0 ? clamp128((__int128)days * c->rent_year / 365) : 0;
  if (c->rate <= 0) return 0;
  uint64_t r = sm_rent_within((uint64_t)days, (uint64_t)std::max<int64_t>(room, 0), c->rate);
  return r > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)r;
}

int64_t dlg_deposit_leg(int64_t price) {
  if (price <= 0) return 1;
  int64_t d = clamp128((__int128)price * 50 / 10000);
  return d > 0 ? d : 1;
}

int dlg_addr_decode(const char *coin, const char *text, uint8_t h160[20]) {
  if (!text || !*text) return 0;
  const char *code = coin && *coin ? coin : "lum";
  const wallet_coin_params *p = nullptr;
  for (const wallet_coin_params &w : WCOINS)
    if (strcmp(w.code, code) == 0) p = &w;
  if (!p) return 0;
  uint8_t version = 0, payload[64];
  size_t n = 0;
  if (!idx_b58check_decode(text, &version, payload, sizeof payload, &n)) return 0;
  if (n != 20 || version != p->version) return 0;
  if (h160) memcpy(h160, payload, 20);
  return 1;
}

/* ---- Single-name dialogs ---- */

void dlg_renew_eval(const model_name *row, int days, const dlg_ctx *c, dlg_renew_out *out) {
  *out = {};
  out->max_add = dlg_renew_max(row, c->now);
  /* The stepper's value is held to the cap again here: a day boundary
  ** passing while the dialog is open lowers the cap under it, and the cost
  ** must never be for days the chain would not grant. */
  out->days = out->max_add > 0 ? dlg_step(days, 0, 1, out->max_add) : 0;
  if (out->max_add > 0) {
    snprintf(out->hint, sizeof out->hint, ui_str(S_ADD_AT_MOST), out->max_add);
  } else {
    snprintf(out->hint, sizeof out->hint, "%s", ui_str(S_AT_CAP));
    out->hint_orange = 1;
  }
  out->cost = dlg_rent(c, out->days, out->max_add);
  out->fee = c->fee;
  settle_amounts(out, c->balance);
  if (!row_free(row, 0, out)) return;
  if (row->status == NS_RESERVED) return fail(out, "%s", ui_str(S_BUYER_RESERVED));
  if (out->max_add <= 0) return quiet(out);
  if (!rate_known(c, out) || !gate_and_balance(c, out)) return;
  out->ok = 1;
}

void dlg_sell_eval(const model_name *row, const char *price, int window_days, const dlg_ctx *c, dlg_sell_out *out) {
  *out = {};
  out->window_days = dlg_step(window_days, 0, 1, DLG_SELL_MAX);
  out->window_secs = (uint32_t)out->window_days * 86400u;
  out->fee = c->fee;
  settle_amounts(out, c->balance);
  if (!row_free(row, 1, out) || !price_ok(price, &out->price, out)) return;
  if (out->price < DLG_LIST_MIN) return fail(out, "%s", ui_str(S_SELL_DUST));
  /* The chain lists only when the window ends a reorg buffer before the lease. */
  if (row->lease_expiry - c->now < (int64_t)out->window_secs + DLG_REORG_BUFFER)
    return fail(out, "%s", ui_str(S_SELL_LEASE));
  if (!gate_and_balance(c, out)) return;
  out->ok = 1;
}

void dlg_offer_eval(const model_name *row, const char *addr, const char *price, const dlg_ctx *c,
                    dlg_addr_out *out) {
  *out = {};
  out->fee = c->fee;
  settle_amounts(out, c->balance);
  if (!row_free(row, 1, out)) return;
  if (!addr || !*addr || !price || !*price) return quiet(out);
  if (!addr_ok(addr, c, out->h160, out) || !price_ok(price, &out->price, out)) return;
  if (out->price < DLG_DUST) return fail(out, "%s", ui_str(S_OFFER_DUST));
  if (row->lease_expiry - c->now < DLG_OFFER_LEASE_MIN) return fail(out, "%s", ui_str(S_OFFER_LEASE));
  if (!gate_and_balance(c, out)) return;
  out->ok = 1;
}

void dlg_transfer_eval(const model_name *row, const char *addr, const dlg_ctx *c, dlg_addr_out *out) {
  *out = {};
  out->fee = c->fee;
  settle_amounts(out, c->balance);
  if (!row_free(row, 1, out) || !addr_ok(addr, c, out->h160, out) || !gate_and_balance(c, out)) return;
  out->ok = 1;
}

void dlg_release_eval(const model_name *row, const dlg_ctx *c, dlg_out *out) {
  *out = {};
  out->fee = c->fee;
  settle_amounts(out, c->balance);
  if (!row_free(row, 1, out) || !gate_and_balance(c, out)) return;
  out->ok = 1;
}

/* ---- Batches ---- */

static void batch_clear(dlg_batch_out *out, const dlg_ctx *c) {
  memset(out, 0, sizeof *out);
  out->fee = c->fee;
  out->fee_label = ui_str(S_FEE_ONE_TX);
}

void dlg_batch_renew_eval(const model_name *rows, int n, const uint8_t *sel, int reach, const dlg_ctx *c,
                          dlg_batch_out *out) {
  batch_clear(out, c);
  int64_t sum_days = 0, sum_demo = 0;
  for (int i = 0; i < n && i < MODEL_NAMES; i++) {
    const model_name *r = &rows[i];
    if (!names_sel_get(sel, i) || r->status == NS_CLAIMING || r->status == NS_RESERVED || r->pending) continue;
    int room = dlg_renew_max(r, c->now);
    if (room <= 0) continue; /* at the cap: a day bought would be kept */
    dlg_batch_item *it = &out->items[out->count++];
    it->row = i;
    it->days = room;
    it->cost = dlg_rent(c, it->days, room);
    sum_days += it->days;
    sum_demo = sat_add(sum_demo, it->cost);
  }
  if (c->demo) {
    /* Demo mode charges each name as its own transaction. */
    out->rent = sum_demo;
    out->fee = sat_mul(c->fee, out->count);
    if (out->count >= 2) out->fee_label = ui_str(S_FEE);
  } else {
    /* One transaction carries them all: the rent is rounded up once over
    ** the summed days, not per name. */
    out->rent = dlg_rent(c, sum_days, sum_days);
  }
  out->cost = out->rent;
  settle_amounts(out, c->balance);
  snprintf(out->title, sizeof out->title, ui_str(S_RENEW_N), out->count, plural(out->count));
  snprintf(out->total_label, sizeof out->total_label, ui_str(S_TOTAL_N), out->count, plural(out->count));
  snprintf(out->confirm, sizeof out->confirm, ui_str(S_RENEW_ALL), out->count);
  snprintf(out->reach, sizeof out->reach, ui_str(S_REACH), reach);
  if (out->count == 0) return fail(out, "%s", ui_str(S_NOTHING_RENEWABLE));
  if (!rate_known(c, out) || !gate_and_balance(c, out)) return;
  out->ok = 1;
}

/* The selected owned rows with nothing pending. */
static void batch_owned(const model_name *rows, int n, const uint8_t *sel, dlg_batch_out *out) {
  for (int i = 0; i < n && i < MODEL_NAMES; i++)
    if (names_sel_get(sel, i) && rows[i].status == NS_OWNED && rows[i].pending == 0) out->items[out->count++].row = i;
}

void dlg_batch_release_eval(const model_name *rows, int n, const uint8_t *sel, const dlg_ctx *c, dlg_batch_out *out) {
  batch_clear(out, c);
  batch_owned(rows, n, sel, out);
  settle_amounts(out, c->balance);
  snprintf(out->title, sizeof out->title, ui_str(S_RELEASE_N), out->count, plural(out->count));
  snprintf(out->confirm, sizeof out->confirm, ui_str(S_RELEASE_ALL), out->count);
  /* Nothing to release: no message, the title already says 0. */
  if (out->count == 0) return quiet(out);
  if (!gate_and_balance(c, out)) return;
  out->ok = 1;
}

void dlg_batch_transfer_eval(const model_name *rows, int n, const uint8_t *sel, const char *addr, int reach,
                             const dlg_ctx *c, dlg_batch_out *out) {
  batch_clear(out, c);
  batch_owned(rows, n, sel, out);
  settle_amounts(out, c->balance);
  snprintf(out->title, sizeof out->title, ui_str(S_TRANSFER_N), out->count, plural(out->count));
  snprintf(out->confirm, sizeof out->confirm, ui_str(S_TRANSFER_ALL), out->count);
  snprintf(out->reach, sizeof out->reach, ui_str(S_REACH), reach);
  if (out->count == 0) return fail(out, "%s", ui_str(S_TRANSFER_WARNING));
  if (!addr_ok(addr, c, out->h160, out) || !gate_and_balance(c, out)) return;
  out->ok = 1;
}

/* ---- Claim ---- */

int dlg_demo_taken(const model_name *rows, int n, const model_listing *listings, int nl, const char *name) {
  for (int i = 0; i < n; i++)
    if (rows[i].status != NS_CLAIMING && strncmp(rows[i].name, name, sizeof rows[i].name) == 0) return 1;
  return find_row(listings, nl, name) >= 0;
}

void dlg_claim_eval(const char *name, int days, dlg_taken_fn taken, void *taken_arg, const dlg_ctx *c,
                    dlg_claim_out *out) {
  *out = {};
  out->days = dlg_step(days, 0, 1, DLG_CLAIM_MAX);
  out->cost = dlg_rent(c, out->days, DLG_CLAIM_MAX); /* a claim's lease starts from nothing */
  out->fee = sat_mul(c->fee, 2); /* commit, then claim */
  settle_amounts(out, c->balance);
  if (c->activation > c->height) {
    char at[32];
    return fail(out, ui_str(S_NOT_ACTIVE), fmt_thousands(at, sizeof at, c->activation),
                (long long)(c->activation - c->height));
  }
  if (!name || !*name) return quiet(out);
  if (!sm_name_valid(name, strlen(name))) return fail(out, "%s", ui_str(S_BAD_NAME));
  if (taken && taken(taken_arg, name)) return fail(out, "%s", ui_str(S_TAKEN));
  if (!rate_known(c, out) || !gate_and_balance(c, out)) return;
  out->ok = 1;
}

/* ---- Market dialogs ---- */

void dlg_bid_eval(const model_listing *l, const dlg_ctx *c, dlg_bid_out *out) {
  *out = {};
  out->own = l->mine != 0;
  out->leg = dlg_deposit_leg(l->price);
  out->deposit = sat_mul(out->leg, 2);
  out->remainder = l->price - out->deposit;
  out->cost = out->deposit;
  out->fee = sat_mul(c->fee, 2); /* reserve, then the automatic settle */
  settle_amounts(out, c->balance);
  /* the settle pays the remainder from what the reserve leaves: a bid
  ** that cannot pay both would lose its deposit */
  out->need = sat_add(sat_add(out->deposit, out->remainder), sat_add(out->fee, DLG_CHANGE_BUFFER));
  out->shortfall = out->need > c->balance ? sat_add(out->need, c->balance == INT64_MIN ? INT64_MAX : -c->balance) : 0;
  out->title = ui_str(out->own ? S_RECLAIM : S_BUY);
  out->deposit_label = ui_str(out->own ? S_DEPOSIT_OWN : S_DEPOSIT_BURNS);
  /* Reclaiming pays the remainder back to oneself. */
  out->remainder_label = ui_str(out->own ? S_REMAINDER_TO_YOU : S_REMAINDER_AUTO);
  out->note = ui_str(out->own ? S_NOTE_RECLAIM : S_NOTE_BID);
  out->confirm = ui_str(out->own ? S_RECLAIM_BUTTON : S_BID_BUTTON);
  /* A reserve already queued for this listing would leave a second one
  ** finding it reserved, and its deposit burned for nothing. */
  if (l->pending) return fail(out, "%s", ui_str(S_PENDING));
  if (l->reserved_other || l->reserved_mine) return fail(out, "%s", ui_str(S_ALREADY_RESERVED));
  if (c->now >= l->offer_expiry) return fail(out, "%s", ui_str(S_LISTING_CLOSED));
  if (l->price < DLG_LIST_MIN) return fail(out, "%s", ui_str(out->own ? S_OWN_SUBDUST : S_SUBDUST));
  if (!c->demo && c->gate && *c->gate) return fail(out, "%s", c->gate);
  if (out->shortfall > 0) {
    char need[48], have[48];
    return fail(out, T_BID_NEEDS, out->own ? "reclaim" : "bid", fmt_amount4_sp(need, sizeof need, out->need),
                fmt_amount4_sp(have, sizeof have, std::max<int64_t>(c->balance, 0)));
  }
  out->ok = 1;
}

void dlg_settle_eval(const model_listing *l, const dlg_ctx *c, dlg_settle_out *out) {
  *out = {};
  out->own = l->mine != 0;
  out->deposit = sat_mul(dlg_deposit_leg(l->price), 2);
  out->remainder = l->price - out->deposit;
  out->time_left = l->reserve_expiry - c->now;
  out->cost = out->remainder;
  out->fee = c->fee;
  settle_amounts(out, c->balance);
  out->title = ui_str(out->own ? S_RECLAIM : S_BUY);
  out->subtitle = ui_str(out->own ? S_TO_FINISH : S_TO_COMPLETE);
  out->remain_label = ui_str(out->own ? S_SELF_PAID : S_REMAINING);
  out->confirm = ui_str(out->own ? S_FINISH : S_BUY_BUTTON);
  if (c->now >= l->reserve_expiry) return fail(out, "%s", ui_str(S_SETTLE_EXPIRED));
  if (l->pending) return fail(out, "%s", ui_str(S_PENDING));
  if (out->remainder < DLG_DUST) return fail(out, "%s", ui_str(S_REMAINDER_DUST));
  if (!gate_and_balance(c, out)) return;
  out->ok = 1;
}

void dlg_pay_eval(const model_offer *o, const dlg_ctx *c, dlg_pay_out *out) {
  *out = {};
  out->time_left = o->offer_expiry - c->now;
  out->cost = o->price;
  out->fee = c->fee;
  settle_amounts(out, c->balance);
  if (c->now >= o->offer_expiry) return fail(out, "%s", ui_str(S_OFFER_CLOSED));
  if (o->price < DLG_DUST) return fail(out, "%s", ui_str(S_OFFER_SUBDUST));
  if (o->pending) return fail(out, "%s", ui_str(S_PENDING));
  if (!gate_and_balance(c, out)) return;
  out->ok = 1;
}

/* ---- DNS record ---- */

const dlg_dnsm_type DLG_DNSM_TYPES[DLG_DNSM_COUNT] = {
    {"A", ZONE_T_A},       {"AAAA", ZONE_T_AAAA}, {"CNAME", ZONE_T_CNAME},
    {"TXT", ZONE_T_TXT},   {"MX", ZONE_T_MX},     {"SRV", ZONE_T_SRV},
    {"NS", ZONE_T_NS},     {"SSHFP", ZONE_T_SSHFP}, {"OPENPGPKEY", ZONE_T_OPENPGPKEY},
};

int dlg_dnsm_type_from_code(uint16_t code) {
  for (int i = 0; i < DLG_DNSM_COUNT; i++)
    if (DLG_DNSM_TYPES[i].code == code) return i;
  return -1;
}

/* TTLs are parsed by hand, not with sscanf or strtol: those take signs and
** leading blanks, wrap or saturate on overflow and stop at the first
** non-digit, so "5s", " 5" and "-1" would all have become a number. A zone
** TTL is unsigned 32-bit, and resolvers treat values above 2^31 - 1 as 0. */
int dlg_ttl_parse(const char *text, uint32_t *ttl) {
  if (!text || !*text) {
    if (ttl) *ttl = DLG_TTL_DEFAULT;
    return 1;
  }
  uint32_t v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    uint32_t d = (uint32_t)(*p - '0');
    if (v > (2147483647u - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (v == 0) return 0;
  if (ttl) *ttl = v;
  return 1;
}

namespace {

std::string trimmed(const char *s) {
  std::string t = or_empty(s);
  size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

std::vector<std::string> words(const std::string &s) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') j++;
    if (j > i) w.push_back(s.substr(i, j - i));
    i = j;
  }
  return w;
}

int is_ipv4(const std::string &s) {
  uint8_t b[4];
  return inet_pton(AF_INET, s.c_str(), b) == 1;
}

int is_ipv6(const std::string &s) {
  uint8_t b[16];
  return inet_pton(AF_INET6, s.c_str(), b) == 1;
}

/* A domain name a record points at: labels of 1..63 letters, digits, "-"
** and "_", no label starting or ending in "-", 253 bytes at most, one
** trailing dot allowed. */
int hostname_ok(const std::string &s) {
  std::string h = s;
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.size() > HOST_MAX) return 0;
  size_t start = 0;
  for (size_t i = 0; i <= h.size(); i++) {
    if (i < h.size() && h[i] != '.') {
      char ch = h[i];
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '_'))
        return 0;
      continue;
    }
    size_t len = i - start;
    if (len == 0 || len > 63 || h[start] == '-' || h[i - 1] == '-') return 0;
    start = i + 1;
  }
  return 1;
}

int is_hex(const std::string &s) {
  if (s.empty() || s.size() % 2) return 0;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return 0;
  return 1;
}

/* Decimal digits only, at most max. */
int small_uint(const std::string &s, unsigned max) {
  if (s.empty() || s.size() > 5) return 0;
  unsigned v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (unsigned)(ch - '0');
  }
  return v <= max;
}

/* The message that speaks for a type's values. */
int type_message(uint16_t type) {
  switch (type) {
    case ZONE_T_A: return S_BAD_IPV4;
    case ZONE_T_AAAA: return S_BAD_IPV6;
    case ZONE_T_CNAME:
    case ZONE_T_NS: return S_BAD_HOSTNAME;
    case ZONE_T_MX: return S_BAD_MX;
    case ZONE_T_TXT: return S_TXT_LONG;
    case ZONE_T_SRV: return S_BAD_SRV;
    case ZONE_T_SSHFP: return S_BAD_SSHFP;
    default: return S_BAD_HEX;
  }
}

/* The value's check for a type: the index of its message, 0 when it passes
** (the builder may still refuse it; then the type's message stands). */
int value_problem(uint16_t type, const std::string &v) {
  std::vector<std::string> w = words(v);
  switch (type) {
    case ZONE_T_A: return is_ipv4(v) ? 0 : S_BAD_IPV4;
    case ZONE_T_AAAA: return is_ipv6(v) ? 0 : S_BAD_IPV6;
    case ZONE_T_CNAME:
      if (is_ipv4(v) || is_ipv6(v)) return S_CNAME_IP;
      return hostname_ok(v) ? 0 : S_BAD_HOSTNAME;
    case ZONE_T_NS: return !is_ipv4(v) && !is_ipv6(v) && hostname_ok(v) ? 0 : S_BAD_HOSTNAME;
    case ZONE_T_MX:
      return w.size() == 2 && small_uint(w[0], 65535) && !is_ipv4(w[1]) && !is_ipv6(w[1]) && hostname_ok(w[1])
                 ? 0
                 : S_BAD_MX;
    case ZONE_T_TXT: {
      size_t n = v.size();
      if (n > 1 && v.front() == '"' && v.back() == '"') n -= 2; /* the builder drops one pair of quotes */
      return n <= 255 ? 0 : S_TXT_LONG;
    }
    case ZONE_T_SRV: return w.size() == 1 && is_hex(v) ? 0 : S_BAD_SRV;
    case ZONE_T_SSHFP:
      return w.size() == 3 && small_uint(w[0], 255) && small_uint(w[1], 255) && is_hex(w[2]) ? 0 : S_BAD_SSHFP;
    default: return w.size() == 1 && is_hex(v) ? 0 : S_BAD_HEX;
  }
}

int ends_with_tld(const std::string &h) {
  return (h.size() >= 5 && strcasecmp(h.c_str() + h.size() - 5, ".luma") == 0) || strcasecmp(h.c_str(), "luma") == 0;
}

/* A typed host as a zone label: "" and "@" are the apex; lower-cased, as
** the zone keeps labels. 1, or 0 when it is no label. */
int host_label(const char *host, char *out, size_t size) {
  std::string h = or_empty(host);
  if (h == "@") h.clear();
  if (!h.empty() && !zone_label_valid(h.c_str(), h.size(), 0)) return 0;
  if (h.size() >= size) return 0;
  for (char &ch : h)
    if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
  memcpy(out, h.c_str(), h.size() + 1);
  return 1;
}

/* The delete of a label's record of a type: the record with no data. */
int delete_rec(const char *label, uint16_t type, zone_rec *out) {
  char tb[16];
  return zone_build_rec(*label ? label : "@", zone_type_name(type, tb, sizeof tb), 0, "", out) == 0;
}

}  // namespace

void dlg_dns_eval(const dlg_dns_in *in, dlg_dns_out *out) {
  memset(out, 0, sizeof *out);
  if (in->type_index < 0 || in->type_index >= DLG_DNSM_COUNT) return quiet(out);
  out->type = DLG_DNSM_TYPES[in->type_index].code;
  std::string host = trimmed(in->host);
  if (ends_with_tld(host)) return fail(out, ui_str(S_HOST_TLD), or_empty(in->name));
  if (!host_label(host.c_str(), out->label, sizeof out->label)) return fail(out, "%s", T_BAD_HOST);
  std::string value = trimmed(in->value);
  if (value.empty() || value == "\"\"") return quiet(out);
  if (int why = value_problem(out->type, value)) return fail(out, "%s", ui_str(why));
  /* The TTL is checked here rather than taken as typed: a stray sign or
  ** letter used to become some other number without a word. */
  if (!dlg_ttl_parse(in->ttl, &out->ttl)) return fail(out, "%s", T_BAD_TTL);

  zone_rec rec;
  if (zone_build_rec(*out->label ? out->label : "@", DLG_DNSM_TYPES[in->type_index].name, out->ttl, value.c_str(),
                     &rec) != 0)
    return fail(out, "%s", ui_str(type_message(out->type)));
  out->size = dns_rec_encode(&rec, nullptr, 0);
  zone_rec_text(&rec, out->preview, sizeof out->preview);
  snprintf(out->size_msg, sizeof out->size_msg, ui_str(out->size > DNS_CARRIER_MAX ? S_SIZE_BIG : S_SIZE), out->size);

  if (in->edit) {
    char old[ZONE_LABEL_MAX + 1];
    if (!host_label(trimmed(in->old_host).c_str(), old, sizeof old)) return fail(out, "%s", T_OLD_REC);
    /* A record is keyed by label and type: saving it under another key
    ** would leave the old one published beside it. */
    if (strcmp(old, out->label) != 0 || in->old_type != out->type) {
      if (!delete_rec(old, in->old_type, &out->plan[out->nplan])) return fail(out, "%s", T_OLD_REC);
      out->nplan++;
    }
  }
  out->plan[out->nplan++] = rec;
  out->ok = 1;
}

int dlg_dns_delete(const dlg_dns_in *in, zone_rec *out) {
  char label[ZONE_LABEL_MAX + 1];
  uint16_t type;
  if (in->edit) {
    if (!host_label(trimmed(in->old_host).c_str(), label, sizeof label)) return 0;
    type = in->old_type;
  } else {
    if (in->type_index < 0 || in->type_index >= DLG_DNSM_COUNT) return 0;
    if (!host_label(trimmed(in->host).c_str(), label, sizeof label)) return 0;
    type = DLG_DNSM_TYPES[in->type_index].code;
  }
  return delete_rec(label, type, out);
}

int dlg_pin_label(const char *host, char *out, size_t size) {
  const char *h = or_empty(host);
  if (!strcmp(h, "@")) h = "";
  int k = *h ? snprintf(out, size, "%s.%s", PIN_PREFIX, h) : snprintf(out, size, "%s", PIN_PREFIX);
  if (k < 0 || (size_t)k >= size || k > ZONE_LABEL_MAX) {
    if (size) out[0] = 0;
    return 0;
  }
  return 1;
}

int dlg_dns_pin_wanted(uint16_t type, const char *host, const zone_set *zone) {
  if (type != ZONE_T_A && type != ZONE_T_AAAA && type != ZONE_T_CNAME) return 0;
  char label[ZONE_LABEL_MAX + 1];
  if (!dlg_pin_label(host, label, sizeof label)) return 0;
  return !zone || !site_pin_find(*zone, label);
}

int dlg_pin_rec(const char *label, const uint8_t spki[32], zone_rec *out) {
  char text[80];
  return zone_build_rec(label, "TLSA", DLG_TTL_DEFAULT, site_pin_text(spki, text, sizeof text), out) == 0;
}

/* ---- Certificate for a subdomain ---- */

void dlg_sub_eval(const char *sub, const char *name, dlg_sub_out *out) {
  memset(out, 0, sizeof *out);
  const char *s = or_empty(sub), *nm = or_empty(name);
  snprintf(out->host, sizeof out->host, "%s.%s", s, nm);
  snprintf(out->shown, sizeof out->shown, "%s.%s.luma", *s ? s : ui_str(S_SUB_PLACEHOLDER), nm);
  snprintf(out->note, sizeof out->note, ui_str(S_SUB_NOTE), out->shown);
  if (!*s) return quiet(out);
  for (const char *p = s; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '.'))
      return fail(out, "%s", ui_str(S_SUB_CHARS));
  /* The character filter lets ".", ".." and "a..b" through; none of them is
  ** a host a certificate can name. */
  size_t n = strlen(s), start = 0, longest = 0;
  for (size_t i = 0; i <= n; i++) {
    if (i < n && s[i] != '.') continue;
    if (i == start) return fail(out, "%s", T_SUB_EMPTY_LABEL);
    if (i - start > longest) longest = i - start;
    start = i + 1;
  }
  if (longest > 63) return fail(out, "%s", T_SUB_LABEL_LONG);
  if (n + 1 + strlen(nm) + 5 > HOST_MAX) return fail(out, "%s", T_SUB_HOST_LONG);
  /* The pin is a zone label, 63 bytes in all. */
  if (!dlg_pin_label(s, out->label, sizeof out->label))
    return fail(out, T_SUB_PIN_LONG, (int)(ZONE_LABEL_MAX - strlen(PIN_PREFIX) - 1));
  out->ok = 1;
}

/* ---- Restore ---- */

void dlg_restore_eval(const char *phrase, const char *confirm, const dlg_ctx *c, dlg_restore_out *out) {
  *out = {};
  out->phrase_line = "";
  if (trimmed(phrase).empty()) return quiet(out);
  uint8_t entropy[16];
  out->phrase_ok = bip39_entropy_from_mnemonic(phrase, entropy) == 1;
  OPENSSL_cleanse(entropy, sizeof entropy);
  out->phrase_line = ui_str(out->phrase_ok ? S_PHRASE_OK : S_PHRASE_BAD);
  if (!out->phrase_ok) return fail(out, "%s", ui_str(S_PHRASE_BAD));
  /* Restoring replaces the key: a typed word, not a stray click or Enter,
  ** must ask for it. */
  if (trimmed(confirm) != DLG_RESTORE_WORD) return fail(out, "%s", T_RESTORE_CONFIRM);
  /* Transactions in flight spend the current key's change; under another
  ** key they could neither confirm nor be rebuilt. */
  if (c->ops_inflight) return fail(out, "%s", T_RESTORE_INFLIGHT);
  out->ok = 1;
}
