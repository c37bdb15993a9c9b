/*
** Delegation certificates: building (kind 1), parsing (both kinds) and the
** check an admitting node runs against the chain's owner of the name.
*/
#include "dns/sp/cert.h"

#include <cstring>

#include "dns/sp/crypto.h"
#include "dns/sp/wire.h"

// Writes the fields in the order sp_cert_parse reads them, then appends the signature. The owner
// key is derived from owner_seckey, so the certificate always names the key that signed it.
long sp_cert_build_p2pkh(const char *name, size_t name_len, const uint8_t owner_seckey[32],
                         const uint8_t delegate_pubkey[33], uint64_t scope, uint32_t not_after, uint8_t *buf,
                         size_t buf_len) {
  if (!name || name_len < 1 || name_len > 32 || !buf || !delegate_pubkey) return -1;
  // Beside the name, the fields with a fixed size take 136 bytes, which leaves 11 for the scope
  // varint. A 5-byte name therefore needs a buffer of at least 153 bytes.
  if (name_len + 147 >= buf_len) return -1;
  uint8_t owner_pub[33];
  if (!owner_seckey || !sp_pubkey(owner_seckey, owner_pub)) return -1;
  size_t n = 0;
  buf[n++] = 0x01;
  n += (size_t)sp_wvar(buf + n, name_len);
  memcpy(buf + n, name, name_len);
  n += name_len;
  memcpy(buf + n, owner_pub, 33);
  n += 33;
  memcpy(buf + n, delegate_pubkey, 33);
  n += 33;
  n += (size_t)sp_wvar(buf + n, scope);
  n += (size_t)sp_wle32(buf + n, not_after);
  uint8_t digest[32];
  sp_sha256(buf, n, digest);
  if (!sp_ecdsa_sign(owner_seckey, digest, buf + n)) return -1;
  return (long)(n + 64);
}

// The pointers in out lead into data, which must outlive it. The kind is set only after the last
// check, so a parse that fails on the bytes leaves it 0.
int sp_cert_parse(int kind, const uint8_t *data, size_t len, sp_cert *out) {
  if (!data || !out || (kind != SP_CERT_OWNER_KEY && kind != SP_CERT_MULTISIG)) return 0;
  memset(out, 0, sizeof *out);
  // Signed lengths let L - pos be compared directly. Each varint is held to its range before it is
  // cast to long.
  long L = (long)len, pos = 0;
  uint64_t v;
  if (L < 1 || data[pos++] != 0x01) return 0;
  if (!sp_rvar(data, L, &pos, &v) || v < 1 || v > 32 || L - pos < (long)v) return 0;
  out->name = data + pos;
  out->name_len = (size_t)v;
  pos += (long)v;
  if (kind == SP_CERT_OWNER_KEY) {
    if (L - pos < 33) return 0;
    out->owner_pubkey = data + pos;
    pos += 33;
  } else {
    if (!sp_rvar(data, L, &pos, &v) || v < SP_CERT_SCRIPT_MIN || v > SP_CERT_SCRIPT_MAX || L - pos < (long)v)
      return 0;
    out->script = data + pos;
    out->script_len = (size_t)v;
    pos += (long)v;
  }
  if (L - pos < 33) return 0;
  out->delegate = data + pos;
  pos += 33;
  if (!sp_rvar(data, L, &pos, &out->scope)) return 0;
  if (L - pos < 4) return 0;
  out->not_after = sp_rle32(data + pos);
  pos += 4;
  sp_sha256(data, (size_t)pos, out->digest);
  // Kind 1 stores no count. For kind 2 the count is read after the digest is taken, so the
  // signatures do not cover it.
  uint64_t count = 1;
  if (kind == SP_CERT_MULTISIG && (!sp_rvar(data, L, &pos, &count) || count < 1 || count > SP_CERT_MAX_SIGS))
    return 0;
  if ((uint64_t)(L - pos) < count * 64) return 0;
  out->kind = kind;
  out->sigs = data + pos;
  out->sig_count = (size_t)count;
  out->end = (size_t)pos + (size_t)count * 64;
  return 1;
}

// A 2-of-3 script has 105 bytes: 0x52, three pushes of 34 bytes, 0x53 and 0xAE. The offset runs 1,
// 35, 69, 103 and must end exactly at len - 2. The outputs are written only on success.
int sp_multisig_shape(const uint8_t *s, size_t len, int *m_out, int *n_out) {
  if (!s || len <= 3 || s[len - 1] != 0xAE) return 0;
  if (s[0] < 0x51 || s[0] > 0x60 || s[len - 2] < 0x51 || s[len - 2] > 0x60) return 0;
  int m = s[0] - 0x50, n = s[len - 2] - 0x50;
  size_t off = 1;
  int keys = 0;
  while (off < len - 2) {
    /* Only 33-byte pushes, none running into the last two bytes. */
    if (s[off] != 0x21 || off + 34 > len - 2 || keys >= n) return 0;
    off += 34;
    keys++;
  }
  if (keys != n || m > n) return 0;
  *m_out = m;
  *n_out = n;
  return 1;
}

/* The chain's CHECKMULTISIG order rule: signatures match keys in script
** order; a high-S signature is never verified and matches no key. */
static int multisig_match(const sp_cert *c, int m, int n) {
  // k is both the number of matches and the index of the next signature, so one pass over the keys
  // is enough. In a 2-of-3 signed by keys 1 and 3, key 2 is skipped. With those signatures
  // swapped, key 2 leaves one key for two signatures and the match fails.
  int k = 0;
  for (int j = 1; j <= n; j++) {
    const uint8_t *key = c->script + 1 + (size_t)(j - 1) * 34 + 1;
    const uint8_t *sig = c->sigs + (size_t)k * 64;
    if (sp_sig_low_s(sig) && sp_ecdsa_verify(c->digest, sig, key, 33)) k++;
    if (n - j < m - k) return 0;
    // Stopping here also keeps k below m, so no signature past the last is read.
    if (k == m) break;
  }
  return k == m;
}

int sp_cert_authority(const sp_cert *c, const char *name, size_t name_len, const uint8_t signer_pubkey33[33],
                      uint32_t anchor_height, const uint8_t owner20[20], const char **why) {
  const char *unused;
  // With a local target, the returns below can set a reason without testing for NULL.
  if (!why) why = &unused;
  *why = "ok";
  if (!c || !name || !signer_pubkey33 || !owner20) return *why = "missing argument", 0;
  if (c->name_len != name_len || memcmp(c->name, name, name_len) != 0) return *why = "certificate for another name", 0;
  if (memcmp(c->delegate, signer_pubkey33, 33) != 0) return *why = "signer is not the delegate", 0;
  // With not_after 1000, an anchor at 999 passes and one at 1000 is refused.
  if (!(anchor_height < c->not_after)) return *why = "certificate expired at the anchor", 0;
  if (c->kind == SP_CERT_OWNER_KEY) {
    // This ties the key inside the certificate to the chain; otherwise a certificate signed by any
    // key would do.
    if (!sp_key_is_owner(c->owner_pubkey, 33, owner20)) return *why = "owner key is not the owner", 0;
    return 1;
  }
  if (c->kind != SP_CERT_MULTISIG) return *why = "unknown certificate kind", 0;
  if (!sp_key_is_owner(c->script, c->script_len, owner20)) return *why = "script is not the owner", 0;
  int m, n;
  if (!sp_multisig_shape(c->script, c->script_len, &m, &n)) return *why = "not a standard multisig script", 0;
  // multisig_match reads up to m signatures and relies on this equality to stay within them.
  if ((size_t)m != c->sig_count) return *why = "signature count is not the script's m", 0;
  return 1;
}

int sp_cert_check(const sp_cert *c, const char *name, size_t name_len, const uint8_t signer_pubkey33[33],
                  uint32_t anchor_height, const uint8_t owner20[20], const char **why) {
  const char *unused;
  if (!why) why = &unused;
  if (!sp_cert_authority(c, name, name_len, signer_pubkey33, anchor_height, owner20, why)) return 0;
  if (c->kind == SP_CERT_OWNER_KEY) {
    // sp_ecdsa_verify normalises s and would accept the high form, so it is refused here first.
    if (!sp_sig_low_s(c->sigs)) return *why = "high-S certificate signature", 0;
    if (!sp_ecdsa_verify(c->digest, c->sigs, c->owner_pubkey, 33)) return *why = "certificate signature invalid", 0;
    return 1;
  }
  int m, n;
  // The result can be ignored because sp_cert_authority has already accepted this script.
  sp_multisig_shape(c->script, c->script_len, &m, &n);
  if (!multisig_match(c, m, n)) return *why = "multisig signatures do not match the keys", 0;
  return 1;
}

// The scope is not examined here; precheck tests it before calling.
int sp_cert_verify(const sp_cert *cert, const char *name, size_t name_len, const uint8_t signer_pubkey33[33],
                   uint32_t anchor_height, const uint8_t owner20[20]) {
  return sp_cert_check(cert, name, name_len, signer_pubkey33, anchor_height, owner20, nullptr);
}
