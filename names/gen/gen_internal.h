/*
** The generator's own header, shared by its three parts: the recipes
** (gen_recipes.cpp), byte fuzzing (gen_fuzz.cpp) and real chains
** (gen_chain.cpp). Nothing outside names/gen/ includes it.
*/
#ifndef LUMANET_NAMES_GEN_GEN_INTERNAL_H
#define LUMANET_NAMES_GEN_GEN_INTERNAL_H

#include <cstring>
#include <vector>

#include "names/fold_internal.h"
#include "names/gen/gen.h"
#include "names/gen/gen_real.h"

/* Block time steps and boundary values of the boundary mode. */
inline constexpr int64_t MTP_BND[9] = {1, 2, 300, 7200, 18000, 86400, 604800, 31536000, 31536001};
inline constexpr uint64_t VAL_BND[30] = {
    0, 1, 2, 3, 4, 5, 17999, 18000, 18001, 7199, 7200, 7201, 86399, 86400, 86401,
    31535999, 31536000, 31536001, (1ULL << 31) - 1, 1ULL << 31, (1ULL << 32) - 1, 1ULL << 32,
    (1ULL << 53) - 1, 1ULL << 53, (1ULL << 53) + 1, (1ULL << 54) + 1, (1ULL << 63) - 1, 1ULL << 63,
    UINT64_MAX - 1, UINT64_MAX};
inline constexpr uint8_t BAD_BYTES[5] = {',', '.', 'A', 0xff, '?'};

enum { COMMIT_RING = 4096, NAME_RING = 1024, MTP_SPAN = 11 };
inline constexpr int64_t GEN_T0 = 1700000000;

struct gen_commit {
  uint8_t salt[32];
  char name[SM_NAME_MAX + 1];
  uint8_t name_len;
  int k;
  int64_t height;
};

struct gen_name {
  char name[SM_NAME_MAX + 1];
  uint8_t len;
};

struct sm_gen {
  sm_rng rng;
  sm_state *s;
  int64_t window[MTP_SPAN];
  int64_t last_time = GEN_T0, height = 0, now = 0, rate = 0;
  std::vector<gen_commit> commits = std::vector<gen_commit>(COMMIT_RING);
  size_t c_pos = 0, c_count = 0;
  std::vector<gen_name> names = std::vector<gen_name>(NAME_RING);
  size_t n_pos = 0, n_count = 0;
  /* Real-key runs: each commitment made is also recorded bound to the real key. */
  const sm_real_ids *real = nullptr;
  sm_commit_map *real_commits = nullptr;
  /* Chain runs: the rent rate of a chain without fees, and transactions
  ** numbered after their block's coinbase. */
  int64_t fixed_rate = 0;
  uint32_t tx_base = 0;
  uint64_t fixed_txs = 0; /* transactions per block, when set */

  explicit sm_gen(uint64_t seed) : rng{seed}, s(sm_new(0)) {
    for (int64_t &t : window) t = GEN_T0;
  }
  ~sm_gen() { sm_free(s); }
  sm_gen(const sm_gen &) = delete;
  sm_gen &operator=(const sm_gen &) = delete;
  uint64_t d() { return sm_draw(&rng); }
  /* Koinu that buy one day at the block's rate (at least one koinu). */
  uint64_t unit() const { return rate >= 28 ? (uint64_t)(rate / 28) : 1; }
};

namespace smg {

/* A fresh random name from one draw. */
void fresh_name(uint64_t d, char out[SM_NAME_MAX + 1], uint8_t *len);
void random_bytes(sm_gen *g, uint8_t *out, size_t n);
void sign_with(sm_tx *v, int k);
void add_payee(sm_tx *v, const uint8_t h[20], uint8_t type, uint64_t value);
uint64_t draw_price(sm_gen *g);
/* The next block: its height, time and rate; the number of views to draw. */
uint64_t gen_block(sm_gen *g, int boundary);
/* View j of the current block, drawn by the weighted recipes. */
void gen_view(sm_gen *g, sm_tx *v, uint32_t j);
/* A block without transactions, often after a long silence. */
void gen_empty_block(sm_gen *g);
uint16_t bitmap_len(uint64_t c, uint64_t v, uint64_t max);
void fill_bitmap(sm_gen *g, sm_action *a, uint16_t len);
void h_u8(sha256_ctx *h, uint8_t v);
void h_u64(sha256_ctx *h, uint64_t v);
void digest_outputs(sha256_ctx *h, const sm_tx *v);
void h_u32(sha256_ctx *h, uint32_t v);
void digest_inputs(sha256_ctx *h, const sm_tx *v);

}  // namespace smg

#endif
