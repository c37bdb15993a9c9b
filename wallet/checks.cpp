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
#include <cstring>
#include <span>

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

/* The first rule that refuses, its reason in out->msg; 1 when none does. */
int run_rules(rules list, const swl_check_in *c, swl_out *out) {
  for (const swl_rule &r : list)
    if (r.refused(c)) {
      swl_fail(out, r.why, c->req->name);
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

/* The rent must buy at least a day at the rate of the next block: the fold
** keeps a smaller rent and grants nothing for it. An unreadable index skips
** the check (the fold's rate is then unknown). */
int rent_buys_a_day(const swl_req *req, swl_out *out) {
  idx_db *d;
  const idx_coin *c;
  int64_t tip;
  if (!synced_tip(req, &d, &c, &tip)) return 1;
  rent_oracle_ptr o(oracle_new());
  oracle_set_subsidy(o.get(), (uint64_t)idx_db_get_subsidy(d, c->subsidy));
  idx_db_oracle_warm_for(d, o.get(), tip + 1);
  int64_t now = 0, rate = 0;
  oracle_for_height(o.get(), tip + 1, &now, &rate);
  /* the fold's lease arithmetic: value * quantum must reach rate * a day */
  if (rate > 0 && (unsigned __int128)(uint64_t)req->amount * SM_QUANTUM < (unsigned __int128)(uint64_t)rate * SM_DAY) {
    char r[40];
    swl_amt_text(req->amount, r, sizeof r);
    swl_fail(out, "a rent of %s buys less than a day at the current rate \xe2\x80\x94 the fold would keep it for nothing",
             r);
    return 0;
  }
  return 1;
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

const swl_rule RESERVE_RULES[] = {
    {[](const swl_check_in *c) { return (int)(c->row->st == SM_RESERVED); },
     "someone already reserved this name \xe2\x80\x94 a second reserve loses its whole deposit"},
    {[](const swl_check_in *c) { return (int)(c->row->st != SM_LISTED); }, "'%s' is not an open listing"},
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

int swl_check_rent(const swl_req *req, swl_out *out) {
  swl_check_in c = {nullptr, req, nullptr, 0};
  return run_rules(RENT_RULES, &c, out) && rent_buys_a_day(req, out);
}

int swl_check_claim(const swl_req *req, swl_out *out) {
  swl_check_in c = {nullptr, req, nullptr, 0};
  return run_rules(rules(&NAME_RULE, 1), &c, out) && swl_check_rent(req, out);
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
