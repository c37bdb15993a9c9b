/*
** The chain's block and transaction serialisation: legacy transactions,
** merge-mined headers with an optional AuxPoW proof, the merkle tree, and
** the two script shapes the name system reads (payees and data carriers).
** Parsed records point into the caller's buffer; scripts are never copied.
*/
#ifndef LUMANET_CORE_CHAIN_H
#define LUMANET_CORE_CHAIN_H

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

enum {
  IDX_TX_INLINE_INPUTS = 8,
  IDX_TX_INLINE_OUTPUTS = 16,
  IDX_TX_MAX_INPUTS = 100000,
  IDX_TX_MAX_OUTPUTS = 100000,
  IDX_BLOCK_MAX_TX = 1000000,
  IDX_AUXPOW_MAX_BRANCH = 64,
  IDX_WITNESS_MAX_ITEMS = 1000,
  IDX_HEADER_SIZE = 80,
  IDX_VERSION_AUXPOW = 0x100,
};

/* Owner types of a payee. */
enum { IDX_OWNER_P2PKH = 0, IDX_OWNER_P2SH = 1 };

struct idx_txin {
  const uint8_t *script;
  uint64_t script_len;
  uint8_t prev_txid[32];
  int32_t prev_index;
};

struct idx_txout {
  int64_t value;
  const uint8_t *script;
  uint64_t script_len;
  int32_t index;
};

/*
** A parsed transaction. The input and output pointers refer to the record's
** own inline arrays until a transaction needs more, so a record can be
** neither copied nor moved: a copy would point into the original.
*/
struct idx_tx {
  const uint8_t *raw;
  uint64_t raw_len;
  uint8_t txid[32];
  idx_txin *inputs;
  int32_t n_inputs, cap_inputs;
  idx_txout *outputs;
  int32_t n_outputs, cap_outputs;
  idx_txin inline_inputs[IDX_TX_INLINE_INPUTS];
  idx_txout inline_outputs[IDX_TX_INLINE_OUTPUTS];

  idx_tx();
  ~idx_tx();
  idx_tx(const idx_tx &) = delete;
  idx_tx &operator=(const idx_tx &) = delete;
};

struct idx_block_info {
  int32_t version;
  uint32_t time;
  uint32_t bits;
  uint32_t nonce;
  uint8_t prev_hash[32];
  uint8_t merkle_root[32];
  uint8_t hash[32];
  int64_t tx_bytes;
  int64_t coinbase_value;
  uint32_t n_tx;
  int32_t merkle_ok;
};

/* Called for each transaction in block order; tx is valid during the call. */
typedef void (*idx_tx_cb)(void *ctx, const idx_tx *tx, uint32_t index);

int idx_tx_parse(const uint8_t *raw, size_t len, idx_tx *tx);
void idx_tx_free(idx_tx *tx);
int idx_parse_block(const uint8_t *raw, size_t len, idx_block_info *info, idx_tx_cb cb, void *ctx);

/* Reads the 80-byte header fields and its hash. */
void idx_parse_header(const uint8_t hdr[80], idx_block_info *info);
/* Moves the cursor past an AuxPoW proof (parent coinbase .. parent header). */
int idx_skip_auxpow(cur *c);

/*
** Merkle root of n leaves (n*32 bytes, internal order). The leaves are
** overwritten: they are the scratch space. *mutated is set when two real siblings of some level are equal;
** the last node of an odd level paired with itself is not a mutation.
** n = 0 gives a zero root.
*/
void idx_merkle_root(uint8_t *leaves, size_t n, uint8_t root[32], int *mutated);

int idx_script_payee(const uint8_t *script, uint64_t len, uint8_t hash[20], int *type);
int idx_op_return_payload(const uint8_t *script, uint64_t len, const uint8_t **payload, uint64_t *payload_len);

#endif
