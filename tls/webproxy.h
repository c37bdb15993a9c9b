/*
** The web proxy front door: sets up the local CA for `.luma`, opens the
** resolver and runs three loopback listeners: the DANE proxy (8443), the same
** proxy on 443 when that port can be had (retried while it cannot), and a
** small HTTP server (8444) that serves "/proxy.pac", tunnels CONNECT to port
** 443 of `.luma` hosts into the proxy and redirects plain-HTTP `.luma`
** requests to https. Ports and address come from LUMANET_PROXY_PORT,
** LUMANET_HTTPS_PORT (0 turns it off), LUMANET_PAC_PORT and
** LUMANET_WEB_LISTEN (a loopback address).
*/
#ifndef LUMANET_TLS_WEBPROXY_H
#define LUMANET_TLS_WEBPROXY_H

#include <cstddef>
#include <cstdint>

/* WEBPROXY_HEAD_MS: the whole request head of a PAC-listener connection
** must arrive within this time from its accept. */
enum { WEBPROXY_EVENTS = 32, WEBPROXY_PAC_MAX_CONNS = 128, WEBPROXY_HEAD_MAX = 8190, WEBPROXY_HEAD_MS = 5000 };

struct webproxy_event {
  char host[64];
  char detail[64];
  int64_t time;
  int verdict; /* -1 pending, 0 failed, 1 authenticated */
};

struct webproxy_status_t {
  int running;
  int port, https_port, pac_port; /* 0 when not held */
  int ca_ready;
  uint64_t minted, authenticated, failed;
  int count;
  webproxy_event events[WEBPROXY_EVENTS];
};

/* Listening sockets made by someone else (the service manager's socket
** units, on ports only root may bind) for the DANE proxy and the PAC door;
** -1 leaves that one to webproxy_start. Their ports replace the configured
** ones; each must be a TCP listener on a loopback address, else it is closed
** and refused (0). Taken over by the next webproxy_start, closed by stop. */
int webproxy_adopt_listeners(int proxy_fd, int pac_fd, char *why, size_t why_size);

/* The chain's coin code (default "lum"): on "regtest" a lease is held to
** the chain's own clock only (see resolver_set_wall_clock). Before start. */
void webproxy_set_coin(const char *coin);

/* data_dir holds the root CA files; NULL takes the zone store's folder.
** 1 when running (also when already running); 0 with the reason. */
int webproxy_start(const char *store_path, const char *chain_path, const char *data_dir, char *why, size_t why_size);
void webproxy_stop(void);
/* Only raises the stop flag: the listeners' threads begin to wind down while
** the caller stops other engines; webproxy_stop then joins them. */
void webproxy_stop_request(void);
void webproxy_status(webproxy_status_t *out);

/* The request head parser of the PAC listener (pure: no I/O). */
enum { PAC_DROP = 0, PAC_FILE, PAC_CONNECT, PAC_REDIRECT, PAC_BAD, PAC_FORBIDDEN };
struct pac_request {
  int kind;
  char host[254];      /* PAC_CONNECT: the lower-cased .luma host */
  char location[600];  /* PAC_REDIRECT: the https URL */
};
/* head: the bytes received so far (len of them). Returns the length of the
** head including its blank line, 0 when more is needed, -1 when the
** connection is to be dropped (over WEBPROXY_HEAD_MAX or a zero byte). */
long pac_head_len(const char *head, size_t len);
void pac_parse(const char *head, size_t len, pac_request *out);
/* The PAC file for the given listener address and port. */
int pac_file(const char *listen, int port, char *out, size_t out_size);

/* The site-origin certificate files of a name, "origin-NAME.luma.crt" and
** ".key" in the origin folder: the data folder the front door was started
** with, or the one set here (tools without a running front door). The paths
** go to the caller's buffer: 1, or 0 for a name that does not make a host
** name or a path that does not fit. */
void webproxy_origin_set_dir(const char *dir);
int webproxy_origin_crt(const char *name, char *buf, size_t size);
int webproxy_origin_key(const char *name, char *buf, size_t size);
/* The pin of the name's certificate file; 1, or 0. */
int webproxy_origin_probe(const char *name, uint8_t out_pin32[32]);
/* sscert_ensure for "NAME.luma" on the name's two files. */
int webproxy_origin_ensure(const char *name, int wildcard, uint8_t out_pin32[32], int *created, char *why = nullptr,
                           size_t why_size = 0);
int webproxy_origin_wildcard(const char *name);
/* Removes both files; 1 when at least one was removed. */
int webproxy_origin_delete(const char *name);

#endif
