/*
** BIP32 private derivation. Intermediate keys, chain codes and HMAC outputs
** are wiped on every path.
*/
#include "wallet/hdwallet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <secp256k1.h>

#include <cstring>

#include "core/ripemd160.h"
#include "core/secp_shim.h"

/* An HMAC-SHA512 context with its digest fetched once; each use works on a
** copy, so derivations on several threads share nothing mutable. */
static EVP_MAC_CTX *hmac_template() {
  // The initialiser runs once, even when several threads arrive together. A failed setup is
  // remembered as null, so hmac512 then returns 0 for the rest of the process.
  static EVP_MAC_CTX *tmpl = [] {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac); /* the context keeps its own reference */
    char digest[] = "SHA512";
    // A length of 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (c && !EVP_MAC_CTX_set_params(c, params)) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return tmpl;
}

// Keys a private duplicate of the template, leaving the shared one unkeyed. Returns 1 only when a
// full 64 bytes came out; a null context falls through to the free, which accepts it.
static int hmac512(const uint8_t *key, size_t klen, const uint8_t *data, size_t dlen, uint8_t out[64]) {
  EVP_MAC_CTX *tmpl = hmac_template();
  EVP_MAC_CTX *c = tmpl ? EVP_MAC_CTX_dup(tmpl) : nullptr;
  size_t n = 0;
  int ok = c && EVP_MAC_init(c, key, klen, nullptr) && EVP_MAC_update(c, data, dlen) && EVP_MAC_final(c, out, &n, 64) &&
           n == 64;
  EVP_MAC_CTX_free(c); /* clears its key material */
  return ok;
}

int hd_master(const uint8_t *seed, size_t len, hd_node *out) {
  static const char KEY[] = "Bitcoin seed";
  if (!seed || len < 16 || len > 64 || !out) return 0;
  uint8_t i[64];
  // sizeof KEY counts the terminating NUL, which must stay out of the HMAC key. The left half of
  // the output becomes the private key, so zero or a value not below the curve order is refused.
  int ok = hmac512((const uint8_t *)KEY, sizeof KEY - 1, seed, len, i) &&
           secp256k1_ec_seckey_verify(secp256k1_context_static, i);
  if (ok) {
    // Depth, child number and parent fingerprint are all zero in a master node.
    memset(out, 0, sizeof *out);
    memcpy(out->key, i, 32);
    memcpy(out->chain, i + 32, 32);
  }
  OPENSSL_cleanse(i, sizeof i);
  return ok;
}

// Big-endian whatever the host's byte order: 0x8000002C is stored as 80 00 00 2C.
static void be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// The child is built in a local and copied out only on success, so out may be the same node as
// parent and is left untouched on failure.
int hd_derive(const hd_node *parent, uint32_t index, hd_node *out, int with_fp) {
  if (!parent || !out) return 0;
  uint8_t data[37], pub[33], i[64];
  bool hardened = (index & HD_HARDENED) != 0;
  // A hardened step hashes the private key, so without with_fp it skips the costly public key and
  // leaves parent_fp zero.
  bool need_pub = !hardened || with_fp;
  int ok = 1;
  if (need_pub) ok = secp_pubkey(parent->key, pub);
  if (ok) {
    // Both forms fill 33 bytes, a zero byte plus the key or the compressed public key; the index
    // takes the last 4 of the 37.
    if (hardened) {
      data[0] = 0;
      memcpy(data + 1, parent->key, 32);
    } else {
      memcpy(data, pub, 33);
    }
    be32(data + 33, index);
    ok = hmac512(parent->chain, 32, data, sizeof data, i);
  }
  hd_node child;
  if (ok) {
    memcpy(child.key, parent->key, 32);
    /* Fails when I_L is not below the order or the sum is zero. */
    ok = secp256k1_ec_seckey_tweak_add(secp256k1_context_static, child.key, i);
  }
  if (ok) {
    memcpy(child.chain, i + 32, 32);
    child.depth = (uint8_t)(parent->depth + 1);
    child.child = index;
    memset(child.parent_fp, 0, 4);
    if (need_pub) {
      uint8_t h[20];
      idx_hash160(pub, 33, h);
      memcpy(child.parent_fp, h, 4);
    }
    *out = child;
  }
  OPENSSL_cleanse(&child, sizeof child);
  OPENSSL_cleanse(data, sizeof data);
  OPENSSL_cleanse(i, sizeof i);
  return ok;
}

int hd_derive_path(const uint8_t *seed, size_t len, const uint32_t *path, size_t n, hd_node *out, int with_fp) {
  hd_node cur;
  int ok = hd_master(seed, len, &cur);
  // Derives in place, stopping at the first failure; with n of 0 the result is the master node.
  for (size_t k = 0; ok && k < n; k++) ok = hd_derive(&cur, path[k], &cur, with_fp);
  if (ok) *out = cur;
  hd_node_wipe(&cur);
  return ok;
}

void hd_node_wipe(hd_node *n) {
  if (n) OPENSSL_cleanse(n, sizeof *n);
}

// Derives m/44'/56'/0'/0/index. The last step is unhardened, so an index with the hardened bit set
// is refused.
int hd_privkey_from_seed(const uint8_t seed[64], uint32_t index, uint8_t out[32]) {
  const uint32_t PATH[5] = {44 | HD_HARDENED, 56 | HD_HARDENED, 0 | HD_HARDENED, 0, index};
  if (index & HD_HARDENED) return 0;
  hd_node n;
  int ok = hd_derive_path(seed, 64, PATH, 5, &n, 0);
  if (ok) memcpy(out, n.key, 32);
  hd_node_wipe(&n);
  return ok;
}
