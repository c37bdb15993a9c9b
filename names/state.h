/*
** The name state machine as other subsystems see it: action carriers, the
** name state and its rows, applying a transaction, and lookups. The fold's
** own machinery (the per-transaction context, the actions, lease
** arithmetic) is in names/fold_internal.h.
**
** The names projection is a pure function of the chain. Every node folds the
** same blocks in the same order into the same sm_state; an action that fails
** a check is a silent no-op. Everything here is consensus: change nothing
** that decides what the fold accepts without changing every node.
*/
#ifndef LUMANET_NAMES_STATE_H
#define LUMANET_NAMES_STATE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

/* ---- Action carriers ---------------------------------------------------- */

enum {
  SM_OP_RENEWNAME = 1,
  SM_OP_TRANSFERNAME = 2,
  SM_OP_COMMIT = 3,
  SM_OP_CLAIM = 4,
  SM_OP_RENEW = 5,
  SM_OP_TRANSFER = 6,
  SM_OP_SELL = 7,
  SM_OP_RESERVE = 8,
  SM_OP_SETTLE = 9,
  SM_OP_RELEASE = 10,
  SM_OP_RELEASENAME = 11,
  SM_OP_SELLTO = 12,
  SM_OP_PAY = 13,
  SM_OP_AS = 14,
  SM_OP_TRADE = 15,
  SM_N_OPS = 15,
};

enum {
  SM_NAME_MAX = 32,
  SM_PAYLOAD_MAX = 9996,
  SM_BITMAP_MAX = 9988,       /* storage; the widest layout carries 9,987 */
  SM_BITMAP_MAX_RENEW = 9987, /* also release */
  SM_BITMAP_MAX_TRANSFER = 9967,
};

/* Op names in op order (index 1..15). */
extern const char *const SM_OP_NAMES[SM_N_OPS + 1];

struct sm_action {
  uint8_t op;
  char name[SM_NAME_MAX + 1];
  uint8_t name_len;
  char name2[SM_NAME_MAX + 1];
  uint8_t name2_len;
  uint8_t commitment[32];
  uint8_t salt[32];
  uint8_t recipient[20];
  uint64_t price;
  uint32_t window;
  uint8_t has_anchor;
  uint64_t anchor; /* low 40 bits used */
  uint8_t bitmap[SM_BITMAP_MAX];
  uint16_t bitmap_len;
  uint8_t as_index;
  uint8_t trade_in_a, trade_in_b;
};

struct sm_carrier {
  int invalid; /* 1: not an action */
  sm_action a;
  uint64_t value; /* koinu of the OP_RETURN output that carried it */
  uint32_t vout;
};

int sm_name_valid(const char *name, size_t len);
void sm_decode_payload(const uint8_t *payload, size_t len, sm_carrier *out);
/* Payload length, or 0 when the action cannot be encoded; out holds 9,996 bytes. */
size_t sm_encode_action(const sm_action *a, uint8_t *out);

/* ---- Name state ---------------------------------------------------------- */

enum { SM_OWNED = 0, SM_LISTED = 1, SM_OFFERED = 2, SM_RESERVED = 3 };

enum : int64_t {
  SM_DAY = 86400,
  SM_QUANTUM = 2419200,
  SM_MAX_LEASE = 31536000,
  SM_REORG_BUFFER = 7200,
  SM_COMMIT_LIFETIME = 18000,
  SM_ANCHOR_REACH = 1024,
  SM_DEFAULT_WINDOW = 18000,
  SM_SELLTO_WINDOW = 7200,
};

/* ---- Lease arithmetic, as the fold grants days --------------------------- */

/* Whole days a payment buys: floor(value * 2,419,200 / (max(rate,1) * 86,400)). */
uint64_t sm_days_bought(uint64_t value, int64_t rate);
/* Whole days a lease can still take at now before it reaches a year: 365
** less the days left rounded up (a lease with 27.4 days left takes 337; a
** lapsed one, 365). A renew that buys more fills the lease to this and the
** fold keeps the rest; a claim starts from nothing and takes 365. */
uint64_t sm_lease_room(int64_t lease_expiry, int64_t now);
/* The rent for days of lease at rate, held within room: the cheapest
** payment that buys at least days (at most room); when every such payment
** buys more than room (below 28 koinu a koinu buys several days, so not
** every count can be bought exactly), the cheapest that buys the most days
** within it. 0 when no payment buys a day within room. sm_rent_within(room,
** room, rate) is the most useful rent for a lease with that room. */
uint64_t sm_rent_within(uint64_t days, uint64_t room, int64_t rate);

struct sm_row {
  char name[SM_NAME_MAX + 1];
  uint8_t name_len;
  uint8_t owner[20];
  uint8_t owner_type;
  int64_t lease_expiry;
  int32_t st;
  uint8_t seller[20];
  uint8_t seller_type;
  uint64_t price;
  int64_t offer_expiry;
  uint8_t buyer[20];
  uint64_t burn_leg, pay_leg;
  int64_t reserve_expiry;
  /* Index bookkeeping, not part of the name state: the holder under which
  ** the row is filed in the per-holder name sets, and the time of its
  ** earliest entry in the deadline heap (when `queued`). */
  uint8_t filed_holder[20];
  uint8_t filed;
  uint8_t queued;
  int64_t queued_at;
};

struct sm_commit {
  uint8_t commitment[32];
  int64_t commit_height;
  uint32_t tx_index;
  int64_t commit_time;
};

struct sm_mut {
  uint8_t owner[20];
  int64_t height;
};

struct sm_scratch {
  char name[SM_NAME_MAX + 1];
  int64_t commit_height;
  uint32_t tx_index;
  uint8_t owner[20];
};

/* The branch counters, in their fixed order. */
enum {
  SM_CTR_CLAIM_MINT, SM_CTR_CLAIM_DISPLACE, SM_CTR_WATERFILL_CAP, SM_CTR_WATERFILL_FORFEIT,
  SM_CTR_RESERVE_WIN, SM_CTR_RESERVE_CLAMP, SM_CTR_SETTLE_OK, SM_CTR_PAY_OK, SM_CTR_TRADE_OK,
  SM_CTR_LAPSE, SM_CTR_RELEASE_NAME, SM_CTR_AS_DROP, SM_CTR_SELL_OK, SM_CTR_SELLTO_OK,
  SM_N_COUNTERS
};
extern const char *const SM_COUNTER_NAMES[SM_N_COUNTERS];

struct sm_state_index; /* lookups kept beside the rows (state.cpp) */

struct sm_state {
  int64_t activation;
  int64_t height, now, rate;
  std::vector<sm_row> rows;
  std::deque<sm_commit> commits; /* kept in commit_time order */
  std::vector<sm_mut> muts;
  std::vector<sm_scratch> scratch;
  uint64_t counters[SM_N_COUNTERS];
  sm_state_index *ix;
};

sm_state *sm_new(int64_t activation);
void sm_free(sm_state *s);
void sm_clear(sm_state *s);

void sm_begin_block(sm_state *s, int64_t height, int64_t now, int64_t rate);

sm_row *sm_find_name(sm_state *s, const char *name, size_t len);
const sm_row *sm_lookup(const sm_state *s, const char *name, size_t len);
/* A new zeroed row; the caller has checked that the name is free, sets the
** row's fields and then calls sm_row_changed to file it. */
sm_row *sm_add_name(sm_state *s, const char *name, size_t len);
void sm_remove_name(sm_state *s, sm_row *row);
/* Refiles a row after its owner, seller, st or expiry fields were set
** directly (a projection load); the fold's own actions do this themselves. */
void sm_row_changed(sm_state *s, sm_row *row);
/* What a save has written is no longer a change: the rows and owners
** (sm_mark_saved) and the names whose owner history is up to date
** (sm_mark_epochs_saved). */
void sm_mark_saved(sm_state *s);
void sm_mark_epochs_saved(sm_state *s);

void sm_commit_add(sm_state *s, const uint8_t commitment[32], int64_t height, uint32_t tx_index, int64_t now);
void sm_bump_mutation(sm_state *s, const uint8_t owner[20], int64_t height);
int64_t sm_last_mutation(const sm_state *s, const uint8_t owner[20]);

/* Cross-checks: with reference mode on, the housekeeping, name sets and
** level filling run as plain scans over every row, so tests can compare the
** indexed fold against them digest for digest. Off by default. */
void sm_set_reference_mode(int on);
int sm_reference_mode(void);

/* Names of a holder (st 0 owner, st 1-3 seller), sorted by name bytes. */
void sm_holder_names(const sm_state *s, const uint8_t holder[20], std::vector<sm_row *> *out);

/* ---- Transaction view ---------------------------------------------------- */

struct sm_input {
  uint8_t signer[20];
  uint8_t owner_type;
  uint8_t attributed;
};

struct sm_output {
  uint8_t hash160[20];
  uint8_t owner_type;
  uint64_t value;
  uint32_t vout;
};

struct sm_tx {
  uint32_t tx_index = 0;
  std::vector<sm_input> inputs;
  std::vector<sm_carrier> carriers;
  std::vector<sm_output> outputs;
};

/* Append one zeroed element and return it (valid until the next append). */
sm_input *sm_tx_input(sm_tx *tx);
sm_carrier *sm_tx_carrier(sm_tx *tx);
sm_output *sm_tx_out(sm_tx *tx);
/* Empties the view, keeping its storage for the next transaction. */
void sm_tx_reset(sm_tx *tx, uint32_t tx_index);
void sm_tx_free(sm_tx *tx);

void sm_apply_tx(sm_state *s, const sm_tx *tx);

/* ---- Invariants ---------------------------------------------------------- */

/* Prints up to five breaches as "INVARIANT VIOLATION @mtp %lld: %s\n"
** on standard error; returns how many were found. */
long long sm_check_invariants(const sm_state *s, int64_t now);

#endif
