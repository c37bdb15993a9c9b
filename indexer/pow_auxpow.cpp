/*
** Header checks: the header's own proof of work, or a merged-mining (AuxPoW)
** proof whose parent header carries the work.
*/
#include "indexer/pow.h"

#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/chain.h"
#include "core/reason.h"
#include "core/sha256.h"

/* ------------------------------------------------------------------------
** AuxPoW: the parent chain's coinbase commits to our block through the
** chain merkle root, and the parent header, which commits to that coinbase,
** carries the work.
*/
static const uint32_t AUX_MAX_VIN = 1000;
static const uint32_t AUX_MAX_VOUT = 10000;
static const uint64_t AUX_MAX_SCRIPT = 100000;
static const uint8_t MM_MARKER[4] = {0xfa, 0xbe, 0x6d, 0x6d};

/* The proof's compact sizes: as the chain's, minus the 9-byte form, which
** no count or length in a proof may need. */
static uint64_t aux_varint(cur *c) {
  uint8_t first = cur_u8(c);
  if (first < 0xfd) return first;
  if (first == 0xfd) return cur_u16(c);
  if (first == 0xfe) return cur_u32(c);
  c->err = 1;
  return 0;
}

/* A length above the proof's limits is treated as running out of bytes. */
static uint64_t aux_len(cur *c, uint64_t max) {
  uint64_t n = aux_varint(c);
  if (n > max) {
    c->err = 1;
    return 0;
  }
  return n;
}

/* Offsets into the buffer that starts at our header. */
struct aux_proof {
  size_t ver_at, body_at, body_end, lock_at; /* txid pieces of the coinbase */
  const uint8_t *script;
  size_t script_len;
  const uint8_t *cb_branch;
  uint32_t cb_n, cb_index;
  const uint8_t *ch_branch;
  uint32_t ch_n, ch_index;
  const uint8_t *parent;
  size_t parent_at, end;
};

static int aux_parse(const uint8_t *hdr, size_t len, aux_proof *a, char *err, size_t errsz) {
  memset(a, 0, sizeof *a);
  cur c = cur_make(hdr, len);
  cur_skip(&c, IDX_HEADER_SIZE);

  a->ver_at = c.off;
  cur_u32(&c);
  a->body_at = c.off;
  uint64_t n_in = aux_varint(&c);
  int witness = 0;
  if (!c.err && n_in == 0) {
    /* Witness form: marker 0, flag, then the real count. The txid leaves
    ** marker, flag and witness data out. */
    witness = 1;
    cur_u8(&c);
    a->body_at = c.off;
    n_in = aux_varint(&c);
  }
  if (c.err || n_in < 1 || n_in > AUX_MAX_VIN) return why_fail(err, errsz, "auxpow: bad coinbase vin");
  for (uint64_t i = 0; i < n_in && !c.err; i++) {
    cur_skip(&c, 36);
    uint64_t slen = aux_len(&c, AUX_MAX_SCRIPT);
    const uint8_t *s = cur_bytes(&c, slen);
    if (i == 0) {
      a->script = s;
      a->script_len = s ? slen : 0;
    }
    cur_skip(&c, 4);
  }
  uint64_t n_out = aux_varint(&c);
  if (c.err || n_out > AUX_MAX_VOUT) return why_fail(err, errsz, "auxpow: bad coinbase vout");
  for (uint64_t i = 0; i < n_out && !c.err; i++) {
    cur_skip(&c, 8);
    cur_skip(&c, aux_len(&c, AUX_MAX_SCRIPT));
  }
  a->body_end = c.off;
  if (witness)
    for (uint64_t i = 0; i < n_in && !c.err; i++) {
      uint64_t items = aux_len(&c, AUX_MAX_SCRIPT);
      for (uint64_t k = 0; k < items && !c.err; k++) cur_skip(&c, aux_len(&c, AUX_MAX_SCRIPT));
    }
  a->lock_at = c.off;
  cur_skip(&c, 4);
  if (c.err) return why_fail(err, errsz, "auxpow: coinbase parse");

  cur_skip(&c, 32); /* the parent block's hash: the parent header is given whole */
  uint64_t n = aux_varint(&c);
  if (n > IDX_AUXPOW_MAX_COINBASE_BRANCH) return why_fail(err, errsz, "auxpow: coinbase branch");
  a->cb_n = (uint32_t)n;
  a->cb_branch = cur_bytes(&c, 32 * n);
  a->cb_index = cur_u32(&c);
  n = aux_varint(&c);
  if (n > IDX_AUXPOW_MAX_CHAIN_BRANCH) return why_fail(err, errsz, "auxpow: chain branch too long");
  a->ch_n = (uint32_t)n;
  a->ch_branch = cur_bytes(&c, 32 * n);
  a->ch_index = cur_u32(&c);
  a->parent_at = c.off;
  a->parent = cur_bytes(&c, IDX_HEADER_SIZE);
  if (c.err) return why_fail(err, errsz, "auxpow: truncated");
  a->end = c.off;
  return 1;
}

/* Folds a leaf up a merkle branch: at each level the index's low bit says
** whether the sibling sits to the left. */
static void fold_branch(uint8_t h[32], const uint8_t *branch, uint32_t n, uint32_t index) {
  uint8_t pair[64];
  for (uint32_t i = 0; i < n; i++, index >>= 1) {
    if (index & 1) {
      memcpy(pair, branch + 32 * i, 32);
      memcpy(pair + 32, h, 32);
    } else {
      memcpy(pair, h, 32);
      memcpy(pair + 32, branch + 32 * i, 32);
    }
    idx_sha256d(pair, 64, h);
  }
}

static const uint8_t *find_bytes(const uint8_t *hay, size_t hlen, const uint8_t *needle, size_t nlen) {
  if (nlen > hlen) return nullptr;
  for (size_t i = 0; i + nlen <= hlen; i++)
    if (hay[i] == needle[0] && memcmp(hay + i, needle, nlen) == 0) return hay + i;
  return nullptr;
}

/* Checks d-k of a parsed proof; the work hash of the parent header is
** computed here unless the caller has it. */
static int aux_check(const uint8_t *hdr, const aux_proof *a, uint32_t chain_id, const uint8_t target[32],
                     const uint8_t *given_hash, char *err, size_t errsz) {
  if (a->cb_index != 0) return why_fail(err, errsz, "auxpow: coinbase branch index != 0");
  if (get_le32(a->parent) >> 16 == chain_id) return why_fail(err, errsz, "auxpow: parent has our chain id");

  uint8_t h[32];
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, hdr + a->ver_at, 4);
  sha256_update(&c, hdr + a->body_at, a->body_end - a->body_at);
  sha256_update(&c, hdr + a->lock_at, 4);
  sha256_final(&c, h);
  sha256(h, 32, h);
  fold_branch(h, a->cb_branch, a->cb_n, a->cb_index);
  if (memcmp(h, a->parent + 36, 32) != 0) return why_fail(err, errsz, "auxpow: coinbase not in parent");

  /* The coinbase carries the chain root in display order. */
  uint8_t root[32];
  idx_sha256d(hdr, IDX_HEADER_SIZE, h);
  fold_branch(h, a->ch_branch, a->ch_n, a->ch_index);
  for (int i = 0; i < 32; i++) root[i] = h[31 - i];

  const uint8_t *s = a->script, *end = a->script + a->script_len;
  const uint8_t *at_root = find_bytes(s, a->script_len, root, 32);
  const uint8_t *at_mm = find_bytes(s, a->script_len, MM_MARKER, 4);
  if (!at_root) return why_fail(err, errsz, "auxpow: aux root not committed");
  if (at_mm) {
    if (find_bytes(at_mm + 1, (size_t)(end - at_mm - 1), MM_MARKER, 4))
      return why_fail(err, errsz, "auxpow: multiple mm headers");
    if (at_mm + 4 != at_root) return why_fail(err, errsz, "auxpow: root not after mm header");
  } else if (at_root - s > 20) {
    return why_fail(err, errsz, "auxpow: root too deep in coinbase");
  }
  const uint8_t *after = at_root + 32;
  if (end - after < 8) return why_fail(err, errsz, "auxpow: no size/nonce after root");
  uint32_t size = get_le32(after), nonce = get_le32(after + 4);
  if (size != (1u << a->ch_n)) return why_fail(err, errsz, "auxpow: size != 2^branch");
  /* The slot a chain id may use in the parent's chain tree, so that two
  ** chains cannot share one proof position. */
  uint32_t rnd = nonce * 1103515245u + 12345u;
  rnd += chain_id;
  rnd = rnd * 1103515245u + 12345u;
  if (a->ch_index != rnd % size) return why_fail(err, errsz, "auxpow: wrong chain slot");

  uint8_t pow[32];
  if (given_hash) memcpy(pow, given_hash, 32);
  else idx_pow_hash(a->parent, pow);
  if (!idx_hash_meets(pow, target)) return why_fail(err, errsz, "auxpow: insufficient work");
  return 1;
}

static int check_header(const uint8_t *hdr, size_t len, idx_pow_params pp, const uint8_t *given_hash,
                        size_t *used, char *err, size_t errsz) {
  if (len < IDX_HEADER_SIZE) return why_fail(err, errsz, "short header");
  uint8_t target[32], limit[32];
  if (!idx_bits_to_target(get_le32(hdr + 72), target)) return why_fail(err, errsz, "bad nBits");
  if (!idx_bits_to_target(pp.pow_limit_bits, limit)) return why_fail(err, errsz, "bad powlimit");
  if (idx_pow_work_cmp(target, limit) > 0) return why_fail(err, errsz, "target above powLimit");
  uint32_t version = get_le32(hdr);
  if (version >> 16 != pp.chain_id) return why_fail(err, errsz, "wrong chain id");
  if (!(version & IDX_VERSION_AUXPOW)) {
    uint8_t pow[32];
    if (given_hash) memcpy(pow, given_hash, 32);
    else idx_pow_hash(hdr, pow);
    if (!idx_hash_meets(pow, target)) return why_fail(err, errsz, "insufficient work");
    if (used) *used = IDX_HEADER_SIZE;
    return 1;
  }
  aux_proof a;
  if (!aux_parse(hdr, len, &a, err, errsz)) return 0;
  if (!aux_check(hdr, &a, pp.chain_id, target, given_hash, err, errsz)) return 0;
  if (used) *used = a.end;
  return 1;
}

int idx_pow_check(const uint8_t *hdr, size_t len, idx_pow_params pp, char *err, size_t errsz) {
  return check_header(hdr, len, pp, nullptr, nullptr, err, errsz);
}

int idx_pow_check2(const uint8_t *hdr, size_t len, idx_pow_params pp, size_t *used, char *err,
                   size_t errsz) {
  return check_header(hdr, len, pp, nullptr, used, err, errsz);
}

int idx_pow_check_hashed(const uint8_t *hdr, size_t len, idx_pow_params pp, const uint8_t pow_hash[32],
                         size_t *used, char *err, size_t errsz) {
  return check_header(hdr, len, pp, pow_hash, used, err, errsz);
}

int idx_pow_header_span(const uint8_t *hdr, size_t len, size_t *used, size_t *work_off, char *err,
                        size_t errsz) {
  if (len < IDX_HEADER_SIZE) return why_fail(err, errsz, "short header");
  if (!(get_le32(hdr) & IDX_VERSION_AUXPOW)) {
    *used = IDX_HEADER_SIZE;
    *work_off = 0;
    return 1;
  }
  aux_proof a;
  if (!aux_parse(hdr, len, &a, err, errsz)) return 0;
  *used = a.end;
  *work_off = a.parent_at;
  return 1;
}

