/*
** The serve loop's own header: the connection slot, the loop's state and
** the phases its files share (slots and seats, frame dispatch, timers).
** Nothing outside serve*.cpp includes it.
*/
#ifndef LUMANET_INDEXER_SERVE_LOOP_H
#define LUMANET_INDEXER_SERVE_LOOP_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "indexer/coins.h"
#include "indexer/serve.h"

struct idx_db;
struct serve_store;
struct net_version_info;

namespace srv {

const size_t BUF_START = 16384, BUF_MAX = 0x200400, FRAME_MAX = 0x200000;
const int64_t SILENT_DROP = 600, PING_AFTER = 120, CONNECT_LIMIT = 5, DIAL_HANDSHAKE = 96;
const int MESH_SEATS = 8, CHAIN_SEATS = 8, HOST_CAP = 3;
/* Inbound peers never take the slots the seats need: a crowd of inbound
** connections (from few addresses or many) cannot cut the node off from
** the mesh and chain peers it chooses itself. */
const int INBOUND_MAX = SERVE_SLOTS - MESH_SEATS - CHAIN_SEATS;
/* What the receive buffers of all peers may hold together. A read that
** would pass it first takes the room of the peer holding most (when that
** is more than the reader would hold), else drops the reader. */
const size_t RX_BUDGET = SERVE_RX_BUDGET;
/* Sends never block the loop: frames a peer has not taken yet wait in its
** queue. Above SEND_PAUSE the loop stops reading the peer's requests (and
** answering the blocks it asked for) until the queue drains; a send that
** would pass SEND_CAP, or a queue that moves no byte for SEND_STALL
** seconds, drops the peer. */
const size_t SEND_PAUSE = 1 << 20, SEND_CAP = 8 << 20;
const int64_t SEND_STALL = 60;

/* Monotonic seconds: every interval, deadline and back-off of the loop. */
int64_t now_s();
/* Unix seconds: only for what is stored (the peer book, staged blocks) or
** sent (`addr` times). */
int64_t wall_s();
/* Seconds an inbound peer may take to finish its handshake: 60, or
** LUMANET_HANDSHAKE_LIMIT (whole seconds, read once; tests lower it). */
int64_t handshake_limit();
/* Seconds a partly received frame may go without a byte: 30, or
** LUMANET_FRAME_STALL (whole seconds, read once; tests lower it). */
int64_t frame_stall();
/* The largest payload a frame of this command may declare (its header's
** 12 command bytes): blocks and transactions large, the zone mesh's
** messages under 300 KB, inventories and locators as their counts allow,
** everything else small. A peer declaring more is dropped at the header,
** before the loop holds any of it. */
size_t frame_cap(const uint8_t command12[12]);

}  // namespace srv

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
  uint64_t accepted = 0; /* order of acceptance, for eviction (newest first) */
  uint64_t link = 0;
  /* seat */
  bool seat = false, mesh_seat = false, chain_seat = false;
  char seat_host[80] = "";
  uint16_t seat_port = 0;
  char resolved[64] = "";
  int64_t next_dial = 0;
  int dialing = 0;        /* 1 connecting, 2 waiting for the handshake */
  int64_t dial_deadline = 0;
  /* sending */
  std::vector<uint8_t> out; /* frames queued, not yet written */
  size_t out_off = 0;
  int64_t out_moved = 0;    /* when the queue last drained a byte */
  std::vector<uint8_t> want; /* getdata entries (36 bytes each) still to answer */
  size_t want_off = 0;
  bool doomed = false;      /* to be dropped at the next safe point */

  size_t queued() const { return out.size() - out_off; }
  bool marked() const { return strncmp(agent, "/lumanet-", 9) == 0; }
};

namespace srv {

struct loop {
  const idx_coin *coin = nullptr;
  idx_coin coin_row{}; /* the coin as the database follows it (its checkpoint) */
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
  int64_t last_cap_note = 0, last_evict_note = 0;
  bool chain_list_first = true;
  uint64_t accept_seq = 0;
  size_t rx_held = 0; /* capacity of all receive buffers */
};

/* ---- Slots and seats (serve_seats.cpp) ---- */
void drop(loop *L, serve_conn *c);
void release(loop *L, serve_conn *c);
std::string host_of(const char *addr);
serve_conn *free_slot(loop *L);
void new_seat(loop *L, serve_conn *c, const char *entry, bool mesh, bool chain);
void mesh_topup(loop *L);
void seat_pass(loop *L, int64_t now);
void dial_failed(loop *L, serve_conn *c);
void dialed(loop *L, serve_conn *c);
void link_up(loop *L, serve_conn *c);
void announce_self(loop *L, serve_conn *c);
/* Notes a peer-book write that failed (the loop goes on without it). */
void book_note(int ok, const char *what, const char *addr);

/* ---- Sending and frame dispatch (serve_dispatch.cpp) ---- */
/* Queues one frame and writes what the socket takes now; false when the
** peer is gone or too far behind (it is then doomed). */
bool send(serve_conn *c, const char *cmd, const std::vector<uint8_t> &p = {});
bool send_raw(serve_conn *c, const char *cmd, const uint8_t *p, size_t len);
/* Writes queued frames without blocking; false when the socket failed. */
bool flush(serve_conn *c, int64_t now);
/* Answers queued getdata entries while the send queue has room. */
void serve_wants(loop *L, serve_conn *c);
/* Dispatches the complete frames already buffered, while the send queue
** has room; false to drop. */
bool dispatch_buffered(loop *L, serve_conn *c);
void put_inv(std::vector<uint8_t> *o, uint32_t type, const uint8_t hash[32]);
void send_version(loop *L, serve_conn *c);
/* Reads what arrived into the slot's buffer; false to drop. */
bool read_buffer(loop *L, serve_conn *c, int64_t now);
/* Gives back a receive buffer's room once it holds little or nothing. */
void trim_buffer(loop *L, serve_conn *c);
/* Bytes still missing from the partial frame at the front of the buffer; 0
** when the buffer is empty or starts with a whole frame. */
size_t frame_missing(const serve_conn *c);
/* Reads what arrived and dispatches every complete frame; false to drop. */
bool read_input(loop *L, serve_conn *c, int64_t now);

}  // namespace srv

#endif
