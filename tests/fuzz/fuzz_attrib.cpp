/* libFuzzer target: attribution of the first inputs of a raw transaction,
** and the adapter's view of it when it parses. */
#include "core/chain.h"
#include "names/attrib.h"
#include "names/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (uint32_t i = 0; i < 3; i++) {
    idx_attrib a;
    idx_attribute(data, size, i, &a);
  }
  static idx_tx tx;
  static sm_tx view;
  if (idx_tx_parse(data, size, &tx)) idx_adapt_view(&tx, 1, &view);
  return 0;
}
