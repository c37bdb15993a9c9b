/*
** The local resolver's endpoints and answer rules (see dnsd.h).
*/
#include "dns/dnsd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/dns_state.h"
#include "dns/sp/wire.h"
#include "dns/zone.h"
#include "core/win_compat.h"

/* What one name's zone answers from: read from the store, kept a short
** while. A query then costs no store read: an entry stands while no store
** handle of this process committed and for at most DNSD_CACHE_MS (what the
** chain says about the owner, and writers in other processes, are seen
** within that). */
struct dnsd_zone {
  int owned = 0;
  uint64_t commits = 0;
  int64_t read_ms = 0;
  std::vector<zone_rec> recs;
};

struct dnsd_cache {
  std::unordered_map<std::string, dnsd_zone> zones;
};

struct dnsd_tcp {
  int fd = -1;
  int64_t opened = 0, last = 0;
  std::vector<uint8_t> in, out;
  size_t out_off = 0;
};

namespace {

enum { UDP_MAX = 4096, TCP_ANSWER_CAP = 65536, UDP_LIMIT_PLAIN = 512 };

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int has_suffix_ci(const char *s, size_t n, const char *suf) {
  size_t k = strlen(suf);
  return n > k && strcasecmp(s + n - k, suf) == 0;
}

int label_eq(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

/* Adds the records at `label` that the query type asks for, owner `owner`.
** Returns how many matched (added or cut by truncation). */
int add_at(dns_resp *r, const dnsd_zone *z, const char *label, uint16_t qtype, const char *owner, int skip_a) {
  int matched = 0;
  for (const zone_rec &rec : z->recs) {
    if (!label_eq(rec.label, label)) continue;
    if (qtype != DNS_T_ANY && rec.type != qtype) continue;
    if (skip_a && rec.type == ZONE_T_A) continue;
    matched++;
    dns_resp_add(r, owner, rec.type, rec.ttl, rec.rdata, rec.rdata_len);
  }
  return matched;
}

const zone_rec *find_at(const dnsd_zone *z, const char *label, uint16_t type) {
  for (const zone_rec &rec : z->recs)
    if (rec.type == type && label_eq(rec.label, label)) return &rec;
  return nullptr;
}

/* A label with records, or one that exists only because labels below it
** do (an empty non-terminal): either way the name exists. */
int label_exists(const dnsd_zone *z, const char *label) {
  size_t n = strlen(label);
  for (const zone_rec &rec : z->recs) {
    const char *l = rec.label;
    if (label_eq(l, label)) return 1;
    size_t m = strlen(l);
    if (n == 0 && m) return 1; /* the apex exists when anything is below it */
    if (n && m > n + 1 && l[m - n - 1] == '.' && label_eq(l + m - n, label)) return 1;
  }
  return 0;
}

/* The label of a CNAME target inside this zone ("" for the apex); 0 when
** the target lies elsewhere. */
int target_label(const zone_rec *cn, const char *apex, const char *suffix, char *label, size_t cap, char *owner,
                 size_t owner_cap) {
  char t[300];
  size_t used;
  if (!zone_name_from_wire(cn->rdata, cn->rdata_len, &used, t, sizeof t)) return 0;
  size_t n = strlen(t);
  if (n && t[n - 1] == '.') t[--n] = 0;
  for (size_t i = 0; i < n; i++) t[i] = (char)(t[i] >= 'A' && t[i] <= 'Z' ? t[i] + 32 : t[i]);
  char zone[80];
  snprintf(zone, sizeof zone, "%s.%s", apex, suffix);
  size_t zl = strlen(zone);
  snprintf(owner, owner_cap, "%s", t);
  if (n == zl && strcmp(t, zone) == 0) {
    label[0] = 0;
    return 1;
  }
  if (n > zl + 1 && t[n - zl - 1] == '.' && strcmp(t + n - zl, zone) == 0 && n - zl - 1 < cap) {
    memcpy(label, t, n - zl - 1);
    label[n - zl - 1] = 0;
    return 1;
  }
  return 0;
}

/* The name's zone, from the cache or read afresh. */
const dnsd_zone *zone_of(dnsd_core *c, const char *apex) {
  if (!c->cache) c->cache = new dnsd_cache;
  if (!c->zone) c->zone = new zone_set;
  uint64_t commits = sp_state_commits();
  int64_t now = now_ms();
  auto &zones = c->cache->zones;
  auto it = zones.find(apex);
  if (it != zones.end() && it->second.commits == commits && now - it->second.read_ms < DNSD_CACHE_MS) return &it->second;
  if (it == zones.end()) {
    if (zones.size() >= DNSD_CACHE_NAMES) zones.clear(); /* a flood of names: start over */
    it = zones.emplace(apex, dnsd_zone()).first;
  }
  dnsd_zone &z = it->second;
  z.commits = commits;
  z.read_ms = now;
  z.recs.clear();
  uint8_t owner20[20];
  z.owned = c->oracle.owner && c->oracle.owner(c->oracle.ctx, apex, owner20) == 1;
  if (z.owned && dns_state_zone(c->store, &c->oracle, apex, c->zone) > 0)
    z.recs.assign(c->zone->recs, c->zone->recs + c->zone->count);
  return &z;
}

/* The SOA of a negative answer, in the authority section, so that stub
** resolvers cache the answer (for its minimum, RFC 2308): the zone's own
** when it publishes one at its apex, else one made up for the zone (the
** name, or the suffix itself for names nobody owns). */
void add_soa(dns_resp *r, const char *zone, const dnsd_zone *z) {
  const zone_rec *own = z ? find_at(z, "", DNS_T_SOA) : nullptr;
  if (own) {
    dns_resp_add_auth(r, zone, DNS_T_SOA, own->ttl, own->rdata, own->rdata_len);
    return;
  }
  uint8_t rd[2 * 256 + 20];
  char rname[DNS_NAME_TEXT + 16];
  snprintf(rname, sizeof rname, "hostmaster.%s", zone);
  int a = dns_encode_name(rd, sizeof rd, zone);
  int b = a < 0 ? -1 : dns_encode_name(rd + a, sizeof rd - (size_t)a, rname);
  if (b < 0) return;
  const uint32_t times[5] = {1, 3600, 600, 86400, DNSD_NEG_TTL}; /* serial, refresh, retry, expire, minimum */
  uint8_t *p = rd + a + b;
  for (uint32_t t : times) *p++ = (uint8_t)(t >> 24), *p++ = (uint8_t)(t >> 16), *p++ = (uint8_t)(t >> 8), *p++ = (uint8_t)t;
  dns_resp_add_auth(r, zone, DNS_T_SOA, DNSD_NEG_TTL, rd, (size_t)(p - rd));
}

/* The zone part of the answer; returns the rcode (a non-zero one restarts
** the response without records). `zone` gets the zone a negative answer
** speaks for, `*zp` its records when it has an owner. */
int answer_zone(dnsd_core *c, const dns_query *q, dns_resp *r, size_t limit, uint8_t *out, size_t cap, char *zone,
                const dnsd_zone **zp) {
  if (q->qclass != DNS_C_IN) return DNS_RC_REFUSED;
  size_t n = strlen(q->name), sl = strlen(c->suffix);
  char dotsuf[40];
  snprintf(dotsuf, sizeof dotsuf, ".%s", c->suffix);
  if (!has_suffix_ci(q->name, n, dotsuf)) return DNS_RC_REFUSED;
  snprintf(zone, DNS_NAME_TEXT, "%s", c->suffix);
  char base[DNS_NAME_TEXT];
  memcpy(base, q->name, n - sl - 1);
  base[n - sl - 1] = 0;
  char *dot = strrchr(base, '.');
  const char *apex = dot ? dot + 1 : base;
  char sub[200] = "";
  if (dot) {
    size_t k = (size_t)(dot - base);
    if (k > 191) return DNS_RC_NXDOMAIN;
    memcpy(sub, base, k);
    sub[k] = 0;
  }
  if (!sp_name_valid(apex, strlen(apex))) return DNS_RC_NXDOMAIN;
  const dnsd_zone *z = zone_of(c, apex);
  if (!z->owned) return DNS_RC_NXDOMAIN;
  snprintf(zone, DNS_NAME_TEXT, "%s.%s", apex, c->suffix);
  *zp = z;
  dns_resp_begin(r, out, cap, q, DNS_RC_OK);
  dns_resp_set_limit(r, limit);
  if (c->redirect && (q->qtype == ZONE_T_A || q->qtype == DNS_T_ANY)) {
    char pin[DNS_NAME_TEXT];
    if (sub[0]) snprintf(pin, sizeof pin, "_443._tcp.%s", sub);
    else snprintf(pin, sizeof pin, "_443._tcp");
    if (find_at(z, pin, ZONE_T_TLSA)) {
      if (q->qtype == DNS_T_ANY) add_at(r, z, sub, DNS_T_ANY, q->name, 1);
      dns_resp_add(r, q->name, ZONE_T_A, 60, c->redirect_ip, 4);
      return DNS_RC_OK;
    }
  }
  if (add_at(r, z, sub, q->qtype, q->name, 0)) return DNS_RC_OK;
  /* Follow a CNAME while it stays in this zone, appending the target's
  ** records as a resolver expects them. A chain that comes back to a label
  ** it has passed (a loop the owner published, a -> b -> a or a -> a) ends
  ** with the record that closes it: each record once, and the client's own
  ** resolver sees the loop for what it is. */
  char seen[DNSD_CNAME_HOPS + 1][DNS_NAME_TEXT];
  int nseen = 0;
  char *label = seen[nseen++], owner[300];
  snprintf(label, DNS_NAME_TEXT, "%s", sub);
  snprintf(owner, sizeof owner, "%s", q->name);
  const zone_rec *cn = q->qtype == ZONE_T_CNAME ? nullptr : find_at(z, label, ZONE_T_CNAME);
  if (!cn) return label_exists(z, sub) ? DNS_RC_OK : DNS_RC_NXDOMAIN;
  while (cn && nseen <= DNSD_CNAME_HOPS) {
    dns_resp_add(r, owner, ZONE_T_CNAME, cn->ttl, cn->rdata, cn->rdata_len);
    label = seen[nseen];
    if (!target_label(cn, apex, c->suffix, label, DNS_NAME_TEXT, owner, sizeof owner)) break;
    int again = 0;
    for (int i = 0; i < nseen && !again; i++) again = label_eq(seen[i], label);
    if (again) break;
    nseen++;
    if (add_at(r, z, label, q->qtype, owner, 0)) break;
    cn = find_at(z, label, ZONE_T_CNAME);
  }
  return DNS_RC_OK;
}

/* ---- sockets ------------------------------------------------------------ */

void client_close(dnsd_tcp *t) {
  if (t->fd >= 0) dnet_close(t->fd);
  t->fd = -1;
  t->in.clear();
  t->out.clear();
  t->out_off = 0;
}

/* Datagrams are taken and answered in batches (one system call each way
** per batch): a loaded resolver spends its time in the kernel, not in the
** answer rules. */
int serve_udp(dnsd_core *c) {
  enum { BATCH = 32 };
  /* On the heap, made by the first call on a thread: static thread-local
  ** storage is paid by every thread of the process, not only this one. */
  struct batch {
    uint8_t in[BATCH][UDP_MAX], out[BATCH][UDP_MAX];
  };
  static thread_local std::unique_ptr<batch> mem;
  if (!mem) mem.reset(new (std::nothrow) batch);
  if (!mem) return 0;
  uint8_t(&in)[BATCH][UDP_MAX] = mem->in;
  uint8_t(&out)[BATCH][UDP_MAX] = mem->out;
  dnet_dgram rx[BATCH], tx[BATCH];
  int sent = 0;
  for (int taken = 0; taken < DNSD_UDP_BURST;) {
    for (int i = 0; i < BATCH; i++) rx[i].buf = in[i], rx[i].cap = sizeof in[i];
    int n = dnet_recv_batch(c->udp, rx, BATCH);
    if (n <= 0) break;
    taken += n;
    int k = 0;
    for (int i = 0; i < n; i++) {
      dns_query q;
      if (dns_parse_query(in[i], rx[i].len, &q) != 0) continue;
      size_t len = dnsd_core_answer(c, &q, out[k], sizeof out[k], 0);
      if (!len) continue;
      tx[k].buf = out[k];
      tx[k].len = len;
      tx[k].peer = rx[i].peer;
      tx[k].peer_len = rx[i].peer_len;
      k++;
    }
    /* A full send buffer loses the rest of the batch, as it would lose
    ** single datagrams: the clients ask again. */
    int m = k ? dnet_send_batch(c->udp, tx, k) : 0;
    if (m > 0) sent += m;
    if (n < BATCH) break;
  }
  return sent;
}

/* A full table makes room: the client that has been quiet longest (the
** one that has received least, among equals) gives way to the newcomer.
** Slow clients that hold their connections open cannot keep the resolver
** from everyone else; a client that is being answered is busy, not quiet. */
dnsd_tcp *make_room(dnsd_core *c) {
  dnsd_tcp *victim = nullptr;
  for (int i = 0; i < DNSD_TCP_MAX; i++) {
    dnsd_tcp *t = &c->clients[i];
    if (t->fd < 0) return t;
    if (!victim || t->last < victim->last || (t->last == victim->last && t->in.size() < victim->in.size())) victim = t;
  }
  client_close(victim);
  return victim;
}

void accept_clients(dnsd_core *c, int64_t now) {
  for (;;) {
    int s = dnet_accept(c->tcp, nullptr, nullptr);
    if (s < 0) return;
    dnsd_tcp *slot = make_room(c);
    dnet_fcntl(s, DNET_F_SETFL, dnet_fcntl(s, DNET_F_GETFL, 0) | DNET_O_NONBLOCK);
    slot->fd = s;
    slot->opened = slot->last = now;
    slot->in.reserve(512);
  }
}

/* Answers every complete framed query in the client's buffer. 0 when the
** client is to be closed. */
int client_answer(dnsd_core *c, dnsd_tcp *t, int *sent) {
  static thread_local std::unique_ptr<uint8_t[]> mem; /* heap: see serve_udp */
  if (!mem) mem.reset(new (std::nothrow) uint8_t[TCP_ANSWER_CAP]);
  if (!mem) return 0;
  uint8_t *ans = mem.get();
  size_t off = 0;
  int keep = 1;
  while (t->in.size() - off >= 2 && t->out.size() - t->out_off < DNSD_TCP_OUT_MAX) {
    size_t L = (size_t)t->in[off] << 8 | t->in[off + 1];
    if (L == 0) {
      keep = 0;
      break;
    }
    if (t->in.size() - off - 2 < L) break;
    dns_query q;
    size_t len = 0;
    if (dns_parse_query(t->in.data() + off + 2, L, &q) == 0) len = dnsd_core_answer(c, &q, ans, TCP_ANSWER_CAP, 1);
    off += 2 + L;
    if (!len) {
      keep = 0;
      break;
    }
    t->out.push_back((uint8_t)(len >> 8));
    t->out.push_back((uint8_t)len);
    t->out.insert(t->out.end(), ans, ans + len);
    (*sent)++;
  }
  t->in.erase(t->in.begin(), t->in.begin() + (long)off);
  return keep;
}

void client_io(dnsd_core *c, dnsd_tcp *t, short rev, int64_t now, int *sent) {
  if (rev & (POLLERR | POLLNVAL)) return client_close(t);
  if (rev & (POLLIN | POLLHUP)) {
    uint8_t buf[4096];
    for (;;) {
      if (t->in.size() >= 2 + 65535) break;
      size_t want = sizeof buf;
      if (want > 2 + 65535 - t->in.size()) want = 2 + 65535 - t->in.size();
      long n = dnet_read(t->fd, buf, want);
      if (n == 0) {
        /* The client is done sending; answers still owed are written first. */
        if (!client_answer(c, t, sent) || t->out.size() == t->out_off) return client_close(t);
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return client_close(t);
      }
      t->in.insert(t->in.end(), buf, buf + n);
      t->last = now;
      if (n < (long)want) break;
    }
    if (!client_answer(c, t, sent)) {
      if (t->out.size() == t->out_off) return client_close(t);
      t->in.clear();
      t->in.push_back(0), t->in.push_back(0); /* ends the client once written */
    }
  }
  while (t->out_off < t->out.size()) {
    long n = dnet_write_nb(t->fd, t->out.data() + t->out_off, t->out.size() - t->out_off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return client_close(t);
    }
    t->out_off += (size_t)n;
    t->last = now;
  }
  if (t->out_off == t->out.size()) {
    t->out.clear();
    t->out_off = 0;
    if (t->in.size() >= 2 && t->in[0] == 0 && t->in[1] == 0) return client_close(t);
  }
}

int open_socket(int type, const sockaddr_in *a, int reuse, int *fail) {
  int s = dnet_socket(AF_INET, type, 0);
  if (s < 0) {
    *fail = DNSD_BIND_ERROR;
    return -1;
  }
  if (reuse) {
    int one = 1;
    dnet_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (bind(s, (const sockaddr *)a, sizeof *a) != 0 || (type == SOCK_STREAM && listen(s, 16) != 0)) {
    int e = errno;
    *fail = e == EADDRINUSE ? DNSD_BIND_IN_USE : (e == EACCES || e == EPERM) ? DNSD_BIND_DENIED : DNSD_BIND_ERROR;
    dnet_close(s);
    errno = e;
    return -1;
  }
  dnet_fcntl(s, DNET_F_SETFL, dnet_fcntl(s, DNET_F_GETFL, 0) | DNET_O_NONBLOCK);
  return s;
}

const char *fail_text(int f) {
  return f == DNSD_BIND_IN_USE ? "in use" : f == DNSD_BIND_DENIED ? "permission denied (a low port needs privilege)" : "error";
}

}  // namespace

void dnsd_core_init(dnsd_core *c, sp_state *store, const sp_oracle *oracle, const char *suffix) {
  memset(c, 0, sizeof *c);
  c->store = store;
  if (oracle) c->oracle = *oracle;
  snprintf(c->suffix, sizeof c->suffix, "%s", suffix ? suffix : "luma");
  c->udp = c->tcp = -1;
  c->redirect_ip[0] = 127, c->redirect_ip[3] = 1;
}

int dnsd_core_bind(dnsd_core *c, const char *ipv4, int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  c->bind_fail = DNSD_BIND_OK;
  if (!ipv4 || inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) {
    fprintf(stderr, "dnsd: bad bind address '%s'\n", ipv4 ? ipv4 : "(null)");
    c->bind_fail = DNSD_BIND_ERROR;
    return -1;
  }
  /* Answers can be many times larger than queries: never offer them beyond
  ** this machine. */
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) {
    fprintf(stderr, "dnsd: refusing non-loopback bind address %s\n", ipv4);
    c->bind_fail = DNSD_BIND_NOT_LOOPBACK;
    return -1;
  }
  if (!c->clients) c->clients = new dnsd_tcp[DNSD_TCP_MAX];
  if (!c->zone) c->zone = new zone_set;
  if (!c->cache) c->cache = new dnsd_cache;
  /* No SO_REUSEADDR on UDP: another user could bind the same port and take
  ** the queries. */
  c->udp = open_socket(SOCK_DGRAM, &a, 0, &c->bind_fail);
  if (c->udp < 0) {
    fprintf(stderr, "dnsd: bind dns/udp %s:%d: %s (%s)\n", ipv4, port, strerror(errno), fail_text(c->bind_fail));
    return -1;
  }
  sockaddr_in got = {};
  socklen_t gl = sizeof got;
  if (getsockname(c->udp, (sockaddr *)&got, &gl) == 0) a.sin_port = got.sin_port;
  c->port = ntohs(a.sin_port);
  int tfail = 0;
  c->tcp = open_socket(SOCK_STREAM, &a, 1, &tfail);
  if (c->tcp < 0) fprintf(stderr, "dnsd: bind dns/tcp %s:%d: %s (%s); TCP off\n", ipv4, c->port, strerror(errno), fail_text(tfail));
  return 0;
}

size_t dnsd_core_answer(dnsd_core *c, const dns_query *q, uint8_t *out, size_t cap, int tcp) {
  if (q->flags & 0x8000) return 0; /* a response: answering it could loop two servers */
  size_t limit;
  if (tcp) limit = cap > 11 && q->edns ? cap - 11 : cap;
  else if (!q->edns) limit = UDP_LIMIT_PLAIN;
  else {
    size_t s = q->udp_size < 512 ? 512 : q->udp_size > (size_t)DNS_EDNS_SIZE ? (size_t)DNS_EDNS_SIZE : (size_t)q->udp_size;
    limit = s - 11;
  }
  if (limit > cap) limit = cap;
  dns_resp r;
  char zone[DNS_NAME_TEXT] = "";
  const dnsd_zone *z = nullptr;
  int rc;
  /* An EDNS version we do not speak is answered before anything else: the
  ** client retries with one we do (RFC 6891). */
  if (q->edns && q->edns_version > 0) rc = DNS_RC_BADVERS;
  else if (((q->flags >> 11) & 0xF) != 0) rc = DNS_RC_NOTIMP;
  else rc = answer_zone(c, q, &r, limit, out, cap, zone, &z);
  if (rc != DNS_RC_OK) {
    dns_resp_begin(&r, out, cap, q, rc);
    dns_resp_set_limit(&r, limit);
  } else if (!r.ok) {
    dns_resp_begin(&r, out, cap, q, DNS_RC_SERVFAIL);
  }
  int negative = rc == DNS_RC_NXDOMAIN || (rc == DNS_RC_OK && r.ok && r.ancount == 0 && !r.truncated);
  if (negative && zone[0]) add_soa(&r, zone, z);
  if (q->edns) dns_resp_add_opt(&r, DNS_EDNS_SIZE);
  return dns_resp_finish(&r);
}

int dnsd_poll_all(dnsd_core *const *cores, int n, int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<std::pair<int, int>> who; /* core, -2 udp / -1 listener / client index */
  int64_t now = now_ms();
  int64_t wake = now + timeout_ms;
  for (int k = 0; k < n; k++) {
    dnsd_core *c = cores[k];
    if (c->udp >= 0) fds.push_back({c->udp, POLLIN, 0}), who.push_back({k, -2});
    for (int i = 0; c->clients && i < DNSD_TCP_MAX; i++) {
      dnsd_tcp *t = &c->clients[i];
      if (t->fd < 0) continue;
      short ev = 0;
      if (t->out.size() - t->out_off < DNSD_TCP_OUT_MAX) ev |= POLLIN;
      if (t->out_off < t->out.size()) ev |= POLLOUT;
      fds.push_back({t->fd, ev, 0}), who.push_back({k, i});
      int64_t dl = std::min(t->last + DNSD_TCP_IDLE_MS, t->opened + DNSD_TCP_TOTAL_MS);
      if (dl < wake) wake = dl;
    }
    if (c->tcp >= 0) fds.push_back({c->tcp, POLLIN, 0}), who.push_back({k, -1});
  }
  int wait = (int)(wake > now ? wake - now : 0);
  int sent = 0;
  int ready = fds.empty() ? 0 : dnet_poll(fds.data(), fds.size(), wait);
  now = now_ms();
  for (size_t i = 0; ready > 0 && i < fds.size(); i++) {
    if (!fds[i].revents) continue;
    dnsd_core *c = cores[who[i].first];
    int w = who[i].second;
    if (w == -2) sent += serve_udp(c);
    else if (w == -1) accept_clients(c, now);
    else if (c->clients[w].fd == fds[i].fd) client_io(c, &c->clients[w], fds[i].revents, now, &sent);
  }
  for (int k = 0; k < n; k++) {
    dnsd_core *c = cores[k];
    for (int i = 0; c->clients && i < DNSD_TCP_MAX; i++) {
      dnsd_tcp *t = &c->clients[i];
      if (t->fd >= 0 && (now - t->last >= DNSD_TCP_IDLE_MS || now - t->opened >= DNSD_TCP_TOTAL_MS)) client_close(t);
    }
    c->served += (uint64_t)sent;
  }
  return sent;
}

int dnsd_core_poll(dnsd_core *c, int timeout_ms) { return dnsd_poll_all(&c, 1, timeout_ms); }

int dnsd_core_tcp_clients(const dnsd_core *c) {
  int n = 0;
  for (int i = 0; c->clients && i < DNSD_TCP_MAX; i++) n += c->clients[i].fd >= 0;
  return n;
}

void dnsd_core_close(dnsd_core *c) {
  for (int i = 0; c->clients && i < DNSD_TCP_MAX; i++) client_close(&c->clients[i]);
  delete[] c->clients;
  c->clients = nullptr;
  delete c->zone;
  c->zone = nullptr;
  delete c->cache;
  c->cache = nullptr;
  if (c->udp >= 0) dnet_close(c->udp);
  if (c->tcp >= 0) dnet_close(c->tcp);
  c->udp = c->tcp = -1;
}
