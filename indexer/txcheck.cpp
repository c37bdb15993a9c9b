/*
** The relay policy: what the node agrees to pool and pass on, judged from
** the transaction's bytes alone. The checks run in a fixed order and the
** first failure names the reason, so a peer's transaction is always refused
** for the same reason here as anywhere else the policy runs.
*/
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/chain.h"
#include "indexer/mempool.h"
#include "core/reason.h"

/*
** Push-only: every opcode is at most OP_16 (0x60), and the data pushes
** (direct 0x01-0x4b, PUSHDATA1/2/4) must find all their bytes present.
*/
static int push_only(const uint8_t *s, uint64_t len) {
  uint64_t i = 0;
  while (i < len) {
    uint8_t op = s[i++];
    if (op > 0x60) return 0;
    uint64_t n = 0;
    if (op >= 0x01 && op <= 0x4b) {
      n = op;
    } else if (op == 0x4c || op == 0x4d || op == 0x4e) {
      uint64_t w = op == 0x4c ? 1 : op == 0x4d ? 2 : 4;
      if (len - i < w) return 0;
      for (uint64_t k = 0; k < w; k++) n |= (uint64_t)s[i + k] << (8 * k);
      i += w;
    }
    if (len - i < n) return 0;
    i += n;
  }
  return 1;
}

static void outpoint_of(const idx_txin *in, uint8_t op[36]) {
  memcpy(op, in->prev_txid, 32);
  uint32_t idx = (uint32_t)in->prev_index;
  for (int k = 0; k < 4; k++) op[32 + k] = (uint8_t)(idx >> (8 * k));
}

/*
** Sorting copies of the outpoints keeps this O(n log n): a 100 KB
** transaction can carry some 2400 inputs, and comparing all pairs would let
** one peer message cost millions of comparisons.
*/
static int has_duplicate_input(const idx_tx *tx) {
  int n = tx->n_inputs;
  if (n < 2) return 0;
  struct op36 {
    uint8_t b[36];
  };
  std::unique_ptr<op36[]> ops(new (std::nothrow) op36[(size_t)n]);
  if (!ops) {
    /* Without memory for the copies, fall back to comparing in place. */
    for (int i = 0; i < n; i++)
      for (int j = i + 1; j < n; j++)
        if (tx->inputs[i].prev_index == tx->inputs[j].prev_index &&
            memcmp(tx->inputs[i].prev_txid, tx->inputs[j].prev_txid, 32) == 0)
          return 1;
    return 0;
  }
  for (int i = 0; i < n; i++) outpoint_of(&tx->inputs[i], ops[i].b);
  auto less = [](const op36 &a, const op36 &b) { return memcmp(a.b, b.b, 36) < 0; };
  std::sort(ops.get(), ops.get() + n, less);
  for (int i = 1; i < n; i++)
    if (memcmp(ops[i - 1].b, ops[i].b, 36) == 0) return 1;
  return 0;
}

static int is_coinbase(const idx_tx *tx) {
  static const uint8_t ZERO[32] = {0};
  return tx->n_inputs == 1 && (uint32_t)tx->inputs[0].prev_index == 0xffffffffu &&
         memcmp(tx->inputs[0].prev_txid, ZERO, 32) == 0;
}

int txcheck_stateless_tx(const uint8_t *raw, size_t len, idx_tx *tx, char *reason, size_t cap) {
  if (reason && cap) reason[0] = '\0';
  /* Parse first even when the size alone refuses the transaction: the
  ** caller may still want its id to remember it as seen. */
  int parsed = raw && len ? idx_tx_parse(raw, len, tx) : 0;
  if (!parsed) idx_tx_free(tx);
  if (len < TXCHECK_MIN_BYTES) return why_fail(reason, cap, "tx too small");
  if (len > TXCHECK_MAX_BYTES) return why_fail(reason, cap, "tx exceeds 100KB");
  if (!parsed) return why_fail(reason, cap, "malformed/segwit tx");
  if (tx->n_inputs < 1) return why_fail(reason, cap, "no inputs");
  if (tx->n_outputs < 1) return why_fail(reason, cap, "no outputs");
  if (is_coinbase(tx)) return why_fail(reason, cap, "coinbase tx");
  if (has_duplicate_input(tx)) return why_fail(reason, cap, "duplicate input");

  for (int i = 0; i < tx->n_inputs; i++) {
    const idx_txin *in = &tx->inputs[i];
    if (in->script_len > TXCHECK_MAX_SCRIPTSIG) return why_fail(reason, cap, "scriptSig too large");
    if (!push_only(in->script, in->script_len)) return why_fail(reason, cap, "scriptSig not push-only");
  }

  /* Values are read unsigned: a negative amount is an enormous one. Each
  ** is at most 10^18, so the running total cannot wrap before it is
  ** compared. */
  uint64_t total = 0;
  for (int i = 0; i < tx->n_outputs; i++) {
    const idx_txout *out = &tx->outputs[i];
    uint64_t value = (uint64_t)out->value;
    if (value > TXCHECK_MAX_MONEY) return why_fail(reason, cap, "output value out of range");
    total += value;
    if (total > TXCHECK_MAX_MONEY) return why_fail(reason, cap, "output total out of range");
    uint8_t h160[20];
    int type;
    if (idx_script_payee(out->script, out->script_len, h160, &type)) {
      if (value < TXCHECK_DUST) return why_fail(reason, cap, "dust output");
      continue;
    }
    const uint8_t *payload;
    uint64_t payload_len;
    if (!idx_op_return_payload(out->script, out->script_len, &payload, &payload_len))
      return why_fail(reason, cap, "nonstandard scriptPubKey");
    if (payload_len > TXCHECK_MAX_CARRIER) return why_fail(reason, cap, "carrier past relay datacarriersize");
  }
  return 1;
}

int txcheck_stateless(const uint8_t *raw, size_t len, char *reason, size_t cap) {
  idx_tx tx;
  return txcheck_stateless_tx(raw, len, &tx, reason, cap);
}
