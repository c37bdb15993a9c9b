/*
** BIP32 key derivation: the master key of a seed and private child keys,
** with HMAC-SHA512 from OpenSSL and the key arithmetic of libsecp256k1. The
** wallet's key sits at m/44'/56'/0'/0/i for every coin.
*/
#ifndef LUMANET_WALLET_HDWALLET_H
#define LUMANET_WALLET_HDWALLET_H

#include <cstddef>
#include <cstdint>

enum : uint32_t { HD_HARDENED = 0x80000000u };

/* One extended private key. Wipe with hd_node_wipe. */
struct hd_node {
  uint8_t key[32];
  uint8_t chain[32];
  uint8_t depth;
  uint8_t parent_fp[4]; /* zero for the master, or when not asked for */
  uint32_t child;
};

/* Master key of a seed (16 to 64 bytes); 0 when the key is invalid. */
int hd_master(const uint8_t *seed, size_t len, hd_node *out);
/*
** Private child `index` of parent (hardened when the top bit is set); 0 when
** the tweak fails. The parent's fingerprint costs a public key for hardened
** children, so it is only computed when `with_fp` is set.
*/
int hd_derive(const hd_node *parent, uint32_t index, hd_node *out, int with_fp);
/* The node at a path from a seed. */
int hd_derive_path(const uint8_t *seed, size_t len, const uint32_t *path, size_t n, hd_node *out, int with_fp);
void hd_node_wipe(hd_node *n);

/* The wallet's key m/44'/56'/0'/0/index of a 64-byte seed. */
int hd_privkey_from_seed(const uint8_t seed[64], uint32_t index, uint8_t out[32]);

#endif
