/*
** Site certificates and the certificate probe (see sscert.h). Everything is
** built with OpenSSL's X.509 and extension-from-text functions; files go
** through the CA's private-file writer, so the key file is born owner-only
** and a half-written file never replaces a good one.
*/
#include "tls/sscert.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/reason.h"
#include "core/win_compat.h"
#include "tls/ca.h"
#include "tls/dane.h"

namespace {

struct x509_del {
  void operator()(X509 *x) const { X509_free(x); }
};
struct pkey_del {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct ctx_del {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct ssl_del {
  void operator()(SSL *s) const { SSL_free(s); }
};
struct names_del {
  void operator()(GENERAL_NAMES *g) const { GENERAL_NAMES_free(g); }
};
using x509_ptr = std::unique_ptr<X509, x509_del>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_del>;

/* The socket of a probe, closed on every path. */
struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0) dnet_close(fd);
  }
};

X509 *build_selfsigned(EVP_PKEY *key, const char *host, int wildcard) {
  x509_ptr x(X509_new());
  if (!x || X509_set_version(x.get(), 2) != 1 || !ca_x509_serial(x.get())) return nullptr;
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), SSCERT_VALID_S))
    return nullptr;
  X509_NAME *nm = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_UTF8, (const unsigned char *)host, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), nm) != 1 || X509_set_pubkey(x.get(), key) != 1)
    return nullptr;
  char san[600];
  if (wildcard) snprintf(san, sizeof san, "DNS:%s,DNS:*.%s", host, host);
  else snprintf(san, sizeof san, "DNS:%s", host);
  X509 *s = x.get();
  if (!ca_x509_add_ext(s, s, NID_basic_constraints, "critical,CA:FALSE") ||
      !ca_x509_add_ext(s, s, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !ca_x509_add_ext(s, s, NID_ext_key_usage, "serverAuth") ||
      !ca_x509_add_ext(s, s, NID_subject_key_identifier, "hash") ||
      !ca_x509_add_ext(s, s, NID_subject_alt_name, san))
    return nullptr;
  if (X509_sign(s, key, EVP_sha256()) <= 0) return nullptr;
  return x.release();
}

int file_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* Seconds since the epoch of an ASN.1 time; 0 when it cannot be read. */
int64_t asn1_epoch(const ASN1_TIME *t) {
  struct tm tm;
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return (int64_t)timegm(&tm);
}

/* The first IPv4 address of host that accepts a TCP connection on port. */
int connect_by_name(const char *host, int port) {
  addrinfo hints = {}, *res = nullptr;
  hints.ai_family = AF_INET; /* origins are reached by their A records */
  hints.ai_socktype = SOCK_STREAM;
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  if (dnet_getaddrinfo(host, service, &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    const sockaddr_in *in = (const sockaddr_in *)a->ai_addr;
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    fd = dane_tcp_connect(text, port, SSCERT_TIMEOUT_MS);
  }
  dnet_freeaddrinfo(res);
  return fd;
}

} // namespace

int sscert_host_valid(const char *host) {
  size_t n = host ? strlen(host) : 0;
  const char *dot = n ? strrchr(host, '.') : nullptr;
  if (!dot || dot[1] == 0 || strlen(dot + 1) > 63) return 0;
  for (const char *p = dot + 1; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'))) return 0;
  char lower[CA_HOST_MAX + 1];
  /* Upper case is refused rather than lowered: the files and the SAN carry
  ** the host as given. */
  return ca_host_valid(host, dot + 1, lower, sizeof lower) && strcmp(lower, host) == 0;
}

int sscert_spki(const char *cert_path, uint8_t out_pin32[32]) {
  if (!cert_path || !out_pin32) return 0;
  x509_ptr x(ca_pem_read_cert(cert_path));
  return x && dane_spki_sha256(x.get(), out_pin32);
}

int sscert_wildcard(const char *cert_path) {
  x509_ptr x(cert_path ? ca_pem_read_cert(cert_path) : nullptr);
  if (!x) return 0;
  std::unique_ptr<GENERAL_NAMES, names_del> names(
      (GENERAL_NAMES *)X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (!names) return 0;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); i++) {
    const GENERAL_NAME *g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_DNS) continue;
    const unsigned char *d = ASN1_STRING_get0_data(g->d.dNSName);
    int len = ASN1_STRING_length(g->d.dNSName);
    if (len > 1 && d[0] == '*') return d[1] == '.';
  }
  return 0;
}

int sscert_ensure(const char *host, const char *cert_path, const char *key_path, int wildcard, uint8_t out_pin32[32],
                  int *created, char *why, size_t why_size) {
  if (!host || !cert_path || !*cert_path || !key_path || !*key_path || !out_pin32 || !created)
    return why_fail(why, why_size, "bad args");
  if (!sscert_host_valid(host)) return why_fail(why, why_size, "'%s' is not a host name", host);
  *created = 0;
  pkey_ptr k(ca_pem_read_key(key_path));
  /* A key file that is there but unreadable may be the only copy of the
  ** key behind a published pin: never replace it. */
  if (!k && file_exists(key_path)) {
    ERR_clear_error();
    return why_fail(why, why_size, "%s exists but is not a readable key; not replaced", key_path);
  }
  x509_ptr x(k ? ca_pem_read_cert(cert_path) : nullptr);
  if (x) {
    if (X509_check_private_key(x.get(), k.get()) != 1) {
      ERR_clear_error();
      return why_fail(why, why_size, "%s does not belong to the key %s", cert_path, key_path);
    }
    if (!dane_spki_sha256(x.get(), out_pin32)) return why_fail(why, why_size, "cannot pin %s", cert_path);
    return 1;
  }
  ERR_clear_error();
  if (!k) {
    k.reset(ca_new_p256());
    if (!k) return why_fail(why, why_size, "cannot generate a key");
    /* The key first: a certificate without its key is remade next time,
    ** a key without its certificate keeps its pin. */
    if (!ca_pem_write_key(key_path, k.get(), why, why_size)) return 0;
  }
  x.reset(build_selfsigned(k.get(), host, wildcard));
  if (!x) return why_fail(why, why_size, "cannot build the certificate for %s", host);
  if (!ca_pem_write_cert(cert_path, x.get(), 0644, why, why_size)) return 0;
  /* The pin comes from what is on disk, the way every later call reads it. */
  if (!sscert_spki(cert_path, out_pin32)) return why_fail(why, why_size, "cannot read back %s", cert_path);
  *created = 1;
  return 1;
}

int sscert_probe(const char *host, int port, const char *sni, const char *save_path, uint8_t out_pin32[32],
                 char *subject_out, size_t subject_size, int64_t *not_after, char *err, size_t err_size) {
  if (subject_out && subject_size) subject_out[0] = 0;
  if (not_after) *not_after = 0;
  if (!host || !*host || !out_pin32 || port > 65535) return why_fail(err, err_size, "bad args");
  if (port <= 0) port = 443;
  const char *name = sni && *sni ? sni : host;
  fd_guard fd;
  fd.fd = connect_by_name(host, port);
  if (fd.fd < 0) return why_fail(err, err_size, "cannot reach %s:%d", host, port);
  std::unique_ptr<SSL_CTX, ctx_del> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return why_fail(err, err_size, "ssl ctx");
  }
  /* The point is to see the key, whoever vouches for it (or nobody). */
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, ssl_del> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.fd) != 1) {
    ERR_clear_error();
    return why_fail(err, err_size, "ssl new");
  }
  SSL_set_tlsext_host_name(ssl.get(), name);
  if (dane_handshake(ssl.get(), fd.fd, 0, SSCERT_TIMEOUT_MS) != 1) {
    ERR_clear_error();
    return why_fail(err, err_size, "TLS handshake to %s failed", host);
  }
  x509_ptr x(SSL_get1_peer_certificate(ssl.get()));
  SSL_shutdown(ssl.get());
  if (!x || !dane_spki_sha256(x.get(), out_pin32)) return why_fail(err, err_size, "%s served no certificate", host);
  if (save_path && *save_path && !ca_pem_write_cert(save_path, x.get(), 0644, nullptr, 0))
    return why_fail(err, err_size, "cannot save %s", save_path);
  if (subject_out && subject_size) {
    BIO *b = BIO_new(BIO_s_mem());
    if (b && X509_NAME_print_ex(b, X509_get_subject_name(x.get()), 0, XN_FLAG_RFC2253) >= 0) {
      int n = BIO_read(b, subject_out, (int)subject_size - 1);
      subject_out[n > 0 ? n : 0] = 0;
      /* one line, whatever the certificate holds */
      for (char *p = subject_out; *p; p++)
        if (*p == '\n' || *p == '\r') *p = ' ';
    }
    BIO_free(b);
  }
  if (not_after) *not_after = asn1_epoch(X509_get0_notAfter(x.get()));
  return 1;
}
