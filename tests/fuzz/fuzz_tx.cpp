/* libFuzzer target: single-transaction parsing into a reused record. */
#include <cstddef>
#include <cstdint>

#include "core/chain.h"

static volatile uint64_t g_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static idx_tx tx; /* reused across inputs, as callers reuse records */
  if (idx_tx_parse(data, size, &tx)) {
    /* Read every parsed field so the sanitizers see any stale pointer. */
    uint64_t sum = 0;
    for (int i = 0; i < tx.n_inputs; i++)
      sum += tx.inputs[i].script_len ? tx.inputs[i].script[tx.inputs[i].script_len - 1] : 0;
    for (int i = 0; i < tx.n_outputs; i++) sum += (uint64_t)tx.outputs[i].value;
    g_sink = sum;
  }
  return 0;
}
