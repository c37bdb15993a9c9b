/*
** Serialising and signing: the wallet's one key signs every input of a
** transaction it built (legacy SIGHASH_ALL over the whole transaction,
** RFC 6979 nonce, low S as libsecp256k1 makes it).
**
** The digests here are what the network verifies: the byte layout must not
** change, or every signature the wallet makes becomes invalid.
*/
#include <secp256k1.h>

#include <cstring>
#include <vector>

#include "core/secp_shim.h"
#include "core/sha256.h"
#include "names/attrib.h"
#include "wallet/wallet_parts.h"

namespace {

void serialise(const std::vector<swl_coin> &ins, const std::vector<bytevec> &scripts,
               const std::vector<swl_built> &outs, bytevec *b) {
  vec_le32(b, 1);
  vec_cs(b, ins.size());
  for (size_t i = 0; i < ins.size(); i++) {
    vec_bytes(b, ins[i].at.txid, 32);
    vec_le32(b, ins[i].at.vout);
    vec_sized(b, scripts[i].data(), scripts[i].size());
    vec_le32(b, 0xffffffffu);
  }
  vec_cs(b, outs.size());
  for (const swl_built &o : outs) {
    vec_le64(b, (uint64_t)o.value);
    vec_sized(b, o.script.data(), o.script.size());
  }
  vec_le32(b, 0);
}

}  // namespace

int swl_sign_inputs(const swl_ctx *w, const std::vector<swl_coin> &ins, const std::vector<swl_built> &outs,
                    bytevec *raw) {
  bytevec code;
  swl_p2pkh_script(w->h160, &code);
  std::vector<bytevec> scripts(ins.size());
  for (size_t i = 0; i < ins.size(); i++) {
    std::vector<bytevec> pre_scripts(ins.size());
    pre_scripts[i] = code;
    bytevec pre;
    serialise(ins, pre_scripts, outs, &pre);
    vec_le32(&pre, 1); /* SIGHASH_ALL */
    uint8_t digest[32];
    idx_sha256d(pre.data(), pre.size(), digest);
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_sign(secp_sign_ctx(), &sig, digest, w->privkey, secp256k1_nonce_function_rfc6979, nullptr))
      return 0;
    uint8_t der[80];
    size_t der_len = sizeof der - 1;
    if (!secp256k1_ecdsa_signature_serialize_der(secp_sign_ctx(), der, &der_len, &sig)) return 0;
    der[der_len++] = 0x01;
    vec_u8(&scripts[i], (uint8_t)der_len);
    vec_bytes(&scripts[i], der, der_len);
    vec_u8(&scripts[i], 33);
    vec_bytes(&scripts[i], w->pubkey, 33);
  }
  raw->clear();
  serialise(ins, scripts, outs, raw);
  return 1;
}

int swl_sign(const swl_ctx *w, const swl_coin *ins, int n_ins, const swl_txout *outs, int n_outs, uint8_t *raw,
             size_t cap, size_t *len) {
  std::vector<swl_coin> in(ins, ins + n_ins);
  std::vector<swl_built> built;
  for (int i = 0; i < n_outs; i++)
    built.push_back({outs[i].value, bytevec(outs[i].script, outs[i].script + outs[i].script_len)});
  bytevec b;
  if (n_ins < 1 || !swl_sign_inputs(w, in, built, &b) || b.size() > cap) return 0;
  memcpy(raw, b.data(), b.size());
  *len = b.size();
  return 1;
}
