/* libFuzzer target: the operation queue's in-flight file, read back at start. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/chain.h"
#include "wallet/ops.h"

static void check(void *ctx, const ops_inflight_rec *r) {
  ++*(int *)ctx;
  idx_tx tx;
  /* Only whole transactions may come back: the queue re-announces them as they are. */
  if (!r->raw || !r->raw_len || !idx_tx_parse(r->raw, r->raw_len, &tx)) abort();
  /* a line is sent or unsent, with a key or without one */
  if ((r->sent != 0 && r->sent != 1) || (r->has_key != 0 && r->has_key != 1)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int seen = 0;
  int n = ops_inflight_parse((const char *)data, size, check, &seen);
  if (n != seen) abort();
  return 0;
}
