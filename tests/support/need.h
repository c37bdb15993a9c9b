/* A test whose real part (a tool, Xvfb, litecoind, a session bus) is
** missing skips on a developer's machine, saying what is missing. Under
** CI=true a missing part is a broken machine, not a choice: the test fails,
** so a skip never passes for a green run there. */
#ifndef LUMANET_TESTS_SUPPORT_NEED_H
#define LUMANET_TESTS_SUPPORT_NEED_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool real_parts_required() {
  const char *ci = getenv("CI");
  return ci && strcmp(ci, "true") == 0;
}

/* Returns from the test body (or SetUp) unless `have` holds: a skip, or a
** failure under CI=true. `what` may be a stream expression. */
#define NEED_REAL_PART(have, what)                                                   \
  do {                                                                               \
    if (have) break;                                                                 \
    if (real_parts_required()) GTEST_FAIL() << what << " (CI=true: a missing part fails)"; \
    GTEST_SKIP() << what;                                                            \
  } while (0)

#endif
