/*
** Proof of work and difficulty: the scrypt hash of a header (N=1024, r=1,
** p=1), compact targets, 256-bit work arithmetic, the Digishield retarget,
** the header and merged-mining (AuxPoW) checks, and header branches that are
** weighed by cumulative work so the node can prefer the heavier chain.
**
** Targets, hashes and work are 256-bit numbers held as 32 bytes, least
** significant byte first (a hash compares as computed, from byte 31 down).
** Every function is reentrant; idx_pow_hash keeps one scratch area per thread.
*/
#ifndef LUMANET_INDEXER_POW_H
#define LUMANET_INDEXER_POW_H

#include <cstddef>
#include <cstdint>

struct idx_coin;
struct idx_db;

enum {
  IDX_POW_SPACING = 60,            /* target seconds between blocks */
  IDX_POW_N = 1024,                /* scrypt cost of the chain's hash */
  IDX_POW_LANES = 8,               /* headers hashed together by idx_pow_hash_many */
  IDX_BRANCH_ERR_SIZE = 160,       /* branch_weigh's reason buffer */
  IDX_AUXPOW_MAX_CHAIN_BRANCH = 30,
  IDX_AUXPOW_MAX_COINBASE_BRANCH = 64,
};

/* The two coin parameters the checks depend on. */
struct idx_pow_params {
  uint32_t pow_limit_bits; /* 0: this coin is never checked */
  uint32_t chain_id;
};
idx_pow_params idx_pow_params_of(const idx_coin *coin);

/* ---- scrypt ---- */

/* The chain's proof-of-work hash of an 80-byte header: scrypt(header,
** header, N=1024, r=1, p=1, 32 bytes). All 0xff when no scratch memory could
** be had, which fails every target. */
void idx_pow_hash(const uint8_t hdr[80], uint8_t out[32]);
/* n headers at 80-byte stride into n hashes at 32-byte stride; groups of
** IDX_POW_LANES run side by side when the CPU has AVX2. */
void idx_pow_hash_many(const uint8_t *hdrs, size_t n, uint8_t *out);
/* The plain C path (what idx_pow_hash runs), callable by name to
** cross-check the vector path. */
void idx_pow_hash_portable(const uint8_t hdr[80], uint8_t out[32]);
/* "avx2" or "portable": what idx_pow_hash_many runs on this CPU. */
const char *idx_pow_hash_impl_name(void);

/* General scrypt (RFC 7914) and its layers, over byte strings. */
void idx_salsa20_8(const uint8_t in[64], uint8_t out[64]);
/* 128*r bytes each; 0 when r is 0 or absurd, or no memory. */
int idx_scrypt_blockmix(const uint8_t *in, uint8_t *out, uint32_t r);
/* In place on 128*r bytes; 0 when N is not a power of two above 1 or no memory. */
int idx_scrypt_romix(uint8_t *b, uint32_t r, uint64_t n);
void idx_pbkdf2_sha256(const uint8_t *pass, size_t plen, const uint8_t *salt, size_t slen,
                       uint64_t iterations, uint8_t *out, size_t dklen);
int idx_scrypt(const uint8_t *pass, size_t plen, const uint8_t *salt, size_t slen, uint64_t n,
               uint32_t r, uint32_t p, uint8_t *out, size_t dklen);

/* ---- targets and work ---- */

/* Compact bits -> 256-bit target; 0 (and a zero target) when the sign bit
** is set, the mantissa is zero after shifting, or the size exceeds 32. */
int idx_bits_to_target(uint32_t bits, uint8_t target[32]);
/* 256-bit target -> compact bits (the most significant non-zero byte sets
** the size; a mantissa whose top bit would be set moves down one byte). */
uint32_t target_to_bits(const uint8_t target[32]);
/* 1 when hash <= target, both least significant byte first. */
int idx_hash_meets(const uint8_t hash[32], const uint8_t target[32]);

/* floor(2^256 / (target + 1)); 0 for invalid bits. */
void idx_pow_work(uint32_t bits, uint8_t out[32]);
/* acc += add modulo 2^256. */
void idx_pow_work_add(uint8_t acc[32], const uint8_t add[32]);
/* -1, 0 or 1, from the most significant byte down. */
int idx_pow_work_cmp(const uint8_t a[32], const uint8_t b[32]);

/* Digishield: the bits the block after `prev_time` must carry, or 0 when
** either compact value is invalid. */
uint32_t idx_pow_next_bits(uint32_t prev_bits, int64_t prev_time, int64_t prev_prev_time,
                           uint32_t pow_limit_bits);

/* ---- header checks ---- */

/* Checks the header at hdr (followed by its AuxPoW proof when the version
** says so); 1, or 0 with the reason in err. len counts all bytes available.
** idx_pow_check2 also reports the bytes the header and proof occupy. */
int idx_pow_check(const uint8_t *hdr, size_t len, idx_pow_params pp, char *err, size_t errsz);
int idx_pow_check2(const uint8_t *hdr, size_t len, idx_pow_params pp, size_t *used, char *err,
                   size_t errsz);
/* The same check with the proof-of-work hash of the working header (the
** parent header for AuxPoW) already computed by the caller, so batches can
** be hashed together. */
int idx_pow_check_hashed(const uint8_t *hdr, size_t len, idx_pow_params pp, const uint8_t pow_hash[32],
                         size_t *used, char *err, size_t errsz);
/* Walks the header and its proof without judging them: *used bytes in all,
** *work_off the offset of the 80 bytes whose hash carries the work (0, or
** the parent header). 0 with the parse reason of idx_pow_check2. */
int idx_pow_header_span(const uint8_t *hdr, size_t len, size_t *used, size_t *work_off, char *err,
                        size_t errsz);

/* ---- header branches ---- */

struct idx_branch {
  int64_t height;      /* height of the tip */
  uint8_t tip_hash[32]; /* internal order */
  int64_t tip_time;
  int64_t prev_time;   /* time of the block below the tip */
  uint32_t tip_bits;
  uint8_t work[32];    /* work of the headers accepted since seeding */
  int32_t accepted;
};

/* Starts a branch at a known block; db may be NULL. Values that cannot be
** found stay 0, which switches the retarget check off for the first header. */
void branch_seed(idx_branch *b, const idx_coin *coin, idx_db *db, int64_t height, const uint8_t hash[32]);
/* Applies the headers of a `headers` payload to the branch: the number
** accepted, or -1 with the reason (earlier headers stay applied). err holds
** IDX_BRANCH_ERR_SIZE bytes or is NULL. */
int branch_weigh(idx_branch *b, const idx_coin *coin, const uint8_t *payload, size_t len, char *err);

/* Number of failed self-checks, each printed on standard error. */
int idx_pow_selftest(void);

#endif
