/*
** The wallet's boot and the engine's queries.
**
** wallet_boot: entropy -> phrase -> seed (PBKDF2-HMAC-SHA512, 2,048 rounds)
** -> BIP32 key -> address, against OpenSSL's PKCS5_PBKDF2_HMAC alone on the
** same phrase: the derivation around PBKDF2 should cost little.
**
** engine_*: each query over an index of 100,000 names (4,000 on the
** market), 10,000 unspent
** outputs of the wallet's key and 20,000 blocks, against one frame at
** 60 fps (16.7 ms): above 1, the query fits in a frame.
*/
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/engine.h"
#include "bench/ratio_reporter.h"
#include "indexer/db.h"
#include "wallet/bip39.h"
#include "wallet/signer.h"

namespace {

// Times the wallet's key derivation and the engine's queries, each next to a reference. fx()
// builds one index on disk at its first call, filled directly through SQLite and then handed to
// the engine; each query benchmark calls it before its timed loop, and they share that index. The
// counts here set its size. registrar pairs each benchmark with its reference before main() runs,
// under the group names listed again at the end.
const int N_NAMES = 100000, N_UTXOS = 10000, N_BLOCKS = 20000, N_MINE = 2000;

/* ---- Wallet boot ------------------------------------------------------------ */

void boot_ours(benchmark::State &st) {
  uint8_t e[16], key[32], pub[33], h[20];
  char addr[64];
  for (int i = 0; i < 16; i++) e[i] = (uint8_t)(i * 37 + 5);
  for (auto _ : st) {
    // The entropy changes each time, so that no pass repeats the one before it.
    e[0]++;
    wallet_derive(e, 56, key, pub, h, addr, sizeof addr);
    benchmark::DoNotOptimize(addr);
  }
}

// The phrase is built once, outside the loop, so only PBKDF2 is timed. As in BIP39, the phrase is
// the password, the salt starts with "mnemonic", and 2,048 rounds give a 64-byte seed.
void boot_ref(benchmark::State &st) {
  uint8_t e[16], seed[64];
  char phrase[BIP39_TEXT_CAP];
  for (int i = 0; i < 16; i++) e[i] = (uint8_t)(i * 37 + 5);
  bip39_mnemonic_from_entropy(e, phrase, sizeof phrase);
  for (auto _ : st) {
    PKCS5_PBKDF2_HMAC(phrase, (int)strlen(phrase), (const unsigned char *)"mnemonic", 8, 2048, EVP_sha512(), 64, seed);
    benchmark::DoNotOptimize(seed);
  }
}

/* ---- Engine index ---------------------------------------------------------- */

struct index_fixture {
  std::string dir, db;
  uint8_t mine[20];
  uint8_t some_txid[32];
  // Fills the tables in one transaction, since a commit for each row would make the setup far
  // slower. SQLITE_TRANSIENT makes SQLite copy each bound value, so the loops can reuse their
  // stack buffers. The engine gets the path only after this handle is closed.
  index_fixture() {
    char t[] = "/tmp/lumanet-bench-XXXXXX";
    dir = mkdtemp(t);
    db = dir + "/lum.db";
    for (int i = 0; i < 20; i++) mine[i] = (uint8_t)(0xa0 + i);
    idx_db *d = idx_db_open(db.c_str());
    sqlite3 *s = d->db;
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *q;
    sqlite3_prepare_v2(s,
                       "INSERT INTO names(name,owner,owner_type,lease_expiry,st,seller,seller_type,price,offer_expiry,"
                       "buyer,burn_leg,pay_leg,reserve_expiry) VALUES(?,?,0,?,?,?,0,?,?,?,0,0,?)",
                       -1, &q, nullptr);
    for (int i = 0; i < N_NAMES; i++) {
      char name[33];
      snprintf(name, sizeof name, "name-%06d", i);
      uint8_t owner[20], other[20];
      memset(owner, 0, 20);
      memcpy(owner, &i, sizeof i);
      memset(other, 0x11, 20);
      // 100000 / 2000 = 50, so names 0, 50, 100 and so on belong to mine. None of them is on the
      // market, because the states below fall on remainders 1, 2 and 3.
      const uint8_t *o = i % (N_NAMES / N_MINE) == 0 ? mine : owner;
      // For example, names 1 and 51 get state 1, name 2 gets state 2 and name 3 state 3, while 52
      // and 53 get 0.
      int st = i % 50 == 1 ? 1 : i % 100 == 2 ? 2 : i % 100 == 3 ? 3 : 0; /* 2% listed, 1% offered, 1% reserved */
      sqlite3_bind_text(q, 1, name, -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(q, 2, o, 20, SQLITE_TRANSIENT);
      sqlite3_bind_int64(q, 3, 1800000000 + i);
      sqlite3_bind_int(q, 4, st);
      sqlite3_bind_blob(q, 5, o, 20, SQLITE_TRANSIENT);
      sqlite3_bind_int64(q, 6, st ? 100000000LL * (i % 977) : 0);
      sqlite3_bind_int64(q, 7, st ? 1800000000 + i : 0);
      // sqlite3_reset() keeps old bindings, so a row with no buyer must bind NULL or it would
      // inherit the buyer of an earlier row. Otherwise the buyer changes with each hundred names:
      // name 2 gets mine, name 102 gets other.
      if (st >= 2) sqlite3_bind_blob(q, 8, i % 200 < 100 ? mine : other, 20, SQLITE_TRANSIENT);
      else sqlite3_bind_null(q, 8);
      sqlite3_bind_int64(q, 9, st == 3 ? 1800000000 + i : 0);
      sqlite3_step(q);
      sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    sqlite3_prepare_v2(s, "INSERT INTO utxos(txid,vout,h160,value,height,spent_height) VALUES(?,?,?,?,?,NULL)", -1, &q,
                       nullptr);
    for (int i = 0; i < N_UTXOS; i++) {
      uint8_t txid[32];
      for (int k = 0; k < 32; k++) txid[k] = (uint8_t)(i * 131 + k * 7 + (i >> 8));
      if (i == N_UTXOS / 2) memcpy(some_txid, txid, 32);
      sqlite3_bind_blob(q, 1, txid, 32, SQLITE_TRANSIENT);
      sqlite3_bind_int(q, 2, i % 3);
      sqlite3_bind_blob(q, 3, mine, 20, SQLITE_TRANSIENT);
      sqlite3_bind_int64(q, 4, 1000000 + i);
      sqlite3_bind_int64(q, 5, i);
      sqlite3_step(q);
      sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    sqlite3_prepare_v2(s, "INSERT INTO blocks(height,hash,time,coinbase,bytes,bits) VALUES(?,?,?,?,?,0)", -1, &q,
                       nullptr);
    for (int h = 1; h <= N_BLOCKS; h++) {
      uint8_t hash[32];
      memset(hash, 0, 32);
      memcpy(hash, &h, sizeof h);
      sqlite3_bind_int64(q, 1, h);
      sqlite3_bind_blob(q, 2, hash, 32, SQLITE_TRANSIENT);
      sqlite3_bind_int64(q, 3, 1700000000 + 60LL * h);
      sqlite3_bind_int64(q, 4, 1000000000000LL + 100000LL * (h % 13));
      sqlite3_bind_int64(q, 5, 250 + h % 4000);
      sqlite3_step(q);
      sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    for (int i = 0; i < 300; i++) {
      char addr[80], sql[256];
      // Each third octet holds 200 peers: peer 250 is 10.0.1.50.
      snprintf(addr, sizeof addr, "10.0.%d.%d:33874", i / 200, i % 200);
      snprintf(sql, sizeof sql,
               "INSERT INTO peers(addr,services,last_seen,last_good,agent,dnet) VALUES('%s',1,%d,%d,'%s',%d)", addr,
               1700000000 + i, 1700000000 + i / 2, i % 3 ? "/Shibetoshi:1.14.6/" : "/lumanet-desktop:0.2.2/",
               i % 7 == 0);
      sqlite3_exec(s, sql, nullptr, nullptr, nullptr);
    }
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    uint8_t tip[32] = {1};
    if (!idx_db_save_sync(d, N_BLOCKS, tip) || !idx_db_set_activation(d, 100)) {
      fprintf(stderr, "bench_wallet: cannot write the fixture index\n");
      exit(1);
    }
    idx_db_close(d);
    engine_use("lum", db.c_str());
  }
  // The engine is stopped before the directory that holds its database is removed.
  ~index_fixture() {
    engine_stop();
    std::filesystem::remove_all(dir);
  }
};

index_fixture &fx() {
  static index_fixture f;
  return f;
}

/* One frame at 60 fps, measured like the queries: a wait of 16.7 ms. */
void frame_ref(benchmark::State &st) {
  for (auto _ : st) {
    // Spins instead of sleeping, so CPU time advances along with wall time; a sleeping thread
    // would show almost none.
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(16667);
    while (std::chrono::steady_clock::now() < end) {
    }
  }
}

// Output buffers are made once, outside the timed loops. 4,096 entries exceed both the 4,000 names
// on the market and the 2,000 owned by mine; the 64 peer entries are fewer than the 300 peers
// stored.
std::vector<engine_name> g_names(4096);
std::vector<engine_peer> g_peers(64);

void q_balance(benchmark::State &st) {
  fx(); /* built before the clock runs */
  for (auto _ : st) benchmark::DoNotOptimize(engine_balance(fx().mine));
}
void q_incoming(benchmark::State &st) {
  fx(); /* built before the clock runs */
  for (auto _ : st) benchmark::DoNotOptimize(engine_incoming(fx().mine));
}
void q_my_names(benchmark::State &st) {
  fx(); /* built before the clock runs */
  for (auto _ : st) benchmark::DoNotOptimize(engine_my_names(fx().mine, g_names.data(), (int)g_names.size()));
}
void q_market_mine(benchmark::State &st) {
  fx(); /* built before the clock runs */
  for (auto _ : st) benchmark::DoNotOptimize(engine_market_mine(fx().mine, g_names.data(), (int)g_names.size()));
}
void q_listings(benchmark::State &st) {
  fx(); /* built before the clock runs */
  for (auto _ : st) benchmark::DoNotOptimize(engine_listings(g_names.data(), (int)g_names.size()));
}
// The stride spreads the lookups over the table: the first ones ask for name-000000, name-007919
// and name-015838, not for neighbouring rows.
void q_lookup(benchmark::State &st) {
  fx(); /* built before the clock runs */
  int i = 0;
  for (auto _ : st) {
    char name[33];
    snprintf(name, sizeof name, "name-%06d", (i++ * 7919) % N_NAMES);
    uint8_t owner[20];
    int s;
    benchmark::DoNotOptimize(engine_name_lookup(name, owner, &s));
  }
}
void q_peers(benchmark::State &st) {
  fx(); /* built before the clock runs */
  int total, own;
  for (auto _ : st) benchmark::DoNotOptimize(engine_peers(g_peers.data(), (int)g_peers.size(), &total, &own));
}
// Output 5000, the source of some_txid, was stored with vout 5000 % 3 = 2; the expression here
// must stay the same as the one in the fixture.
void q_unspent(benchmark::State &st) {
  fx(); /* built before the clock runs */
  for (auto _ : st) benchmark::DoNotOptimize(engine_outpoint_unspent(fx().mine, fx().some_txid, (N_UTXOS / 2) % 3));
}
// Only counts, so the callback adds next to nothing to the time of the query.
void count_cb(void *ctx, const uint8_t *, uint32_t, int64_t, int64_t) { ++*(int *)ctx; }
void q_utxos(benchmark::State &st) {
  fx(); /* built before the clock runs */
  for (auto _ : st) {
    int n = 0;
    engine_utxos(fx().mine, count_cb, &n);
    benchmark::DoNotOptimize(n);
  }
}
void q_status(benchmark::State &st) {
  fx(); /* built before the clock runs */
  engine_status_t s;
  for (auto _ : st) {
    engine_status(&s);
    benchmark::DoNotOptimize(s);
  }
}
/* A new tip each time: the rent oracle is warmed and the fee quoted again. */
void q_status_new_tip(benchmark::State &st) {
  fx();
  idx_db *w = idx_db_open(fx().db.c_str());
  uint8_t tip[32] = {2};
  int64_t h = N_BLOCKS;
  engine_status_t s;
  for (auto _ : st) {
    st.PauseTiming();
    // Alternates between heights 19,999 and 20,000, so within a run each pass finds another height
    // than the pass before. The write falls in the paused stretch, which leaves engine_status() as
    // the work measured.
    if (!idx_db_save_sync(w, h = h == N_BLOCKS ? N_BLOCKS - 1 : N_BLOCKS, tip)) st.SkipWithError("index write failed");
    st.ResumeTiming();
    engine_status(&s);
    benchmark::DoNotOptimize(s);
  }
  idx_db_close(w);
}

// The constructor of g_registrar runs during static initialisation, so the benchmarks are
// registered before main() starts. Each query gets its own frame_ref entry, because the two halves
// of a pair share their name up to the slash.
struct registrar {
  registrar() {
    benchmark::RegisterBenchmark("wallet_boot/ours", boot_ours);
    benchmark::RegisterBenchmark("wallet_boot/ref", boot_ref);
    const struct {
      const char *group;
      void (*fn)(benchmark::State &);
    } QUERIES[] = {
        {"engine_balance", q_balance},       {"engine_incoming", q_incoming}, {"engine_my_names", q_my_names},
        {"engine_market_mine", q_market_mine}, {"engine_listings", q_listings}, {"engine_name_lookup", q_lookup},
        {"engine_peers", q_peers},           {"engine_outpoint_unspent", q_unspent}, {"engine_utxos", q_utxos},
        {"engine_status", q_status},         {"engine_status_new_tip", q_status_new_tip},
    };
    for (const auto &q : QUERIES) {
      benchmark::RegisterBenchmark((std::string(q.group) + "/ours").c_str(), q.fn);
      benchmark::RegisterBenchmark((std::string(q.group) + "/ref").c_str(), frame_ref);
    }
  }
} g_registrar;

}  // namespace

// These names must stay equal to the groups that registrar uses, without the /ours and /ref
// endings; a new query needs an entry in both places.
LUMANET_BENCH_MAIN({"wallet_boot", 0.9}, {"engine_balance", 1.0}, {"engine_incoming", 1.0}, {"engine_my_names", 1.0},
                   {"engine_market_mine", 1.0}, {"engine_listings", 1.0}, {"engine_name_lookup", 1.0},
                   {"engine_peers", 1.0}, {"engine_outpoint_unspent", 1.0}, {"engine_utxos", 1.0},
                   {"engine_status", 1.0}, {"engine_status_new_tip", 1.0})
