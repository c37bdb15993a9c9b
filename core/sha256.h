/*
** SHA-256 (FIPS 180-4) with a streaming interface, and the chain's double
** SHA-256. Block hashes, transaction ids, merkle nodes, frame checksums and
** Base58Check checksums all go through here, so the compression function
** uses the CPU's SHA extensions when it has them.
*/
#ifndef LUMANET_CORE_SHA256_H
#define LUMANET_CORE_SHA256_H

#include <cstddef>
#include <cstdint>

struct sha256_ctx {
  uint8_t buf[64];
  uint32_t n;      /* bytes waiting in buf */
  uint64_t bits;   /* message length so far, in bits */
  uint32_t h[8];   /* chaining words */
};

void sha256_init(sha256_ctx *c);
void sha256_update(sha256_ctx *c, const void *data, size_t len);
void sha256_final(sha256_ctx *c, uint8_t out[32]);
void sha256(const void *data, size_t len, uint8_t out[32]);

/* SHA-256 of SHA-256. */
void idx_sha256d(const void *data, size_t len, uint8_t out[32]);

/* Double SHA-256 of n independent 64-byte inputs (merkle nodes):
** in holds n*64 bytes, out receives n*32. */
void idx_sha256d64(uint8_t *out, const uint8_t *in, size_t n);

/* Compression back ends, exposed so tests and benchmarks can compare them. */
typedef void (*sha256_blocks_fn)(uint32_t h[8], const uint8_t *data, size_t blocks);
void sha256_blocks_portable(uint32_t h[8], const uint8_t *data, size_t blocks);
/* NULL when the CPU has no SHA extensions. */
sha256_blocks_fn sha256_blocks_hw(void);
const char *sha256_impl_name(void);

#endif
