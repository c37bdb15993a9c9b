/* libFuzzer target: block parsing, with a callback that reads every field. */
#include <cstddef>
#include <cstdint>

#include "core/chain.h"

// Adds script lengths and edge bytes of the transactions idx_parse_block hands over into one sum,
// so a bad pointer or length leads to a real read.
static void touch(void *ctx, const idx_tx *tx, uint32_t) {
  uint64_t *sum = (uint64_t *)ctx;
  for (int i = 0; i < tx->n_inputs; i++)
    *sum += tx->inputs[i].script_len + (tx->inputs[i].script_len ? tx->inputs[i].script[0] : 0);
  for (int i = 0; i < tx->n_outputs; i++) {
    const idx_txout *o = &tx->outputs[i];
    uint8_t h[20];
    int type;
    const uint8_t *p;
    uint64_t n;
    *sum += idx_script_payee(o->script, o->script_len, h, &type);
    // An overlong n shows at the last byte; the n test keeps n - 1 from wrapping when the payload
    // is empty.
    if (idx_op_return_payload(o->script, o->script_len, &p, &n) && n) *sum += p[n - 1];
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  idx_block_info info;
  uint64_t sum = 0;
  // The result is ignored because malformed blocks are normal input here.
  idx_parse_block(data, size, &info, touch, &sum);
  return 0;
}
