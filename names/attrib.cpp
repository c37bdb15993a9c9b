/*
** Attribution: which key, or which multisig redeem script, signed one input
** of a raw transaction.
**
** The raw bytes come from the chain or from a peer, so this file keeps its
** own parser instead of trusting the block parser's records: every length is
** compared as `n > len - pos` with pos <= len held throughout, so a hostile
** CompactSize (up to all ones) can never wrap an addition. Only the two
** standard spending forms are understood (pay-to-pubkey-hash, and
** pay-to-script-hash over a bare m-of-n CHECKMULTISIG of compressed keys),
** with the node's standardness rules for signatures (strict DER, low S,
** SIGHASH_ALL), so that exactly one encoding of each authorisation exists
** and a third party cannot re-encode a signature into a different form.
*/
#include "names/attrib.h"

#include <secp256k1.h>

#include <cstring>

#include "core/bytes.h"
#include "core/ripemd160.h"
#include "core/sha256.h"

namespace {

enum {
  OP_0 = 0x00,
  OP_PUSHDATA1 = 0x4c,
  OP_PUSHDATA2 = 0x4d,
  OP_PUSHDATA4 = 0x4e,
  OP_1 = 0x51,
  OP_16 = 0x60,
  OP_DUP = 0x76,
  OP_EQUALVERIFY = 0x88,
  OP_CHECKSIG = 0xac,
  OP_HASH160 = 0xa9,
  OP_CHECKMULTISIG = 0xae,
  SIGHASH_ALL = 0x01,
  MAX_PUSH = 520,
  SIG_MIN = 9,
  SIG_MAX = 73,
  COMPRESSED_KEY = 33,
  UNCOMPRESSED_KEY = 65,
};

/* Where the parts of the transaction lie in the raw bytes. */
struct tx_map {
  size_t n_in;
  size_t in_off[IDX_ATTRIB_MAX_INPUTS];  /* outpoint */
  size_t sig_off[IDX_ATTRIB_MAX_INPUTS]; /* scriptSig bytes; sequence follows */
  size_t sig_len[IDX_ATTRIB_MAX_INPUTS];
  size_t outs_off, outs_end; /* output count through the last output */
};

struct push {
  size_t off, len; /* within the scriptSig */
};

/* A signature split into its two integers, right-aligned in 32 bytes. */
struct rs_sig {
  uint8_t r[32], s[32];
  const uint8_t *push; /* length byte and DER bytes, as pushed */
  size_t push_len;
};

int map_tx(const uint8_t *raw, size_t len, tx_map *m) {
  if (len < 10) return 0;
  if (raw[4] == 0x00 && raw[5] == 0x01) return 0; /* witness serialisation */
  size_t pos = 4;
  uint64_t n = rd_varint(raw, len, &pos);
  if (n < 1 || n > IDX_ATTRIB_MAX_INPUTS) return 0;
  m->n_in = (size_t)n;
  for (size_t i = 0; i < m->n_in; i++) {
    if (36 > len - pos) return 0;
    m->in_off[i] = pos;
    pos += 36;
    uint64_t sl = rd_varint(raw, len, &pos);
    if (sl > len - pos) return 0;
    m->sig_off[i] = pos;
    m->sig_len[i] = (size_t)sl;
    pos += (size_t)sl;
    if (4 > len - pos) return 0;
    pos += 4;
  }
  m->outs_off = pos;
  n = rd_varint(raw, len, &pos);
  if (n > IDX_ATTRIB_MAX_OUTPUTS) return 0;
  for (uint64_t i = 0; i < n; i++) {
    if (8 > len - pos) return 0;
    pos += 8;
    uint64_t sl = rd_varint(raw, len, &pos);
    if (sl > len - pos) return 0;
    pos += (size_t)sl;
  }
  m->outs_end = pos;
  return len - pos == 4; /* lock time, and nothing after it */
}

/* Splits a scriptSig into data pushes. Minimal PUSHDATA forms only, and no
** other opcode: anything a script interpreter would have to execute is out
** of scope here. */
int split_pushes(const uint8_t *s, size_t n, push *out, size_t *count) {
  size_t pos = 0, k = 0;
  while (pos < n) {
    if (k == IDX_ATTRIB_MAX_PUSHES) return 0;
    uint8_t op = s[pos++];
    size_t plen;
    if (op < OP_PUSHDATA1) {
      plen = op;
    } else if (op == OP_PUSHDATA1) {
      if (1 > n - pos) return 0;
      plen = s[pos++];
      if (plen < OP_PUSHDATA1) return 0;
    } else if (op == OP_PUSHDATA2) {
      if (2 > n - pos) return 0;
      plen = (size_t)s[pos] | (size_t)s[pos + 1] << 8;
      pos += 2;
      if (plen < 256 || plen > MAX_PUSH) return 0;
    } else {
      return 0;
    }
    if (plen > n - pos) return 0;
    out[k].off = pos;
    out[k].len = plen;
    k++;
    pos += plen;
  }
  *count = k;
  return 1;
}

/* One DER integer of `n` bytes at p into 32 right-aligned bytes. A 33rd byte
** may only be the sign padding, which the caller has checked is needed. */
int der_int(const uint8_t *p, size_t n, uint8_t out[32]) {
  if (n == 33) {
    if (p[0] != 0x00) return 0;
    p++;
    n--;
  }
  memset(out, 0, 32);
  memcpy(out + 32 - n, p, n);
  return 1;
}

/* Strict DER with a trailing SIGHASH_ALL byte, and low S. */
int parse_sig(const uint8_t *sig, size_t n, rs_sig *out) {
  if (n < SIG_MIN || n > SIG_MAX) return 0;
  if (sig[n - 1] != SIGHASH_ALL) return 0;
  if (sig[0] != 0x30 || sig[1] != n - 3 || sig[2] != 0x02) return 0;
  size_t rlen = sig[3];
  if (rlen < 1 || rlen > 33) return 0;
  if (5 + rlen >= n) return 0; /* r must leave room for the s header */
  size_t slen = sig[5 + rlen];
  if (slen < 1 || slen > 33 || rlen + slen + 7 != n) return 0;
  const uint8_t *r = sig + 4, *s = sig + 6 + rlen;
  if (sig[4 + rlen] != 0x02) return 0;
  if (r[0] & 0x80) return 0;
  if (rlen > 1 && r[0] == 0x00 && !(r[1] & 0x80)) return 0;
  if (s[0] & 0x80) return 0;
  if (slen > 1 && s[0] == 0x00 && !(s[1] & 0x80)) return 0;
  if (!der_int(r, rlen, out->r) || !der_int(s, slen, out->s)) return 0;
  /* The verifier would take a high S too; refusing it keeps the signature
  ** from being malleated into a second valid encoding. */
  return memcmp(out->s, SECP_N_HALF, 32) <= 0;
}

int key_form(const uint8_t *k, size_t n) {
  if (n == COMPRESSED_KEY) return (k[0] == 0x02 || k[0] == 0x03) && memcmp(k + 1, SECP_P, 32) < 0;
  if (n == UNCOMPRESSED_KEY)
    return k[0] == 0x04 && memcmp(k + 1, SECP_P, 32) < 0 && memcmp(k + 33, SECP_P, 32) < 0;
  return 0;
}

/* End of the opcode at code[at], or 0 when its push runs off the end. */
size_t next_op(const uint8_t *code, size_t n, size_t at) {
  uint8_t op = code[at++];
  size_t plen = 0;
  if (op < OP_PUSHDATA1) {
    plen = op;
  } else if (op == OP_PUSHDATA1) {
    if (1 > n - at) return 0;
    plen = code[at];
    at += 1;
  } else if (op == OP_PUSHDATA2) {
    if (2 > n - at) return 0;
    plen = (size_t)code[at] | (size_t)code[at + 1] << 8;
    at += 2;
  } else if (op == OP_PUSHDATA4) {
    if (4 > n - at) return 0;
    plen = get_le32(code + at);
    at += 4;
  }
  if (plen > n - at) return 0;
  return at + plen;
}

/* Removes every occurrence of pat that starts at an opcode boundary, as the
** legacy signature hash requires (a signature cannot sign itself). Works in
** place: the write position never passes the read position. */
size_t delete_push(uint8_t *code, size_t n, const uint8_t *pat, size_t plen) {
  size_t rd = 0, wr = 0;
  for (;;) {
    while (plen <= n - rd && memcmp(code + rd, pat, plen) == 0) rd += plen;
    if (rd >= n) break;
    size_t end = next_op(code, n, rd);
    if (!end) end = n; /* a walk that runs off the end keeps the rest */
    memmove(code + wr, code + rd, end - rd);
    wr += end - rd;
    rd = end;
  }
  return wr;
}

/* Legacy SIGHASH_ALL digest. Streamed into the hash, never assembled: the
** transaction is read once per digest and nothing is allocated. */
void sighash(const uint8_t *raw, const tx_map *m, size_t input, const uint8_t *code, size_t code_len,
             uint8_t digest[32]) {
  static const uint8_t EMPTY_SCRIPT[1] = {0x00};
  static const uint8_t HASHTYPE[4] = {SIGHASH_ALL, 0, 0, 0};
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, raw, m->in_off[0]); /* version and input count */
  for (size_t i = 0; i < m->n_in; i++) {
    sha256_update(&c, raw + m->in_off[i], 36);
    if (i == input) {
      uint8_t vl[9];
      size_t vn = 0;
      put_varint(vl, &vn, code_len);
      sha256_update(&c, vl, vn);
      sha256_update(&c, code, code_len);
    } else {
      sha256_update(&c, EMPTY_SCRIPT, 1);
    }
    sha256_update(&c, raw + m->sig_off[i] + m->sig_len[i], 4); /* sequence */
  }
  /* Outputs through lock time, unchanged. */
  sha256_update(&c, raw + m->outs_off, m->outs_end + 4 - m->outs_off);
  sha256_update(&c, HASHTYPE, 4);
  uint8_t first[32];
  sha256_final(&c, first);
  sha256(first, 32, digest);
}

/* The shim's verification without its second key parse: keys are parsed
** once (that parse is the curve check) and reused for every signature. The
** signatures are already low S, so normalising cannot change the outcome. */
int verify(const secp256k1_pubkey *pk, const uint8_t digest[32], const rs_sig *sig) {
  uint8_t rs[64];
  memcpy(rs, sig->r, 32);
  memcpy(rs + 32, sig->s, 32);
  secp256k1_ecdsa_signature es;
  if (!secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &es, rs)) return 0;
  secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &es, &es);
  return secp256k1_ecdsa_verify(secp256k1_context_static, &es, digest, pk);
}

int parse_key(const uint8_t *k, size_t n, secp256k1_pubkey *pk) {
  return secp256k1_ec_pubkey_parse(secp256k1_context_static, pk, k, n);
}

int attribute_p2pkh(const uint8_t *raw, const tx_map *m, size_t input, const uint8_t *ss, const push *p,
                    idx_attrib *out) {
  rs_sig sig;
  const uint8_t *key = ss + p[1].off;
  size_t key_len = p[1].len;
  if (p[0].len == 0 || key_len == 0) return IDX_ATTRIB_FORM;
  if (!parse_sig(ss + p[0].off, p[0].len, &sig)) return IDX_ATTRIB_FORM;
  if (!key_form(key, key_len)) return IDX_ATTRIB_FORM;
  sig.push = ss + p[0].off - 1; /* 9-73 bytes are always a direct push */
  sig.push_len = p[0].len + 1;

  uint8_t h160[20];
  idx_hash160(key, key_len, h160);
  uint8_t code[25] = {OP_DUP, OP_HASH160, 0x14};
  memcpy(code + 3, h160, 20);
  code[23] = OP_EQUALVERIFY;
  code[24] = OP_CHECKSIG;
  size_t code_len = delete_push(code, sizeof code, sig.push, sig.push_len);

  uint8_t digest[32];
  sighash(raw, m, input, code, code_len, digest);
  secp256k1_pubkey pk;
  if (!parse_key(key, key_len, &pk)) return IDX_ATTRIB_CURVE;
  if (!verify(&pk, digest, &sig)) return IDX_ATTRIB_BADSIG;
  memcpy(out->hash160, h160, 20);
  out->owner_type = IDX_OWNER_P2PKH;
  return IDX_ATTRIB_OK;
}

/* OP_m <33-byte key>{n} OP_n OP_CHECKMULTISIG and nothing else, n <= 15. */
int parse_redeem(const uint8_t *rs, size_t n, size_t *m_out, const uint8_t **keys, size_t *n_keys) {
  if (n < 1 || rs[0] < OP_1 || rs[0] > OP_16) return 0;
  size_t m = (size_t)(rs[0] - OP_1 + 1), pos = 1, k = 0;
  while (pos < n && rs[pos] == COMPRESSED_KEY) {
    if (k == IDX_ATTRIB_MAX_KEYS) return 0;
    if (1 + COMPRESSED_KEY > n - pos) return 0;
    const uint8_t *key = rs + pos + 1;
    if (!key_form(key, COMPRESSED_KEY)) return 0;
    keys[k++] = key;
    pos += 1 + COMPRESSED_KEY;
  }
  if (k == 0 || 2 != n - pos) return 0;
  if (rs[pos] < OP_1 || rs[pos] > OP_16 || (size_t)(rs[pos] - OP_1 + 1) != k) return 0;
  if (rs[pos + 1] != OP_CHECKMULTISIG) return 0;
  if (k < m) return 0;
  *m_out = m;
  *n_keys = k;
  return 1;
}

int attribute_multisig(const uint8_t *raw, const tx_map *m, size_t input, const uint8_t *ss, const push *p,
                       size_t n_push, idx_attrib *out) {
  if (p[0].len != 0) return IDX_ATTRIB_FORM; /* the CHECKMULTISIG dummy */
  const uint8_t *redeem = ss + p[n_push - 1].off;
  size_t redeem_len = p[n_push - 1].len;
  const uint8_t *keys[IDX_ATTRIB_MAX_KEYS];
  size_t need, n_keys;
  if (!parse_redeem(redeem, redeem_len, &need, keys, &n_keys)) return IDX_ATTRIB_FORM;
  if (n_push - 2 != need) return IDX_ATTRIB_FORM;
  rs_sig sigs[IDX_ATTRIB_MAX_KEYS];
  for (size_t i = 0; i < need; i++) {
    const push *sp = &p[1 + i];
    if (sp->len == 0 || !parse_sig(ss + sp->off, sp->len, &sigs[i])) return IDX_ATTRIB_FORM;
    sigs[i].push = ss + sp->off - 1;
    sigs[i].push_len = sp->len + 1;
  }

  uint8_t code[MAX_PUSH];
  memcpy(code, redeem, redeem_len);
  size_t code_len = redeem_len;
  for (size_t i = 0; i < need; i++) code_len = delete_push(code, code_len, sigs[i].push, sigs[i].push_len);
  uint8_t digest[32];
  sighash(raw, m, input, code, code_len, digest);

  secp256k1_pubkey pks[IDX_ATTRIB_MAX_KEYS];
  for (size_t k = 0; k < n_keys; k++)
    if (!parse_key(keys[k], COMPRESSED_KEY, &pks[k])) return IDX_ATTRIB_CURVE;
  /* Signatures must appear in key order: each key is tried once, against
  ** the next unmatched signature. Stop as soon as the keys left cannot
  ** cover the signatures left; the answer would not change. */
  size_t is = 0, ik = 0;
  while (is < need && need - is <= n_keys - ik) {
    if (verify(&pks[ik], digest, &sigs[is])) is++;
    ik++;
  }
  if (is != need) return IDX_ATTRIB_BADSIG;
  idx_hash160(redeem, redeem_len, out->hash160);
  out->owner_type = IDX_OWNER_P2SH;
  return IDX_ATTRIB_OK;
}

}  // namespace

uint64_t rd_varint(const uint8_t *p, size_t len, size_t *pos) {
  size_t at = *pos;
  if (at >= len) return UINT64_MAX;
  uint8_t first = p[at];
  size_t width = first < 0xfd ? 0 : first == 0xfd ? 2 : first == 0xfe ? 4 : 8;
  if (width > len - at - 1) return UINT64_MAX;
  uint64_t v = first;
  if (width) {
    v = 0;
    for (size_t i = 0; i < width; i++) v |= (uint64_t)p[at + 1 + i] << (8 * i);
  }
  *pos = at + 1 + width;
  return v;
}

int idx_attribute(const uint8_t *raw, size_t len, uint32_t input, idx_attrib *out) {
  memset(out, 0, sizeof *out);
  tx_map m;
  push p[IDX_ATTRIB_MAX_PUSHES];
  size_t n_push = 0;
  int code = IDX_ATTRIB_FORM;
  if (raw && map_tx(raw, len, &m) && input < m.n_in && m.sig_len[input] > 0) {
    const uint8_t *ss = raw + m.sig_off[input];
    if (split_pushes(ss, m.sig_len[input], p, &n_push)) {
      if (n_push == 2)
        code = attribute_p2pkh(raw, &m, input, ss, p, out);
      else if (n_push >= 3)
        code = attribute_multisig(raw, &m, input, ss, p, n_push, out);
    }
  }
  if (code != IDX_ATTRIB_OK) memset(out, 0, sizeof *out);
  out->code = code;
  return code;
}
