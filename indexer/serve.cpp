/*
** The serve loop. One thread, 64 connection slots, a poll of at most one
** second per pass. Seats are dialled without blocking: a seat connects in
** the background and finishes its handshake through the same frame
** dispatch as every inbound peer, so a slow or dead peer never holds up the
** loop.
*/
#include "indexer/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "indexer/bytes.h"
#include "indexer/chain.h"
#include "indexer/db.h"
#include "indexer/mempool.h"
#include "indexer/net.h"
#include "indexer/pow.h"
#include "indexer/serve_store.h"
#include "indexer/sha256.h"
#include "indexer/sync.h"
#include "indexer/win_compat.h"

std::atomic<uint64_t> idx_serve_stage_seq{0};

namespace {

const size_t BUF_START = 16384, BUF_MAX = 0x200400, FRAME_MAX = 0x200000;
const int64_t SILENT_DROP = 600, PING_AFTER = 120, HANDSHAKE_LIMIT = 60, CONNECT_LIMIT = 5, DIAL_HANDSHAKE = 96;
const int MESH_SEATS = 8, CHAIN_SEATS = 8, HOST_CAP = 3;

int64_t now_s() { return (int64_t)time(nullptr); }

}  // namespace

struct serve_conn {
  int fd = -1;
  std::vector<uint8_t> buf;
  const idx_coin *coin = nullptr;
  bool handshaken = false, version_sent = false, dngetaddr_sent = false, announced_self = false;
  bool got_version = false, got_verack = false, inbound = false;
  char addr[80] = "";
  char agent[101] = "";
  int64_t start_height = 0;
  int64_t last_recv = 0, last_ping = 0, last_pulse = 0;
  uint64_t link = 0;
  /* seat */
  bool seat = false, mesh_seat = false, chain_seat = false;
  char seat_host[80] = "";
  uint16_t seat_port = 0;
  char resolved[64] = "";
  int64_t next_dial = 0;
  int dialing = 0;        /* 1 connecting, 2 waiting for the handshake */
  int64_t dial_deadline = 0;

  bool marked() const { return strncmp(agent, "/lumanet-", 9) == 0; }
};

namespace {

struct loop {
  const idx_coin *coin = nullptr;
  idx_db *db = nullptr;
  serve_store *store = nullptr;
  const serve_hooks *hooks = nullptr;
  serve_conn slots[SERVE_SLOTS];
  int listener = -1;
  uint16_t port = 0;
  uint64_t services = 0;
  int64_t start_height = 0;
  char own[80] = ""; /* our address as peers see it, "ip:port" */
  int64_t announced_tip = -1;
  int64_t last_cap_note = 0;
  bool chain_list_first = true;
};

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

/* ---- Sending ----------------------------------------------------------------- */

bool send(serve_conn *c, const char *cmd, const std::vector<uint8_t> &p = {}) {
  return c->fd >= 0 && net_send(c->fd, c->coin->magic, cmd, p.empty() ? nullptr : p.data(), p.size());
}

void put_cs(std::vector<uint8_t> *o, uint64_t v) {
  uint8_t b[9];
  size_t n = 0;
  put_varint(b, &n, v);
  o->insert(o->end(), b, b + n);
}

void put_inv(std::vector<uint8_t> *o, uint32_t type, const uint8_t hash[32]) {
  uint8_t e[36];
  put_le32(e, type);
  memcpy(e + 4, hash, 32);
  o->insert(o->end(), e, e + 36);
}

void send_version(loop *L, serve_conn *c) {
  if (c->version_sent) return;
  std::vector<uint8_t> v;
  int64_t h = L->start_height;
  if (c->inbound) {
    uint8_t tip[32];
    idx_db_load_sync(L->db, &h, tip);
  }
  net_version_payload(&v, L->services, h);
  send(c, "version", v);
  c->version_sent = true;
}

/* ---- Slots -------------------------------------------------------------------- */

void drop(loop *L, serve_conn *c) {
  if (c->link && L->hooks && L->hooks->down) L->hooks->down(L->hooks->ctx, c->link);
  if (c->fd >= 0) dnet_close(c->fd);
  bool seat = c->seat, mesh = c->mesh_seat, chain = c->chain_seat;
  std::string host = c->seat_host, resolved = c->resolved;
  uint16_t port = c->seat_port;
  *c = serve_conn();
  c->coin = L->coin;
  if (seat) { /* a seat keeps its host and is redialled later */
    c->seat = true;
    c->mesh_seat = mesh;
    c->chain_seat = chain;
    snprintf(c->seat_host, sizeof c->seat_host, "%s", host.c_str());
    snprintf(c->resolved, sizeof c->resolved, "%s", resolved.c_str());
    c->seat_port = port;
    c->next_dial = now_s() + 15;
  }
}

void release(loop *L, serve_conn *c) {
  drop(L, c);
  *c = serve_conn();
  c->coin = L->coin;
}

std::string host_of(const char *addr) {
  const char *colon = strrchr(addr, ':');
  return colon ? std::string(addr, (size_t)(colon - addr)) : std::string(addr);
}

/* A host is held by an open connection, or by another seat that has it. */
bool held(loop *L, const std::string &host, const serve_conn *except) {
  if (host.empty()) return false;
  for (serve_conn &c : L->slots) {
    if (&c == except) continue;
    if (c.fd >= 0 && host_of(c.addr) == host) return true;
    if (c.fd < 0 && c.seat && (host == c.resolved || host == c.seat_host)) return true;
  }
  return false;
}

serve_conn *free_slot(loop *L) {
  for (serve_conn &c : L->slots)
    if (c.fd < 0 && !c.seat) return &c;
  return nullptr;
}

void new_seat(loop *L, serve_conn *c, const char *entry, bool mesh, bool chain) {
  std::string host;
  uint16_t port;
  net_split_host(entry, &host, &port, L->coin->port);
  *c = serve_conn();
  c->coin = L->coin;
  c->seat = true;
  c->mesh_seat = mesh;
  c->chain_seat = chain;
  snprintf(c->seat_host, sizeof c->seat_host, "%s", host.c_str());
  c->seat_port = port;
  unsigned char tmp[16];
  if (inet_pton(AF_INET, host.c_str(), tmp) == 1 || inet_pton(AF_INET6, host.c_str(), tmp) == 1)
    snprintf(c->resolved, sizeof c->resolved, "%s", host.c_str());
}

/* ---- Seats -------------------------------------------------------------------- */

int count_seats(loop *L, bool mesh) {
  int n = 0;
  for (serve_conn &c : L->slots) n += c.seat && c.mesh_seat == mesh;
  return n;
}

bool is_self(loop *L, const std::string &host) {
  return host_is_self(host.c_str(), L->own[0] ? L->own : nullptr);
}

void mesh_topup(loop *L) {
  if (count_seats(L, true) >= MESH_SEATS) return;
  char addrs[64][IDX_DB_ADDR];
  int n = idx_db_peers_dnet(L->db, addrs, 64, now_s() - 600);
  for (int i = 0; i < n && count_seats(L, true) < MESH_SEATS; i++) {
    serve_conn *c = free_slot(L);
    if (!c) return;
    std::string host = host_of(addrs[i]);
    if (held(L, host, nullptr) || is_self(L, host) || std::string(addrs[i]) == L->own) continue;
    new_seat(L, c, addrs[i], true, false);
  }
}

void chain_topup(loop *L) {
  if (!free_slot(L) || count_seats(L, false) >= CHAIN_SEATS) return;
  char addrs[32][IDX_DB_ADDR];
  int64_t vals[32][2];
  bool first = L->chain_list_first;
  L->chain_list_first = !first;
  for (int pass = 0; pass < 2; pass++) {
    int good = (pass == 0) == first;
    int n = idx_db_peers_select(L->db, addrs, vals, 32, good);
    for (int i = 0; i < n; i++) {
      std::string host = host_of(addrs[i]);
      if (vals[i][1] > vals[i][0] && vals[i][1] > now_s() - 600) continue; /* failed its last try lately */
      if (held(L, host, nullptr) || is_self(L, host)) continue;
      size_t dot = host.find('.');
      dot = dot == std::string::npos ? dot : host.find('.', dot + 1);
      bool same16 = false;
      for (serve_conn &c : L->slots)
        if (c.seat && dot != std::string::npos && strncmp(c.seat_host, host.c_str(), dot) == 0) same16 = true;
      if (same16) continue;
      serve_conn *c = free_slot(L);
      if (!c) return;
      new_seat(L, c, addrs[i], false, true);
      return;
    }
  }
}

/* Starts a non-blocking dial of a seat. */
void dial(loop *L, serve_conn *c, int64_t now) {
  std::string host = c->resolved[0] ? c->resolved : c->seat_host;
  if (held(L, c->resolved, c) || held(L, c->seat_host, c)) {
    if (c->mesh_seat || c->chain_seat) release(L, c);
    else c->next_dial = now + 15;
    return;
  }
  char ip[64];
  if (!net_resolve_str(c->seat_host, ip, sizeof ip)) {
    c->next_dial = now + 15;
    return;
  }
  snprintf(c->resolved, sizeof c->resolved, "%s", ip);
  if (is_self(L, ip)) {
    fprintf(stderr, "serve: %s resolves to our own address %s \xe2\x80\x94 dropping self-seed\n", c->seat_host, ip);
    if (!c->chain_seat) idx_self_seed = 1;
    release(L, c);
    return;
  }
  sockaddr_storage ss = {};
  socklen_t len = 0;
  if (strchr(ip, ':')) {
    auto *a6 = (sockaddr_in6 *)&ss;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(c->seat_port);
    inet_pton(AF_INET6, ip, &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto *a4 = (sockaddr_in *)&ss;
    a4->sin_family = AF_INET;
    a4->sin_port = htons(c->seat_port);
    inet_pton(AF_INET, ip, &a4->sin_addr);
    len = sizeof *a4;
  }
  int s = net_socket_for(ss.ss_family);
  if (s < 0) {
    c->next_dial = now + 15;
    return;
  }
  dnet_fcntl(s, DNET_F_SETFL, DNET_O_NONBLOCK);
  if (dnet_connect(s, (sockaddr *)&ss, len) != 0 && errno != EINPROGRESS) {
    dnet_close(s);
    c->fd = -1;
    c->next_dial = now + 15;
    return;
  }
  c->fd = s;
  c->dialing = 1;
  c->dial_deadline = now + CONNECT_LIMIT;
  snprintf(c->addr, sizeof c->addr, "%s:%u", ip, (unsigned)c->seat_port);
}

void dial_failed(loop *L, serve_conn *c) {
  if (c->mesh_seat || c->chain_seat) {
    char a[96];
    snprintf(a, sizeof a, "%s:%u", c->seat_host, (unsigned)c->seat_port);
    idx_db_peer_tried(L->db, a, now_s());
    if (c->mesh_seat) fprintf(stderr, "serve: dial %s failed \xe2\x80\x94 backing off %ds  [mesh]\n", a, 600);
    release(L, c);
  } else {
    drop(L, c);
  }
}

void seat_pass(loop *L, int64_t now) {
  mesh_topup(L);
  chain_topup(L);
  for (serve_conn &c : L->slots)
    if (c.seat && c.fd < 0 && c.next_dial <= now && !idx_sync_stop) dial(L, &c, now);
}

/* ---- Handshake completion ------------------------------------------------------ */

void announce_self(loop *L, serve_conn *c) {
  if (L->listener < 0 || !L->own[0] || c->announced_self) return;
  std::vector<uint8_t> p(1 + NET_ADDR_ENTRY);
  p[0] = 1;
  size_t pos = 1;
  if (addr_entry(p.data(), &pos, p.size(), L->own, L->services, (uint32_t)now_s())) {
    send(c, "addr", p);
    c->announced_self = true;
    fprintf(stderr, "serve: announced self %s to %s\n", L->own, c->addr);
  }
}

void link_up(loop *L, serve_conn *c) {
  if (!c->marked()) return;
  if (!c->link && L->hooks && L->hooks->up) c->link = L->hooks->up(L->hooks->ctx, c, serve_mesh_send);
  if (!c->dngetaddr_sent) {
    send(c, "dngetaddr");
    c->dngetaddr_sent = true;
  }
}

/* A dialled seat whose handshake completed. */
void dialed(loop *L, serve_conn *c) {
  c->dialing = 0;
  for (serve_conn &o : L->slots) {
    if (&o == c || o.fd < 0 || strcmp(o.addr, c->addr) != 0) continue;
    fprintf(stderr, "serve: %s is %s \xe2\x80\x94 already connected, dropping duplicate\n", c->seat_host, c->addr);
    if (c->mesh_seat || c->chain_seat) {
      release(L, c);
    } else {
      drop(L, c);
      c->next_dial = now_s() + 60;
    }
    return;
  }
  /* A mesh seat of another implementation is marked tried, not good, so
  ** the mesh top-up leaves it alone for ten minutes. */
  if (!(c->mesh_seat && !c->marked())) idx_db_peer_seen(L->db, c->addr, 0, c->agent, now_s());
  if (c->mesh_seat && !c->marked()) {
    fprintf(stderr, "serve: %s lacks the /lumanet- mark (agent %s) \xe2\x80\x94 releasing mesh seat\n", c->addr,
            c->agent[0] ? c->agent : "(none)");
    char a[96];
    snprintf(a, sizeof a, "%s:%u", c->seat_host, (unsigned)c->seat_port);
    idx_db_peer_tried(L->db, a, now_s());
    release(L, c);
    return;
  }
  fprintf(stderr, "serve: dialed %s (agent %s)%s%s\n", c->addr, c->agent, c->mesh_seat ? "  [mesh]" : "",
          c->chain_seat ? "  [chain]" : "");
  link_up(L, c);
  announce_self(L, c);
}

/* ---- Dispatch ------------------------------------------------------------------- */

void learn_own(loop *L, const net_version_info &vi) {
  if (L->own[0] || !vi.receiver_ipv4[0]) return;
  snprintf(L->own, sizeof L->own, "%s:%u", vi.receiver_ipv4, (unsigned)L->port);
  net_external_set(vi.receiver_ipv4);
}

/* Height after the first locator hash the store holds (or -1 when none). */
bool read_locator(const uint8_t *p, size_t len, std::vector<uint8_t> *hashes) {
  cur k = cur_make(p, len);
  cur_u32(&k);
  uint64_t n = cur_varint(&k);
  if (k.err || n > 2000 || n > cur_left(&k) / 32) return false;
  hashes->resize(n * 32);
  cur_copy(&k, hashes->data(), hashes->size());
  return !k.err;
}

void on_getheaders(loop *L, serve_conn *c, const uint8_t *p, size_t len) {
  std::vector<uint8_t> loc;
  if (!L->store || !read_locator(p, len, &loc)) return;
  int64_t from = serve_store_locate(L->store, loc.data(), loc.size() / 32);
  if (from < 0) from = serve_store_win_floor(L->store) - 1;
  std::vector<uint8_t> out(FRAME_MAX);
  std::vector<size_t> lens(2000);
  int count = 0;
  size_t used = serve_store_headers_aux_from(L->store, from, out.data(), out.size(), 2000, lens.data(), &count);
  if (count == 0) return;
  std::vector<uint8_t> msg;
  put_cs(&msg, (uint64_t)count);
  size_t off = 0;
  for (int i = 0; i < count; i++) { /* each header (with its proof) and a zero tx count */
    msg.insert(msg.end(), out.begin() + (long)off, out.begin() + (long)(off + lens[i]));
    msg.push_back(0);
    off += lens[i];
  }
  (void)used;
  send(c, "headers", msg);
}

void on_getblocks(loop *L, serve_conn *c, const uint8_t *p, size_t len) {
  std::vector<uint8_t> loc;
  if (!L->store || !read_locator(p, len, &loc)) return;
  int64_t from = serve_store_locate(L->store, loc.data(), loc.size() / 32);
  int64_t floor = serve_store_win_floor(L->store);
  if (from < 0 || floor < 0 || from < floor - 1) return;
  uint8_t hashes[500][32];
  int n = serve_store_hashes_from(L->store, from, hashes, 500);
  std::vector<uint8_t> msg;
  put_cs(&msg, (uint64_t)n);
  for (int i = 0; i < n; i++) put_inv(&msg, NET_INV_BLOCK, hashes[i]);
  send(c, "inv", msg);
}

void on_getdata(loop *L, serve_conn *c, const uint8_t *p, size_t len) {
  cur k = cur_make(p, len);
  uint64_t n = cur_varint(&k);
  for (uint64_t i = 0; i < n && i < 50000 && !k.err; i++) {
    uint32_t type = cur_u32(&k);
    const uint8_t *h = cur_bytes(&k, 32);
    if (k.err) break;
    uint8_t *data = nullptr;
    size_t dlen = 0;
    if (type == NET_INV_BLOCK && serve_store_block(L->store, h, &data, &dlen)) {
      send(c, "block", std::vector<uint8_t>(data, data + dlen));
    } else if (type == NET_INV_TX && (data = mempool_get_copy(h, &dlen))) {
      send(c, "tx", std::vector<uint8_t>(data, data + dlen));
    }
    free(data);
  }
}

void on_inv(loop *L, serve_conn *c, const uint8_t *p, size_t len) {
  cur k = cur_make(p, len);
  uint64_t n = cur_varint(&k);
  std::vector<uint8_t> txs, blocks;
  int n_tx = 0, n_blk = 0;
  for (uint64_t i = 0; i < n && i < 50000 && !k.err; i++) {
    uint32_t type = cur_u32(&k);
    const uint8_t *h = cur_bytes(&k, 32);
    if (k.err) break;
    if (type == NET_INV_TX && n_tx < 128 && !mempool_seen(h)) {
      put_inv(&txs, NET_INV_TX, h);
      n_tx++;
    } else if (type == NET_INV_BLOCK && L->store && c->handshaken && n_blk < 16 && !serve_store_have(L->store, h)) {
      put_inv(&blocks, NET_INV_BLOCK, h);
      n_blk++;
    }
  }
  if (!n_tx && !n_blk) return;
  std::vector<uint8_t> msg;
  put_cs(&msg, (uint64_t)(n_tx + n_blk));
  msg.insert(msg.end(), txs.begin(), txs.end());
  msg.insert(msg.end(), blocks.begin(), blocks.end());
  send(c, "getdata", msg);
}

/* A block from a peer is staged only when it could extend what we know and,
** on a coin that checks proof of work, carries its work: otherwise any
** peer could evict real staged blocks and trigger a sync pass per message. */
void on_block(loop *L, const uint8_t *p, size_t len) {
  if (!L->store || len < 80) return;
  if (!serve_store_have(L->store, p + 4) && idx_db_block_height_by_hash(L->db, p + 4) < 0) {
    int64_t h;
    uint8_t tip[32];
    if (!(idx_db_load_sync(L->db, &h, tip) && memcmp(tip, p + 4, 32) == 0) &&
        memcmp(L->coin->checkpoint_hash, p + 4, 32) != 0)
      return;
  }
  if (L->coin->pow_limit_bits) {
    size_t used = 0;
    char why[160];
    if (!idx_pow_check2(p, len, idx_pow_params_of(L->coin), &used, why, sizeof why)) return;
  }
  uint8_t hash[32];
  idx_sha256d(p, 80, hash);
  if (serve_store_stage_put(L->store, hash, p + 4, p, len, now_s())) idx_serve_stage_seq++;
}

void on_tx(loop *L, serve_conn *from, const uint8_t *p, size_t len) {
  uint8_t txid[32];
  char why[128];
  if (!mempool_accept(p, len, txid, why, sizeof why)) return;
  std::vector<uint8_t> msg = {1};
  put_inv(&msg, NET_INV_TX, txid);
  for (serve_conn &c : L->slots)
    if (&c != from && c.fd >= 0 && c.handshaken) send(&c, "inv", msg);
}

void on_getaddr(loop *L, serve_conn *c, bool mesh) {
  std::vector<uint8_t> body;
  size_t pos = 0;
  body.resize(1000 * NET_ADDR_ENTRY);
  int n = 0;
  uint32_t now = (uint32_t)now_s();
  if (L->own[0] && (!mesh || L->listener >= 0) && addr_entry(body.data(), &pos, body.size(), L->own,
                                                             mesh ? NET_SERVICE_LIMITED : 0, now))
    n++;
  if (mesh) {
    char addrs[256][IDX_DB_ADDR];
    int k = idx_db_peers_dnet(L->db, addrs, 256, 0);
    for (int i = 0; i < k && n < 256; i++)
      if (strcmp(addrs[i], L->own) != 0 && addr_entry(body.data(), &pos, body.size(), addrs[i], 0, now)) n++;
  } else {
    std::vector<char[IDX_DB_ADDR]> addrs(1000);
    std::vector<int64_t[2]> vals(1000);
    int k = idx_db_peers_rows(L->db, addrs.data(), vals.data(), 1000);
    for (int i = 0; i < k && n < 1000; i++)
      if (addr_entry(body.data(), &pos, body.size(), addrs[i], (uint64_t)vals[i][0], (uint32_t)vals[i][1])) n++;
  }
  std::vector<uint8_t> msg;
  put_cs(&msg, (uint64_t)n);
  msg.insert(msg.end(), body.begin(), body.begin() + (long)pos);
  send(c, mesh ? "dnaddr" : "addr", msg);
}

void on_version(loop *L, serve_conn *c, const uint8_t *p, size_t len) {
  net_version_info vi;
  net_version_parse(p, len, &vi);
  if (vi.has_nonce && vi.nonce == net_nonce()) {
    fprintf(stderr, "serve: %s is ourselves (self-connect) \xe2\x80\x94 dropping self-seed\n", c->addr);
    if (!c->chain_seat) idx_self_seed = 1;
    if (c->seat) release(L, c);
    else drop(L, c);
    return;
  }
  learn_own(L, vi);
  snprintf(c->agent, sizeof c->agent, "%.100s", vi.agent);
  c->start_height = vi.start_height;
  c->got_version = true;
  send_version(L, c);
  send(c, "verack");
  if (c->dialing == 2) {
    if (c->got_verack) {
      c->handshaken = true;
      dialed(L, c);
    }
    return;
  }
  c->handshaken = true;
  link_up(L, c);
  announce_self(L, c);
}

void dispatch(loop *L, serve_conn *c, const char *cmd, const uint8_t *p, size_t len) {
  if (!strcmp(cmd, "version")) return on_version(L, c, p, len);
  if (!strcmp(cmd, "verack")) {
    c->got_verack = true;
    if (c->dialing == 2 && c->got_version) {
      c->handshaken = true;
      dialed(L, c);
    } else if (!c->dialing) {
      c->handshaken = true;
    }
    return;
  }
  if (!strcmp(cmd, "ping")) {
    send(c, "pong", std::vector<uint8_t>(p, p + len));
    return;
  }
  if (!c->handshaken) return;
  if (!strcmp(cmd, "dngetaddr")) return on_getaddr(L, c, true);
  if (!strcmp(cmd, "dnaddr")) return addr_harvest(L->db, p, len, 1);
  if (!strncmp(cmd, "dn", 2)) {
    if (c->link && L->hooks && L->hooks->msg) L->hooks->msg(L->hooks->ctx, c->link, cmd + 2, p, len);
    return;
  }
  if (!strcmp(cmd, "getaddr")) return on_getaddr(L, c, false);
  if (!strcmp(cmd, "addr")) return addr_harvest(L->db, p, len, 0);
  if (!strcmp(cmd, "getheaders")) return on_getheaders(L, c, p, len);
  if (!strcmp(cmd, "getblocks")) return on_getblocks(L, c, p, len);
  if (!strcmp(cmd, "getdata")) return on_getdata(L, c, p, len);
  if (!strcmp(cmd, "inv")) return on_inv(L, c, p, len);
  if (!strcmp(cmd, "block")) return on_block(L, p, len);
  if (!strcmp(cmd, "tx")) return on_tx(L, c, p, len);
  if (!strcmp(cmd, "mempool")) {
    uint8_t ids[1000][32];
    int n = mempool_txids(ids, 1000);
    std::vector<uint8_t> msg;
    put_cs(&msg, (uint64_t)n);
    for (int i = 0; i < n; i++) put_inv(&msg, NET_INV_TX, ids[i]);
    send(c, "inv", msg);
  }
}

/* Reads what arrived and dispatches every complete frame; false to drop. */
bool read_input(loop *L, serve_conn *c, int64_t now) {
  uint8_t tmp[8192];
  long n = dnet_read(c->fd, tmp, sizeof tmp);
  if (n <= 0) return false;
  if (c->buf.capacity() < BUF_START) c->buf.reserve(BUF_START);
  if (c->buf.size() + (size_t)n > BUF_MAX) return false;
  c->buf.insert(c->buf.end(), tmp, tmp + n);
  c->last_recv = now;
  size_t off = 0;
  while (c->fd >= 0 && c->buf.size() - off >= NET_HEADER_SIZE) {
    const uint8_t *f = c->buf.data() + off;
    uint32_t len = get_le32(f + 16);
    if (memcmp(f, c->coin->magic, 4) != 0 || len > FRAME_MAX) return false;
    if (c->buf.size() - off - NET_HEADER_SIZE < len) break;
    char cmd[13];
    memcpy(cmd, f + 4, 12);
    cmd[12] = 0;
    uint8_t sum[32];
    idx_sha256d(f + NET_HEADER_SIZE, len, sum);
    std::vector<uint8_t> payload(f + NET_HEADER_SIZE, f + NET_HEADER_SIZE + len);
    off += NET_HEADER_SIZE + len;
    if (memcmp(sum, f + 20, 4) == 0) dispatch(L, c, cmd, payload.data(), payload.size());
  }
  if (c->fd >= 0) c->buf.erase(c->buf.begin(), c->buf.begin() + (long)off);
  return true;
}

/* ---- Periodic work --------------------------------------------------------------- */

void liveness(loop *L, int64_t now) {
  for (serve_conn &c : L->slots) {
    if (c.fd < 0) continue;
    if (c.dialing == 1 && now > c.dial_deadline) {
      dial_failed(L, &c);
    } else if (c.dialing == 2 && now > c.dial_deadline) {
      dial_failed(L, &c);
    } else if (c.handshaken && now - c.last_recv > SILENT_DROP) {
      fprintf(stderr, "serve: %s silent %llds \xe2\x80\x94 dropping dead conn\n", c.addr, (long long)(now - c.last_recv));
      drop(L, &c);
    } else if (c.handshaken && now - c.last_recv > PING_AFTER && now - c.last_ping > PING_AFTER) {
      uint8_t nonce[8];
      put_le64(nonce, net_nonce() ^ (uint64_t)now);
      send(&c, "ping", std::vector<uint8_t>(nonce, nonce + 8));
      c.last_ping = now;
    } else if (!c.handshaken && !c.dialing && now - c.last_recv > HANDSHAKE_LIMIT) {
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
    put_cs(&inv, (uint64_t)n);
    for (int i = 0; i < n; i++) put_inv(&inv, NET_INV_BLOCK, hashes[i]);
    for (serve_conn &c : L->slots)
      if (c.fd >= 0 && c.handshaken) send(&c, "inv", inv);
  }
  L->announced_tip = tip;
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
  serve_conn *c = free_slot(L);
  if (!c) {
    dnet_close(s);
    return;
  }
  *c = serve_conn();
  c->coin = L->coin;
  c->fd = s;
  c->inbound = true;
  c->last_recv = now;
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
  return net_send(c->fd, c->coin->magic, command, payload, len);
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

int idx_serve(const char *coin_code, const char *db_path, uint16_t port, const char *seeds,
              const std::atomic<int> *stop, const serve_hooks *hooks) {
  loop L;
  L.coin = idx_coin_find(coin_code);
  if (!L.coin) return -1;
  net_nonce();
  L.db = idx_db_open(db_path);
  if (!L.db) return -1;
  idx_db_peers_scrub(L.db);
  L.hooks = hooks;
  L.port = port;
  for (serve_conn &c : L.slots) c.coin = L.coin;
  if (port) {
    L.listener = open_listener(&L);
    if (L.listener == -1) {
      idx_db_close(L.db);
      return -1;
    }
    if (L.listener < 0) L.listener = -1;
  }
  uint8_t tip[32];
  idx_db_load_sync(L.db, &L.start_height, tip);
  L.store = serve_store_open(serve_store_path(db_path, L.coin->name).c_str());
  L.services = serve_store_tip(L.store) >= 0 ? NET_SERVICE_LIMITED : 0;
  const char *agent = idx_sync_agent.load();
  if (L.listener >= 0)
    fprintf(stderr, "serve: listening on %s:%u (agent %s, services 0x%llx)\n", net_bind()[0] ? net_bind() : "0.0.0.0",
            (unsigned)port, agent, (unsigned long long)L.services);
  else
    fprintf(stderr, "serve: dial-only (agent %s, services 0x%llx)\n", agent, (unsigned long long)L.services);
  if (seeds && *seeds) {
    std::string list = seeds;
    size_t start = 0;
    for (int n = 0; start <= list.size() && n < SERVE_SLOTS;) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string e = list.substr(start, comma - start);
      start = comma + 1;
      if (e.empty()) continue;
      serve_conn *c = free_slot(&L);
      if (!c) break;
      new_seat(&L, c, e.c_str(), false, false);
      n++;
    }
  }
  mesh_topup(&L);
  int64_t now = now_s(), next_seat = now + 5, next_hour = now + 3600, next_snap = now, next_pulse = now;
  L.announced_tip = serve_store_tip(L.store);

  while (!stop->load()) {
    now = now_s();
    if (now >= next_snap) {
      publish(&L, now);
      next_snap = now + 1;
    }
    if (L.store && now >= next_pulse) {
      pulse(&L, now);
      next_pulse = now + 2;
    }
    if (now >= next_hour) {
      idx_db_peers_prune(L.db, now, 1209600, 4096);
      mempool_sweep(now);
      next_hour = now + 3600;
    }
    liveness(&L, now);
    if (now >= next_seat) {
      seat_pass(&L, now);
      next_seat = now + 5;
    }
    if (hooks && hooks->tick) hooks->tick(hooks->ctx);

    std::vector<pollfd> fds;
    std::vector<serve_conn *> who;
    if (L.listener >= 0) {
      fds.push_back({L.listener, POLLIN, 0});
      who.push_back(nullptr);
    }
    for (serve_conn &c : L.slots) {
      if (c.fd < 0) continue;
      fds.push_back({c.fd, (short)(c.dialing == 1 ? POLLOUT : POLLIN), 0});
      who.push_back(&c);
    }
    if (dnet_poll(fds.data(), fds.size(), 1000) <= 0) continue;
    now = now_s();
    for (size_t i = 0; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      serve_conn *c = who[i];
      if (!c) {
        accept_inbound(&L, now);
        continue;
      }
      if (c->fd != fds[i].fd) continue; /* dropped earlier in this pass */
      if (c->dialing == 1) {
        int err = 0;
        socklen_t el = sizeof err;
        if (dnet_getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
          dial_failed(&L, c);
          continue;
        }
        dnet_fcntl(c->fd, DNET_F_SETFL, 0);
        c->dialing = 2;
        c->dial_deadline = now + DIAL_HANDSHAKE;
        c->last_recv = now;
        send_version(&L, c);
        continue;
      }
      if (!read_input(&L, c, now)) {
        if (c->dialing) dial_failed(&L, c);
        else if (c->fd >= 0) drop(&L, c);
      }
    }
  }
  for (serve_conn &c : L.slots)
    if (c.fd >= 0) drop(&L, &c);
  if (L.listener >= 0) dnet_close(L.listener);
  {
    std::lock_guard<std::mutex> hold(g_snap_lock);
    g_snap.clear();
  }
  serve_store_close(L.store);
  idx_db_close(L.db);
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
