/* libFuzzer target: what peers send outside blocks: the frame splitter over
** a receive buffer, address messages, version messages and transactions
** offered to the mempool's policy. */
#include <cstring>

#include "indexer/mempool.h"
#include "indexer/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  /* The buffer as a stream of frames (the first four bytes are the magic). */
  if (size >= 4) {
    size_t off = 0;
    net_frame f;
    long k;
    while ((k = net_frame_split(data + off, size - off, data, NET_MAX_PAYLOAD, &f)) > 0) {
      if (f.payload + f.len > data + size || strlen(f.command) > 12) __builtin_trap();
      off += (size_t)k;
    }
  }
  std::vector<net_addr> got = net_addrs_of(data, size);
  if (got.size() > 1000) __builtin_trap();
  net_version_info vi;
  net_version_parse(data, size, &vi);
  char why[128];
  txcheck_stateless(data, size, why, sizeof why);
  uint8_t txid[32];
  if (mempool_accept(data, size, txid, why, sizeof why) && mempool_count() > 1000) mempool_reset();
  return 0;
}
