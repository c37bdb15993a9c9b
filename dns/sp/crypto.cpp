/*
** Key and signature functions of the signed-state library: signing and key
** derivation through the node's secp256k1 layer (one randomised context),
** verification on libsecp256k1's static context.
*/
#include "dns/sp/crypto.h"

#include <secp256k1.h>

#include <cstring>

#include "dns/sp/wire.h"
#include "core/secp_shim.h"

/* Half the secp256k1 group order, big-endian. */
static const uint8_t HALF_N[32] = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4,
                                   0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

int sp_pubkey(const uint8_t seckey[32], uint8_t out33[33]) { return secp_pubkey(seckey, out33); }

int sp_ecdsa_sign(const uint8_t seckey[32], const uint8_t digest[32], uint8_t out_sig64[64]) {
  return secp_ecdsa_sign(seckey, digest, out_sig64, out_sig64 + 32);
}

/* The last key each thread parsed: the operations of one zone mostly carry
** one signer, and parsing a compressed key (a square root) is a tenth of a
** verification. */
struct parsed_key {
  uint8_t bytes[65];
  size_t len;
  secp256k1_pubkey key;
};
static thread_local parsed_key g_last_key;
static thread_local uint64_t g_verifies;

uint64_t sp_verify_count(void) { return g_verifies; }

int sp_ecdsa_verify(const uint8_t digest[32], const uint8_t sig64[64], const uint8_t *pubkey, size_t pubkey_len) {
  if (!digest || !sig64 || !pubkey) return 0;
  int shape = (pubkey_len == 33 && (pubkey[0] == 0x02 || pubkey[0] == 0x03)) || (pubkey_len == 65 && pubkey[0] == 0x04);
  if (!shape) return 0;
  g_verifies++;
  parsed_key &k = g_last_key;
  if (k.len != pubkey_len || memcmp(k.bytes, pubkey, pubkey_len) != 0) {
    k.len = 0;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &k.key, pubkey, pubkey_len)) return 0;
    memcpy(k.bytes, pubkey, pubkey_len);
    k.len = pubkey_len;
  }
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, sig64)) return 0;
  secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
  return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, digest, &k.key);
}

int sp_sig_low_s(const uint8_t sig64[64]) { return memcmp(sig64 + 32, HALF_N, 32) <= 0; }

int sp_key_is_owner(const uint8_t *pubkey, size_t len, const uint8_t owner20[20]) {
  if (!pubkey || !owner20 || len == 0) return 0;
  uint8_t h[20];
  sp_hash160(pubkey, len, h);
  return memcmp(h, owner20, 20) == 0;
}
