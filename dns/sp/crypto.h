/*
** Keys and signatures of zone operations over libsecp256k1: compressed
** public keys, 64-byte r||s signatures with deterministic nonces, the low-S
** test every check applies before it verifies, and the owner-hash test.
*/
#ifndef LUMANET_DNS_SP_CRYPTO_H
#define LUMANET_DNS_SP_CRYPTO_H

#include <cstddef>
#include <cstdint>

int sp_pubkey(const uint8_t seckey[32], uint8_t out33[33]);
/* Always low-S; the same key and digest give the same signature. */
int sp_ecdsa_sign(const uint8_t seckey[32], const uint8_t digest[32], uint8_t out_sig64[64]);
/* 1 when the key has a valid form (33 bytes 02/03, or 65 bytes 04), parses
** and the signature verifies; s is normalised first (low-S is the caller's
** rule, see sp_sig_low_s). */
int sp_ecdsa_verify(const uint8_t digest[32], const uint8_t sig64[64], const uint8_t *pubkey, size_t pubkey_len);
/* Verifications this thread has run (sp_ecdsa_verify calls that reached
** the curve): the mesh budgets its peers' work by it, and tests count it
** instead of timing. */
uint64_t sp_verify_count(void);
/* s <= n/2, compared as big-endian bytes; s equal to n/2 counts as low. */
int sp_sig_low_s(const uint8_t sig64[64]);
/* hash160(pubkey) == owner20. */
int sp_key_is_owner(const uint8_t *pubkey, size_t len, const uint8_t owner20[20]);

#endif
