/*
** The node's pool of unconfirmed transactions and the stateless relay
** policy that admits them.
**
** The node keeps no full set of unspent outputs, so admission can only
** judge a transaction by its own bytes: standard shape, push-only input
** scripts, no dust, small data carriers. Inside the pool it refuses double
** spends against other pool entries and stays within fixed bounds (5000
** entries, 64 MiB of raw transactions, three days of age).
**
** The pool is process-wide. One mutex guards it; the serve loop (accept,
** relay), the sync run (confirmations) and the interface (scan) may call in
** from their own threads at once. mempool_count alone reads without it.
*/
#ifndef LUMANET_INDEXER_MEMPOOL_H
#define LUMANET_INDEXER_MEMPOOL_H

#include <cstddef>
#include <cstdint>
#include <memory>

struct idx_tx;

enum {
  MEMPOOL_BUCKETS = 8192,          /* both indexes: 13-bit bucket numbers */
  MEMPOOL_SEEN_RING = 4096,
  MEMPOOL_MAX_ENTRIES = 5000,
  MEMPOOL_MAX_BYTES = 0x4000000,   /* raw transaction bytes, 64 MiB */
  MEMPOOL_MAX_AGE = 259200,        /* seconds: three days */
  TXCHECK_MIN_BYTES = 61,
  TXCHECK_MAX_BYTES = 100000,
  TXCHECK_MAX_SCRIPTSIG = 1650,
  TXCHECK_DUST = 1000000,          /* koinu */
  TXCHECK_MAX_CARRIER = 80,        /* data-carrier payload bytes */
};
static const uint64_t TXCHECK_MAX_MONEY = 1000000000000000000ull; /* koinu */

struct mempool_entry;

/* One spent outpoint of a pool entry, linked into its outpoint bucket. */
struct mempool_spend {
  uint8_t outpoint[36]; /* previous txid (internal order), index little-endian */
  uint16_t bucket;
  mempool_entry *owner;
  mempool_spend *prev, *next;
};

struct mempool_entry {
  uint8_t txid[32];
  std::unique_ptr<uint8_t[]> raw; /* private copy of the transaction */
  size_t len;
  int64_t accepted;               /* unix seconds */
  uint64_t seq;                   /* admission order: breaks ties of equal times */
  std::unique_ptr<mempool_spend[]> spends; /* one per input */
  int32_t n_spends;
  std::unique_ptr<mempool_entry> next;     /* next entry of its txid bucket */
};

/*
** Relay policy, without input lookups. 1 when the transaction passes; else
** 0 and the reason in `reason` (cut to `cap`; reason may be NULL).
*/
int txcheck_stateless(const uint8_t *raw, size_t len, char *reason, size_t cap);
/*
** The same policy, leaving the parsed transaction in *tx whenever the bytes
** parse (tx->raw is then set), whatever the verdict: admission notes the
** txid of a refused transaction and reuses the parse of an accepted one.
*/
int txcheck_stateless_tx(const uint8_t *raw, size_t len, idx_tx *tx, char *reason, size_t cap);

/* 1 when added (txid_out, when given, receives its id); 0 with a reason. */
int mempool_accept(const uint8_t *raw, size_t len, uint8_t txid_out[32], char *reason, size_t cap);
int mempool_has(const uint8_t txid[32]);
/* 1 when the pool holds it or it was offered recently (accepted or not). */
int mempool_seen(const uint8_t txid[32]);
void mempool_note_seen(const uint8_t txid[32]);
/* malloc'd copy of the raw transaction (the caller frees it), or NULL. */
uint8_t *mempool_get_copy(const uint8_t txid[32], size_t *len);
/* A confirmed transaction leaves the pool, and so does every entry that
** spends one of its outpoints (now a double spend). tx may be NULL. */
void mempool_on_confirmed_tx(const uint8_t txid[32], const idx_tx *tx);
/* Removes entries accepted before now - MEMPOOL_MAX_AGE; returns how many. */
int mempool_sweep(int64_t now);
/* Copies up to max txids in bucket order; returns the number copied. */
int mempool_txids(uint8_t (*out)[32], int max);
/* Calls cb for every entry under the pool's lock: cb must not call back
** into the pool. raw and len are the entry's own bytes. */
typedef void (*mempool_scan_cb)(void *ctx, const mempool_entry *e, const uint8_t *raw, size_t len);
void mempool_scan(mempool_scan_cb cb, void *ctx);
int mempool_count();
/* Total raw bytes held. */
size_t mempool_bytes();
/* Empties the pool and the seen ring. */
void mempool_reset();

/* Bucket numbers of the two indexes. */
unsigned mempool_txid_bucket(const uint8_t txid[32]);
unsigned mempool_outpoint_bucket(const uint8_t outpoint[36]);

#endif
