/*
** Targets and work: compact bits, 256-bit work arithmetic, the Digishield
** retarget, and the self-checks of the hash and the arithmetic against
** published values (the test suite runs them).
*/
#include "indexer/pow.h"

#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "indexer/coins.h"

// Compact bits enter through idx_bits_to_target, which rejects malformed encodings, and both the
// work and the retarget functions build on its result. Targets, hashes and work travel between
// functions as 32-byte little-endian arrays; u256 is used only inside, where division or
// multiplication is needed. A retarget decodes the previous bits, scales the target by the clamped
// block gap, caps it at the limit and encodes it again with target_to_bits. The functions share no
// mutable state, so they can be called in any order.
idx_pow_params idx_pow_params_of(const idx_coin *coin) { return idx_pow_params{coin->pow_limit_bits, coin->chain_id}; }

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
// Zero gives -1, so u256_div skips its loop and returns 0. The limb test also keeps zero away from
// __builtin_clzll, whose result is undefined there.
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
    // A negative difference wraps modulo 2^128 and leaves the high half nonzero, which is how the
    // borrow shows.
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
    // Doubling the remainder can push a bit out of the top limb. The true value then exceeds any d
    // although the stored limbs may compare smaller, so the carry forces the subtraction, whose
    // wrap yields the right remainder.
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

// Returns 0 with target zeroed for a set sign bit, a zero mantissa or a size above 32. For
// 0x1e0fffff the size is 30 and the mantissa 0x0fffff, so bytes 27, 28 and 29 become ff, ff and
// 0f.
int idx_bits_to_target(uint32_t bits, uint8_t target[32]) {
  memset(target, 0, 32);
  uint32_t size = bits >> 24, mant = bits & 0x007fffff;
  if (bits & 0x00800000) return 0;
  if (size <= 3) mant >>= 8 * (3 - size);
  // Tested after the shift, so a small size that drops the whole mantissa fails too: 0x01003456
  // shifts by 16 down to 0.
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

// Keeps the three leading bytes and drops the lower ones, so encoding rounds a target down. Zero
// encodes as 0.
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
  // Bit 23 would be read back as the sign, so the mantissa moves down a byte and the size grows.
  // The value 0x80 first gives 0x800000 with size 1, then becomes 0x02008000.
  if (mant & 0x00800000) {
    mant >>= 8;
    size++;
  }
  return mant | (uint32_t)size << 24;
}

// Compares from the most significant byte, 31, downwards; a hash equal to the target meets it.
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
  // ~T equals 2^256 - (T+1), so this quotient is exactly one short of 2^256 / (T+1).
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

// Returns 0 if either compact value is malformed. With a spacing of 60, a gap of 0 gives 60 + (-60
// / 8) = 53, so the target shrinks to 53/60.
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
  // With a spacing of 60 the bounds are 45 and 90, reached at gaps of -60 and 300.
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
  // The product takes a fifth limb; if that is in use the limit is returned at once, so the
  // division below needs only four.
  if (w[4]) return target_to_bits(lb);
  unsigned __int128 rem = 0;
  u256 q;
  for (int i = 3; i >= 0; i--) {
    unsigned __int128 cur_v = rem << 64 | w[i];
    // rem stays below the spacing, so each partial quotient fits in 64 bits.
    q.w[i] = (uint64_t)(cur_v / IDX_POW_SPACING);
    rem = cur_v % IDX_POW_SPACING;
  }
  if (u256_cmp(q, limit) > 0) return target_to_bits(lb);
  uint8_t qb[32];
  u256_store(q, qb);
  return target_to_bits(qb);
}

/* ------------------------------------------------------------------------
** Self-checks against published vectors and known values; the test suite
** calls them, and a program may before it trusts the hash.
*/
int idx_pow_selftest(void) {
  // Counts failures instead of stopping at the first, so one run reports them all; 0 means every
  // check passed.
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

  // Only canonical encodings survive a round trip. 0x1a009a69 does despite its zero top byte,
  // because 0x9a would otherwise set the sign bit.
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
  // idx_pow_work_cmp serves here as a plain 256-bit comparison of targets: equal timestamps must
  // give a smaller, harder one.
  if (!idx_bits_to_target(idx_pow_next_bits(base, 1000000, 1000000, limit), tn) || idx_pow_work_cmp(tn, tb) >= 0) {
    fprintf(stderr, "  FAIL pow: digishield min clamp\n");
    failed++;
  }
  if (!idx_bits_to_target(idx_pow_next_bits(base, 1009999, 1000000, limit), tn) || idx_pow_work_cmp(tn, tb) <= 0) {
    fprintf(stderr, "  FAIL pow: digishield max clamp\n");
    failed++;
  }

  uint8_t w1[32], w2[32], w0[32], want[32] = {0};
  // The target is 0xffff * 2^208, so the work is 2^48 / 0xffff rounded down, 0x100010001.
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

