/*
** Request checks: every refusal a request earns before a coin is chosen,
** one table per family of operations.
**
** The fold ignores an action it cannot apply and keeps the coins it
** carried; a market leg that lands late forfeits its deposit. Each rule
** here names one such loss and refuses the request with the reason, in the
** order the rows stand (the first refusal is the one reported). Rules on
** the request alone run first; then the name's row is read, once, with the
** tip's median time past, and the rules on the row run.
*/
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>

#include "indexer/coins.h"
#include "names/oracle.h"
#include "wallet/wallet_parts.h"

namespace {

typedef std::span<const swl_rule> rules;

int name_bad(const swl_check_in *c) { return !sm_name_valid(c->req->name, strlen(c->req->name)); }
const swl_rule NAME_RULE = {name_bad, "names are a-z 0-9 - and at most 32 bytes"};

/* 1 while the deadline is less than margin seconds away (or past). */
int closes_within(const swl_check_in *c, int64_t deadline, int64_t margin) { return c->t && c->t + margin >= deadline; }

/* The lease must outlive the window the block may open an hour late. */
int lease_short(const swl_check_in *c, int64_t window) {
  return c->t && c->t + SWL_MTP_MARGIN + window + SM_REORG_BUFFER > c->row->lease_expiry;
}

int not_buyer(const swl_check_in *c) { return memcmp(c->row->buyer, c->w->h160, 20) != 0; }
int seller_not_p2pkh(const swl_check_in *c) { return c->row->seller_type != 0; }

/* The price the user confirmed is not the row's any more: the listing or
** offer ended and came back at another price while the request waited. */
int price_moved(const swl_check_in *c) {
  return c->req->confirmed_price && (uint64_t)c->row->price != c->req->confirmed_price;
}
void say_price_moved(const swl_check_in *c, swl_out *out) {
  char now[40], was[40];
  swl_amt_text(c->row->price, now, sizeof now);
  swl_amt_text((int64_t)c->req->confirmed_price, was, sizeof was);
  swl_fail(out, "the price changed to %s since you confirmed %s", now, was);
}
const swl_rule PRICE_RULE = {price_moved, nullptr, say_price_moved};

/* The first rule that refuses, its reason in out->msg; 1 when none does. */
int run_rules(rules list, const swl_check_in *c, swl_out *out) {
  for (const swl_rule &r : list)
    if (r.refused(c)) {
      if (r.explain) r.explain(c, out);
      else swl_fail(out, r.why, c->req->name);
      return 0;
    }
  return 1;
}

/* The index, the coin's parameters and the synced tip; 0 when any is
** unknown (the checks that need them are then skipped: the fold decides). */
int synced_tip(const swl_req *req, idx_db **d, const idx_coin **c, int64_t *tip) {
  uint8_t hash[32];
  *d = swl_db(req->db_path);
  *c = idx_coin_find(req->key.coin);
  *tip = 0;
  return *d && *c && idx_db_load_sync(*d, tip, hash);
}

/* ---- Rent: claim and renew ------------------------------------------------------ */

const swl_rule RENT_RULES[] = {
    {[](const swl_check_in *c) { return (int)(c->req->amount < 1); }, "rent must be at least 1 koinu"},
};

/* The clock and the rate the next block is folded with: the fold grants
** days and lapses leases by them. 0 when the index cannot say (the checks
** that need them are then skipped: the fold decides). */
int next_block_terms(const swl_req *req, int64_t *now, int64_t *rate) {
  idx_db *d;
  const idx_coin *c;
  int64_t tip;
  if (!synced_tip(req, &d, &c, &tip)) return 0;
  rent_oracle_ptr o(oracle_new());
  oracle_set_subsidy(o.get(), (uint64_t)idx_db_get_subsidy(d, c->subsidy));
  idx_db_oracle_warm_for(d, o.get(), tip + 1);
  *now = 0;
  *rate = 0;
  oracle_for_height(o.get(), tip + 1, now, rate);
  return *rate > 0;
}

/* The rent must buy at least a day at the rate of the next block: the fold
** keeps a smaller rent and grants nothing for it. */
int rent_buys_a_day(const swl_req *req, int64_t rate, swl_out *out) {
  if (!sm_days_bought((uint64_t)req->amount, rate)) {
    char r[40];
    swl_amt_text(req->amount, r, sizeof r);
    swl_fail(out, "a rent of %s buys less than a day at the current rate \xe2\x80\x94 the fold would keep it for nothing",
             r);
    return 0;
  }
  return 1;
}

/* The days the rent may buy: a claim's lease starts from nothing and takes
** a year; a renew fills each name it renews to a year (the fold spreads the
** days over them, water-filling) and keeps whatever is left over. The names
** are those the fold will renew: the ones listed, or every name this
** wallet holds, less those that lapse before the next block's actions.
** *n is how many, *lapsing how many lapse; *one one of them (a lapsing
** one when none is left). */
uint64_t room_for(const swl_ctx *w, const swl_req *req, int64_t now, int *n, int *lapsing, std::string *one) {
  *n = *lapsing = 0;
  if (req->type == SWL_CLAIM) {
    *n = 1;
    return sm_lease_room(now, now);
  }
  idx_db *d = swl_db(req->db_path);
  if (!d) return 0;
  std::map<std::string, int64_t> leases;
  if (req->n_names > 0) {
    for (int i = 0; i < req->n_names && i < SWL_MAX_NAMES; i++) {
      idx_name_row row;
      if (idx_db_name_row(d, req->names[i], &row)) leases[req->names[i]] = row.lease_expiry;
    }
  } else if (w) {
    char hex[41];
    idx_bytes_to_hex(w->h160, 20, hex);
    idx_db_owned(d, hex, [](void *ctx, const char *name, int64_t lease, int) {
      (*(std::map<std::string, int64_t> *)ctx)[name] = lease;
    }, &leases);
  }
  uint64_t room = 0;
  for (const auto &[name, lease] : leases) {
    if (lease <= now) continue; /* lapses as the block begins, before any renew */
    room += sm_lease_room(lease, now);
    *one = name;
    ++*n;
  }
  *lapsing = (int)leases.size() - *n;
  if (*n == 0 && *lapsing) *one = leases.begin()->first;
  return room;
}

/* A rent that buys more days than the names have room for: the fold keeps
** the rest. Names the index does not hold are left to the checks that
** follow (they refuse them by name). */
int rent_within_room(const swl_ctx *w, const swl_req *req, int64_t now, int64_t rate, swl_out *out) {
  int n = 0, lapsing = 0;
  std::string one;
  uint64_t room = room_for(w, req, now, &n, &lapsing, &one);
  if (n == 0 && lapsing > 0 && req->n_names > 0) {
    if (lapsing == 1)
      swl_fail(out, "'%s' lapses before the next block \xe2\x80\x94 a renew would burn the rent for nothing",
               one.c_str());
    else
      swl_fail(out, "the %d names lapse before the next block \xe2\x80\x94 a renew would burn the rent for nothing",
               lapsing);
    return 0;
  }
  uint64_t days = sm_days_bought((uint64_t)req->amount, rate);
  if (n == 0 || days <= room) return 1;
  char who[96], r[40], best[40];
  if (req->type == SWL_CLAIM) snprintf(who, sizeof who, "a claim has");
  else if (n == 1) snprintf(who, sizeof who, "'%s' has", one.c_str());
  else snprintf(who, sizeof who, "the %d names have", n);
  swl_amt_text(req->amount, r, sizeof r);
  uint64_t useful = sm_rent_within(room, room, rate);
  swl_amt_text((int64_t)useful, best, sizeof best);
  const char *unit = days == 1 ? "day" : "days", *all = n > 1 ? " in all" : "";
  if (useful)
    swl_fail(out,
             "a rent of %s buys %llu %s but %s room for %llu%s \xe2\x80\x94 the fold would keep the rest; the most "
             "useful rent is %s",
             r, (unsigned long long)days, unit, who, (unsigned long long)room, all, best);
  else
    swl_fail(out, "a rent of %s buys %llu %s but %s room for %llu%s \xe2\x80\x94 the fold would keep all of it", r,
             (unsigned long long)days, unit, who, (unsigned long long)room, all);
  return 0;
}

/* ---- Listing: sell and offer (the wallet's own name, free to move) ---------------- */

struct listing_row {
  int type;
  rules before; /* on the request alone */
  rules after;  /* on the name's row and the tip's time */
};

const swl_rule SELL_BEFORE[] = {
    NAME_RULE,
    {[](const swl_check_in *c) { return (int)(c->req->price < 3); }, "price below the 3-koinu SELL floor"},
    {[](const swl_check_in *c) { return (int)(c->req->window >= 1 && c->req->window < (uint32_t)SM_DEFAULT_WINDOW); },
     "a nonzero window must be at least 5 hours (18000 s)"},
};
const swl_rule SELL_AFTER[] = {
    {[](const swl_check_in *c) { return (int)(swl_deposit(c->req->price) < (uint64_t)SWL_DUST); },
     "price below 2.0 \xe2\x80\x94 the 0.5%% pay-leg would be dust; nobody (you included) could ever reserve or "
     "reclaim it"},
    {[](const swl_check_in *c) {
       return lease_short(c, c->req->window ? (int64_t)c->req->window : (int64_t)SM_DEFAULT_WINDOW);
     },
     "lease shorter than the window \xe2\x80\x94 renew first"},
};
const swl_rule OFFER_BEFORE[] = {
    NAME_RULE,
    {[](const swl_check_in *c) { return (int)(c->req->price == 0); }, "price must be at least 1 koinu"},
    {[](const swl_check_in *c) { return (int)(c->req->price < (uint64_t)SWL_DUST); },
     "price below the 0.01 dust floor \xe2\x80\x94 the buyer's payment output could never relay"},
    {[](const swl_check_in *c) { return (int)(memcmp(c->req->recipient, c->w->h160, 20) == 0); },
     "that's this wallet's own address"},
};
const swl_rule OFFER_AFTER[] = {
    {[](const swl_check_in *c) { return lease_short(c, SM_SELLTO_WINDOW); },
     "lease shorter than the offer window \xe2\x80\x94 renew first"},
};
const listing_row LISTING[] = {
    {SWL_SELL, SELL_BEFORE, SELL_AFTER},
    {SWL_OFFER, OFFER_BEFORE, OFFER_AFTER},
};

/* ---- Market: reserve, settle and pay (someone else's listing or offer) ----------- */

struct market_row {
  int type;
  rules on_row;
};

/* What a reserve and the settle after it spend from the balance: the
** deposit paid to the seller, as much again burnt in the carrier, the
** remainder the settle pays (the price less both legs, as the fold sets
** them on the reserve), two fees, and the change buffer the last coin
** choice leaves. A reserve whose settle cannot be paid forfeits its
** deposit. */
int64_t reserve_and_settle(const swl_check_in *c) {
  uint64_t d = swl_deposit((uint64_t)c->row->price);
  __int128 need = (__int128)2 * d + ((__int128)c->row->price - 2 * (__int128)d) + 2 * (__int128)c->req->fee +
                  SWL_CHANGE_BUFFER;
  return need > INT64_MAX ? INT64_MAX : (int64_t)need;
}

int settle_unaffordable(const swl_check_in *c) {
  int64_t have = swl_spendable(c->w, c->req);
  return have >= 0 && have < reserve_and_settle(c);
}

void say_unaffordable(const swl_check_in *c, swl_out *out) {
  char need[40], have[40];
  swl_amt_text(reserve_and_settle(c), need, sizeof need);
  swl_amt_text(std::max<int64_t>(swl_spendable(c->w, c->req), 0), have, sizeof have);
  int own = memcmp(c->row->seller, c->w->h160, 20) == 0;
  swl_fail(out, "a %s needs %s to reserve and settle (you have %s) \xe2\x80\x94 the deposit would be lost",
           own ? "reclaim" : "bid", need, have);
}

const swl_rule RESERVE_RULES[] = {
    {[](const swl_check_in *c) { return (int)(c->row->st == SM_RESERVED); },
     "someone already reserved this name \xe2\x80\x94 a second reserve loses its whole deposit"},
    {[](const swl_check_in *c) { return (int)(c->row->st != SM_LISTED); }, "'%s' is not an open listing"},
    PRICE_RULE,
    {seller_not_p2pkh, "seller is not P2PKH \xe2\x80\x94 this wallet only builds P2PKH pay-legs"},
    {[](const swl_check_in *c) { return closes_within(c, c->row->offer_expiry, 0); },
     "the listing window closed \xe2\x80\x94 a late reserve forfeits its deposit"},
    {[](const swl_check_in *c) { return closes_within(c, c->row->offer_expiry, SWL_MTP_MARGIN); },
     "the listing window closes within the hour \xe2\x80\x94 a reserve that lands late forfeits its deposit"},
    /* The settle window ends with the listing's: the reserve may land an
    ** hour late and its settle needs an hour of its own, or the settle would
    ** be refused and the deposit lost. */
    {[](const swl_check_in *c) { return closes_within(c, c->row->offer_expiry, 2 * SWL_MTP_MARGIN); },
     "the listing window closes within two hours \xe2\x80\x94 the settle could not follow the reserve in time and "
     "the deposit would be lost"},
    {[](const swl_check_in *c) { return (int)(swl_deposit((uint64_t)c->row->price) < (uint64_t)SWL_DUST); },
     "un-executable listing \xe2\x80\x94 its 0.5%% pay-leg is below the 0.01 dust floor; it unlists when the window "
     "closes"},
    {settle_unaffordable, nullptr, say_unaffordable},
};
const swl_rule SETTLE_RULES[] = {
    {[](const swl_check_in *c) { return (int)(c->row->st != SM_RESERVED); }, "'%s' is not reserved"},
    {not_buyer, "this wallet is not the reserver \xe2\x80\x94 a settle would pay the seller for nothing"},
    {seller_not_p2pkh, "seller is not P2PKH"},
    {[](const swl_check_in *c) { return closes_within(c, c->row->reserve_expiry, 0); },
     "the settle window expired \xe2\x80\x94 the deposit is forfeit"},
    {[](const swl_check_in *c) { return closes_within(c, c->row->reserve_expiry, SWL_MTP_MARGIN); },
     "the settle window closes within the hour \xe2\x80\x94 a payment that lands late would be lost"},
    {[](const swl_check_in *c) {
       const idx_name_row *r = c->row;
       return (int)(r->price < 0 || r->burn_leg < 0 || r->pay_leg < 0 || r->burn_leg > r->price ||
                    r->pay_leg > r->price - r->burn_leg);
     },
     "projection row looks corrupt (legs exceed price)"},
    {[](const swl_check_in *c) { return (int)(c->row->price - c->row->burn_leg - c->row->pay_leg < SWL_DUST); },
     "un-executable \xe2\x80\x94 the settle remainder is below the 0.01 dust floor"},
};
const swl_rule PAY_RULES[] = {
    {[](const swl_check_in *c) { return (int)(c->row->st != SM_OFFERED); }, "'%s' has no live directed offer"},
    {not_buyer, "this offer is directed at a different wallet"},
    PRICE_RULE,
    {seller_not_p2pkh, "seller is not P2PKH"},
    {[](const swl_check_in *c) { return closes_within(c, c->row->offer_expiry, 0); }, "the offer window closed"},
    {[](const swl_check_in *c) { return closes_within(c, c->row->offer_expiry, SWL_MTP_MARGIN); },
     "the offer window closes within the hour \xe2\x80\x94 a payment that lands late would be lost"},
    {[](const swl_check_in *c) { return (int)(c->row->price < SWL_DUST); },
     "un-executable offer \xe2\x80\x94 its price is below the 0.01 dust floor"},
};
const market_row MARKET[] = {
    {SWL_RESERVE, RESERVE_RULES},
    {SWL_SETTLE, SETTLE_RULES},
    {SWL_PAY, PAY_RULES},
};

template <typename Row, size_t N>
const Row *row_of(const Row (&table)[N], int type) {
  for (const Row &r : table)
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace

int swl_check_rent(const swl_ctx *w, const swl_req *req, swl_out *out) {
  swl_check_in c = {w, req, nullptr, 0};
  if (!run_rules(RENT_RULES, &c, out)) return 0;
  int64_t now = 0, rate = 0;
  if (!next_block_terms(req, &now, &rate)) return 1;
  return rent_buys_a_day(req, rate, out) && rent_within_room(w, req, now, rate, out);
}

int swl_check_claim(const swl_req *req, swl_out *out) {
  swl_check_in c = {nullptr, req, nullptr, 0};
  return run_rules(rules(&NAME_RULE, 1), &c, out) && swl_check_rent(nullptr, req, out);
}

int swl_check_listing(const swl_ctx *w, const swl_req *req, idx_name_row *row, swl_out *out) {
  const listing_row *f = row_of(LISTING, req->type);
  swl_check_in c = {w, req, nullptr, 0};
  if (!f) {
    swl_fail(out, "unknown wallet op");
    return 0;
  }
  if (!run_rules(f->before, &c, out)) return 0;
  if (!swl_row_lookup(req, req->name, row, out) || !swl_owner_checks(w, row, req->name, 1, out)) return 0;
  c.row = row;
  c.t = db_tip_mtp(req->db_path);
  return run_rules(f->after, &c, out);
}

int swl_check_market(const swl_ctx *w, const swl_req *req, idx_name_row *row, swl_out *out) {
  const market_row *f = row_of(MARKET, req->type);
  if (!f) {
    swl_fail(out, "unknown wallet op");
    return 0;
  }
  if (!swl_row_lookup(req, req->name, row, out)) return 0;
  swl_check_in c = {w, req, row, db_tip_mtp(req->db_path)};
  return run_rules(f->on_row, &c, out);
}

/* Actions folded below the activation height are dropped: refuse them
** while the next block is below it. */
int swl_check_activated(const swl_req *req, swl_out *out) {
  idx_db *d;
  const idx_coin *c;
  int64_t tip;
  if (!synced_tip(req, &d, &c, &tip)) return 1;
  int64_t act = idx_db_get_activation(d, c->activation);
  if (tip + 1 < act) {
    swl_fail(out, "names activate at height %lld \xe2\x80\x94 the next block (%lld) would drop this action",
             (long long)act, (long long)(tip + 1));
    return 0;
  }
  return 1;
}
