/* libFuzzer target: the operation queue's pending file. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "names/state.h"
#include "wallet/ops.h"

static void check(void *ctx, int settle, const char *name, int64_t rent) {
  ++*(int *)ctx;
  /* rent 0: a claim read back without its rent (it pays a lease quantum) */
  if (!sm_name_valid(name, strlen(name)) || (!settle && rent < 0)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int seen = 0;
  int n = ops_pending_parse((const char *)data, size, check, &seen);
  if (n != seen) abort();
  return 0;
}
