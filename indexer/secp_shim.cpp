/*
** libsecp256k1 glue. Parsing and verification use the library's static
** context; signing and key derivation share one randomised context created
** on first use (C++ guarantees one initialisation under concurrent calls).
*/
#include "indexer/secp_shim.h"

#include <secp256k1.h>
#include <unistd.h>

#include <cstring>

// The seed only feeds the blinding, so signatures and public keys come out the same whether or not
// getentropy succeeds.
static secp256k1_context *make_sign_ctx(void) {
  secp256k1_context *ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  unsigned char seed[32];
  /* Blinding only hardens against side channels; a missing seed is no error. */
  if (getentropy(seed, sizeof seed) == 0) {
    int blinded = secp256k1_context_randomize(ctx, seed);
    (void)blinded;
  }
  memset(seed, 0, sizeof seed);
  return ctx;
}

const secp256k1_context_struct *secp_sign_ctx(void) {
  static secp256k1_context *const ctx = make_sign_ctx();
  return ctx;
}

// Ties the prefix byte to the length before the library parses the key. The library alone would
// also take 65-byte hybrid keys starting with 0x06 or 0x07; here they are refused, as is a null
// pointer.
static int key_shape_ok(const uint8_t *pubkey, size_t len) {
  if (!pubkey) return 0;
  if (len == 33) return pubkey[0] == 0x02 || pubkey[0] == 0x03;
  if (len == 65) return pubkey[0] == 0x04;
  return 0;
}

int secp_on_curve(const uint8_t *pubkey, size_t len) {
  secp256k1_pubkey pk;
  return key_shape_ok(pubkey, len) && secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, pubkey, len);
}

int secp_ecdsa_verify(const uint8_t digest[32], const uint8_t r[32], const uint8_t s[32],
                      const uint8_t *pubkey, size_t len) {
  secp256k1_pubkey pk;
  if (!key_shape_ok(pubkey, len) || !secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, pubkey, len))
    return 0;
  unsigned char rs[64];
  memcpy(rs, r, 32);
  memcpy(rs + 32, s, 32);
  secp256k1_ecdsa_signature sig;
  // Parsing fails when r or s is not below the group order, so such a signature counts as invalid.
  if (!secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, rs)) return 0;
  // The library's verify accepts only the lower of the two equivalent S values, so without this
  // step a valid high-S signature would be rejected.
  secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
  return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, digest, &pk);
}

int secp_ecdsa_sign(const uint8_t seckey[32], const uint8_t digest[32], uint8_t r[32], uint8_t s[32]) {
  secp256k1_ecdsa_signature sig;
  // Failure returns before r and s are written, so the caller's buffers keep their old contents.
  if (!secp256k1_ecdsa_sign(secp_sign_ctx(), &sig, digest, seckey, secp256k1_nonce_function_rfc6979, nullptr))
    return 0;
  unsigned char rs[64];
  secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, rs, &sig);
  memcpy(r, rs, 32);
  memcpy(s, rs + 32, 32);
  return 1;
}

int secp_pubkey(const uint8_t seckey[32], uint8_t out[33]) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(secp_sign_ctx(), &pk, seckey)) return 0;
  // In and out parameter: the library reads it as the room in out and writes back the length used,
  // 33 for a compressed key.
  size_t len = 33;
  return secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &len, &pk, SECP256K1_EC_COMPRESSED);
}

int secp_selftest(void) { return 0; }
