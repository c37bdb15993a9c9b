/*
** The zone store: the local, durable set of signed zone operations held for
** every name (the current row per name and key, deletions kept as
** tombstones, at most one wipe per name) and `sp_state_admit`, the single
** door through which every operation enters, local or gossiped. Two nodes
** that saw the same operations hold the same rows.
**
** Rules of the store (the order of the checks is part of the format):
**  - a name holds at most `budget` (8192) bytes of operations;
**  - a key changes at most once per anchor height: a row is replaced only by
**    an operation anchored higher, or anchored at the same height with a
**    smaller operation id (byte order), so every admission order of the same
**    set ends with the same row;
**  - a clear cuts off every row anchored below it and raises the floor below
**    which puts and deletes are refused; two clears at one height keep the
**    smaller id;
**  - the rows of a name belong to the owner they were admitted under; when
**    the chain's owner differs they are wiped before anything else happens;
**  - a name's floor is exactly what the chain gives it now: its tenure
**    floor (SP_ANCHOR_LAG blocks below the block that began the current
**    owner's tenure, 0 when the chain cannot tell), or its clear's anchor
**    when that is higher. A new entry starts there, a wipe for a new owner
**    sets it there, an entry left below it (a tenure that began again, a
**    store written before) loses the rows and the clear anchored below,
**    and an entry left above it (a reorganisation mined the claim earlier)
**    comes down to it;
**  - rows and a clear whose anchor block a reorganisation took leave the
**    store (sp_state_unanchor), as a node that never saw them refuses them;
**  - a refused operation changes nothing of the name, except that wipe.
**
** Each thread opens its own handle (SQLite connection, WAL mode).
*/
#ifndef LUMANET_DNS_SP_STATE_H
#define LUMANET_DNS_SP_STATE_H

#include <cstddef>
#include <cstdint>

struct sqlite3;

/* The chain, as admission asks it. */
struct sp_oracle {
  void *ctx;
  /* 1 and the owner's hash160 when the name is owned now, else 0. */
  int (*owner)(void *ctx, const char *name, uint8_t out20[20]);
  /* 1 and the hash at that height; 0 above the tip; -1 no hash known. */
  int (*header)(void *ctx, int64_t height, uint8_t out32[32]);
  /* Tip height, 0 when unknown. */
  int64_t (*tip)(void *ctx);
  /* The height of the block that began the current owner's tenure of the
  ** name, -1 when the chain cannot tell (NULL: never). A name's floor
  ** follows from it, not from the tip a node happened to see, so every node
  ** that follows the same chain holds the same floor. */
  int64_t (*since)(void *ctx, const char *name);
};

struct sp_state;

enum { SP_BUDGET = 8192, SP_ANCHOR_LAG = 6, SP_BUSY_MS = 5000 };

/* Opens (creating) the store. Admission takes keys and values as bytes:
** what they mean is the layer's business when it publishes and serves, so
** every node, whatever it makes of a record, holds the same rows. */
sp_state *sp_state_open(const char *path);
void sp_state_close(sp_state *h);

/* 1 admitted; -1 already held; -2 anchored above the tip; 0 refused. An
** operation the store holds (same id, same owner, anchor still on our
** chain) is answered -1 before its signature is checked again: a replay
** costs a lookup, not a verification. */
int sp_state_admit(sp_state *h, const sp_oracle *oracle, size_t budget, uint64_t scope, const uint8_t *op,
                   size_t op_len, char *err, size_t err_size);

/* Many operations (a zone received from a peer) through the same door,
** one after the other, with the verdicts `sp_state_admit` would give them
** in that order; they share a transaction per SP_BATCH_TXN operations (a
** group whose writes fail is rolled back and admitted one by one).
** results[i] gets each verdict, errs[i] (optional) its reason. Returns the
** number admitted. */
struct sp_admit_err {
  char text[128];
};
enum { SP_BATCH_TXN = 1024 };
int sp_state_admit_batch(sp_state *h, const sp_oracle *oracle, size_t budget, uint64_t scope,
                         const uint8_t *const *ops, const size_t *lens, size_t count, int *results,
                         sp_admit_err *errs);

/* Row of (name, key), tombstones included; *blob is a heap copy. */
int sp_state_get(sp_state *h, const char *name, const uint8_t *key, size_t key_len, uint8_t **blob,
                 size_t *blob_len);
typedef int (*sp_row_cb)(void *user, const uint8_t *key, size_t key_len, int op, int64_t anchor,
                         const uint8_t *blob, size_t blob_len);
/* Rows of the name in ascending key order; stops at a 0. Returns the count
** of non-zero returns. */
int sp_state_iter(sp_state *h, const char *name, sp_row_cb cb, void *user);
/* Several reads that see one state of the store: between begin and end no
** other handle's commit shows (one WAL snapshot), so what they compute
** together was held at one moment, never half before and half after a
** write. begin returns 1 when it opened that read (0 on a handle already
** inside a transaction, which sees one state anyway, or on failure); end
** takes what begin returned. */
int sp_state_read_begin(sp_state *h);
void sp_state_read_end(sp_state *h, int began);
/* How many write transactions store handles of this process committed so
** far (a reader caching what it read compares it). */
uint64_t sp_state_commits(void);
int64_t sp_state_sum(sp_state *h, const char *name);
int64_t sp_state_floor(sp_state *h, const char *name);
/* 1 and the owner the name's rows were admitted under. */
int sp_state_owner(sp_state *h, const char *name, uint8_t out20[20]);
int sp_state_clear_get(sp_state *h, const char *name, uint8_t **blob, size_t *blob_len);
typedef int (*sp_name_cb)(void *user, const char *name);
/* The names given to cb (until it returns 0): their count, or -1 when the
** store could not be read to the end. */
int sp_state_names(sp_state *h, sp_name_cb cb, void *user);
/* Up to `limit` names after `after` (NULL: from the start), ascending; as
** sp_state_names counts. */
int sp_state_names_page(sp_state *h, const char *after, int limit, sp_name_cb cb, void *user);
void sp_state_drop_name(sp_state *h, const char *name);
/* The floor a name's entry may not be below under the oracle's current
** owner (see the rules above). */
int64_t sp_state_tenure_floor(const sp_oracle *o, const char *name);
/* Brings a stored name in line with its current owner and the floor the
** chain gives it (its tenure floor, or its clear's anchor when higher; up
** or down): a new owner's zone starts empty; an entry below the floor loses
** what is anchored below it. 1 on success (also when nothing changed: then
** nothing is written); *changed (optional) is 1 when it wrote. */
int sp_state_reown(sp_state *h, const char *name, const uint8_t owner20[20], int64_t tenure_floor,
                   int *changed);
/* Rows and clears anchored at or above `from` whose anchor block the oracle
** no longer has at that height (a reorganisation took it) leave the store;
** each name they leave gets the chain's floor again and goes to cb. The
** number of such names, -1 when the store could not be read or written. */
int sp_state_unanchor(sp_state *h, const sp_oracle *o, int64_t from, sp_name_cb cb, void *user);
/* The caller's note of the chain the rows were last checked against, kept
** in the store (one blob, written on its own: no zone commit). get: 1 and
** the bytes when there is a note that fits. */
int sp_state_seen_get(sp_state *h, uint8_t *buf, size_t cap, size_t *len);
int sp_state_seen_set(sp_state *h, const uint8_t *blob, size_t len);

#endif
