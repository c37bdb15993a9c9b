/*
** Varints, words, hashes, the name rule and Base58Check for zone operations.
** The hashes are the node's own SHA-256 and RIPEMD-160.
*/
#include "dns/sp/wire.h"

#include <cstring>

#include "core/base58.h"
#include "core/ripemd160.h"
#include "core/sha256.h"
#include "names/state.h"

int sp_wvar(uint8_t *out, uint64_t v) {
  if (v < 0xFD) {
    out[0] = (uint8_t)v;
    return 1;
  }
  int n = v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
  out[0] = n == 2 ? 0xFD : n == 4 ? 0xFE : 0xFF;
  for (int i = 0; i < n; i++) out[1 + i] = (uint8_t)(v >> (8 * i));
  return 1 + n;
}

int sp_rvar(const uint8_t *data, long len, long *pos, uint64_t *value) {
  long p = *pos;
  if (!data || p < 0 || p >= len) return 0;
  uint8_t b = data[p];
  if (b < 0xFD) {
    *value = b;
    *pos = p + 1;
    return 1;
  }
  int n = b == 0xFD ? 2 : b == 0xFE ? 4 : 8;
  if (len - p - 1 < n) return 0;
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= (uint64_t)data[p + 1 + i] << (8 * i);
  /* One value, one form: a longer form than needed is refused. */
  uint64_t floor_v = n == 2 ? 0xFC : n == 4 ? 0xFFFF : 0xFFFFFFFFull;
  if (v <= floor_v) return 0;
  *value = v;
  *pos = p + 1 + n;
  return 1;
}

int sp_wle32(uint8_t *out, uint32_t v) {
  out[0] = (uint8_t)v;
  out[1] = (uint8_t)(v >> 8);
  out[2] = (uint8_t)(v >> 16);
  out[3] = (uint8_t)(v >> 24);
  return 4;
}

uint32_t sp_rle32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void sp_sha256(const void *data, size_t len, uint8_t out[32]) { sha256(data, len, out); }
void sp_sha256d(const void *data, size_t len, uint8_t out[32]) { idx_sha256d(data, len, out); }
void sp_hash160(const void *data, size_t len, uint8_t out[20]) { idx_hash160(data, len, out); }

/* Zone names follow the chain's name rule exactly: one rule everywhere. */
int sp_name_valid(const char *name, size_t len) { return name && sm_name_valid(name, len); }

/* Owner addresses are the chain's Base58Check addresses: one codec for both. */
int sp_addr_encode(uint8_t version, const uint8_t *payload, size_t len, char *out, size_t out_size) {
  if (!out || out_size == 0 || (len && !payload)) return 0;
  return idx_b58check_encode(version, payload, len, out, out_size);
}

int sp_addr_decode(const char *text, uint8_t *version, uint8_t *payload_out, size_t payload_cap,
                   size_t *payload_len) {
  if (!text) return 0;
  return idx_b58check_decode(text, version, payload_out, payload_cap, payload_len);
}
