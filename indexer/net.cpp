/*
** Wire frames and socket helpers over the dnet_ shim.
**
** A receiver refuses a frame whose magic is not its coin's or whose length
** is above 32 MiB: the stream cannot be resynchronised, so the caller closes
** the connection. A frame whose checksum fails is read whole and dropped.
** Payload memory grows with the bytes that actually arrive, never with what
** a header merely claims.
*/
#include "indexer/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/bytes.h"
#include "core/sha256.h"
#include "indexer/node.h"
#include "core/win_compat.h"

static int64_t now_s() { return (int64_t)time(nullptr); }

/* ---- Process-wide values -------------------------------------------------- */

uint64_t net_nonce(void) {
  // Drawn once on first use and then fixed, so each version message this process sends carries the
  // same number. Zero is replaced by the clock with its lowest bit set, which cannot be zero.
  static const uint64_t nonce = [] {
    uint64_t n = 0;
    if (getentropy(&n, sizeof n) != 0 || n == 0) n = (uint64_t)now_s() | 1;
    return n;
  }();
  return nonce;
}

static std::mutex g_external_lock;
// Room for the longest IPv4 "ip:port" text: 15 characters, a colon, 5 digits and the terminator
// make 22. net_external_set cuts anything longer. Guarded by g_external_lock.
static char g_external[22];

void net_external_get(char *out, size_t size) {
  std::lock_guard<std::mutex> hold(g_external_lock);
  snprintf(out, size, "%s", g_external);
}

void net_external_set(const char *addr) {
  std::lock_guard<std::mutex> hold(g_external_lock);
  snprintf(g_external, sizeof g_external, "%s", addr);
}

/* ---- Local address ---------------------------------------------------------- */

static std::mutex g_bind_lock;
static std::string g_bind;
// Set once g_bind is decided, by net_set_bind or by the first net_bind. An empty g_bind is a valid
// choice (no local address), so emptiness cannot serve as the mark.
static bool g_bind_read = false;

// Call before the first net_bind to override LUMANET_BIND, and before other threads start: a later
// assignment could invalidate the pointer net_bind has handed out. Null means no local address.
void net_set_bind(const char *addr) {
  std::lock_guard<std::mutex> hold(g_bind_lock);
  g_bind = addr ? addr : "";
  g_bind_read = true;
}

const char *net_bind(void) {
  std::lock_guard<std::mutex> hold(g_bind_lock);
  if (!g_bind_read) {
    const char *env = getenv("LUMANET_BIND");
    g_bind = env ? env : "";
    g_bind_read = true;
  }
  return g_bind.c_str(); /* stable: set once before the node's threads start */
}

int net_loopback_peers(void) { return strncmp(net_bind(), "127.", 4) == 0; }

int net_socket_for(int family) {
  int s = dnet_socket(family, SOCK_STREAM, 0);
  const char *b = net_bind();
  // Only IPv4 sockets take the local address. The port in the zeroed sockaddr stays 0, so the
  // system picks a free one for each connection.
  if (s >= 0 && family == AF_INET && b[0]) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, b, &a.sin_addr) == 1 && bind(s, (sockaddr *)&a, sizeof a) != 0) {
      dnet_close(s);
      return -1;
    }
  }
  return s;
}

/* ---- Sockets --------------------------------------------------------------- */

static int wait_io(int s, short events, int timeout_ms) {
  pollfd p = {s, events, 0};
  // A hang-up or error counts as ready, so the read or SO_ERROR query that follows reports the
  // failure at once instead of after the time-out.
  return dnet_poll(&p, 1, timeout_ms) == 1 && (p.revents & (events | POLLHUP | POLLERR));
}

int net_connect(const char *host, uint16_t port) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  char service[8];
  snprintf(service, sizeof service, "%u", (unsigned)port);
  addrinfo *res = nullptr;
  if (dnet_getaddrinfo(host, service, &hints, &res) != 0) return -1;
  int out = -1;
  // Tries the resolved addresses in turn until one connects. Each may take 5 s, so three dead ones
  // can take 15 s; the stop flag is looked at between attempts, not during one.
  for (addrinfo *a = res; a && out < 0 && !idx_sync_stop.load(); a = a->ai_next) {
    int s = net_socket_for(a->ai_family);
    if (s < 0) continue;
    dnet_fcntl(s, DNET_F_SETFL, DNET_O_NONBLOCK);
    int r = dnet_connect(s, a->ai_addr, (socklen_t)a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS && wait_io(s, POLLOUT, 5000)) {
      // A socket polls writable when its connect has failed too, so only SO_ERROR tells the two
      // outcomes apart.
      int err = 0;
      socklen_t len = sizeof err;
      r = dnet_getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
    }
    if (r == 0) {
      // Back to blocking mode: write_all takes any result of zero or less as failure and would
      // give up on a full send buffer otherwise.
      dnet_fcntl(s, DNET_F_SETFL, 0);
      out = s;
    } else {
      dnet_close(s);
    }
  }
  dnet_freeaddrinfo(res);
  return out;
}

static int write_all(int s, const uint8_t *p, size_t n) {
  while (n) {
    // A write may take only part of the bytes, so the loop goes on from where it stopped. After a
    // failure the peer may hold half a frame, and the connection cannot carry another.
    long w = dnet_write(s, p, n);
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

void net_frame_append(std::vector<uint8_t> *out, const uint8_t magic[4], const char *command, const uint8_t *payload,
                      size_t len) {
  size_t at = out->size();
  // Appends, so several frames can be gathered in one buffer. The resize may move the storage, so
  // payload must not point into *out. It may be null only when len is 0.
  out->resize(at + NET_HEADER_SIZE + len, 0);
  uint8_t *f = out->data() + at;
  memcpy(f, magic, 4);
  // strncpy fills the rest of the 12 bytes with zeros, as the header needs; a command of exactly
  // 12 characters has no terminator.
  strncpy((char *)f + 4, command, 12);
  put_le32(f + 16, (uint32_t)len);
  uint8_t sum[32];
  idx_sha256d(payload ? payload : (const uint8_t *)"", payload ? len : 0, sum);
  memcpy(f + 20, sum, 4);
  if (len) memcpy(f + NET_HEADER_SIZE, payload, len);
}

int net_send(int s, const uint8_t magic[4], const char *command, const uint8_t *payload, size_t len) {
  /* Header and payload in one write: two writes meet the peer's delayed
  ** acknowledgement and stall every frame. */
  std::vector<uint8_t> f;
  net_frame_append(&f, magic, command, payload, len);
  return write_all(s, f.data(), f.size());
}

// Returns the bytes to consume, 0 when more must arrive first, or NET_FOREIGN. A frame with a bad
// checksum still returns its full size with sum_ok 0, so the caller can step over it.
long net_frame_split(const uint8_t *buf, size_t n, const uint8_t magic[4], size_t max, net_frame *f) {
  if (n < NET_HEADER_SIZE) return 0;
  uint32_t len = get_le32(buf + 16);
  // Judged before the wait for the payload, so an oversized claim is refused from the header
  // alone.
  if (memcmp(buf, magic, 4) != 0 || len > max) return NET_FOREIGN;
  if (n - NET_HEADER_SIZE < len) return 0;
  memcpy(f->command, buf + 4, 12);
  f->command[12] = 0;
  // Points into buf, not at a copy: it holds only until the caller moves or reuses that buffer.
  f->payload = buf + NET_HEADER_SIZE;
  f->len = len;
  uint8_t sum[32];
  idx_sha256d(f->payload, len, sum);
  f->sum_ok = memcmp(sum, buf + 20, 4) == 0;
  return (long)(NET_HEADER_SIZE + len);
}

/* Reads exactly n bytes; every read waits at most the time-out. */
static int read_exact(int s, uint8_t *p, size_t n, int timeout_ms) {
  while (n) {
    if (!wait_io(s, POLLIN, timeout_ms)) return 0;
    long r = dnet_read(s, p, n);
    if (r <= 0) return 0;
    p += r;
    n -= (size_t)r;
  }
  return 1;
}

// On 1 the caller frees *payload, which stays null for an empty message. 0 means time-out, closed
// stream or no memory. After NET_BAD_CHECKSUM the whole frame has been consumed, so the next read
// starts at a header; after NET_FOREIGN it does not.
int net_recv(int s, const uint8_t magic[4], net_header *h, uint8_t **payload, uint32_t *len, int timeout_ms) {
  *payload = nullptr;
  *len = 0;
  uint8_t raw[NET_HEADER_SIZE];
  if (!read_exact(s, raw, sizeof raw, timeout_ms)) return 0;
  memcpy(h->magic, raw, 4);
  memcpy(h->command, raw + 4, 12);
  h->command[12] = 0;
  h->length = get_le32(raw + 16);
  memcpy(h->checksum, raw + 20, 4);
  if (memcmp(raw, magic, 4) != 0 || h->length > NET_MAX_PAYLOAD) return NET_FOREIGN;
  std::vector<uint8_t> body;
  const size_t STEP = 1 << 16;
  while (body.size() < h->length) {
    // A length of 150000 is read as 65536, 65536 and 18928 bytes. A header that claims 32 MiB and
    // sends nothing more costs one 64 KiB step.
    size_t have = body.size(), want = std::min<size_t>(STEP, h->length - have);
    body.resize(have + want);
    if (!read_exact(s, body.data() + have, want, timeout_ms)) return 0;
  }
  uint8_t sum[32];
  idx_sha256d(body.data(), body.size(), sum);
  if (memcmp(sum, h->checksum, 4) != 0) return NET_BAD_CHECKSUM;
  if (!body.empty()) {
    *payload = (uint8_t *)malloc(body.size());
    if (!*payload) return 0;
    memcpy(*payload, body.data(), body.size());
  }
  *len = h->length;
  return 1;
}

static void sockaddr_text(const sockaddr *sa, char out[80]) {
  char ip[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    auto *in = (const sockaddr_in *)sa;
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto *in = (const sockaddr_in6 *)sa;
    inet_ntop(AF_INET6, &in->sin6_addr, ip, sizeof ip);
    port = ntohs(in->sin6_port);
  }
  // IPv6 gets no brackets, so the port is what follows the last colon. A family other than the two
  // gives "?:0".
  snprintf(out, 80, "%s:%u", ip, port);
}

void net_peer_str(int s, char out[80]) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(s, (sockaddr *)&ss, &len) != 0) {
    snprintf(out, 80, "?:0");
    return;
  }
  sockaddr_text((const sockaddr *)&ss, out);
}

int net_resolve_str(const char *host, char *out, size_t size) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (dnet_getaddrinfo(host, nullptr, &hints, &res) != 0) return 0;
  int ok = 0;
  for (addrinfo *a = res; a && !ok; a = a->ai_next) {
    const void *src = a->ai_family == AF_INET ? (const void *)&((sockaddr_in *)a->ai_addr)->sin_addr
                    : a->ai_family == AF_INET6 ? (const void *)&((sockaddr_in6 *)a->ai_addr)->sin6_addr
                                               : nullptr;
    // The first address that converts wins. A buffer too small for one makes inet_ntop fail, and
    // the next is tried.
    ok = src && inet_ntop(a->ai_family, src, out, (socklen_t)size) != nullptr;
  }
  dnet_freeaddrinfo(res);
  return ok;
}

int host_is_self(const char *host, const char *own) {
  char mine[80];
  // Without own, the address stored by net_external_set is compared. Its port is cut off below,
  // and an empty address matches nothing.
  if (own) snprintf(mine, sizeof mine, "%s", own);
  else net_external_get(mine, sizeof mine);
  char *colon = strrchr(mine, ':');
  if (colon) *colon = 0;
  if (!mine[0]) return 0;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (dnet_getaddrinfo(host, nullptr, &hints, &res) != 0) return 0;
  int self = 0;
  for (addrinfo *a = res; a && !self; a = a->ai_next) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &((sockaddr_in *)a->ai_addr)->sin_addr, ip, sizeof ip);
    // Texts are compared, so mine must be in the dotted form inet_ntop writes. One matching
    // address among those of the host is enough.
    self = strcmp(ip, mine) == 0;
  }
  dnet_freeaddrinfo(res);
  return self;
}

/* "a.b.c.d:port" into its four bytes and port. */
static int parse_ipv4_port(const char *addr, uint8_t ip[4], uint16_t *port) {
  const char *colon = strrchr(addr, ':');
  // Refuses a missing colon, an empty host and an empty port. The outputs are written only once
  // everything has parsed.
  if (!colon || colon == addr || !colon[1]) return 0;
  std::string host(addr, (size_t)(colon - addr));
  in_addr a;
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return 0;
  char *end;
  unsigned long p = strtoul(colon + 1, &end, 10);
  if (*end || p > 65535) return 0;
  memcpy(ip, &a, 4);
  *port = (uint16_t)p;
  return 1;
}

int addr_entry(uint8_t *buf, size_t *pos, size_t cap, const char *addr, uint64_t services, uint32_t time) {
  uint8_t ip[4];
  uint16_t port;
  // cap is compared with *pos first because the unsigned subtraction would wrap. On 0 neither buf
  // nor *pos has changed.
  if (!parse_ipv4_port(addr, ip, &port) || cap < *pos || cap - *pos < NET_ADDR_ENTRY) return 0;
  uint8_t *p = buf + *pos;
  put_le32(p, time);
  put_le64(p + 4, services);
  // Ten zero bytes and two 0xff form the IPv4-mapped IPv6 prefix, with the address at 24. The port
  // alone is big-endian: 8080 is stored as 0x1f 0x90.
  memset(p + 12, 0, 10);
  p[22] = p[23] = 0xff;
  memcpy(p + 24, ip, 4);
  p[28] = (uint8_t)(port >> 8);
  p[29] = (uint8_t)port;
  *pos += NET_ADDR_ENTRY;
  return 1;
}

/* Public IPv4 only: loopback, private and link-local ranges are not peers. */
static bool routable(const uint8_t ip[4]) {
  // Loopback peers count only when this node is itself bound to loopback.
  if (ip[0] == 127) return net_loopback_peers() != 0;
  if (ip[0] == 0 || ip[0] == 10) return false;
  // The mask covers second bytes 16 to 31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
  if (ip[0] == 172 && (ip[1] & 0xf0) == 16) return false;
  if (ip[0] == 192 && ip[1] == 168) return false;
  if (ip[0] == 169 && ip[1] == 254) return false;
  return true;
}

std::vector<net_addr> net_addrs_of(const uint8_t *payload, size_t len) {
  std::vector<net_addr> out;
  cur c = cur_make(payload, len);
  uint8_t first = cur_u8(&c);
  uint64_t count = first;
  // Counts below 0xfd fit the first byte; 0xfd announces a 16-bit count, capped at 1000. Wider
  // forms give an empty list.
  if (first == 0xfd) count = std::min<uint64_t>(cur_u16(&c), 1000);
  else if (first > 0xfd) return out;
  if (c.err) return out;
  // The bytes left bound the loop as well as the count, so a short payload yields the entries it
  // really holds. Skipped entries have already been consumed.
  for (uint64_t i = 0; i < count && cur_left(&c) >= NET_ADDR_ENTRY; i++) {
    const uint8_t *e = cur_bytes(&c, NET_ADDR_ENTRY);
    static const uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(e + 12, MAPPED, 12) != 0) continue;
    const uint8_t *ip = e + 24;
    uint16_t port = (uint16_t)(e[28] << 8 | e[29]);
    if (!routable(ip) || port == 0) continue;
    net_addr a;
    a.services = get_le64(e + 4);
    snprintf(a.text, sizeof a.text, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
    out.push_back(a);
  }
  return out;
}

/* ---- Messages --------------------------------------------------------------- */

void net_version_payload(std::vector<uint8_t> *out, uint64_t services, int64_t start_height) {
  out->clear();
  vec_le32(out, NET_PROTOCOL_VERSION);
  vec_le64(out, services);
  vec_le64(out, (uint64_t)now_s());
  // 4 + 8 + 8 + 52 puts the nonce at offset 72 and the agent's length at 80, the offsets
  // net_version_parse reads.
  vec_zero(out, 52); /* receiver and sender addresses */
  vec_le64(out, net_nonce());
  const char *agent = idx_sync_agent.load();
  size_t n = std::min<size_t>(strlen(agent), 100);
  vec_cs(out, n);
  vec_bytes(out, agent, n);
  vec_le32(out, (uint32_t)(int32_t)start_height);
  vec_u8(out, 1); /* relay */
}

void net_locator_payload(std::vector<uint8_t> *out, const std::vector<std::vector<uint8_t>> &hashes) {
  out->clear();
  vec_le32(out, NET_PROTOCOL_VERSION);
  vec_cs(out, hashes.size());
  // Every hash must hold at least 32 bytes, since the size of the inner vector is not looked at.
  for (const auto &h : hashes) vec_bytes(out, h.data(), 32);
  vec_zero(out, 32); /* no stop hash */
}

void net_version_parse(const uint8_t *p, size_t len, net_version_info *out) {
  // Fields the message is too short to carry stay zero, and each block below checks the length it
  // needs.
  memset(out, 0, sizeof *out);
  out->ok = len >= 12;
  if (len >= 12) out->services = get_le64(p + 4);
  if (len > 45) {
    static const uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The receiver address starts at 20 with 8 bytes of services, so its IP is at 28 and its port
    // ends at 45. This is our own address as the peer sees it.
    const uint8_t *ip = p + 28;
    if (memcmp(ip, MAPPED, 12) == 0 && ip[12] != 0 && ip[12] != 10 && ip[12] != 127)
      snprintf(out->receiver_ipv4, sizeof out->receiver_ipv4, "%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
  }
  if (len >= 80) {
    out->nonce = get_le64(p + 72);
    out->has_nonce = 1;
  }
  if (len <= 80) return;
  size_t pos = 80, n;
  uint8_t first = p[80];
  if (first < 0xfd) {
    n = first;
    pos = 81;
  } else if (first == 0xfd && len >= 83) {
    // The bytes fd 2c 01 give 0x2c + 0x100 = 300, and the text starts at 83.
    n = (size_t)(p[81] | p[82] << 8);
    pos = 83;
  } else {
    return; /* the agent stays unread */
  }
  size_t avail = len - pos, take = std::min(std::min(n, avail), sizeof out->agent - 1);
  memcpy(out->agent, p + pos, take);
  out->agent[take] = 0;
  // The height follows the agent's full stated length n, not the shortened copy. Testing n <=
  // avail first keeps the subtraction from wrapping; a negative height leaves 0.
  if (n <= avail && avail - n >= 4) {
    int32_t h = (int32_t)get_le32(p + pos + n);
    if (h > 0) out->start_height = h;
  }
}

void net_split_host(const char *entry, std::string *host, uint16_t *port, uint16_t def) {
  *host = entry;
  *port = def;
  const char *colon = strrchr(entry, ':');
  if (!colon || !colon[1] || strchr(entry, ':') != colon) return; /* none, or an IPv6 literal */
  // strtoul would accept a sign or leading blanks, so digits are checked first. Each early return
  // keeps the whole entry as host with the default port: "h:70000" stays whole, "h:8080" is split.
  for (const char *q = colon + 1; *q; q++)
    if (*q < '0' || *q > '9') return;
  unsigned long p = strtoul(colon + 1, nullptr, 10);
  if (p == 0 || p > 65535) return;
  host->assign(entry, (size_t)(colon - entry));
  *port = (uint16_t)p;
}
