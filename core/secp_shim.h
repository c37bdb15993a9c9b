/*
** The elliptic-curve layer over libsecp256k1. Messages are 32-byte digests;
** signatures travel as r and s, two 32-byte big-endian integers.
*/
#ifndef LUMANET_CORE_SECP_SHIM_H
#define LUMANET_CORE_SECP_SHIM_H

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

/* ---- Multiset hash points ------------------------------------------------
** An ECMH point is 33 bytes: a compressed secp256k1 point, or 33 zero bytes
** for the identity (the point at infinity, which has no compressed form).
** Sums of points do not depend on the order of the additions, so a set of
** elements fingerprints the same however it is stored. */

enum { SECP_ECMH_POINT = 33 };

void secp_ecmh_identity(uint8_t pt[33]);
int secp_ecmh_is_identity(const uint8_t pt[33]);
/* Hash to curve: the first counter c (from 0) for which
** SHA-256("ECMHh2c1" || data || c as u32 LE), reduced mod p, is the x of a
** point with even y. Writes that point and returns c. */
int secp_ecmh_hash(const void *data, size_t len, uint8_t out[33]);
/* acc += pt. 0 (acc untouched) when either is neither the identity nor a
** point of the curve. */
int secp_ecmh_add(uint8_t acc[33], const uint8_t pt[33]);
/* pt := -pt (the identity stays). */
void secp_ecmh_negate(uint8_t pt[33]);

/* Batch sum: hashes elements (or takes encoded points) and adds them all
** with one multi-point combine, in affine form only at the end, instead of
** a normalisation and two re-parses per addition. Gives exactly what adding
** the same points one at a time with secp_ecmh_add gives. */
struct secp_ecmh_batch;
secp_ecmh_batch *secp_ecmh_batch_new(void);
void secp_ecmh_batch_free(secp_ecmh_batch *b);
/* Hashes one element to a point and queues it; returns the counter. */
int secp_ecmh_batch_hash(secp_ecmh_batch *b, const void *data, size_t len);
/* Queues an encoded point; the identity adds nothing. 0 when it is no point. */
int secp_ecmh_batch_point(secp_ecmh_batch *b, const uint8_t pt[33]);
/* The sum of everything queued since the last sum; empties the batch. */
void secp_ecmh_batch_sum(secp_ecmh_batch *b, uint8_t out[33]);

struct secp_ecmh_batch_deleter {
  void operator()(secp_ecmh_batch *b) const { secp_ecmh_batch_free(b); }
};

#endif
