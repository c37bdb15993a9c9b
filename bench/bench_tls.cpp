/* Web access costs, as ratios: minting a leaf for a handshake (a new P-256
** key, the certificate built from its profile and signed by the root)
** against the key generation and ECDSA P-256 signature it cannot do
** without, and against the signature alone. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bench/ratio_median.h"
#include "tls/ca.h"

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

/* The references: the work every mint must do, done with OpenSSL's
** quickest plain calls. A new P-256 key (from a key-generation context made
** once) and one SHA-256/ECDSA signature of a leaf-sized message by the root;
** and that signature alone. The leaf's key is new for every leaf, so a mint
** can come near the first but not the second. */
struct keygen_ctx {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  keygen_ctx() {
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_CTX_set_group_name(c, "P-256");
  }
  ~keygen_ctx() { EVP_PKEY_CTX_free(c); }
};

void sign_once(EVP_PKEY *key, unsigned char *sig) {
  unsigned char msg[400];
  memset(msg, 0x5a, sizeof msg);
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  size_t n = 128;
  EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(c, sig, &n, msg, sizeof msg);
  EVP_MD_CTX_free(c);
}

void keygen_sign_ref(benchmark::State &st) {
  root_t &r = root();
  keygen_ctx g;
  unsigned char sig[128];
  for (auto _ : st) {
    EVP_PKEY *k = nullptr;
    EVP_PKEY_generate(g.c, &k);
    sign_once(r.key, sig);
    EVP_PKEY_free(k);
    benchmark::DoNotOptimize(sig[0]);
  }
}

void sign_ref(benchmark::State &st) {
  root_t &r = root();
  unsigned char sig[128];
  for (auto _ : st) {
    sign_once(r.key, sig);
    benchmark::DoNotOptimize(sig[0]);
  }
}

} // namespace

BENCHMARK(mint_ours)->Name("leaf mint vs P-256 keygen + one signature/ours");
BENCHMARK(keygen_sign_ref)->Name("leaf mint vs P-256 keygen + one signature/ref");
BENCHMARK(mint_ours)->Name("leaf mint vs one signature/ours");
BENCHMARK(sign_ref)->Name("leaf mint vs one signature/ref");

int main(int argc, char **argv) {
  return median_bench_main(argc, argv, 7, {{"leaf mint vs P-256 keygen + one signature", 0.8}, {"leaf mint vs one signature", 0.4}});
}
