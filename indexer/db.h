/*
** The index database: one SQLite file per coin holding the sync position,
** per-block summaries, raw blocks that matter for a replay, the peer address
** book, watched owner hashes and their unspent outputs, the owner history of
** every name, and the saved projection of the name state.
**
** Every thread opens its own handle (sql_open: two may open at once). The
** file runs in write-ahead-log mode so readers proceed while the sync run
** writes; writers wait up to 5 s.
*/
#ifndef LUMANET_INDEXER_DB_H
#define LUMANET_INDEXER_DB_H

#include <cstddef>
#include <cstdint>

struct sqlite3;
struct sm_state;
struct rent_oracle;

struct idx_db_cache; /* prepared statements kept for the handle's life */

struct idx_db {
  sqlite3 *db;
  idx_db_cache *cache;
};

enum { IDX_DB_ADDR = 80, IDX_DB_WATCH_MAX = 16 };

idx_db *idx_db_open(const char *path);
/* SQLite's text for the handle's last failure. */
const char *idx_db_errmsg(idx_db *d);
void idx_db_close(idx_db *d);

/*
** Every writer returns 1, or 0 when SQLite refused the row; the caller
** passes a 0 up so that the block, and the batch holding it, roll back.
** Transactions grouping a run's writes. begin returns 1 or 0.
*/
[[nodiscard]] int idx_db_begin(idx_db *d);
int idx_db_in_txn(idx_db *d);
[[nodiscard]] int idx_db_commit(idx_db *d);
void idx_db_rollback(idx_db *d);
/* Savepoints inside a transaction: one per block, so a block that fails
** leaves none of its rows behind. */
[[nodiscard]] int idx_db_savepoint(idx_db *d);
[[nodiscard]] int idx_db_release(idx_db *d);
void idx_db_rollback_to(idx_db *d);

/* Sync position and settings. */
[[nodiscard]] int idx_db_save_sync(idx_db *d, int64_t height, const uint8_t hash[32]);
int idx_db_load_sync(idx_db *d, int64_t *height, uint8_t hash[32]);
[[nodiscard]] int idx_db_set_peer_height(idx_db *d, int64_t height);
int64_t idx_db_get_peer_height(idx_db *d);
[[nodiscard]] int idx_db_set_activation(idx_db *d, int64_t activation);
int64_t idx_db_get_activation(idx_db *d, int64_t def);
[[nodiscard]] int idx_db_set_subsidy(idx_db *d, int64_t subsidy);
int64_t idx_db_get_subsidy(idx_db *d, int64_t def);
/* A checkpoint stated for this database: a test network whose genesis is
** another node family's is followed from that block instead of the coin's
** built-in checkpoint. Stated once, before the first sync; the hash is in
** internal order. */
[[nodiscard]] int idx_db_set_checkpoint(idx_db *d, int64_t height, const uint8_t hash[32]);
int idx_db_get_checkpoint(idx_db *d, int64_t *height, uint8_t hash[32]);
/* The coin's row as this database follows it: a stated checkpoint in place
** of the built-in one (its difficulty and times unknown, so zero). */
struct idx_coin;
void idx_db_coin(idx_db *d, const idx_coin *c, idx_coin *out);
int idx_db_flag_get(idx_db *d, const char *key);
[[nodiscard]] int idx_db_flag_set(idx_db *d, const char *key);

/* Peers. Addresses are numeric "ip:port" texts in 80-byte slots. */
[[nodiscard]] int idx_db_peer_note(idx_db *d, const char *addr, uint64_t services, int64_t now);
[[nodiscard]] int idx_db_peer_seen(idx_db *d, const char *addr, uint64_t services, const char *agent, int64_t now);
[[nodiscard]] int idx_db_peer_bad(idx_db *d, const char *addr);
int idx_db_peer_known(idx_db *d, const char *addr);
[[nodiscard]] int idx_db_peer_tried(idx_db *d, const char *addr, int64_t now);
[[nodiscard]] int idx_db_peer_dnet_note(idx_db *d, const char *addr, uint64_t services, int64_t now);
int idx_db_peers_scrub(idx_db *d);
/* Records the addresses a peer sent (net_addrs_of) in one transaction of its
** own unless one is open; at most 64 new rows per call, so one peer cannot
** replace the book. mesh: addresses of this system's mesh. */
struct net_addr;
[[nodiscard]] int idx_db_peers_learn(idx_db *d, const net_addr *a, size_t n, int mesh, int64_t now);
[[nodiscard]] int idx_db_peers_prune(idx_db *d, int64_t now, int64_t max_age, int max_rows);
int idx_db_peers_best(idx_db *d, char (*addrs)[IDX_DB_ADDR], int count);
int idx_db_peers_crawl(idx_db *d, char (*addrs)[IDX_DB_ADDR], int count);
int idx_db_peers_rows(idx_db *d, char (*addrs)[IDX_DB_ADDR], int64_t (*vals)[2], int count);
int idx_db_peers_select(idx_db *d, char (*addrs)[IDX_DB_ADDR], int64_t (*vals)[2], int count, int good);
int idx_db_peers_agent(idx_db *d, const char *prefix, char (*addrs)[IDX_DB_ADDR], int count);
int idx_db_peers_dnet(idx_db *d, char (*addrs)[IDX_DB_ADDR], int count, int64_t retry_after);

/* Blocks. */
[[nodiscard]] int idx_db_block_put(idx_db *d, int64_t height, const uint8_t hash[32], int64_t time, uint64_t coinbase,
                      uint64_t bytes, uint32_t bits);
int idx_db_block_hdr(idx_db *d, int64_t height, int64_t *time, uint32_t *bits);
int idx_db_block_times(idx_db *d, int64_t height, int64_t times[11]);
int idx_db_block_get(idx_db *d, int64_t height, uint8_t hash[32]);
int64_t idx_db_block_height_by_hash(idx_db *d, const uint8_t hash[32]);
[[nodiscard]] int idx_db_block_prune_above(idx_db *d, int64_t height);
[[nodiscard]] int idx_db_rawblock_put(idx_db *d, int64_t height, const uint8_t *raw, size_t len);
typedef int (*idx_db_raw_cb)(void *ctx, int64_t height, const uint8_t *raw, size_t len);
long idx_db_rawblock_iter(idx_db *d, int64_t upto, idx_db_raw_cb cb, void *ctx);
/* Heights of all block rows from `from` to `upto`, ascending, each with
** whether a raw block is stored for it (a replay begins every one). */
typedef int (*idx_db_height_cb)(void *ctx, int64_t height, const uint8_t *raw, size_t len);
long idx_db_block_walk(idx_db *d, int64_t upto, idx_db_height_cb cb, void *ctx);

/* Watch list and unspent outputs. */
[[nodiscard]] int idx_db_watch_add(idx_db *d, const uint8_t h160[20]);
int idx_db_watch_list(idx_db *d, uint8_t (*out)[20], int count);
[[nodiscard]] int idx_db_utxo_put(idx_db *d, const uint8_t txid[32], uint32_t vout, const uint8_t h160[20], int64_t value,
                     int64_t height, int coinbase = 0);
int idx_db_utxo_spend(idx_db *d, const uint8_t txid[32], uint32_t vout, int64_t height);
int64_t idx_db_utxo_min_unspent(idx_db *d);
typedef void (*idx_db_utxo_cb)(void *ctx, const uint8_t txid[32], uint32_t vout, int64_t value, int64_t height);
int idx_db_utxos(idx_db *d, const uint8_t h160[20], idx_db_utxo_cb cb, void *ctx);
/* A coinbase output may be spent only once it has this many confirmations. */
enum { IDX_COINBASE_MATURITY = 100 };
/* The largest `limit` (-1: all) outputs a transaction may spend at tip
** height `tip` (coinbase outputs only when mature), largest first: their
** count, or -1 when the database could not be read (never mistaken for
** "nothing unspent"). */
int idx_db_utxos_spendable(idx_db *d, const uint8_t h160[20], int64_t tip, int limit, idx_db_utxo_cb cb, void *ctx);
/* The sum of all of them; 0 when the database could not be read. */
int idx_db_utxos_spendable_sum(idx_db *d, const uint8_t h160[20], int64_t tip, int64_t *sum);

/* Owner history. */
[[nodiscard]] int idx_db_epochs_mark(idx_db *d, int64_t height);
[[nodiscard]] int idx_db_epochs_wipe(idx_db *d);
[[nodiscard]] int idx_db_epochs_update(idx_db *d, sm_state *s, int64_t height);
int idx_db_owner_at(idx_db *d, const char *name, size_t len, int64_t height, uint8_t owner[20], uint8_t *type);

/* Name projection. */
[[nodiscard]] int idx_db_project(idx_db *d, sm_state *s);
int64_t idx_db_projected_height(idx_db *d);
long idx_db_load_state(idx_db *d, sm_state *s);

struct idx_name_row {
  uint8_t owner[20];
  int owner_type;
  int64_t lease_expiry;
  int st;
  uint8_t seller[20];
  int seller_type;
  int64_t price;
  int64_t offer_expiry;
  uint8_t buyer[20];
  int64_t burn_leg;
  int64_t pay_leg;
  int64_t reserve_expiry;
};
int idx_db_name_row(idx_db *d, const char *name, idx_name_row *out);
int idx_db_resolve(idx_db *d, const char *name, char owner_hex[41], int *st);
typedef void (*idx_db_owned_cb)(void *ctx, const char *name, int64_t lease_expiry, int st);
int idx_db_owned(idx_db *d, const char *owner_hex, idx_db_owned_cb cb, void *ctx);
long idx_db_oracle_warm(idx_db *d, rent_oracle *o);
/* Only the stored blocks oracle_for_height(o, height) reads: the rate
** window below height and the blocks of its median time past. A reader
** that asks about one height (the next block's rate and time) pays for
** about a week of rows instead of the whole table. */
long idx_db_oracle_warm_for(idx_db *d, rent_oracle *o, int64_t height);

#endif
