/*
** The elliptic-curve layer over libsecp256k1. Messages are 32-byte digests;
** signatures travel as r and s, two 32-byte big-endian integers.
*/
#ifndef LUMANET_INDEXER_SECP_SHIM_H
#define LUMANET_INDEXER_SECP_SHIM_H

#include <cstddef>
#include <cstdint>

int secp_on_curve(const uint8_t *pubkey, size_t len);
/* High-S signatures are normalised and accepted. */
int secp_ecdsa_verify(const uint8_t digest[32], const uint8_t r[32], const uint8_t s[32],
                      const uint8_t *pubkey, size_t len);
/* RFC 6979 nonce, low S. 0 for an invalid secret key. */
int secp_ecdsa_sign(const uint8_t seckey[32], const uint8_t digest[32], uint8_t r[32], uint8_t s[32]);
/* Compressed public key. 0 for an invalid secret key. */
int secp_pubkey(const uint8_t seckey[32], uint8_t out[33]);
int secp_selftest(void);

struct secp256k1_context_struct;
/* The signing context: created once, on first use, safely under races. */
const secp256k1_context_struct *secp_sign_ctx(void);

#endif
