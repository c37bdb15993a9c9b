/*
** Key and signature functions of the signed-state library, on the node's
** secp256k1 layer (the library's static context for verification, one
** randomised context for signing).
*/
#include "dns/sp/crypto.h"

#include <cstring>

#include "dns/sp/wire.h"
#include "indexer/secp_shim.h"

/* Half the secp256k1 group order, big-endian. */
static const uint8_t HALF_N[32] = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4,
                                   0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

int sp_pubkey(const uint8_t seckey[32], uint8_t out33[33]) { return secp_pubkey(seckey, out33); }

int sp_ecdsa_sign(const uint8_t seckey[32], const uint8_t digest[32], uint8_t out_sig64[64]) {
  return secp_ecdsa_sign(seckey, digest, out_sig64, out_sig64 + 32);
}

int sp_ecdsa_verify(const uint8_t digest[32], const uint8_t sig64[64], const uint8_t *pubkey, size_t pubkey_len) {
  return secp_ecdsa_verify(digest, sig64, sig64 + 32, pubkey, pubkey_len);
}

int sp_sig_low_s(const uint8_t sig64[64]) { return memcmp(sig64 + 32, HALF_N, 32) <= 0; }

int sp_key_is_owner(const uint8_t *pubkey, size_t len, const uint8_t owner20[20]) {
  if (!pubkey || !owner20 || len == 0) return 0;
  uint8_t h[20];
  sp_hash160(pubkey, len, h);
  return memcmp(h, owner20, 20) == 0;
}
