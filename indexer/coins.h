/*
** The coin parameter table: network magic, default port, activation and
** checkpoint of every chain the node follows. Code that needs a coin's
** parameters includes this header alone.
*/
#ifndef LUMANET_INDEXER_COINS_H
#define LUMANET_INDEXER_COINS_H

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

#endif
