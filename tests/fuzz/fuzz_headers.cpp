/* libFuzzer target: a `headers` payload weighed from the doge checkpoint,
** and the first header's proof-of-work check (AuxPoW included). */
#include <initializer_list>

#include "indexer/coins.h"
#include "indexer/pow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const idx_coin *doge = idx_coin_find("doge"), *regtest = idx_coin_find("regtest");
  char err[160];
  for (const idx_coin *c : {doge, regtest}) {
    idx_branch b;
    branch_seed(&b, c, nullptr, c->checkpoint_height, c->checkpoint_hash);
    branch_weigh(&b, c, data, size, err);
  }
  size_t used = 0;
  idx_pow_check2(data, size, idx_pow_params_of(doge), &used, err, sizeof err);
  return 0;
}
