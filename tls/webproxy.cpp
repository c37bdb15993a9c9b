/*
** The web proxy front door (see webproxy.h). One thread per listener, one
** detached thread per connection, each listener capped in connections;
** every thread watches the stop flag, and stop waits for all of them.
*/
#include "tls/webproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/reason.h"
#include "core/win_compat.h"
#include "dns/dns_chain.h"
#include "tls/ca.h"
#include "tls/dane.h"
#include "tls/origin.h"
#include "tls/proxy.h"
#include "tls/sscert.h"

namespace {

// RETRY_PASSES counts turns of the loop in pac_thread, not time: an idle turn lasts 500 ms, so 60
// of them are about 30 seconds, and less when connections keep waking the loop.
enum { PAC_IDLE_MS = 120000, PAC_RECV_MS = 5000, RETRY_PASSES = 60, PAC_FULL_BACKOFF_MS = 50 };

// The single state shared by all threads here. The root, resolver, address and ports are read by
// the threads without a lock: webproxy_start sets them before it starts a thread, and
// webproxy_stop frees them only after joining. The std::thread members must be joined before the
// object is destroyed, or the process terminates.
struct wp_state {
  std::mutex mu; /* the event record */
  uint64_t minted = 0, authenticated = 0, failed = 0;
  int count = 0;
  webproxy_event ev[WEBPROXY_EVENTS];

  std::mutex life; /* start and stop */
  bool running = false;
  std::atomic<int> stop{0};
  X509 *root = nullptr;
  EVP_PKEY *root_key = nullptr;
  resolver *res = nullptr;
  char listen[64] = "127.0.0.1";
  int port = 8443, https_port = 443, pac_port = 8444;
  int sock = -1, https_sock = -1, pac_sock = -1;
  std::atomic<int> https_held{0};
  int adopted_proxy = -1, adopted_pac = -1; /* from webproxy_adopt_listeners */
  char coin[16] = "lum";
  std::thread proxy_thr, https_thr, pac_thr;
  std::atomic<int> pac_active{0};
};
wp_state g_wp;

// Puts the newest event at index 0 and shifts the others down. When the record is full, n is
// WEBPROXY_EVENTS - 1, so the oldest entry is overwritten by the shift. A verdict of -1 marks an
// event still waiting for ev_verdict.
void ev_minted(void *, const char *host) {
  std::lock_guard<std::mutex> l(g_wp.mu);
  g_wp.minted++;
  int n = g_wp.count < WEBPROXY_EVENTS ? g_wp.count : WEBPROXY_EVENTS - 1;
  memmove(&g_wp.ev[1], &g_wp.ev[0], sizeof(webproxy_event) * (size_t)n);
  webproxy_event &e = g_wp.ev[0];
  snprintf(e.host, sizeof e.host, "%s", host);
  e.detail[0] = 0;
  e.time = (int64_t)time(nullptr);
  e.verdict = -1;
  g_wp.count = n + 1;
}

// Settles the newest waiting event of this host; the totals rise even when that event has already
// dropped out of the record.
void ev_verdict(void *, const char *host, int ok, const char *detail) {
  std::lock_guard<std::mutex> l(g_wp.mu);
  (ok ? g_wp.authenticated : g_wp.failed)++;
  for (int i = 0; i < g_wp.count; i++) {
    webproxy_event &e = g_wp.ev[i];
    // The stored host may have been cut to fit, so only the part that fits is compared.
    if (e.verdict == -1 && strncmp(e.host, host, sizeof e.host - 1) == 0) {
      e.verdict = ok ? 1 : 0;
      snprintf(e.detail, sizeof e.detail, "%s", detail ? detail : "");
      break;
    }
  }
}

void ev_sync(void *, int64_t *h, int64_t *ph) { resolver_sync(g_wp.res, h, ph); }

const proxy_hooks EV = {ev_minted, ev_verdict, nullptr, ev_sync};

/* A port from the environment: the default when unset, -1 when malformed. */
int env_port(const char *var, int def, int allow_zero) {
  const char *e = getenv(var);
  if (!e || !*e) return def;
  char *end = nullptr;
  long v = strtol(e, &end, 10);
  // Rejects trailing text ("80x"), text without a number and values out of range ("70000"). Zero
  // passes only with allow_zero, which webproxy_start gives for the HTTPS port, where 0 turns that
  // listener off.
  if (*end || v < (allow_zero ? 0 : 1) || v > 65535) return -1;
  return (int)v;
}

// Body of both the main and the HTTPS listener thread; it blocks until the stop flag ends the
// loop, and both share one root and resolver.
void serve_thread(int sock) {
  proxy_serve_ctl(sock, g_wp.root, g_wp.root_key, resolver_resolve, g_wp.res, &EV, &g_wp.stop);
}

// Returns 1 once all n bytes are written, and at once when n is 0. A send timeout on a blocking
// socket also shows up as EAGAIN; each such stall gets one more wait of PAC_RECV_MS before the
// call gives up with 0.
int send_all(int fd, const char *p, size_t n) {
  while (n) {
    long w = dnet_write(fd, p, n);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd pf = {fd, POLLOUT, 0};
      if (dnet_poll(&pf, 1, PAC_RECV_MS) <= 0) return 0;
      continue;
    }
    if (w <= 0) return 0;
    p += w, n -= (size_t)w;
  }
  return 1;
}

// The fixed text takes 51 bytes, so status may have at most 108 characters: snprintf returns the
// uncut length, and send_all would read past r for a longer one.
void reply(int fd, const char *status) {
  char r[160];
  int n = snprintf(r, sizeof r, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
  send_all(fd, r, (size_t)n);
}

/* Raw bytes both ways, a buffer per direction, until either side closes,
** the idle deadline passes or the front door stops. */
void tunnel(int a, int b) {
  // Both sockets must be non-blocking: a write to a slow peer would otherwise hold up the other
  // direction, the idle check and the stop flag.
  int fl = dnet_fcntl(a, DNET_F_GETFL, 0);
  dnet_fcntl(a, DNET_F_SETFL, fl | DNET_O_NONBLOCK);
  fl = dnet_fcntl(b, DNET_F_GETFL, 0);
  dnet_fcntl(b, DNET_F_SETFL, fl | DNET_O_NONBLOCK);
  /* the tunnel's own buffers, for as long as it runs (thread-local storage
  ** would be paid by every thread of the process) */
  std::vector<std::array<char, 16384>> buf(2);
  // Direction i holds the bytes read from fds[i]; those from off[i] up to len[i] still have to go
  // to the other socket. A length of 0 means the buffer is free.
  size_t len[2] = {0, 0}, off[2] = {0, 0};
  int fds[2] = {a, b};
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    if (g_wp.stop.load()) return;
    pollfd p[2];
    for (int i = 0; i < 2; i++) {
      p[i].fd = fds[i];
      p[i].revents = 0;
      /* read from i only while its buffer is empty; write to i while the
      ** other direction holds bytes */
      p[i].events = (short)((len[i] == 0 ? POLLIN : 0) | (len[1 - i] > off[1 - i] ? POLLOUT : 0));
    }
    // The short wait bounds how long a stop request goes unseen on a quiet tunnel.
    int r = dnet_poll(p, 2, 500);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) {
      if (std::chrono::steady_clock::now() - idle_since > std::chrono::milliseconds(PAC_IDLE_MS)) return;
      continue;
    }
    // Readiness on either socket restarts the idle time for both directions, so a long one-way
    // download keeps the tunnel open.
    idle_since = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; i++) {
      // Hang-up and error also lead to a read, which reports the end or the failure. The buffer
      // must be empty, or unsent bytes would be overwritten.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) && len[i] == 0) {
        long n = dnet_read(fds[i], buf[(size_t)i].data(), buf[(size_t)i].size());
        // An end of stream from this side is seen only after its earlier bytes were passed on,
        // since reading needs an empty buffer. It ends both directions.
        if (n == 0) return;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) len[i] = (size_t)n, off[i] = 0;
      }
      int j = 1 - i;
      // POLLOUT was requested only if bytes were already held at the poll, so freshly read bytes
      // leave on a later pass. If 16384 bytes are held and 10000 are taken, off becomes 10000 and
      // reading stays paused; once the other 6384 are gone both counters return to 0.
      if ((p[j].revents & POLLOUT) && len[i] > off[i]) {
        long w = dnet_write(fds[j], buf[(size_t)i].data() + off[i], len[i] - off[i]);
        if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        if (w > 0) off[i] += (size_t)w;
        if (off[i] == len[i]) len[i] = off[i] = 0;
      }
    }
  }
}

// Serves one connection: collects the request head, lets pac_parse classify it, then sends one
// answer or becomes a tunnel to the proxy's own listener. The caller closes fd, so every early
// return may simply leave.
void pac_conn(int fd) {
  timeval tv = {PAC_RECV_MS / 1000, 0};
  dnet_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  dnet_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head(WEBPROXY_HEAD_MAX + 1, '\0');
  size_t got = 0;
  long hl = 0;
  /* One deadline for the whole head, not per read: a client that trickles a
  ** byte now and then must not hold its slot for longer than an honest
  ** request takes. */
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WEBPROXY_HEAD_MS);
  while (hl == 0) {
    // Keeps the read size above zero. pac_head_len already refuses an unfinished head of
    // WEBPROXY_HEAD_MAX bytes, one less than this buffer holds.
    if (got >= head.size()) return;
    long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || g_wp.stop.load()) return;
    pollfd p = {fd, POLLIN, 0};
    // Waits in slices of at most 500 ms so the stop flag is noticed; timeouts and interrupted
    // calls go back to the deadline test.
    int r = dnet_poll(&p, 1, (int)(left < 500 ? left : 500));
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    long n = dnet_read(fd, head.data() + got, head.size() - got);
    if (n <= 0) return;
    got += (size_t)n;
    // The whole buffer is scanned again after each read, so an end marker split across two reads
    // is still found.
    hl = pac_head_len(head.data(), got);
    if (hl < 0) return;
  }
  pac_request req;
  pac_parse(head.data(), (size_t)hl, &req);
  if (req.kind == PAC_FILE) {
    char pac[512], r[256];
    // The file names this same PAC listener as the proxy, so the browser's CONNECT requests come
    // back to pac_conn.
    int pn = pac_file(g_wp.listen, g_wp.pac_port, pac, sizeof pac);
    int rn = snprintf(r, sizeof r,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: "
                      "%u\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n",
                      (unsigned)pn);
    if (send_all(fd, r, (size_t)rn)) send_all(fd, pac, (size_t)pn);
  } else if (req.kind == PAC_REDIRECT) {
    std::string r = "HTTP/1.1 301 Moved Permanently\r\nLocation: ";
    r += req.location;
    r += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, r.data(), r.size());
  } else if (req.kind == PAC_FORBIDDEN) {
    reply(fd, "403 Forbidden");
  } else if (req.kind == PAC_BAD) {
    reply(fd, "400 Bad Request");
  } else if (req.kind == PAC_CONNECT) {
    // The upstream is the main proxy listener, not the requested host. That listener ends the TLS
    // and picks the origin by server name; here the CONNECT target only decides whether a tunnel
    // is allowed.
    int up = dane_tcp_connect(g_wp.listen, g_wp.port, DANE_TIMEOUT_MS);
    if (up < 0) {
      reply(fd, "502 Bad Gateway");
      return;
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Bytes read beyond the head already belong to the tunnel and must go up before it starts:
    // with hl = 80 and got = 100, the 20 bytes from head[80] are sent. With none left over,
    // send_all succeeds at once.
    if (send_all(fd, ok, sizeof ok - 1) && send_all(up, head.data() + hl, got - (size_t)hl)) tunnel(fd, up);
    dnet_close(up);
  }
}

/* A descriptor held back for the moment the process runs out of them: an
** accept that fails for want of a descriptor leaves the connection queued,
** so the listener stays readable and the queue only grows. Giving this one
** up lets one waiting connection be taken and closed at once. */
struct spare_fd {
  // An unbound UDP socket that carries no traffic; it only occupies a descriptor.
  int fd = dnet_socket(AF_INET, SOCK_DGRAM, 0);
  spare_fd() = default;
  // A copy would close the same descriptor a second time, perhaps after its number had been
  // reused.
  spare_fd(const spare_fd &) = delete;
  spare_fd &operator=(const spare_fd &) = delete;
  ~spare_fd() {
    if (fd >= 0) dnet_close(fd);
  }
  void shed_one(int listener) {
    // Closing first is what frees the descriptor that the accept needs. The spare is taken again
    // only after the shed connection is closed; if that fails, fd is negative and the next call
    // tries again.
    if (fd >= 0) dnet_close(fd);
    int c = dnet_accept(listener, nullptr, nullptr);
    if (c >= 0) dnet_close(c);
    fd = dnet_socket(AF_INET, SOCK_DGRAM, 0);
  }
};

// Accepts PAC connections and, between them, keeps trying to take the HTTPS port that
// webproxy_start could not get. It returns only when its detached connection threads are done, so
// joining it covers them too.
void pac_thread() {
  int passes = 0;
  spare_fd spare;
  while (!g_wp.stop.load()) {
    pollfd p = {g_wp.pac_sock, POLLIN, 0};
    int r = dnet_poll(&p, 1, 500);
    // Passes are counted only while the port is wanted and not held, so the retries end after the
    // first success.
    if (g_wp.https_port > 0 && !g_wp.https_held.load() && ++passes % RETRY_PASSES == 0) {
      int s = proxy_listen(g_wp.listen, g_wp.https_port);
      if (s >= 0) {
        // Written without the life lock; webproxy_stop joins this thread before it touches the
        // HTTPS socket or thread.
        g_wp.https_sock = s;
        try {
          g_wp.https_thr = std::thread(serve_thread, s);
          g_wp.https_held = 1;
          fprintf(stderr, "webproxy: %s:%d freed up \xe2\x80\x94 direct browser path on\n", g_wp.listen,
                  g_wp.https_port);
        } catch (...) {
          // The thread could not start, so the port is given back and https_held stays 0, which
          // leaves it to a later retry.
          dnet_close(s);
          g_wp.https_sock = -1;
        }
      }
    }
    if (r <= 0 || !(p.revents & POLLIN)) continue;
    int fd = dnet_accept(g_wp.pac_sock, nullptr, nullptr);
    if (fd < 0) {
      int e = errno;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        /* Out of descriptors (or memory): retrying at once would spin on a
        ** listener that stays readable. Shed one waiting connection and
        ** give the held ones time to finish. */
        if (e == EMFILE || e == ENFILE) spare.shed_one(g_wp.pac_sock);
        std::this_thread::sleep_for(std::chrono::milliseconds(PAC_FULL_BACKOFF_MS));
      }
      continue;
    }
    dane_tcp_nodelay(fd);
    // Only this thread raises the count, so the test and the increment cannot overshoot the cap
    // together. A connection above it is closed without an answer.
    if (g_wp.pac_active.load() >= WEBPROXY_PAC_MAX_CONNS) {
      dnet_close(fd);
      continue;
    }
    // Counted before the thread exists: if the thread counted itself, the final wait could see 0
    // while a connection was about to start.
    g_wp.pac_active++;
    try {
      std::thread([fd] {
        pac_conn(fd);
        dnet_close(fd);
        // Must stay the last step, because once the count reaches 0 webproxy_stop may go on to
        // release the shared state.
        g_wp.pac_active--;
      }).detach();
    } catch (...) {
      g_wp.pac_active--;
      dnet_close(fd);
    }
  }
  while (g_wp.pac_active.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Resetting the slot to -1 makes a second call on it do nothing.
void close_sock(int &s) {
  if (s >= 0) dnet_close(s);
  s = -1;
}

/* The host of a proxy request must be a `.luma` name we would mint for. */
int luma_host(const char *host, size_t n, char *out, size_t out_size) {
  char tmp[300];
  if (n == 0 || n >= sizeof tmp) return 0;
  memcpy(tmp, host, n);
  tmp[n] = 0;
  return ca_host_valid(tmp, "luma", out, out_size);
}

/* The port of a TCP listener bound to a loopback IPv4 address (its address
** text into addr), or 0. */
int loopback_listener_port(int fd, char *addr, size_t addr_size) {
  sockaddr_in a = {};
  socklen_t n = sizeof a;
  int type = 0, listening = 0;
  socklen_t tn = sizeof type, ln = sizeof listening;
  if (fd < 0 || getsockname(fd, (sockaddr *)&a, &n) != 0 || a.sin_family != AF_INET ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tn) != 0 || type != SOCK_STREAM ||
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ln) != 0 || !listening ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    return 0;
  // The address is written only after the checks above pass. webproxy_start relies on this: it
  // uses one buffer for two calls, and an empty second slot leaves the first address in place.
  if (addr && !inet_ntop(AF_INET, &a.sin_addr, addr, (socklen_t)addr_size)) return 0;
  return ntohs(a.sin_port);
}

} // namespace

void webproxy_set_coin(const char *coin) {
  std::lock_guard<std::mutex> l(g_wp.life);
  // Read by webproxy_start when it sets the resolver's clock, so a change during a run has no
  // effect until the next start.
  if (coin && *coin) snprintf(g_wp.coin, sizeof g_wp.coin, "%s", coin);
}

// Takes ownership of both descriptors, whatever the result: on refusal they are closed, otherwise
// they wait for webproxy_start. A negative value means no socket for that role.
int webproxy_adopt_listeners(int proxy_fd, int pac_fd, char *why, size_t why_size) {
  std::lock_guard<std::mutex> l(g_wp.life);
  char a1[64], a2[64];
  int ok = 1;
  if (proxy_fd >= 0 && !loopback_listener_port(proxy_fd, a1, sizeof a1)) ok = 0;
  if (pac_fd >= 0 && !loopback_listener_port(pac_fd, a2, sizeof a2)) ok = 0;
  // The ok test comes before the comparison because a1 and a2 are filled only when both checks
  // succeeded.
  if (proxy_fd >= 0 && pac_fd >= 0 && ok && strcmp(a1, a2) != 0) ok = 0;
  if (!ok || g_wp.running) {
    if (proxy_fd >= 0) dnet_close(proxy_fd);
    if (pac_fd >= 0) dnet_close(pac_fd);
    return why_fail(why, why_size, g_wp.running ? "the web proxy already runs"
                                                : "the sockets handed over are not TCP listeners on one loopback "
                                                  "address");
  }
  // Sockets from an earlier call that no start has used are replaced and must be closed here.
  close_sock(g_wp.adopted_proxy);
  close_sock(g_wp.adopted_pac);
  g_wp.adopted_proxy = proxy_fd, g_wp.adopted_pac = pac_fd;
  return 1;
}

// Returns the head's length including its blank line, 0 when more bytes are needed, or -1 to
// refuse. "GET / HTTP/1.1" with its two line ends gives 14 + 4 = 18. A zero byte among any of the
// len bytes refuses the request.
long pac_head_len(const char *head, size_t len) {
  if (memchr(head, 0, len)) return -1;
  for (size_t i = 3; i < len; i++)
    if (head[i - 3] == '\r' && head[i - 2] == '\n' && head[i - 1] == '\r' && head[i] == '\n') return (long)(i + 1);
  return len >= WEBPROXY_HEAD_MAX ? -1 : 0;
}

void pac_parse(const char *head, size_t len, pac_request *out) {
  memset(out, 0, sizeof *out);
  // The default for every early return, which pac_conn answers with 400.
  out->kind = PAC_BAD;
  std::string h(head, len);
  // Takes the text from at up to a space or line end, at most 299 bytes.
  auto word_after = [&](size_t at) {
    size_t e = at;
    while (e < h.size() && e - at < 299 && h[e] != ' ' && h[e] != '\r' && h[e] != '\n') e++;
    return h.substr(at, e - at);
  };
  if (h.rfind("GET /proxy.pac", 0) == 0) {
    out->kind = PAC_FILE;
    return;
  }
  if (h.rfind("CONNECT ", 0) == 0) {
    std::string target = word_after(8);
    // For "shop.luma:443" the colon is at 9: the first 9 bytes are the host and the rest is the
    // port.
    size_t colon = target.rfind(':');
    if (target.empty() || colon == std::string::npos) return; /* 400 */
    std::string port = target.substr(colon + 1);
    // From here the target is well formed, so a wrong port or a name outside .luma gives 403
    // rather than 400. The port is compared as text, so "0443" is refused.
    out->kind = PAC_FORBIDDEN;
    if (port != "443") return;
    if (!luma_host(target.data(), colon, out->host, sizeof out->host)) return;
    out->kind = PAC_CONNECT;
    return;
  }
  if (h.rfind("GET http://", 0) == 0) {
    std::string word = word_after(11);
    size_t hend = word.find_first_of(":/");
    std::string host = word.substr(0, hend);
    char lower[254];
    if (!luma_host(host.data(), host.size(), lower, sizeof lower)) return; /* 400 */
    std::string path = "/";
    size_t slash = word.find('/');
    if (slash != std::string::npos) {
      path.clear();
      /* Nothing that could end the header line or smuggle another one. */
      for (size_t i = slash; i < word.size(); i++) {
        unsigned char c = (unsigned char)word[i];
        // The path is cut at the first byte outside visible ASCII, not refused.
        if (c < 0x21 || c >= 0x7f) break;
        path += (char)c;
      }
    }
    snprintf(out->location, sizeof out->location, "https://%s%s", lower, path.c_str());
    out->kind = PAC_REDIRECT;
  }
}

int pac_file(const char *listen, int port, char *out, size_t out_size) {
  int n = snprintf(out, out_size,
                   "function FindProxyForURL(url, host) {\n  if (dnsDomainIs(host, \".luma\"))\n    return \"PROXY "
                   "%s:%d\";\n  return \"DIRECT\";\n}\n",
                   listen, port);
  // snprintf returns the length it wanted, so a value of out_size or more means the text was cut;
  // 0 is returned instead of a partial script.
  return n > 0 && (size_t)n < out_size ? n : 0;
}

// Brings up the root, the resolver and then the listeners. Only the main proxy listener is
// essential; the HTTPS and PAC listeners may fail and start still returns 1. When already running
// it returns 1 without reading the settings again.
int webproxy_start(const char *store_path, const char *chain_path, const char *data_dir, char *why,
                   size_t why_size) {
  std::lock_guard<std::mutex> l(g_wp.life);
  if (g_wp.running) return 1;
  /* A browser that goes away mid-write must not take the process with it. */
  signal(SIGPIPE, SIG_IGN);
  /* Browsers hold many idle connections; each waiting handshake is a
  ** descriptor, so take every one the system allows this process. */
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  const char *lst = getenv("LUMANET_WEB_LISTEN");
  if (!lst || !*lst) lst = "127.0.0.1";
  /* Sockets handed over decide the address and their ports. */
  char adopted_addr[64] = "";
  int adopted_proxy_port = loopback_listener_port(g_wp.adopted_proxy, adopted_addr, sizeof adopted_addr);
  int adopted_pac_port = loopback_listener_port(g_wp.adopted_pac, adopted_addr, sizeof adopted_addr);
  if (adopted_addr[0]) lst = adopted_addr;
  in_addr la;
  if (inet_pton(AF_INET, lst, &la) != 1 || (ntohl(la.s_addr) >> 24) != 127)
    return why_fail(why, why_size, "LUMANET_WEB_LISTEN %s is not a loopback address", lst);
  snprintf(g_wp.listen, sizeof g_wp.listen, "%s", lst);
  g_wp.port = env_port("LUMANET_PROXY_PORT", 8443, 0);
  g_wp.https_port = env_port("LUMANET_HTTPS_PORT", 443, 1);
  g_wp.pac_port = env_port("LUMANET_PAC_PORT", 8444, 0);
  // The settings are checked before handed-over sockets replace their ports, so a malformed value
  // fails the start even when a socket would override it.
  if (g_wp.port < 0) return why_fail(why, why_size, "LUMANET_PROXY_PORT is not a port");
  if (g_wp.https_port < 0) return why_fail(why, why_size, "LUMANET_HTTPS_PORT is not a port");
  if (g_wp.pac_port < 0) return why_fail(why, why_size, "LUMANET_PAC_PORT is not a port");
  if (adopted_proxy_port) g_wp.port = adopted_proxy_port;
  if (adopted_pac_port) g_wp.pac_port = adopted_pac_port;
  int own[3] = {g_wp.port, g_wp.https_port, g_wp.pac_port};
  proxy_set_own_ports(own, 3);

  std::string dir = data_dir && *data_dir ? data_dir : "";
  if (dir.empty()) {
    std::string s = store_path;
    size_t slash = s.rfind('/');
    // A store at "/var/x/store.db" gives "/var/x"; a path without a folder part leaves dir empty
    // and is refused below.
    dir = slash == std::string::npos ? "" : s.substr(0, slash);
  }
  if (dir.empty()) return why_fail(why, why_size, "no data folder for the root");
  ca_set_dir(dir.c_str());
  webproxy_origin_set_dir(dir.c_str());
  ca_set_name("lumanet");
  ca_set_tld("luma");
  char r[256] = "";
  if (!ca_root_ensure(&g_wp.root, &g_wp.root_key, r, sizeof r)) {
    fprintf(stderr, "webproxy: cannot ensure the .luma root\n");
    return why_fail(why, why_size, "cannot ensure the .luma root: %s", r);
  }
  // Undoes what was set up so far and returns 0. It is used only before a thread runs and before
  // the HTTPS and PAC sockets are opened, so it leaves those alone.
  auto fail = [&](void) {
    close_sock(g_wp.sock);
    resolver_close(g_wp.res);
    g_wp.res = nullptr;
    X509_free(g_wp.root);
    EVP_PKEY_free(g_wp.root_key);
    g_wp.root = nullptr, g_wp.root_key = nullptr;
    return 0;
  };
  g_wp.res = resolver_open("luma", store_path, chain_path, r, sizeof r);
  if (!g_wp.res) {
    fprintf(stderr, "webproxy: cannot open resolver (store=%s)\n", store_path);
    why_fail(why, why_size, "cannot open resolver: %s", r);
    return fail();
  }
  resolver_set_wall_clock(g_wp.res, dns_chain_wall_clock(g_wp.coin));
  // An earlier webproxy_stop leaves the flag at 1, and new threads would end at once; a stop
  // requested before this point is forgotten.
  g_wp.stop = 0;
  if (adopted_proxy_port) {
    // Ownership moves to g_wp.sock; the emptied slot keeps a later webproxy_adopt_listeners from
    // closing a socket in use.
    g_wp.sock = g_wp.adopted_proxy;
    g_wp.adopted_proxy = -1;
  } else {
    g_wp.sock = proxy_listen(g_wp.listen, g_wp.port);
  }
  if (g_wp.sock < 0) {
    /* The desktop program and the service share these settings: the one
    ** that comes second names the port and the setting that moves it. */
    why_port(why, why_size, g_wp.port, "LUMANET_PROXY_PORT", errno);
    return fail();
  }
  try {
    g_wp.proxy_thr = std::thread(serve_thread, g_wp.sock);
  } catch (...) {
    why_fail(why, why_size, "cannot start the proxy thread");
    return fail();
  }
  fprintf(stderr, "webproxy: DANE proxy on %s:%d (.luma)\n", g_wp.listen, g_wp.port);
  g_wp.https_held = 0;
  if (g_wp.https_port > 0) {
    g_wp.https_sock = proxy_listen(g_wp.listen, g_wp.https_port);
    // Not fatal: https_held stays 0 and pac_thread tries the port again.
    if (g_wp.https_sock < 0) {
      fprintf(stderr, "webproxy: LUMANET_HTTPS_PORT %s:%d in use \xe2\x80\x94 will retry; the PAC route still serves "
              "browsers\n", g_wp.listen, g_wp.https_port);
    } else {
      try {
        g_wp.https_thr = std::thread(serve_thread, g_wp.https_sock);
        g_wp.https_held = 1;
        fprintf(stderr, "webproxy: also on %s:%d (the browser path)\n", g_wp.listen, g_wp.https_port);
      } catch (...) {
        close_sock(g_wp.https_sock);
      }
    }
  }
  if (adopted_pac_port) {
    g_wp.pac_sock = g_wp.adopted_pac;
    g_wp.adopted_pac = -1;
  } else {
    g_wp.pac_sock = proxy_listen(g_wp.listen, g_wp.pac_port);
  }
  // Without this listener pac_thread does not run, so the HTTPS port is not retried either.
  if (g_wp.pac_sock < 0) {
    fprintf(stderr, "webproxy: LUMANET_PAC_PORT %s:%d unavailable \xe2\x80\x94 the PAC path is off\n", g_wp.listen,
            g_wp.pac_port);
  } else {
    try {
      g_wp.pac_thr = std::thread(pac_thread);
      fprintf(stderr, "webproxy: PAC front door on %s:%d (/proxy.pac + CONNECT .luma)\n", g_wp.listen,
              g_wp.pac_port);
    } catch (...) {
      close_sock(g_wp.pac_sock);
    }
  }
  g_wp.running = true;
  return 1;
}

// Only raises the flag and takes no lock, so it does not wait for a start or stop in progress.
// Joining and freeing are left to webproxy_stop.
void webproxy_stop_request(void) { g_wp.stop = 1; }

// Holds the life lock until every thread has ended, so webproxy_status waits meanwhile. The
// resolver and root are released only after the joins because the serving threads still use them.
// A second call finds running false and returns.
void webproxy_stop(void) {
  std::lock_guard<std::mutex> l(g_wp.life);
  if (!g_wp.running) return;
  g_wp.stop = 1;
  if (g_wp.pac_thr.joinable()) g_wp.pac_thr.join(); /* before 443: the PAC thread may take it */
  if (g_wp.proxy_thr.joinable()) g_wp.proxy_thr.join();
  if (g_wp.https_thr.joinable()) g_wp.https_thr.join();
  close_sock(g_wp.sock);
  close_sock(g_wp.https_sock);
  close_sock(g_wp.pac_sock);
  g_wp.https_held = 0;
  resolver_close(g_wp.res);
  g_wp.res = nullptr;
  X509_free(g_wp.root);
  EVP_PKEY_free(g_wp.root_key);
  g_wp.root = nullptr, g_wp.root_key = nullptr;
  g_wp.running = false;
}

// The two locks are taken one after the other, never together, so the listener state and the event
// record may come from slightly different moments. A port of 0 means that listener is not up.
void webproxy_status(webproxy_status_t *out) {
  memset(out, 0, sizeof *out);
  {
    std::lock_guard<std::mutex> l(g_wp.life);
    out->running = g_wp.running;
    out->ca_ready = g_wp.root != nullptr;
    if (g_wp.running) {
      out->port = g_wp.port;
      out->https_port = g_wp.https_held.load() ? g_wp.https_port : 0;
      out->pac_port = g_wp.pac_sock >= 0 ? g_wp.pac_port : 0;
    }
  }
  std::lock_guard<std::mutex> l(g_wp.mu);
  out->minted = g_wp.minted, out->authenticated = g_wp.authenticated, out->failed = g_wp.failed;
  out->count = g_wp.count;
  memcpy(out->events, g_wp.ev, sizeof out->events);
}

namespace {

// Kept apart from g_wp with its own lock, so the origin functions work without a running proxy and
// need not wait for a start or stop.
struct origin_dir {
  std::mutex mu;
  std::string dir;
};
origin_dir g_origin;

/* "DIR/origin-NAME.luma.EXT"; the name must make a host name, so it can
** never walk out of the folder. */
int origin_path(const char *name, const char *ext, char *buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  char host[CA_HOST_MAX + 1];
  if (!name || snprintf(host, sizeof host, "%s.luma", name) >= (int)sizeof host || !sscert_host_valid(host)) return 0;
  std::lock_guard<std::mutex> l(g_origin.mu);
  if (g_origin.dir.empty()) return 0;
  int n = snprintf(buf, size, "%s/origin-%s.%s", g_origin.dir.c_str(), host, ext);
  if (n < 0 || (size_t)n >= size) {
    buf[0] = 0;
    return 0;
  }
  return 1;
}

} // namespace

void webproxy_origin_set_dir(const char *dir) {
  // A null or empty folder is ignored and the earlier one stays in force.
  if (!dir || !*dir) return;
  std::lock_guard<std::mutex> l(g_origin.mu);
  g_origin.dir = dir;
}

// Only builds the path; whether the file exists is not checked.
int webproxy_origin_crt(const char *name, char *buf, size_t size) { return origin_path(name, "crt", buf, size); }

int webproxy_origin_key(const char *name, char *buf, size_t size) { return origin_path(name, "key", buf, size); }

int webproxy_origin_probe(const char *name, uint8_t out_pin32[32]) {
  char crt[4096];
  return webproxy_origin_crt(name, crt, sizeof crt) && sscert_spki(crt, out_pin32);
}

int webproxy_origin_ensure(const char *name, int wildcard, uint8_t out_pin32[32], int *created, char *why,
                           size_t why_size) {
  char crt[4096], key[4096], host[CA_HOST_MAX + 1];
  if (!webproxy_origin_crt(name, crt, sizeof crt) || !webproxy_origin_key(name, key, sizeof key))
    return why_fail(why, why_size, "'%s' makes no origin file name (or no data folder)", name ? name : "");
  // Cannot be cut: origin_path has already checked the same text against the same size.
  snprintf(host, sizeof host, "%s.luma", name);
  return sscert_ensure(host, crt, key, wildcard, out_pin32, created, why, why_size);
}

int webproxy_origin_wildcard(const char *name) {
  char crt[4096];
  return webproxy_origin_crt(name, crt, sizeof crt) && sscert_wildcard(crt);
}

// Removes the pair and returns 1 when at least one file went. With the key gone, the next
// webproxy_origin_ensure makes a new key, so a published pin no longer matches.
int webproxy_origin_delete(const char *name) {
  char crt[4096], key[4096];
  if (!webproxy_origin_crt(name, crt, sizeof crt) || !webproxy_origin_key(name, key, sizeof key)) return 0;
  // Two separate results, so the key is removed even when the certificate was already missing.
  int a = unlink(crt) == 0, b = unlink(key) == 0;
  return a || b;
}
