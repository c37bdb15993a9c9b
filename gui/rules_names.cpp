/* The names screens' rules (see rules_names.h). */
#include "gui/rules_names.h"

#include <cstdio>
#include <cstring>

#include "gui/fmt.h"
#include "gui/strings.h"
#include "names/state.h"

/* String table indexes used here. */
enum {
  // Several of these entries are passed to snprintf as the format itself, so the conversions in a
  // table text must match the arguments given here in number, type and order.
  S_QUEUED = 87,
  S_RENEW = 88, /* 88..93: renew sell offer transfer release claim */
  S_MARKET_OP = 98,
  S_CLAIM_FLIGHT = 99,
  S_EXPIRES_SOON = 100,
  S_EXPIRES = 101,
  S_LISTED_LINE = 102,
  S_BUYER_RESERVED = 103,
  S_OFFERED_LINE = 104,
  S_LIVE = 105,
  S_OWNED = 106,
  S_LISTED = 107,
  S_CLAIMING = 108,
  S_OFFERED = 109,
  S_QUEUED_BADGE = 110,
  S_PAY_QUEUED = 120,
  S_SOLD_TO_YOU = 121,
  S_LEFT = 123,
  S_SETTLE = 127,
  S_RESERVE = 128,
  S_RECLAIM = 129,
  S_RECLAIMING = 130,
  S_YOURS_RESERVED = 131,
  S_YOURS_CLOSED = 132,
  S_YOURS_SUBDUST = 133,
  S_YOURS_LEFT = 134,
  S_OTHER_RESERVED = 135,
  S_MINE_RESERVED = 136,
  S_WINDOW_CLOSED = 137,
  S_UNEXECUTABLE = 138,
  S_DAYS_HOURS = 139,
};

const char *names_pending_label(int pending) {
  // The six labels must stay consecutive in the table: pending 1 reads entry 88 and pending 6
  // reads entry 93.
  return pending >= 1 && pending <= 6 ? ui_str(S_RENEW + pending - 1) : nullptr;
}

long long names_days_left(const model_name *n, int64_t now) {
  // The division drops a started day, so 27.4 days left gives 27, while names_renew_days counts
  // that same lease as 28 days used up.
  return n->lease_expiry > now ? (long long)((n->lease_expiry - now) / 86400) : 0;
}

names_line names_line_of(const model_name *n, int64_t now) {
  names_line out = {};
  char a[48], b[48];
  // Pending is tested before the status, so a listed or offered row with an operation under way
  // shows the queued text instead of its price.
  if (n->pending && n->status != NS_CLAIMING) {
    const char *label = names_pending_label(n->pending);
    snprintf(out.text, sizeof out.text, ui_str(S_QUEUED), label ? label : ui_str(S_MARKET_OP));
  } else if (n->status == NS_RESERVED) {
    snprintf(out.text, sizeof out.text, "%s", ui_str(S_BUYER_RESERVED));
  } else if (n->status == NS_CLAIMING) {
    snprintf(out.text, sizeof out.text, "%s", ui_str(S_CLAIM_FLIGHT));
  } else if (n->status == NS_OFFERED) {
    snprintf(out.text, sizeof out.text, ui_str(S_OFFERED_LINE), n->offer_to, fmt_amount_sp(a, sizeof a, n->offer_price));
  } else if (n->status == NS_LISTED) {
    // Two buffers are needed because both formatted texts must still be intact when the one
    // snprintf call reads them.
    snprintf(out.text, sizeof out.text, ui_str(S_LISTED_LINE), fmt_amount_sp(a, sizeof a, n->list_price),
             fmt_days_left(b, sizeof b, n->list_expiry - now));
  } else if (n->lease_expiry - now > 2591999) {
    // The limit is 30 days less one second, so a lease with exactly 2592000 seconds left still
    // gets this plain line.
    snprintf(out.text, sizeof out.text, ui_str(S_EXPIRES), fmt_date_long(a, sizeof a, n->lease_expiry));
  } else {
    // A lease that has already ended also lands here, since its difference is negative.
    snprintf(out.text, sizeof out.text, ui_str(S_EXPIRES_SOON), fmt_date_short(a, sizeof a, n->lease_expiry));
    out.orange = 1;
  }
  return out;
}

names_badge names_badge_of(const model_name *n, int live) {
  /* A claim row always carries its claim as pending: it says CLAIMING, as
  ** its line does, rather than QUEUED. */
  if (n->pending && n->status != NS_CLAIMING) return {ui_str(S_QUEUED_BADGE), 1};
  switch (n->status) {
  case NS_OWNED:
    // The directory's answer matters only for an owned row; a listed or offered name keeps its own
    // badge even when it is live.
    return live ? names_badge{ui_str(S_LIVE), 0} : names_badge{ui_str(S_OWNED), 2};
  case NS_LISTED:
    return {ui_str(S_LISTED), 2};
  case NS_CLAIMING:
    return {ui_str(S_CLAIMING), 2};
  default: /* NS_RESERVED, NS_OFFERED */
    return {ui_str(S_OFFERED), 3};
  }
}

int names_has_check(const model_name *n) {
  return n->status != NS_CLAIMING && n->status != NS_RESERVED && n->pending == 0;
}

int names_can_expand(const model_name *n) { return n->status != NS_CLAIMING && n->status != NS_RESERVED; }

static int renewable_status(int status) { return status == NS_OWNED || status == NS_LISTED || status == NS_OFFERED; }

int names_can_renew(const model_name *n, int64_t now) {
  int p = n->pending;
  return renewable_status(n->status) && names_renew_days(n, now) > 0 && (p == 0 || p == 2 || p == 3);
}

/* What the fold grants, not 365 less whole days left: a day bought past
** the room would be kept. */
int names_renew_days(const model_name *n, int64_t now) { return (int)sm_lease_room(n->lease_expiry, now); }

int names_market_ok(const model_name *n) { return n->status == NS_OWNED && (n->pending == 0 || n->pending == 1); }

int names_renewable(const model_name *n, int64_t now) {
  // Stricter than names_can_renew: a queued sell or offer still allows a single renew but keeps
  // the row out of the bulk one.
  return renewable_status(n->status) && n->pending == 0 && names_renew_days(n, now) > 0;
}

// A negative row reads as not selected. There is no upper check, so sel must hold at least row / 8
// + 1 bytes; row 10 is bit 2 of byte 1.
int names_sel_get(const uint8_t *sel, int row) { return row >= 0 && (sel[row / 8] >> (row % 8)) & 1; }

void names_sel_set(uint8_t *sel, int row, int on) {
  if (row < 0) return;
  if (on) sel[row / 8] |= (uint8_t)(1u << (row % 8));
  else sel[row / 8] &= (uint8_t)~(1u << (row % 8));
}

names_sel_sum names_selection(const model_name *rows, int count, const uint8_t *sel, int64_t now, int64_t rent_year,
                              int64_t fee) {
  names_sel_sum s = {};
  for (int i = 0; i < count; i++) {
    if (!names_sel_get(sel, i)) continue;
    s.selected++;
    // Counted before the renewable test, so an owned row at the cap or with something pending
    // still adds to owned.
    if (rows[i].status == NS_OWNED) s.owned++;
    if (!names_renewable(&rows[i], now)) continue;
    s.renewable++;
    // Multiplying before dividing keeps the fraction until the end: 337 days at a rent_year of
    // 1000 is 337000 / 365 = 923, rounded down per row, and the fee is added once for each row.
    s.estimate += (int64_t)names_renew_days(&rows[i], now) * rent_year / 365 + fee;
  }
  return s;
}

int names_live(const dir_row *dir, int ndir, const char *name, int64_t now) {
  // The first row with the name decides; a later duplicate is not looked at.
  for (int i = 0; i < ndir; i++)
    if (strncmp(dir[i].name, name, sizeof dir[i].name) == 0)
      return dir[i].has_pin && dir[i].lease_known && dir[i].lease_expiry > now;
  return 0;
}

static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

/* 1 when s begins with p, ASCII case ignored. */
static int starts_with(const char *s, const char *p) {
  // The test for the end of s comes first in the loop body, so a text shorter than p fails without
  // being read past its end.
  for (; *p; s++, p++)
    if (!*s || lower(*s) != lower(*p)) return 0;
  return 1;
}

int names_filter_match(const char *name, const char *filter) {
  if (!filter || !*filter) return 1;
  for (const char *s = name; *s; s++)
    if (starts_with(s, filter)) return 1;
  return 0;
}

int market_search_match(const char *name, const char *search) {
  if (!search || !*search) return 1;
  // The s == name test must stay first, because it keeps s[-1] from reading before the start of
  // the name.
  for (const char *s = name; *s; s++)
    if ((s == name || s[-1] == '-') && starts_with(s, search)) return 1;
  return 0;
}

// The window is already closed in the second equal to offer_expiry, so an open listing has at
// least one second left.
int market_window_closed(const model_listing *l, int64_t now) { return now >= l->offer_expiry; }

int market_muted(const model_listing *l) { return l->reserved_other && !l->mine; }

void market_line_of(const model_listing *l, int64_t now, char *buf, size_t size) {
  char t[32];
  long long left = (long long)(l->offer_expiry - now);
  int closed = market_window_closed(l, now), dust = l->price < NAMES_DUST_PRICE;
  if (l->pending) {
    const char *label = names_pending_label(l->pending);
    // A pending value without a label is named after the step this wallet can take on the listing,
    // testing reserved_mine first as market_action_of does.
    if (!label) label = ui_str(l->reserved_mine ? S_SETTLE : l->mine ? S_RECLAIM : S_RESERVE);
    snprintf(buf, size, ui_str(S_QUEUED), label);
  } else if (l->mine && l->reserved_mine) {
    snprintf(buf, size, "%s", ui_str(S_RECLAIMING));
  } else if (l->mine && l->reserved_other) {
    snprintf(buf, size, "%s", ui_str(S_YOURS_RESERVED));
  } else if (l->mine && !closed && dust) {
    snprintf(buf, size, ui_str(S_YOURS_SUBDUST), fmt_days_left(t, sizeof t, left));
  } else if (l->mine && !closed) {
    snprintf(buf, size, ui_str(S_YOURS_LEFT), fmt_days_left(t, sizeof t, left));
  } else if (l->mine) {
    snprintf(buf, size, "%s", ui_str(S_YOURS_CLOSED));
  } else if (l->reserved_other) {
    // A reserved listing counts down to the end of the reservation, not to the end of the offer
    // window.
    snprintf(buf, size, ui_str(S_OTHER_RESERVED), fmt_days_left(t, sizeof t, l->reserve_expiry - now));
  } else if (l->reserved_mine) {
    snprintf(buf, size, ui_str(S_MINE_RESERVED), fmt_days_left(t, sizeof t, l->reserve_expiry - now));
  } else if (closed) {
    snprintf(buf, size, "%s", ui_str(S_WINDOW_CLOSED));
  } else if (dust) {
    snprintf(buf, size, "%s", ui_str(S_UNEXECUTABLE));
  } else if ((left / 86400 == 1 || left / 86400 == 2) && left % 86400 > 3600) {
    // With 104400 seconds left, 104400 / 86400 is 1 and the remaining 18000 / 3600 is 5, so the
    // values are 1 and 5. A remainder of exactly 3600 takes the branch below.
    snprintf(buf, size, ui_str(S_DAYS_HOURS), left / 86400, left % 86400 / 3600);
  } else {
    snprintf(buf, size, ui_str(S_LEFT), fmt_days_left(t, sizeof t, left));
  }
}

market_action market_action_of(const model_listing *l, int64_t now) {
  // Shared by bid and reclaim; settling depends on pending alone, so a closed window or a low
  // price does not disable it.
  int open_ok = !market_window_closed(l, now) && l->price >= NAMES_DUST_PRICE && l->pending == 0;
  if (l->reserved_mine) return {MKT_SETTLE, l->pending == 0, 11};
  if (l->reserved_other) return l->mine ? market_action{MKT_YOURS, 0, 0} : market_action{MKT_RESERVED, 1, 12};
  if (l->mine) return {MKT_RECLAIM, open_ok, 10};
  return {MKT_BID, open_ok, 10};
}

void market_offer_line(const model_offer *o, char *buf, size_t size) {
  char a[48];
  if (o->pending) snprintf(buf, size, "%s", ui_str(S_PAY_QUEUED));
  else snprintf(buf, size, ui_str(S_SOLD_TO_YOU), fmt_amount_sp(a, sizeof a, o->price));
}

int market_offer_can_pay(const model_offer *o) { return o->pending == 0; }
