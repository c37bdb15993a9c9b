/*
** The HTTPS proxy: ends the browser's TLS with a leaf minted for its server
** name, resolves the name to its published origin, opens a DANE-checked TLS
** connection to it and relays bytes both ways, or answers with an HTML
** error page that explains what failed.
*/
#ifndef LUMANET_TLS_PROXY_H
#define LUMANET_TLS_PROXY_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tls/origin.h"

/* Event hooks; any slot may be empty. */
struct proxy_hooks {
  void (*minted)(void *ctx, const char *host);
  void (*verdict)(void *ctx, const char *host, int ok, const char *detail);
  void *ctx;
  void (*sync)(void *ctx, int64_t *height, int64_t *peer_height);
};

typedef int (*proxy_resolve_fn)(const char *host, dane_origin *out, void *resolver);

/* Limits of one serving loop: connections past their handshake (each has a
** thread), connections still in it (driven by the loop itself; the oldest
** is dropped for a newcomer when full), and the deadlines. */
enum {
  PROXY_MAX_CONNS = 128,
  PROXY_PENDING_MAX = 4096,
  PROXY_HANDSHAKE_MS = 10000,
  PROXY_IDLE_MS = 120000,
  PROXY_BUF = 16384,
  PROXY_BACKLOG = 1024
};

/* Ports the proxy must never take as an origin (its own listeners). */
void proxy_set_own_ports(const int *ports, int count);

/* Listening socket on ipv4_text:port (address reuse, backlog
** PROXY_BACKLOG: a browser opens connections in bursts, and a burst larger
** than the backlog has its connection attempts dropped and retried a second
** later), or -1. */
int proxy_listen(const char *ipv4_text, int port);
/* 1 when the TLS contexts cannot be made, 0 when the loop ends (stop flag
** set, or the socket closed). The loop accepts and drives every TLS
** handshake itself (at most PROXY_PENDING_MAX waiting); a finished one gets
** a detached thread, at most PROXY_MAX_CONNS at once; the loop waits for
** them before it returns. */
int proxy_serve_ctl(int sock, X509 *root_cert, EVP_PKEY *root_key, proxy_resolve_fn resolve, void *resolver,
                    const proxy_hooks *hooks, const std::atomic<int> *stop);

/* Error page facts. */
struct proxy_page {
  int status;
  const char *title, *explanation;
  const char *name; /* SNI, NULL when none */
  int resolved;
  dane_origin origin;
  int has_address;
  const char *verdict;
  int64_t height, peer_height;
};
/* The whole response (head and body) into out; its length, or 0. */
size_t proxy_error_page(const proxy_page *p, char *out, size_t out_size);

#endif
