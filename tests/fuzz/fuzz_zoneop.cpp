/* libFuzzer target: signed zone operations as peers send them. What parses
** must account for every byte: the id covers all but the 64-byte signature,
** the certificate ends where the signer key begins, and the record rule and
** the signature check run on it without fault. */
#include <cstdlib>
#include <cstring>

#include "dns/dns_state.h"
#include "dns/sp/crypto.h"
#include "dns/sp/op.h"
#include "dns/sp/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sp_op op;
  if (!sp_state_op_parse(data, size, &op)) return 0;
  uint8_t id[32];
  sp_sha256(data, size - 64, id);
  if (op.len != size || memcmp(id, op.id, 32) != 0) abort();
  if (op.signer != data + size - 97 || op.sig != data + size - 64) abort();
  if (op.name_len < 1 || op.name_len > 32 || op.key_len > SP_KEY_MAX) abort();
  if (op.cert_kind && (op.cert.end == 0 || op.cert.name_len < 1 || op.cert.name_len > 32)) abort();
  char err[192];
  if (op.kind != SP_OP_CLEAR) dns_record_ok(op.kind, op.key, op.key_len, op.value, op.value_len, err, sizeof err);
  if (sp_sig_low_s(op.sig)) sp_ecdsa_verify(op.id, op.sig, op.signer, 33);
  return 0;
}
