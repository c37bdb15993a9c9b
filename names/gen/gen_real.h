/*
** Real identities for the harness: sixteen secp256k1 keys standing in for
** the generator's synthetic identities, and real signed transactions built
** from its views, so that folds can run through attribution and the
** transaction adapter exactly as blocks from the chain do.
*/
#ifndef LUMANET_NAMES_GEN_GEN_REAL_H
#define LUMANET_NAMES_GEN_GEN_REAL_H

#include <cstdint>
#include <vector>

#include "names/state.h"

struct sm_real_ids {
  uint8_t seckey[16][32];
  uint8_t pubkey[16][33];
  uint8_t redeem[16][37]; /* OP_1 <key> OP_1 OP_CHECKMULTISIG, for script-hash identities */
  uint8_t hash160[16][20];
};

/* Derives the keys (deterministically) and their hash160s: of the public
** key for owner type 0, of the redeem script for owner type 1. */
void sm_real_ids_init(sm_real_ids *ids);

/* The real hash160 of a synthetic one, or NULL when h is not synthetic. */
const uint8_t *sm_real_of(const sm_real_ids *ids, const uint8_t h[20]);

/*
** A signed legacy transaction carrying the view: its carriers as OP_RETURN
** outputs (recipients mapped to real identities, commitments through
** `commitments`: synthetic -> real), then its payee outputs, with one input
** per view input signed by that identity's key. An input the view marks as
** unattributed gets a signature over the wrong digest.
*/
struct sm_commit_map;
void sm_real_tx(const sm_real_ids *ids, const sm_commit_map *commitments, const sm_tx *view, uint64_t serial,
                std::vector<uint8_t> *raw);


/* A coinbase paying `value` to a key hash, its input script carrying the height. */
void sm_real_coinbase(int64_t height, uint64_t value, const uint8_t payee[20], std::vector<uint8_t> *raw);

/* A version-1 block of the given transactions after `prev`; its hash out. */
void sm_real_block(const uint8_t prev[32], uint32_t time, uint32_t bits, const std::vector<std::vector<uint8_t>> &txs,
                   std::vector<uint8_t> *raw, uint8_t hash[32]);

#endif
