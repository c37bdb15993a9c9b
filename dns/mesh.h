/*
** Zone mesh gossip: keeps the zone stores of connected nodes equal over the
** chain peer connections of the serve loop ("dn" messages). An inventory
** ("dnzinv") lists names with the digest of what the sender holds; a
** differing digest asks ("dnzget") for the name; the reply ("dnzdat")
** carries the name's signed operations, each admitted through the store's
** single door. Operations anchored a little above our tip are held and
** retried.
**
** Bounded so that no peer can flood or loop it: only names the chain says
** are owned are asked about, and a peer's pending asks are capped (a flood
** of names costs a lookup each, no memory); a name is asked of a peer
** again only after a back-off that grows while the stores stay different;
** an operation the store already holds costs a lookup, not a signature
** check, copies within one reply are taken once, an operation whose signer
** has no authority for the name is refused before its signature is checked,
** each peer may cost at most DNM_VERIFY_PER_SEC signature checks per second
** of the mesh's clock (the rest of its reply is dropped; the next inventory
** brings it again), and a peer whose operations fail their signatures
** DNM_BAD_SIGS times leaves the mesh;
** replies are queued per peer (deduplicated, capped) and sent a few per
** tick within a byte budget; a full inventory goes out a page of names per
** tick; a peer whose send fails is dropped from the
** mesh; hold slots are deduplicated by operation id, capped per peer, and
** take only operations within a small margin above the tip.
**
** A peer's slot stays taken from its up to its down, also after a failed
** send has dropped it from the mesh: the serve loop's down for that
** connection comes later, and must not clear a slot a new peer has taken.
**
** All of it runs on the serve loop's thread; only the live-peer count is
** read elsewhere (atomic).
*/
#ifndef LUMANET_DNS_MESH_H
#define LUMANET_DNS_MESH_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dns/sp/state.h"
#include "indexer/serve.h"

enum {
  DNM_PEERS = 64,
  DNM_HOLDS = 64,
  DNM_HOLD_PER_PEER = 8,
  DNM_HOLD_MARGIN = 12,       /* blocks above the tip an operation may be held for */
  DNM_HOLD_SECS = 120,
  DNM_INV_BATCH = 64,
  DNM_INV_MAX = 4096,
  DNM_DAT_OPS_MAX = 1024,
  DNM_DAT_BYTES = 16384,
  DNM_REPLIES_PER_TICK = 16,  /* replies per peer per tick */
  DNM_TICK_BYTES = 256 * 1024,/* bytes sent per peer per tick */
  DNM_REPLY_QUEUE = 512,      /* pending replies per peer */
  DNM_ASK_BACKOFF_MIN = 2,    /* seconds before a name is asked of a peer again */
  DNM_ASK_BACKOFF_MAX = 600,
  DNM_INV_EVERY = 60,
  DNM_INV_PAGE = 4096,        /* names of a full inventory sent per peer per tick */
  DNM_ASKED_MAX = 1024,       /* names with a pending ask or back-off, per peer */
  DNM_VERIFY_PER_SEC = 256,   /* signature checks a peer's replies may cost per second */
  DNM_BAD_SIGS = 16,          /* failed signatures after which a peer leaves the mesh */
};

struct dnm_mesh;

/* A mesh over a store and an oracle; `now` (seconds, NULL = the monotonic
** clock: every deadline and back-off here is an interval, and a step of the
** wall clock must not freeze or fire them) lets tests drive time. */
dnm_mesh *dnm_new(sp_state *store, const sp_oracle *oracle, int64_t (*now)(void));
void dnm_free(dnm_mesh *m);

/* The serve loop's hooks (ctx = the mesh). */
uint64_t dnm_up(void *ctx, serve_conn *c, serve_send_fn send);
/* 0 once the peer has been put out for forged operations: its connection
** should go too. */
int dnm_msg(void *ctx, uint64_t link, const char *command, const uint8_t *payload, size_t len);
void dnm_down(void *ctx, uint64_t link);
void dnm_tick(void *ctx);
serve_hooks dnm_hooks(dnm_mesh *m);

/* Sends one name's inventory entry to every active peer. */
void dnm_announce(dnm_mesh *m, const char *name);
int dnm_peers(const dnm_mesh *m);
/* Live peers, readable from any thread. */
int dnm_live(const dnm_mesh *m);
int dnm_held(const dnm_mesh *m);

/* Message parsers, exposed for fuzzing: 1 when the payload is well formed. */
int dnm_parse_inv(const uint8_t *p, size_t len, int *entries);
int dnm_parse_dat(const uint8_t *p, size_t len, char name[33], int *ops);

#endif
