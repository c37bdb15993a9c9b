/*
** The header store: a second SQLite file per coin ("serve-<coin>.db" beside
** the index database) that lets the node act as a limited peer and take
** blocks from the mesh. It keeps the header of every connected block (with
** its AuxPoW proof, so merge-mined headers can be served whole), the full
** bytes of the newest 289 blocks (the window a peer announcing service bit
** 0x400 must serve), and a stage of at most 32 blocks received from peers
** and not yet connected.
**
** The sync run and the serve loop each open their own handle; the file runs
** in write-ahead-log mode and writers wait up to 5 s for each other. A NULL
** handle is valid everywhere and makes every call a quiet failure (-1, 0 or
** nothing), so callers need not test whether the store could be opened.
*/
#ifndef LUMANET_INDEXER_SERVE_STORE_H
#define LUMANET_INDEXER_SERVE_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>

struct serve_store; /* one database connection, owned by its opener */

enum {
  SERVE_STORE_WINDOW = 289,        /* full blocks kept: the tip and 288 below it */
  SERVE_STORE_STAGE_MAX = 32,      /* staged blocks kept */
  SERVE_STORE_STAGE_AGE = 3600,    /* seconds a staged block may wait */
  SERVE_STORE_BLOCK_MAX = 0x200000 /* largest block accepted into the stage (a peer's frame) */
};

/* The store beside an index database: "<dir>/serve-<coin>.db", or
** "serve-<coin>.db" when the database path has no directory. */
std::string serve_store_path(const char *db_path, const char *coin);

/* Opens (creating or migrating) the store; NULL on any failure. */
serve_store *serve_store_open(const char *path);
void serve_store_close(serve_store *s);
/* One transaction around many writes (the sync run's batch of blocks): the
** writes in between join it. begin gives 1 when it opened one; commit gives
** 1 when it committed one (a failed commit rolls the batch back). */
int serve_store_batch_begin(serve_store *s);
int serve_store_batch_commit(serve_store *s);

/*
** Records a connected block: its header (with the AuxPoW proof taken from
** raw when the header's version carries the flag), its bytes in the window,
** and drops window rows below height - 288. 1 on success.
*/
int serve_store_put(serve_store *s, int64_t height, const uint8_t hash[32], const uint8_t hdr[80], const uint8_t *raw,
                    size_t len);
/* Forgets headers and window rows above height (a reorganisation). */
int serve_store_prune_above(serve_store *s, int64_t height);
/* Highest stored header height, or -1. */
int64_t serve_store_tip(serve_store *s);
/* Height of the first of count 32-byte hashes (laid end to end) that is a
** stored header, or -1. */
int64_t serve_store_locate(serve_store *s, const uint8_t *hashes, size_t count);
/*
** Copies the 80-byte headers above height, in height order, at most
** max_count and while they fit in cap; rows of another size are skipped.
** Returns the bytes written; *count (when given) receives the number.
*/
size_t serve_store_headers_from(serve_store *s, int64_t height, uint8_t *out, size_t cap, int max_count, int *count);
/*
** Like serve_store_headers_from, but each header is followed by its AuxPoW
** proof when its version carries the flag: the entries a `headers` message
** needs, less the transaction-count byte the caller appends to each. Entry i
** is lens[i] bytes long (lens holds max_count). Stops before an AuxPoW
** header whose proof is not stored (rows from before proofs were kept):
** sent bare it would be malformed, and skipped it would break the chain.
*/
size_t serve_store_headers_aux_from(serve_store *s, int64_t height, uint8_t *out, size_t cap, int max_count,
                                    size_t *lens, int *count);
/* Hashes of the headers above height, in height order; returns the number. */
int serve_store_hashes_from(serve_store *s, int64_t height, uint8_t (*out)[32], int max_count);
int serve_store_hash_at(serve_store *s, int64_t height, uint8_t out[32]);
/* Lowest height in the window, or -1. */
int64_t serve_store_win_floor(serve_store *s);
/* 1 with a malloc'd copy (the caller frees it) of a block in the window. */
int serve_store_block(serve_store *s, const uint8_t hash[32], uint8_t **out, size_t *len);
/* 1 when the hash is a stored header or a staged block. */
int serve_store_have(serve_store *s, const uint8_t hash[32]);

/*
** Stages a block from a peer; 1 when a new row was added (a known hash
** changes nothing). Drops staged rows older than now - 3600 and keeps the
** newest 32. Blocks shorter than a header or larger than a frame are refused.
*/
int serve_store_stage_put(serve_store *s, const uint8_t hash[32], const uint8_t prev[32], const uint8_t *raw,
                          size_t len, int64_t now);
/* 1 with a malloc'd copy of a staged block whose previous hash is prev. */
int serve_store_stage_next(serve_store *s, const uint8_t prev[32], uint8_t hash_out[32], uint8_t **out, size_t *len);
/* Staged blocks whose hash is not yet a stored header. */
int64_t serve_store_stage_pending(serve_store *s);
void serve_store_stage_del(serve_store *s, const uint8_t hash[32]);

#endif
