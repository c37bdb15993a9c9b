/*
** Hashing on the sync hot path: double SHA-256 of 80-byte headers and the
** merkle root of a 2,000-transaction block, against OpenSSL's SHA-256 doing
** the same work in the same run.
*/
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/chain.h"
#include "core/sha256.h"

namespace {

/* OpenSSL's fastest path for many small messages: one fetched digest and one
** reused context, no allocation per message. */
struct openssl_sha {
  // Owned by this object for its whole life, so the digest lookup and the context allocation
  // happen once, before the timed loop starts.
  EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~openssl_sha() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  // The first digest goes to a local buffer, and its 32 bytes are hashed again into out. Each pass
  // starts with its own init because a finalised context cannot take more data.
  void d(const uint8_t *in, size_t len, uint8_t out[32]) {
    uint8_t first[32];
    unsigned n;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in, len);
    EVP_DigestFinal_ex(ctx, first, &n);
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, first, 32);
    EVP_DigestFinal_ex(ctx, out, &n);
  }
};

// A fixed pattern (bytes 7, 138, 13, ...) rather than random data, so both sides of a comparison
// hash identical input.
std::vector<uint8_t> headers(size_t n) {
  std::vector<uint8_t> h(80 * n);
  for (size_t i = 0; i < h.size(); i++) h[i] = (uint8_t)(i * 131 + 7);
  return h;
}

const size_t N_HEADERS = 2000;

void header_ours(benchmark::State &st) {
  auto h = headers(N_HEADERS);
  uint8_t out[32];
  for (auto _ : st) {
    for (size_t i = 0; i < N_HEADERS; i++) idx_sha256d(&h[80 * i], 80, out);
    benchmark::DoNotOptimize(out);
  }
}

void header_ref(benchmark::State &st) {
  auto h = headers(N_HEADERS);
  openssl_sha ossl;
  uint8_t out[32];
  for (auto _ : st) {
    for (size_t i = 0; i < N_HEADERS; i++) ossl.d(&h[80 * i], 80, out);
    benchmark::DoNotOptimize(out);
  }
}

void header_portable(benchmark::State &st) {
  /* The fallback compression function alone, for machines without SHA-NI;
  ** compared with the dispatched one over the same blocks. */
  auto h = headers(N_HEADERS);
  for (auto _ : st) {
    uint32_t s[8] = {0};
    // 2,000 headers of 80 bytes are 160,000 bytes, exactly 2,500 blocks of 64. The state starts at
    // zero and no padding is added, so s is not a real digest; only the compression is timed.
    sha256_blocks_portable(s, h.data(), h.size() / 64);
    benchmark::DoNotOptimize(s);
  }
}

void header_dispatched(benchmark::State &st) {
  auto h = headers(N_HEADERS);
  // A null hardware function selects the portable one, and then both sides of this comparison run
  // the same code.
  sha256_blocks_fn fn = sha256_blocks_hw() ? sha256_blocks_hw() : sha256_blocks_portable;
  for (auto _ : st) {
    uint32_t s[8] = {0};
    fn(s, h.data(), h.size() / 64);
    benchmark::DoNotOptimize(s);
  }
}

const size_t N_TX = 2000;

std::vector<uint8_t> leaves() {
  std::vector<uint8_t> l(32 * N_TX);
  for (size_t i = 0; i < l.size(); i++) l[i] = (uint8_t)(i * 17 + 3);
  return l;
}

void merkle_ours(benchmark::State &st) {
  auto base = leaves();
  std::vector<uint8_t> work(base.size());
  uint8_t root[32];
  int mutated;
  for (auto _ : st) {
    memcpy(work.data(), base.data(), base.size());
    idx_merkle_root(work.data(), N_TX, root, &mutated);
    benchmark::DoNotOptimize(root);
  }
}

void merkle_ref(benchmark::State &st) {
  auto base = leaves();
  std::vector<uint8_t> work(base.size());
  openssl_sha ossl;
  uint8_t root[32];
  for (auto _ : st) {
    // The levels below are folded in place, so every iteration needs fresh leaves.
    memcpy(work.data(), base.data(), base.size());
    size_t n = N_TX;
    while (n > 1) {
      size_t pairs = (n + 1) / 2;
      for (size_t i = 0; i < pairs; i++) {
        uint8_t buf[64];
        memcpy(buf, &work[64 * i], 32);
        // An odd last node is paired with itself: 2000 halves down to 125, where i = 62 gives 2 *
        // 62 + 1 = 125, not below n, so node 62 fills both halves.
        memcpy(buf + 32, 2 * i + 1 < n ? &work[64 * i + 32] : &work[64 * i], 32);
        // Writing in place is sound because parent i lands at or before its own children, already
        // copied to buf.
        ossl.d(buf, 64, &work[32 * i]);
      }
      n = pairs;
    }
    memcpy(root, work.data(), 32);
    benchmark::DoNotOptimize(root);
  }
}

}  // namespace

BENCHMARK(header_ours)->Name("sha256d 80-byte headers vs OpenSSL/ours");
BENCHMARK(header_ref)->Name("sha256d 80-byte headers vs OpenSSL/ref");
BENCHMARK(merkle_ours)->Name("merkle root 2000 tx vs OpenSSL/ours");
BENCHMARK(merkle_ref)->Name("merkle root 2000 tx vs OpenSSL/ref");
// Here "ours" is the dispatched function and "ref" the portable one; this pair has no entry in the
// list below.
BENCHMARK(header_dispatched)->Name("compress: in use vs portable fallback/ours");
BENCHMARK(header_portable)->Name("compress: in use vs portable fallback/ref");

LUMANET_BENCH_MAIN({"sha256d 80-byte headers vs OpenSSL", 0.8}, {"merkle root 2000 tx vs OpenSSL", 0.8})
