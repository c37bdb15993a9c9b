/*
** The operation queue's record, shared by the queue (ops.cpp) and its
** poller (ops_poll.cpp); nothing outside wallet/ uses it. One mutex, the
** record's own, guards every field but the files' lock (share_mu and the
** atomics beside it): functions named _locked, and those taking the
** record, run with it held.
*/
#ifndef LUMANET_WALLET_OPS_PARTS_H
#define LUMANET_WALLET_OPS_PARTS_H

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "indexer/db.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

struct ops_entry {
  swl_req req;
  int parked_here; /* its claim was parked by its own commit's record: dropped if the commit never left */
  char label[48];
  int user;
  int64_t debit;
  int retries;
  int replaces; /* an abandonment: `replaced` is the transaction it replaces */
  uint8_t replaced[32];
};

struct ops_flight {
  uint8_t txid[32];
  char label[48];
  int has_req;
  swl_req req;
  swl_outpoint ins[SWL_MAX_INPUTS];
  int n_ins;
  int has_change;
  uint32_t change_vout;
  int64_t change_value;
  int64_t delta;
  int name_set;
  char name_label[SWL_NAME_CAP];
  std::vector<uint8_t> raw;
  int64_t first_seen;
  int commit_of_claim; /* a claim's commit: its park learns when it confirms */
  uint8_t key[20];     /* the key that signed it: only that key spends its change */
  int has_key;
  int sent; /* 0: recorded before its broadcast, which may not have happened */
  int announce_at_start; /* in flight when a poller started: announced once at the next polls */
  int64_t confirmed_tip;  /* retired: the tip it was first seen confirmed at */
  /* every name a batch touches (the request's list, or as its record read back) */
  std::vector<std::string> names;
};

/* A transaction stays known this many blocks after it was seen confirmed:
** a reorganisation that drops it within them puts it back in flight. */
enum { OPS_RETIRE_DEPTH = 6 };

struct ops_park {
  char name[33];
  int64_t rent;
  int64_t since;
  int64_t last_tip;
};

struct ops_queue {
  std::mutex mu;
  int up = 0;
  char coin[16] = "";
  char db[512] = "";
  char peer[64] = "";
  uint8_t h160[20] = {};
  int owner_type = 0;
  int64_t fee = SWL_FEE_FLOOR;
  std::deque<std::unique_ptr<ops_entry>> queue;
  std::deque<std::unique_ptr<ops_flight>> chain;
  /* Another key's in-flight transactions (a wallet replaced by a restore):
  ** kept in the file for that key, never spent, never announced. */
  std::deque<std::unique_ptr<ops_flight>> foreign;
  std::unique_ptr<ops_flight> sending; /* recorded, its broadcast under way */
  std::vector<ops_park> claims, settles;
  std::deque<std::array<uint8_t, 32>> ring;
  /* Confirmed, oldest first, until OPS_RETIRE_DEPTH blocks bury them. */
  std::deque<std::unique_ptr<ops_flight>> retired;
  uint64_t generation = 0;
  int unconfirmed = 0, held_diverged = 0;
  int64_t last_tip = -1;
  /* The index has caught up with its peers (the poller's owner says so):
  ** until then no name action is built on it. */
  int caught_up = 0;
  int first_poll = 1;
  int loading = 0;
  ops_status_t st = {};
  std::vector<uint8_t> dry_raw; /* the last dry run's transaction */
  std::unique_ptr<ops_entry> running;
  std::thread worker, reannounce;
  std::atomic<int> worker_on{0}, reannounce_on{0};
  /* The files are shared with other processes on the same data folder:
  ** they are written only while this process holds their lock, which it
  ** takes for each build (and its broadcast) and each poll. */
  int share_fd = -1;
  std::mutex share_mu; /* guards share_holders and the lock's taking */
  std::atomic<int> share_holders{0};
  int files_dirty = 0; /* a change waits to be written until the lock is held */
  /* The lock was taken afresh: the files may have changed. Whichever thread
  ** next holds the record reads them first (ops_share_sync_locked); no
  ** write happens before that. */
  std::atomic<int> share_fresh{0};
  /* A name action found the broadcast peer's chain past the index: name
  ** actions wait until the index reaches this height (or ten minutes pass,
  ** the peer's word being unproven). 0 when none waits. */
  int64_t stale_height = 0, stale_since = 0;
  std::vector<std::string> parks_seen; /* "c NAME" / "s NAME" as the pending file last held them */
};

struct ops_db_conn {
  idx_db *d;
  explicit ops_db_conn(const char *path) : d(idx_db_open(path)) {}
  ~ops_db_conn() {
    if (d) idx_db_close(d);
  }
};

/* The one queue of this process; nullptr before ops_init. */
extern ops_queue *ops_q;

ops_park *ops_find_park(std::vector<ops_park> &v, const char *name);
/* A file of the queue's beside the database ("ops-pending-%s.txt" with the coin). */
std::string ops_file_beside(const char *db, const char *fmt, const char *coin);
/* The in-flight file's lines into the chain, the foreign and the retired lists. */
void ops_load_chain_file(ops_queue *q);
void ops_save_parks_locked(ops_queue *q);

/* ---- the files shared across processes (ops_share.cpp) ---------------------------- */

/* Opens the lock file beside the queue's files; 0 when it cannot be made
** (the queue then runs as if alone). */
int ops_share_open(ops_queue *q);
void ops_share_close(ops_queue *q);
/* Takes the lock (waiting for another process when wait is 1): 2 when this
** process did not hold it before (the files may have changed: read them
** again), 1 when it already did, 0 when not taken. */
int ops_share_take(ops_queue *q, int wait);
void ops_share_give(ops_queue *q);
/* 1 when this process holds the lock and its record is as current as the
** files (no fresh take waits to be read): only then may the files be written. */
int ops_share_held(ops_queue *q);
/* Reads the files again if the lock was taken afresh since the last read. */
void ops_share_sync_locked(ops_queue *q);
/* The files as another process left them, merged into the record: the
** in-flight file is taken as it stands (only a holder of the lock changes
** it), keeping what this process knows of each transaction it holds; parks
** the other process added or removed since the last read are added or
** removed, this process's own changes kept. Then anything waiting to be
** written is. */
void ops_share_reread_locked(ops_queue *q);

/* The lock for a scope; fresh when the files must be read again. */
struct ops_share_hold {
  ops_queue *q;
  int taken, fresh;
  ops_share_hold(ops_queue *queue, int wait) : q(queue) {
    int r = ops_share_take(q, wait);
    taken = r != 0;
    fresh = r == 2;
  }
  ~ops_share_hold() {
    if (taken) ops_share_give(q);
  }
  ops_share_hold(const ops_share_hold &) = delete;
  ops_share_hold &operator=(const ops_share_hold &) = delete;
};
/* 1 when the request (or the transaction in flight) touches the name. */
int ops_req_touches(const swl_req &r, const char *name);
int ops_flight_touches(const ops_flight &f, const char *name);
void ops_save_chain_locked(ops_queue *q);
void ops_set_status(ops_queue *q, int kind, const char *label, const char *msg);
void ops_drop_park(ops_queue *q, std::vector<ops_park> &v, const char *name);
/* Parks a claim (settle 0) or a settle; 0 when the parks are full. */
int ops_add_park(ops_queue *q, int settle, const char *name, int64_t rent);
/* 1 unspent, 0 spent, 2 unknown to the index, -1 database error. */
int ops_outpoint_state(idx_db *d, const uint8_t txid[32], uint32_t vout);
void ops_start_worker_locked(ops_queue *q);
std::unique_ptr<ops_entry> ops_make(int type, const char *label);
std::unique_ptr<ops_entry> ops_make_named(int type, const char *fmt, const char *name);
/* A market leg at the price the user confirmed (0: none). */
inline std::unique_ptr<ops_entry> ops_priced(int type, const char *fmt, const char *name, uint64_t price) {
  auto e = ops_make_named(type, fmt, name);
  e->req.confirmed_price = price;
  return e;
}
void ops_requeue_front(ops_queue *q, std::unique_ptr<ops_entry> e);
/* Queues a request (user: counts against the user's cap; head: ahead of
** what waits). 0 when the queue is down, the signer is locked or the cap
** is reached. */
int ops_push(std::unique_ptr<ops_entry> e, int user, int head);
/* Copies a name selection into the request; 0 when it is empty or over the cap. */
int ops_names_into(swl_req *r, const char (*names)[33], int count);
/* The commitment a commit transaction carries; 0 when it carries none. */
int ops_commit_of_raw(const std::vector<uint8_t> &raw, uint8_t commitment[32]);
/* Every in-flight commit whose claim is not parked gets its park (a file
** written before parks were kept with the commit's record): its rent, not
** known, is then a lease quantum at the rate of the block it is sent in. */
void ops_park_inflight_commits_locked(ops_queue *q);

#endif
