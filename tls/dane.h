/*
** The TLS connection to an origin, authenticated by its owner's pin alone
** (DANE-EE, TLSA 3 1 1) through OpenSSL's DANE support: no certificate
** authority is trusted and the certificate's name and dates are not looked
** at. The connection counts only when the verification result is OK and
** OpenSSL names the pinned key as the authority.
*/
#ifndef LUMANET_TLS_DANE_H
#define LUMANET_TLS_DANE_H

#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

enum { DANE_OK = 0, DANE_MISMATCH = 1, DANE_UNREACHABLE = 2, DANE_TLS = 3 };
enum { DANE_TIMEOUT_MS = 10000 };

SSL_CTX *dane_client_ctx(void);
/* 0 authenticated, 1 key mismatch, 2 unreachable, 3 other failure; verdict
** always gets one line. With ssl_out and fd_out the caller owns the
** connection on 0 (a blocking socket with 10-second time-outs). */
int dane_connect(SSL_CTX *ctx, const char *address, int port, const char *host, uint8_t usage, uint8_t selector,
                 uint8_t matching_type, const uint8_t *pin, size_t pin_len, SSL **ssl_out, int *fd_out,
                 char *verdict, size_t verdict_size);
int dane_dial(const char *address, int port, const char *host, uint8_t usage, uint8_t selector,
              uint8_t matching_type, const uint8_t *pin, size_t pin_len, char *verdict, size_t verdict_size);
/* SHA-256 of the certificate's SubjectPublicKeyInfo. 1, or 0. */
int dane_spki_sha256(X509 *cert, uint8_t out32[32]);
/* SSL_accept (server) or SSL_connect within timeout_ms in all, however
** slowly the peer trickles its bytes. 1 done, 0 failed, -1 timed out. The
** socket is left in its blocking mode. */
int dane_handshake(SSL *ssl, int fd, int server, int timeout_ms);
/* TCP to an IPv4 address within timeout_ms; the socket is left blocking
** with send and receive time-outs of the same length, and with Nagle off
** (dane_tcp_nodelay). -1 with errno. */
int dane_tcp_connect(const char *address, int port, int timeout_ms);
/* Turns Nagle's algorithm off on a TCP socket, for both ends of every relay
** (accepted and dialled): a handshake or request head is a few small writes
** whose peer waits for each, and Nagle holding one back for the delayed ACK
** costs some 40 ms on every new connection. 1, or 0. */
int dane_tcp_nodelay(int fd);

#endif
