/*
** The serve loop's slots and seats: freeing and reusing connection slots,
** keeping seats to configured seeds, chain peers and mesh peers, dialling
** them without blocking, and what follows a dialled seat's handshake.
*/
#include "indexer/serve_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>

#include "indexer/coins.h"
#include "indexer/db.h"
#include "indexer/net.h"
#include "indexer/node.h"
#include "core/win_compat.h"

namespace srv {

void book_note(int ok, const char *what, const char *addr) {
  if (!ok) fprintf(stderr, "serve: peer book: cannot record %s of %s\n", what, addr);
}

/* ---- Slots -------------------------------------------------------------------- */

void drop(loop *L, serve_conn *c) {
  // The hook gets the link id before the reset below wipes it; a zero id means no link was raised,
  // so there is nothing to take down.
  if (c->link && L->hooks && L->hooks->down) L->hooks->down(L->hooks->ctx, c->link);
  if (c->fd >= 0) dnet_close(c->fd);
  // The seat's identity is copied out first because assigning a fresh serve_conn clears it. The
  // char arrays go into strings, since a pointer into the slot would then read the emptied fields.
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
    // Counted from the moment of the drop; a caller wanting another delay has to set next_dial
    // after drop returns, as dialed() does.
    c->next_dial = now_s() + 15;
  }
}

// Frees the slot for any use. drop() first ends the link and closes the socket; the second reset
// then clears the seat marks drop() put back, without which free_slot() would go on passing the
// slot over.
void release(loop *L, serve_conn *c) {
  drop(L, c);
  *c = serve_conn();
  c->coin = L->coin;
}

// Cuts at the last colon, so an IPv6 address written without brackets survives: "::1:8333" gives
// "::1". Text without a colon comes back whole.
std::string host_of(const char *addr) {
  const char *colon = strrchr(addr, ':');
  return colon ? std::string(addr, (size_t)(colon - addr)) : std::string(addr);
}

/* A host is held by an open connection, or by another seat that has it. */
bool held(loop *L, const std::string &host, const serve_conn *except) {
  // dial() passes the resolved address even before the first lookup has filled it. Without this
  // test that empty string would equal the empty resolved field of another waiting seat.
  if (host.empty()) return false;
  for (serve_conn &c : L->slots) {
    if (&c == except) continue;
    if (c.fd >= 0 && host_of(c.addr) == host) return true;
    // A waiting seat may know its host as a name, a number or both, so either match counts.
    if (c.fd < 0 && c.seat && (host == c.resolved || host == c.seat_host)) return true;
  }
  return false;
}

/* A configured seed names one node by host and port: only a connection we
** dialled to that very address, or another seat for it, stands for it. Two
** nodes may share a host (a NAT, a machine running several), and an
** inbound peer's port says nothing about where it listens, so the host
** alone must not keep a pinned peer waiting forever. */
bool held_exact(loop *L, const serve_conn *seat) {
  char want[96];
  // Until a lookup has succeeded, a seat given by name compares that name with numeric addresses
  // and finds no match; dialed() catches such a duplicate after the handshake.
  snprintf(want, sizeof want, "%s:%u", seat->resolved[0] ? seat->resolved : seat->seat_host, (unsigned)seat->seat_port);
  for (serve_conn &c : L->slots) {
    if (&c == seat) continue;
    if (c.fd >= 0 && !c.inbound && !strcmp(c.addr, want)) return true;
    /* the same seed twice: the first one dials */
    if (c.seat && &c < seat && c.seat_port == seat->seat_port && !strcmp(c.seat_host, seat->seat_host)) return true;
  }
  return false;
}

// A seat waiting for its redial has no socket either, but its slot stays reserved. Returns null
// when every slot is taken.
serve_conn *free_slot(loop *L) {
  for (serve_conn &c : L->slots)
    if (c.fd < 0 && !c.seat) return &c;
  return nullptr;
}

// Overwrites the slot without closing anything, so the caller must pass a free one. next_dial
// stays 0, which makes the seat due at once.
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
  // Scratch room for the larger, 16-byte IPv6 form; the parsed bytes are discarded. The test only
  // tells a numeric host, which needs no lookup to count as resolved, from a name.
  unsigned char tmp[16];
  if (inet_pton(AF_INET, host.c_str(), tmp) == 1 || inet_pton(AF_INET6, host.c_str(), tmp) == 1)
    snprintf(c->resolved, sizeof c->resolved, "%s", host.c_str());
}

/* ---- Seats -------------------------------------------------------------------- */

int count_seats(loop *L, bool mesh) {
  // With mesh false this counts configured seeds along with chain seats. Three configured seeds
  // therefore leave chain_topup() room for five chain seats out of eight.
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
  int n = idx_db_peers_dnet(L->db, addrs, 64, wall_s() - 600);
  for (int i = 0; i < n && count_seats(L, true) < MESH_SEATS; i++) {
    serve_conn *c = free_slot(L);
    if (!c) return;
    std::string host = host_of(addrs[i]);
    // held() also sees the seats made earlier in this loop, so two book entries on one host yield
    // one seat.
    if (held(L, host, nullptr) || is_self(L, host) || std::string(addrs[i]) == L->own) continue;
    new_seat(L, c, addrs[i], true, false);
  }
}

// Adds at most one seat per call, so the chain seats fill over several passes.
void chain_topup(loop *L) {
  if (!free_slot(L) || count_seats(L, false) >= CHAIN_SEATS) return;
  char addrs[32][IDX_DB_ADDR];
  int64_t vals[32][2];
  bool first = L->chain_list_first;
  L->chain_list_first = !first;
  for (int pass = 0; pass < 2; pass++) {
    // Picks which of the two peer lists this pass reads. When first is true the order is good = 1,
    // then 0; when false, 0, then 1. The flag flips on each call, so neither list keeps being
    // preferred.
    int good = (pass == 0) == first;
    int n = idx_db_peers_select(L->db, addrs, vals, 32, good);
    for (int i = 0; i < n; i++) {
      std::string host = host_of(addrs[i]);
      // Both conditions must hold. With values 1000 and 1500, the peer is skipped at time 2000 but
      // eligible again from 2100.
      if (vals[i][1] > vals[i][0] && vals[i][1] > wall_s() - 600) continue; /* failed its last try lately */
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
  bool pinned = !c->mesh_seat && !c->chain_seat;
  // A configured seed yields only to its exact address, while a seat from the peer book yields to
  // anything holding the host. The latter gives up its slot, since a top-up can choose another
  // peer; the seed waits and tries again.
  if (pinned ? held_exact(L, c) : held(L, c->resolved, c) || held(L, c->seat_host, c)) {
    if (c->mesh_seat || c->chain_seat) release(L, c);
    else c->next_dial = now + 15;
    return;
  }
  char ip[64];
  // The name is looked up on each dial, so a seed whose address changes is followed. A failed
  // lookup keeps the seat, whatever its kind.
  if (!net_resolve_str(c->seat_host, ip, sizeof ip)) {
    c->next_dial = now + 15;
    return;
  }
  snprintf(c->resolved, sizeof c->resolved, "%s", ip);
  if (is_self(L, ip)) {
    fprintf(stderr, "serve: %s resolves to our own address %s \xe2\x80\x94 dropping self-seed\n", c->seat_host, ip);
    if (!c->chain_seat) idx_self_seed = 1;
    // Even a configured seed loses its seat here, as redialling would reach this node again.
    release(L, c);
    return;
  }
  sockaddr_storage ss = {};
  socklen_t len = 0;
  // A numeric IPv4 address has no colon, so one colon is enough to pick the family.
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
  // Must come before the connect, which would otherwise hold up the whole loop until the peer
  // answered.
  dnet_fcntl(s, DNET_F_SETFL, DNET_O_NONBLOCK);
  // EINPROGRESS is the normal result of a non-blocking connect. An immediate success takes the
  // same path and also starts in phase 1.
  if (dnet_connect(s, (sockaddr *)&ss, len) != 0 && errno != EINPROGRESS) {
    dnet_close(s);
    c->fd = -1;
    c->next_dial = now + 15;
    return;
  }
  c->fd = s;
  c->dialing = 1;
  c->dial_deadline = now + CONNECT_LIMIT;
  // Set while still connecting, so held() and held_exact() already count this dial as holding the
  // address.
  snprintf(c->addr, sizeof c->addr, "%s:%u", ip, (unsigned)c->seat_port);
}

// A peer-book seat is noted as tried and its slot freed; a configured seed keeps its slot and is
// redialled after the delay drop() sets.
void dial_failed(loop *L, serve_conn *c) {
  if (c->mesh_seat || c->chain_seat) {
    // Built before release(), which wipes the host and port it is made from.
    char a[96];
    snprintf(a, sizeof a, "%s:%u", c->seat_host, (unsigned)c->seat_port);
    book_note(idx_db_peer_tried(L->db, a, wall_s()), "a dial", a);
    if (c->mesh_seat) fprintf(stderr, "serve: dial %s failed \xe2\x80\x94 backing off %ds  [mesh]\n", a, 600);
    release(L, c);
  } else {
    drop(L, c);
  }
}

// The top-ups run first so that a seat they create is dialled in this same pass. Once
// idx_sync_stop is set, no new dial starts.
void seat_pass(loop *L, int64_t now) {
  mesh_topup(L);
  chain_topup(L);
  for (serve_conn &c : L->slots)
    if (c.seat && c.fd < 0 && c.next_dial <= now && !idx_sync_stop) dial(L, &c, now);
}

/* ---- Handshake completion ------------------------------------------------------ */

void announce_self(loop *L, serve_conn *c) {
  if (L->listener < 0 || !L->own[0] || c->announced_self) return;
  // One count byte, set to 1, followed by a single address entry. If the entry cannot be built,
  // announced_self stays false and a later call may try again.
  std::vector<uint8_t> p(1 + NET_ADDR_ENTRY);
  p[0] = 1;
  size_t pos = 1;
  if (addr_entry(p.data(), &pos, p.size(), L->own, L->services, (uint32_t)wall_s())) {
    send(c, "addr", p);
    c->announced_self = true;
    fprintf(stderr, "serve: announced self %s to %s\n", L->own, c->addr);
  }
}

void link_up(loop *L, serve_conn *c) {
  if (!c->marked()) return;
  // The id is kept in the slot for drop() to hand back; a nonzero one also stops a second call
  // from raising the link twice.
  if (!c->link && L->hooks && L->hooks->up) c->link = L->hooks->up(L->hooks->ctx, c, serve_mesh_send);
  if (!c->dngetaddr_sent) {
    send(c, "dngetaddr");
    c->dngetaddr_sent = true;
  }
}

/* A dialled seat whose handshake completed. */
void dialed(loop *L, serve_conn *c) {
  c->dialing = 0;
  // Compares full addresses, port included, so another node on the same host is no duplicate. This
  // catches two seed names that resolve to one address.
  for (serve_conn &o : L->slots) {
    if (&o == c || o.fd < 0 || strcmp(o.addr, c->addr) != 0) continue;
    fprintf(stderr, "serve: %s is %s \xe2\x80\x94 already connected, dropping duplicate\n", c->seat_host, c->addr);
    if (c->mesh_seat || c->chain_seat) {
      release(L, c);
    } else {
      drop(L, c);
      // Has to follow drop(), which sets 15 seconds; the longer wait replaces it while the other
      // connection stands.
      c->next_dial = now_s() + 60;
    }
    return;
  }
  /* A mesh seat of another implementation is marked tried, not good, so
  ** the mesh top-up leaves it alone for ten minutes. */
  if (!(c->mesh_seat && !c->marked()))
    book_note(idx_db_peer_seen(L->db, c->addr, 0, c->agent, wall_s()), "a handshake", c->addr);
  if (c->mesh_seat && !c->marked()) {
    fprintf(stderr, "serve: %s lacks the /lumanet- mark (agent %s) \xe2\x80\x94 releasing mesh seat\n", c->addr,
            c->agent[0] ? c->agent : "(none)");
    char a[96];
    snprintf(a, sizeof a, "%s:%u", c->seat_host, (unsigned)c->seat_port);
    book_note(idx_db_peer_tried(L->db, a, wall_s()), "a dial", a);
    release(L, c);
    return;
  }
  fprintf(stderr, "serve: dialed %s (agent %s)%s%s\n", c->addr, c->agent, c->mesh_seat ? "  [mesh]" : "",
          c->chain_seat ? "  [chain]" : "");
  link_up(L, c);
  announce_self(L, c);
}


}  // namespace srv
