/*
** libsecp256k1 glue. Parsing and verification use the library's static
** context; signing and key derivation share one randomised context created
** on first use (C++ guarantees one initialisation under concurrent calls).
*/
#include "core/secp_shim.h"

#include <secp256k1.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/sha256.h"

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
  if (!secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, rs)) return 0;
  secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
  return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, digest, &pk);
}

int secp_ecdsa_sign(const uint8_t seckey[32], const uint8_t digest[32], uint8_t r[32], uint8_t s[32]) {
  secp256k1_ecdsa_signature sig;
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
  size_t len = 33;
  return secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &len, &pk, SECP256K1_EC_COMPRESSED);
}

int secp_selftest(void) { return 0; }

/* ---- Multiset hash points ------------------------------------------------ */

/* The field prime of secp256k1, big-endian. */
static const uint8_t SECP_FIELD_P[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xfc, 0x2f};

void secp_ecmh_identity(uint8_t pt[33]) { memset(pt, 0, 33); }

int secp_ecmh_is_identity(const uint8_t pt[33]) {
  uint8_t any = 0;
  for (int i = 0; i < 33; i++) any |= pt[i];
  return any == 0;
}

/* x := x mod p for a 256-bit x; one subtraction suffices since 2^256 < 2p. */
static void reduce_mod_p(uint8_t x[32]) {
  if (memcmp(x, SECP_FIELD_P, 32) < 0) return;
  int borrow = 0;
  for (int i = 31; i >= 0; i--) {
    int d = (int)x[i] - (int)SECP_FIELD_P[i] - borrow;
    borrow = d < 0;
    x[i] = (uint8_t)(d + (borrow ? 256 : 0));
  }
}

/* Hash to curve, keeping the parsed point so that a batch need not parse it
** again. About half of all x values are on the curve: two tries on average. */
static int h2c(const void *data, size_t len, secp256k1_pubkey *pk, uint8_t enc[33]) {
  sha256_ctx base;
  sha256_init(&base);
  sha256_update(&base, "ECMHh2c1", 8);
  sha256_update(&base, data, len);
  enc[0] = 0x02;
  for (uint32_t c = 0; c <= 0x7fffffffu; c++) {
    sha256_ctx t = base;
    uint8_t ctr[4] = {(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), (uint8_t)(c >> 24)};
    sha256_update(&t, ctr, 4);
    sha256_final(&t, enc + 1);
    reduce_mod_p(enc + 1);
    if (secp256k1_ec_pubkey_parse(secp256k1_context_static, pk, enc, 33)) return (int)c;
  }
  /* Unreachable in practice: 2^31 misses in a row. */
  memset(enc, 0, 33);
  return -1;
}

int secp_ecmh_hash(const void *data, size_t len, uint8_t out[33]) {
  secp256k1_pubkey pk;
  return h2c(data, len, &pk, out);
}

static int parse_point(const uint8_t pt[33], secp256k1_pubkey *pk) {
  return (pt[0] == 0x02 || pt[0] == 0x03) && secp256k1_ec_pubkey_parse(secp256k1_context_static, pk, pt, 33);
}

static void store_point(const secp256k1_pubkey *pk, uint8_t out[33]) {
  size_t len = 33;
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &len, pk, SECP256K1_EC_COMPRESSED);
}

int secp_ecmh_add(uint8_t acc[33], const uint8_t pt[33]) {
  secp256k1_pubkey a, b;
  if (secp_ecmh_is_identity(pt)) return secp_ecmh_is_identity(acc) || parse_point(acc, &a);
  if (!parse_point(pt, &b)) return 0;
  if (secp_ecmh_is_identity(acc)) {
    memcpy(acc, pt, 33);
    return 1;
  }
  if (!parse_point(acc, &a)) return 0;
  const secp256k1_pubkey *both[2] = {&a, &b};
  secp256k1_pubkey sum;
  /* The library refuses only a sum at infinity: P + (-P). */
  if (!secp256k1_ec_pubkey_combine(secp256k1_context_static, &sum, both, 2)) {
    secp_ecmh_identity(acc);
    return 1;
  }
  store_point(&sum, acc);
  return 1;
}

void secp_ecmh_negate(uint8_t pt[33]) {
  if (pt[0] == 0x02 || pt[0] == 0x03) pt[0] ^= 0x01;
}

/* Points wait in `pending` until a chunk is full and are then combined with
** the running partial sum in one call; the chunk bounds the memory a huge
** set needs (64 bytes a point) without costing anything measurable. */
enum { ECMH_BATCH_CHUNK = 1 << 17 };

struct secp_ecmh_batch {
  std::vector<secp256k1_pubkey> pending;
  std::vector<const secp256k1_pubkey *> ptrs;
  secp256k1_pubkey partial;
  int has_partial; /* 0: the partial sum is the identity */
};

secp_ecmh_batch *secp_ecmh_batch_new(void) {
  secp_ecmh_batch *b = new secp_ecmh_batch();
  b->has_partial = 0;
  return b;
}

void secp_ecmh_batch_free(secp_ecmh_batch *b) { delete b; }

static void batch_flush(secp_ecmh_batch *b) {
  if (b->pending.empty()) return;
  b->ptrs.clear();
  if (b->has_partial) b->ptrs.push_back(&b->partial);
  for (const secp256k1_pubkey &p : b->pending) b->ptrs.push_back(&p);
  secp256k1_pubkey sum;
  /* The library adds in Jacobian coordinates with complete formulas, so
  ** doublings and intermediate sums at infinity are handled; it refuses
  ** only a total at infinity, which is our identity. */
  b->has_partial = secp256k1_ec_pubkey_combine(secp256k1_context_static, &sum, b->ptrs.data(), b->ptrs.size());
  if (b->has_partial) b->partial = sum;
  b->pending.clear();
}

static secp256k1_pubkey *batch_slot(secp_ecmh_batch *b) {
  if (b->pending.size() >= ECMH_BATCH_CHUNK) batch_flush(b);
  if (b->pending.capacity() == 0) b->pending.reserve(1024);
  b->pending.emplace_back();
  return &b->pending.back();
}

int secp_ecmh_batch_hash(secp_ecmh_batch *b, const void *data, size_t len) {
  uint8_t enc[33];
  secp256k1_pubkey *slot = batch_slot(b);
  int c = h2c(data, len, slot, enc);
  if (c < 0) b->pending.pop_back();
  return c;
}

int secp_ecmh_batch_point(secp_ecmh_batch *b, const uint8_t pt[33]) {
  if (secp_ecmh_is_identity(pt)) return 1;
  secp256k1_pubkey pk;
  if (!parse_point(pt, &pk)) return 0;
  *batch_slot(b) = pk;
  return 1;
}

void secp_ecmh_batch_sum(secp_ecmh_batch *b, uint8_t out[33]) {
  batch_flush(b);
  if (b->has_partial) store_point(&b->partial, out);
  else secp_ecmh_identity(out);
  b->has_partial = 0;
}
