/*
** The peer crawler and its verb.
**
** A pass keeps at most eight dials in flight, all non-blocking and each
** with its own deadline: 3 s to connect, 5 s from the connection to a
** completed handshake, 2 s for the answer to getaddr. Nothing a peer does
** or fails to do can hold the pass longer than those deadlines, so the
** engine may run a pass on its sync thread.
**
** The progress record is published with a sequence counter: the writer
** makes the counter odd, writes, and makes it even again; a reader copies
** and retries while the counter was odd or moved. The record is kept in
** atomic words so a reader racing the writer reads stale words, never
** torn memory, and the counter tells it to try again.
*/
#include "indexer/crawl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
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

#include "core/bytes.h"
#include "indexer/db.h"
#include "indexer/net.h"
#include "core/sha256.h"
#include "indexer/coins.h"
#include "indexer/node.h"
#include "core/win_compat.h"

namespace {

const char MARK[] = "/lumanet-";
const size_t MARK_LEN = sizeof MARK - 1;

const int64_t CONNECT_MS = 3000;
const int64_t HANDSHAKE_MS = 5000;
const int64_t ADDR_MS = 2000;
const int POLL_MS = 250;
const size_t READ_CHUNK = 8192;
/* A crawl only expects version, verack, ping and addr (1000 entries are
** 30 KB); anything near this size is not a peer worth the memory. */
const uint32_t MAX_FRAME = 0x40000;
const size_t MAX_BUFFER = 0x40000;
const size_t MAX_AGENT = 100;

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/* ---- Progress record ----------------------------------------------------------- */

const size_t PROGRESS_WORDS = (sizeof(idx_crawl_progress) + 7) / 8;
static_assert(sizeof(idx_crawl_progress) == PROGRESS_WORDS * 8, "the record is copied in whole words");

std::atomic<uint64_t> g_seq{0};
std::atomic<uint64_t> g_words[PROGRESS_WORDS];
/* Keeps the odd/even protocol intact should two passes ever publish at once
** (the engine runs one pass at a time; this only guards the counter). */
std::mutex g_publish_lock;

void progress_publish(const idx_crawl_progress *p) {
  uint64_t w[PROGRESS_WORDS];
  memcpy(w, p, sizeof w);
  std::lock_guard<std::mutex> hold(g_publish_lock);
  /* Each word is a release store: a reader that sees any word of this write
  ** also sees the odd counter that came before it, and retries. */
  g_seq.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < PROGRESS_WORDS; i++) g_words[i].store(w[i], std::memory_order_release);
  g_seq.fetch_add(1, std::memory_order_release);
}

/* ---- Slots ------------------------------------------------------------------------ */

enum { SLOT_FREE = 0, SLOT_CONNECTING = 1, SLOT_HANDSHAKING = 2, SLOT_WAIT_ADDR = 3 };

struct crawl_slot {
  int sock;
  int state;
  int64_t deadline_ms;
  char addr[80]; /* host and port as dialled, for the log and the progress */
  char peer[80]; /* numeric address and port, the address book's key */
  int got_version, got_verack;
  uint64_t services;
  char agent[MAX_AGENT + 1];
  uint8_t *buf;
  size_t len, cap;
};

struct crawl_candidate {
  std::string text;
  bool from_book;
};

struct crawl_pass {
  const idx_coin *coin;
  idx_db *db;
  idx_crawl_progress prog;
  crawl_slot slots[IDX_CRAWL_SLOTS];
};

void slot_free(crawl_slot *s) {
  if (s->sock >= 0) dnet_close(s->sock);
  free(s->buf);
  memset(s, 0, sizeof *s);
  s->sock = -1;
}

int slot_send(crawl_pass *p, crawl_slot *s, const char *cmd, const uint8_t *payload, size_t len) {
  return net_send(s->sock, p->coin->magic, cmd, payload, len);
}

void add_candidate(std::vector<crawl_candidate> *c, const char *text, size_t n, bool from_book) {
  if (n == 0 || n >= 80 || c->size() >= IDX_CRAWL_MAX_CANDIDATES) return;
  std::string e(text, n);
  for (const crawl_candidate &x : *c)
    if (x.text == e) return;
  c->push_back({e, from_book});
}

/* A peer-book write that failed costs only its row: noted, the pass goes on. */
void book_note(int ok) {
  if (!ok) fprintf(stderr, "crawl: peer book write failed\n");
}

/* The extra list first, then the book's least recently tried addresses. */
std::vector<crawl_candidate> candidates(idx_db *db, const char *extra) {
  std::vector<crawl_candidate> c;
  for (const char *q = extra; q && *q;) {
    const char *comma = strchr(q, ',');
    size_t n = comma ? (size_t)(comma - q) : strlen(q);
    add_candidate(&c, q, n, false);
    q = comma ? comma + 1 : q + n;
  }
  int room = IDX_CRAWL_MAX_CANDIDATES - (int)c.size();
  if (room > 0) {
    char book[IDX_CRAWL_MAX_CANDIDATES][IDX_DB_ADDR];
    int n = idx_db_peers_crawl(db, book, room);
    for (int i = 0; i < n; i++) add_candidate(&c, book[i], strnlen(book[i], IDX_DB_ADDR), true);
  }
  return c;
}

int is_numeric_host(const char *host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
}

/* An IPv4 literal, or the host's first IPv4 address. */
int resolve_ipv4(const char *host, in_addr *out) {
  if (inet_pton(AF_INET, host, out) == 1) return 1;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (dnet_getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
  *out = ((const sockaddr_in *)res->ai_addr)->sin_addr;
  dnet_freeaddrinfo(res);
  return 1;
}

/*
** Starts one dial into a free slot. The book is told of the try first, so
** an address that never answers sinks to the end of the next pass's list.
** Rows in the book are keyed by numeric addresses: a book entry is marked
** as it is written there; an extra entry by its literal address, or by the
** address its name resolved to.
*/
void dial(crawl_pass *p, crawl_slot *s, const crawl_candidate &cand) {
  std::string host;
  uint16_t port;
  net_split_host(cand.text.c_str(), &host, &port, p->coin->port);
  int64_t now = (int64_t)time(nullptr);
  char key[80] = "";
  if (cand.from_book) snprintf(key, sizeof key, "%s", cand.text.c_str());
  else if (is_numeric_host(host.c_str())) snprintf(key, sizeof key, "%s:%u", host.c_str(), (unsigned)port);
  if (key[0]) book_note(idx_db_peer_tried(p->db, key, now));

  p->prog.dialed++;
  snprintf(p->prog.addr, sizeof p->prog.addr, "%s:%u", host.c_str(), (unsigned)port);
  progress_publish(&p->prog);

  in_addr ip;
  if (!resolve_ipv4(host.c_str(), &ip)) {
    fprintf(stderr, "  %s:%u down\n", host.c_str(), (unsigned)port);
    return;
  }
  char ip_text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ip, ip_text, sizeof ip_text);
  if (!key[0]) {
    snprintf(key, sizeof key, "%s:%u", ip_text, (unsigned)port);
    book_note(idx_db_peer_tried(p->db, key, now));
  }
  int sock = dnet_socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    fprintf(stderr, "  %s:%u down\n", host.c_str(), (unsigned)port);
    return;
  }
  dnet_fcntl(sock, DNET_F_SETFL, DNET_O_NONBLOCK);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = ip;
  if (dnet_connect(sock, (const sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS && errno != EWOULDBLOCK) {
    fprintf(stderr, "  %s:%u down\n", host.c_str(), (unsigned)port);
    dnet_close(sock);
    return;
  }
  memset(s, 0, sizeof *s);
  s->sock = sock;
  s->state = SLOT_CONNECTING;
  s->deadline_ms = mono_ms() + CONNECT_MS;
  snprintf(s->addr, sizeof s->addr, "%s:%u", host.c_str(), (unsigned)port);
  snprintf(s->peer, sizeof s->peer, "%s:%u", ip_text, (unsigned)port);
}

/*
** The connection is up (or failed). The socket stays non-blocking: a peer
** that stops reading makes a send fail, which frees the slot, instead of
** stalling every other dial.
*/
void connected(crawl_pass *p, crawl_slot *s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (dnet_getsockopt(s->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    fprintf(stderr, "  %s down\n", s->addr);
    slot_free(s);
    return;
  }
  std::vector<uint8_t> v;
  net_version_payload(&v, 0, 0);
  if (!slot_send(p, s, "version", v.data(), v.size())) {
    fprintf(stderr, "  %s down\n", s->addr);
    slot_free(s);
    return;
  }
  s->state = SLOT_HANDSHAKING;
  s->deadline_ms = mono_ms() + HANDSHAKE_MS;
}

/* Both version and verack arrived: write the peer down and ask what it knows. */
void handshaken(crawl_pass *p, crawl_slot *s) {
  bool marked = strncmp(s->agent, MARK, MARK_LEN) == 0;
  book_note(idx_db_peer_seen(p->db, s->peer, s->services, s->agent, (int64_t)time(nullptr)));
  p->prog.up++;
  if (marked) p->prog.marked++;
  snprintf(p->prog.agent, sizeof p->prog.agent, "%s", s->agent);
  progress_publish(&p->prog);
  fprintf(stderr, "  %s up  agent %s  services 0x%llx%s\n", s->addr, s->agent[0] ? s->agent : "(none)",
          (unsigned long long)s->services, marked ? "  [/lumanet-]" : "");
  if (!slot_send(p, s, "getaddr", nullptr, 0)) {
    slot_free(s);
    return;
  }
  s->state = SLOT_WAIT_ADDR;
  s->deadline_ms = mono_ms() + ADDR_MS;
}

/* One frame; 0 when the slot is done with (and already freed). */
int frame(crawl_pass *p, crawl_slot *s, const char *cmd, const uint8_t *payload, uint32_t len) {
  if (strcmp(cmd, "verack") == 0) {
    s->got_verack = 1;
  } else if (strcmp(cmd, "ping") == 0) {
    if (!slot_send(p, s, "pong", payload, len)) {
      slot_free(s);
      return 0;
    }
  } else if (strcmp(cmd, "version") == 0 && !s->got_version) {
    net_version_info vi;
    net_version_parse(payload, len, &vi);
    if (vi.has_nonce && vi.nonce == net_nonce()) { /* we dialled ourselves */
      slot_free(s);
      return 0;
    }
    if (vi.receiver_ipv4[0]) net_external_set(vi.receiver_ipv4);
    s->services = vi.ok ? vi.services : 0;
    snprintf(s->agent, sizeof s->agent, "%.*s", (int)MAX_AGENT, vi.agent);
    s->got_version = 1;
    if (!slot_send(p, s, "verack", nullptr, 0)) {
      slot_free(s);
      return 0;
    }
  } else if (strcmp(cmd, "addr") == 0 && s->state == SLOT_WAIT_ADDR) {
    std::vector<net_addr> got = net_addrs_of(payload, len);
    if (!idx_db_peers_learn(p->db, got.data(), got.size(), 0, (int64_t)time(nullptr)))
      fprintf(stderr, "crawl: %s: peer book write failed\n", s->addr);
    slot_free(s);
    return 0;
  }
  if (s->state == SLOT_HANDSHAKING && s->got_version && s->got_verack) {
    handshaken(p, s);
    if (s->state == SLOT_FREE) return 0;
  }
  return 1;
}

/* Reads what arrived and handles every complete frame in the buffer. */
void readable(crawl_pass *p, crawl_slot *s) {
  uint8_t tmp[READ_CHUNK];
  long n = dnet_read(s->sock, tmp, sizeof tmp);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0 || s->len + (size_t)n > MAX_BUFFER) {
    slot_free(s);
    return;
  }
  if (s->len + (size_t)n > s->cap) {
    size_t cap = s->cap ? s->cap : READ_CHUNK;
    while (cap < s->len + (size_t)n) cap *= 2;
    auto *grown = (uint8_t *)realloc(s->buf, cap);
    if (!grown) {
      slot_free(s);
      return;
    }
    s->buf = grown;
    s->cap = cap;
  }
  memcpy(s->buf + s->len, tmp, (size_t)n);
  s->len += (size_t)n;

  size_t off = 0;
  net_frame f;
  long k;
  while ((k = net_frame_split(s->buf + off, s->len - off, p->coin->magic, MAX_FRAME, &f)) > 0) {
    off += (size_t)k;
    if (f.sum_ok && !frame(p, s, f.command, f.payload, f.len)) return;
  }
  if (k < 0) {
    slot_free(s);
    return;
  }
  memmove(s->buf, s->buf + off, s->len - off);
  s->len -= off;
}

void expire(crawl_slot *s, int64_t now_ms) {
  if (s->state == SLOT_FREE || now_ms < s->deadline_ms) return;
  if (s->state == SLOT_CONNECTING) fprintf(stderr, "  %s down (timeout)\n", s->addr);
  else if (s->state == SLOT_HANDSHAKING) fprintf(stderr, "  %s no handshake\n", s->addr);
  slot_free(s);
}

bool stopping(const std::atomic<int> *stop) { return stop && stop->load() != 0; }

}  // namespace

void idx_crawl_status(idx_crawl_progress *out) {
  uint64_t w[PROGRESS_WORDS];
  for (;;) {
    uint64_t before = g_seq.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    for (size_t i = 0; i < PROGRESS_WORDS; i++) w[i] = g_words[i].load(std::memory_order_acquire);
    if (g_seq.load(std::memory_order_relaxed) == before) break;
  }
  memcpy(out, w, sizeof *out);
}

int idx_crawl(const char *coin_code, const char *db_path, const char *extra, int max_dials,
              const std::atomic<int> *stop) {
  const idx_coin *coin = idx_coin_find(coin_code);
  if (!coin || !db_path) return -1;
  crawl_pass p;
  memset(&p, 0, sizeof p);
  p.coin = coin;
  p.db = idx_db_open(db_path);
  if (!p.db) return -1;
  for (crawl_slot &s : p.slots) s.sock = -1;

  std::vector<crawl_candidate> cands = candidates(p.db, extra);
  int planned = max_dials < 0 ? 0 : std::min<int>(max_dials, (int)cands.size());

  idx_crawl_status(&p.prog); /* keeps the counts of earlier passes */
  p.prog.running = 1;
  p.prog.dialed = 0;
  p.prog.planned = planned;
  p.prog.up = 0;
  p.prog.marked = 0;
  p.prog.addr[0] = 0;
  p.prog.agent[0] = 0;
  progress_publish(&p.prog);

  int next = 0;
  while (!stopping(stop)) {
    int started = 0;
    for (crawl_slot &s : p.slots) {
      if (next >= planned || started >= IDX_CRAWL_SLOTS || stopping(stop)) break;
      if (s.state != SLOT_FREE) continue;
      dial(&p, &s, cands[(size_t)next++]);
      started++;
    }

    pollfd fds[IDX_CRAWL_SLOTS];
    crawl_slot *owner[IDX_CRAWL_SLOTS];
    unsigned long n = 0;
    for (crawl_slot &s : p.slots) {
      if (s.state == SLOT_FREE) continue;
      fds[n] = {s.sock, (short)(s.state == SLOT_CONNECTING ? POLLOUT : POLLIN), 0};
      owner[n++] = &s;
    }
    if (n == 0) {
      if (next >= planned) break;
      continue; /* every dial of this round failed at once: start the next ones */
    }
    if (dnet_poll(fds, n, POLL_MS) > 0) {
      for (unsigned long i = 0; i < n; i++) {
        crawl_slot *s = owner[i];
        if (!(fds[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
        if (s->state == SLOT_CONNECTING) connected(&p, s);
        else readable(&p, s);
      }
    }
    int64_t now = mono_ms();
    for (crawl_slot &s : p.slots) expire(&s, now);
  }
  for (crawl_slot &s : p.slots)
    if (s.state != SLOT_FREE) slot_free(&s);

  char known_addrs[IDX_CRAWL_MAX_KNOWN][IDX_DB_ADDR];
  int known = idx_db_peers_agent(p.db, MARK, known_addrs, IDX_CRAWL_MAX_KNOWN);
  idx_db_close(p.db);
  fprintf(stderr, "crawl: %d dialed, %d up, %d /lumanet- this pass (%d known total)\n", p.prog.dialed, p.prog.up,
          p.prog.marked, known);
  p.prog.running = 0;
  p.prog.known = known;
  p.prog.passes++;
  p.prog.last_end = (int64_t)time(nullptr);
  progress_publish(&p.prog);
  return known;
}

int idx_verb_crawl(int argc, char **argv) {
  if (argc < 4) {
    fputs("usage: crawl <doge|lum|testnet|regtest> <db> [max_dials=8] [host:port,...]\n", stderr);
    return 2;
  }
  if (!idx_coin_find(argv[2])) {
    fprintf(stderr, "unknown coin %s\n", argv[2]);
    return 2;
  }
  int dials = argc > 4 ? atoi(argv[4]) : 8;
  const char *extra = argc > 5 ? argv[5] : nullptr;
  if (idx_crawl(argv[2], argv[3], extra, dials, &idx_sync_stop) < 0) {
    fprintf(stderr, "cannot open %s\n", argv[3]);
    return 1;
  }
  idx_db *db = idx_db_open(argv[3]);
  if (!db) {
    fprintf(stderr, "cannot open %s\n", argv[3]);
    return 1;
  }
  char addrs[IDX_CRAWL_MAX_KNOWN][IDX_DB_ADDR];
  int n = idx_db_peers_agent(db, MARK, addrs, IDX_CRAWL_MAX_KNOWN);
  for (int i = 0; i < n; i++) printf("%s %s\n", MARK, addrs[i]);
  idx_db_close(db);
  return 0;
}
