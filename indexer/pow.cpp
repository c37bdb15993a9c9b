/*
** Proof of work and difficulty for the chain's scrypt, merge-mined,
** Digishield-retargeted headers.
**
** Hashing dominates header sync (2,000 headers per `headers` message, one
** scrypt each), so the N=1024, r=1 case has its own paths: SSE2 for one
** header, AVX2 for eight side by side, and plain C for other machines and as
** the reference the vector paths are tested against. The general scrypt of
** RFC 7914 underneath is the plain C one.
*/
#include "indexer/pow.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "indexer/bytes.h"
#include "indexer/chain.h"
#include "indexer/sha256.h"
#include "indexer/sync.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define POW_HAVE_X86 1
#endif

/* Reasons go to the caller's buffer; 0 is the failing result. */
__attribute__((format(printf, 3, 4))) static int fail(char *err, size_t errsz, const char *fmt, ...) {
  if (err && errsz) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errsz, fmt, ap);
    va_end(ap);
  }
  return 0;
}

/* The same for branch weighing, whose failures are -1. */
__attribute__((format(printf, 3, 4))) static int weigh_fail(char *err, size_t errsz, const char *fmt, ...) {
  if (err && errsz) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errsz, fmt, ap);
    va_end(ap);
  }
  return -1;
}

idx_pow_params idx_pow_params_of(const idx_coin *coin) { return idx_pow_params{coin->pow_limit_bits, coin->chain_id}; }

/* ------------------------------------------------------------------------
** Salsa20/8 core. The eight rounds are written once over sixteen named
** words; each back end supplies its own add, xor and rotate.
*/
#define SALSA_QR(a, b, c, d)          \
  b = XOR(b, ROTL(ADD(a, d), 7));     \
  c = XOR(c, ROTL(ADD(b, a), 9));     \
  d = XOR(d, ROTL(ADD(c, b), 13));    \
  a = XOR(a, ROTL(ADD(d, c), 18))
#define SALSA_DOUBLE_ROUND()                                \
  SALSA_QR(x0, x4, x8, x12); SALSA_QR(x5, x9, x13, x1);     \
  SALSA_QR(x10, x14, x2, x6); SALSA_QR(x15, x3, x7, x11);   \
  SALSA_QR(x0, x1, x2, x3); SALSA_QR(x5, x6, x7, x4);       \
  SALSA_QR(x10, x11, x8, x9); SALSA_QR(x15, x12, x13, x14)

/* b = Salsa20/8(b ^ x), the step BlockMix repeats. */
static inline void salsa_xor(uint32_t b[16], const uint32_t x[16]) {
#define ADD(a, b) ((a) + (b))
#define XOR(a, b) ((a) ^ (b))
#define ROTL(v, n) (((v) << (n)) | ((v) >> (32 - (n))))
  for (int k = 0; k < 16; k++) b[k] ^= x[k];
  uint32_t x0 = b[0], x1 = b[1], x2 = b[2], x3 = b[3], x4 = b[4], x5 = b[5], x6 = b[6], x7 = b[7];
  uint32_t x8 = b[8], x9 = b[9], x10 = b[10], x11 = b[11], x12 = b[12], x13 = b[13], x14 = b[14],
           x15 = b[15];
  for (int i = 0; i < 4; i++) {
    SALSA_DOUBLE_ROUND();
  }
  b[0] += x0; b[1] += x1; b[2] += x2; b[3] += x3; b[4] += x4; b[5] += x5; b[6] += x6; b[7] += x7;
  b[8] += x8; b[9] += x9; b[10] += x10; b[11] += x11; b[12] += x12; b[13] += x13; b[14] += x14;
  b[15] += x15;
#undef ADD
#undef XOR
#undef ROTL
}

static void words_from_le(uint32_t *w, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) w[i] = get_le32(p + 4 * i);
}
static void words_to_le(uint8_t *p, const uint32_t *w, size_t n) {
  for (size_t i = 0; i < n; i++) put_le32(p + 4 * i, w[i]);
}

void idx_salsa20_8(const uint8_t in[64], uint8_t out[64]) {
  uint32_t b[16], zero[16] = {0};
  words_from_le(b, in, 16);
  salsa_xor(b, zero);
  words_to_le(out, b, 16);
}

/* BlockMix over 2r 64-byte blocks of words: even outputs first, then odd. */
static void blockmix_words(const uint32_t *in, uint32_t *out, uint32_t r) {
  uint32_t x[16];
  memcpy(x, in + 16 * (2 * r - 1), 64);
  for (uint32_t i = 0; i < 2 * r; i++) {
    salsa_xor(x, in + 16 * i);
    memcpy(out + 16 * ((i & 1) ? r + i / 2 : i / 2), x, 64);
  }
}

int idx_scrypt_blockmix(const uint8_t *in, uint8_t *out, uint32_t r) {
  if (r < 1 || r > (1u << 24)) return 0;
  std::unique_ptr<uint32_t[]> a(new (std::nothrow) uint32_t[64 * (size_t)r]);
  if (!a) return 0;
  words_from_le(a.get(), in, 32 * (size_t)r);
  blockmix_words(a.get(), a.get() + 32 * r, r);
  words_to_le(out, a.get() + 32 * r, 32 * (size_t)r);
  return 1;
}

/* The cap keeps a hostile N or r from asking for absurd memory. */
static const uint64_t SCRYPT_MAX_MEM = 1ull << 30;

/* ROMix in place on 32r words; v has room for n + 1 blocks of 32r words,
** the last one for the mix's temporary. */
static void romix_words(uint32_t *x, uint32_t r, uint64_t n, uint32_t *v) {
  size_t w = 32 * (size_t)r;
  uint32_t *t = v + n * w;
  for (uint64_t i = 0; i < n; i++) {
    memcpy(v + i * w, x, 4 * w);
    blockmix_words(v + i * w, x, r);
  }
  for (uint64_t i = 0; i < n; i++) {
    /* Integerify: the first 64 bits of the last block, little-endian. */
    uint64_t j = ((uint64_t)x[w - 16] | (uint64_t)x[w - 15] << 32) & (n - 1);
    for (size_t k = 0; k < w; k++) t[k] = x[k] ^ v[j * w + k];
    blockmix_words(t, x, r);
  }
}

static int scrypt_shape_ok(uint32_t r, uint64_t n) {
  return r >= 1 && n >= 2 && (n & (n - 1)) == 0 && (uint64_t)r <= SCRYPT_MAX_MEM / 128 / n;
}

int idx_scrypt_romix(uint8_t *b, uint32_t r, uint64_t n) {
  if (!scrypt_shape_ok(r, n)) return 0;
  size_t w = 32 * (size_t)r;
  std::unique_ptr<uint32_t[]> v(new (std::nothrow) uint32_t[w * (n + 2)]);
  if (!v) return 0;
  uint32_t *x = v.get() + w * (n + 1);
  words_from_le(x, b, w);
  romix_words(x, r, n, v.get());
  words_to_le(b, x, w);
  return 1;
}

/* HMAC-SHA256 keyed once, reused for every message under the same key. */
struct hmac_key {
  sha256_ctx inner, outer;
};

static void hmac_init(hmac_key *h, const uint8_t *key, size_t klen) {
  uint8_t k[64] = {0}, pad[64];
  if (klen > 64) sha256(key, klen, k);
  else if (klen) memcpy(k, key, klen);
  for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
  sha256_init(&h->inner);
  sha256_update(&h->inner, pad, 64);
  for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
  sha256_init(&h->outer);
  sha256_update(&h->outer, pad, 64);
}

/* Finishes a message that was fed into a copy of the inner context. */
static void hmac_final(const hmac_key *h, sha256_ctx *inner, uint8_t out[32]) {
  uint8_t d[32];
  sha256_final(inner, d);
  sha256_ctx o = h->outer;
  sha256_update(&o, d, 32);
  sha256_final(&o, out);
}

static void be32_put(uint8_t p[4], uint32_t v) {
  p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}

void idx_pbkdf2_sha256(const uint8_t *pass, size_t plen, const uint8_t *salt, size_t slen,
                       uint64_t iterations, uint8_t *out, size_t dklen) {
  hmac_key h;
  hmac_init(&h, pass, plen);
  sha256_ctx salted = h.inner;
  if (slen) sha256_update(&salted, salt, slen);
  for (uint32_t block = 1; dklen > 0; block++) {
    uint8_t idx[4], u[32], t[32];
    be32_put(idx, block);
    sha256_ctx c = salted;
    sha256_update(&c, idx, 4);
    hmac_final(&h, &c, u);
    memcpy(t, u, 32);
    for (uint64_t i = 1; i < iterations; i++) {
      c = h.inner;
      sha256_update(&c, u, 32);
      hmac_final(&h, &c, u);
      for (int k = 0; k < 32; k++) t[k] ^= u[k];
    }
    size_t n = dklen < 32 ? dklen : 32;
    memcpy(out, t, n);
    out += n;
    dklen -= n;
  }
}

int idx_scrypt(const uint8_t *pass, size_t plen, const uint8_t *salt, size_t slen, uint64_t n,
               uint32_t r, uint32_t p, uint8_t *out, size_t dklen) {
  if (!scrypt_shape_ok(r, n) || p < 1 || (uint64_t)p * r > (1u << 30) / 128) return 0;
  size_t w = 32 * (size_t)r;
  std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[128 * (size_t)r * p]);
  std::unique_ptr<uint32_t[]> v(new (std::nothrow) uint32_t[w * (n + 2)]);
  if (!b || !v) return 0;
  idx_pbkdf2_sha256(pass, plen, salt, slen, 1, b.get(), 128 * (size_t)r * p);
  uint32_t *x = v.get() + w * (n + 1);
  for (uint32_t i = 0; i < p; i++) {
    words_from_le(x, b.get() + 4 * w * i, w);
    romix_words(x, r, n, v.get());
    words_to_le(b.get() + 4 * w * i, x, w);
  }
  idx_pbkdf2_sha256(pass, plen, b.get(), 128 * (size_t)r * p, 1, out, dklen);
  return 1;
}

/* ------------------------------------------------------------------------
** The header hash: scrypt(header, header, 1024, 1, 1, 32). The 80-byte
** header is both the HMAC key and the first salt, so one keyed HMAC and one
** salted inner state serve all four 32-byte pieces of the first PBKDF2.
*/
static void pow_expand(const hmac_key *h, const uint8_t hdr[80], uint32_t x[32]) {
  sha256_ctx salted = h->inner;
  sha256_update(&salted, hdr, 80);
  for (uint32_t i = 0; i < 4; i++) {
    uint8_t idx[4], d[32];
    be32_put(idx, i + 1);
    sha256_ctx c = salted;
    sha256_update(&c, idx, 4);
    hmac_final(h, &c, d);
    words_from_le(x + 8 * i, d, 8);
  }
}

static void pow_compress(const hmac_key *h, const uint32_t x[32], uint8_t out[32]) {
  static const uint8_t ONE[4] = {0, 0, 0, 1};
  uint8_t b[128];
  words_to_le(b, x, 32);
  sha256_ctx c = h->inner;
  sha256_update(&c, b, 128);
  sha256_update(&c, ONE, 4);
  hmac_final(h, &c, out);
}

/* Scratch for one header (128 KiB) or one group of lanes (1 MiB), taken on
** first use and kept for the thread's life: sync hashes thousands of headers
** in a row and should not pay an allocation for each. */
static const size_t POW_V_BYTES = 128 * IDX_POW_N;

struct pow_scratch {
  void *p = nullptr;
  size_t size = 0;
  pow_scratch() = default;
  pow_scratch(const pow_scratch &) = delete;
  pow_scratch &operator=(const pow_scratch &) = delete;
  ~pow_scratch() {
    if (p) ::operator delete(p, std::align_val_t(64));
  }
  void *get(size_t want) {
    if (!p) {
      p = ::operator new(want, std::align_val_t(64), std::nothrow);
      size = p ? want : 0;
    }
    return size >= want ? p : nullptr;
  }
};
static thread_local pow_scratch g_scratch_one;
static thread_local pow_scratch g_scratch_lanes;

static void romix1024_portable(uint32_t x[32], uint32_t *v) {
  for (int i = 0; i < IDX_POW_N; i++) {
    memcpy(v + 32 * i, x, 128);
    salsa_xor(x, x + 16);
    salsa_xor(x + 16, x);
  }
  for (int i = 0; i < IDX_POW_N; i++) {
    const uint32_t *vj = v + 32 * (x[16] & (IDX_POW_N - 1));
    for (int k = 0; k < 32; k++) x[k] ^= vj[k];
    salsa_xor(x, x + 16);
    salsa_xor(x + 16, x);
  }
}

/* One header through scrypt with a given ROMix back end and the thread's
** scratch; all 0xff when no scratch could be had. */
typedef void (*romix_fn)(uint32_t x[32], void *v);

static void pow_hash_with(const uint8_t hdr[80], uint8_t out[32], romix_fn romix) {
  void *v = g_scratch_one.get(POW_V_BYTES);
  if (!v) {
    memset(out, 0xff, 32);
    return;
  }
  hmac_key h;
  hmac_init(&h, hdr, 80);
  uint32_t x[32];
  pow_expand(&h, hdr, x);
  romix(x, v);
  pow_compress(&h, x, out);
}

void idx_pow_hash_portable(const uint8_t hdr[80], uint8_t out[32]) {
  pow_hash_with(hdr, out, [](uint32_t x[32], void *v) { romix1024_portable(x, (uint32_t *)v); });
}

#ifdef POW_HAVE_X86
/*
** One header with SSE2. Each 64-byte block sits in four registers along its
** diagonals, (w0 w5 w10 w15) (w12 w1 w6 w11) (w8 w13 w2 w7) (w4 w9 w14 w3),
** so a column round works on whole registers and three lane rotations turn
** the rows into columns for the row round. The state stays in that order for
** the whole mix, scratch included.
*/
static const int SSE_ORDER[16] = {0, 5, 10, 15, 12, 1, 6, 11, 8, 13, 2, 7, 4, 9, 14, 3};

#define SSE_ROTL(v, n) _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - (n)))

static inline void salsa_xor_sse2(__m128i b[4], const __m128i x[4]) {
  __m128i x0 = _mm_xor_si128(b[0], x[0]), x1 = _mm_xor_si128(b[1], x[1]);
  __m128i x2 = _mm_xor_si128(b[2], x[2]), x3 = _mm_xor_si128(b[3], x[3]);
  b[0] = x0; b[1] = x1; b[2] = x2; b[3] = x3;
  for (int i = 0; i < 4; i++) {
    x3 = _mm_xor_si128(x3, SSE_ROTL(_mm_add_epi32(x0, x1), 7));
    x2 = _mm_xor_si128(x2, SSE_ROTL(_mm_add_epi32(x3, x0), 9));
    x1 = _mm_xor_si128(x1, SSE_ROTL(_mm_add_epi32(x2, x3), 13));
    x0 = _mm_xor_si128(x0, SSE_ROTL(_mm_add_epi32(x1, x2), 18));
    x1 = _mm_shuffle_epi32(x1, 0x39);
    x2 = _mm_shuffle_epi32(x2, 0x4e);
    x3 = _mm_shuffle_epi32(x3, 0x93);
    x1 = _mm_xor_si128(x1, SSE_ROTL(_mm_add_epi32(x0, x3), 7));
    x2 = _mm_xor_si128(x2, SSE_ROTL(_mm_add_epi32(x1, x0), 9));
    x3 = _mm_xor_si128(x3, SSE_ROTL(_mm_add_epi32(x2, x1), 13));
    x0 = _mm_xor_si128(x0, SSE_ROTL(_mm_add_epi32(x3, x2), 18));
    x1 = _mm_shuffle_epi32(x1, 0x93);
    x2 = _mm_shuffle_epi32(x2, 0x4e);
    x3 = _mm_shuffle_epi32(x3, 0x39);
  }
  b[0] = _mm_add_epi32(b[0], x0);
  b[1] = _mm_add_epi32(b[1], x1);
  b[2] = _mm_add_epi32(b[2], x2);
  b[3] = _mm_add_epi32(b[3], x3);
}

static void romix1024_sse2(uint32_t w[32], __m128i *v) {
  alignas(16) uint32_t d[32];
  for (int blk = 0; blk < 2; blk++)
    for (int i = 0; i < 16; i++) d[16 * blk + i] = w[16 * blk + SSE_ORDER[i]];
  __m128i x[8];
  for (int k = 0; k < 8; k++) x[k] = _mm_load_si128((const __m128i *)d + k);
  for (int i = 0; i < IDX_POW_N; i++) {
    for (int k = 0; k < 8; k++) _mm_store_si128(v + 8 * i + k, x[k]);
    salsa_xor_sse2(x, x + 4);
    salsa_xor_sse2(x + 4, x);
  }
  for (int i = 0; i < IDX_POW_N; i++) {
    /* Word 16 is the first lane of the second block in either order. */
    const __m128i *vj = v + 8 * ((uint32_t)_mm_cvtsi128_si32(x[4]) & (IDX_POW_N - 1));
    for (int k = 0; k < 8; k++) x[k] = _mm_xor_si128(x[k], _mm_load_si128(vj + k));
    salsa_xor_sse2(x, x + 4);
    salsa_xor_sse2(x + 4, x);
  }
  for (int k = 0; k < 8; k++) _mm_store_si128((__m128i *)d + k, x[k]);
  for (int blk = 0; blk < 2; blk++)
    for (int i = 0; i < 16; i++) w[16 * blk + SSE_ORDER[i]] = d[16 * blk + i];
}

/*
** Eight headers with AVX2: register k holds word k of all eight states, so
** the rounds run on whole registers with no shuffles. The scratch keeps the
** same layout; the second loop picks each lane's words of its own block with
** plain loads: on AMD Zen 2 the gather instruction made the whole hash a
** fifth slower.
*/
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
static inline void salsa_xor_avx2(__m256i b[16], const __m256i x[16]) {
#define ADD(a, b) _mm256_add_epi32(a, b)
#define XOR(a, b) _mm256_xor_si256(a, b)
#define ROTL(v, n) _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - (n)))
  __m256i x0 = XOR(b[0], x[0]), x1 = XOR(b[1], x[1]), x2 = XOR(b[2], x[2]), x3 = XOR(b[3], x[3]);
  __m256i x4 = XOR(b[4], x[4]), x5 = XOR(b[5], x[5]), x6 = XOR(b[6], x[6]), x7 = XOR(b[7], x[7]);
  __m256i x8 = XOR(b[8], x[8]), x9 = XOR(b[9], x[9]), x10 = XOR(b[10], x[10]), x11 = XOR(b[11], x[11]);
  __m256i x12 = XOR(b[12], x[12]), x13 = XOR(b[13], x[13]), x14 = XOR(b[14], x[14]),
          x15 = XOR(b[15], x[15]);
  b[0] = x0; b[1] = x1; b[2] = x2; b[3] = x3; b[4] = x4; b[5] = x5; b[6] = x6; b[7] = x7;
  b[8] = x8; b[9] = x9; b[10] = x10; b[11] = x11; b[12] = x12; b[13] = x13; b[14] = x14; b[15] = x15;
  for (int i = 0; i < 4; i++) {
    SALSA_DOUBLE_ROUND();
  }
  b[0] = ADD(b[0], x0); b[1] = ADD(b[1], x1); b[2] = ADD(b[2], x2); b[3] = ADD(b[3], x3);
  b[4] = ADD(b[4], x4); b[5] = ADD(b[5], x5); b[6] = ADD(b[6], x6); b[7] = ADD(b[7], x7);
  b[8] = ADD(b[8], x8); b[9] = ADD(b[9], x9); b[10] = ADD(b[10], x10); b[11] = ADD(b[11], x11);
  b[12] = ADD(b[12], x12); b[13] = ADD(b[13], x13); b[14] = ADD(b[14], x14); b[15] = ADD(b[15], x15);
#undef ADD
#undef XOR
#undef ROTL
}

/* w holds 8 states of 32 words, one after the other. */
static void romix1024_avx2(uint32_t w[8 * 32], __m256i *v) {
  __m256i x[32];
  for (int k = 0; k < 32; k++)
    x[k] = _mm256_setr_epi32((int)w[k], (int)w[32 + k], (int)w[64 + k], (int)w[96 + k], (int)w[128 + k],
                             (int)w[160 + k], (int)w[192 + k], (int)w[224 + k]);
  for (int i = 0; i < IDX_POW_N; i++) {
    for (int k = 0; k < 32; k++) _mm256_store_si256(v + 32 * i + k, x[k]);
    salsa_xor_avx2(x, x + 16);
    salsa_xor_avx2(x + 16, x);
  }
  const __m256i mask = _mm256_set1_epi32(IDX_POW_N - 1);
  const uint32_t *v32 = (const uint32_t *)v;
  for (int i = 0; i < IDX_POW_N; i++) {
    /* Word k of lane l's block j sits at element j*256 + 8k + l. */
    alignas(32) uint32_t at[8];
    _mm256_store_si256((__m256i *)at, _mm256_slli_epi32(_mm256_and_si256(x[16], mask), 8));
    const uint32_t *p0 = v32 + at[0], *p1 = v32 + at[1] + 1, *p2 = v32 + at[2] + 2, *p3 = v32 + at[3] + 3;
    const uint32_t *p4 = v32 + at[4] + 4, *p5 = v32 + at[5] + 5, *p6 = v32 + at[6] + 6, *p7 = v32 + at[7] + 7;
    for (int k = 0; k < 32; k++) {
      __m256i g = _mm256_setr_epi32((int)p0[8 * k], (int)p1[8 * k], (int)p2[8 * k], (int)p3[8 * k],
                                    (int)p4[8 * k], (int)p5[8 * k], (int)p6[8 * k], (int)p7[8 * k]);
      x[k] = _mm256_xor_si256(x[k], g);
    }
    salsa_xor_avx2(x, x + 16);
    salsa_xor_avx2(x + 16, x);
  }
  alignas(32) uint32_t d[32 * 8];
  for (int k = 0; k < 32; k++) _mm256_store_si256((__m256i *)d + k, x[k]);
  for (int k = 0; k < 32; k++)
    for (int l = 0; l < 8; l++) w[32 * l + k] = d[8 * k + l];
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

static int cpu_has_avx2(void) {
  static const int has = __builtin_cpu_supports("avx2") ? 1 : 0;
  return has;
}
#endif /* POW_HAVE_X86 */

void idx_pow_hash(const uint8_t hdr[80], uint8_t out[32]) {
#ifdef POW_HAVE_X86
  pow_hash_with(hdr, out, [](uint32_t x[32], void *v) { romix1024_sse2(x, (__m128i *)v); });
#else
  idx_pow_hash_portable(hdr, out);
#endif
}

void idx_pow_hash_many(const uint8_t *hdrs, size_t n, uint8_t *out) {
#ifdef POW_HAVE_X86
  if (cpu_has_avx2()) {
    /* A group with at most two headers runs faster one by one. */
    while (n >= 3) {
      void *v = g_scratch_lanes.get(IDX_POW_LANES * POW_V_BYTES);
      if (!v) break;
      size_t m = n < (size_t)IDX_POW_LANES ? n : (size_t)IDX_POW_LANES;
      hmac_key h[IDX_POW_LANES];
      uint32_t x[IDX_POW_LANES * 32];
      for (size_t l = 0; l < IDX_POW_LANES; l++) {
        /* Short groups repeat their last header in the idle lanes. */
        const uint8_t *hl = hdrs + 80 * (l < m ? l : m - 1);
        hmac_init(&h[l], hl, 80);
        pow_expand(&h[l], hl, x + 32 * l);
      }
      romix1024_avx2(x, (__m256i *)v);
      for (size_t l = 0; l < m; l++) pow_compress(&h[l], x + 32 * l, out + 32 * l);
      hdrs += 80 * m;
      out += 32 * m;
      n -= m;
    }
  }
#endif
  for (size_t i = 0; i < n; i++) idx_pow_hash(hdrs + 80 * i, out + 32 * i);
}

const char *idx_pow_hash_impl_name(void) {
#ifdef POW_HAVE_X86
  return cpu_has_avx2() ? "avx2" : "sse2";
#else
  return "portable";
#endif
}

/* ------------------------------------------------------------------------
** 256-bit numbers: four 64-bit limbs, least significant first.
*/
struct u256 {
  uint64_t w[4];
};

static u256 u256_load(const uint8_t b[32]) {
  u256 r;
  for (int i = 0; i < 4; i++) r.w[i] = get_le64(b + 8 * i);
  return r;
}
static void u256_store(const u256 &a, uint8_t b[32]) {
  for (int i = 0; i < 4; i++) put_le64(b + 8 * i, a.w[i]);
}
static int u256_cmp(const u256 &a, const u256 &b) {
  for (int i = 3; i >= 0; i--)
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  return 0;
}
static int u256_bit(const u256 &a, int i) { return (int)(a.w[i / 64] >> (i % 64)) & 1; }
static int u256_top_bit(const u256 &a) {
  for (int i = 3; i >= 0; i--)
    if (a.w[i]) return 64 * i + 63 - __builtin_clzll(a.w[i]);
  return -1;
}
/* a -= b; the caller ensures a >= b (or wants the wrap). */
static void u256_sub(u256 &a, const u256 &b) {
  unsigned __int128 borrow = 0;
  for (int i = 0; i < 4; i++) {
    unsigned __int128 d = (unsigned __int128)a.w[i] - b.w[i] - borrow;
    a.w[i] = (uint64_t)d;
    borrow = (d >> 64) ? 1 : 0;
  }
}
static void u256_inc(u256 &a) {
  for (int i = 0; i < 4; i++)
    if (++a.w[i]) break;
}
/* Shift-and-subtract division; d must not be zero. */
static u256 u256_div(const u256 &n, const u256 &d) {
  u256 q{}, r{};
  for (int i = u256_top_bit(n); i >= 0; i--) {
    uint64_t carry = r.w[3] >> 63;
    for (int k = 3; k > 0; k--) r.w[k] = r.w[k] << 1 | r.w[k - 1] >> 63;
    r.w[0] = r.w[0] << 1 | (uint64_t)u256_bit(n, i);
    if (carry || u256_cmp(r, d) >= 0) {
      u256_sub(r, d);
      q.w[i / 64] |= 1ull << (i % 64);
    }
  }
  return q;
}

int idx_bits_to_target(uint32_t bits, uint8_t target[32]) {
  memset(target, 0, 32);
  uint32_t size = bits >> 24, mant = bits & 0x007fffff;
  if (bits & 0x00800000) return 0;
  if (size <= 3) mant >>= 8 * (3 - size);
  if (mant == 0 || size > 32) return 0;
  if (size <= 3) {
    put_le32(target, mant);
    return 1;
  }
  target[size - 3] = (uint8_t)mant;
  target[size - 2] = (uint8_t)(mant >> 8);
  target[size - 1] = (uint8_t)(mant >> 16);
  return 1;
}

uint32_t target_to_bits(const uint8_t target[32]) {
  int size = 32;
  while (size > 0 && target[size - 1] == 0) size--;
  uint32_t mant = 0;
  if (size <= 3) {
    for (int i = size - 1; i >= 0; i--) mant = mant << 8 | target[i];
    mant <<= 8 * (3 - size);
  } else {
    mant = (uint32_t)target[size - 1] << 16 | (uint32_t)target[size - 2] << 8 | target[size - 3];
  }
  if (mant & 0x00800000) {
    mant >>= 8;
    size++;
  }
  return mant | (uint32_t)size << 24;
}

int idx_hash_meets(const uint8_t hash[32], const uint8_t target[32]) {
  for (int i = 31; i >= 0; i--)
    if (hash[i] != target[i]) return hash[i] < target[i];
  return 1;
}

void idx_pow_work(uint32_t bits, uint8_t out[32]) {
  uint8_t tb[32];
  if (!idx_bits_to_target(bits, tb)) {
    memset(out, 0, 32);
    return;
  }
  /* 2^256 / (T+1) does not fit the arithmetic; (~T / (T+1)) + 1 is the same. */
  u256 t = u256_load(tb), not_t;
  for (int i = 0; i < 4; i++) not_t.w[i] = ~t.w[i];
  u256_inc(t); /* a valid target is below 2^255: no wrap */
  u256 q = u256_div(not_t, t);
  u256_inc(q);
  u256_store(q, out);
}

void idx_pow_work_add(uint8_t acc[32], const uint8_t add[32]) {
  unsigned carry = 0;
  for (int i = 0; i < 32; i++) {
    unsigned s = (unsigned)acc[i] + add[i] + carry;
    acc[i] = (uint8_t)s;
    carry = s >> 8;
  }
}

int idx_pow_work_cmp(const uint8_t a[32], const uint8_t b[32]) {
  for (int i = 31; i >= 0; i--)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

uint32_t idx_pow_next_bits(uint32_t prev_bits, int64_t prev_time, int64_t prev_prev_time,
                           uint32_t pow_limit_bits) {
  uint8_t tb[32], lb[32];
  if (!idx_bits_to_target(prev_bits, tb) || !idx_bits_to_target(pow_limit_bits, lb)) return 0;
  /* Wide arithmetic so that absurd stored times cannot overflow; the clamp
  ** below makes anything beyond a few hundred seconds equivalent anyway. */
  __int128 actual = (__int128)prev_time - prev_prev_time;
  if (actual < -1000000) actual = -1000000;
  if (actual > 1000000) actual = 1000000;
  /* C++ division truncates toward zero, as the retarget rule requires:
  ** -90 / 8 is -11, not -12. */
  int64_t modulated = IDX_POW_SPACING + ((int64_t)actual - IDX_POW_SPACING) / 8;
  if (modulated < IDX_POW_SPACING - IDX_POW_SPACING / 4) modulated = IDX_POW_SPACING - IDX_POW_SPACING / 4;
  if (modulated > IDX_POW_SPACING + IDX_POW_SPACING / 2) modulated = IDX_POW_SPACING + IDX_POW_SPACING / 2;

  u256 t = u256_load(tb), limit = u256_load(lb);
  uint64_t w[5];
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; i++) {
    unsigned __int128 p = (unsigned __int128)t.w[i] * (uint64_t)modulated + carry;
    w[i] = (uint64_t)p;
    carry = p >> 64;
  }
  w[4] = (uint64_t)carry;
  if (w[4]) return target_to_bits(lb);
  unsigned __int128 rem = 0;
  u256 q;
  for (int i = 3; i >= 0; i--) {
    unsigned __int128 cur_v = rem << 64 | w[i];
    q.w[i] = (uint64_t)(cur_v / IDX_POW_SPACING);
    rem = cur_v % IDX_POW_SPACING;
  }
  if (u256_cmp(q, limit) > 0) return target_to_bits(lb);
  uint8_t qb[32];
  u256_store(q, qb);
  return target_to_bits(qb);
}

/* ------------------------------------------------------------------------
** AuxPoW: the parent chain's coinbase commits to our block through the
** chain merkle root, and the parent header, which commits to that coinbase,
** carries the work.
*/
static const uint32_t AUX_MAX_VIN = 1000;
static const uint32_t AUX_MAX_VOUT = 10000;
static const uint64_t AUX_MAX_SCRIPT = 100000;
static const uint8_t MM_MARKER[4] = {0xfa, 0xbe, 0x6d, 0x6d};

/* The proof's compact sizes: as the chain's, minus the 9-byte form, which
** no count or length in a proof may need. */
static uint64_t aux_varint(cur *c) {
  uint8_t first = cur_u8(c);
  if (first < 0xfd) return first;
  if (first == 0xfd) return cur_u16(c);
  if (first == 0xfe) return cur_u32(c);
  c->err = 1;
  return 0;
}

/* A length above the proof's limits is treated as running out of bytes. */
static uint64_t aux_len(cur *c, uint64_t max) {
  uint64_t n = aux_varint(c);
  if (n > max) {
    c->err = 1;
    return 0;
  }
  return n;
}

/* Offsets into the buffer that starts at our header. */
struct aux_proof {
  size_t ver_at, body_at, body_end, lock_at; /* txid pieces of the coinbase */
  const uint8_t *script;
  size_t script_len;
  const uint8_t *cb_branch;
  uint32_t cb_n, cb_index;
  const uint8_t *ch_branch;
  uint32_t ch_n, ch_index;
  const uint8_t *parent;
  size_t parent_at, end;
};

static int aux_parse(const uint8_t *hdr, size_t len, aux_proof *a, char *err, size_t errsz) {
  memset(a, 0, sizeof *a);
  cur c = cur_make(hdr, len);
  cur_skip(&c, IDX_HEADER_SIZE);

  a->ver_at = c.off;
  cur_u32(&c);
  a->body_at = c.off;
  uint64_t n_in = aux_varint(&c);
  int witness = 0;
  if (!c.err && n_in == 0) {
    /* Witness form: marker 0, flag, then the real count. The txid leaves
    ** marker, flag and witness data out. */
    witness = 1;
    cur_u8(&c);
    a->body_at = c.off;
    n_in = aux_varint(&c);
  }
  if (c.err || n_in < 1 || n_in > AUX_MAX_VIN) return fail(err, errsz, "auxpow: bad coinbase vin");
  for (uint64_t i = 0; i < n_in && !c.err; i++) {
    cur_skip(&c, 36);
    uint64_t slen = aux_len(&c, AUX_MAX_SCRIPT);
    const uint8_t *s = cur_bytes(&c, slen);
    if (i == 0) {
      a->script = s;
      a->script_len = s ? slen : 0;
    }
    cur_skip(&c, 4);
  }
  uint64_t n_out = aux_varint(&c);
  if (c.err || n_out > AUX_MAX_VOUT) return fail(err, errsz, "auxpow: bad coinbase vout");
  for (uint64_t i = 0; i < n_out && !c.err; i++) {
    cur_skip(&c, 8);
    cur_skip(&c, aux_len(&c, AUX_MAX_SCRIPT));
  }
  a->body_end = c.off;
  if (witness)
    for (uint64_t i = 0; i < n_in && !c.err; i++) {
      uint64_t items = aux_len(&c, AUX_MAX_SCRIPT);
      for (uint64_t k = 0; k < items && !c.err; k++) cur_skip(&c, aux_len(&c, AUX_MAX_SCRIPT));
    }
  a->lock_at = c.off;
  cur_skip(&c, 4);
  if (c.err) return fail(err, errsz, "auxpow: coinbase parse");

  cur_skip(&c, 32); /* the parent block's hash: the parent header is given whole */
  uint64_t n = aux_varint(&c);
  if (n > IDX_AUXPOW_MAX_COINBASE_BRANCH) return fail(err, errsz, "auxpow: coinbase branch");
  a->cb_n = (uint32_t)n;
  a->cb_branch = cur_bytes(&c, 32 * n);
  a->cb_index = cur_u32(&c);
  n = aux_varint(&c);
  if (n > IDX_AUXPOW_MAX_CHAIN_BRANCH) return fail(err, errsz, "auxpow: chain branch too long");
  a->ch_n = (uint32_t)n;
  a->ch_branch = cur_bytes(&c, 32 * n);
  a->ch_index = cur_u32(&c);
  a->parent_at = c.off;
  a->parent = cur_bytes(&c, IDX_HEADER_SIZE);
  if (c.err) return fail(err, errsz, "auxpow: truncated");
  a->end = c.off;
  return 1;
}

/* Folds a leaf up a merkle branch: at each level the index's low bit says
** whether the sibling sits to the left. */
static void fold_branch(uint8_t h[32], const uint8_t *branch, uint32_t n, uint32_t index) {
  uint8_t pair[64];
  for (uint32_t i = 0; i < n; i++, index >>= 1) {
    if (index & 1) {
      memcpy(pair, branch + 32 * i, 32);
      memcpy(pair + 32, h, 32);
    } else {
      memcpy(pair, h, 32);
      memcpy(pair + 32, branch + 32 * i, 32);
    }
    idx_sha256d(pair, 64, h);
  }
}

static const uint8_t *find_bytes(const uint8_t *hay, size_t hlen, const uint8_t *needle, size_t nlen) {
  if (nlen > hlen) return nullptr;
  for (size_t i = 0; i + nlen <= hlen; i++)
    if (hay[i] == needle[0] && memcmp(hay + i, needle, nlen) == 0) return hay + i;
  return nullptr;
}

/* Checks d-k of a parsed proof; the work hash of the parent header is
** computed here unless the caller has it. */
static int aux_check(const uint8_t *hdr, const aux_proof *a, uint32_t chain_id, const uint8_t target[32],
                     const uint8_t *given_hash, char *err, size_t errsz) {
  if (a->cb_index != 0) return fail(err, errsz, "auxpow: coinbase branch index != 0");
  if (get_le32(a->parent) >> 16 == chain_id) return fail(err, errsz, "auxpow: parent has our chain id");

  uint8_t h[32];
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, hdr + a->ver_at, 4);
  sha256_update(&c, hdr + a->body_at, a->body_end - a->body_at);
  sha256_update(&c, hdr + a->lock_at, 4);
  sha256_final(&c, h);
  sha256(h, 32, h);
  fold_branch(h, a->cb_branch, a->cb_n, a->cb_index);
  if (memcmp(h, a->parent + 36, 32) != 0) return fail(err, errsz, "auxpow: coinbase not in parent");

  /* The coinbase carries the chain root in display order. */
  uint8_t root[32];
  idx_sha256d(hdr, IDX_HEADER_SIZE, h);
  fold_branch(h, a->ch_branch, a->ch_n, a->ch_index);
  for (int i = 0; i < 32; i++) root[i] = h[31 - i];

  const uint8_t *s = a->script, *end = a->script + a->script_len;
  const uint8_t *at_root = find_bytes(s, a->script_len, root, 32);
  const uint8_t *at_mm = find_bytes(s, a->script_len, MM_MARKER, 4);
  if (!at_root) return fail(err, errsz, "auxpow: aux root not committed");
  if (at_mm) {
    if (find_bytes(at_mm + 1, (size_t)(end - at_mm - 1), MM_MARKER, 4))
      return fail(err, errsz, "auxpow: multiple mm headers");
    if (at_mm + 4 != at_root) return fail(err, errsz, "auxpow: root not after mm header");
  } else if (at_root - s > 20) {
    return fail(err, errsz, "auxpow: root too deep in coinbase");
  }
  const uint8_t *after = at_root + 32;
  if (end - after < 8) return fail(err, errsz, "auxpow: no size/nonce after root");
  uint32_t size = get_le32(after), nonce = get_le32(after + 4);
  if (size != (1u << a->ch_n)) return fail(err, errsz, "auxpow: size != 2^branch");
  /* The slot a chain id may use in the parent's chain tree, so that two
  ** chains cannot share one proof position. */
  uint32_t rnd = nonce * 1103515245u + 12345u;
  rnd += chain_id;
  rnd = rnd * 1103515245u + 12345u;
  if (a->ch_index != rnd % size) return fail(err, errsz, "auxpow: wrong chain slot");

  uint8_t pow[32];
  if (given_hash) memcpy(pow, given_hash, 32);
  else idx_pow_hash(a->parent, pow);
  if (!idx_hash_meets(pow, target)) return fail(err, errsz, "auxpow: insufficient work");
  return 1;
}

static int check_header(const uint8_t *hdr, size_t len, idx_pow_params pp, const uint8_t *given_hash,
                        size_t *used, char *err, size_t errsz) {
  if (len < IDX_HEADER_SIZE) return fail(err, errsz, "short header");
  uint8_t target[32], limit[32];
  if (!idx_bits_to_target(get_le32(hdr + 72), target)) return fail(err, errsz, "bad nBits");
  if (!idx_bits_to_target(pp.pow_limit_bits, limit)) return fail(err, errsz, "bad powlimit");
  if (idx_pow_work_cmp(target, limit) > 0) return fail(err, errsz, "target above powLimit");
  uint32_t version = get_le32(hdr);
  if (version >> 16 != pp.chain_id) return fail(err, errsz, "wrong chain id");
  if (!(version & IDX_VERSION_AUXPOW)) {
    uint8_t pow[32];
    if (given_hash) memcpy(pow, given_hash, 32);
    else idx_pow_hash(hdr, pow);
    if (!idx_hash_meets(pow, target)) return fail(err, errsz, "insufficient work");
    if (used) *used = IDX_HEADER_SIZE;
    return 1;
  }
  aux_proof a;
  if (!aux_parse(hdr, len, &a, err, errsz)) return 0;
  if (!aux_check(hdr, &a, pp.chain_id, target, given_hash, err, errsz)) return 0;
  if (used) *used = a.end;
  return 1;
}

int idx_pow_check(const uint8_t *hdr, size_t len, idx_pow_params pp, char *err, size_t errsz) {
  return check_header(hdr, len, pp, nullptr, nullptr, err, errsz);
}

int idx_pow_check2(const uint8_t *hdr, size_t len, idx_pow_params pp, size_t *used, char *err,
                   size_t errsz) {
  return check_header(hdr, len, pp, nullptr, used, err, errsz);
}

int idx_pow_check_hashed(const uint8_t *hdr, size_t len, idx_pow_params pp, const uint8_t pow_hash[32],
                         size_t *used, char *err, size_t errsz) {
  return check_header(hdr, len, pp, pow_hash, used, err, errsz);
}

int idx_pow_header_span(const uint8_t *hdr, size_t len, size_t *used, size_t *work_off, char *err,
                        size_t errsz) {
  if (len < IDX_HEADER_SIZE) return fail(err, errsz, "short header");
  if (!(get_le32(hdr) & IDX_VERSION_AUXPOW)) {
    *used = IDX_HEADER_SIZE;
    *work_off = 0;
    return 1;
  }
  aux_proof a;
  if (!aux_parse(hdr, len, &a, err, errsz)) return 0;
  *used = a.end;
  *work_off = a.parent_at;
  return 1;
}

/* ------------------------------------------------------------------------
** Header branches.
*/
void branch_seed(idx_branch *b, const idx_coin *coin, idx_db *db, int64_t height, const uint8_t hash[32]) {
  memset(b, 0, sizeof *b);
  b->height = height;
  memcpy(b->tip_hash, hash, 32);
  if (height == coin->checkpoint_height) {
    b->tip_bits = coin->checkpoint_bits;
    b->tip_time = coin->checkpoint_time;
    b->prev_time = coin->checkpoint_prev_time;
    return;
  }
  int64_t t = 0;
  uint32_t bits = 0;
  if (db && idx_db_block_hdr(db, height, &t, &bits)) {
    b->tip_time = t;
    b->tip_bits = bits;
  }
  if (height == coin->checkpoint_height + 1) {
    b->prev_time = coin->checkpoint_time;
  } else if (db) {
    t = 0;
    if (idx_db_block_hdr(db, height - 1, &t, &bits)) b->prev_time = t;
  }
}

/* Each header in a `headers` payload is followed by a transaction count
** whose value is never read; its length shows in its first byte. A count
** cut short by the end of the payload just ends it. */
static size_t skip_tx_count(const uint8_t *p, size_t len, size_t off) {
  if (off >= len) return len;
  uint8_t first = p[off];
  size_t n = first < 0xfd ? 1 : first == 0xfd ? 3 : first == 0xfe ? 5 : 9;
  return len - off < n ? len : off + n;
}

/* Hashing is batched: before the headers of a stretch are judged one by
** one, the work headers of up to this many that link up are hashed side by
** side. A stretch that fails early wastes at most this much hashing. */
static const int WEIGH_BATCH = 2 * IDX_POW_LANES;

struct weigh_batch {
  size_t first;    /* index in the payload of the first hashed header */
  size_t n;        /* headers hashed */
  uint8_t work_hdr[WEIGH_BATCH * IDX_HEADER_SIZE];
  uint8_t hash[WEIGH_BATCH * 32];
};

static void batch_prepare(weigh_batch *w, const idx_branch *b, const uint8_t *p, size_t len, size_t off,
                          size_t index, size_t count) {
  w->first = index;
  w->n = 0;
  uint8_t prev[32];
  memcpy(prev, b->tip_hash, 32);
  while (w->n < (size_t)WEIGH_BATCH && index + w->n < count && len - off >= IDX_HEADER_SIZE) {
    const uint8_t *h = p + off;
    size_t used, work_off;
    if (memcmp(h + 4, prev, 32) != 0 || !idx_pow_header_span(h, len - off, &used, &work_off, nullptr, 0)) break;
    memcpy(w->work_hdr + IDX_HEADER_SIZE * w->n, h + work_off, IDX_HEADER_SIZE);
    idx_sha256d(h, IDX_HEADER_SIZE, prev);
    w->n++;
    off = skip_tx_count(p, len, off + used);
    if (off >= len) break;
  }
  idx_pow_hash_many(w->work_hdr, w->n, w->hash);
}

int branch_weigh(idx_branch *b, const idx_coin *coin, const uint8_t *payload, size_t len, char *err) {
  const size_t errsz = err ? IDX_BRANCH_ERR_SIZE : 0;
  if (len == 0) return 0;
  cur c = cur_make(payload, len);
  uint8_t first = cur_u8(&c);
  uint64_t count = first;
  if (first == 0xfd) count = cur_u16(&c);
  else if (first > 0xfd) return weigh_fail(err, errsz, "headers count too large");
  if (c.err) return weigh_fail(err, errsz, "headers truncated");

  /* Coins without proof-of-work limits (test networks) still weigh by the
  ** work their bits claim, so that reorganisations work there too; only the
  ** checks are skipped. */
  const int checked = coin->pow_limit_bits != 0;
  const idx_pow_params pp = idx_pow_params_of(coin);
  weigh_batch batch;
  batch.first = 0;
  batch.n = 0;

  size_t off = c.off;
  int accepted = 0;
  for (uint64_t i = 0; i < count; i++) {
    if (off == len && i > 0) break;
    if (len - off < IDX_HEADER_SIZE) return weigh_fail(err, errsz, "headers truncated");
    const uint8_t *h = payload + off;
    if (memcmp(h + 4, b->tip_hash, 32) != 0) return weigh_fail(err, errsz, "branch header %d off-chain", (int)i);
    size_t used = 0;
    uint32_t bits = get_le32(h + 72);
    if (checked) {
      if (i < batch.first || i >= batch.first + batch.n)
        batch_prepare(&batch, b, payload, len, off, (size_t)i, (size_t)count);
      /* The batch stops short of a header that does not link or parse; that
      ** one is checked (and fails) on its own. */
      const uint8_t *pow =
          i >= batch.first && i < batch.first + batch.n ? batch.hash + 32 * (i - batch.first) : nullptr;
      if (!check_header(h, len - off, pp, pow, &used, err, errsz)) return -1;
      if (b->tip_bits && b->tip_time && b->prev_time) {
        uint32_t want = idx_pow_next_bits(b->tip_bits, b->tip_time, b->prev_time, coin->pow_limit_bits);
        if (bits != want)
          return weigh_fail(err, errsz, "branch nBits 0x%08x != Digishield 0x%08x at %lld", bits, want,
                            (long long)(b->height + 1));
      }
    } else {
      size_t work_off;
      if (!idx_pow_header_span(h, len - off, &used, &work_off, err, errsz)) return -1;
    }
    uint8_t w[32];
    idx_sha256d(h, IDX_HEADER_SIZE, b->tip_hash);
    idx_pow_work(bits, w);
    idx_pow_work_add(b->work, w);
    b->prev_time = b->tip_time;
    b->tip_time = get_le32(h + 68);
    b->tip_bits = bits;
    b->height++;
    b->accepted++;
    accepted++;
    off = skip_tx_count(payload, len, off + used);
  }
  return accepted;
}

/* ------------------------------------------------------------------------
** Self-checks, run at start-up by the programs.
*/
int idx_pow_selftest(void) {
  int failed = 0;
  static const uint8_t RFC7914_1[64] = {
      0x77, 0xd6, 0x57, 0x62, 0x38, 0x65, 0x7b, 0x20, 0x3b, 0x19, 0xca, 0x42, 0xc1, 0x8a, 0x04, 0x97,
      0xf1, 0x6b, 0x48, 0x44, 0xe3, 0x07, 0x4a, 0xe8, 0xdf, 0xdf, 0xfa, 0x3f, 0xed, 0xe2, 0x14, 0x42,
      0xfc, 0xd0, 0x06, 0x9d, 0xed, 0x09, 0x48, 0xf8, 0x32, 0x6a, 0x75, 0x3a, 0x0f, 0xc8, 0x1f, 0x17,
      0xe8, 0xd3, 0xe0, 0xfb, 0x2e, 0x0d, 0x36, 0x28, 0xcf, 0x35, 0xe2, 0x0c, 0x38, 0xd1, 0x89, 0x06};
  uint8_t out[64];
  if (!idx_scrypt(nullptr, 0, nullptr, 0, 16, 1, 1, out, 64) || memcmp(out, RFC7914_1, 64) != 0) {
    fprintf(stderr, "  FAIL pow: RFC 7914 scrypt vector\n");
    failed++;
  }

  static const uint32_t ROUND_TRIP[] = {0x1e0fffff, 0x1a009a69, 0x1a00969d, 0x1b101234};
  for (uint32_t bits : ROUND_TRIP) {
    uint8_t t[32];
    if (!idx_bits_to_target(bits, t) || target_to_bits(t) != bits) {
      fprintf(stderr, "  FAIL pow: compact round-trip 0x%08x\n", bits);
      failed++;
    }
  }

  const uint32_t base = 0x1a009a69, limit = 0x1e0fffff;
  uint8_t tb[32], tn[32];
  idx_bits_to_target(base, tb);
  if (idx_pow_next_bits(base, 1000060, 1000000, limit) != base) {
    fprintf(stderr, "  FAIL pow: digishield 60s fixpoint\n");
    failed++;
  }
  if (!idx_bits_to_target(idx_pow_next_bits(base, 1000000, 1000000, limit), tn) || idx_pow_work_cmp(tn, tb) >= 0) {
    fprintf(stderr, "  FAIL pow: digishield min clamp\n");
    failed++;
  }
  if (!idx_bits_to_target(idx_pow_next_bits(base, 1009999, 1000000, limit), tn) || idx_pow_work_cmp(tn, tb) <= 0) {
    fprintf(stderr, "  FAIL pow: digishield max clamp\n");
    failed++;
  }

  uint8_t w1[32], w2[32], w0[32], want[32] = {0};
  idx_pow_work(0x1d00ffff, w1);
  want[0] = 0x01; want[2] = 0x01; want[4] = 0x01; /* 0x100010001 */
  if (memcmp(w1, want, 32) != 0) {
    fprintf(stderr, "  FAIL pow: work(0x1d00ffff) != 0x100010001\n");
    failed++;
  }
  idx_pow_work(0x1e0fffff, w2);
  memset(want, 0, 32);
  want[0] = 0x01; want[2] = 0x10; /* 1048577 = 0x100001 */
  if (memcmp(w2, want, 32) != 0) {
    fprintf(stderr, "  FAIL pow: work(0x1e0fffff) != 1048577\n");
    failed++;
  }
  idx_pow_work(0, w0);
  memset(want, 0, 32);
  if (memcmp(w0, want, 32) != 0) {
    fprintf(stderr, "  FAIL pow: work(0) != 0\n");
    failed++;
  }
  if (idx_pow_work_cmp(w1, w2) != 1 || idx_pow_work_cmp(w2, w1) != -1) {
    fprintf(stderr, "  FAIL pow: work cmp order\n");
    failed++;
  }
  uint8_t sum[32];
  memcpy(sum, w2, 32);
  idx_pow_work_add(sum, w2);
  want[0] = 0x02; want[2] = 0x20; /* 0x200002 */
  if (memcmp(sum, want, 32) != 0) {
    fprintf(stderr, "  FAIL pow: work add\n");
    failed++;
  }
  if (idx_pow_work_cmp(w1, w1) != 0) {
    fprintf(stderr, "  FAIL pow: work cmp\n");
    failed++;
  }
  return failed;
}
