/*
** The scenario generator and harness: deterministic chains of transaction
** views synthesised from a seed, folded, and fingerprinted, so that every
** run of the same seed and count gives the same digests. Digests printed by
** the harness are pinned by golden files: a change to them is a change of
** what the fold accepts.
*/
#ifndef LUMANET_NAMES_GEN_GEN_H
#define LUMANET_NAMES_GEN_GEN_H

#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "core/sha256.h"
#include "names/state.h"

/* SplitMix64. */
struct sm_rng {
  uint64_t s;
};
uint64_t sm_draw(sm_rng *r);

/* Synthetic identity k (0..15): the byte k, 18 zero bytes, the byte k. */
void sm_identity(int k, uint8_t out[20]);
uint8_t sm_identity_type(int k);
/* k when h has the synthetic form with k <= 15, else -1. */
int sm_identity_of(const uint8_t h[20]);

struct sm_block_rec {
  int64_t height, now, rate;
  size_t first, end; /* views[first..end) */
};

uint64_t sm_generate(uint64_t seed, uint64_t count, uint64_t trace, uint8_t input_digest[32],
                     uint8_t state_digest[32], uint64_t counters[SM_N_COUNTERS], long long *violations,
                     uint8_t fingerprint[32]);

uint64_t sm_record_chain(uint64_t seed, uint64_t count, std::vector<sm_block_rec> *blocks,
                         size_t block_cap, std::vector<sm_tx> *views, size_t view_cap);

/* Decode counters: [0] invalid carriers, [op] valid carriers of op 1..15. */
uint64_t fz_run(uint64_t seed, uint64_t count, int boundary, uint8_t input_digest[32],
                uint8_t state_digest[32], long long decode_ctr[SM_N_OPS + 1]);

/* The generator with runs of empty blocks (long time steps) between blocks
** with actions; invariants are checked after every block. */
uint64_t sm_generate_gaps(uint64_t seed, uint64_t count, uint8_t state_digest[32], long long *violations,
                          uint64_t *empty_blocks);

/* Random and encoder-made payloads: every one that decodes must encode back
** to the same bytes and decode again to the same action. */
uint64_t sm_roundtrip(uint64_t seed, uint64_t count, uint64_t *valid, uint64_t *failures);

/* The generator's chain as real signed transactions from sixteen secp256k1
** keys, folded through attribution and the adapter; *agree is 1 when that
** fold equals the synthetic one with every identity mapped to its key. */
uint64_t sm_generate_real(uint64_t seed, uint64_t count, uint8_t state_digest[32], int *agree);

/*
** The generator's chain as block files for the indexer: the regtest genesis
** block, ten blocks at the start time, then one block per generator block
** (coinbase first, then the views as real signed transactions). Proof of
** work is not set (a regtest chain); there are no fees, so the rent rate is
** 1. `emit` receives each block in height order from 0 and returns 0 to
** stop. *expected (when asked) receives the name state that folding the
** blocks must produce.
*/
struct sm_chain_opts {
  int gaps = 0;               /* runs of empty blocks between blocks with actions */
  uint64_t txs_per_block = 0; /* actions after each coinbase (0: the generator's choice) */
  uint64_t pad_to = 0;        /* fill blocks with plain payments up to this many transactions */
  int64_t fork_height = 0;    /* from this height on, draw from another sequence ... */
  uint64_t fork_seed = 0;     /* ... the seed mixed with this (a branch off the same chain) */
};
typedef int (*sm_chain_emit)(void *ctx, int64_t height, const uint8_t *raw, size_t len);
uint64_t sm_generate_chain(uint64_t seed, uint64_t count, const sm_chain_opts &opts, sm_chain_emit emit, void *ctx,
                           sm_state **expected);

long long sm_block_fingerprint(const sm_state *s, int64_t now, sha256_ctx *h);

/* Folds one recorded block, its views in order or reversed. */
void sm_fold_block(sm_state *s, const sm_block_rec *b, const std::vector<sm_tx> &views, int reversed);

/* Commands: argv[1] is the command word. */
int sm_cmd_fuzz(int argc, char **argv);
int sm_cmd_bfuzz(int argc, char **argv);
int sm_cmd_properties(int argc, char **argv);
int sm_cmd_reorg(int argc, char **argv);
int sm_cmd_reorgfuzz(int argc, char **argv);
int sm_cmd_meta(int argc, char **argv);
int sm_cmd_coverage(int argc, char **argv);
int sm_cmd_gaps(int argc, char **argv);
int sm_cmd_roundtrip(int argc, char **argv);
int sm_cmd_realkeys(int argc, char **argv);

#endif
