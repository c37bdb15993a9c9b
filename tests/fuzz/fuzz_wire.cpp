/* libFuzzer target: what peers send outside blocks: version messages and
** transactions offered to the mempool's policy. */
#include "indexer/mempool.h"
#include "indexer/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  net_version_info vi;
  net_version_parse(data, size, &vi);
  char why[128];
  txcheck_stateless(data, size, why, sizeof why);
  uint8_t txid[32];
  if (mempool_accept(data, size, txid, why, sizeof why) && mempool_count() > 1000) mempool_reset();
  return 0;
}
