/*
** Proof of work on the header-sync path, against OpenSSL's scrypt doing the
** same work in the same run:
**   - the header hash, scrypt(header, header, N=1024, r=1, p=1, 32 bytes),
**     eight headers side by side and one at a time;
**   - the AuxPoW check of 2,000 real merge-mined headers (the fixtures,
**     repeated), where the reference does the same check with OpenSSL's
**     scrypt supplying the parent header's hash;
**   - branch_weigh over a `headers` payload of 2,000 linked merge-mined
**     headers, against a straightforward weigh loop that checks each header
**     in turn with OpenSSL's scrypt. The chain is synthetic (real headers do
**     not link 2,000 deep in the fixtures) but has the real proofs' shape; a
**     target at 0x207fffff lets it be mined while the benchmark starts.
*/
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/bytes.h"
#include "core/chain.h"
#include "indexer/pow.h"
#include "core/sha256.h"
#include "indexer/coins.h"

namespace {

using bytes = std::vector<uint8_t>;

void openssl_pow(const uint8_t hdr[80], uint8_t out[32]) {
  if (!EVP_PBE_scrypt((const char *)hdr, 80, hdr, 80, 1024, 1, 1, 0, out, 32)) memset(out, 0xff, 32);
}

/* OpenSSL's best case: the KDF fetched once and its context reused. */
struct openssl_kdf {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  ~openssl_kdf() {
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
  }
  void hash(const uint8_t hdr[80], uint8_t out[32]) {
    uint64_t n = 1024;
    uint32_t r = 1, p = 1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, (void *)hdr, 80),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, (void *)hdr, 80),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_end()};
    if (EVP_KDF_derive(ctx, out, 32, params) <= 0) memset(out, 0xff, 32);
  }
};

const size_t N_HASH = 64;

bytes headers(size_t n) {
  bytes h(80 * n);
  for (size_t i = 0; i < h.size(); i++) h[i] = (uint8_t)(i * 131 + 7);
  return h;
}

void hash_lanes_ours(benchmark::State &st) {
  bytes h = headers(N_HASH), out(32 * N_HASH);
  for (auto _ : st) {
    idx_pow_hash_many(h.data(), N_HASH, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void hash_one_ours(benchmark::State &st) {
  bytes h = headers(N_HASH), out(32 * N_HASH);
  for (auto _ : st) {
    for (size_t i = 0; i < N_HASH; i++) idx_pow_hash(&h[80 * i], &out[32 * i]);
    benchmark::DoNotOptimize(out.data());
  }
}

void hash_ref(benchmark::State &st) {
  bytes h = headers(N_HASH), out(32 * N_HASH);
  for (auto _ : st) {
    for (size_t i = 0; i < N_HASH; i++) openssl_pow(&h[80 * i], &out[32 * i]);
    benchmark::DoNotOptimize(out.data());
  }
}

void hash_kdf_ref(benchmark::State &st) {
  bytes h = headers(N_HASH), out(32 * N_HASH);
  openssl_kdf k;
  for (auto _ : st) {
    for (size_t i = 0; i < N_HASH; i++) k.hash(&h[80 * i], &out[32 * i]);
    benchmark::DoNotOptimize(out.data());
  }
}

/* ---- 2,000 real AuxPoW headers, checked one by one ---- */

const size_t N_HEADERS = 2000;
const idx_pow_params DOGE = {0x1e0fffff, 98};

bytes fixture(const char *rel) {
  std::ifstream f(std::string(LUMANET_FIXTURES) + "/" + rel);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string digits;
  for (char c : ss.str())
    if (!isspace((unsigned char)c)) digits.push_back(c);
  bytes out(digits.size() / 2);
  size_t n = 0;
  if (!idx_hex_to_bytes(digits.c_str(), out.data(), out.size(), &n)) out.clear();
  return out;
}

std::vector<bytes> real_aux(size_t n) {
  const char *files[] = {"chain/auxpow-header-400000.hex", "chain/auxpow-header-400001.hex",
                         "chain/auxpow-header-400002.hex"};
  std::vector<bytes> base, all;
  for (const char *f : files) base.push_back(fixture(f));
  for (size_t i = 0; i < n; i++) all.push_back(base[i % 3]);
  return all;
}

void check_ours(benchmark::State &st) {
  auto hs = real_aux(N_HEADERS);
  for (auto _ : st) {
    int ok = 0;
    for (auto &h : hs) ok += idx_pow_check2(h.data(), h.size(), DOGE, nullptr, nullptr, 0);
    if (ok != (int)N_HEADERS) st.SkipWithError("a fixture header failed");
  }
}

void check_ref(benchmark::State &st) {
  auto hs = real_aux(N_HEADERS);
  for (auto _ : st) {
    int ok = 0;
    for (auto &h : hs) {
      size_t used, work_off;
      uint8_t pow[32];
      if (!idx_pow_header_span(h.data(), h.size(), &used, &work_off, nullptr, 0)) continue;
      openssl_pow(h.data() + work_off, pow);
      ok += idx_pow_check_hashed(h.data(), h.size(), DOGE, pow, nullptr, nullptr, 0);
    }
    if (ok != (int)N_HEADERS) st.SkipWithError("a fixture header failed");
  }
}

/* ---- a 2,000-header branch ---- */

const uint32_t EASY = 0x207fffff;
const uint32_t T0 = 1400000000;

/* resize and copy: GCC 12 misreads range inserts at the end (-Warray-bounds). */
void append(bytes &b, const void *p, size_t n) {
  size_t at = b.size();
  b.resize(at + n);
  memcpy(b.data() + at, p, n);
}
void put32(bytes &b, uint32_t v) {
  uint8_t t[4];
  put_le32(t, v);
  append(b, t, 4);
}

/* A merge-mined header on `prev` with the shape of the real proofs: the
** marker and chain root in the parent coinbase, empty branches, and a parent
** header mined to meet our target. */
bytes mine_aux(const uint8_t prev[32], uint32_t time, uint32_t salt) {
  bytes hdr(80, 0x22);
  put_le32(hdr.data(), 98u << 16 | IDX_VERSION_AUXPOW | 4);
  memcpy(hdr.data() + 4, prev, 32);
  put_le32(hdr.data() + 36, salt);
  put_le32(hdr.data() + 68, time);
  put_le32(hdr.data() + 72, EASY);
  put_le32(hdr.data() + 76, 0);
  uint8_t h[32];
  idx_sha256d(hdr.data(), 80, h);
  bytes script = {0x03, 0xe1, 0xef, 0x09, 0xfa, 0xbe, 0x6d, 0x6d};
  for (int i = 31; i >= 0; i--) script.push_back(h[i]);
  put32(script, 1); /* size: 2^0 */
  put32(script, 0); /* nonce */
  bytes tx;
  put32(tx, 1);
  tx.push_back(1);
  tx.insert(tx.end(), 32, 0);
  put32(tx, 0xffffffff);
  tx.push_back((uint8_t)script.size());
  append(tx, script.data(), script.size());
  put32(tx, 0xffffffff);
  tx.push_back(1);
  tx.insert(tx.end(), 8, 0x01);
  tx.push_back(25);
  tx.insert(tx.end(), 25, 0x76);
  put32(tx, 0);
  bytes parent(80, 0x33);
  put_le32(parent.data(), 0x20000000);
  idx_sha256d(tx.data(), tx.size(), parent.data() + 36);
  uint8_t target[32], pow[32];
  idx_bits_to_target(EASY, target);
  for (uint32_t nonce = 0;; nonce++) {
    put_le32(parent.data() + 76, nonce);
    idx_pow_hash(parent.data(), pow);
    if (idx_hash_meets(pow, target)) break;
  }
  bytes out = hdr;
  append(out, tx.data(), tx.size());
  uint8_t ph[32];
  idx_sha256d(parent.data(), 80, ph);
  append(out, ph, 32);
  out.push_back(0);
  put32(out, 0);
  out.push_back(0);
  put32(out, 0);
  append(out, parent.data(), parent.size());
  return out;
}

struct branch_fixture {
  idx_coin coin = COINS[IDX_COIN_DOGE];
  bytes payload;
  uint8_t start[32] = {9};
  branch_fixture() {
    coin.pow_limit_bits = EASY;
    uint8_t prev[32];
    memcpy(prev, start, 32);
    payload = {0xfd, (uint8_t)(N_HEADERS & 0xff), (uint8_t)(N_HEADERS >> 8)};
    for (size_t i = 0; i < N_HEADERS; i++) {
      bytes h = mine_aux(prev, T0 + 60 * (uint32_t)i, (uint32_t)i);
      idx_sha256d(h.data(), 80, prev);
      append(payload, h.data(), h.size());
      payload.push_back(0); /* transaction count */
    }
  }
  void seed(idx_branch *b) const {
    branch_seed(b, &coin, nullptr, 1000, start);
    b->tip_bits = EASY;
    b->tip_time = T0 - 60;
    b->prev_time = T0 - 120;
  }
};

const branch_fixture &chain() {
  static const branch_fixture f;
  return f;
}

/* What a weigh loop built directly on OpenSSL's scrypt does: per header the
** link, the proof's layout, the hash, the check, the retarget and the work. */
int weigh_ref(idx_branch *b, const idx_coin *coin, const uint8_t *p, size_t len) {
  cur c = cur_make(p, len);
  uint64_t count = cur_varint(&c);
  size_t off = c.off;
  int n = 0;
  for (uint64_t i = 0; i < count && off + 80 <= len; i++) {
    const uint8_t *h = p + off;
    size_t used, work_off;
    uint8_t pow[32], w[32];
    if (memcmp(h + 4, b->tip_hash, 32) != 0) return -1;
    if (!idx_pow_header_span(h, len - off, &used, &work_off, nullptr, 0)) return -1;
    openssl_pow(h + work_off, pow);
    if (!idx_pow_check_hashed(h, len - off, idx_pow_params_of(coin), pow, &used, nullptr, 0)) return -1;
    uint32_t bits = get_le32(h + 72);
    if (b->tip_bits && b->tip_time && b->prev_time &&
        bits != idx_pow_next_bits(b->tip_bits, b->tip_time, b->prev_time, coin->pow_limit_bits))
      return -1;
    idx_sha256d(h, 80, b->tip_hash);
    idx_pow_work(bits, w);
    idx_pow_work_add(b->work, w);
    b->prev_time = b->tip_time;
    b->tip_time = get_le32(h + 68);
    b->tip_bits = bits;
    b->height++;
    n++;
    off += used + 1;
  }
  return n;
}

void weigh_ours(benchmark::State &st) {
  const branch_fixture &f = chain();
  char err[IDX_BRANCH_ERR_SIZE];
  for (auto _ : st) {
    idx_branch b;
    f.seed(&b);
    if (branch_weigh(&b, &f.coin, f.payload.data(), f.payload.size(), err) != (int)N_HEADERS)
      st.SkipWithError(err);
  }
}

void weigh_ref(benchmark::State &st) {
  const branch_fixture &f = chain();
  for (auto _ : st) {
    idx_branch b;
    f.seed(&b);
    if (weigh_ref(&b, &f.coin, f.payload.data(), f.payload.size()) != (int)N_HEADERS)
      st.SkipWithError("reference weigh refused the chain");
  }
}

}  // namespace

BENCHMARK(hash_lanes_ours)->Name("scrypt pow hash, 8 lanes vs EVP_PBE_scrypt/ours");
BENCHMARK(hash_ref)->Name("scrypt pow hash, 8 lanes vs EVP_PBE_scrypt/ref");
BENCHMARK(hash_one_ours)->Name("scrypt pow hash, 1 header vs EVP_PBE_scrypt/ours");
BENCHMARK(hash_ref)->Name("scrypt pow hash, 1 header vs EVP_PBE_scrypt/ref");
BENCHMARK(hash_lanes_ours)->Name("scrypt pow hash, 8 lanes vs reused EVP_KDF/ours");
BENCHMARK(hash_kdf_ref)->Name("scrypt pow hash, 8 lanes vs reused EVP_KDF/ref");
BENCHMARK(check_ours)->Name("auxpow check 2000 real headers vs OpenSSL scrypt/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(check_ref)->Name("auxpow check 2000 real headers vs OpenSSL scrypt/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(weigh_ours)->Name("branch_weigh 2000 auxpow headers vs OpenSSL scrypt/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(weigh_ref)->Name("branch_weigh 2000 auxpow headers vs OpenSSL scrypt/ref")->Unit(benchmark::kMillisecond);

LUMANET_BENCH_MAIN({"scrypt pow hash, 8 lanes vs EVP_PBE_scrypt", 2.0},
                   {"branch_weigh 2000 auxpow headers vs OpenSSL scrypt", 2.0})
