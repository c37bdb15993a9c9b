/* libFuzzer target: coin amounts typed by users. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wallet/wallet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  int64_t v = -1;
  if (parse_amt(text.c_str(), &v)) {
    /* whatever is taken is a non-negative count of koinu that prints back */
    if (v < 0) abort();
    char back[40];
    snprintf(back, sizeof back, "%lld.%08lld", (long long)(v / 100000000), (long long)(v % 100000000));
    int64_t again = -1;
    if (!parse_amt(back, &again) || again != v) abort();
  }
  return 0;
}
