/*
** The local resolver: authoritative for one suffix (".luma") from the zone
** store, never recursing, on loopback only. One endpoint is a UDP socket and
** a TCP listener on one address and port; several endpoints are served from
** one poll, every ready socket drained, TCP clients multiplexed with idle
** and total deadlines and a cap, so one slow client never stops the others.
**
** Answer rules: a response (QR=1) is dropped; an opcode other than QUERY
** gets NOTIMP; a name outside the suffix or a class other than IN gets
** REFUSED; a name the chain does not own gets NXDOMAIN; a label with
** records but none of the asked type, or one that exists only below (an
** empty non-terminal), gets NOERROR with no data; a CNAME inside the zone is
** followed and its target's records appended (a loop ends with the record
** that closes it, each record once). Negative answers (NXDOMAIN,
** no data) carry the zone's SOA in the authority section so stub
** resolvers cache them; an EDNS version above 0 gets BADVERS. With the
** redirect on, A
** queries of a site that pinned its certificate (a "_443._tcp" TLSA) are
** answered with the loopback address so the browser reaches the local
** proxy.
*/
#ifndef LUMANET_DNS_DNSD_H
#define LUMANET_DNS_DNSD_H

#include <cstddef>
#include <cstdint>

#include "dns/dns_wire.h"
#include "dns/sp/state.h"

enum {
  DNSD_TCP_MAX = 32,           /* TCP clients per endpoint */
  DNSD_TCP_IDLE_MS = 5000,     /* no byte in or out for this long ends a client */
  DNSD_TCP_TOTAL_MS = 30000,   /* no client lives longer */
  DNSD_TCP_OUT_MAX = 1 << 18,  /* answers queued to one client before reading stops */
  DNSD_UDP_BURST = 256,        /* datagrams taken per wake-up per endpoint */
  DNSD_CNAME_HOPS = 8,
  DNSD_CACHE_MS = 250,         /* a zone read from the store answers this long at most */
  DNSD_CACHE_NAMES = 4096,     /* zones kept per endpoint */
  DNSD_NEG_TTL = 60,           /* how long a stub may keep a negative answer */
};

/* Why a bind failed, so the caller can tell privilege from a busy port. */
enum { DNSD_BIND_OK = 0, DNSD_BIND_ERROR = 1, DNSD_BIND_IN_USE = 2, DNSD_BIND_DENIED = 3, DNSD_BIND_NOT_LOOPBACK = 4 };

struct dnsd_tcp;
struct dnsd_cache;
struct zone_set;

struct dnsd_core {
  sp_state *store;
  sp_oracle oracle;
  char suffix[32];
  int redirect;
  uint8_t redirect_ip[4];
  int udp, tcp;
  int bind_fail; /* DNSD_BIND_* of the last bind */
  int port;      /* the bound port (the one chosen when 0 was asked) */
  dnsd_tcp *clients; /* DNSD_TCP_MAX slots, owned */
  zone_set *zone;    /* scratch, owned */
  dnsd_cache *cache; /* zones recently read, owned */
  uint64_t served;   /* answers sent */
};

/* Zeroes the endpoint and sets its store, oracle and suffix; redirect off. */
void dnsd_core_init(dnsd_core *c, sp_state *store, const sp_oracle *oracle, const char *suffix);
int dnsd_core_bind(dnsd_core *c, const char *ipv4, int port);
/* Waits up to timeout_ms for any of the endpoints and serves all that is
** ready. Number of answers sent. */
int dnsd_poll_all(dnsd_core *const *cores, int n, int timeout_ms);
int dnsd_core_poll(dnsd_core *c, int timeout_ms);
size_t dnsd_core_answer(dnsd_core *c, const dns_query *q, uint8_t *out, size_t cap, int tcp);
int dnsd_core_tcp_clients(const dnsd_core *c);
void dnsd_core_close(dnsd_core *c);

#endif
