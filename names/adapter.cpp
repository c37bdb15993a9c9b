/*
** The transaction adapter: from a parsed chain transaction to the fold's
** view of it, and into the fold.
**
** Chain sync runs this over every transaction of every block, and almost
** none of them carry an action; those cost one scan of the output scripts.
** Signatures are checked only for inputs that can act: input 0 (the default
** actor) and the inputs that `as` and `trade` carriers name.
*/
#include "names/attrib.h"

#include <cstring>

namespace {

/* Past these sizes the per-thread view gives its storage back after use, so
** one huge transaction does not pin memory for the rest of the sync. */
enum { KEEP_INPUTS = 256, KEEP_CARRIERS = 8, KEEP_OUTPUTS = 256 };

/* Reused across transactions of this thread: after the first few, building
** a view allocates nothing. */
thread_local sm_tx g_view;

}  // namespace

int idx_adapt_view(const idx_tx *tx, uint32_t tx_index, sm_tx *v) {
  sm_tx_reset(v, tx_index);
  /* Inputs named by carriers; indices are single bytes on the wire. */
  uint8_t named[256];
  memset(named, 0, sizeof named);
  for (int32_t i = 0; i < tx->n_outputs; i++) {
    const idx_txout *o = &tx->outputs[i];
    const uint8_t *payload;
    uint64_t payload_len;
    if (idx_op_return_payload(o->script, o->script_len, &payload, &payload_len)) {
      sm_carrier *c = sm_tx_carrier(v);
      sm_decode_payload(payload, (size_t)payload_len, c);
      if (c->invalid) {
        v->carriers.pop_back();
        continue;
      }
      c->value = (uint64_t)o->value;
      c->vout = (uint32_t)i;
      if (c->a.op == SM_OP_AS) {
        named[c->a.as_index] = 1;
      } else if (c->a.op == SM_OP_TRADE) {
        named[c->a.trade_in_a] = 1;
        named[c->a.trade_in_b] = 1;
      }
      continue;
    }
    uint8_t hash[20];
    int type;
    if (idx_script_payee(o->script, o->script_len, hash, &type)) {
      sm_output *p = sm_tx_out(v);
      memcpy(p->hash160, hash, 20);
      p->owner_type = (uint8_t)type;
      p->value = (uint64_t)o->value;
      p->vout = (uint32_t)i;
    }
  }
  if (v->carriers.empty()) {
    sm_tx_reset(v, tx_index);
    return 0;
  }
  for (int32_t i = 0; i < tx->n_inputs; i++) {
    sm_input *in = sm_tx_input(v);
    if (i != 0 && (i > 255 || !named[i])) continue;
    idx_attrib a;
    if (idx_attribute(tx->raw, (size_t)tx->raw_len, (uint32_t)i, &a) == IDX_ATTRIB_OK) {
      memcpy(in->signer, a.hash160, 20);
      in->owner_type = a.owner_type;
      in->attributed = 1;
    }
  }
  return 1;
}

int idx_adapt_tx(sm_state *s, const idx_tx *tx, uint32_t tx_index) {
  if (!idx_adapt_view(tx, tx_index, &g_view)) return 0;
  sm_apply_tx(s, &g_view);
  if (g_view.inputs.capacity() > KEEP_INPUTS || g_view.carriers.capacity() > KEEP_CARRIERS ||
      g_view.outputs.capacity() > KEEP_OUTPUTS)
    sm_tx_free(&g_view);
  else
    sm_tx_reset(&g_view, 0);
  return 1;
}
