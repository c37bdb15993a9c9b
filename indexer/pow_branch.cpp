/*
** Header branches weighed by cumulative work, so the node can prefer the
** heavier chain. A `headers` payload is checked in batches whose scrypt
** hashes run side by side.
*/
#include "indexer/pow.h"

#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/chain.h"
#include "indexer/coins.h"
#include "indexer/db.h"
#include "core/reason.h"
#include "core/sha256.h"

/* ------------------------------------------------------------------------
** Header branches.
*/
void branch_seed(idx_branch *b, const idx_coin *coin, idx_db *db, int64_t height, const uint8_t hash[32]) {
  memset(b, 0, sizeof *b);
  b->height = height;
  memcpy(b->tip_hash, hash, 32);
  if (height == coin->checkpoint_height) {
    b->tip_bits = coin->checkpoint_bits;
    b->tip_time = coin->checkpoint_time;
    b->prev_time = coin->checkpoint_prev_time;
    return;
  }
  int64_t t = 0;
  uint32_t bits = 0;
  if (db && idx_db_block_hdr(db, height, &t, &bits)) {
    b->tip_time = t;
    b->tip_bits = bits;
  }
  if (height == coin->checkpoint_height + 1) {
    b->prev_time = coin->checkpoint_time;
  } else if (db) {
    t = 0;
    if (idx_db_block_hdr(db, height - 1, &t, &bits)) b->prev_time = t;
  }
}

/* Each header in a `headers` payload is followed by a transaction count
** whose value is never read; its length shows in its first byte. A count
** cut short by the end of the payload just ends it. */
static size_t skip_tx_count(const uint8_t *p, size_t len, size_t off) {
  if (off >= len) return len;
  uint8_t first = p[off];
  size_t n = first < 0xfd ? 1 : first == 0xfd ? 3 : first == 0xfe ? 5 : 9;
  return len - off < n ? len : off + n;
}

/* Hashing is batched: before the headers of a stretch are judged one by
** one, the work headers of up to this many that link up are hashed side by
** side. A stretch that fails early wastes at most this much hashing. */
static const int WEIGH_BATCH = 2 * IDX_POW_LANES;

struct weigh_batch {
  size_t first;    /* index in the payload of the first hashed header */
  size_t n;        /* headers hashed */
  uint8_t work_hdr[WEIGH_BATCH * IDX_HEADER_SIZE];
  uint8_t hash[WEIGH_BATCH * 32];
};

static void batch_prepare(weigh_batch *w, const idx_branch *b, const uint8_t *p, size_t len, size_t off,
                          size_t index, size_t count) {
  w->first = index;
  w->n = 0;
  uint8_t prev[32];
  memcpy(prev, b->tip_hash, 32);
  while (w->n < (size_t)WEIGH_BATCH && index + w->n < count && len - off >= IDX_HEADER_SIZE) {
    const uint8_t *h = p + off;
    size_t used, work_off;
    if (memcmp(h + 4, prev, 32) != 0 || !idx_pow_header_span(h, len - off, &used, &work_off, nullptr, 0)) break;
    memcpy(w->work_hdr + IDX_HEADER_SIZE * w->n, h + work_off, IDX_HEADER_SIZE);
    idx_sha256d(h, IDX_HEADER_SIZE, prev);
    w->n++;
    off = skip_tx_count(p, len, off + used);
    if (off >= len) break;
  }
  idx_pow_hash_many(w->work_hdr, w->n, w->hash);
}

int branch_weigh(idx_branch *b, const idx_coin *coin, const uint8_t *payload, size_t len, char *err) {
  const size_t errsz = err ? IDX_BRANCH_ERR_SIZE : 0;
  if (len == 0) return 0;
  cur c = cur_make(payload, len);
  uint8_t first = cur_u8(&c);
  uint64_t count = first;
  if (first == 0xfd) count = cur_u16(&c);
  else if (first > 0xfd) return why_fail(err, errsz, "headers count too large"), -1;
  if (c.err) return why_fail(err, errsz, "headers truncated"), -1;

  /* Coins without proof-of-work limits (test networks) still weigh by the
  ** work their bits claim, so that reorganisations work there too; only the
  ** checks are skipped. */
  const int checked = coin->pow_limit_bits != 0;
  const idx_pow_params pp = idx_pow_params_of(coin);
  weigh_batch batch;
  batch.first = 0;
  batch.n = 0;

  size_t off = c.off;
  int accepted = 0;
  for (uint64_t i = 0; i < count; i++) {
    if (off == len && i > 0) break;
    if (len - off < IDX_HEADER_SIZE) return why_fail(err, errsz, "headers truncated"), -1;
    const uint8_t *h = payload + off;
    if (memcmp(h + 4, b->tip_hash, 32) != 0) return why_fail(err, errsz, "branch header %d off-chain", (int)i), -1;
    size_t used = 0;
    uint32_t bits = get_le32(h + 72);
    if (checked) {
      if (i < batch.first || i >= batch.first + batch.n)
        batch_prepare(&batch, b, payload, len, off, (size_t)i, (size_t)count);
      /* The batch stops short of a header that does not link or parse; that
      ** one is checked (and fails) on its own. */
      const uint8_t *pow =
          i >= batch.first && i < batch.first + batch.n ? batch.hash + 32 * (i - batch.first) : nullptr;
      if (!(pow ? idx_pow_check_hashed(h, len - off, pp, pow, &used, err, errsz)
                : idx_pow_check2(h, len - off, pp, &used, err, errsz)))
        return -1;
      if (b->tip_bits && b->tip_time && b->prev_time) {
        uint32_t want = idx_pow_next_bits(b->tip_bits, b->tip_time, b->prev_time, coin->pow_limit_bits);
        if (bits != want)
          return why_fail(err, errsz, "branch nBits 0x%08x != Digishield 0x%08x at %lld", bits, want,
                          (long long)(b->height + 1)), -1;
      }
    } else {
      size_t work_off;
      if (!idx_pow_header_span(h, len - off, &used, &work_off, err, errsz)) return -1;
    }
    uint8_t w[32];
    idx_sha256d(h, IDX_HEADER_SIZE, b->tip_hash);
    idx_pow_work(bits, w);
    idx_pow_work_add(b->work, w);
    b->prev_time = b->tip_time;
    b->tip_time = get_le32(h + 68);
    b->tip_bits = bits;
    b->height++;
    b->accepted++;
    accepted++;
    off = skip_tx_count(payload, len, off + used);
  }
  return accepted;
}

