/*
** The operation queue: every wallet operation runs here, one at a time, on
** a worker thread, chained onto the wallet's own unconfirmed transactions
** (spending their change) so several can leave before the next block.
**
** ops_poll, called on every tip, retires what confirmed, re-announces what
** is stuck, rebuilds only what can no longer confirm (an input really spent
** elsewhere), and finishes the two-step flows: a claim whose commitment
** folded is sent, a reservation that folded is settled. Parked claims and
** settles survive restarts in the pending file; the raw in-flight
** transactions are kept beside it so that nothing is sent twice.
**
** One mutex guards the queue record; it is not held while signing or
** broadcasting. The files' lock (ops_share.cpp) is: another process on the
** same data folder must not choose coins until this one recorded its send.
*/
#ifndef LUMANET_WALLET_OPS_H
#define LUMANET_WALLET_OPS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <cstdio>

enum { OPS_USER_CAP = 16, OPS_QUEUE_CAP = 40, OPS_CHAIN_CAP = 24, OPS_PARKS = 8, OPS_RING = 64 };
enum { OPS_IDLE = 0, OPS_WORKING = 1, OPS_DONE = 2, OPS_ERROR = 3 };

struct ops_status_t {
  int kind;
  char label[48];
  char txid[65];
  char msg[256];
  int dry_run;
  int broadcast;
  int64_t fee; /* what the finished transaction really pays */
  int chain_busy, claim_parked, settle_parked;
  int chain_len, queue_len;
  char hold[96];
};

int ops_init(const char *coin, const char *db_path, const char *peer, const uint8_t h160[20], int owner_type);
/* The wallet's key changed (a restore): the queue starts again for the new
** key on the same files, its fee kept; 1 when a queue runs. */
int ops_rekey(const uint8_t h160[20]);
/* Waits for the worker and the re-announcement to finish and forgets the queue. */
void ops_shutdown(void);
/* The network fee each push carries (koinu; at least the relay floor). */
void ops_set_fee(int64_t fee);

int ops_send(const uint8_t h160[20], int64_t amount, int sweep);
int ops_claim(const char *name, int64_t rent);
int ops_renew(int64_t rent);
int ops_renew_sel(const char (*names)[33], int count, int64_t rent);
int ops_transfer(const uint8_t h160[20]);
int ops_transfer_sel(const char (*names)[33], int count, const uint8_t h160[20]);
int ops_release(const char *name);
int ops_release_multi(const char (*names)[33], int count);
int ops_sell(const char *name, uint64_t price, uint32_t window);
int ops_offer(const char *name, const uint8_t h160[20], uint64_t price);
/* A reserve or a payment at the price the user confirmed (0: whatever the
** row holds when it is built); a price changed meanwhile is refused. */
int ops_reserve(const char *name, uint64_t confirmed_price = 0);
int ops_settle(const char *name);
int ops_payoffer(const char *name, uint64_t confirmed_price = 0);
/* Replaces an in-flight transaction that never reached the network with one
** spending exactly its inputs back to the wallet (less the fee), so at most
** one of the two can confirm; in-flight transactions that spent its change
** are dropped with it. 1 when queued; 0 with the reason in why. */
int ops_abandon(const uint8_t txid[32], char *why, size_t cap);

/* Queues a request built elsewhere (the command line) under a label. */
struct swl_req;
int ops_submit(const swl_req *req, const char *label);
/* "queued LABEL", "inflight TXID LABEL", "parked_claim NAME RENT" and
** "parked_settle NAME" lines. */
void ops_dump(FILE *out);

int ops_available(void);
/* The reason a push would be refused, or "" when it would be taken. */
const char *ops_gate(void);
void ops_status(ops_status_t *out);
/* The transaction the last dry run built, signed and checked (for a look
** before anything is sent); 0 when there is none. */
int ops_dry_run_raw(std::vector<uint8_t> *raw);
void ops_ack(void);
int64_t ops_balance_delta(void);
int ops_claiming(char (*out)[33], int cap);
int ops_name_pending(const char *name);
int ops_pending_buckets(const char *name);
int ops_names_cap(void);
int ops_reach_renew(void);
int ops_reach_transfer(void);
/* 1 while the worker or the re-announcement runs. */
int ops_busy(void);

void ops_poll(int64_t tip, int64_t now);
/* Whether the index is caught up with its peers, as the poller's owner
** learns it from its sync (0 at ops_init). While it is not, every name
** action waits at the head of the queue, held with OPS_HOLD_CATCHUP: its
** anchor, its rent rate and every deadline it is checked against would be
** read off an old chain, and the fold would drop it. Payments still go.
** The never-lapse guard runs only while it is. */
void ops_set_caught_up(int yes);
#define OPS_HOLD_CATCHUP "waiting for the chain to catch up"
/* 1 when a request of this type waits for a caught-up index. */
int ops_needs_caught_up(int type);
/* For a poller that runs on (not one command), once its index has caught
** up with the peers: every transaction still in flight is announced again
** at the next polls, one at a time, rather than on the oldest's 90 s turn
** (a peer may have lost them while nothing ran). Called before the index
** caught up it would send again what confirmed meanwhile. */
void ops_announce_inflight(void);

/* The pending file's lines: claims ("c RENT NAME") and settles ("s NAME").
** Returns the number of lines taken; malformed lines are skipped. */
typedef void (*ops_park_cb)(void *ctx, int settle, const char *name, int64_t rent);
int ops_pending_parse(const char *text, size_t len, ops_park_cb cb, void *ctx);
/* Replaces a file whole (temporary file, sync, rename): 1, or 0 and the
** file as it was. */
int ops_write_whole(const std::string &path, const std::string &text);

/* The in-flight file's lines ("f KEY SENT TXID CHANGE VOUT VALUE DELTA NAMED
** FIRST NAME RAWHEX [LABEL]", KEY the 40 hex digits of the signing key's
** hash or "-", SENT 0 for a transaction recorded before its broadcast):
** what was sent and not yet confirmed, read back at start so it is
** re-announced, never built again; "r TIP f ..." is one seen confirmed at
** tip TIP, kept until buried deep enough that no reorganisation drops it;
** "n TXID NAME..." lists every name a batch touches (older readers skip it).
** Lines of an older form ("t TXID ...")
** are read with the key their input 0 attributes to (none when it does
** not) and as sent. Only lines whose raw transaction parses are taken; cb
** sees each (raw points into a buffer valid during the call). Returns the
** number taken. */
struct ops_inflight_rec {
  int has_key; /* 0: no key can spend its change */
  uint8_t key[20];
  int sent;
  int has_change;
  uint32_t change_vout;
  int64_t change_value, delta, first_seen;
  int name_set;
  char name_label[64];
  char label[48];
  const uint8_t *raw;
  size_t raw_len;
  int retired;           /* an "r TIP f ..." line: confirmed at TIP, kept until buried */
  int64_t confirmed_tip;
  const char *names; /* a batch's names, blank-separated ("" when none): its "n TXID NAME..." line */
};
typedef void (*ops_inflight_cb)(void *ctx, const ops_inflight_rec *r);
int ops_inflight_parse(const char *text, size_t len, ops_inflight_cb cb, void *ctx);

#endif
