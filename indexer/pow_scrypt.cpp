/*
** The chain's proof-of-work hash: scrypt (N=1024, r=1, p=1) of an 80-byte
** header, and the general scrypt of RFC 7914 underneath it.
**
** Hashing dominates header sync (2,000 headers per `headers` message, one
** scrypt each), so the N=1024, r=1 case has its own paths: AVX2 for eight
** side by side, and plain C for one header (and for machines without AVX2),
** which is also the reference the vector path is tested against. The
** general scrypt of RFC 7914 underneath is the plain C one.
*/
#include "indexer/pow.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/bytes.h"
#include "core/sha256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define POW_HAVE_X86 1
#endif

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

/* One header runs on the plain C path everywhere: one Salsa20/8 is a
** serial chain, and in scalar registers its four quarter-rounds run side
** by side with one-instruction rotates, where a 128-bit register version
** needs three instructions per rotate on the chain and ran at about half
** the speed (and below OpenSSL's scalar scrypt). */
void idx_pow_hash(const uint8_t hdr[80], uint8_t out[32]) { idx_pow_hash_portable(hdr, out); }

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
  return cpu_has_avx2() ? "avx2" : "portable";
#else
  return "portable";
#endif
}

