/*
** The HTTPS proxy (see proxy.h). Every connection has its own thread and its
** own two TLS objects; the contexts are shared read-only. Every wait is
** bounded: the handshake and the origin connect by PROXY_HANDSHAKE_MS, a
** relay by PROXY_IDLE_MS without traffic, and all of them by the stop flag.
*/
#include "tls/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/win_compat.h"
#include "tls/ca.h"
#include "tls/dane.h"

namespace {

enum { OWN_PORTS_MAX = 8 };
// Shared by the whole process. The slots are atomic because proxy_set_own_ports may store them
// while connection threads read them in handle(); 0 marks an unused slot.
std::atomic<int> g_own_ports[OWN_PORTS_MAX];

// State of one proxy_serve_ctl call, living on its stack. The fields are filled before the loop
// starts and then read by sni_cb and the connection threads without a lock; active is atomic
// because the loop and those threads both change it.
struct proxy_srv {
  SSL_CTX *server = nullptr, *client = nullptr;
  X509 *root = nullptr;
  EVP_PKEY *root_key = nullptr;
  proxy_resolve_fn resolve = nullptr;
  void *resolver = nullptr;
  proxy_hooks hooks = {};
  // Null means there is no stop flag, and stopping() is then false for good.
  const std::atomic<int> *stop = nullptr;
  std::atomic<int> active{0};
};

bool stopping(const proxy_srv *s) { return s->stop && s->stop->load(); }

/* How long a connection may take over its TLS handshake before it is
** dropped: PROXY_HANDSHAKE_MS, or LUMANET_TEST_HANDSHAKE_MS (1 ms to a day)
** for a test that must know no deadline can pass while it holds its
** connections. Read once per process. */
int handshake_deadline_ms() {
  static const int ms = [] {
    const char *e = getenv("LUMANET_TEST_HANDSHAKE_MS");
    char *end = nullptr;
    long v = e && *e ? strtol(e, &end, 10) : 0;
    return e && *e && !*end && v >= 1 && v <= 86400000L ? (int)v : (int)PROXY_HANDSHAKE_MS;
  }();
  return ms;
}

// Runs inside SSL_accept, so for handshakes driven by hs_step the minting happens on the accept
// loop's thread. server_ctx loads no certificate, so the leaf installed here, on this one SSL
// object, is what the browser is shown.
int sni_cb(SSL *ssl, int *alert, void *arg) {
  proxy_srv *s = (proxy_srv *)arg;
  const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name) return SSL_TLSEXT_ERR_NOACK;
  X509 *leaf = nullptr;
  EVP_PKEY *key = nullptr;
  // ca_leaf_mint also refuses names that ca_host_valid rejects, such as one outside the configured
  // top-level name; those end with a fatal alert.
  if (!ca_leaf_mint(s->root, s->root_key, name, &leaf, &key)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // The certificate goes in before the key so that OpenSSL can check the key against it. The SSL
  // object takes its own references, so both local ones are freed next whether or not this worked.
  int ok = SSL_use_certificate(ssl, leaf) == 1 && SSL_use_PrivateKey(ssl, key) == 1;
  X509_free(leaf);
  EVP_PKEY_free(key);
  if (!ok) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if (s->hooks.minted) s->hooks.minted(s->hooks.ctx, name);
  return SSL_TLSEXT_ERR_OK;
}

// Bounds a blocking receive or send. The milliseconds are split for timeval: 250 becomes 0 s and
// 250000 us, 10000 becomes 10 s and 0 us.
void set_timeouts(int fd, int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  dnet_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  dnet_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_nonblock(int fd) {
  int fl = dnet_fcntl(fd, DNET_F_GETFL, 0);
  dnet_fcntl(fd, DNET_F_SETFL, fl | DNET_O_NONBLOCK);
}

/* Escapes for HTML into out (room bytes), cutting to fit. */
void esc(const char *in, char *out, size_t room) {
  size_t o = 0;
  for (; in && *in; in++) {
    unsigned char c = (unsigned char)*in;
    const char *rep = nullptr;
    char one[2] = {(char)c, 0};
    if (c < 32 || c == 127)
      one[0] = ' ';
    else if (c == '"')
      rep = "&quot;";
    else if (c == '&')
      rep = "&amp;";
    else if (c == '\'')
      rep = "&#39;";
    else if (c == '<')
      rep = "&lt;";
    else if (c == '>')
      rep = "&gt;";
    const char *w = rep ? rep : one;
    size_t n = strlen(w);
    // An entity is written whole or not at all, with one byte kept for the terminator: with room
    // 8, an 'a' and two '<' give the 'a' and one four-byte entity, since the second would need 10
    // bytes.
    if (o + n + 1 > room) break;
    memcpy(out + o, w, n);
    o += n;
  }
  if (room) out[o] = 0;
}

/* Thousands with ",", negatives as 0. */
void num(int64_t v, char *out, size_t size) {
  if (v < 0) v = 0;
  char raw[32];
  snprintf(raw, sizeof raw, "%lld", (long long)v);
  size_t n = strlen(raw), o = 0;
  for (size_t i = 0; i < n && o + 2 < size; i++) {
    // A comma precedes a digit when the digits left, itself included, are a multiple of three: for
    // 1234567 that is at i = 1 and i = 4, giving 1,234,567. The loop condition leaves room for
    // comma, digit and terminator.
    if (i && (n - i) % 3 == 0) out[o++] = ',';
    out[o++] = raw[i];
  }
  out[o] = 0;
}

// Must be appended as plain text, not through sbuf::f: the percent sign in the width rule would be
// read as a conversion.
const char STYLE[] =
    ":root{--bg:#f7f8f7;--fg:#12160f;--mu:#5c6659;--card:#fff;--line:#e2e6e0;--acc:#43a75e;--err:#c0342b;"
    "--code:#f0f2ef}@media (prefers-color-scheme:dark){:root{--bg:#0f1210;--fg:#e8ece6;--mu:#98a394;"
    "--card:#171b18;--line:#252b26;--err:#ff7b6b;--code:#1e231f}}"
    "body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.5 system-ui,sans-serif;display:flex;"
    "justify-content:center;padding:40px 16px}.card{max-width:40rem;width:100%;background:var(--card);"
    "border:1px solid var(--line);border-radius:14px;padding:28px}.hd{display:flex;gap:12px;align-items:center}"
    ".bn{font-weight:700}.bs{color:var(--mu);font-size:12.5px}.code{display:inline-block;margin-top:18px;"
    "background:var(--err);color:#fff;border-radius:999px;padding:2px 10px;font-size:12px;font-weight:700}"
    ".req{color:var(--mu)}.nm{font-family:ui-monospace,monospace;color:var(--fg)}h1{font-size:22px;margin:6px 0 14px}"
    ".sync{display:flex;gap:10px;align-items:center;border:1px solid var(--line);border-radius:10px;padding:8px 12px}"
    ".pill{background:var(--acc);color:#fff;border-radius:999px;padding:1px 8px;font-size:11px;font-weight:700}"
    ".behind .pill{background:var(--err)}.syncnote{color:var(--mu);font-size:13px}"
    "details{margin-top:16px}dl{font-family:ui-monospace,monospace;font-size:12.5px;background:var(--code);"
    "padding:12px;border-radius:8px;word-break:break-all}dt{color:var(--mu)}dd{margin:0 0 8px}"
    ".ft{margin-top:18px;color:var(--mu);font-size:12px}";

const char LOGO[] =
    "<svg class=lg width=44 height=44 viewBox='0 0 44 44' xmlns='http://www.w3.org/2000/svg'>"
    "<circle cx=22 cy=22 r=20 fill='#43a75e'/><path d='M15 12v20h14' stroke='#fff' stroke-width=4 "
    "fill=none stroke-linecap=round stroke-linejoin=round/></svg>";

struct sbuf {
  std::string s;
  void f(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char tmp[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so a result of 5000 is cut to the
    // 4095 bytes that tmp holds; a negative result adds nothing.
    if (n > 0) s.append(tmp, (size_t)n < sizeof tmp ? (size_t)n : sizeof tmp - 1);
  }
};

/* Reads and drops what the browser sent, briefly, so that closing does not
** reset the connection before the page is read. */
void drain(SSL *ssl, int fd) {
  // Poll can report bytes that do not yet make a full TLS record, and the blocking SSL_read would
  // then wait for the rest; the short timeout bounds that wait.
  set_timeouts(fd, 250);
  char buf[4096];
  size_t total = 0;
  while (total < 65536) {
    pollfd p = {fd, POLLIN, 0};
    // Bytes OpenSSL has already decrypted do not show up in poll, so SSL_pending is asked first.
    if (SSL_pending(ssl) <= 0 && dnet_poll(&p, 1, 250) <= 0) break;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    total += (size_t)n;
  }
}

// Answers without reading a request: the page goes out whatever the browser asks for, and drain()
// then takes in what it sent. Expects a blocking socket, as handle() sets up, so that one
// SSL_write is enough for the page.
void send_page(SSL *ssl, int fd, const proxy_page *p) {
  std::string out(40000, '\0');
  size_t n = proxy_error_page(p, out.data(), out.size());
  if (n) SSL_write(ssl, out.data(), (int)n);
  drain(ssl, fd);
}

struct relay_side {
  SSL *ssl;
  int fd;
  char buf[PROXY_BUF]; /* bytes read from this side, not yet written to the other */
  int len = 0, off = 0;
  bool eof = false;
  short want = 0; /* poll events this side's TLS is waiting for */
};

/* One step of from -> to: read when the buffer is empty, write what is in
** it. 1 progress, 0 nothing to do now, -1 the direction ended. */
int step(relay_side *from, relay_side *to) {
  int progress = 0;
  // A new read waits until the previous bytes are fully written, so a slow receiver holds back the
  // sender after one buffer of PROXY_BUF bytes.
  if (from->len == 0 && !from->eof) {
    int n = SSL_read(from->ssl, from->buf, sizeof from->buf);
    if (n > 0) {
      from->len = n, from->off = 0, progress = 1;
    } else {
      int e = SSL_get_error(from->ssl, n);
      // A read can also wait for writability, and a write for readability, because TLS has
      // messages of its own to exchange. The flag goes on the side whose socket must be polled.
      if (e == SSL_ERROR_WANT_READ)
        from->want |= POLLIN;
      else if (e == SSL_ERROR_WANT_WRITE)
        from->want |= POLLOUT;
      else
        from->eof = true;
    }
  }
  if (from->len > from->off) {
    int n = SSL_write(to->ssl, from->buf + from->off, from->len - from->off);
    if (n > 0) {
      // If a write takes 600 of 1000 bytes, off becomes 600, the next pass skips the read and
      // offers the remaining 400; then both counters return to 0 and reading resumes.
      from->off += n, progress = 1;
      if (from->off == from->len) from->len = from->off = 0;
    } else {
      // On a wait result off and len are left alone, so the next pass repeats the write with the
      // same bytes, as OpenSSL requires after an unfinished SSL_write.
      int e = SSL_get_error(to->ssl, n);
      if (e == SSL_ERROR_WANT_READ)
        to->want |= POLLIN;
      else if (e == SSL_ERROR_WANT_WRITE)
        to->want |= POLLOUT;
      else
        return -1;
    }
  }
  // eof is set when the buffer is empty, so a direction ends with the bytes it had read already
  // written.
  if (from->eof && from->len == 0) return -1;
  return progress;
}

/* Relays both ways until either side ends, the idle deadline passes or the
** loop is told to stop. A buffer per direction, so a side that does not read
** never keeps the other from being read; TLS's own buffered bytes are taken
** because every pass reads before it waits. */
void relay(proxy_srv *s, SSL *browser, int bfd, SSL *origin, int ofd) {
  set_nonblock(bfd);
  set_nonblock(ofd);
  // Partial writes let SSL_write report progress after a record instead of insisting on the whole
  // buffer; the second mode lifts OpenSSL's check that a retry uses the same buffer address.
  SSL_set_mode(browser, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_mode(origin, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::unique_ptr<relay_side> b(new relay_side), o(new relay_side);
  b->ssl = browser, b->fd = bfd, o->ssl = origin, o->fd = ofd;
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    b->want = o->want = 0;
    int r1 = step(b.get(), o.get());
    int r2 = step(o.get(), b.get());
    if (r1 < 0 || r2 < 0) break;
    if (r1 > 0 || r2 > 0) {
      // Traffic in either direction restarts the idle clock. The loop then tries again at once,
      // since OpenSSL may hold decrypted bytes that poll would not report.
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    if (stopping(s)) break;
    auto idle = std::chrono::steady_clock::now() - idle_since;
    if (idle > std::chrono::milliseconds(PROXY_IDLE_MS)) break;
    /* Wait for what TLS asked for, and for new bytes only on a side whose
    ** buffer is empty, so a full buffer never spins the loop. */
    short be = (short)(b->want | (b->len == 0 && !b->eof ? POLLIN : 0));
    short oe = (short)(o->want | (o->len == 0 && !o->eof ? POLLIN : 0));
    // A side with nothing to wait for gets descriptor -1, which poll skips. With the real
    // descriptor and no events, a hang-up would still be reported and wake the loop again and
    // again.
    pollfd p[2] = {{be ? bfd : -1, be, 0}, {oe ? ofd : -1, oe, 0}};
    dnet_poll(p, 2, 500);
  }
}

/* A connection whose handshake is done (by the accept loop), on its own
** thread: blocking I/O with deadlines from here on. */
void handle(proxy_srv *s, SSL *ssl, int fd) {
  int fl = dnet_fcntl(fd, DNET_F_GETFL, 0);
  dnet_fcntl(fd, DNET_F_SETFL, fl & ~DNET_O_NONBLOCK);
  set_timeouts(fd, PROXY_HANDSHAKE_MS);
  const char *host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string name = host ? host : "";
  proxy_page pg = {};
  // Without a server name the resolver and hooks get an empty string, while pg.name stays null so
  // that the page can say none was sent.
  pg.name = host ? name.c_str() : nullptr;
  // Runs on the connection thread, as do resolve and the verdict hook, so these callbacks can be
  // entered by several threads at once. Without a sync hook both heights stay 0 and an error page
  // reads NOT SYNCED.
  if (s->hooks.sync) s->hooks.sync(s->hooks.ctx, &pg.height, &pg.peer_height);
  char verdict[512] = "";
  // The page refers to this buffer, so text written to it further down shows up without another
  // assignment.
  pg.verdict = verdict;
  if (!s->resolve || !s->resolve(name.c_str(), &pg.origin, s->resolver)) {
    if (s->hooks.verdict) s->hooks.verdict(s->hooks.ctx, name.c_str(), 0, "");
    snprintf(verdict, sizeof verdict, "no zone published for this name");
    pg.status = 404, pg.title = "No such name on the chain";
    pg.explanation = "Nothing is published for this name. Either it was never registered, its lease has lapsed, or "
                     "its owner has not added any DNS records yet.";
    send_page(ssl, fd, &pg);
  } else {
    pg.resolved = 1, pg.has_address = 1;
    int own[OWN_PORTS_MAX];
    for (int i = 0; i < OWN_PORTS_MAX; i++) own[i] = g_own_ports[i].load();
    SSL *os = nullptr;
    int ofd = -1, r;
    // The check runs before any connection is opened, because the address comes from the name's
    // published record. A refusal is marked by -1, which selects the 403 page below.
    if (!origin_addr_allowed(pg.origin.address, pg.origin.port, own, OWN_PORTS_MAX, verdict, sizeof verdict)) {
      r = -1;
    } else {
      r = dane_connect(s->client, pg.origin.address, pg.origin.port, name.c_str(), pg.origin.usage,
                       pg.origin.selector, pg.origin.matching_type, pg.origin.pin, (size_t)pg.origin.pin_len, &os,
                       &ofd, verdict, sizeof verdict);
    }
    if (s->hooks.verdict) s->hooks.verdict(s->hooks.ctx, name.c_str(), r == DANE_OK, pg.origin.address);
    if (r == DANE_OK) {
      relay(s, ssl, fd, os, ofd);
      // The close notice is written through the socket, so it comes before the close. relay() left
      // the socket non-blocking, so it is tried once and not waited for.
      SSL_shutdown(os);
      SSL_free(os);
      dnet_close(ofd);
    } else {
      if (r < 0) {
        pg.status = 403, pg.title = "Origin address refused";
        pg.explanation = "This name's owner published an address on a local, private or reserved network. The proxy "
                         "never connects there on a name's behalf, so a published record cannot reach into this "
                         "computer or its network. The verdict below names the address.";
      } else if (r == DANE_MISMATCH) {
        pg.status = 502, pg.title = "Origin key does not match its published pin";
        pg.explanation =
            "The server answered, but the certificate it presented is not the one this name&#39;s owner published. "
            "Access was refused. This is the protection working as intended \xe2\x80\x94 either someone is "
            "impersonating this name, or its operator rotated keys without publishing a matching TLSA record. "
            "Compare the pinned key with the one the origin actually presented in the verdict below; its verify code "
            "names the precise reason.";
      } else if (r == DANE_UNREACHABLE) {
        pg.status = 504, pg.title = "Origin unreachable";
        pg.explanation = "This name is registered and its records resolved, but nothing answered at the published "
                         "address. The site is probably offline, or its A record is out of date. The verdict below "
                         "carries the exact connection error.";
      } else {
        pg.status = 502, pg.title = "TLS error talking to the origin";
        pg.explanation = "The origin was reachable, but the TLS connection to it failed before its identity could be "
                         "checked against the published pin. The verify code in the verdict below names the reason.";
      }
      send_page(ssl, fd, &pg);
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  dnet_close(fd);
}

// The context keeps s as the callback's argument, so s must outlive it; proxy_serve_ctl frees the
// context before its own s goes away.
SSL_CTX *server_ctx(proxy_srv *s) {
  SSL_CTX *c = SSL_CTX_new(TLS_server_method());
  if (!c) return nullptr;
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_tlsext_servername_callback(c, sni_cb);
  SSL_CTX_set_tlsext_servername_arg(c, s);
  return c;
}

} // namespace

// Replaces the whole list: with count 2 the first two slots are stored and the other six go to 0,
// so ports from an earlier call do not linger.
void proxy_set_own_ports(const int *ports, int count) {
  for (int i = 0; i < OWN_PORTS_MAX; i++) g_own_ports[i].store(i < count ? ports[i] : 0);
}

int proxy_listen(const char *ipv4_text, int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, ipv4_text, &a.sin_addr) != 1) return -1;
  int s = dnet_socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int one = 1;
  // Has to be set before bind. It lets a restarted proxy take the port while old connections on it
  // are still in TIME_WAIT.
  dnet_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, PROXY_BACKLOG) != 0) {
    int e = errno; /* the caller names the cause */
    dnet_close(s);
    errno = e;
    return -1;
  }
  return s;
}

namespace {

/* A connection still in its TLS handshake, driven by the accept loop. */
struct pending_hs {
  // The descriptor and the TLS object belong to this entry until drop() releases them or a
  // connection thread takes them over. Copying the struct does not duplicate them.
  int fd;
  SSL *ssl;
  std::chrono::steady_clock::time_point deadline;
  short events;
};

// SSL_get_error also looks at the thread's error queue, and one thread drives the pending
// handshakes. Entries left by this connection could make another one's plain wait look like a
// failure, so the queue is emptied. SSL_free does not close a descriptor given by SSL_set_fd,
// hence the separate close.
void drop(pending_hs &p) {
  ERR_clear_error();
  SSL_free(p.ssl);
  dnet_close(p.fd);
}

/* One step of a handshake: 1 done, 0 still waiting (events set), -1 failed. */
int hs_step(pending_hs &p) {
  int r = SSL_accept(p.ssl);
  if (r == 1) return 1;
  int e = SSL_get_error(p.ssl, r);
  if (e == SSL_ERROR_WANT_READ) p.events = POLLIN;
  else if (e == SSL_ERROR_WANT_WRITE) p.events = POLLOUT;
  else return -1;
  return 0;
}

} // namespace

int proxy_serve_ctl(int sock, X509 *root_cert, EVP_PKEY *root_key, proxy_resolve_fn resolve, void *resolver,
                    const proxy_hooks *hooks, const std::atomic<int> *stop) {
  proxy_srv s;
  s.root = root_cert, s.root_key = root_key, s.resolve = resolve, s.resolver = resolver, s.stop = stop;
  if (hooks) s.hooks = *hooks;
  s.server = server_ctx(&s);
  s.client = dane_client_ctx();
  if (!s.server || !s.client) {
    SSL_CTX_free(s.server);
    SSL_CTX_free(s.client);
    return 1;
  }
  /* Handshakes are driven here, all of them from this one loop, so a
  ** connection that says nothing costs a socket and a TLS object, never a
  ** thread: browsers open many connections they leave idle, and a crowd of
  ** them must not keep a new one from being answered. Only a finished
  ** handshake gets a thread. When PROXY_PENDING_MAX are waiting, the oldest
  ** is dropped for the newcomer. */
  std::deque<pending_hs> pend;
  std::vector<pollfd> pfd;
  set_nonblock(sock);
  bool closed = false;
  while (!closed && !stopping(&s)) {
    /* Deadlines follow the order of arrival: the expired ones are in front. */
    auto now = std::chrono::steady_clock::now();
    while (!pend.empty() && pend.front().deadline <= now) {
      drop(pend.front());
      pend.pop_front();
    }
    int wait_ms = stop ? 500 : -1;
    if (!pend.empty()) {
      long to = (long)std::chrono::duration_cast<std::chrono::milliseconds>(pend.front().deadline - now).count() + 1;
      if (wait_ms < 0 || to < wait_ms) wait_ms = (int)to;
      if (wait_ms > 500) wait_ms = 500;
    }
    pfd.assign(1, pollfd{sock, POLLIN, 0});
    for (const pending_hs &p : pend) pfd.push_back(pollfd{p.fd, p.events, 0});
    int r = dnet_poll(pfd.data(), pfd.size(), wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    /* Progress on the waiting handshakes first (their indexes match pfd). */
    std::vector<pending_hs> done;
    size_t n = pend.size();
    std::vector<char> gone(n, 0);
    for (size_t i = 0; i < n; i++) {
      if (!pfd[i + 1].revents) continue;
      int st = hs_step(pend[i]);
      if (st == 0) continue;
      gone[i] = 1;
      if (st > 0) done.push_back(pend[i]);
      else drop(pend[i]);
    }
    if (!done.empty() || std::find(gone.begin(), gone.end(), 1) != gone.end()) {
      std::deque<pending_hs> keep;
      for (size_t i = 0; i < n; i++)
        if (!gone[i]) keep.push_back(pend[i]);
      pend.swap(keep);
    }
    for (pending_hs &p : done) {
      if (s.active.load() >= PROXY_MAX_CONNS) {
        drop(p);
        continue;
      }
      s.active++;
      try {
        SSL *ssl = p.ssl;
        int fd = p.fd;
        std::thread([&s, ssl, fd] {
          handle(&s, ssl, fd);
          s.active--;
        }).detach();
      } catch (...) {
        s.active--;
        drop(p);
      }
    }
    if (pfd[0].revents & (POLLNVAL | POLLERR)) break;
    if (!(pfd[0].revents & POLLIN)) continue;
    /* Every connection waiting in the backlog, up to a bound per pass so
    ** the handshakes keep moving. */
    for (int k = 0; k < 64; k++) {
      int fd = dnet_accept(sock, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          /* Out of descriptors: the oldest waiting handshake makes room. */
          if (!pend.empty()) {
            drop(pend.front());
            pend.pop_front();
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          break;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) break;
        closed = true;
        break;
      }
      set_nonblock(fd);
      dane_tcp_nodelay(fd);
      SSL *ssl = SSL_new(s.server);
      if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        dnet_close(fd);
        continue;
      }
      SSL_set_accept_state(ssl);
      if (pend.size() >= PROXY_PENDING_MAX) {
        drop(pend.front());
        pend.pop_front();
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(handshake_deadline_ms());
      pend.push_back(pending_hs{fd, ssl, deadline, POLLIN});
    }
  }
  for (pending_hs &p : pend) drop(p);
  /* The connection threads use this loop's contexts: they end within a
  ** poll period of the stop flag (or their own deadlines). */
  while (s.active.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SSL_CTX_free(s.server);
  SSL_CTX_free(s.client);
  return 0;
}

size_t proxy_error_page(const proxy_page *p, char *out, size_t out_size) {
  char title[256], name[600], exp[2048], verdict[1200], addr[128];
  esc(p->title ? p->title : "", title, sizeof title);
  esc(p->name ? p->name : "(none sent)", name, sizeof name);
  /* The explanations are our own text, already written as HTML. */
  snprintf(exp, sizeof exp, "%s", p->explanation ? p->explanation : "");
  esc(p->verdict && *p->verdict ? p->verdict : "(no detail)", verdict, sizeof verdict);
  esc(p->origin.address, addr, sizeof addr);
  char h[32], ph[32];
  num(p->height, h, sizeof h);
  num(p->peer_height, ph, sizeof ph);
  sbuf b;
  b.f("<!doctype html><html lang=en><meta charset=utf-8><meta name=viewport "
      "content='width=device-width,initial-scale=1'><title>%d %s</title>",
      p->status, title);
  b.s += "<style>";
  b.s += STYLE;
  b.s += "</style><body><main class=card><div class=hd>";
  b.s += LOGO;
  b.f("<div><div class=bn>Lumanet</div><div class=bs>powered by Lumacoin</div></div></div><div class=code>ERROR "
      "%d</div><p class=req>Requested name <span class=nm>%s</span></p><h1>%s</h1>",
      p->status, name, title);
  // Matters for the 404 note below. Height 0 reads NOT SYNCED; 100 with no known peer height reads
  // CHAIN; 100 against 120 reads CATCHING UP; 120 against 120 reads AT TIP.
  bool behind = false;
  if (p->height == 0) {
    behind = true;
    b.s += "<div class='sync behind'><span class=pill>NOT SYNCED</span><span class=nums>this node has not "
           "downloaded the chain yet</span></div>";
  } else if (p->peer_height <= 0) {
    b.f("<div class='sync'><span class=pill>CHAIN</span><span class=nums>this node <b>%s</b></span></div>", h);
  } else if (p->height >= p->peer_height) {
    b.f("<div class='sync'><span class=pill>AT TIP</span><span class=nums>block <b>%s</b></span></div>", h);
  } else {
    behind = true;
    b.f("<div class='sync behind'><span class=pill>CATCHING UP</span><span class=nums>this node <b>%s</b> "
        "\xc2\xb7 network <b>%s</b></span></div>",
        h, ph);
  }
  if (p->status == 404 && behind)
    b.s += "<p class=syncnote>Names registered after this node&#39;s current height will not resolve here until "
           "catch-up finishes. If the name is older than that, it is not published.</p>";
  b.f("<details><summary>Diagnostics</summary><p class=exp>%s</p><dl><dt>name (SNI)</dt><dd>%s</dd>", exp, name);
  if (p->resolved && p->has_address && addr[0])
    b.f("<dt>published origin (A record)</dt><dd>%s:%d</dd>", addr, p->origin.port);
  else
    b.s += "<dt>published origin (A record)</dt><dd>none published</dd>";
  if (p->resolved) {
    char pin[2 * ORIGIN_PIN_MAX + 1] = "";
    // Each byte takes two hex digits plus a terminator that the next byte overwrites: 0x0a at i =
    // 1 puts "0a" at offset 2. The second bound keeps a large pin_len from running past the
    // arrays.
    for (int i = 0; i < p->origin.pin_len && i < ORIGIN_PIN_MAX; i++) snprintf(pin + 2 * i, 3, "%02x", p->origin.pin[i]);
    b.f("<dt>published TLSA (pinned key)</dt><dd>%u %u %u %s</dd>", p->origin.usage, p->origin.selector,
        p->origin.matching_type, pin[0] ? pin : "(empty)");
  } else {
    b.s += "<dt>published TLSA (pinned key)</dt><dd>none published</dd>";
  }
  b.f("<dt>this node</dt><dd>block %s</dd>", h);
  b.f("<dt>network tip</dt><dd>%s</dd>", p->peer_height <= 0 ? "unknown" : ph);
  b.f("<dt>DANE verdict</dt><dd>%s</dd></dl><p style='margin:16px 0 0;font-size:12.5px'>These records are signed by "
      "the name&#39;s owner, not supplied by the server that answered. The proxy refuses to relay any byte from an "
      "origin whose key does not match the published pin.</p></details><div class=ft>lumanet-tls 0.2.2</div></main>",
      verdict);
  // Cut before the head is made, so that Content-Length matches the body sent.
  if (b.s.size() > 16384) b.s.resize(16384);
  char head[512];
  int hn = snprintf(head, sizeof head,
                    "HTTP/1.0 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
                    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
                    p->status, p->title ? p->title : "", (int)b.s.size());
  // Room is needed for a terminator that the returned length does not count. When the response
  // does not fit, out is left untouched and 0 comes back.
  if (hn < 0 || (size_t)hn + b.s.size() + 1 > out_size) return 0;
  memcpy(out, head, (size_t)hn);
  memcpy(out + hn, b.s.data(), b.s.size());
  out[hn + b.s.size()] = 0;
  return (size_t)hn + b.s.size();
}
