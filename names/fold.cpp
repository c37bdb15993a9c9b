/*
** Folding one transaction: who acts, and which action each carrier runs.
** The signer of input 0 acts unless an `as` carrier names another input; a
** `trade` names its own two inputs and needs no actor.
*/
#include <cstring>

#include "names/fold_internal.h"

// Builds transaction views and applies them to a state. The sm_tx_ helpers append zeroed entries
// for the caller to fill; sm_apply_tx then walks the carriers in order, keeping the current actor
// and the consumed flags in one sm_ctx for the actions. A returned pointer lies inside a vector,
// so finish with it before appending another entry of the same kind.
sm_input *sm_tx_input(sm_tx *tx) {
  tx->inputs.emplace_back();
  memset(&tx->inputs.back(), 0, sizeof(sm_input));
  return &tx->inputs.back();
}

sm_carrier *sm_tx_carrier(sm_tx *tx) {
  tx->carriers.emplace_back();
  memset(&tx->carriers.back(), 0, sizeof(sm_carrier));
  return &tx->carriers.back();
}

sm_output *sm_tx_out(sm_tx *tx) {
  tx->outputs.emplace_back();
  memset(&tx->outputs.back(), 0, sizeof(sm_output));
  return &tx->outputs.back();
}

// clear() keeps the capacity, so one view can be refilled without allocating again; sm_tx_free
// swaps with empty vectors to release it.
void sm_tx_reset(sm_tx *tx, uint32_t tx_index) {
  tx->tx_index = tx_index;
  tx->inputs.clear();
  tx->carriers.clear();
  tx->outputs.clear();
}

void sm_tx_free(sm_tx *tx) {
  std::vector<sm_input>().swap(tx->inputs);
  std::vector<sm_carrier>().swap(tx->carriers);
  std::vector<sm_output>().swap(tx->outputs);
  tx->tx_index = 0;
}

static void set_actor(sm_ctx *c, const sm_input *in) {
  memcpy(c->actor, in->signer, 20);
  c->actor_type = in->owner_type;
  c->has_actor = 1;
}

// Needs an actor already set; sm_apply_tx handles `as` and `trade` before coming here.
static void dispatch(sm_ctx *c, const sm_action *a) {
  switch (a->op) {
    case SM_OP_COMMIT: sm_commit_add(c->s, a->commitment, c->height, c->tx_index, c->now); break;
    case SM_OP_RENEWNAME: sm_op_renew_name(c, a); break;
    case SM_OP_TRANSFERNAME: sm_op_transfer_name(c, a); break;
    case SM_OP_CLAIM: sm_op_claim(c, a); break;
    case SM_OP_RENEW: sm_op_renew(c, a); break;
    case SM_OP_TRANSFER: sm_op_transfer(c, a); break;
    case SM_OP_RELEASE: sm_op_release(c, a); break;
    case SM_OP_RELEASENAME: sm_op_release_name(c, a); break;
    case SM_OP_SELL: sm_op_sell(c, a); break;
    case SM_OP_RESERVE: sm_op_reserve(c, a); break;
    case SM_OP_SETTLE: sm_op_settle(c, a); break;
    case SM_OP_SELLTO: sm_op_sell_to(c, a); break;
    case SM_OP_PAY: sm_op_pay(c, a); break;
    default: break;
  }
}

void sm_apply_tx(sm_state *s, const sm_tx *tx) {
  sm_ctx c;
  c.s = s;
  c.tx = tx;
  c.height = s->height;
  c.now = s->now;
  c.rate = s->rate;
  c.tx_index = tx->tx_index;
  c.has_actor = 0;
  c.actor_type = 0;
  memset(c.actor, 0, 20);
  c.value = 0;
  c.vout = 0;
  size_t n_out = tx->outputs.size();
  // Up to 16 outputs use the inline array, 17 or more the heap. consumed then points into c
  // itself, so a copied context would still refer to the original's flags.
  if (n_out <= sizeof c.consumed_inline) {
    c.consumed = c.consumed_inline;
  } else {
    c.consumed_heap.resize(n_out);
    c.consumed = c.consumed_heap.data();
  }
  memset(c.consumed, 0, n_out);

  if (!tx->inputs.empty() && tx->inputs[0].attributed) set_actor(&c, &tx->inputs[0]);

  for (const sm_carrier &car : tx->carriers) {
    c.value = car.value;
    c.vout = car.vout;
    // A block exactly at the activation height already counts. Skipped carriers leave the actor
    // unchanged.
    if (car.invalid || c.height < s->activation) continue;
    const sm_action *a = &car.a;
    if (a->op == SM_OP_AS) {
      if (a->as_index < tx->inputs.size() && tx->inputs[a->as_index].attributed) {
        set_actor(&c, &tx->inputs[a->as_index]);
      } else {
        // The earlier actor is dropped, not kept, so later actions do not run under the wrong
        // signer; they are ignored until another `as` succeeds.
        c.has_actor = 0;
        s->counters[SM_CTR_AS_DROP]++;
      }
    } else if (a->op == SM_OP_TRADE) {
      sm_op_trade(&c, a);
    } else if (c.has_actor) {
      dispatch(&c, a);
    }
  }
}
