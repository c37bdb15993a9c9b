/* Waiting on the operation queue in tests that drive it in process. */
#ifndef LUMANET_TESTS_QUEUE_WAIT_H
#define LUMANET_TESTS_QUEUE_WAIT_H

#include "wallet/ops.h"

/* Nothing queued, nothing running: what the last push led to is done. */
inline bool queue_idle() {
  ops_status_t st;
  ops_status(&st);
  return !ops_busy() && st.kind != OPS_WORKING && st.queue_len == 0;
}

#endif
