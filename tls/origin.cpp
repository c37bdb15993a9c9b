/*
** Origin resolution (see origin.h). The resolver owns one zone store and one
** chain database connection and lets one thread at a time use them.
*/
#include "tls/origin.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "dns/dns_chain.h"
#include "dns/dns_state.h"
#include "core/reason.h"

struct resolver {
  char tld[16];
  sp_state *st;
  dns_chain *chain; /* NULL until the indexer has made the chain database */
  std::string chain_path;
  sp_oracle oracle; /* the chain oracle of answers (see dns_chain.h) */
  int wall_clock;
  std::mutex mu;
};

/* The chain database appears with the first sync pass, which may come after
** the proxy started: until then every name reads as not owned. Called with
** the lock held. */
static bool chain_ready(resolver *r) {
  if (r->chain) return true;
  char err[192];
  r->chain = dns_chain_open(r->chain_path.c_str(), err, sizeof err);
  if (r->chain) dns_chain_answer_oracle(&r->oracle, r->chain, r->wall_clock);
  return r->chain != nullptr;
}

resolver *resolver_open(const char *tld, const char *store_path, const char *chain_path, char *why, size_t why_size) {
  if (!tld || strlen(tld) > 15) {
    why_fail(why, why_size, "bad top-level domain");
    return nullptr;
  }
  if (!chain_path) {
    why_fail(why, why_size, "no chain database");
    return nullptr;
  }
  sp_state *st = dns_state_open(store_path);
  if (!st) {
    why_fail(why, why_size, "cannot open the zone store %s", store_path);
    return nullptr;
  }
  resolver *r = new resolver;
  snprintf(r->tld, sizeof r->tld, "%s", tld);
  r->st = st;
  r->chain = nullptr;
  r->wall_clock = 1;
  r->chain_path = chain_path;
  chain_ready(r);
  return r;
}

void resolver_close(resolver *r) {
  if (!r) return;
  sp_state_close(r->st);
  dns_chain_close(r->chain);
  delete r;
}

void resolver_sync(resolver *r, int64_t *height, int64_t *peer_height) {
  *height = 0, *peer_height = 0;
  if (!r) return;
  std::lock_guard<std::mutex> l(r->mu);
  if (chain_ready(r)) dns_chain_sync(r->chain, height, peer_height);
}

void resolver_set_wall_clock(resolver *r, int on) {
  if (!r) return;
  std::lock_guard<std::mutex> l(r->mu);
  r->wall_clock = on != 0;
  if (r->chain) dns_chain_answer_oracle(&r->oracle, r->chain, r->wall_clock);
}

int origin_port_override(void) {
  const char *e = getenv("LUMANET_ORIGIN_PORT");
  if (!e || !*e) return 0;
  char *end = nullptr;
  long v = strtol(e, &end, 10);
  return (*end == 0 && v >= 1 && v <= 65535) ? (int)v : 0;
}

int origin_split(const char *host, const char *tld, char *apex_out, size_t apex_size, char *sub_out,
                 size_t sub_size) {
  size_t n = strlen(host), t = strlen(tld);
  if (n < t + 2 || host[n - t - 1] != '.' || strcasecmp(host + n - t, tld) != 0) return 0;
  size_t before = n - t - 1;
  if (before > 255) return 0;
  size_t dot = before;
  while (dot > 0 && host[dot - 1] != '.') dot--;
  size_t apex_len = before - dot;
  if (apex_len == 0 || apex_len >= apex_size) return 0;
  memcpy(apex_out, host + dot, apex_len);
  apex_out[apex_len] = 0;
  size_t sub_len = dot ? dot - 1 : 0;
  if (sub_len >= sub_size) return 0;
  memcpy(sub_out, host, sub_len);
  sub_out[sub_len] = 0;
  return 1;
}

namespace {

const zone_rec *find_rec(const zone_set *z, const char *label, uint16_t type) {
  for (int i = 0; i < z->count; i++)
    if (z->recs[i].type == type && strcasecmp(z->recs[i].label, label) == 0) return &z->recs[i];
  return nullptr;
}

/* Maps a CNAME target back to a label of this zone; 0 when it leaves it. */
int cname_label(const zone_set *z, const char *tld, const zone_rec *rec, char *label, size_t label_size) {
  char target[300];
  size_t used = 0;
  if (!zone_name_from_wire(rec->rdata, rec->rdata_len, &used, target, sizeof target)) return 0;
  size_t tl = strlen(target);
  if (tl && target[tl - 1] == '.') target[--tl] = 0;
  if (tl == 0) return 0;
  if (!strchr(target, '.')) return snprintf(label, label_size, "%s", target) < (int)label_size;
  char apex[200];
  snprintf(apex, sizeof apex, "%s.%s", z->name, tld);
  size_t al = strlen(apex);
  if (strcasecmp(target, apex) == 0) return label[0] = 0, 1;
  if (tl > al + 1 && target[tl - al - 1] == '.' && strcasecmp(target + tl - al, apex) == 0) {
    size_t k = tl - al - 1;
    if (k > 127 || k >= label_size) return 0;
    memcpy(label, target, k);
    label[k] = 0;
    return 1;
  }
  return 0;
}

} // namespace

int origin_from_zone(const zone_set *zone, const char *sub, const char *tld, dane_origin *out) {
  char label[128];
  snprintf(label, sizeof label, "%s", sub);
  for (int step = 0; step < 5; step++) {
    const zone_rec *a = find_rec(zone, label, ZONE_T_A);
    if (a) {
      if (a->rdata_len != 4) return 0;
      char tl[160];
      if (sub[0])
        snprintf(tl, sizeof tl, "_443._tcp.%s", sub);
      else
        snprintf(tl, sizeof tl, "_443._tcp");
      const zone_rec *t = find_rec(zone, tl, ZONE_T_TLSA);
      if (!t || t->rdata_len < 4 || t->rdata_len - 3 > ORIGIN_PIN_MAX) return 0;
      memset(out, 0, sizeof *out);
      snprintf(out->address, sizeof out->address, "%u.%u.%u.%u", a->rdata[0], a->rdata[1], a->rdata[2], a->rdata[3]);
      out->port = 443;
      out->usage = t->rdata[0], out->selector = t->rdata[1], out->matching_type = t->rdata[2];
      out->pin_len = t->rdata_len - 3;
      memcpy(out->pin, t->rdata + 3, (size_t)out->pin_len);
      return 1;
    }
    const zone_rec *c = find_rec(zone, label, ZONE_T_CNAME);
    if (!c || !cname_label(zone, tld, c, label, sizeof label)) return 0;
  }
  return 0;
}

int resolver_resolve(const char *host, dane_origin *out, void *resolver_ctx) {
  resolver *r = (resolver *)resolver_ctx;
  char apex[64], sub[256];
  if (!r || !host || !origin_split(host, r->tld, apex, sizeof apex, sub, sizeof sub)) return 0;
  for (char *p = apex; *p; p++) *p = (char)((*p >= 'A' && *p <= 'Z') ? *p - 'A' + 'a' : *p);
  for (char *p = sub; *p; p++) *p = (char)((*p >= 'A' && *p <= 'Z') ? *p - 'A' + 'a' : *p);
  std::unique_ptr<zone_set> z(new zone_set);
  int ok = 0;
  {
    std::lock_guard<std::mutex> l(r->mu);
    uint8_t owner[20];
    /* dns_state_zone serves rows only while the chain's owner is the one
    ** they were admitted under; the oracle of answers holds the lease to the
    ** wall clock too, so a lapsed lease never answers, even on a stalled
    ** chain and when no operation has arrived since. */
    if (chain_ready(r) && r->oracle.owner(r->oracle.ctx, apex, owner) == 1 &&
        dns_state_zone(r->st, &r->oracle, apex, z.get()) > 0)
      ok = origin_from_zone(z.get(), sub, r->tld, out);
  }
  if (ok) {
    int port = origin_port_override();
    if (port) out->port = port;
  }
  return ok;
}

namespace {

/* The special-purpose address registries (IPv4 and IPv6, as IANA keeps
** them), multicast, and everything outside global unicast in IPv6. None of
** them is a public web site: a published record that points there would
** make the proxy reach into this machine, its network, or a range the
** install itself uses (198.18.53.53 on the resolver's link). */
struct special_v4 {
  uint32_t net;
  int bits;
  const char *what;
};
const special_v4 SPECIAL_V4[] = {
    {0x00000000, 8, "\"this network\""},        {0x0a000000, 8, "private"},
    {0x64400000, 10, "carrier-grade NAT"},      {0x7f000000, 8, "loopback"},
    {0xa9fe0000, 16, "link-local"},             {0xac100000, 12, "private"},
    {0xc0000000, 24, "IETF protocol assignment"}, {0xc0000200, 24, "documentation"},
    {0xc01fc400, 24, "AS112"},                  {0xc034c100, 24, "AMT"},
    {0xc0586300, 24, "6to4 relay anycast"},     {0xc0a80000, 16, "private"},
    {0xc0af3000, 24, "AS112 delegation"},       {0xc6120000, 15, "benchmarking"},
    {0xc6336400, 24, "documentation"},          {0xcb007100, 24, "documentation"},
    {0xe0000000, 4, "multicast"},               {0xf0000000, 4, "reserved"},
};

struct special_v6 {
  uint8_t net[16];
  int bits;
  const char *what;
};
const special_v6 SPECIAL_V6[] = {
    {{0}, 128, "unspecified"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, "loopback"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, "IPv4-mapped"},
    {{0, 0x64, 0xff, 0x9b}, 96, "IPv4/IPv6 translation"},
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48, "IPv4/IPv6 translation"},
    {{0x01, 0x00}, 64, "discard-only"},
    {{0x01, 0x00, 0, 0, 0, 0, 0, 1}, 64, "dummy prefix"},
    {{0x20, 0x01, 0x00, 0x00}, 23, "IETF protocol assignment"},
    {{0x20, 0x01, 0x0d, 0xb8}, 32, "documentation"},
    {{0x20, 0x02}, 16, "6to4"},
    {{0x26, 0x20, 0x00, 0x4f, 0x80, 0x00}, 48, "AS112"},
    {{0x3f, 0xff}, 20, "documentation"},
    {{0x5f, 0x00}, 16, "segment routing"},
    {{0xfc}, 7, "unique-local"},
    {{0xfe, 0x80}, 10, "link-local"},
    {{0xfe, 0xc0}, 10, "site-local"},
    {{0xff}, 8, "multicast"},
};

bool prefix_match(const uint8_t *a, const uint8_t *net, int bits) {
  for (int i = 0; bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : (uint8_t)(0xff << (8 - bits));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

std::atomic<origin_iflist_fn> g_iflist{getifaddrs};

/* What origin_addr_special says when the interfaces cannot be listed (a
** sandbox without netlink, say): such an address may well be this
** machine's own, so it is refused, never taken as remote. */
const char IFLIST_FAILED[] = "possibly local";

/* 1 when addr is an address of one of this machine's interfaces (read
** afresh each time: links come and go), 0 when not, -1 when the list cannot
** be had. */
int local_interface(int family, const void *addr) {
  ifaddrs *list = nullptr;
  if (g_iflist.load()(&list) != 0) return -1;
  int hit = 0;
  for (ifaddrs *i = list; i && !hit; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
    if (family == AF_INET)
      hit = memcmp(&((sockaddr_in *)i->ifa_addr)->sin_addr, addr, 4) == 0;
    else
      hit = memcmp(&((sockaddr_in6 *)i->ifa_addr)->sin6_addr, addr, 16) == 0;
  }
  freeifaddrs(list);
  return hit;
}

const char *interface_verdict(int family, const void *addr) {
  int r = local_interface(family, addr);
  return r < 0 ? IFLIST_FAILED : r ? "local interface" : nullptr;
}

} // namespace

void origin_set_iflist(origin_iflist_fn fn) { g_iflist.store(fn ? fn : getifaddrs); }

const char *origin_addr_special(const char *address) {
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, address, &a4) == 1) {
    uint32_t v = ntohl(a4.s_addr);
    if (v == 0xffffffffu) return "broadcast";
    for (const special_v4 &s : SPECIAL_V4)
      if (((v ^ s.net) >> (32 - s.bits)) == 0) return s.what;
    return interface_verdict(AF_INET, &a4);
  }
  if (inet_pton(AF_INET6, address, &a6) == 1) {
    for (const special_v6 &s : SPECIAL_V6)
      if (prefix_match(a6.s6_addr, s.net, s.bits)) return s.what;
    if ((a6.s6_addr[0] & 0xe0) != 0x20) return "reserved";
    return interface_verdict(AF_INET6, &a6);
  }
  return "unparsable";
}

int origin_addr_allowed(const char *address, int port, const int *own_ports, int count, char *why,
                        size_t why_size) {
  in_addr a;
  if (inet_pton(AF_INET, address, &a) != 1) return why_fail(why, why_size, "origin address %s is not IPv4", address);
  int loopback = (ntohl(a.s_addr) >> 24) == 127;
  if (loopback) {
    if (!origin_port_override())
      return why_fail(why, why_size, "origin address %s is a loopback address (refused)", address);
    for (int i = 0; i < count; i++)
      if (own_ports[i] > 0 && own_ports[i] == port)
        return why_fail(why, why_size, "origin %s:%d is this proxy's own port (refused)", address, port);
    return 1;
  }
  const char *what = origin_addr_special(address);
  if (what == IFLIST_FAILED)
    return why_fail(why, why_size,
                    "origin address %s cannot be checked against this machine's interfaces (listing them failed; "
                    "refused)",
                    address);
  if (what) return why_fail(why, why_size, "origin address %s is a %s address (refused)", address, what);
  return 1;
}
