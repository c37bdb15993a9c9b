/* libFuzzer target: action carrier payloads. Whatever decodes must encode
** back to the same bytes and decode again to the same action. */
#include <cstdlib>
#include <cstring>

#include "names/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static sm_carrier a, b;
  static uint8_t out[SM_PAYLOAD_MAX];
  if (size > SM_PAYLOAD_MAX) return 0;
  sm_decode_payload(data, size, &a);
  if (a.invalid) return 0;
  size_t n = sm_encode_action(&a.a, out);
  if (n != size || memcmp(out, data, size) != 0) abort();
  sm_decode_payload(out, n, &b);
  if (b.invalid || memcmp(&a.a, &b.a, sizeof a.a) != 0) abort();
  return 0;
}
