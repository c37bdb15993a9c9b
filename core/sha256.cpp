/*
** SHA-256: a portable compression function, one on the x86 SHA extensions
** (chosen once at first use), and the fixed-length double hashes of the
** chain's hot paths, which skip the streaming buffer and use precomputed
** padding blocks.
*/
#include "core/sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SHA256_HAVE_X86 1
#endif

static const uint32_t SHA256_IV[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

static const uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay between 1 and 31: n = 0 would shift left by 32, which is undefined for a 32-bit
// value. The amounts used here run from 2 to 25.
static inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
static inline uint32_t be32(const uint8_t *p) {
  // The casts come before the shifts because a plain byte is promoted to signed int, where 0x80 <<
  // 24 does not fit. Bytes 01 02 03 04 give 0x01020304 on any host byte order.
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}

// Folds whole 64-byte blocks into h, which carries the state from one block to the next and across
// calls. It neither pads nor counts the length, so callers do both. With blocks at 0, h stays as
// it was.
void sha256_blocks_portable(uint32_t h[8], const uint8_t *data, size_t blocks) {
  while (blocks--) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = be32(data + 4 * i);
    // Each further word mixes four earlier ones, 2, 7, 15 and 16 places back, so the words must be
    // filled in ascending order. Unsigned addition wraps modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; i++) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; i++) {
      uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + SHA256_K[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order of these moves matters: each variable takes its neighbour's old value before
      // that neighbour is overwritten. e needs the old d, and a is set last, from t1 and t2
      // computed before the shift.
      k = g; g = f; f = e; e = d + t1;
      d = c; c = b; b = a; a = t1 + t2;
    }
    // Adding the state from before the rounds is what makes the block function one-way; without it
    // the rounds could be run backwards from the result.
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    h[4] += e; h[5] += f; h[6] += g; h[7] += k;
    data += 64;
  }
}

#ifdef SHA256_HAVE_X86
/*
** Four rounds per step with the SHA extensions. The message words live in
** four registers; from step 3 on each step finishes the schedule of the next
** register (msg2) and from step 1 to 12 starts the one after (msg1).
*/
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
// _mm_set_epi32 takes the highest lane first, so the constants are listed backwards to put K[4i]
// in the lowest lane, next to the earliest message word of the group.
#define KV(i) _mm_set_epi32((int)SHA256_K[4 * (i) + 3], (int)SHA256_K[4 * (i) + 2], \
                            (int)SHA256_K[4 * (i) + 1], (int)SHA256_K[4 * (i)])
// Each sha256rnds2 does two rounds with the low two lanes of msg, so the 0x0E shuffle brings the
// upper pair down for the second half. The two state registers swap roles after the first half and
// are back in place after the second. The msg2 part must read Mp before the msg1 part overwrites
// it: in step 3, words 9 to 12 are taken from m2 and m3 to finish words 16 to 19 in m0, and only
// then is m2 started on words 24 to 27.
#define QROUND(i, Mi, Mn, Mp, do2, do1)                        \
  do {                                                         \
    msg = _mm_add_epi32(Mi, KV(i));                            \
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);                   \
    if (do2) {                                                 \
      Mn = _mm_add_epi32(Mn, _mm_alignr_epi8(Mi, Mp, 4));      \
      Mn = _mm_sha256msg2_epu32(Mn, Mi);                       \
    }                                                          \
    msg = _mm_shuffle_epi32(msg, 0x0E);                        \
    s0 = _mm_sha256rnds2_epu32(s0, s1, msg);                   \
    if (do1) Mp = _mm_sha256msg1_epu32(Mp, Mi);                \
  } while (0)

SHA_TARGET static void sha256_blocks_shani(uint32_t h[8], const uint8_t *data, size_t blocks) {
  // Reverses the bytes inside each 32-bit lane, as the message words are big-endian and the loads
  // little-endian.
  const __m128i BSWAP = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128((const __m128i *)&h[0]);
  __m128i s1 = _mm_loadu_si128((const __m128i *)&h[4]);
  // The round instruction wants the state as ABEF and CDGH, not in the order of h, so it is
  // rearranged once here and put back once after the loop, whatever the number of blocks. Lane
  // names in these notes run from the highest lane to the lowest.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);          /* CDAB */
  s1 = _mm_shuffle_epi32(s1, 0x1B);            /* EFGH */
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);    /* ABEF */
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);         /* CDGH */
  while (blocks--) {
    __m128i abef = s0, cdgh = s1, msg;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 0)), BSWAP);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16)), BSWAP);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 32)), BSWAP);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 48)), BSWAP);
    // The registers rotate by one place per step, so after four steps m0 is current again. The
    // first three steps use message words as loaded. The last steps drop msg1, then msg2, since no
    // words past 63 are needed.
    QROUND(0, m0, m1, m3, 0, 0);
    QROUND(1, m1, m2, m0, 0, 1);
    QROUND(2, m2, m3, m1, 0, 1);
    QROUND(3, m3, m0, m2, 1, 1);
    QROUND(4, m0, m1, m3, 1, 1);
    QROUND(5, m1, m2, m0, 1, 1);
    QROUND(6, m2, m3, m1, 1, 1);
    QROUND(7, m3, m0, m2, 1, 1);
    QROUND(8, m0, m1, m3, 1, 1);
    QROUND(9, m1, m2, m0, 1, 1);
    QROUND(10, m2, m3, m1, 1, 1);
    QROUND(11, m3, m0, m2, 1, 1);
    QROUND(12, m0, m1, m3, 1, 1);
    QROUND(13, m1, m2, m0, 1, 0);
    QROUND(14, m2, m3, m1, 1, 0);
    QROUND(15, m3, m0, m2, 0, 0);
    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
    data += 64;
  }
  tmp = _mm_shuffle_epi32(s0, 0x1B);           /* FEBA */
  s1 = _mm_shuffle_epi32(s1, 0xB1);            /* DCHG */
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);         /* DCBA */
  s1 = _mm_alignr_epi8(s1, tmp, 8);            /* HGFE */
  _mm_storeu_si128((__m128i *)&h[0], s0);
  _mm_storeu_si128((__m128i *)&h[4], s1);
}

static int cpu_has_sha(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  // These bits are taken out now because the next query overwrites c. All three features are
  // required, as the accelerated function is compiled with SSSE3 and SSE4.1 instructions as well
  // as the SHA ones.
  int ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
  return ssse3 && sse41 && ((b >> 29) & 1);
}
#endif

sha256_blocks_fn sha256_blocks_hw(void) {
#ifdef SHA256_HAVE_X86
  static const sha256_blocks_fn fn = cpu_has_sha() ? sha256_blocks_shani : nullptr;
  return fn;
#else
  return nullptr;
#endif
}

/* The compression function in use, picked once (thread-safe static init). */
static sha256_blocks_fn blocks_fn(void) {
  static const sha256_blocks_fn fn = sha256_blocks_hw() ? sha256_blocks_hw() : sha256_blocks_portable;
  return fn;
}

const char *sha256_impl_name(void) { return sha256_blocks_hw() ? "sha-ni" : "portable"; }

void sha256_init(sha256_ctx *c) {
  memcpy(c->h, SHA256_IV, sizeof c->h);
  c->n = 0;
  c->bits = 0;
}

// Between calls n stays below 64, as a full buffer is compressed at once. With 60 bytes waiting
// and 200 arriving, 4 complete the buffer, 192 are compressed straight from the input as three
// blocks, and the last 4 are kept.
void sha256_update(sha256_ctx *c, const void *data, size_t len) {
  const uint8_t *p = (const uint8_t *)data;
  c->bits += (uint64_t)len * 8;
  if (c->n) {
    size_t take = 64 - c->n < len ? 64 - c->n : len;
    memcpy(c->buf + c->n, p, take);
    c->n += (uint32_t)take;
    p += take;
    len -= take;
    // A buffer still not full means the input is used up, so there is nothing left for the steps
    // below.
    if (c->n < 64) return;
    blocks_fn()(c->h, c->buf, 1);
    c->n = 0;
  }
  if (len >= 64) {
    blocks_fn()(c->h, p, len / 64);
    p += len & ~(size_t)63;
    len &= 63;
  }
  if (len) {
    memcpy(c->buf, p, len);
    c->n = (uint32_t)len;
  }
}

// Ends the message and leaves the context's buffer and state altered, so it needs sha256_init
// before another message.
void sha256_final(sha256_ctx *c, uint8_t out[32]) {
  uint64_t bits = c->bits;
  c->buf[c->n++] = 0x80;
  // The last 8 bytes of the final block hold the bit length. With 55 bytes waiting, the 0x80 makes
  // 56 and one block is enough; with 56 it makes 57, so this block is zero-filled and compressed
  // and the length goes into another.
  if (c->n > 56) {
    memset(c->buf + c->n, 0, 64 - c->n);
    blocks_fn()(c->h, c->buf, 1);
    c->n = 0;
  }
  memset(c->buf + c->n, 0, 56 - c->n);
  for (int i = 0; i < 8; i++) c->buf[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
  blocks_fn()(c->h, c->buf, 1);
  for (int i = 0; i < 8; i++) put_be32(out + 4 * i, c->h[i]);
}

void sha256(const void *data, size_t len, uint8_t out[32]) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, data, len);
  sha256_final(&c, out);
}

/* Second pass of a double hash: SHA-256 of a 32-byte digest, one block. */
static void sha256_of_digest(const uint32_t h1[8], uint8_t out[32], sha256_blocks_fn fn) {
  uint8_t block[64];
  for (int i = 0; i < 8; i++) put_be32(block + 4 * i, h1[i]);
  block[32] = 0x80;
  memset(block + 33, 0, 29);
  // 256 is 0x0100, so in the big-endian length field byte 62 is 1 and byte 63 is 0.
  block[62] = 0x01; /* 256 bits */
  block[63] = 0x00;
  uint32_t h[8];
  memcpy(h, SHA256_IV, sizeof h);
  fn(h, block, 1);
  for (int i = 0; i < 8; i++) put_be32(out + 4 * i, h[i]);
}

void idx_sha256d(const void *data, size_t len, uint8_t out[32]) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, data, len);
  /* Finish the first pass without serialising, then hash the digest. */
  uint8_t first[32];
  sha256_final(&c, first);
  uint32_t h1[8];
  for (int i = 0; i < 8; i++) h1[i] = be32(first + 4 * i);
  sha256_of_digest(h1, out, blocks_fn());
}

void idx_sha256d64(uint8_t *out, const uint8_t *in, size_t n) {
  /* The padding block of a 64-byte message is the same for every input. */
  static const uint8_t PAD64[64] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  sha256_blocks_fn fn = blocks_fn();
  // Each input starts again from the initial state. Its 32 bytes of output are written only after
  // its 64 bytes were read, and end at or before the next input, so out may equal in. The length
  // in PAD64 is 512 bits, 0x0200, hence the 2 in byte 62.
  for (size_t i = 0; i < n; i++) {
    uint32_t h[8];
    memcpy(h, SHA256_IV, sizeof h);
    fn(h, in + 64 * i, 1);
    fn(h, PAD64, 1);
    sha256_of_digest(h, out + 32 * i, fn);
  }
}
