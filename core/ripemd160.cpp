/*
** RIPEMD-160: two parallel lines of five rounds over each 64-byte block,
** little-endian words and length, combined crosswise at the end.
*/
#include "core/ripemd160.h"

#include <cstring>

#include "core/bytes.h"
#include "core/sha256.h"

/* Message word chosen at each step, left and right lines. */
static const uint8_t RMD_RL[80] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
    1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
    4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
// Each row of 16 is a permutation of 0 to 15, so a round uses every message word exactly once.
static const uint8_t RMD_RR[80] = {
    5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,
    6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
    15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,
    8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
    12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
/* Left rotation at each step. */
static const uint8_t RMD_SL[80] = {
    11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,
    7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
    11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,
    11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
    9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
static const uint8_t RMD_SR[80] = {
    8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,
    9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
    9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,
    15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
    8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
static const uint32_t RMD_KL[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
static const uint32_t RMD_KR[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// n must be 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit word.
// The tables hold 5 to 15, and the fixed rotation is 10.
static inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

/* The five boolean functions; the right line uses them in reverse order. */
static inline uint32_t rmd_f(int j, uint32_t x, uint32_t y, uint32_t z) {
  switch (j) {
    case 0: return x ^ y ^ z;
    // Here x picks y or z bit by bit; in case 3, z picks x or y.
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}

static void rmd_block(uint32_t h[5], const uint8_t *block) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = get_le32(block + 4 * i);
  // Both lines start from the same state, and h keeps the old values until the final mix.
  uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
  uint32_t ar = h[0], br = h[1], cr = h[2], dr = h[3], er = h[4];
  for (int i = 0; i < 80; i++) {
    int round = i / 16;
    // At i = 16 the round is 1: the left line takes word 7, function 1 and rotation 7, while the
    // right takes word 6, function 3 and rotation 9.
    uint32_t t = rol(al + rmd_f(round, bl, cl, dl) + x[RMD_RL[i]] + RMD_KL[round], RMD_SL[i]) + el;
    al = el; el = dl; dl = rol(cl, 10); cl = bl; bl = t;
    t = rol(ar + rmd_f(4 - round, br, cr, dr) + x[RMD_RR[i]] + RMD_KR[round], RMD_SR[i]) + er;
    ar = er; er = dr; dr = rol(cr, 10); cr = br; br = t;
  }
  // The new h[0] waits in t because the old h[0] is still needed for h[4], and h[1] is overwritten
  // next.
  uint32_t t = h[1] + cl + dr;
  h[1] = h[2] + dl + er;
  h[2] = h[3] + el + ar;
  h[3] = h[4] + al + br;
  h[4] = h[0] + bl + cr;
  h[0] = t;
}

void ripemd160(const void *data, size_t len, uint8_t out[20]) {
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const uint8_t *p = (const uint8_t *)data;
  size_t left = len;
  while (left >= 64) {
    rmd_block(h, p);
    p += 64;
    left -= 64;
  }
  uint8_t tail[128] = {0};
  memcpy(tail, p, left);
  tail[left] = 0x80;
  // Padding needs the 0x80 byte plus 8 length bytes. With 55 bytes left, 0x80 lands at 55 and the
  // length at 56, filling one block; with 56 left, a second block is needed and the length starts
  // at 120. A message that is empty or a multiple of 64 still gets one padding block.
  size_t tail_len = left < 56 ? 64 : 128;
  put_le64(tail + tail_len - 8, (uint64_t)len * 8);
  rmd_block(h, tail);
  if (tail_len == 128) rmd_block(h, tail + 64);
  for (int i = 0; i < 5; i++) put_le32(out + 4 * i, h[i]);
}

void idx_hash160(const void *data, size_t len, uint8_t out[20]) {
  uint8_t d[32];
  sha256(data, len, d);
  // The 32-byte digest is under 56 bytes, so this takes a single block.
  ripemd160(d, 32, out);
}
