/*
** Base58Check encode and decode over a 64-byte working number.
*/
#include "core/base58.h"

#include <cstring>

#include "core/sha256.h"

// Converts between bytes and checksummed Base58 text by schoolbook long arithmetic, one input
// symbol at a time, in fixed stack buffers. Both directions treat leading zero bytes apart from
// the number, since they add nothing to its value: each is written as one '1' and read back from
// it. Both return 1 on success and 0 on failure, and write their outputs only after all checks
// have passed.
static const char B58_ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// The payload limit is the 64-byte buffer less one version byte and four checksum bytes.
enum { B58_MAX_BYTES = 64, B58_MAX_PAYLOAD = 59 };

static int b58_digit(char c) {
  // strchr also matches the terminating zero, which would give the invalid digit 58, so a zero
  // character is turned away first.
  const char *p = c ? strchr(B58_ALPHABET, c) : nullptr;
  return p ? (int)(p - B58_ALPHABET) : -1;
}

int idx_b58check_encode(uint8_t version, const uint8_t *payload, size_t payload_len,
                        char *out, size_t out_cap) {
  if (payload_len > B58_MAX_PAYLOAD) return 0;
  uint8_t raw[B58_MAX_BYTES];
  size_t n = 0;
  raw[n++] = version;
  if (payload_len) memcpy(raw + n, payload, payload_len);
  n += payload_len;
  uint8_t check[32];
  idx_sha256d(raw, n, check);
  memcpy(raw + n, check, 4);
  n += 4;

  size_t zeros = 0;
  while (zeros < n && raw[zeros] == 0) zeros++;

  /* Base-58 digits, least significant first; 64 bytes need at most 88. */
  uint8_t digits[90];
  size_t nd = 0;
  // Each step multiplies the number by 256 and adds the next byte. For bytes 1, 0 the digits go
  // from [1] to [24, 4], and 4 * 58 + 24 = 256.
  for (size_t i = zeros; i < n; i++) {
    unsigned carry = raw[i];
    for (size_t j = 0; j < nd; j++) {
      carry += (unsigned)digits[j] << 8;
      digits[j] = (uint8_t)(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits[nd++] = (uint8_t)(carry % 58);
      carry /= 58;
    }
  }
  // The extra one is the terminating zero.
  if (zeros + nd + 1 > out_cap) return 0;
  size_t o = 0;
  for (size_t i = 0; i < zeros; i++) out[o++] = '1';
  for (size_t i = 0; i < nd; i++) out[o++] = B58_ALPHABET[digits[nd - 1 - i]];
  out[o] = 0;
  return 1;
}

int idx_b58check_decode(const char *text, uint8_t *version, uint8_t *payload,
                        size_t payload_cap, size_t *payload_len) {
  if (!text || !*text) return 0;
  size_t zeros = 0;
  while (text[zeros] == '1') zeros++;

  /* The number, big-endian in the tail of num[]; nb bytes used. */
  uint8_t num[B58_MAX_BYTES];
  size_t nb = 0;
  for (const char *p = text + zeros; *p; p++) {
    int d = b58_digit(*p);
    if (d < 0) return 0;
    unsigned carry = (unsigned)d;
    for (size_t j = 0; j < nb; j++) {
      uint8_t *b = &num[B58_MAX_BYTES - 1 - j];
      carry += (unsigned)*b * 58;
      *b = (uint8_t)carry;
      carry >>= 8;
    }
    while (carry) {
      // A carry past the 64th byte means the number is too large for any valid text.
      if (nb == B58_MAX_BYTES) return 0;
      num[B58_MAX_BYTES - 1 - nb] = (uint8_t)carry;
      nb++;
      carry >>= 8;
    }
  }
  size_t total = zeros + nb;
  // Five bytes are the minimum, a version and a checksum. The upper bound must be tested before
  // raw is filled, because a long run of '1' can make zeros exceed the buffer.
  if (total < 5 || total > B58_MAX_BYTES) return 0;
  uint8_t raw[B58_MAX_BYTES];
  memset(raw, 0, zeros);
  memcpy(raw + zeros, num + B58_MAX_BYTES - nb, nb);

  uint8_t check[32];
  idx_sha256d(raw, total - 4, check);
  if (memcmp(check, raw + total - 4, 4) != 0) return 0;
  size_t plen = total - 5;
  if (plen > payload_cap) return 0;
  *version = raw[0];
  if (plen) memcpy(payload, raw + 1, plen);
  *payload_len = plen;
  return 1;
}
