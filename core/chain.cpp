/*
** Block and transaction parsing.
**
** Every declared count is checked against the bytes that remain before
** anything is allocated for it: a count that the rest of the message could
** not hold even with minimal entries is refused, so a small hostile message
** cannot force a large allocation.
*/
#include "core/chain.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/sha256.h"

/* Smallest serialised sizes: an input with an empty script, an output with
** an empty script, and a transaction of one such input and no outputs. */
enum { MIN_TXIN_BYTES = 41, MIN_TXOUT_BYTES = 9, MIN_TX_BYTES = 51 };

idx_tx::idx_tx()
    : raw(nullptr), raw_len(0), txid{}, inputs(inline_inputs), n_inputs(0),
      cap_inputs(IDX_TX_INLINE_INPUTS), outputs(inline_outputs), n_outputs(0),
      cap_outputs(IDX_TX_INLINE_OUTPUTS) {}

idx_tx::~idx_tx() { idx_tx_free(this); }

void idx_tx_free(idx_tx *tx) {
  if (tx->inputs != tx->inline_inputs) free(tx->inputs);
  if (tx->outputs != tx->inline_outputs) free(tx->outputs);
  tx->raw = nullptr;
  tx->raw_len = 0;
  memset(tx->txid, 0, sizeof tx->txid);
  tx->inputs = tx->inline_inputs;
  tx->n_inputs = 0;
  tx->cap_inputs = IDX_TX_INLINE_INPUTS;
  tx->outputs = tx->inline_outputs;
  tx->n_outputs = 0;
  tx->cap_outputs = IDX_TX_INLINE_OUTPUTS;
}

/* A count is plausible when the remaining bytes hold that many entries. */
static int count_fits(const cur *c, uint64_t n, uint64_t min_entry) {
  return !c->err && n <= cur_left(c) / min_entry;
}

static int reserve_arrays(idx_tx *tx, uint64_t n_in, uint64_t n_out) {
  if (n_in > IDX_TX_INLINE_INPUTS) {
    auto *p = (idx_txin *)malloc(n_in * sizeof(idx_txin));
    if (!p) return 0;
    tx->inputs = p;
    tx->cap_inputs = (int32_t)n_in;
  }
  if (n_out > IDX_TX_INLINE_OUTPUTS) {
    auto *p = (idx_txout *)malloc(n_out * sizeof(idx_txout));
    if (!p) return 0;
    tx->outputs = p;
    tx->cap_outputs = (int32_t)n_out;
  }
  return 1;
}

static int read_inputs(cur *c, idx_tx *tx, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    idx_txin in;
    cur_copy(c, in.prev_txid, 32);
    in.prev_index = (int32_t)cur_u32(c);
    in.script_len = cur_varint(c);
    in.script = cur_bytes(c, in.script_len);
    cur_u32(c); /* sequence */
    if (c->err) return 0;
    if (tx) tx->inputs[i] = in;
  }
  return 1;
}

static int read_outputs(cur *c, idx_tx *tx, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    idx_txout out;
    out.value = (int64_t)cur_u64(c);
    out.script_len = cur_varint(c);
    out.script = cur_bytes(c, out.script_len);
    out.index = (int32_t)i;
    if (c->err) return 0;
    if (tx) tx->outputs[i] = out;
  }
  return 1;
}

/* Skips each input's witness stack (only a parent coinbase may have one). */
static int skip_witnesses(cur *c, uint64_t n_inputs) {
  for (uint64_t i = 0; i < n_inputs; i++) {
    uint64_t items = cur_varint(c);
    if (items > IDX_WITNESS_MAX_ITEMS || !count_fits(c, items, 1)) return 0;
    for (uint64_t k = 0; k < items; k++) cur_skip(c, cur_varint(c));
    if (c->err) return 0;
  }
  return 1;
}

/*
** Reads one transaction at the cursor. With tx NULL it only walks over it.
** The witness form is refused unless allow_witness is set.
*/
static int read_tx(cur *c, idx_tx *tx, int allow_witness) {
  size_t start = c->off;
  cur_u32(c); /* version */
  int witness = 0;
  if (cur_left(c) >= 2 && c->p[c->off] == 0x00 && c->p[c->off + 1] == 0x01) {
    if (!allow_witness) return 0;
    witness = 1;
    cur_skip(c, 2);
  }
  uint64_t n_in = cur_varint(c);
  if (n_in < 1 || n_in > IDX_TX_MAX_INPUTS || !count_fits(c, n_in, MIN_TXIN_BYTES)) return 0;
  if (tx && !reserve_arrays(tx, n_in, 0)) return 0;
  if (!read_inputs(c, tx, n_in)) return 0;
  uint64_t n_out = cur_varint(c);
  if (n_out > IDX_TX_MAX_OUTPUTS || !count_fits(c, n_out, MIN_TXOUT_BYTES)) return 0;
  if (tx && !reserve_arrays(tx, 0, n_out)) return 0;
  if (!read_outputs(c, tx, n_out)) return 0;
  if (witness && !skip_witnesses(c, n_in)) return 0;
  cur_u32(c); /* lock time */
  if (c->err) return 0;
  if (tx) {
    tx->n_inputs = (int32_t)n_in;
    tx->n_outputs = (int32_t)n_out;
    tx->raw = c->p + start;
    tx->raw_len = c->off - start;
    idx_sha256d(tx->raw, tx->raw_len, tx->txid);
  }
  return 1;
}

int idx_tx_parse(const uint8_t *raw, size_t len, idx_tx *tx) {
  idx_tx_free(tx);
  cur c = cur_make(raw, len);
  if (!read_tx(&c, tx, 0) || c.off != len) {
    idx_tx_free(tx);
    return 0;
  }
  return 1;
}

void idx_parse_header(const uint8_t hdr[80], idx_block_info *info) {
  info->version = (int32_t)get_le32(hdr);
  memcpy(info->prev_hash, hdr + 4, 32);
  memcpy(info->merkle_root, hdr + 36, 32);
  info->time = get_le32(hdr + 68);
  info->bits = get_le32(hdr + 72);
  info->nonce = get_le32(hdr + 76);
  idx_sha256d(hdr, 80, info->hash);
}

static int skip_branch(cur *c) {
  uint64_t n = cur_varint(c);
  if (c->err || n > IDX_AUXPOW_MAX_BRANCH) return 0;
  cur_skip(c, n * 32);
  cur_u32(c); /* index */
  return !c->err;
}

int idx_skip_auxpow(cur *c) {
  if (!read_tx(c, nullptr, 1)) return 0; /* parent coinbase */
  cur_skip(c, 32);                        /* parent block hash */
  if (!skip_branch(c) || !skip_branch(c)) return 0;
  cur_skip(c, IDX_HEADER_SIZE);           /* parent header */
  return !c->err;
}

void idx_merkle_root(uint8_t *leaves, size_t n, uint8_t root[32], int *mutated) {
  *mutated = 0;
  if (n == 0) {
    memset(root, 0, 32);
    return;
  }
  while (n > 1) {
    size_t pairs = n / 2;
    for (size_t i = 0; i < pairs; i++)
      if (memcmp(leaves + 64 * i, leaves + 64 * i + 32, 32) == 0) *mutated = 1;
    uint8_t last[64];
    if (n & 1) {
      memcpy(last, leaves + 32 * (n - 1), 32);
      memcpy(last + 32, last, 32);
    }
    /* Outputs land at or below the inputs they come from: in place is safe. */
    idx_sha256d64(leaves, leaves, pairs);
    if (n & 1) idx_sha256d64(leaves + 32 * pairs, last, 1);
    n = pairs + (n & 1);
  }
  memcpy(root, leaves, 32);
}

int idx_parse_block(const uint8_t *raw, size_t len, idx_block_info *info, idx_tx_cb cb, void *ctx) {
  memset(info, 0, sizeof *info);
  if (len < IDX_HEADER_SIZE) return 0;
  idx_parse_header(raw, info);
  cur c = cur_make(raw, len);
  cur_skip(&c, IDX_HEADER_SIZE);
  if ((info->version & IDX_VERSION_AUXPOW) && !idx_skip_auxpow(&c)) return 0;

  uint64_t n = cur_varint(&c);
  if (c.err || n > IDX_BLOCK_MAX_TX || n > len / 60 + 1 || !count_fits(&c, n, MIN_TX_BYTES)) return 0;
  std::vector<uint8_t> ids(n * 32);
  idx_tx tx;
  for (uint64_t i = 0; i < n; i++) {
    idx_tx_free(&tx);
    if (!read_tx(&c, &tx, 0)) return 0;
    memcpy(&ids[32 * i], tx.txid, 32);
    info->tx_bytes += (int64_t)tx.raw_len;
    if (i == 0)
      for (int k = 0; k < tx.n_outputs; k++)
        info->coinbase_value = (int64_t)((uint64_t)info->coinbase_value + (uint64_t)tx.outputs[k].value);
    if (cb) cb(ctx, &tx, (uint32_t)i);
  }
  info->n_tx = (uint32_t)n;
  if (n > 0) {
    uint8_t root[32];
    int mutated;
    idx_merkle_root(ids.data(), n, root, &mutated);
    info->merkle_ok = !mutated && memcmp(root, info->merkle_root, 32) == 0;
  }
  return 1;
}

int idx_script_payee(const uint8_t *s, uint64_t len, uint8_t hash[20], int *type) {
  if (len == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 && s[24] == 0xac) {
    memcpy(hash, s + 3, 20);
    *type = IDX_OWNER_P2PKH;
    return 1;
  }
  if (len == 23 && s[0] == 0xa9 && s[1] == 0x14 && s[22] == 0x87) {
    memcpy(hash, s + 2, 20);
    *type = IDX_OWNER_P2SH;
    return 1;
  }
  return 0;
}

int idx_op_return_payload(const uint8_t *s, uint64_t len, const uint8_t **payload, uint64_t *payload_len) {
  if (len < 1 || s[0] != 0x6a) return 0;
  if (len == 1) {
    *payload = nullptr;
    *payload_len = 0;
    return 1;
  }
  uint8_t op = s[1];
  uint64_t header, n;
  if (op >= 0x01 && op <= 0x4b) {
    header = 2;
    n = op;
  } else if (op == 0x4c && len >= 3) {
    header = 3;
    n = s[2];
    if (n < 76) return 0;
  } else if (op == 0x4d && len >= 4) {
    header = 4;
    n = (uint64_t)s[2] | (uint64_t)s[3] << 8;
    if (n < 256 || n > 9996) return 0;
  } else {
    return 0;
  }
  if (len != header + n) return 0;
  *payload = s + header;
  *payload_len = n;
  return 1;
}
