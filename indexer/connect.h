/*
** Connecting blocks to the index: the fold, the rent oracle's record, the
** watched outputs and the database rows of one block; and the rollback that
** rewinds the index to a height and rebuilds the name state by replay.
*/
#ifndef LUMANET_INDEXER_CONNECT_H
#define LUMANET_INDEXER_CONNECT_H

#include <cstddef>
#include <cstdint>

#include "indexer/db.h"

struct sm_state;
struct rent_oracle;
struct serve_store;

struct connect_ctx {
  sm_state *state;
  idx_db *db;          /* or none: fold only */
  rent_oracle *oracle;
  int actions;         /* transactions folded as actions so far */
  int64_t height;      /* the block being connected */
  int watched;         /* this block created or spent a watched output */
  serve_store *store;  /* or none: the header store that serves peers */
  uint8_t watch[IDX_DB_WATCH_MAX][20];
  int n_watch;
  int db_failed;       /* a row of the batch could not be written: roll the batch back */
};

/*
** Connects a block at a height. The block is parsed whole before anything
** is applied: a block that does not parse changes nothing, in memory or on
** disk ("block %lld malformed" on standard error, result 0). A database
** write that fails also gives 0 and sets db_failed: the state then holds
** the block, so the caller rolls back the whole batch.
*/
int connect_block(connect_ctx *c, int64_t height, const uint8_t *raw, size_t len);

/*
** A block prepared away from the fold: parsed, and every transaction's view
** built (with its signature checks, the expensive part). Preparing touches
** no shared state, so the blocks after the one being folded can be
** prepared on other threads; connect_prepared then connects one in order,
** exactly as connect_block would. A handle is reused block after block.
*/
struct connect_prep;
connect_prep *connect_prep_new(void);
void connect_prep_free(connect_prep *p);
/* Copies the block and prepares it; 0 when it does not parse. */
int connect_prep_fill(connect_prep *p, const uint8_t *raw, size_t len);
int connect_prepared(connect_ctx *c, int64_t height, connect_prep *p);

/*
** Rewinds the index to height h and rebuilds the name state by replaying
** every block up to h: each height is begun (times and rates from the block
** rows), transactions are folded from the stored raw blocks. The pruning,
** the replayed projection and the new sync position (h, its stored hash or
** `fallback_hash`) commit together or not at all. *state is replaced.
*/
int idx_sync_rollback(sm_state **state, idx_db *db, rent_oracle *oracle, int64_t activation, int64_t h,
                      const uint8_t fallback_hash[32]);

/* Prints the state digest and multiset hash, and keeps the digest as the
** last one this process computed. */
void print_digest(sm_state *s);
/* The state digest print_digest last computed in this process (a sync
** pass prints one as it ends); 0 when none yet. Any thread. */
int idx_last_digest(uint8_t out[32]);

#endif
