/* Web access costs, as ratios: minting a leaf for a handshake (a new P-256
** key, the certificate built from its profile and signed by the root)
** against the one ECDSA P-256 signature it cannot do without. The mint
** should cost little more than its key and signature. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bench/ratio_reporter.h"
#include "tls/src/ca.h"

namespace {

struct root_t {
  X509 *cert = nullptr;
  EVP_PKEY *key = nullptr;
  std::string dir;
  root_t() {
    char t[] = "/tmp/lumanet-bench-tls-XXXXXX";
    dir = mkdtemp(t);
    ca_set_dir(dir.c_str());
    ca_set_tld("luma");
    char why[256];
    if (!ca_root_ensure(&cert, &key, why, sizeof why)) fprintf(stderr, "bench_tls: %s\n", why);
  }
  ~root_t() {
    X509_free(cert);
    EVP_PKEY_free(key);
    std::filesystem::remove_all(dir);
  }
};

root_t &root() {
  static root_t r;
  return r;
}

void mint_ours(benchmark::State &st) {
  root_t &r = root();
  for (auto _ : st) {
    X509 *leaf = nullptr;
    EVP_PKEY *k = nullptr;
    if (!ca_leaf_mint(r.cert, r.key, "shop.alpha.luma", &leaf, &k)) st.SkipWithError("mint failed");
    X509_free(leaf);
    EVP_PKEY_free(k);
  }
}

/* The reference: one P-256 key generation and one SHA-256/ECDSA signature of
** a leaf-sized message, the two operations every mint must perform. */
void mint_ref(benchmark::State &st) {
  root_t &r = root();
  unsigned char msg[400];
  memset(msg, 0x5a, sizeof msg);
  unsigned char sig[128];
  for (auto _ : st) {
    EVP_PKEY *k = EVP_EC_gen("P-256");
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    size_t n = sizeof sig;
    EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, r.key);
    EVP_DigestSign(c, sig, &n, msg, sizeof msg);
    EVP_MD_CTX_free(c);
    EVP_PKEY_free(k);
    benchmark::DoNotOptimize(sig[0]);
  }
}

} // namespace

BENCHMARK(mint_ours)->Name("leaf mint vs P-256 keygen + one signature/ours");
BENCHMARK(mint_ref)->Name("leaf mint vs P-256 keygen + one signature/ref");

LUMANET_BENCH_MAIN({"leaf mint vs P-256 keygen + one signature", 0.8})
