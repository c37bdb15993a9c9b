/*
** The operation queue's record, shared by the queue (ops.cpp) and its
** poller (ops_poll.cpp); nothing outside wallet/ uses it. One mutex, the
** record's own, guards every field: functions named _locked, and those
** taking the record, run with it held.
*/
#ifndef LUMANET_WALLET_OPS_PARTS_H
#define LUMANET_WALLET_OPS_PARTS_H

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "indexer/db.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

struct ops_entry {
  swl_req req;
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
};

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
  uint64_t generation = 0;
  int unconfirmed = 0, held_diverged = 0;
  int64_t last_tip = -1;
  int first_poll = 1;
  int loading = 0;
  ops_status_t st = {};
  std::vector<uint8_t> dry_raw; /* the last dry run's transaction */
  std::unique_ptr<ops_entry> running;
  std::thread worker, reannounce;
  std::atomic<int> worker_on{0}, reannounce_on{0};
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
void ops_requeue_front(ops_queue *q, std::unique_ptr<ops_entry> e);

#endif
