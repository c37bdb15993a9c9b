/*
** The indexer's command entry, the coin parameter table and the globals that
** the node's runs share with the programs that drive them.
*/
#ifndef LUMANET_INDEXER_SYNC_H
#define LUMANET_INDEXER_SYNC_H

#include <atomic>
#include <cstddef>
#include <cstdint>

struct idx_coin {
  const char *name;
  uint8_t magic[4];
  uint16_t port;
  int64_t activation;
  int64_t checkpoint_height;
  uint8_t checkpoint_hash[32]; /* internal order */
  int64_t subsidy;
  const char *const *seeds;    /* NULL-terminated; at most two are used */
  uint32_t pow_limit_bits;     /* 0: header and block validation off */
  uint32_t chain_id;
  uint32_t checkpoint_bits;
  int64_t checkpoint_time;
  int64_t checkpoint_prev_time;
};

enum { IDX_COIN_DOGE, IDX_COIN_LUM, IDX_COIN_TESTNET, IDX_COIN_REGTEST, IDX_N_COINS };
extern const idx_coin COINS[IDX_N_COINS];

/* Row of a coin code (exact, case-sensitive), or NULL. */
const idx_coin *idx_coin_find(const char *code);
uint16_t idx_coin_port(const char *code);

/* Runs one verb; argv[0] is never read, argv[1] is the verb. */
int indexer_main(int argc, char **argv);

/* Whole file plus a NUL byte, malloc'd; NULL when unreadable or over 256 MiB. */
uint8_t *read_file(const char *path, size_t *len);

/* Process-wide state shared with the programs and other threads. */
extern std::atomic<const char *> idx_sync_agent;
extern std::atomic<int> idx_sync_stop;
extern std::atomic<int> idx_self_seed;
extern std::atomic<int64_t> idx_sync_peer_height;
extern std::atomic<uint64_t> idx_sync_peer_services;
/* The current sync peer's user agent; copied under a lock. */
void idx_sync_peer_agent_set(const char *agent);
void idx_sync_peer_agent_get(char *out, size_t cap);

#endif
