/*
** The serve loop. One thread, 64 connection slots, a poll of at most one
** second per pass. Each pass runs the timers (snapshot, pulse, hourly
** pruning, liveness, seat passes, the hooks' tick), then polls and hands
** every ready slot to the dispatch. Seats are dialled without blocking: a
** seat connects in the background and finishes its handshake through the
** same frame dispatch as every inbound peer, so a slow or dead peer never
** holds up the loop. The slots and seats live in serve_seats.cpp, the
** dispatch in serve_dispatch.cpp.
*/
#include "indexer/serve_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/bytes.h"
#include "core/clock.h"
#include "indexer/coins.h"
#include "indexer/db.h"
#include "indexer/mempool.h"
#include "indexer/net.h"
#include "indexer/node.h"
#include "indexer/serve_store.h"
#include "core/win_compat.h"

std::atomic<uint64_t> idx_serve_stage_seq{0};
std::atomic<uint64_t> idx_serve_seat_passes{0};
std::atomic<uint64_t> idx_serve_rx_held{0}, idx_serve_rx_peak{0};

namespace srv {

int64_t now_s() { return clock_mono_s(); }
int64_t wall_s() { return clock_wall_s(); }

/* Seconds from the environment (read once; a test lowers a limit), else
** the default. */
static int64_t env_seconds(const char *name, int64_t dflt) {
  const char *env = getenv(name);
  long v = env ? strtol(env, nullptr, 10) : 0;
  return v > 0 ? (int64_t)v : dflt;
}

int64_t handshake_limit() {
  static const int64_t limit = env_seconds("LUMANET_HANDSHAKE_LIMIT", 60);
  return limit;
}

int64_t frame_stall() {
  static const int64_t limit = env_seconds("LUMANET_FRAME_STALL", 30);
  return limit;
}

}  // namespace srv

using namespace srv;

namespace {

/* ---- The snapshot other threads read --------------------------------------- */

std::mutex g_snap_lock;
std::vector<idx_conn_info> g_snap;

void publish(loop *L, int64_t now) {
  std::vector<idx_conn_info> snap;
  for (serve_conn &c : L->slots) {
    if (c.fd < 0 && !c.seat) continue;
    idx_conn_info i = {};
    snprintf(i.addr, sizeof i.addr, "%s", c.addr);
    snprintf(i.seat_host, sizeof i.seat_host, "%s", c.seat_host);
    i.seat_port = c.seat_port;
    snprintf(i.agent, sizeof i.agent, "%s", c.agent);
    i.connected = c.fd >= 0 && c.dialing != 1;
    i.handshaken = c.handshaken;
    i.is_seat = c.seat;
    i.is_mesh_seat = c.mesh_seat;
    i.has_link = c.link != 0;
    i.next_dial_in = c.fd < 0 && c.seat ? std::max<int64_t>(0, c.next_dial - now) : 0;
    i.start_height = c.start_height;
    snap.push_back(i);
  }
  std::lock_guard<std::mutex> hold(g_snap_lock);
  g_snap.swap(snap);
}


/* ---- Periodic work --------------------------------------------------------------- */

void liveness(loop *L, int64_t now) {
  for (serve_conn &c : L->slots) {
    if (c.fd < 0) continue;
    if (c.dialing == 1 && now > c.dial_deadline) {
      dial_failed(L, &c);
    } else if (c.dialing == 2 && now > c.dial_deadline) {
      dial_failed(L, &c);
    } else if (c.queued() && now - c.out_moved > SEND_STALL) {
      fprintf(stderr, "serve: %s stopped reading (%zu bytes unread for %llds) \xe2\x80\x94 dropping\n", c.addr, c.queued(),
              (long long)(now - c.out_moved));
      drop(L, &c);
    } else if (frame_missing(&c) && now - c.last_recv > frame_stall()) {
      /* A frame begun and not carried on holds its buffer for nothing. */
      fprintf(stderr, "serve: %s stalled mid-frame (%zu bytes held, %zu to come, %llds) \xe2\x80\x94 dropping\n", c.addr,
              c.buf.size(), frame_missing(&c), (long long)(now - c.last_recv));
      drop(L, &c);
    } else if (c.handshaken && now - c.last_recv > SILENT_DROP) {
      fprintf(stderr, "serve: %s silent %llds \xe2\x80\x94 dropping dead conn\n", c.addr, (long long)(now - c.last_recv));
      drop(L, &c);
    } else if (c.handshaken && now - c.last_recv > PING_AFTER && now - c.last_ping > PING_AFTER) {
      uint8_t nonce[8];
      put_le64(nonce, net_nonce() ^ (uint64_t)now);
      send(&c, "ping", std::vector<uint8_t>(nonce, nonce + 8));
      c.last_ping = now;
    } else if (!c.handshaken && !c.dialing && now - c.last_recv > handshake_limit()) {
      fprintf(stderr, "serve: %s stalled in handshake %llds \xe2\x80\x94 dropping\n", c.inbound ? "(inbound)" : c.addr,
              (long long)(now - c.last_recv));
      drop(L, &c);
    }
  }
}

/* Asks mesh peers for blocks beyond the store tip, and announces new ones. */
void pulse(loop *L, int64_t now) {
  int64_t tip = serve_store_tip(L->store);
  if (tip < 0) return;
  std::vector<std::vector<uint8_t>> loc;
  int64_t step = 1;
  for (int64_t h = tip; h >= 0 && loc.size() < 16; h -= step) {
    uint8_t hash[32];
    if (serve_store_hash_at(L->store, h, hash)) loc.emplace_back(hash, hash + 32);
    if (loc.size() >= 4) step *= 2;
  }
  std::vector<uint8_t> gb;
  net_locator_payload(&gb, loc);
  for (serve_conn &c : L->slots) {
    if (c.fd < 0 || !c.handshaken || !c.marked()) continue;
    int64_t wait = c.start_height > tip + 2 ? 5 : 60;
    if (now - c.last_pulse < wait) continue;
    send(&c, "getblocks", gb);
    c.last_pulse = now;
  }
  if (L->announced_tip >= 0 && tip > L->announced_tip && tip - L->announced_tip <= 32) {
    uint8_t hashes[32][32];
    int n = serve_store_hashes_from(L->store, L->announced_tip, hashes, 32);
    std::vector<uint8_t> inv;
    vec_cs(&inv, (uint64_t)n);
    for (int i = 0; i < n; i++) put_inv(&inv, NET_INV_BLOCK, hashes[i]);
    for (serve_conn &c : L->slots)
      if (c.fd >= 0 && c.handshaken) send(&c, "inv", inv);
  }
  L->announced_tip = tip;
}

/* The network part of a host that one party can hold many addresses in:
** the first two parts of a dotted address (its /16), the first two groups
** of any other. */
std::string net_group(const std::string &host) {
  char sep = host.find(':') != std::string::npos ? ':' : '.';
  size_t cut = host.find(sep);
  cut = cut == std::string::npos ? cut : host.find(sep, cut + 1);
  return host.substr(0, cut);
}

/* The inbound peer that gives way to a newcomer when inbound peers hold
** all they may: one from the network group with most inbound connections
** (a crowd from one provider is the cheap way to fill a table), among
** those one without a mesh link, then the newest. */
serve_conn *eviction_pick(loop *L) {
  serve_conn *pick = nullptr;
  int pick_group = 0;
  for (serve_conn &c : L->slots) {
    if (c.fd < 0 || !c.inbound || c.doomed) continue;
    std::string g = net_group(host_of(c.addr));
    int group = 0;
    for (serve_conn &o : L->slots) group += o.fd >= 0 && o.inbound && net_group(host_of(o.addr)) == g;
    bool better = !pick || group > pick_group ||
                  (group == pick_group && ((!c.link && pick->link) ||
                                           (!c.link == !pick->link && c.accepted > pick->accepted)));
    if (better) {
      pick = &c;
      pick_group = group;
    }
  }
  return pick;
}

void accept_inbound(loop *L, int64_t now) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int s = dnet_accept(L->listener, (sockaddr *)&ss, &len);
  if (s < 0) return;
  char addr[80];
  net_peer_str(s, addr);
  std::string host = host_of(addr);
  int same = 0;
  for (serve_conn &c : L->slots) same += c.fd >= 0 && c.inbound && host_of(c.addr) == host;
  if (same >= HOST_CAP) {
    if (now - L->last_cap_note >= 60) {
      fprintf(stderr, "serve: %s refused \xe2\x80\x94 host already connected (%d/host cap)\n", addr, HOST_CAP);
      L->last_cap_note = now;
    }
    dnet_close(s);
    return;
  }
  int inbound = 0;
  for (serve_conn &o : L->slots) inbound += o.fd >= 0 && o.inbound;
  serve_conn *c = inbound < INBOUND_MAX ? free_slot(L) : nullptr;
  if (!c) {
    /* Full: an inbound peer makes room, so that a table filled once is
    ** not closed to every honest peer that comes later. */
    serve_conn *v = eviction_pick(L);
    if (!v) {
      dnet_close(s);
      return;
    }
    if (now - L->last_evict_note >= 60) {
      fprintf(stderr, "serve: %s evicted for %s (inbound slots full)\n", v->addr, addr);
      L->last_evict_note = now;
    }
    drop(L, v);
    c = v;
  }
  *c = serve_conn();
  c->coin = L->coin;
  dnet_fcntl(s, DNET_F_SETFL, DNET_O_NONBLOCK);
  c->fd = s;
  c->inbound = true;
  c->last_recv = now;
  c->accepted = ++L->accept_seq;
  snprintf(c->addr, sizeof c->addr, "%s", addr);
}

int open_listener(loop *L) {
  int s = dnet_socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int one = 1;
  dnet_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(L->port);
  const char *b = net_bind();
  if (!b[0] || inet_pton(AF_INET, b, &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 16) != 0) {
    dnet_close(s);
    fprintf(stderr, "serve: port %u already in use (a full node on this host?) \xe2\x80\x94 running dial-only, no inbound\n",
            (unsigned)L->port);
    return -2;
  }
  return s;
}


}  // namespace

/* ---- Entry points -------------------------------------------------------------------- */

int serve_mesh_send(serve_conn *c, const char *command, const uint8_t *payload, size_t len) {
  if (!c || c->fd < 0) return 0;
  return send_raw(c, command, payload, len) ? 1 : 0;
}

int idx_serve_conns(idx_conn_info *out, int max) {
  std::lock_guard<std::mutex> hold(g_snap_lock);
  int n = std::min<int>(max, (int)g_snap.size());
  std::copy(g_snap.begin(), g_snap.begin() + n, out);
  return n;
}

int idx_serve_peer_held(const char *host) {
  if (!host || !*host) return 0;
  std::lock_guard<std::mutex> hold(g_snap_lock);
  std::string prefix = std::string(host) + ":";
  for (const idx_conn_info &i : g_snap)
    if ((i.connected && strncmp(i.addr, prefix.c_str(), prefix.size()) == 0) || (i.is_seat && !strcmp(i.seat_host, host)))
      return 1;
  return 0;
}

int64_t idx_serve_best_height(void) {
  std::lock_guard<std::mutex> hold(g_snap_lock);
  int64_t best = 0;
  for (const idx_conn_info &i : g_snap)
    if (i.connected && i.handshaken) best = std::max(best, i.start_height);
  return best;
}

namespace {

/* Open: the database, the listener, the header store and the configured
** seats. 0 when the loop cannot start (the caller closes what opened). */
int serve_open(loop *L, const char *coin_code, const char *db_path, uint16_t port, const char *seeds,
               const serve_hooks *hooks) {
  const idx_coin *coin = idx_coin_find(coin_code);
  if (!coin) return 0;
  net_nonce();
  L->db = idx_db_open(db_path);
  if (!L->db) return 0;
  idx_db_coin(L->db, coin, &L->coin_row);
  L->coin = &L->coin_row;
  idx_db_peers_scrub(L->db);
  L->hooks = hooks;
  L->port = port;
  for (serve_conn &c : L->slots) c.coin = L->coin;
  if (port) {
    L->listener = open_listener(L);
    if (L->listener == -1) return 0;
    if (L->listener < 0) L->listener = -1; /* port taken: dial-only */
  }
  uint8_t tip[32];
  idx_db_load_sync(L->db, &L->start_height, tip);
  L->store = serve_store_open(serve_store_path(db_path, L->coin->name).c_str());
  L->services = serve_store_tip(L->store) >= 0 ? NET_SERVICE_LIMITED : 0;
  const char *agent = idx_sync_agent.load();
  if (L->listener >= 0)
    fprintf(stderr, "serve: listening on %s:%u (agent %s, services 0x%llx)\n", net_bind()[0] ? net_bind() : "0.0.0.0",
            (unsigned)port, agent, (unsigned long long)L->services);
  else
    fprintf(stderr, "serve: dial-only (agent %s, services 0x%llx)\n", agent, (unsigned long long)L->services);
  std::string list = seeds ? seeds : "";
  size_t start = 0;
  for (int n = 0; !list.empty() && start <= list.size() && n < SERVE_SLOTS;) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string e = list.substr(start, comma - start);
    start = comma + 1;
    if (e.empty()) continue;
    serve_conn *c = free_slot(L);
    if (!c) break;
    new_seat(L, c, e.c_str(), false, false);
    n++;
  }
  mesh_topup(L);
  L->announced_tip = serve_store_tip(L->store);
  return 1;
}

/* When each periodic task runs next. */
struct timers {
  int64_t seat, hour, snap, pulse;
};

/* Timers: snapshot, pulse, hourly pruning, liveness, seat pass, tick. */
void run_timers(loop *L, timers *t, int64_t now) {
  if (now >= t->snap) {
    publish(L, now);
    t->snap = now + 1;
  }
  if (L->store && now >= t->pulse) {
    pulse(L, now);
    t->pulse = now + 2;
  }
  if (now >= t->hour) {
    book_note(idx_db_peers_prune(L->db, wall_s(), 1209600, 4096), "the hourly pruning", "the book");
    mempool_sweep(wall_s());
    t->hour = now + 3600;
  }
  liveness(L, now);
  if (now >= t->seat) {
    seat_pass(L, now);
    t->seat = now + 5;
    idx_serve_seat_passes++;
  }
  if (L->hooks && L->hooks->tick) L->hooks->tick(L->hooks->ctx);
}

/* A background dial became writable: connected (send our version) or failed. */
void dial_ready(loop *L, serve_conn *c, int64_t now) {
  int err = 0;
  socklen_t el = sizeof err;
  if (dnet_getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
    dial_failed(L, c);
    return;
  }
  c->dialing = 2; /* the socket stays non-blocking: sends queue, reads follow poll */
  c->dial_deadline = now + DIAL_HANDSHAKE;
  c->last_recv = now;
  send_version(L, c);
}

/* Drops the connections a failed or overfull send doomed; done between
** phases, never inside a hook or a dispatch. */
void drop_doomed(loop *L) {
  for (serve_conn &c : L->slots)
    if (c.fd >= 0 && c.doomed) {
      if (c.dialing) dial_failed(L, &c);
      else drop(L, &c);
    }
}

/* A slot's socket can take more: write the queue, then the work that
** waited for room (blocks asked for, frames already received). */
bool write_ready(loop *L, serve_conn *c, int64_t now) {
  if (!flush(c, now)) return false;
  if (c->queued() >= SEND_PAUSE) return true;
  serve_wants(L, c);
  return c->doomed || dispatch_buffered(L, c);
}

/* Slots: one poll of at most a quarter second (so that a stop is seen that
** soon) over the listener and every open slot, then each ready one to
** accept, dial completion, writing or dispatch. */
void poll_slots(loop *L) {
  std::vector<pollfd> fds;
  std::vector<serve_conn *> who;
  L->rx_held = 0;
  for (serve_conn &c : L->slots) L->rx_held += c.buf.capacity();
  if (L->listener >= 0) {
    fds.push_back({L->listener, POLLIN, 0});
    who.push_back(nullptr);
  }
  for (serve_conn &c : L->slots) {
    if (c.fd < 0) continue;
    short ev = POLLOUT;
    if (c.dialing != 1) {
      ev = 0;
      if (c.buf.size() + 8192 <= BUF_MAX) ev |= POLLIN; /* paused peers still fill their buffer */
      if (c.queued()) ev |= POLLOUT;
    }
    fds.push_back({c.fd, ev, 0});
    who.push_back(&c);
  }
  if (dnet_poll(fds.data(), fds.size(), 250) <= 0) return;
  int64_t now = now_s();
  for (size_t i = 0; i < fds.size(); i++) {
    if (!fds[i].revents) continue;
    serve_conn *c = who[i];
    if (!c) {
      accept_inbound(L, now);
      continue;
    }
    if (c->fd != fds[i].fd || c->doomed) continue; /* dropped earlier in this pass, or to be */
    if (c->dialing == 1) {
      dial_ready(L, c, now);
      continue;
    }
    bool ok = true;
    if (fds[i].revents & POLLOUT) ok = write_ready(L, c, now);
    if (ok && c->fd == fds[i].fd && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
      /* A peer paused for a full queue is read into its buffer only. */
      ok = c->queued() >= SEND_PAUSE || c->want_off != c->want.size() ? read_buffer(L, c, now) : read_input(L, c, now);
    }
    idx_serve_rx_peak.store(std::max<uint64_t>(idx_serve_rx_peak.load(), L->rx_held));
    if (!ok) {
      if (c->dialing) dial_failed(L, c);
      else if (c->fd >= 0) drop(L, c);
    }
  }
  drop_doomed(L);
  idx_serve_rx_held = L->rx_held;
}

/* Close: every connection, the listener, the snapshot and the stores. */
void serve_close(loop *L) {
  for (serve_conn &c : L->slots)
    if (c.fd >= 0) drop(L, &c);
  if (L->listener >= 0) dnet_close(L->listener);
  {
    std::lock_guard<std::mutex> hold(g_snap_lock);
    g_snap.clear();
  }
  serve_store_close(L->store);
  idx_db_close(L->db);
}

}  // namespace

int idx_serve(const char *coin_code, const char *db_path, uint16_t port, const char *seeds,
              const std::atomic<int> *stop, const serve_hooks *hooks) {
  loop L;
  if (!serve_open(&L, coin_code, db_path, port, seeds, hooks)) {
    serve_close(&L);
    return -1;
  }
  idx_serve_rx_held = 0;
  idx_serve_rx_peak = 0;
  int64_t now = now_s();
  timers t = {now + 5, now + 3600, now, now};
  while (!stop->load()) {
    run_timers(&L, &t, now_s());
    drop_doomed(&L);
    poll_slots(&L);
  }
  serve_close(&L);
  return 0;
}

static void on_stop_signal(int) { idx_sync_stop = 1; }

int idx_verb_serve(int argc, char **argv) {
  if (argc < 4) {
    fputs("usage: serve <doge|lum|testnet|regtest> <db> [port] [host:port,...]\n", stderr);
    return 2;
  }
  const idx_coin *coin = idx_coin_find(argv[2]);
  if (!coin) {
    fprintf(stderr, "unknown coin %s\n", argv[2]);
    return 2;
  }
  uint16_t port = argc > 4 ? (uint16_t)atoi(argv[4]) : coin->port;
  signal(SIGINT, on_stop_signal);
  signal(SIGTERM, on_stop_signal);
  return idx_serve(coin->name, argv[3], port, argc > 5 ? argv[5] : nullptr, &idx_sync_stop, nullptr) < 0 ? 1 : 0;
}

