/*
** Attribution of one pay-to-pubkey-hash input (transaction parse, scriptSig
** split, strict-DER checks, key hash, legacy signature hash, key parse and
** ECDSA verification) against libsecp256k1 verifying the same signature
** alone, with signature and key already parsed. The ratio shows what the
** checks around the verification cost on the sync path.
*/
#include <secp256k1.h>

#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/bytes.h"
#include "core/ripemd160.h"
#include "core/sha256.h"
#include "names/attrib.h"

namespace {

/* Transaction a965dba2...a519 of Dogecoin block 371337: one P2PKH input
** (compressed key), two P2PKH outputs. */
const char TX_HEX[] =
    "0100000001ef2e86aa5f027e13d7fc1f0bd4a1fc677d698e42850680634ccd1834668ff320010000006b483045022100fcf5"
    "dc43afa85978a71e76a9f4c11cd6bf2a7d5677212f9001ad085d420a5d3a022068982e1e53e94fc6007cf8b60ff3919bcaf7"
    "f0b70fefb79112cb840777d8c7cf0121022b050b740dd02c1b4e1e7cdbffe6d836d987c9db4c4db734b58526f08942193bff"
    "ffffff02004e7253000000001976a91435cb1f77e88e96fb3094d84e8d3b7789a092636d88ac00d4b7e8b00700001976a914"
    "6ca1f634daa4efc7871abab945c7cefd282b481f88ac00000000";

struct real_input {
  std::vector<uint8_t> raw;
  secp256k1_ecdsa_signature sig;
  secp256k1_pubkey key;
  uint8_t digest[32];
  int ok = 0;

  real_input() {
    raw.resize(sizeof TX_HEX / 2);
    size_t n = 0;
    if (!idx_hex_to_bytes(TX_HEX, raw.data(), raw.size(), &n)) return;
    raw.resize(n);
    /* version 4, count 1, outpoint 36, scriptSig length 1 */
    const size_t ss_off = 42, ss_len = raw[41];
    const uint8_t *ss = &raw[ss_off];
    size_t sig_len = ss[0], key_len = ss[1 + sig_len];
    const uint8_t *der = ss + 1, *pub = ss + 2 + sig_len;
    if (!secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, der, sig_len - 1)) return;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, pub, key_len)) return;
    /* Signature hash: the scriptSig replaced by the payee script of the key. */
    uint8_t h160[20];
    idx_hash160(pub, key_len, h160);
    std::vector<uint8_t> pre(raw.begin(), raw.begin() + 41);
    const uint8_t head[] = {25, 0x76, 0xa9, 0x14};
    pre.insert(pre.end(), head, head + 4);
    pre.insert(pre.end(), h160, h160 + 20);
    pre.push_back(0x88);
    pre.push_back(0xac);
    pre.insert(pre.end(), raw.begin() + ss_off + ss_len, raw.end());
    const uint8_t all[4] = {1, 0, 0, 0};
    pre.insert(pre.end(), all, all + 4);
    idx_sha256d(pre.data(), pre.size(), digest);
    idx_attrib a;
    ok = secp256k1_ecdsa_verify(secp256k1_context_static, &sig, digest, &key) &&
         idx_attribute(raw.data(), raw.size(), 0, &a) == IDX_ATTRIB_OK;
  }
};

const real_input &input() {
  static const real_input in;
  return in;
}

void p2pkh_ours(benchmark::State &st) {
  const real_input &in = input();
  if (!in.ok) st.SkipWithError("fixture transaction does not attribute");
  idx_attrib a;
  for (auto _ : st) {
    int code = idx_attribute(in.raw.data(), in.raw.size(), 0, &a);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(a);
  }
}

void p2pkh_ref(benchmark::State &st) {
  const real_input &in = input();
  if (!in.ok) st.SkipWithError("fixture transaction does not verify");
  for (auto _ : st) {
    int v = secp256k1_ecdsa_verify(secp256k1_context_static, &in.sig, in.digest, &in.key);
    benchmark::DoNotOptimize(v);
  }
}

}  // namespace

BENCHMARK(p2pkh_ours)->Name("attribute P2PKH vs bare ECDSA verify/ours");
BENCHMARK(p2pkh_ref)->Name("attribute P2PKH vs bare ECDSA verify/ref");

LUMANET_BENCH_MAIN({"attribute P2PKH vs bare ECDSA verify", 0.8})
