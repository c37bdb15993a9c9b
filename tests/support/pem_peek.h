/* Certificates in tests: our CA's root made in a folder of the test's own,
** and the SHA-256 fingerprints (hex) of every certificate in PEM text,
** through OpenSSL. */
#ifndef LUMANET_TESTS_SUPPORT_PEM_PEEK_H
#define LUMANET_TESTS_SUPPORT_PEM_PEEK_H

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <set>
#include <string>

#include "tests/support/fixtures.h"
#include "tls/ca.h"

inline std::set<std::string> pem_fingerprints(const std::string &pem) {
  std::set<std::string> out;
  BIO *b = BIO_new_mem_buf(pem.data(), (int)pem.size());
  while (X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    unsigned char md[32];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    out.insert(to_hex(md, n));
    X509_free(x);
  }
  BIO_free(b);
  return out;
}

/* Our CA's root for "luma" in `dir`, as the programs make or read it
** there; the caller frees what it gets. */
inline bool test_root_in(const std::string &dir, X509 **root, EVP_PKEY **key, char *why, size_t cap) {
  ca_set_dir(dir.c_str());
  ca_set_name("lumanet");
  return ca_set_tld("luma") && ca_root_ensure(root, key, why, cap);
}

#endif
