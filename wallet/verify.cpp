/*
** The self-check of a finished transaction, the last step before it is
** sent: the transaction is read back as the fold and the relay policy will
** read it, not as the builder meant it. A transaction that would not
** attribute to this wallet, whose carrier would not decode, whose change
** would pay someone else or whose fee is absurd is refused here, before it
** costs coins.
*/
#include <climits>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "core/chain.h"
#include "indexer/mempool.h"
#include "names/attrib.h"
#include "names/oracle.h"
#include "wallet/wallet_parts.h"

int swl_inputs_ours(const swl_ctx *w, const uint8_t *raw, size_t len, size_t n_in) {
  for (size_t i = 0; i < n_in; i++) {
    idx_attrib a;
    if (idx_attribute(raw, len, (uint32_t)i, &a) != IDX_ATTRIB_OK || a.owner_type != 0 ||
        memcmp(a.hash160, w->h160, 20) != 0)
      return 0;
  }
  return 1;
}

int swl_carries_action(const uint8_t *raw, size_t len, int op) {
  bytevec block(80, 0);
  vec_cs(&block, 1);
  vec_bytes(&block, raw, len);
  struct found_ctx {
    int op;
    int found;
  } f = {op, 0};
  idx_block_info info;
  auto cb = [](void *ctx, const idx_tx *tx, uint32_t) {
    found_ctx *fc = (found_ctx *)ctx;
    for (int i = 0; i < tx->n_outputs; i++) {
      const uint8_t *payload = nullptr;
      uint64_t plen = 0;
      if (!idx_op_return_payload(tx->outputs[i].script, tx->outputs[i].script_len, &payload, &plen)) continue;
      sm_carrier c;
      sm_decode_payload(payload, (size_t)plen, &c);
      if (!c.invalid && c.a.op == fc->op) fc->found = 1;
    }
  };
  return idx_parse_block(block.data(), block.size(), &info, cb, &f) && f.found;
}

int verify_action(const swl_ctx *w, const uint8_t *raw, size_t len, int op) {
  if (!swl_carries_action(raw, len, op)) return 0;
  idx_attrib a;
  return idx_attribute(raw, len, 0, &a) == IDX_ATTRIB_OK && a.owner_type == 0 && memcmp(a.hash160, w->h160, 20) == 0;
}

namespace {

/* Exactly the coins it was built from, each one this key's: a coin of
** another key (a previous wallet's change) would be signed in vain and the
** transaction could never confirm. Then the fold's own reading: every input
** attributes to this key and the carrier decodes. */
int spends_what_was_built(const swl_ctx *w, const uint8_t *raw, size_t len, const idx_tx &tx, const swl_expect *e,
                          swl_out *out) {
  if (tx.n_inputs != e->n_ins) {
    swl_fail(out, "self-check refused the tx \xe2\x80\x94 it does not spend the coins it was built from");
    return 0;
  }
  for (int i = 0; i < e->n_ins; i++) {
    if (memcmp(tx.inputs[i].prev_txid, e->ins[i].at.txid, 32) != 0 || (uint32_t)tx.inputs[i].prev_index != e->ins[i].at.vout) {
      swl_fail(out, "self-check refused the tx \xe2\x80\x94 it does not spend the coins it was built from");
      return 0;
    }
    if (memcmp(e->ins[i].owner, w->h160, 20) != 0) {
      swl_fail(out, "self-check refused the tx \xe2\x80\x94 input %d is not this wallet's coin", i);
      return 0;
    }
  }
  if (!swl_inputs_ours(w, raw, len, (size_t)e->n_ins)) {
    if (e->op < 0) swl_fail(out, "self-check refused the tx (\xc2\xa7" "4 attribution)");
    else swl_fail(out, "self-check refused the tx \xe2\x80\x94 the fold would not decode op 0x%02x", e->op);
    return 0;
  }
  if (e->op >= 0 && !swl_carries_action(raw, len, e->op)) {
    swl_fail(out, "self-check refused the tx \xe2\x80\x94 the fold would not decode op 0x%02x", e->op);
    return 0;
  }
  return 1;
}

/* Inputs equal outputs plus the fee meant, and that fee is no mistake. */
int balances(const swl_req *req, const idx_tx &tx, size_t len, const swl_expect *e, swl_out *out) {
  int64_t in_total = 0, out_total = 0;
  for (int i = 0; i < e->n_ins; i++) {
    if (e->ins[i].value < 0 || e->ins[i].value > INT64_MAX - in_total) {
      swl_fail(out, "self-check refused the tx \xe2\x80\x94 input values out of range");
      return 0;
    }
    in_total += e->ins[i].value;
  }
  for (int i = 0; i < tx.n_outputs; i++) {
    if (tx.outputs[i].value < 0 || tx.outputs[i].value > INT64_MAX - out_total) {
      swl_fail(out, "self-check refused the tx \xe2\x80\x94 output values out of range");
      return 0;
    }
    out_total += tx.outputs[i].value;
  }
  if (out_total > in_total || in_total - out_total != e->fee) {
    swl_fail(out, "self-check refused the tx \xe2\x80\x94 inputs do not equal outputs plus the fee");
    return 0;
  }
  /* The fee is held against the engine's quote, never against itself:
  ** the request's fee is what was chosen, and it is the choice that may be
  ** the mistake. */
  char why[160];
  if (!swl_fee_sane(e->fee, req->fee_quote, len, why, sizeof why)) {
    swl_fail(out, "self-check refused the tx \xe2\x80\x94 %s", why);
    return 0;
  }
  return 1;
}

}  // namespace

int64_t swl_fee_for_size(int64_t quote, size_t len) {
  /* the engine never quotes above its ceiling: a quote past it is no quote */
  int64_t q = std::clamp<int64_t>(quote, SWL_FEE_FLOOR, (int64_t)FEE_CEIL);
  int64_t units = len ? (int64_t)((len + FEE_TX_BYTES - 1) / FEE_TX_BYTES) : 1;
  return q > INT64_MAX / units ? INT64_MAX : q * units;
}

int swl_fee_sane(int64_t fee, int64_t quote, size_t len, char *why, size_t cap) {
  int64_t asked = swl_fee_for_size(quote, len);
  char f[40], q[40], c[40];
  swl_amt_text(fee, f, sizeof f);
  swl_amt_text(asked, q, sizeof q);
  if ((__int128)fee > (__int128)SWL_ABSURD_FEE_FACTOR * asked) {
    snprintf(why, cap, "a fee of %s is absurd (over %lld times the quote of %s)", f,
             (long long)SWL_ABSURD_FEE_FACTOR, q);
    return 0;
  }
  if (fee > std::max(SWL_FEE_CEILING, asked)) {
    swl_amt_text(SWL_FEE_CEILING, c, sizeof c);
    snprintf(why, cap, "a fee of %s is over the %s a transaction may pay (the quote is %s)", f, c, q);
    return 0;
  }
  return 1;
}

int swl_check_tx(const swl_ctx *w, const swl_req *req, const uint8_t *raw, size_t len, const swl_expect *e,
                 swl_out *out) {
  idx_tx tx;
  if (!idx_tx_parse(raw, len, &tx) || tx.n_outputs < 1) {
    swl_fail(out, "self-check refused the tx \xe2\x80\x94 it does not parse");
    return 0;
  }
  if (!spends_what_was_built(w, raw, len, tx, e, out) || !balances(req, tx, len, e, out)) return 0;
  if (e->has_change) {
    const idx_txout *c = &tx.outputs[tx.n_outputs - 1];
    uint8_t h[20];
    int type = -1;
    if (!idx_script_payee(c->script, c->script_len, h, &type) || type != IDX_OWNER_P2PKH ||
        memcmp(h, w->h160, 20) != 0) {
      swl_fail(out, "self-check refused the tx \xe2\x80\x94 the change does not pay this wallet");
      return 0;
    }
  }
  char why[160];
  if (!txcheck_stateless(raw, len, why, sizeof why)) {
    swl_fail(out, "self-check refused the tx \xe2\x80\x94 relay policy: %s", why);
    return 0;
  }
  return 1;
}
