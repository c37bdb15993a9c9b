/*
** The market without an escrow agent: listings, directed offers,
** reservations with a two-leg deposit, settlements and payments. Payments
** are ordinary outputs of the buyer's transaction; each output pays at most
** one leg, and only an exact amount to the exact payee matches.
*/
#include <cstring>

#include "names/fold_internal.h"
#include "names/state_index.h"

// Moves a name between owners through states on its row: owned to listed to reserved to owned for
// a public sale, or owned to offered to owned for a directed one. Each operation checks the row,
// the actor and the time, and returns without effect when one does not hold. Payments are matched
// through sm_consume_output, which marks outputs in the context so that one output cannot pay two
// legs. Both sales end in pass_to_buyer.
typedef unsigned __int128 u128;

static int same20(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 20) == 0; }

uint64_t sm_deposit_leg(uint64_t price) {
  // Half a percent, rounded down but at least 1: a price of 1000 gives 5, a price of 199 gives 1.
  // The product is formed in 128 bits because price * 50 can exceed 64.
  uint64_t d = (uint64_t)((u128)price * 50 / 10000);
  return d ? d : 1;
}

int sm_consume_output(sm_ctx *c, const uint8_t payee[20], uint8_t payee_type, uint64_t amount) {
  const std::vector<sm_output> &outs = c->tx->outputs;
  size_t best = outs.size();
  for (size_t i = 0; i < outs.size(); i++) {
    const sm_output &o = outs[i];
    if (c->consumed[i] || o.owner_type != payee_type || o.value != amount || !same20(o.hash160, payee)) continue;
    // Among equal matches the lowest vout wins, so the choice does not depend on the order of the
    // vector.
    if (best == outs.size() || o.vout < outs[best].vout) best = i;
  }
  if (best == outs.size()) return 0;
  c->consumed[best] = 1;
  return 1;
}

/* An owned row of the actor's, by name, or NULL. */
static sm_row *own_row(sm_ctx *c, const sm_action *a) {
  if (!sm_name_valid(a->name, a->name_len)) return nullptr;
  sm_row *r = sm_find_name(c->s, a->name, a->name_len);
  return r && r->st == SM_OWNED && same20(r->owner, c->actor) ? r : nullptr;
}

static sm_row *named_row(sm_ctx *c, const sm_action *a) {
  if (!sm_name_valid(a->name, a->name_len)) return nullptr;
  return sm_find_name(c->s, a->name, a->name_len);
}

void sm_op_sell(sm_ctx *c, const sm_action *a) {
  // Both deposit legs are at least 1, so 3 is the smallest price that leaves something for the
  // settlement: 3 - 1 - 1 = 1.
  if (a->price < 3) return;
  sm_row *r = own_row(c, a);
  if (!r) return;
  // Zero selects the default window; any other value below the default is refused, not raised.
  if (a->window != 0 && a->window < SM_DEFAULT_WINDOW) return;
  int64_t window = a->window ? (int64_t)a->window : SM_DEFAULT_WINDOW;
  // The whole window and the buffer must fit in the lease; ending exactly at its expiry is
  // allowed.
  if (c->now + window + SM_REORG_BUFFER > r->lease_expiry) return;
  sm_row_clear_market(r);
  r->st = SM_LISTED;
  memcpy(r->seller, c->actor, 20);
  r->seller_type = c->actor_type;
  r->price = a->price;
  r->offer_expiry = c->now + window;
  sm_row_changed(c->s, r);
  c->s->counters[SM_CTR_SELL_OK]++;
}

void sm_op_sell_to(sm_ctx *c, const sm_action *a) {
  if (a->price < 1) return;
  sm_row *r = own_row(c, a);
  if (!r || c->now + SM_SELLTO_WINDOW + SM_REORG_BUFFER > r->lease_expiry) return;
  sm_row_clear_market(r);
  r->st = SM_OFFERED;
  memcpy(r->seller, c->actor, 20);
  r->seller_type = c->actor_type;
  memcpy(r->buyer, a->recipient, 20);
  r->price = a->price;
  r->offer_expiry = c->now + SM_SELLTO_WINDOW;
  sm_row_changed(c->s, r);
  c->s->counters[SM_CTR_SELLTO_OK]++;
}

void sm_op_reserve(sm_ctx *c, const sm_action *a) {
  sm_row *r = named_row(c, a);
  if (!r || r->st != SM_LISTED) return;
  uint64_t d = sm_deposit_leg(r->price);
  if (c->value < d) return; /* the burn leg rides on the carrier itself */
  // Comes after the other checks because a match marks the output as consumed, and nothing here
  // undoes that.
  if (!sm_consume_output(c, r->seller, r->seller_type, d)) return;
  r->st = SM_RESERVED;
  memcpy(r->buyer, c->actor, 20);
  r->burn_leg = r->pay_leg = d;
  r->reserve_expiry = c->now + SM_COMMIT_LIFETIME;
  // A reservation never outlasts its listing: if it would run to 1200 but the offer ends at 1000,
  // it ends at 1000.
  if (r->offer_expiry <= r->reserve_expiry) {
    r->reserve_expiry = r->offer_expiry;
    c->s->counters[SM_CTR_RESERVE_CLAMP]++;
  }
  sm_row_changed(c->s, r);
  c->s->counters[SM_CTR_RESERVE_WIN]++;
}

/* Ownership passes to the actor; the seller's lease stays as it was. */
static void pass_to_buyer(sm_ctx *c, sm_row *r) {
  uint8_t seller[20];
  // Saved before the market fields are cleared, since the seller is still needed for the last
  // mutation bump.
  memcpy(seller, r->seller, 20);
  memcpy(r->owner, c->actor, 20);
  r->owner_type = c->actor_type;
  r->st = SM_OWNED;
  sm_row_clear_market(r);
  sm_row_changed(c->s, r);
  sm_bump_mutation(c->s, c->actor, c->height);
  sm_bump_mutation(c->s, seller, c->height);
}

void sm_op_settle(sm_ctx *c, const sm_action *a) {
  sm_row *r = named_row(c, a);
  if (!r || r->st != SM_RESERVED || !same20(r->buyer, c->actor) || c->now >= r->reserve_expiry) return;
  // The remainder after both legs: a price of 1000 with legs of 5 needs one output of exactly 990.
  if (!sm_consume_output(c, r->seller, r->seller_type, r->price - r->pay_leg - r->burn_leg)) return;
  pass_to_buyer(c, r);
  c->s->counters[SM_CTR_SETTLE_OK]++;
}

void sm_op_pay(sm_ctx *c, const sm_action *a) {
  sm_row *r = named_row(c, a);
  if (!r || r->st != SM_OFFERED || !same20(r->buyer, c->actor) || c->now >= r->offer_expiry) return;
  // A directed offer has no deposit, so a single output must carry the full price.
  if (!sm_consume_output(c, r->seller, r->seller_type, r->price)) return;
  pass_to_buyer(c, r);
  c->s->counters[SM_CTR_PAY_OK]++;
}
