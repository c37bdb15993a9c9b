/*
** Building and parsing signed zone operations. Parsing is in place, with no
** allocation; the parser checks the shape only (the store checks the name,
** the signature and the signer's authority).
*/
#include "dns/sp/op.h"

#include <cstring>

#include "dns/sp/crypto.h"
#include "dns/sp/wire.h"

// Shared by builder and parser, so both accept the same combinations. A put needs a value; its
// size is bounded only by the whole operation's limit.
static int shape_ok(int kind, size_t key_len, size_t value_len) {
  switch (kind) {
    case SP_OP_PUT: return key_len >= 1 && key_len <= SP_KEY_MAX && value_len > 0;
    case SP_OP_DEL: return key_len >= 1 && key_len <= SP_KEY_MAX && value_len == 0;
    case SP_OP_CLEAR: return key_len == 0 && value_len == 0;
    default: return 0;
  }
}

// Lays out the fields, hashes them into the id and signs that id. The signer's public key is
// copied as given, so the caller must pass the one that belongs to the secret key, or admission
// refuses the signature.
long sp_state_op_build(int kind, const char *name, const uint8_t *key, size_t key_len, const uint8_t *value,
                       size_t value_len, uint32_t anchor_height, const uint8_t anchor_hash[32],
                       const uint8_t signer_seckey[32], const uint8_t signer_pubkey[33], int cert_kind,
                       const uint8_t *cert, size_t cert_len, uint8_t *buf, size_t buf_len) {
  if (!name || !buf || !anchor_hash || !signer_seckey || !signer_pubkey) return -1;
  size_t name_len = strlen(name);
  if (!sp_name_valid(name, name_len) || !shape_ok(kind, key_len, value_len)) return -1;
  if ((key_len && !key) || (value_len && !value)) return -1;
  if (cert_kind < 0 || cert_kind > 2 || (cert_kind != 0 && (!cert || cert_len == 0))) return -1;
  // Without a certificate, a stray length must neither count towards the bound nor cause a copy.
  if (cert_kind == 0) cert_len = 0;
  // An upper bound: 39 of the 50 bytes are fixed fields, and 11 are left for three varints. An
  // operation a few bytes under the limit may thus be refused.
  size_t bound = key_len + value_len + name_len + 50 + cert_len + SP_OP_TAIL;
  if (bound > buf_len || bound > SP_OP_MAX) return -1;
  size_t n = 0;
  buf[n++] = SP_OP_MAGIC;
  buf[n++] = (uint8_t)kind;
  n += (size_t)sp_wvar(buf + n, name_len);
  memcpy(buf + n, name, name_len);
  n += name_len;
  n += (size_t)sp_wvar(buf + n, key_len);
  if (key_len) memcpy(buf + n, key, key_len);
  n += key_len;
  n += (size_t)sp_wle32(buf + n, anchor_height);
  memcpy(buf + n, anchor_hash, 32);
  n += 32;
  n += (size_t)sp_wvar(buf + n, value_len);
  if (value_len) memcpy(buf + n, value, value_len);
  n += value_len;
  buf[n++] = (uint8_t)cert_kind;
  if (cert_len) memcpy(buf + n, cert, cert_len);
  n += cert_len;
  memcpy(buf + n, signer_pubkey, 33);
  n += 33;
  uint8_t id[32];
  sp_sha256(buf, n, id);
  if (!sp_ecdsa_sign(signer_seckey, id, buf + n)) return -1;
  return (long)(n + 64);
}

// Fills a view into data, which must outlive out; after a failure the view may be partly filled.
int sp_state_op_parse_why(const uint8_t *data, size_t len, sp_op *out, const char **why) {
  const char *unused;
  if (!why) why = &unused;
  if (!data || !out) return *why = "no input", 0;
  memset(out, 0, sizeof *out);
  if (len < 2 || len > SP_OP_MAX) return *why = "length outside 2-8192", 0;
  if (data[0] != SP_OP_MAGIC) return *why = "bad magic", 0;
  if (data[1] < SP_OP_PUT || data[1] > SP_OP_CLEAR) return *why = "unknown kind", 0;
  long L = (long)len, pos = 2;
  uint64_t v;
  if (!sp_rvar(data, L, &pos, &v)) return *why = "bad name length", 0;
  if (v < 1 || v > 32) return *why = "name length outside 1-32", 0;
  if (L - pos < (long)v) return *why = "truncated name", 0;
  out->name = data + pos;
  out->name_len = (size_t)v;
  pos += (long)v;
  if (!sp_rvar(data, L, &pos, &v)) return *why = "bad key length", 0;
  if (v > SP_KEY_MAX) return *why = "key longer than 96 bytes", 0;
  if (L - pos < (long)v) return *why = "truncated key", 0;
  out->key = v ? data + pos : nullptr;
  out->key_len = (size_t)v;
  pos += (long)v;
  if (L - pos < 36) return *why = "truncated anchor", 0;
  out->anchor_height = sp_rle32(data + pos);
  out->anchor_hash = data + pos + 4;
  pos += 36;
  if (!sp_rvar(data, L, &pos, &v)) return *why = "bad value length", 0;
  // This length has no cap of its own, so it is compared unsigned; cast to long, a huge value
  // could turn negative and pass.
  if ((uint64_t)(L - pos) < v) return *why = "truncated value", 0;
  out->value = v ? data + pos : nullptr;
  out->value_len = (size_t)v;
  pos += (long)v;
  if (pos >= L) return *why = "no certificate kind", 0;
  out->cert_kind = data[pos++];
  if (out->cert_kind != 0) {
    // Kinds other than 1 and 2 are refused inside this call. It tolerates trailing bytes, and its
    // end says where the signer key starts.
    if (!sp_cert_parse(out->cert_kind, data + pos, (size_t)(L - pos), &out->cert))
      return *why = "certificate does not parse", 0;
    pos += (long)out->cert.end;
  }
  // An exact match, so trailing bytes are refused and the input holds one operation only.
  if (L - pos != SP_OP_TAIL) return *why = "not exactly 97 bytes after the certificate", 0;
  out->kind = data[1];
  if (!shape_ok(out->kind, out->key_len, out->value_len)) return *why = "key and value do not fit the kind", 0;
  out->signer = data + pos;
  out->sig = data + pos + 33;
  // The hash runs through the signer key and stops before the signature, the same span the builder
  // signs; changing one side alone would invalidate every signature.
  sp_sha256(data, (size_t)pos + 33, out->id);
  out->len = len;
  *why = "ok";
  return 1;
}

int sp_state_op_parse(const uint8_t *data, size_t len, sp_op *out) {
  return sp_state_op_parse_why(data, len, out, nullptr);
}
