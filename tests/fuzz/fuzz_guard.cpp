/* libFuzzer target: the never-lapse guard's file of guarded names. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "names/state.h"
#include "wallet/guard.h"

static void check(void *ctx, const char *name, int days) {
  ++*(int *)ctx;
  if (!sm_name_valid(name, strlen(name)) || days < 1 || days > GUARD_DAYS_MAX) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int seen = 0, bad = -1;
  int n = guard_parse((const char *)data, size, check, &seen, &bad);
  if (n != seen || bad < 0) abort();
  /* every line is good, bad or empty: never more of them than newlines allow */
  size_t lines = 1;
  for (size_t i = 0; i < size; i++) lines += data[i] == '\n';
  if ((size_t)n + (size_t)bad > lines) abort();
  return 0;
}
