/* libFuzzer target: delegation certificates (the first byte picks the kind,
** the rest is the certificate). A parsed certificate lies inside the input,
** its digest covers the bytes before the signatures, and the check, multisig
** matching included, runs on it without fault. */
#include <cstdlib>
#include <cstring>

#include "dns/sp/cert.h"
#include "dns/sp/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  int kind = 1 + (data[0] & 1);
  const uint8_t *c = data + 1;
  size_t n = size - 1;
  sp_cert cert;
  if (!sp_cert_parse(kind, c, n, &cert)) return 0;
  if (cert.end > n || cert.sig_count < 1 || cert.sig_count > SP_CERT_MAX_SIGS) abort();
  if (cert.sigs + cert.sig_count * 64 != c + cert.end) abort();
  size_t signed_len = (size_t)(cert.sigs - c) - (kind == SP_CERT_MULTISIG ? 1 : 0); /* count <= 16: one byte */
  uint8_t d[32];
  sp_sha256(c, signed_len, d);
  if (memcmp(d, cert.digest, 32) != 0) abort();
  uint8_t owner[20];
  if (kind == SP_CERT_OWNER_KEY) sp_hash160(cert.owner_pubkey, 33, owner);
  else sp_hash160(cert.script, cert.script_len, owner);
  sp_cert_verify(&cert, (const char *)cert.name, cert.name_len, cert.delegate, 0, owner);
  return 0;
}
