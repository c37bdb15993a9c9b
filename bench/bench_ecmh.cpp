/*
** The state's multiset hash over 100,000 rows: every element hashed to a
** point, then the points summed with one multi-point combine, against the
** same hashing followed by one two-point addition per element (each parses
** both points and normalises the sum). A second pair isolates the sums.
*/
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/secp_shim.h"

namespace {

// Times two routes to the same 33-byte sum over pseudo-random rows that are built once and then
// shared. elements() feeds the hashing pair and also points(), whose stored results feed the pair
// that only adds. Each batched benchmark first compares its sum with the one-at-a-time sum, and a
// difference ends the process before that benchmark's loop starts.
const size_t N_ROWS = 100000;
// 130 bytes an element, so the rows take 13,000,000 bytes in one block and row i starts at i *
// 130.
const size_t ELEMENT = 7 + 111 + 12; /* "ECMHv1" | kind | row record of a 12-byte name */

typedef std::unique_ptr<secp_ecmh_batch, secp_ecmh_batch_deleter> batch_ptr;

const std::vector<uint8_t> &elements() {
  static std::vector<uint8_t> e = [] {
    std::vector<uint8_t> v(N_ROWS * ELEMENT);
    // A fixed seed gives the same rows on every run; it must not be zero, because the xorshift
    // step below would then yield only zeros.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < N_ROWS; i++) {
      uint8_t *p = &v[i * ELEMENT];
      // Eight bytes without the terminator: six of tag, the kind 1, then 12 as the first byte of
      // the record. The random fill therefore starts at 8.
      memcpy(p, "ECMHv1\x01\x0c", 8);
      for (size_t k = 8; k < ELEMENT; k++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        p[k] = (uint8_t)x;
      }
    }
    return v;
  }();
  return e;
}

const std::vector<uint8_t> &points() {
  static std::vector<uint8_t> pts = [] {
    std::vector<uint8_t> v(N_ROWS * 33);
    for (size_t i = 0; i < N_ROWS; i++) secp_ecmh_hash(&elements()[i * ELEMENT], ELEMENT, &v[i * 33]);
    return v;
  }();
  return pts;
}

void hash_batch(uint8_t out[33]) {
  batch_ptr b(secp_ecmh_batch_new());
  for (size_t i = 0; i < N_ROWS; i++) secp_ecmh_batch_hash(b.get(), &elements()[i * ELEMENT], ELEMENT);
  secp_ecmh_batch_sum(b.get(), out);
}

void hash_one_at_a_time(uint8_t out[33]) {
  // The sum builds up in out itself, so it has to start from the identity.
  secp_ecmh_identity(out);
  for (size_t i = 0; i < N_ROWS; i++) {
    uint8_t pt[33];
    secp_ecmh_hash(&elements()[i * ELEMENT], ELEMENT, pt);
    secp_ecmh_add(out, pt);
  }
}

void sum_batch(uint8_t out[33]) {
  batch_ptr b(secp_ecmh_batch_new());
  for (size_t i = 0; i < N_ROWS; i++) secp_ecmh_batch_point(b.get(), &points()[i * 33]);
  secp_ecmh_batch_sum(b.get(), out);
}

void sum_one_at_a_time(uint8_t out[33]) {
  secp_ecmh_identity(out);
  for (size_t i = 0; i < N_ROWS; i++) secp_ecmh_add(out, &points()[i * 33]);
}

/* Both ways must agree before either is timed. */
void check_same(void (*a)(uint8_t *), void (*b)(uint8_t *)) {
  uint8_t x[33], y[33];
  a(x);
  b(y);
  // Two identity results would compare equal without showing that anything was summed, so they
  // fail as well.
  if (memcmp(x, y, 33) != 0 || secp_ecmh_is_identity(x)) {
    fprintf(stderr, "bench_ecmh: batch and one-at-a-time sums differ\n");
    exit(1);
  }
}

void rows_ours(benchmark::State &st) {
  check_same(hash_batch, hash_one_at_a_time);
  uint8_t out[33];
  for (auto _ : st) {
    hash_batch(out);
    benchmark::DoNotOptimize(out);
  }
}

void rows_ref(benchmark::State &st) {
  uint8_t out[33];
  for (auto _ : st) {
    hash_one_at_a_time(out);
    benchmark::DoNotOptimize(out);
  }
}

void sums_ours(benchmark::State &st) {
  // Runs outside the timed loop and also builds the shared points there, keeping their hashing out
  // of this measurement.
  check_same(sum_batch, sum_one_at_a_time);
  uint8_t out[33];
  for (auto _ : st) {
    sum_batch(out);
    benchmark::DoNotOptimize(out);
  }
}

void sums_ref(benchmark::State &st) {
  uint8_t out[33];
  for (auto _ : st) {
    sum_one_at_a_time(out);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(rows_ours)->Name("ecmh 100k rows: batch vs one at a time/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(rows_ref)->Name("ecmh 100k rows: batch vs one at a time/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(sums_ours)->Name("ecmh 100k point sums: batch vs one at a time/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(sums_ref)->Name("ecmh 100k point sums: batch vs one at a time/ref")->Unit(benchmark::kMillisecond);

LUMANET_BENCH_MAIN({"ecmh 100k rows: batch vs one at a time", 1.5},
                   {"ecmh 100k point sums: batch vs one at a time", 2.0})
