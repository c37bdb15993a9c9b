/*
** The wallet's network-fee quote: the upper quartile of the fee per byte
** paid in the newest blocks, times a typical transaction's size. Not
** consensus; it only has to keep the wallet's transactions relayed and
** mined without overpaying, hence the floor and the ceiling.
*/
#include <algorithm>

#include "names/oracle.h"

uint64_t fee_estimate(const uint64_t *coinbase, const uint64_t *bytes, size_t count, uint64_t subsidy) {
  uint64_t per_byte[FEE_WINDOW];
  size_t n = 0;
  for (size_t i = 0; i < count && i < FEE_WINDOW; i++) {
    uint64_t pb = oracle_per_byte(coinbase[i], subsidy, bytes[i]);
    if (pb > 0) per_byte[n++] = pb;
  }
  if (n < FEE_MIN_SAMPLES) return FEE_FLOOR;
  size_t k = (3 * n - 1) / 4;
  std::nth_element(per_byte, per_byte + k, per_byte + n);
  uint64_t fee = per_byte[k] > FEE_CEIL / FEE_TX_BYTES ? FEE_CEIL : per_byte[k] * FEE_TX_BYTES;
  return std::min(std::max(fee, FEE_FLOOR), FEE_CEIL);
}
