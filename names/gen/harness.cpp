/*
** Harness commands over the generator: fuzzing with digests, invariant
** properties, reorganisation and replay checks, the meta check that invalid
** carriers change nothing, and branch coverage.
*/
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "names/digest.h"
#include "names/gen/gen.h"

// Runs the generator and the fold from the command line and reduces each run to digests and counts
// that can be compared between runs. Most commands need a seed and a count and return 2 without
// them; those that check something return 1 when a check fails, so the exit code alone tells the
// result. The replay commands share chain_run, which records a chain once and owns a single state
// that is cleared and folded again along different paths. Equal state digests are the test for
// equal states.
enum { REORG_MAX_TXS = 20000, REORGFUZZ_TRIALS = 64 };

// Base 0 lets strtoull take the base from the prefix: 0x10 is 16 and 010 is 8. Text without a
// leading number reads as 0.
static uint64_t parse_u64(const char *s) { return strtoull(s, nullptr, 0); }

static void hex32(const uint8_t d[32], char out[65]) { idx_bytes_to_hex(d, 32, out); }

static int fuzz_cmd(int argc, char **argv, int boundary) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s %s <seed> <count> [--cov]\n", argv[0], argv[1]);
    return 2;
  }
  uint8_t in[32], st[32];
  // Slot 0 counts ignored payloads and slots 1 to SM_N_OPS are indexed by op, hence the extra
  // element and the loop below that starts at 1.
  long long ctr[SM_N_OPS + 1];
  uint64_t n = fz_run(parse_u64(argv[2]), parse_u64(argv[3]), boundary, in, st, ctr);
  char a[65], b[65];
  hex32(in, a);
  hex32(st, b);
  printf("txs=%llu\ninput_digest=%s\nstate_digest=%s\n", (unsigned long long)n, a, b);
  // The flag is recognised only directly after the count, and it adds output without changing the
  // digests.
  if (argc > 4 && strcmp(argv[4], "--cov") == 0) {
    printf("decode_cov: ignore=%lld", ctr[0]);
    for (int op = 1; op <= SM_N_OPS; op++) printf(" %s=%lld", SM_OP_NAMES[op], ctr[op]);
    printf("\n");
  }
  return 0;
}

int sm_cmd_fuzz(int argc, char **argv) { return fuzz_cmd(argc, argv, 0); }
int sm_cmd_bfuzz(int argc, char **argv) { return fuzz_cmd(argc, argv, 1); }

int sm_cmd_properties(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s properties <seed> <count>\n", argv[0]);
    return 2;
  }
  uint8_t st[32], fp[32];
  long long bad = 0;
  sm_generate(parse_u64(argv[2]), parse_u64(argv[3]), 0, nullptr, st, nullptr, &bad, fp);
  char a[65], b[65];
  hex32(fp, a);
  hex32(st, b);
  printf("violations=%lld\nproperty_digest=%s\nstate_digest=%s\n", bad, a, b);
  return bad ? 1 : 0;
}

/* A recorded chain and one state to fold it into. */
struct chain_run {
  std::vector<sm_block_rec> blocks;
  std::vector<sm_tx> views;
  // Created before the constructor body runs and freed by the destructor. Copying is deleted
  // because two owners would free the same state twice.
  sm_state *s = sm_new(0);
  ~chain_run() { sm_free(s); }
  chain_run(uint64_t seed, uint64_t count) {
    // Any larger count gives the same chain as REORG_MAX_TXS. Capping first also keeps count + 1
    // below from wrapping to 0.
    if (count > REORG_MAX_TXS) count = REORG_MAX_TXS;
    sm_record_chain(seed, count, &blocks, count + 1, &views, count);
  }
  chain_run(const chain_run &) = delete;
  chain_run &operator=(const chain_run &) = delete;
  /* Folds blocks [from, to) with step `step`. */
  void fold(size_t from, size_t to, int reversed = 0, size_t step = 1) {
    for (size_t i = from; i < to; i += step) sm_fold_block(s, &blocks[i], views, reversed);
  }
  void digest(uint8_t out[32]) const { sm_state_digest(s, out); }
};

static int same(const uint8_t a[32], const uint8_t b[32]) { return memcmp(a, b, 32) == 0; }

int sm_cmd_reorg(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s reorg <seed> <count>\n", argv[0]);
    return 2;
  }
  chain_run c(parse_u64(argv[2]), parse_u64(argv[3]));
  // Rounds down: 5 blocks give fork 2, so the halves are [0, 2) and [2, 5).
  size_t n = c.blocks.size(), fork = n / 2;
  uint8_t full[32], fork_d[32], alt[32], d[32];
  int failures = 0;
  c.fold(0, n);
  c.digest(full);
  sm_clear(c.s);
  c.fold(0, n);
  c.digest(d);
  failures += !same(d, full); /* 1: folding twice from empty */
  sm_clear(c.s);
  c.fold(0, fork);
  c.digest(fork_d);
  c.fold(fork, n);
  c.digest(d);
  failures += !same(d, full); /* 2: in two halves */
  sm_clear(c.s);
  // Goes past the fork on purpose, so that the clear that follows has a full chain's state to
  // remove; anything left behind would show in the digest.
  c.fold(0, n);
  sm_clear(c.s);
  c.fold(0, fork);
  c.digest(d);
  failures += !same(d, fork_d); /* 3: rewind to the fork */
  sm_clear(c.s);
  c.fold(0, fork);
  c.digest(d);
  failures += !same(d, fork_d); /* 4: and once more */
  // Starts from the fork state that check 4 has just left in c.s, so there must be no clear in
  // between. The resulting digest is only reported and hashed, not compared with full.
  c.fold(fork, n, 1);
  c.digest(alt); /* an alternative branch: same blocks, views reversed */
  sm_clear(c.s);
  c.fold(0, fork);
  c.digest(d);
  failures += !same(d, fork_d); /* 5: back to the fork from the other branch */
  c.fold(fork, n);
  c.digest(d);
  failures += !same(d, full); /* 6: and forward on the first branch */

  uint8_t cat[96], reorg_d[32];
  memcpy(cat, full, 32);
  memcpy(cat + 32, fork_d, 32);
  memcpy(cat + 64, alt, 32);
  sha256(cat, sizeof cat, reorg_d);
  char h1[65], h2[65], h3[65], h4[65];
  hex32(full, h1);
  hex32(fork_d, h2);
  hex32(alt, h3);
  hex32(reorg_d, h4);
  printf("blocks=%d fork=%d checks=%d failures=%d\n", (int)n, (int)fork, 6, failures);
  printf("D_full=%s\nS_fork=%s\nD_alt=%s\nreorg_digest=%s\n", h1, h2, h3, h4);
  return failures ? 1 : 0;
}

int sm_cmd_reorgfuzz(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s reorgfuzz <seed> <count>\n", argv[0]);
    return 2;
  }
  uint64_t seed = parse_u64(argv[2]);
  chain_run c(seed, parse_u64(argv[3]));
  size_t n = c.blocks.size();
  uint8_t full[32], d[32], s_d[32];
  c.fold(0, n);
  c.digest(full);
  // The trials draw from their own generator, derived from the seed, so the same arguments repeat
  // the same forks and modes. Each trial draws f before mode; swapping the draws would change the
  // printed digest.
  sm_rng rng{seed ^ 0x5245464B5A475F31ULL};
  sha256_ctx trials;
  sha256_init(&trials);
  int failures = 0;
  for (int t = 0; t < REORGFUZZ_TRIALS; t++) {
    // The modulus n + 1 makes both ends possible: f = 0 forks from the empty state and f = n
    // leaves no blocks to fold. It also avoids a division by zero when the chain is empty.
    size_t f = (size_t)(sm_draw(&rng) % (n + 1));
    int mode = (int)(sm_draw(&rng) % 3);
    sm_clear(c.s);
    c.fold(0, f);
    c.digest(s_d);
    // Three ways to leave the main chain after f: reversed views, every second block, or the tail
    // folded twice. With f = 3 and n = 8, mode 1 folds blocks 3, 5 and 7.
    if (mode == 0) c.fold(f, n, 1);
    else if (mode == 1) c.fold(f, n, 0, 2);
    else {
      c.fold(f, n);
      c.fold(f, n);
    }
    c.digest(d);
    // The side branch has no expected state, so its digest goes into the running hash, where a
    // change in behaviour still shows.
    sha256_update(&trials, d, 32);
    sm_clear(c.s);
    c.fold(0, f);
    c.digest(d);
    failures += !same(d, s_d);
    // Goes on from the rewound state just compared, so the second check covers the way from the
    // fork to the tip after a detour.
    c.fold(f, n);
    c.digest(d);
    failures += !same(d, full);
  }
  sha256_update(&trials, full, 32);
  uint8_t out[32];
  sha256_final(&trials, out);
  char h[65];
  hex32(out, h);
  printf("blocks=%d trials=%d checks=%d failures=%d\nreorgfuzz_digest=%s\n", (int)n, REORGFUZZ_TRIALS,
         2 * REORGFUZZ_TRIALS, failures, h);
  return failures ? 1 : 0;
}

int sm_cmd_meta(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s meta <seed> <count>\n", argv[0]);
    return 2;
  }
  chain_run c(parse_u64(argv[2]), parse_u64(argv[3]));
  /* A view whose carriers are all invalid: it must change nothing. */
  sm_tx extra;
  extra.tx_index = 2147483647;
  sm_input *in = sm_tx_input(&extra);
  in->signer[0] = in->signer[19] = 0xee;
  in->attributed = 1;
  // The bytes not listed are zero, and len decides how many are handed to the decoder: the second
  // row passes 4 of its 8.
  static const struct {
    uint8_t bytes[8];
    size_t len;
    uint64_t value;
  } BAD[] = {{{0xff, 'L', 'M', 0x04, 0, 0, 0, 0}, 8, 0},
             {{0xff, 'L', 'M', 0x20}, 4, 0},
             {{'h', 'e', 'l', 'l', 'o'}, 5, 1},
             {{0xff, 'L', 'M', 0xd6, 0x00}, 5, 0}};
  // The bound is written out, so a row added to BAD is tested only if it is raised too.
  for (size_t i = 0; i < 4; i++) {
    sm_carrier *car = sm_tx_carrier(&extra);
    sm_decode_payload(BAD[i].bytes, BAD[i].len, car);
    car->value = BAD[i].value;
    car->vout = (uint32_t)i;
  }
  int failures = 0;
  uint8_t before[32], after[32];
  // The extra view is applied after each block, so it meets every intermediate state of the chain
  // and not just the last one.
  for (size_t i = 0; i < c.blocks.size(); i++) {
    c.fold(i, i + 1);
    c.digest(before);
    sm_apply_tx(c.s, &extra);
    c.digest(after);
    failures += !same(before, after);
  }
  char h[65];
  c.digest(after);
  hex32(after, h);
  printf("blocks=%d checks=%d failures=%d\nstate_digest=%s\n", (int)c.blocks.size(), (int)c.blocks.size(),
         failures, h);
  return failures ? 1 : 0;
}

int sm_cmd_coverage(int argc, char **argv) {
  uint64_t seed = argc > 2 ? parse_u64(argv[2]) : 42;
  uint64_t count = argc > 3 ? parse_u64(argv[3]) : 300000;
  uint64_t ctr[SM_N_COUNTERS];
  long long dec[SM_N_OPS + 1];
  // Two runs over the same seed and count: this one fills the generator's branch counters, the
  // next one the decoder's counts per op. Outputs that are not needed are passed as null.
  sm_generate(seed, count, 0, nullptr, nullptr, ctr, nullptr, nullptr);
  fz_run(seed, count, 0, nullptr, nullptr, dec);
  int missing = 0;
  for (int i = 0; i < SM_N_COUNTERS; i++) {
    // A branch counts as covered once its counter is nonzero, so a small count can fail here
    // merely because rare branches were not reached.
    if (ctr[i]) continue;
    printf("UNCOVERED generator branch: %s\n", SM_COUNTER_NAMES[i]);
    missing++;
  }
  if (dec[0] == 0) {
    printf("UNCOVERED decode: ignore\n");
    missing++;
  }
  for (int op = 1; op <= SM_N_OPS; op++) {
    if (dec[op]) continue;
    printf("UNCOVERED decode op: %s\n", SM_OP_NAMES[op]);
    missing++;
  }
  printf("coverage: %d uncovered branch(es) at seed=%llu count=%llu\n", missing, (unsigned long long)seed,
         (unsigned long long)count);
  return missing ? 1 : 0;
}

int sm_cmd_gaps(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s gaps <seed> <count>\n", argv[0]);
    return 2;
  }
  uint64_t seed = parse_u64(argv[2]), count = parse_u64(argv[3]), empty = 0;
  uint8_t d[32], ref[32];
  long long bad = 0, bad_ref = 0;
  uint64_t n = sm_generate_gaps(seed, count, d, &bad, &empty);
  /* The same chain folded by plain scans must agree digest for digest. */
  int was = sm_reference_mode();
  // The mode outlives this call and steers the fold, for example which filling routine
  // sm_waterfill uses, so the earlier setting is put back right after the second run.
  sm_set_reference_mode(1);
  sm_generate_gaps(seed, count, ref, &bad_ref, nullptr);
  sm_set_reference_mode(was);
  char h[65];
  hex32(d, h);
  int match = same(d, ref);
  printf("txs=%llu empty_blocks=%llu violations=%lld\nstate_digest=%s\nreference=%s\n", (unsigned long long)n,
         (unsigned long long)empty, bad, h, match ? "match" : "MISMATCH");
  return bad || !match ? 1 : 0;
}

int sm_cmd_roundtrip(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s roundtrip <seed> <count>\n", argv[0]);
    return 2;
  }
  uint64_t valid = 0, failures = 0;
  uint64_t n = sm_roundtrip(parse_u64(argv[2]), parse_u64(argv[3]), &valid, &failures);
  printf("payloads=%llu valid=%llu failures=%llu\n", (unsigned long long)n, (unsigned long long)valid,
         (unsigned long long)failures);
  return failures ? 1 : 0;
}

int sm_cmd_realkeys(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s realkeys <seed> <count>\n", argv[0]);
    return 2;
  }
  uint8_t d[32];
  int agree = 0;
  uint64_t n = sm_generate_real(parse_u64(argv[2]), parse_u64(argv[3]), d, &agree);
  char h[65];
  hex32(d, h);
  printf("txs=%llu\nstate_digest=%s\nsynthetic=%s\n", (unsigned long long)n, h, agree ? "match" : "MISMATCH");
  // agree is a success flag, so the exit code is its inverse, unlike the failure counts returned
  // elsewhere.
  return agree ? 0 : 1;
}
