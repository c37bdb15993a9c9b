/*
** Fingerprints of a name state: a SHA-256 digest over a canonical, sorted
** serialisation, and an elliptic-curve multiset hash (ECMH) over the same
** elements. Independent nodes compare them to prove they folded the chain to
** the same projection. Neither covers the activation height, the block
** context, the claim scratch or the branch counters; the row's owner_type is
** deliberately left out (actions compare only the 20 hash bytes).
**
** Records, integers little-endian:
**   row        name_len 1 | name | owner 20 | st low byte 1 | lease_expiry 8 |
**              seller 20 | seller_type 1 | price 8 | offer_expiry 8 |
**              buyer 20 | burn_leg 8 | pay_leg 8 | reserve_expiry 8
**              (111 bytes plus the name)
**   commitment commitment 32 | commit_height 8 | tx_index 4 | commit_time 8
**   mutation   owner 20 | height 8
*/
#ifndef LUMANET_NAMES_DIGEST_H
#define LUMANET_NAMES_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "names/state.h"

constexpr size_t SM_ROW_RECORD_FIXED = 111;
constexpr size_t SM_ROW_RECORD_MAX = SM_ROW_RECORD_FIXED + SM_NAME_MAX;
constexpr size_t SM_COMMIT_RECORD = 52;
constexpr size_t SM_MUT_RECORD = 28;

/* Writes the row record and returns its length (111 + name_len). A name_len
** beyond what a row can hold is cut to SM_NAME_MAX. */
size_t sm_row_record(const sm_row *r, uint8_t out[SM_ROW_RECORD_MAX]);
void sm_commit_record(const sm_commit *c, uint8_t out[SM_COMMIT_RECORD]);
void sm_mut_record(const sm_mut *m, uint8_t out[SM_MUT_RECORD]);

/* SHA-256 of "SMv1" | u32 rows | rows by name | u32 commitments | commitments
** by (bytes, height, tx_index) | u32 mutations | mutations by owner. */
void sm_state_digest(const sm_state *s, uint8_t out[32]);
/* SHA-256("ECMHtop1" | rows sum | commitments sum | mutations sum), each sum
** a 33-byte ECMH point over "ECMHv1" | kind | record. */
void sm_state_ecmh(const sm_state *s, uint8_t out[32]);

/* Prints the ECMH test vectors; returns 0. */
int ecmh_cmd(FILE *out = stdout);

#endif
