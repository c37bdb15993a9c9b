/*
** The fold's internal header: what the actions share among themselves (the
** per-transaction context, the action entry points, lease arithmetic, the
** block's housekeeping). Only the fold, its generator and its tests include
** it; everything else uses names/state.h.
*/
#ifndef LUMANET_NAMES_FOLD_INTERNAL_H
#define LUMANET_NAMES_FOLD_INTERNAL_H

#include "names/state.h"

/* Housekeeping at the start of a block (lapses, expired offers). */
void sm_preblock(sm_state *s, int64_t height, int64_t now);

/* ---- Lease arithmetic ---------------------------------------------------- */

/* sm_days_bought and sm_lease_room are in names/state.h: the wallet asks them too. */
int sm_lease_covers_day(uint64_t value, int64_t rate);
void sm_waterfill(sm_state *s, int64_t now, int64_t rate, uint64_t value, sm_row **rows, size_t n);

/* Context of one transaction, handed to every action. */
struct sm_ctx {
  sm_state *s;
  const sm_tx *tx;
  int64_t height, now, rate;
  uint32_t tx_index;
  uint8_t actor[20];
  uint8_t actor_type;
  int has_actor;
  uint64_t value;
  uint32_t vout;
  /* One flag per payee output, shared by all carriers of the transaction. */
  uint8_t *consumed;
  uint8_t consumed_inline[16];
  std::vector<uint8_t> consumed_heap;
};

/* Actions (claim, bitmap, market, trade). */
void sm_op_claim(sm_ctx *c, const sm_action *a);
void sm_op_renew_name(sm_ctx *c, const sm_action *a);
void sm_op_renew(sm_ctx *c, const sm_action *a);
void sm_op_transfer_name(sm_ctx *c, const sm_action *a);
void sm_op_transfer(sm_ctx *c, const sm_action *a);
void sm_op_release_name(sm_ctx *c, const sm_action *a);
void sm_op_release(sm_ctx *c, const sm_action *a);
void sm_op_sell(sm_ctx *c, const sm_action *a);
void sm_op_sell_to(sm_ctx *c, const sm_action *a);
void sm_op_reserve(sm_ctx *c, const sm_action *a);
void sm_op_settle(sm_ctx *c, const sm_action *a);
void sm_op_pay(sm_ctx *c, const sm_action *a);
void sm_op_trade(sm_ctx *c, const sm_action *a);

/* Deposit leg of a price: floor(p * 50 / 10,000), at least 1. */
uint64_t sm_deposit_leg(uint64_t price);
int sm_consume_output(sm_ctx *c, const uint8_t payee[20], uint8_t payee_type, uint64_t amount);

#endif
