/*
** DANE-checked origin connections (see dane.h).
*/
#include "tls/dane.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core/win_compat.h"

SSL_CTX *dane_client_ctx(void) {
  SSL_CTX *c = SSL_CTX_new(TLS_client_method());
  if (!c) return nullptr;
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_dane_enable(c) <= 0) {
    SSL_CTX_free(c);
    return nullptr;
  }
  /* The handshake is let through so the presented key can be named in the
  ** verdict; the verification result decides afterwards. */
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  return c;
}

int dane_spki_sha256(X509 *cert, uint8_t out32[32]) {
  if (!cert) return 0;
  X509_PUBKEY *pk = X509_get_X509_PUBKEY(cert);
  unsigned char *der = nullptr;
  int n = pk ? i2d_X509_PUBKEY(pk, &der) : -1;
  if (n <= 0) return 0;
  SHA256(der, (size_t)n, out32);
  OPENSSL_free(der);
  return 1;
}

static void set_timeouts(int fd, int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  dnet_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  dnet_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int dane_tcp_nodelay(int fd) {
  int one = 1;
  return dnet_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

int dane_tcp_connect(const char *address, int port, int timeout_ms) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  int fd = dnet_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int fl = dnet_fcntl(fd, DNET_F_GETFL, 0);
  dnet_fcntl(fd, DNET_F_SETFL, fl | DNET_O_NONBLOCK);
  int r = dnet_connect(fd, (sockaddr *)&a, sizeof a);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    r = dnet_poll(&p, 1, timeout_ms);
    if (r == 0) {
      errno = ETIMEDOUT;
      r = -1;
    } else if (r > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      dnet_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) errno = err;
      r = err ? -1 : 0;
    }
  }
  if (r != 0) {
    int e = errno;
    dnet_close(fd);
    errno = e;
    return -1;
  }
  dnet_fcntl(fd, DNET_F_SETFL, fl);
  set_timeouts(fd, timeout_ms);
  dane_tcp_nodelay(fd);
  return fd;
}

int dane_handshake(SSL *ssl, int fd, int server, int timeout_ms) {
  int fl = dnet_fcntl(fd, DNET_F_GETFL, 0);
  dnet_fcntl(fd, DNET_F_SETFL, fl | DNET_O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int result = 0;
  for (;;) {
    int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1) {
      result = 1;
      break;
    }
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result = -1;
      break;
    }
    pollfd p = {fd, (short)(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (dnet_poll(&p, 1, (int)left) == 0) {
      result = -1;
      break;
    }
  }
  dnet_fcntl(fd, DNET_F_SETFL, fl);
  return result;
}

static void hex(const uint8_t *b, size_t n, char *out) {
  for (size_t i = 0; i < n; i++) snprintf(out + 2 * i, 3, "%02x", b[i]);
}

int dane_connect(SSL_CTX *ctx, const char *address, int port, const char *host, uint8_t usage, uint8_t selector,
                 uint8_t matching_type, const uint8_t *pin, size_t pin_len, SSL **ssl_out, int *fd_out,
                 char *verdict, size_t verdict_size) {
  if (ssl_out) *ssl_out = nullptr;
  if (fd_out) *fd_out = -1;
  SSL *s = SSL_new(ctx);
  if (!s) return snprintf(verdict, verdict_size, "ssl alloc"), DANE_TLS;
  SSL_set_tlsext_host_name(s, host);
  if (SSL_dane_enable(s, host) <= 0) {
    SSL_free(s);
    return snprintf(verdict, verdict_size, "dane_enable"), DANE_TLS;
  }
  SSL_dane_set_flags(s, DANE_FLAG_NO_DANE_EE_NAMECHECKS);
  /* Only an end-entity key pinned by the SHA-256 of its public key is a
  ** pin this proxy honours; anything else could not be checked as meant. */
  if (usage != 3 || selector != 1 || matching_type != 1 || pin_len != 32) {
    SSL_free(s);
    return snprintf(verdict, verdict_size, "tlsa record unusable"), DANE_TLS;
  }
  int t = SSL_dane_tlsa_add(s, usage, selector, matching_type, pin, pin_len);
  if (t <= 0) {
    SSL_free(s);
    ERR_clear_error();
    return snprintf(verdict, verdict_size, t < 0 ? "tlsa_add error" : "tlsa record unusable"), DANE_TLS;
  }
  int fd = dane_tcp_connect(address, port, DANE_TIMEOUT_MS);
  if (fd < 0) {
    int e = errno;
    SSL_free(s);
    return snprintf(verdict, verdict_size, "connect %s:%d failed (%s)", address, port, strerror(e)),
           DANE_UNREACHABLE;
  }
  SSL_set_fd(s, fd);
  int hs = dane_handshake(s, fd, 0, DANE_TIMEOUT_MS);
  if (hs != 1) {
    long v = SSL_get_verify_result(s);
    int timed_out = hs < 0;
    snprintf(verdict, verdict_size, "handshake failed (verify=%ld: %s)%s", v, X509_verify_cert_error_string(v),
             timed_out ? " - origin did not answer in time" : "");
    ERR_clear_error();
    SSL_free(s);
    dnet_close(fd);
    return v == X509_V_ERR_DANE_NO_MATCH ? DANE_MISMATCH : timed_out ? DANE_UNREACHABLE : DANE_TLS;
  }
  /* The handshake completes whatever the origin presents: what counts is
  ** that verification succeeded and that the pinned end-entity key itself
  ** is what OpenSSL's DANE check matched. */
  X509 *mcert = nullptr;
  EVP_PKEY *mspki = nullptr;
  int depth = SSL_get0_dane_authority(s, &mcert, &mspki);
  long v = SSL_get_verify_result(s);
  uint8_t mh[32];
  int pinned = depth == 0 && mcert && dane_spki_sha256(mcert, mh) && memcmp(mh, pin, 32) == 0;
  if (v != X509_V_OK || !pinned) {
    if (v == X509_V_OK) v = X509_V_ERR_DANE_NO_MATCH;
    X509 *peer = SSL_get1_peer_certificate(s);
    uint8_t h[32];
    char hx[65];
    if (dane_spki_sha256(peer, h)) {
      hex(h, 32, hx);
      snprintf(verdict, verdict_size, "verify=%ld: %s \xe2\x80\x94 origin presented spki-sha256 %s", v,
               X509_verify_cert_error_string(v), hx);
    } else {
      snprintf(verdict, verdict_size, "verify=%ld: %s", v, X509_verify_cert_error_string(v));
    }
    X509_free(peer);
    SSL_shutdown(s);
    SSL_free(s);
    dnet_close(fd);
    return DANE_MISMATCH;
  }
  snprintf(verdict, verdict_size, "authenticated (DANE-EE match, depth=%d)", depth);
  if (ssl_out && fd_out) {
    *ssl_out = s;
    *fd_out = fd;
  } else {
    SSL_shutdown(s);
    SSL_free(s);
    dnet_close(fd);
  }
  return DANE_OK;
}

int dane_dial(const char *address, int port, const char *host, uint8_t usage, uint8_t selector,
              uint8_t matching_type, const uint8_t *pin, size_t pin_len, char *verdict, size_t verdict_size) {
  SSL_CTX *c = dane_client_ctx();
  if (!c) return snprintf(verdict, verdict_size, "client ctx"), DANE_TLS;
  int r = dane_connect(c, address, port, host, usage, selector, matching_type, pin, pin_len, nullptr, nullptr,
                       verdict, verdict_size);
  SSL_CTX_free(c);
  return r;
}
