/*
** The site-icon fetcher: one worker thread that reads "/favicon.ico" (and,
** when that gives nothing, "/favicon.png") of each ".luma" site the
** Discover screen shows, decodes it with favicon_decode and keeps the
** pixels for the UI thread.
**
** Every request goes through our own loopback web door, never out to the
** network: libcurl asks the HTTP proxy on 127.0.0.1:PORT for a CONNECT
** tunnel to NAME.luma and speaks TLS inside it, checking the certificate
** against the local .luma root whose file the caller names. The door hands
** the tunnel to the DANE proxy, so an icon is only read from an origin
** whose key matches its published pin. Bodies are capped at
** FAVICON_MAX_BYTES; a transfer is abandoned at once when the fetcher stops.
**
** The cache holds at most FAVICON_ENTRIES names. When it is full, a new
** name takes the place of the least recently queried one, but only of one
** that has not been queried for FAVICON_IDLE_EVICT seconds: the pixels a
** query hands out stay valid while the UI keeps asking for that name (and
** until favicon_stop), and a screen showing more cards than the cache holds
** gets 0 for the extra ones instead of refetching in a circle.
**
** favicon_boot, favicon_query and favicon_stop belong to the UI thread.
*/
#ifndef LUMANET_GUI_FAVICON_H
#define LUMANET_GUI_FAVICON_H

#include <cstddef>
#include <cstdint>

enum {
  FAVICON_ENTRIES = 128,         /* names cached at most */
  FAVICON_NAME_MAX = 32,         /* longest name, without ".luma" */
  FAVICON_PIXELS_MAX = 0x100000, /* largest image kept: 512 x 512 x 4 bytes */
  FAVICON_RETRY_SECONDS = 900,   /* a failed name is asked again after this */
  FAVICON_IDLE_EVICT = 60,       /* unqueried this long, an entry may be replaced */
};

/* Entry states, as favicon_query returns them (0: no entry). */
enum { FAVICON_QUEUED = 1, FAVICON_READY = 2, FAVICON_FAILED = 3 };

/* 1 when name is 1 to FAVICON_NAME_MAX bytes of lower-case ASCII letters,
** digits and hyphens (the label before ".luma"), else 0. */
int favicon_name_ok(const char *name);

/* Starts the worker when it is not running: requests go through the HTTP
** proxy on 127.0.0.1:proxy_port (the web door that tunnels CONNECT for
** ".luma" hosts into the DANE proxy: webproxy_status's pac_port) and the
** TLS inside is checked against the PEM root in ca_file (the front door's
** ca_root_cert_path). 1 when running (also when it already was); 0 when the port or
** file is unusable or the thread cannot start. Cheap to call every frame. */
int favicon_boot(int proxy_port, const char *ca_file);

/* The state of a name's icon, queuing it when it is new (or failed at
** least FAVICON_RETRY_SECONDS ago). For FAVICON_READY the pixels (RGBA, top
** row first, owned by the fetcher), width and height go to the outputs
** that are not null. 0 when the name is not valid, the fetcher is not
** running, or the cache is full of recently queried names. */
int favicon_query(const char *name, const uint8_t **pixels, int *width, int *height);

/* Stops the worker (a transfer in hand is abandoned), joins it and frees
** every entry: pixels handed out are invalid from here on. A later
** favicon_boot starts afresh. */
void favicon_stop(void);

/* Names in the cache (0 when stopped). */
int favicon_count(void);

/* For tests: the clock in seconds that entries are timed by (null: the
** monotonic clock), and plain HTTP inside the tunnel instead of TLS, so a
** stand-in proxy needs no certificates. Set before favicon_boot. */
void favicon_set_clock(int64_t (*now)(void));
void favicon_set_plain_for_tests(int on);

#endif
