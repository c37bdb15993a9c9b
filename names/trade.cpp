/*
** A swap of two owned names between the signers of two inputs of one
** transaction. It names its own inputs, so it needs no actor; no coins move.
*/
#include <cstring>

#include "names/fold_internal.h"

void sm_op_trade(sm_ctx *c, const sm_action *a) {
  const std::vector<sm_input> &in = c->tx->inputs;
  if (a->trade_in_a == a->trade_in_b || a->trade_in_a >= in.size() || a->trade_in_b >= in.size()) return;
  const sm_input &ia = in[a->trade_in_a], &ib = in[a->trade_in_b];
  if (!ia.attributed || !ib.attributed) return;
  if (!sm_name_valid(a->name, a->name_len) || !sm_name_valid(a->name2, a->name2_len)) return;
  if (a->name_len == a->name2_len && memcmp(a->name, a->name2, a->name_len) == 0) return;
  sm_row *ra = sm_find_name(c->s, a->name, a->name_len);
  sm_row *rb = sm_find_name(c->s, a->name2, a->name2_len);
  if (!ra || !rb || ra->st != SM_OWNED || rb->st != SM_OWNED) return;
  if (memcmp(ra->owner, ia.signer, 20) != 0 || memcmp(rb->owner, ib.signer, 20) != 0) return;
  memcpy(ra->owner, ib.signer, 20);
  ra->owner_type = ib.owner_type;
  memcpy(rb->owner, ia.signer, 20);
  rb->owner_type = ia.owner_type;
  sm_row_changed(c->s, ra);
  sm_row_changed(c->s, rb);
  sm_bump_mutation(c->s, ia.signer, c->height);
  sm_bump_mutation(c->s, ib.signer, c->height);
  c->s->counters[SM_CTR_TRADE_OK]++;
}
