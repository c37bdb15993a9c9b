/*
** The node's long-running network loop: it listens for inbound peers (or
** runs dial-only), keeps seats to configured seeds, chain peers and peers of
** this system (the mesh), answers what a limited peer must answer from the
** header store, relays transactions through the mempool, stages blocks that
** peers announce for the next sync run, exchanges the mesh address book and
** carries the zone plane's "dn" messages through hooks.
*/
#ifndef LUMANET_INDEXER_SERVE_H
#define LUMANET_INDEXER_SERVE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

struct serve_conn;
typedef int (*serve_send_fn)(serve_conn *c, const char *command, const uint8_t *payload, size_t len);

/* The zone plane's hooks; every member may be absent. Called on the loop's thread. */
struct serve_hooks {
  uint64_t (*up)(void *ctx, serve_conn *c, serve_send_fn send); /* -> link handle (non-zero) */
  /* 0 when the link's peer is to be dropped (it sends what no honest node holds) */
  int (*msg)(void *ctx, uint64_t link, const char *command, const uint8_t *payload, size_t len);
  void (*down)(void *ctx, uint64_t link);
  void (*tick)(void *ctx);
  void *ctx;
};

/* One published connection (the snapshot other threads read). */
struct idx_conn_info {
  char addr[80];
  char seat_host[80];
  uint16_t seat_port;
  char agent[128];
  int32_t connected, handshaken, is_seat, is_mesh_seat, has_link;
  int64_t next_dial_in;
  int64_t start_height;
};

enum { SERVE_SLOTS = 64 };
/* The bytes all peers' receive buffers may hold together. */
enum : size_t { SERVE_RX_BUDGET = (size_t)32 << 20 };

/* Runs until *stop becomes non-zero: 0 then, -1 when it could not start. */
int idx_serve(const char *coin, const char *db_path, uint16_t port, const char *seeds, const std::atomic<int> *stop,
              const serve_hooks *hooks);
int idx_serve_conns(idx_conn_info *out, int max);
int idx_serve_peer_held(const char *host);
int64_t idx_serve_best_height(void);
/* Incremented whenever a new block is staged (a sync run should follow). */
extern std::atomic<uint64_t> idx_serve_stage_seq;
/* Incremented after every mesh seat pass (every 5 s): callers that must
** see what the loop does over passes wait on this, not on the clock. */
extern std::atomic<uint64_t> idx_serve_seat_passes;
/* Bytes the loop's receive buffers hold now, and the most they held at once
** since the loop started (published every pass). */
extern std::atomic<uint64_t> idx_serve_rx_held, idx_serve_rx_peak;
int serve_mesh_send(serve_conn *c, const char *command, const uint8_t *payload, size_t len);

/* The serve verb: runs the loop until SIGINT or SIGTERM. */
int idx_verb_serve(int argc, char **argv);

#endif
