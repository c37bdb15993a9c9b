/*
** The fold as the name set grows: the cost of one action against a state
** that already holds 1k, 100k or 1M names, as the ratio of the 1k cost to
** the larger one (1.0: no slower; the target is within 2x). Also the
** generator's whole-harness throughput against the same chain folded by
** plain scans.
*/
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/sha256.h"
#include "names/gen/gen.h"
#include "names/state.h"

namespace {

const int64_t T0 = 1700000000;
const int64_t RATE = 28;

struct bench_state {
  sm_state *s;
  int64_t height = 1;
  int64_t now = T0;
  uint64_t serial = 0;
  ~bench_state() { sm_free(s); }
};

void owner_of(size_t i, uint8_t h[20]) {
  memset(h, 0, 20);
  put_le32(h, (uint32_t)(i % 1000) + 100); /* 1,000 background owners */
}

/* n names spread over 1,000 owners, plus eight held by the acting owner. */
bench_state *build(size_t n) {
  auto *b = new bench_state{sm_new(0)};
  sm_begin_block(b->s, b->height, b->now, RATE);
  char name[40];
  for (size_t i = 0; i < n; i++) {
    int len = snprintf(name, sizeof name, "bg%zu", i);
    sm_row *r = sm_add_name(b->s, name, (size_t)len);
    owner_of(i, r->owner);
    r->lease_expiry = T0 + 200 * SM_DAY + (int64_t)(i % 100) * SM_DAY;
    sm_row_changed(b->s, r);
  }
  for (int i = 0; i < 8; i++) {
    int len = snprintf(name, sizeof name, "mine%d", i);
    sm_row *r = sm_add_name(b->s, name, (size_t)len);
    r->owner[0] = 1;
    r->lease_expiry = T0 + 100 * SM_DAY;
    sm_row_changed(b->s, r);
  }
  /* As after loading a saved projection: nothing is a change yet. */
  sm_mark_saved(b->s);
  sm_mark_epochs_saved(b->s);
  return b;
}

bench_state *state_of(size_t n) {
  static std::map<size_t, std::unique_ptr<bench_state>> cache;
  auto &slot = cache[n];
  if (!slot) slot.reset(build(n));
  return slot.get();
}

/* A view signed by the acting owner (hash160 01 00..00). */
struct act {
  sm_tx tx;
  explicit act(int signer = 1) {
    sm_input *in = sm_tx_input(&tx);
    in->signer[0] = (uint8_t)signer;
    in->attributed = 1;
  }
  sm_action &carrier(uint8_t op, const char *name, uint64_t value = 0) {
    sm_carrier *c = sm_tx_carrier(&tx);
    c->a.op = op;
    c->a.name_len = (uint8_t)strlen(name);
    memcpy(c->a.name, name, c->a.name_len);
    c->value = value;
    return c->a;
  }
};

/* Time barely moves, so that no lease runs out while the benchmark runs:
** lapses are real work that grows with the names, not per-action cost. */
void next_block(bench_state *b) {
  b->height++;
  b->now += 1;
  sm_begin_block(b->s, b->height, b->now, RATE);
}

/* Commit, then claim a fresh name in the next block, then release it. */
void claim_cycle(benchmark::State &st, size_t n) {
  bench_state *b = state_of(n);
  char name[40];
  for (auto _ : st) {
    snprintf(name, sizeof name, "fresh%llu", (unsigned long long)b->serial++);
    uint8_t salt[32] = {7};
    uint8_t pre[32 + 40 + 20];
    size_t len = strlen(name);
    memcpy(pre, salt, 32);
    memcpy(pre + 32, name, len);
    memset(pre + 32 + len, 0, 20);
    pre[32 + len] = 1;
    act commit;
    sha256(pre, 32 + len + 20, commit.carrier(SM_OP_COMMIT, "").commitment);
    next_block(b);
    sm_apply_tx(b->s, &commit.tx);
    next_block(b);
    act claim;
    memcpy(claim.carrier(SM_OP_CLAIM, name, 30).salt, salt, 32);
    claim.carrier(SM_OP_RELEASENAME, name);
    sm_apply_tx(b->s, &claim.tx);
  }
}

/* A real run saves its projection every batch of blocks, and the save
** empties the change sets; a benchmark that never did would measure sets
** growing with every action instead. */
const uint64_t ACTIONS_PER_SAVE = 500;
void saved_now_and_then(bench_state *b) {
  if (b->serial % ACTIONS_PER_SAVE) return;
  sm_mark_saved(b->s);
  sm_mark_epochs_saved(b->s);
}

/* Renew one background name by name, and the acting owner's whole set. */
void renew_cycle(benchmark::State &st, size_t n) {
  bench_state *b = state_of(n);
  char name[40];
  for (auto _ : st) {
    saved_now_and_then(b);
    size_t i = (size_t)(b->serial++ * 7919 % n);
    snprintf(name, sizeof name, "bg%zu", i);
    act a(1);
    owner_of(i, a.tx.inputs[0].signer);
    a.carrier(SM_OP_RENEWNAME, name, 1);
    act bare(1);
    bare.carrier(SM_OP_RENEW, "", 8);
    sm_apply_tx(b->s, &a.tx);
    sm_apply_tx(b->s, &bare.tx);
  }
}

/* Hand a name to another owner and back; release one by bitmap and restore it. */
void transfer_release_cycle(benchmark::State &st, size_t n) {
  bench_state *b = state_of(n);
  for (auto _ : st) {
    act there(1);
    memset(there.carrier(SM_OP_TRANSFERNAME, "mine3").recipient, 0, 20);
    there.tx.carriers[0].a.recipient[0] = 2;
    act back(2);
    back.carrier(SM_OP_TRANSFERNAME, "mine3").recipient[0] = 1;
    sm_apply_tx(b->s, &there.tx);
    sm_apply_tx(b->s, &back.tx);
    next_block(b);
    act rel(1);
    sm_action &a = rel.carrier(SM_OP_RELEASE, "");
    a.has_anchor = 1;
    a.anchor = (uint64_t)b->height;
    a.bitmap_len = 1;
    a.bitmap[0] = 0x01; /* the first name of the sorted set: mine0 */
    sm_apply_tx(b->s, &rel.tx);
    sm_row *r = sm_add_name(b->s, "mine0", 5);
    r->owner[0] = 1;
    r->lease_expiry = b->now + 100 * SM_DAY;
    sm_row_changed(b->s, r);
  }
}

void harness_indexed(benchmark::State &st) {
  for (auto _ : st) {
    uint8_t d[32];
    fz_run(1, 100000, 0, nullptr, d, nullptr);
    benchmark::DoNotOptimize(d);
  }
  st.SetItemsProcessed((int64_t)st.iterations() * 100000);
}

void harness_plain(benchmark::State &st) {
  sm_set_reference_mode(1);
  for (auto _ : st) {
    uint8_t d[32];
    fz_run(1, 100000, 0, nullptr, d, nullptr);
    benchmark::DoNotOptimize(d);
  }
  sm_set_reference_mode(0);
}

}  // namespace

#define SIZES(fn, label)                                                                        \
  BENCHMARK_CAPTURE(fn, big, (size_t)1000000)->Name(label ": 1M names vs 1k/ours");             \
  BENCHMARK_CAPTURE(fn, small, (size_t)1000)->Name(label ": 1M names vs 1k/ref");               \
  BENCHMARK_CAPTURE(fn, mid, (size_t)100000)->Name(label ": 100k names vs 1k/ours");             \
  BENCHMARK_CAPTURE(fn, small2, (size_t)1000)->Name(label ": 100k names vs 1k/ref");

SIZES(claim_cycle, "commit+claim+release")
SIZES(renew_cycle, "renewname+renew")
SIZES(transfer_release_cycle, "transfers+bitmap release")
BENCHMARK(harness_indexed)->Name("fuzz 1 100000: indexed fold vs plain scans/ours");
BENCHMARK(harness_plain)->Name("fuzz 1 100000: indexed fold vs plain scans/ref");

LUMANET_BENCH_MAIN({"commit+claim+release: 1M names vs 1k", 0.5}, {"renewname+renew: 1M names vs 1k", 0.5},
                   {"transfers+bitmap release: 1M names vs 1k", 0.5},
                   {"commit+claim+release: 100k names vs 1k", 0.5}, {"renewname+renew: 100k names vs 1k", 0.5},
                   {"transfers+bitmap release: 100k names vs 1k", 0.5})
