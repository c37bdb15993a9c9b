/*
** Wallet spends.
**
** claim: one claim built, signed and self-checked (decode, attribution of
** every input, balance, relay policy) from a real index database, against
** libsecp256k1's sign alone: the ratio is what the whole tail costs per
** signature. The index stays open between builds (as it does on the
** queue's worker), so what remains is the build itself: the name and
** commitment reads, coin selection, the signature, one verify per input
** for attribution, the carrier decode and the relay policy.
**
** select: a payment built over an index holding 100,000 unspent outputs of
** the wallet, against the same over 100: the candidates are the 64
** largest, so the ratio shows how flat selection stays as outputs pile up.
*/
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/bytes.h"
#include "indexer/db.h"
#include "core/secp_shim.h"
#include "core/sha256.h"
#include "wallet/wallet.h"

namespace {

const int64_t COIN = 100000000;

struct bench_db {
  std::string dir, db;
  swl_req req;
  swl_ctx ctx;
  explicit bench_db(int utxos) {
    char t[] = "/tmp/lumanet-bench-XXXXXX";
    dir = mkdtemp(t);
    db = dir + "/regtest.db";
    memset(&req, 0, sizeof req);
    req.key.privkey[31] = 3;
    snprintf(req.key.coin, sizeof req.key.coin, "regtest");
    snprintf(req.key.key_path, sizeof req.key.key_path, "%s/regtest.key", dir.c_str());
    snprintf(req.db_path, sizeof req.db_path, "%s", db.c_str());
    req.fee = 100000;
    req.change_buffer = 1;
    req.dry_run = 1;
    swl_ctx_init(&ctx, &req.key);
    idx_db *d = idx_db_open(db.c_str());
    uint8_t h[32] = {1};
    (void)idx_db_save_sync(d, 500, h);
    (void)idx_db_begin(d);
    for (int i = 0; i < utxos; i++) {
      uint8_t txid[32] = {};
      put_le32(txid, (uint32_t)i);
      (void)idx_db_utxo_put(d, txid, 0, ctx.h160, COIN + i, 100, 0);
    }
    (void)idx_db_commit(d);
    idx_db_close(d);
  }
  ~bench_db() { std::filesystem::remove_all(dir); }
};

void claim_ours(benchmark::State &st) {
  bench_db b(100);
  uint8_t salt[32], commitment[32];
  memset(salt, 0x21, 32);
  const char *name = "bench-name";
  std::string pre(salt, salt + 32);
  pre += name;
  pre.append((const char *)b.ctx.h160, 20);
  sha256(pre.data(), pre.size(), commitment);
  char sh[65], ch[65];
  idx_bytes_to_hex(salt, 32, sh);
  idx_bytes_to_hex(commitment, 32, ch);
  FILE *f = fopen((b.dir + "/regtest.key.commits").c_str(), "w");
  fprintf(f, "name=%s salt=%s commitment=%s\n", name, sh, ch);
  fclose(f);
  sqlite3 *d = nullptr;
  sqlite3_open(b.db.c_str(), &d);
  std::string sql = std::string("INSERT INTO commits VALUES(x'") + ch + "',400,1,1700000000);"
                    "INSERT INTO blocks(height,hash,time) VALUES(500,x'00',1700000000)";
  sqlite3_exec(d, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(d);
  swl_req r = b.req;
  r.type = SWL_CLAIM;
  r.amount = COIN;
  snprintf(r.name, SWL_NAME_CAP, "%s", name);
  static swl_out o;
  for (auto _ : st) {
    if (!swl_run(&r, &o) || o.status != SWL_SENT) st.SkipWithError(o.msg);
    benchmark::DoNotOptimize(o.raw_len);
  }
}

void claim_ref(benchmark::State &st) {
  uint8_t key[32] = {}, digest[32], r[32], s[32];
  key[31] = 3;
  uint32_t i = 0;
  for (auto _ : st) {
    put_le32(digest, i++);
    sha256(digest, 4, digest);
    secp_ecdsa_sign(key, digest, r, s);
    benchmark::DoNotOptimize(s);
  }
}

void select_run(benchmark::State &st, int utxos) {
  bench_db b(utxos);
  swl_req r = b.req;
  r.type = SWL_SEND;
  memset(r.recipient, 0x42, 20);
  r.amount = 3 * COIN;
  static swl_out o;
  for (auto _ : st) {
    if (!swl_run(&r, &o)) st.SkipWithError(o.msg);
    benchmark::DoNotOptimize(o.raw_len);
  }
}
void select_ours(benchmark::State &st) { select_run(st, 100000); }
void select_ref(benchmark::State &st) { select_run(st, 100); }

}  // namespace

BENCHMARK(claim_ours)->Name("claim_built_signed_checked_vs_sign/ours");
BENCHMARK(claim_ref)->Name("claim_built_signed_checked_vs_sign/ref");
BENCHMARK(select_ours)->Name("select_100000_vs_100_outputs/ours");
BENCHMARK(select_ref)->Name("select_100000_vs_100_outputs/ref");

LUMANET_BENCH_MAIN()
