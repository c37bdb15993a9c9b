/*
** The zone store. (1) Admission of 100,000 signed zone operations as the
** mesh admits received zones, 5,000 names of 20 records (parse, name and record rules, owner lookup,
** low-S and signature check, the store's writes, a transaction per 1,024
** operations) against libsecp256k1 verifying the same 100,000
** signatures alone, keys and signatures already parsed: the store must cost
** less than the signatures. (2) The zone digest of every name of a
** 1,000-name store against reading the same rows without digesting them.
** (3) Record lookups in a store of 1,000,000 rows against one of 1,000.
*/
#include <secp256k1.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "dns/dns_state.h"
#include "dns/sp/crypto.h"
#include "dns/sp/op.h"
#include "dns/sp/view.h"
#include "dns/sp/wire.h"
#include "core/sha256.h"

namespace {

namespace fs = std::filesystem;

// Times three pairs of benchmarks, each an "ours" function and a "ref" function doing comparable
// work, and reports their time ratios. Operations are signed with one fixed key against a fake
// chain held in g_chain, so a run needs no network or real blocks. Costly inputs (signed
// operations, filled stores) sit in function-local statics, built on first use before the timing
// loop starts and reused when the benchmark library calls the function again. The timed loops then
// only admit, verify, digest, read or look up, and the ones that can count their successes stop
// the program on a shortfall, so a ratio cannot come from skipped work.
const size_t N_OPS = 100000, N_OP_NAMES = 5000, N_DIGEST_NAMES = 1000, ROWS_PER_NAME = 40, LOOKUPS = 20000;

struct key {
  uint8_t sec[32], pub[33], owner[20];
};

// Derives a repeatable key pair from the seed, so runs sign with the same key: seed 1 gives secret
// bytes 2, 9, 16 and so on. The owner is the hash160 of the 33-byte public key, the form in which
// the oracle reports an owner.
key make_key(uint8_t seed) {
  key k;
  for (int i = 0; i < 32; i++) k.sec[i] = (uint8_t)(seed + 7 * i + 1);
  sp_pubkey(k.sec, k.pub);
  sp_hash160(k.pub, 33, k.owner);
  return k;
}

/* Every name owned by one key, at tip 1000, with test-view block hashes. */
struct chain {
  key owner = make_key(1);
  int64_t tip = 1000;
  // The returned oracle keeps a pointer to this chain, so the chain must outlive it. The owner
  // callback ignores the name it is asked about. The hash callback returns 0 for heights above the
  // tip, which is why the operations here are anchored at 900, below the tip of 1000.
  sp_oracle oracle() {
    return sp_oracle{this,
                     [](void *c, const char *, uint8_t out[20]) {
                       memcpy(out, ((chain *)c)->owner.owner, 20);
                       return 1;
                     },
                     [](void *c, int64_t h, uint8_t out[32]) {
                       if (h > ((chain *)c)->tip) return 0;
                       sp_view_test_hash(h, out);
                       return 1;
                     },
                     [](void *c) { return ((chain *)c)->tip; }, nullptr};
  }
};

// Shared by the fixtures and the timed functions: operations must be signed by the same owner that
// the oracle later reports, or admission would not match them.
chain g_chain;

std::string name_of(const char *prefix, size_t i) {
  char b[32];
  snprintf(b, sizeof b, "%s%zu", prefix, i);
  return b;
}

// Packs the key and value, signs with g_chain's key and returns the operation's bytes. The anchor
// hash comes from the same test function the oracle uses, so the two agree for a given height. A
// failed build aborts, since a benchmark on missing operations would mean nothing.
std::vector<uint8_t> build(int kind, const std::string &name, const char *label, uint16_t type, uint32_t anchor,
                           const uint8_t *rdata, size_t rlen) {
  uint8_t k[70], v[600], h[32], buf[SP_OP_MAX];
  int kn = dns_key_pack(label, type, k, sizeof k);
  // An rlen of 0 means no value at all: vn stays 0 and a null value is passed on, which is how the
  // delete operations are built.
  int vn = rlen ? dns_payload_pack(300, rdata, (int)rlen, v, sizeof v) : 0;
  sp_view_test_hash(anchor, h);
  long n = sp_state_op_build(kind, name.c_str(), k, (size_t)kn, vn ? v : nullptr, (size_t)vn, anchor, h,
                             g_chain.owner.sec, g_chain.owner.pub, 0, nullptr, 0, buf, sizeof buf);
  if (n < 0) abort();
  return std::vector<uint8_t>(buf, buf + n);
}

// Both sides of the admission pair read this one set: ops, ptrs and lens feed the store, while
// sigs, ids and pub feed the bare verification. The entries of ptrs point into the buffers held by
// ops, so ops must not be changed once they are taken.
struct signed_ops {
  std::vector<std::vector<uint8_t>> ops;
  std::vector<const uint8_t *> ptrs;
  std::vector<size_t> lens;
  // Mutable because ops() hands out a const reference while the batch call still needs somewhere
  // to write its result codes.
  mutable std::vector<int> results;
  std::vector<secp256k1_ecdsa_signature> sigs;
  std::vector<uint8_t> ids;
  secp256k1_pubkey pub;
};

// Builds the set once and keeps it for the whole run. Callers fetch it before their timing loop,
// which keeps the signing of 100,000 operations out of the measured time.
const signed_ops &ops() {
  static signed_ops s = [] {
    signed_ops s;
    s.ops.reserve(N_OPS);
    /* Zones as peers send them: a name's operations one after the other. */
    const size_t per_name = N_OPS / N_OP_NAMES;
    // With 20 operations per name, i = 45 becomes label h5 of name n2 with address bytes 10, 0, 0,
    // 45. The low 24 bits of i go into the address, so the values differ across the whole set.
    for (size_t i = 0; i < N_OPS; i++) {
      char label[16];
      snprintf(label, sizeof label, "h%zu", i % per_name);
      uint8_t a[4] = {10, (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i};
      s.ops.push_back(build(SP_OP_PUT, name_of("n", i / per_name), label, 1, 900, a, 4));
    }
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &s.pub, g_chain.owner.pub, 33)) abort();
    // A second pass, after ops has its final contents, takes the pointers and does the parsing
    // that the reference must not be charged for.
    for (auto &op : s.ops) {
      s.ptrs.push_back(op.data());
      s.lens.push_back(op.size());
      sp_op p;
      sp_state_op_parse(op.data(), op.size(), &p);
      secp256k1_ecdsa_signature sig;
      if (!secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, p.sig)) abort();
      s.sigs.push_back(sig);
      // The ids lie end to end, so the id of operation i starts at 32 * i, which is how admit_ref
      // finds the hash each signature covers.
      s.ids.insert(s.ids.end(), p.id, p.id + 32);
    }
    s.results.resize(N_OPS);
    return s;
  }();
  return s;
}

// The process id in the name keeps two runs at the same time from opening each other's database.
std::string temp_path(const char *what) {
  char b[96];
  snprintf(b, sizeof b, "lumanet-bench-%d-%s", (int)getpid(), what);
  return (fs::temp_directory_path() / b).string();
}

// SQLite may leave a write-ahead log and a shared-memory file beside the database, and these must
// go with it so that a new store starts empty. Removing a file that does not exist is not an error
// here.
void remove_db(const std::string &p) {
  for (const char *suffix : {"", "-wal", "-shm"}) fs::remove(p + suffix);
}

// Every iteration admits the full set into a new, empty store, because a second pass over the same
// file would meet rows that are already there. Deleting, opening and closing the store happen with
// the clock paused, leaving only the batch call in the result.
void admit_ours(benchmark::State &st) {
  const signed_ops &s = ops();
  sp_oracle o = g_chain.oracle();
  std::string path = temp_path("admit.db");
  for (auto _ : st) {
    st.PauseTiming();
    remove_db(path);
    sp_state *z = dns_state_open(path.c_str());
    st.ResumeTiming();
    size_t admitted = (size_t)sp_state_admit_batch(z, &o, SP_BUDGET, SP_SCOPE_DNS, s.ptrs.data(), s.lens.data(),
                                                   N_OPS, s.results.data(), nullptr);
    st.PauseTiming();
    // A rejected operation may skip part of the work, so anything short of full admission ends the
    // program instead of giving a flattering time.
    if (admitted != N_OPS) {
      fprintf(stderr, "bench_zone: admitted %zu of %zu\n", admitted, N_OPS);
      exit(1);
    }
    sp_state_close(z);
    st.ResumeTiming();
  }
  remove_db(path);
}

// The lower bound for admission: one signature check per operation and nothing else. The count is
// checked and then passed to DoNotOptimize so the compiler cannot drop the loop.
void admit_ref(benchmark::State &st) {
  const signed_ops &s = ops();
  for (auto _ : st) {
    size_t good = 0;
    for (size_t i = 0; i < N_OPS; i++)
      good += secp256k1_ecdsa_verify(secp256k1_context_static, &s.sigs[i], &s.ids[32 * i], &s.pub);
    if (good != N_OPS) abort();
    benchmark::DoNotOptimize(good);
  }
}

/* ---- Zone digests of 1,000 names ---------------------------------------- */

struct digest_store {
  std::string path = temp_path("digest.db");
  sp_state *z = nullptr;
  std::vector<std::vector<uint8_t>> inputs; /* floor, clear id, row ids per name */
  // Fills the store through normal admission, seven puts and one delete per name, and then proves
  // the digest before anything is timed: the expected input is assembled by hand, hashed, and
  // compared with the store's answer.
  digest_store() {
    remove_db(path);
    z = dns_state_open(path.c_str());
    sp_oracle o = g_chain.oracle();
    char err[192];
    for (size_t n = 0; n < N_DIGEST_NAMES; n++) {
      std::string name = name_of("d", n);
      for (int r = 0; r < 8; r++) {
        char label[8];
        snprintf(label, sizeof label, "r%d", r);
        uint8_t a[4] = {10, 0, (uint8_t)n, (uint8_t)r};
        auto op = build(r == 7 ? SP_OP_DEL : SP_OP_PUT, name, label, 1, 900, a, r == 7 ? 0 : 4);
        if (sp_state_admit(z, &o, SP_BUDGET, SP_SCOPE_DNS, op.data(), op.size(), err, sizeof err) != 1) abort();
      }
      // The 36 leading zero bytes stand for the floor and clear id of a name on which neither was
      // set. The row ids are appended in the order the iterator gives them, so the check also
      // depends on the digest using that order.
      std::vector<uint8_t> in(36, 0);
      sp_state_iter(z, name.c_str(), [](void *u, const uint8_t *, size_t, int, int64_t, const uint8_t *b, size_t n) {
        sp_op p;
        sp_state_op_parse(b, n, &p);
        ((std::vector<uint8_t> *)u)->insert(((std::vector<uint8_t> *)u)->end(), p.id, p.id + 32);
        return 1;
      }, &in);
      inputs.push_back(in);
      uint8_t a[32], b[32];
      dns_state_digest(z, name.c_str(), a);
      sha256(in.data(), in.size(), b);
      if (memcmp(a, b, 32) != 0) abort();
    }
  }
  ~digest_store() {
    sp_state_close(z);
    remove_db(path);
  }
};

// Both digest benchmarks share this store, so they walk identical rows; whichever runs first pays
// for building it, outside its timing loop.
digest_store &dstore() {
  static digest_store d;
  return d;
}

void digest_ours(benchmark::State &st) {
  digest_store &d = dstore();
  uint8_t out[32];
  for (auto _ : st)
    for (size_t n = 0; n < N_DIGEST_NAMES; n++) {
      dns_state_digest(d.z, name_of("d", n).c_str(), out);
      benchmark::DoNotOptimize(out);
    }
}

/* The same rows read from the store, unhashed: what the digest adds to a
** plain walk of the zone. */
void digest_ref(benchmark::State &st) {
  digest_store &d = dstore();
  for (auto _ : st)
    for (size_t n = 0; n < N_DIGEST_NAMES; n++) {
      size_t bytes = 0;
      sp_state_floor(d.z, name_of("d", n).c_str());
      sp_state_clear_get(d.z, name_of("d", n).c_str(), nullptr, nullptr);
      sp_state_iter(d.z, name_of("d", n).c_str(),
                    [](void *u, const uint8_t *, size_t, int, int64_t, const uint8_t *, size_t len) {
                      *(size_t *)u += len;
                      return 1;
                    },
                    &bytes);
      benchmark::DoNotOptimize(bytes);
    }
}

/* ---- Lookups: 1,000,000 rows against 1,000 -------------------------------- */

/* Rows written straight into the tables (what admission would write, with
** one signed template re-keyed: lookups do not verify signatures). */
struct lookup_store {
  std::string path;
  sp_state *z = nullptr;
  size_t names;
  // At 40 rows per name, 1,000,000 rows make 25,000 names and 1,000 rows make 25. The row count is
  // part of the file name, so both stores can exist side by side.
  explicit lookup_store(size_t rows) : path(temp_path(name_of("rows-", rows).c_str())), names(rows / ROWS_PER_NAME) {
    remove_db(path);
    // Opening and closing the store once creates the tables that the raw inserts below rely on.
    sp_state_close(dns_state_open(path.c_str()));
    sqlite3 *db;
    sqlite3_open(path.c_str(), &db);
    // One transaction without disk syncs keeps the fill short; durability does not matter for a
    // file that is deleted afterwards.
    sqlite3_exec(db, "PRAGMA synchronous=OFF;BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *row, *nm;
    sqlite3_prepare_v2(db, "INSERT INTO st_rows(name,key,op,anchor,op_id,blob) VALUES(?,?,1,900,?,?)", -1, &row, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO st_names(name,owner,floor,sum_bytes) VALUES(?,?,0,0)", -1, &nm, nullptr);
    for (size_t n = 0; n < names; n++) {
      std::string name = name_of("m", n);
      sqlite3_bind_text(nm, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      // The owner bytes may be bound without a copy because g_chain outlives the statement. The
      // name and row buffers change from step to step, so those are copied.
      sqlite3_bind_blob(nm, 2, g_chain.owner.owner, 20, SQLITE_STATIC);
      sqlite3_step(nm);
      sqlite3_reset(nm);
      for (size_t r = 0; r < ROWS_PER_NAME; r++) {
        char label[8];
        snprintf(label, sizeof label, "r%zu", r);
        uint8_t a[4] = {10, 1, (uint8_t)n, (uint8_t)r};
        auto op = build_unsigned(name, label, a);
        sp_op p;
        if (!sp_state_op_parse(op.data(), op.size(), &p)) abort();
        sqlite3_bind_text(row, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(row, 2, p.key, (int)p.key_len, SQLITE_TRANSIENT);
        sqlite3_bind_blob(row, 3, p.id, 32, SQLITE_TRANSIENT);
        sqlite3_bind_blob(row, 4, op.data(), (int)op.size(), SQLITE_TRANSIENT);
        sqlite3_step(row);
        sqlite3_reset(row);
      }
    }
    // Statements must be finalized before the connection closes, or sqlite3_close refuses. The raw
    // connection is gone before the store opens the file again.
    sqlite3_finalize(row);
    sqlite3_finalize(nm);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    z = dns_state_open(path.c_str());
    /* A serving store is warm: one untimed pass over every row. */
    for (size_t n = 0; n < names; n++)
      sp_state_iter(z, name_of("m", n).c_str(),
                    [](void *, const uint8_t *, size_t, int, int64_t, const uint8_t *, size_t) { return 1; }, nullptr);
  }
  ~lookup_store() {
    sp_state_close(z);
    remove_db(path);
  }
  /* The signed template's bytes with this name, key and value. */
  static std::vector<uint8_t> build_unsigned(const std::string &name, const char *label, const uint8_t a[4]) {
    static std::vector<uint8_t> tail;
    // Only the first call signs. Later calls reuse the last SP_OP_TAIL bytes of that operation, so
    // filling a million rows costs one signature, and the result parses although its signature
    // does not belong to its contents.
    if (tail.empty()) tail = build(SP_OP_PUT, "m0", "r0", 1, 900, a, 4);
    std::vector<uint8_t> op = {SP_OP_MAGIC, SP_OP_PUT, (uint8_t)name.size()};
    op.insert(op.end(), name.begin(), name.end());
    uint8_t k[70];
    int kn = dns_key_pack(label, 1, k, sizeof k);
    op.push_back((uint8_t)kn);
    op.insert(op.end(), k, k + kn);
    uint8_t anchor[36];
    sp_wle32(anchor, 900);
    sp_view_test_hash(900, anchor + 4);
    op.insert(op.end(), anchor, anchor + 36);
    // The value is 5 bytes long: one for the TTL and four for the address.
    op.push_back(5);
    op.push_back(60); /* TTL */
    op.insert(op.end(), a, a + 4);
    op.push_back(0);
    op.insert(op.end(), tail.end() - SP_OP_TAIL, tail.end());
    return op;
  }
};

// Picks pseudo-random names and labels that are known to exist, so each lookup must hit and found
// must reach LOOKUPS. The generator restarts from the same seed on every call, which makes the
// sequence repeatable.
void lookups(benchmark::State &st, lookup_store &s) {
  sp_oracle o = g_chain.oracle();
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto _ : st) {
    size_t found = 0;
    for (size_t i = 0; i < LOOKUPS; i++) {
      // An xorshift step; the state must never be zero, or it would stay zero. The whole value
      // picks the name and its upper half picks the label.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::string name = name_of("m", (size_t)(x % s.names));
      char label[8];
      snprintf(label, sizeof label, "r%zu", (size_t)((x >> 32) % ROWS_PER_NAME));
      zone_rec r;
      found += dns_state_lookup(s.z, &o, name.c_str(), label, 1, &r);
    }
    if (found != LOOKUPS) {
      fprintf(stderr, "bench_zone: %zu of %zu lookups found\n", found, LOOKUPS);
      exit(1);
    }
  }
}

// The store is a local static so that the million rows are built only when this benchmark is
// actually run, and only once.
void lookup_ours(benchmark::State &st) {
  static lookup_store big(1000000);
  lookups(st, big);
}

void lookup_ref(benchmark::State &st) {
  static lookup_store small(1000);
  lookups(st, small);
}

}  // namespace

// The text before the last slash is the group and must be identical within a pair, and must match
// the key given to LUMANET_BENCH_MAIN, or the ratio or its target is not printed.
BENCHMARK(admit_ours)->Name("admit 100k signed ops vs bare ECDSA verify/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(admit_ref)->Name("admit 100k signed ops vs bare ECDSA verify/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(digest_ours)->Name("zone digest 1000 names vs reading their rows/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(digest_ref)->Name("zone digest 1000 names vs reading their rows/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(lookup_ours)->Name("record lookup: 1M rows vs 1k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(lookup_ref)->Name("record lookup: 1M rows vs 1k/ref")->Unit(benchmark::kMillisecond);

// A target is the lowest accepted ref time divided by ours time: 0.7 lets admission take about
// 1.43 times as long as bare verification, and 0.5 lets lookups in the large store take twice as
// long. The digest group has no target, so only its ratio is shown.
LUMANET_BENCH_MAIN({"admit 100k signed ops vs bare ECDSA verify", 0.7}, {"record lookup: 1M rows vs 1k", 0.5})
