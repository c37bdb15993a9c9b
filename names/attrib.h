/*
** Who acts: attribution of a transaction input to the key or multisig script
** that signed it, and the adapter that turns a parsed chain transaction into
** the fold's transaction view.
**
** The fold never trusts a claimed identity. idx_attribute re-reads the raw
** transaction with its own bounds-checked parser, takes one scriptSig apart,
** checks its signature(s) against the legacy SIGHASH_ALL digest and only
** then names the signer. It does not look up the spent output: it proves a
** valid signature by the key(s) hashing to the reported hash160 over this
** transaction; whether the input really spends such an output is the
** chain's business.
*/
#ifndef LUMANET_NAMES_ATTRIB_H
#define LUMANET_NAMES_ATTRIB_H

#include <cstddef>
#include <cstdint>

#include "core/chain.h"
#include "names/state.h"

/* Result codes of idx_attribute. Only IDX_ATTRIB_OK makes an input act. */
enum {
  IDX_ATTRIB_FORM = 0,   /* transaction or scriptSig not in a supported form */
  IDX_ATTRIB_CURVE = 1,  /* a public key is not a valid curve point */
  IDX_ATTRIB_BADSIG = 2, /* right form, but a signature does not verify */
  IDX_ATTRIB_OK = 3,     /* hash160 and owner_type are valid */
};

/* Limits of the attribution parser: tighter than the block parser's, since
** only small, standard transactions can ever act. */
enum {
  IDX_ATTRIB_MAX_INPUTS = 256,
  IDX_ATTRIB_MAX_OUTPUTS = 512,
  IDX_ATTRIB_MAX_PUSHES = 32,
  IDX_ATTRIB_MAX_KEYS = 15,
};

struct idx_attrib {
  int code;
  uint8_t hash160[20]; /* set only with code 3 */
  uint8_t owner_type;  /* 0 pay-to-pubkey-hash, 1 pay-to-script-hash */
};

/* Big-endian field prime p and half the group order n/2 of secp256k1. */
inline constexpr uint8_t SECP_P[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xfc, 0x2f};
inline constexpr uint8_t SECP_N_HALF[32] = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

/* Reads a CompactSize at p[*pos] and moves *pos past it. Non-minimal forms
** are accepted. Gives UINT64_MAX, leaving *pos alone, when the encoding runs
** past len; callers compare lengths as `n > len - pos` so that this value
** can never wrap a sum. */
uint64_t rd_varint(const uint8_t *p, size_t len, size_t *pos);

/* Attributes input `input` of a raw legacy transaction; returns out->code.
** The record is zeroed unless the code is 3. */
int idx_attribute(const uint8_t *raw, size_t len, uint32_t input, idx_attrib *out);

/* Builds the fold's view of a parsed transaction without applying it: the
** valid carriers, the payee outputs, and one input per transaction input of
** which input 0 and those named by `as` and `trade` carriers are attributed.
** Returns 1 when at least one carrier decodes; 0 (view emptied, nothing
** attributed) otherwise. The wallet runs this over what it is about to send. */
int idx_adapt_view(const idx_tx *tx, uint32_t tx_index, sm_tx *out);

/* Folds one transaction of the block being folded: 1 when it carried a
** valid carrier and went through sm_apply_tx, 0 when it carried none. */
int idx_adapt_tx(sm_state *s, const idx_tx *tx, uint32_t tx_index);

#endif
