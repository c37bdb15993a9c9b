/*
** The rent oracle's pure computations: median time past and the rent rate
** from per-block fees. Shared by the oracle itself, the scenario generator
** and anyone who quotes a rate from the blocks table.
**
** Only one order statistic is needed each time, so nth_element replaces a
** full sort; it puts exactly the element a sort would put at that index.
*/
#include <algorithm>
#include <cstring>
#include <vector>

#include "names/oracle.h"

int64_t sm_mtp_scratch(int64_t *times, size_t count) {
  if (count == 0) return 0;
  size_t k = count / 2;
  std::nth_element(times, times + k, times + count);
  return times[k];
}

int64_t sm_mtp(const int64_t *times, size_t count) {
  if (count == 0) return 0;
  if (count <= ORACLE_MTP_SPAN) {
    int64_t copy[ORACLE_MTP_SPAN];
    memcpy(copy, times, count * sizeof *times);
    return sm_mtp_scratch(copy, count);
  }
  std::vector<int64_t> copy(times, times + count);
  return sm_mtp_scratch(copy.data(), count);
}

uint64_t oracle_per_byte(uint64_t coinbase, uint64_t subsidy, uint64_t bytes) {
  if (coinbase <= subsidy) return 0;
  return (coinbase - subsidy) / (bytes ? bytes : 1);
}

int64_t sm_oracle_rate_scratch(uint64_t *per_byte, size_t count) {
  if (count < ORACLE_RATE_MIN_BLOCKS) return (int64_t)ORACLE_RATE_FLOOR;
  size_t k = (count - 1) / 2;
  std::nth_element(per_byte, per_byte + k, per_byte + count);
  uint64_t median = per_byte[k];
  uint64_t rate = median > ORACLE_RATE_CEIL / ORACLE_RATE_BYTES ? ORACLE_RATE_CEIL : median * ORACLE_RATE_BYTES;
  return (int64_t)(rate < ORACLE_RATE_FLOOR ? ORACLE_RATE_FLOOR : rate);
}

int64_t sm_oracle_rate(const uint64_t *coinbase, const uint64_t *subsidy, const uint64_t *bytes, size_t count) {
  std::vector<uint64_t> per_byte;
  per_byte.reserve(count);
  for (size_t i = 0; i < count; i++) {
    uint64_t pb = oracle_per_byte(coinbase[i], subsidy[i], bytes[i]);
    if (pb > 0) per_byte.push_back(pb);
  }
  return sm_oracle_rate_scratch(per_byte.data(), per_byte.size());
}
