/*
** Where a `.luma` site is and which key it must present: the A record and the
** `_443._tcp` TLSA record its owner published, read from the zone store while
** the chain says the name is owned, and the rule for which addresses the
** proxy may connect to at all.
*/
#ifndef LUMANET_TLS_ORIGIN_H
#define LUMANET_TLS_ORIGIN_H

#include <cstddef>
#include <cstdint>

#include "dns/zone.h"

enum { ORIGIN_PIN_MAX = 64 };

struct dane_origin {
  char address[64];
  int port;
  uint8_t usage, selector, matching_type;
  uint8_t pin[ORIGIN_PIN_MAX];
  int pin_len;
};

struct resolver;

resolver *resolver_open(const char *tld, const char *store_path, const char *chain_path, char *why, size_t why_size);
void resolver_close(resolver *r);
void resolver_sync(resolver *r, int64_t *height, int64_t *peer_height);
/* Whether a lease whose expiry is behind the wall clock counts as lapsed
** even while the chain's own clock says it runs (default on). Off only for
** regtest chains, whose blocks carry whatever time their generator chose. */
void resolver_set_wall_clock(resolver *r, int on);
/* 1 with the origin, 0 when the host has no usable origin. Takes the port
** from LUMANET_ORIGIN_PORT when that is a number 1-65535. */
int resolver_resolve(const char *host, dane_origin *out, void *resolver_ctx);

int origin_split(const char *host, const char *tld, char *apex_out, size_t apex_size, char *sub_out, size_t sub_size);
int origin_from_zone(const zone_set *zone, const char *sub, const char *tld, dane_origin *out);

/* The test hook's port, 0 when unset or out of range. */
int origin_port_override(void);
/* Where the interface addresses come from: getifaddrs unless a test puts
** another lister in (NULL puts getifaddrs back). A lister that fails makes
** every address "possibly local", which origin_addr_allowed refuses. */
struct ifaddrs;
typedef int (*origin_iflist_fn)(struct ifaddrs **list);
void origin_set_iflist(origin_iflist_fn fn);
/* What kind of special-purpose address this is (IPv4 or IPv6 text): a range
** of the IANA special-purpose registries, multicast, IPv6 outside global
** unicast, an address of one of this machine's interfaces (or any address
** while those cannot be listed); NULL for an
** ordinary public address. Unparsable text counts as special. */
const char *origin_addr_special(const char *address);
/* 1 when the proxy may connect to address:port: an IPv4 address that is not
** special (above); loopback only while the test hook is set, and never to
** one of the ports in own_ports (count entries, 0 ends early). 0 with a
** reason. */
int origin_addr_allowed(const char *address, int port, const int *own_ports, int count, char *why, size_t why_size);

#endif
