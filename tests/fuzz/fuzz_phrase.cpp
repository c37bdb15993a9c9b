/* Typed recovery phrases: any text either decodes to entropy whose phrase
** decodes back to the same entropy, or is refused without writing. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wallet/bip39.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  uint8_t e[BIP39_MAX_ENTROPY], back[BIP39_MAX_ENTROPY];
  memset(e, 0xa5, sizeof e);
  size_t n = 0, m = 0;
  if (!bip39_decode(text.c_str(), e, sizeof e, &n)) {
    for (uint8_t b : e)
      if (b != 0xa5) abort(); /* a refusal writes nothing */
    return 0;
  }
  char phrase[BIP39_TEXT_CAP];
  if (!bip39_encode(e, n, phrase, sizeof phrase)) abort();
  if (!bip39_decode(phrase, back, sizeof back, &m) || m != n || memcmp(e, back, n) != 0) abort();
  return 0;
}
