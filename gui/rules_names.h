/*
** The names screens' rules: what My Names and Name Market show for a row
** and which of their buttons may be pressed. Pure functions over the view
** model's records (gui/model.h) and the time `now` (seconds), so the tests
** reach them without a window. Texts come from the string table.
*/
#ifndef LUMANET_GUI_RULES_NAMES_H
#define LUMANET_GUI_RULES_NAMES_H

#include <cstddef>
#include <cstdint>

#include "dns/dirscan.h"
#include "gui/model.h"

/* Two coins: listings priced below this cannot execute (the 0.5 % pay-leg
** would be dust). */
enum : int64_t { NAMES_DUST_PRICE = 200000000 };

/* A row's second line: the text and whether it is drawn in warning
** orange (otherwise faint). */
struct names_line {
  char text[160];
  int orange;
};

/* A badge: its text and its kind (dk_badge: 0 lime, 1 green, 2 green
** outline, 3 lime outline). */
struct names_badge {
  const char *text;
  int kind;
};

/* The label of a pending operation: 1 "renew", 2 "sell", 3 "offer",
** 4 "transfer", 5 "release", 6 "claim"; nullptr for any other value. */
const char *names_pending_label(int pending);

/* Whole days of lease left at now (0 once ended). */
long long names_days_left(const model_name *n, int64_t now);

/* My Names: the line under the name. The first case that holds wins:
** something pending, reserved, claiming, offered, listed, a lease of more
** than 30 days, and last the orange "renew soon". */
names_line names_line_of(const model_name *n, int64_t now);
/* The badge of a row; live: the directory shows the name live. */
names_badge names_badge_of(const model_name *n, int live);
/* 1 when the row shows a check box (and so can be selected): not a claim,
** not reserved, nothing pending. */
int names_has_check(const model_name *n);
/* 1 when a click on the row expands it: not a claim, not reserved. */
int names_can_expand(const model_name *n);
/* "renew": owned, listed or offered, room for a day below the 365-day cap,
** and nothing pending but a sell or an offer (pending 0, 2 or 3). */
int names_can_renew(const model_name *n, int64_t now);
/* The days a renew adds: the fold's room, 365 less the days left rounded
** up (27.4 days left: 337), 0 at the cap. */
int names_renew_days(const model_name *n, int64_t now);
/* "sell", "offer", "transfer", "release": NS_OWNED and pending 0 or 1. */
int names_market_ok(const model_name *n);
/* 1 when the row belongs to the renewable selection: owned, listed or
** offered, nothing pending, room for a day below the cap. */
int names_renewable(const model_name *n, int64_t now);

/* The selection (bit i % 8 of byte i / 8 for row i). */
int names_sel_get(const uint8_t *sel, int row);
void names_sel_set(uint8_t *sel, int row, int on);

/* What the selection bar shows. */
struct names_sel_sum {
  int selected;  /* selected rows */
  int owned;     /* selected NS_OWNED rows */
  int renewable; /* the renewable selection, the "Renew %d" count */
  int64_t estimate; /* sum of (365 - days left) x rent_year / 365 + fee over it */
};
names_sel_sum names_selection(const model_name *rows, int count, const uint8_t *sel, int64_t now, int64_t rent_year,
                              int64_t fee);

/* 1 when the directory shows the name live: a row of that name with a
** published TLSA record (has_pin) and a lease that is known and not over. */
int names_live(const dir_row *dir, int ndir, const char *name, int64_t now);

/* My Names filter: 1 when name contains filter (ASCII case ignored); an
** empty filter keeps every row. */
int names_filter_match(const char *name, const char *filter);

/* Name Market: the line under a listing. The first case that holds wins:
** something pending, this wallet's listing (reclaiming, reserved by a
** buyer, sub-dust, open, closed), reserved by another, reserved by this
** wallet, window closed, sub-dust price, "%lldd %lldh left" for 1 or 2 days
** and more than an hour, else the time left. */
void market_line_of(const model_listing *l, int64_t now, char *buf, size_t size);

enum {
  MKT_NONE = 0,
  MKT_BID = 1,      /* someone else's open listing: "bid", dialog 10 */
  MKT_SETTLE = 2,   /* reserved by this wallet: "Settle", dialog 11 */
  MKT_RESERVED = 3, /* reserved by another, listed by someone else: badge, row opens dialog 12 */
  MKT_YOURS = 4,    /* this wallet's listing, reserved by another: badge */
  MKT_RECLAIM = 5,  /* this wallet's open listing: "reclaim", dialog 10 */
};

/* What a listing row gets on the right. */
struct market_action {
  int kind;    /* MKT_* */
  int enabled; /* for buttons */
  int dialog;  /* the dialog it opens, 0 for none */
};
market_action market_action_of(const model_listing *l, int64_t now);
/* 1 when the listing's name is drawn muted (reserved by another wallet and
** not listed by this one). */
int market_muted(const model_listing *l);
/* 1 when the listing's window has closed. */
int market_window_closed(const model_listing *l, int64_t now);

/* Offers to this wallet: the line and whether "Pay" is enabled. */
void market_offer_line(const model_offer *o, char *buf, size_t size);
int market_offer_can_pay(const model_offer *o);

/* Market search: 1 when search is empty or the name has it at its start or
** at the start of one of its "-" separated parts (ASCII case ignored): "gm"
** finds "gm" and "gm-club", not "wagmi". */
int market_search_match(const char *name, const char *search);

#endif
