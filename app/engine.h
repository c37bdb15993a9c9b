/*
** The engine facade: the one place where the programs run the chain indexer
** and read its database. One background thread runs the indexer's sync pass
** every 20 seconds (sooner when the serve loop has staged a block) and, when
** asked, a walk of the peer address book; read-only queries over one shared
** read handle answer the interface (balance, incoming value, names, market,
** peers, unspent outputs, status with fee and rent quotes).
**
** Queries and engine_start/engine_stop belong to one thread (the
** interface's); the sync thread shares only flags and the status record.
*/
#ifndef LUMANET_APP_ENGINE_H
#define LUMANET_APP_ENGINE_H

#include <cstddef>
#include <cstdint>

struct idx_db;

struct engine_status_t {
  int64_t height;
  int64_t activation;
  int64_t rent_rate;
  int64_t rent_year;
  int64_t fee;
  int running;
  int syncing;
  int last_rc;
  int64_t passes;
  int64_t peer_height;
  int64_t rewalk_to; /* while a re-walk runs: the height it ends at, else 0 */
  int db_ok;         /* the index database could be read */
  char digest[17];   /* the state digest's first 16 hex digits after the last pass, "" before */
  int64_t good_passes; /* passes since start that ended at the peers' tip */
};

struct engine_name {
  char name[33];
  int st;
  int64_t lease_expiry, price, offer_expiry, reserve_expiry;
  uint8_t buyer[20];
  uint8_t owner[20];
};

struct engine_peer {
  char addr[80];
  char agent[128];
  int64_t last_seen, last_good;
  int dnet;
};

int engine_start(const char *coin, const char *db_path, const char *seeds);
void engine_stop(void);
/* Points the queries at a database without starting the sync thread (tools). */
int engine_use(const char *coin, const char *db_path);

void engine_crawl_start(void);
void engine_crawl_stop(void);
int engine_crawl_busy(void);

int engine_watch(const char *db_path, const uint8_t h160[20]);
/*
** Watches a wallet key and makes the index find its past outputs: the index
** records a watched key's outputs only from the block after the watch began,
** so a key that may already hold coins (a restored phrase, or a known key
** newly watched on this index) makes the node walk the chain again from
** `from` (-1: from the checkpoint), re-fetching the blocks from peers.
** `known_key` 0 (a key this start created) and an existing watch need no
** walk unless `from` is given. 1 ok, 0 database unavailable; *walk_from
** and *walk_to tell the heights fetched again (0 when none).
*/
int engine_watch_key(const char *coin, const char *db_path, const uint8_t h160[20], int known_key, int64_t from, int64_t *walk_from,
                     int64_t *walk_to);
/*
** Rewinds the index so the next sync pass fetches blocks from `from` on
** (clamped above the checkpoint). While the engine runs on that database
** the rewind happens on its sync thread before the next pass.
*/
int engine_rewalk(const char *coin, const char *db_path, int64_t from, int64_t *walk_from, int64_t *walk_to);

int64_t engine_balance(const uint8_t h160[20]);
int64_t engine_incoming(const uint8_t h160[20]);
int engine_my_names(const uint8_t h160[20], engine_name *out, int cap);
int engine_market_mine(const uint8_t h160[20], engine_name *out, int cap);
int engine_listings(engine_name *out, int cap);
int engine_name_lookup(const char *name, uint8_t owner[20], int *st);
int engine_peers(engine_peer *out, int cap, int *total, int *own);
int engine_outpoint_unspent(const uint8_t h160[20], const uint8_t txid[32], uint32_t vout);
typedef void (*engine_utxo_cb)(void *ctx, const uint8_t txid[32], uint32_t vout, int64_t value, int64_t height);
int engine_utxos(const uint8_t h160[20], engine_utxo_cb cb, void *ctx);
void engine_status(engine_status_t *out);
/* One synchronisation pass on the calling thread (a command that acts once,
** with no sync thread of its own); its status as the thread's passes are. */
int engine_sync_once(const char *coin, const char *db_path, const char *seeds);
/* The peers' height the index's last sync learned (another process's
** among them), 0 when unknown. */
int64_t engine_stored_peer_height(void);
/* 1 when the index is caught up with its peers: a pass since start ended
** at their tip, and the peers' height is no more than SWL_CATCHUP_LAG
** above the index. Else 0, with why the chain is behind in why. */
int engine_caught_up(const engine_status_t *s, char *why, size_t cap);
int64_t fee_quote_at(idx_db *d, int64_t height);
int mesh_links_live(void);

#endif
