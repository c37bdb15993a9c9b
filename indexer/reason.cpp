/*
** The reason-buffer writer.
*/
#include "indexer/reason.h"

#include <cstdarg>
#include <cstdio>

// Truncates a long message to n bytes, terminator included, and returns 0 always.
int why_fail(char *why, size_t n, const char *fmt, ...) {
  if (why && n) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, n, fmt, ap);
    va_end(ap);
  }
  return 0;
}
