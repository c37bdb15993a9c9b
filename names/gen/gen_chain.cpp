/*
** Real chains: the generator's chain as real signed transactions of sixteen
** secp256k1 keys, folded through attribution and the adapter
** (sm_generate_real), and written as regtest block files for the indexer
** (sm_generate_chain).
*/
#include "names/gen/gen_internal.h"

#include <cstring>

#include "core/chain.h"
#include "core/sha256.h"
#include "names/attrib.h"
#include "names/digest.h"
#include "names/oracle.h"
#include "names/gen/gen_real_map.h"

using namespace smg;

/* ---- Real keys: the same chain through signatures and the adapter ------- */

/* The synthetic state with every identity and commitment replaced by its
** real counterpart: what the real-key fold must arrive at. */
static void map_state(const sm_state *from, const sm_real_ids *ids, const sm_commit_map *cm, sm_state *to) {
  auto map20 = [ids](uint8_t h[20]) {
    const uint8_t *r = sm_real_of(ids, h);
    if (r) memcpy(h, r, 20);
  };
  for (const sm_row &src : from->rows) {
    sm_row *r = sm_add_name(to, src.name, src.name_len);
    *r = src;
    r->filed = 0; /* the index bookkeeping is this state's own */
    r->queued = 0;
    map20(r->owner);
    if (r->st >= SM_LISTED && r->st <= SM_RESERVED) map20(r->seller);
    if (r->st == SM_OFFERED || r->st == SM_RESERVED) map20(r->buyer);
    sm_row_changed(to, r);
  }
  for (const sm_commit &c : from->commits) {
    auto it = cm->real.find(std::string((const char *)c.commitment, 32));
    sm_commit_add(to, it == cm->real.end() ? c.commitment : it->second.data(), c.commit_height, c.tx_index,
                  c.commit_time);
  }
  for (const sm_mut &m : from->muts) {
    uint8_t h[20];
    memcpy(h, m.owner, 20);
    map20(h);
    sm_bump_mutation(to, h, m.height);
  }
}

/* The sixteen keys, derived once. */
static const sm_real_ids &real_ids() {
  static sm_real_ids ids;
  static int ready = (sm_real_ids_init(&ids), 1);
  (void)ready;
  return ids;
}

uint64_t sm_generate_real(uint64_t seed, uint64_t count, uint8_t state_digest[32], int *agree) {
  const sm_real_ids &ids = real_ids();
  sm_commit_map cmap;
  sm_gen g(seed);
  g.real = &ids;
  g.real_commits = &cmap;
  sm_state *real = sm_new(0);
  sm_tx v;
  std::vector<uint8_t> raw;
  idx_tx tx;
  uint64_t done = 0;
  int parsed_all = 1;
  while (done < count) {
    uint64_t n = gen_block(&g, 0);
    sm_begin_block(real, g.height, g.now, g.rate);
    for (uint64_t j = 0; j < n && done < count; j++, done++) {
      gen_view(&g, &v, (uint32_t)j);
      sm_apply_tx(g.s, &v);
      sm_real_tx(&ids, &cmap, &v, done, &raw);
      if (!idx_tx_parse(raw.data(), raw.size(), &tx)) {
        parsed_all = 0;
        continue;
      }
      idx_adapt_tx(real, &tx, (uint32_t)j);
    }
  }
  sm_state *expect = sm_new(0);
  map_state(g.s, &ids, &cmap, expect);
  uint8_t want[32], got[32];
  sm_state_digest(expect, want);
  sm_state_digest(real, got);
  *agree = parsed_all && memcmp(want, got, 32) == 0 &&
           memcmp(g.s->counters, real->counters, sizeof real->counters) == 0;
  if (state_digest) memcpy(state_digest, got, 32);
  sm_free(expect);
  sm_free(real);
  return done;
}

/* ---- Real chains: block files for the indexer ----------------------------- */

enum { CHAIN_WARMUP = 11 };
static const uint32_t CHAIN_BITS = 0x207fffff; /* regtest: proof of work is not checked */
/* Silences between blocks with actions: long enough for leases and offers
** to run out inside blocks that carry nothing. */
static const int64_t CHAIN_GAP_STEPS[6] = {600, 7200, 18000, 86400, 604800, 2592000};

struct chain_writer {
  const sm_real_ids *ids;
  sm_chain_emit emit;
  void *ctx;
  uint8_t prev[32];
  int ok = 1;

  void block(int64_t height, int64_t time, std::vector<std::vector<uint8_t>> &txs) {
    std::vector<uint8_t> cb;
    sm_real_coinbase(height, 1000000000000ULL, ids->hash160[0], &cb);
    txs.insert(txs.begin(), cb);
    std::vector<uint8_t> raw;
    uint8_t hash[32];
    sm_real_block(prev, (uint32_t)time, CHAIN_BITS, txs, &raw, hash);
    if (ok && !emit(ctx, height, raw.data(), raw.size())) ok = 0;
    memcpy(prev, hash, 32);
  }
};

/* A plain payment between two keys: no carrier, so the fold passes it by. */
static void payment_tx(const sm_real_ids *ids, uint64_t serial, std::vector<uint8_t> *raw) {
  sm_tx v;
  sign_with(&v, (int)(serial % 16));
  uint8_t h[20];
  sm_identity((int)((serial / 16) % 16), h);
  add_payee(&v, h, sm_identity_type((int)((serial / 16) % 16)), 100000 + serial);
  sm_real_tx(ids, nullptr, &v, serial, raw);
}

/* The regtest genesis block: its header, then the genesis coinbase. */
static const uint8_t REGTEST_GENESIS_HEADER_TAIL[12] = {0xda, 0xe5, 0x49, 0x4d, 0xff, 0xff, 0x7f, 0x20,
                                                        0x02, 0x00, 0x00, 0x00};
static const char REGTEST_GENESIS_COINBASE[] =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff1004ffff001d0104084e696e"
    "746f6e646fffffffff010058850c020000004341040184710fa689ad5023690c80f3a49c8f13f8d45b8c857fbcbc8bc4a8e4d3eb4b"
    "10f4d4604fa08dce601aaf0f470216fe1b51850b4acf21b179c45070ac7b03a9ac00000000";

static void regtest_genesis(std::vector<uint8_t> *raw, uint8_t hash[32]) {
  std::vector<uint8_t> cb(sizeof REGTEST_GENESIS_COINBASE / 2);
  size_t n = 0;
  idx_hex_to_bytes(REGTEST_GENESIS_COINBASE, cb.data(), cb.size(), &n);
  uint8_t txid[32];
  idx_sha256d(cb.data(), cb.size(), txid);
  raw->assign(80, 0);
  (*raw)[0] = 1;
  memcpy(raw->data() + 36, txid, 32);
  memcpy(raw->data() + 68, REGTEST_GENESIS_HEADER_TAIL, 12);
  idx_sha256d(raw->data(), 80, hash);
  raw->push_back(1);
  raw->insert(raw->end(), cb.begin(), cb.end());
}

uint64_t sm_generate_chain(uint64_t seed, uint64_t count, const sm_chain_opts &opts, sm_chain_emit emit, void *ctx,
                           sm_state **expected) {
  const int gaps = opts.gaps;
  const uint64_t pad_to = opts.pad_to;
  const sm_real_ids &ids = real_ids();
  sm_commit_map cmap;
  sm_gen g(seed);
  g.real = &ids;
  g.real_commits = &cmap;
  g.fixed_rate = 1;
  g.tx_base = 1;
  g.fixed_txs = opts.txs_per_block;
  chain_writer w{&ids, emit, ctx, {0}};
  std::vector<std::vector<uint8_t>> txs;
  /* The chain's genesis, then ten blocks at the start time: from height 11
  ** on every block's median time past is the generator's own. */
  {
    std::vector<uint8_t> genesis;
    regtest_genesis(&genesis, w.prev);
    if (!emit(ctx, 0, genesis.data(), genesis.size())) return 0;
  }
  for (int64_t h = 1; h < CHAIN_WARMUP; h++) {
    txs.clear();
    w.block(h, GEN_T0, txs);
  }
  g.height = CHAIN_WARMUP - 1;
  sm_tx v;
  std::vector<uint8_t> raw;
  uint64_t done = 0;
  while (done < count && w.ok) {
    if (opts.fork_height && g.height + 1 == opts.fork_height) g.rng.s ^= opts.fork_seed;
    uint64_t n = gen_block(&g, 0);
    txs.clear();
    for (uint64_t j = 0; j < n && done < count; j++, done++) {
      gen_view(&g, &v, (uint32_t)j);
      sm_apply_tx(g.s, &v);
      sm_real_tx(&ids, &cmap, &v, done, &raw);
      txs.push_back(raw);
    }
    for (uint64_t k = 0; txs.size() + 1 < pad_to; k++) {
      payment_tx(&ids, (uint64_t)g.height * 64 + k + (1ULL << 40), &raw);
      txs.push_back(raw);
    }
    w.block(g.height, g.last_time, txs);
    if (!gaps || (g.d() & 3) != 0) continue;
    for (uint64_t e = 1 + g.d() % 4; e > 0; e--) {
      if (opts.fork_height && g.height + 1 == opts.fork_height) g.rng.s ^= opts.fork_seed;
      g.height++;
      g.now = sm_mtp(g.window, MTP_SPAN);
      int64_t step = g.last_time < 4000000000LL ? CHAIN_GAP_STEPS[g.d() % 6] : 60;
      memmove(g.window, g.window + 1, sizeof(int64_t) * (MTP_SPAN - 1));
      g.window[MTP_SPAN - 1] = g.last_time += step;
      sm_begin_block(g.s, g.height, g.now, g.fixed_rate);
      txs.clear();
      w.block(g.height, g.last_time, txs);
    }
  }
  if (expected) {
    *expected = sm_new(0);
    map_state(g.s, &ids, &cmap, *expected);
    (*expected)->height = g.height;
    memcpy((*expected)->counters, g.s->counters, sizeof g.s->counters);
  }
  return w.ok ? done : 0;
}

