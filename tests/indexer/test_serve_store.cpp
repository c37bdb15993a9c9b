/* The header store: window, headers, stage, AuxPoW proofs, migration of an
** older file, NULL handles and two handles writing at once. */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/chain.h"
#include "indexer/serve_store.h"
#include "core/sha256.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

typedef std::vector<uint8_t> bytes;
typedef std::array<uint8_t, 32> hash32;

/* A synthetic block: an 80-byte header on top of prev, and no transactions. */
struct blk {
  bytes raw;
  hash32 hash, prev;
};

blk make_block(const hash32 &prev, uint32_t nonce) {
  blk b;
  b.prev = prev;
  b.raw.assign(81, 0);
  put_le32(b.raw.data(), 1);
  memcpy(b.raw.data() + 4, prev.data(), 32);
  put_le32(b.raw.data() + 76, nonce);
  idx_sha256d(b.raw.data(), 80, b.hash.data());
  return b;
}

std::vector<blk> make_chain(int n, uint32_t salt = 0) {
  std::vector<blk> c(1); /* index 0 unused: heights start at 1 */
  hash32 prev{};
  for (int h = 1; h <= n; h++) {
    c.push_back(make_block(prev, salt + (uint32_t)h));
    prev = c.back().hash;
  }
  return c;
}

int put(serve_store *s, int64_t height, const blk &b) {
  return serve_store_put(s, height, b.hash.data(), b.raw.data(), b.raw.data(), b.raw.size());
}

int stage(serve_store *s, const blk &b, int64_t now) {
  return serve_store_stage_put(s, b.hash.data(), b.prev.data(), b.raw.data(), b.raw.size(), now);
}

std::string sql_one(const std::string &path, const std::string &q) {
  sqlite3 *db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char *t = sqlite3_column_text(st, 0);
      out = t ? (const char *)t : "NULL";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

int sql_exec(const std::string &path, const std::string &q) {
  sqlite3 *db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

/* The AuxPoW fixture block's proof, found without idx_skip_auxpow: the
** bytes between the header and the single-byte transaction count before
** the coinbase. */
struct first_tx {
  const uint8_t *raw = nullptr;
};
void note_first(void *ctx, const idx_tx *tx, uint32_t index) {
  if (index == 0) ((first_tx *)ctx)->raw = tx->raw;
}
bytes proof_of(const bytes &block) {
  first_tx f;
  idx_block_info info;
  EXPECT_TRUE(idx_parse_block(block.data(), block.size(), &info, note_first, &f));
  EXPECT_LT(info.n_tx, 0xfdu);
  size_t end = (size_t)(f.raw - block.data()) - 1;
  return bytes(block.begin() + 80, block.begin() + (long)end);
}

TEST(ServeStore, WindowHeadersAndLocator) {
  temp_dir t;
  std::string path = t / "serve-lum.db";
  serve_store *s = serve_store_open(path.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(serve_store_tip(s), -1);
  EXPECT_EQ(serve_store_win_floor(s), -1);
  auto c = make_chain(400);
  for (int h = 1; h <= 400; h++) ASSERT_TRUE(put(s, h, c[h]));
  EXPECT_EQ(serve_store_tip(s), 400);
  EXPECT_EQ(serve_store_win_floor(s), 112);
  EXPECT_EQ(sql_one(path, "SELECT COUNT(*) FROM blockwin"), "289");

  /* Height 111 left the window: its header is known, its block is not. */
  uint8_t *raw = nullptr;
  size_t len = 0;
  EXPECT_FALSE(serve_store_block(s, c[111].hash.data(), &raw, &len));
  EXPECT_TRUE(serve_store_have(s, c[111].hash.data()));
  ASSERT_TRUE(serve_store_block(s, c[112].hash.data(), &raw, &len));
  EXPECT_EQ(bytes(raw, raw + len), c[112].raw);
  free(raw);
  hash32 h{};
  ASSERT_TRUE(serve_store_hash_at(s, 111, h.data()));
  EXPECT_EQ(h, c[111].hash);
  EXPECT_FALSE(serve_store_hash_at(s, 401, h.data()));

  /* Locator: the first known hash of the array wins. */
  bytes loc(3 * 32, 0xee);
  memcpy(loc.data() + 32, c[250].hash.data(), 32);
  memcpy(loc.data() + 64, c[10].hash.data(), 32);
  EXPECT_EQ(serve_store_locate(s, loc.data(), 3), 250);
  EXPECT_EQ(serve_store_locate(s, loc.data(), 1), -1);
  EXPECT_EQ(serve_store_locate(s, loc.data(), 0), -1);

  /* Headers after a height: limited by count and by what fits. */
  uint8_t buf[250];
  int n = -1;
  EXPECT_EQ(serve_store_headers_from(s, 395, buf, sizeof buf, 10, &n), 240u);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(bytes(buf, buf + 80), bytes(c[396].raw.begin(), c[396].raw.begin() + 80));
  EXPECT_EQ(serve_store_headers_from(s, 395, buf, sizeof buf, 2, &n), 160u);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(serve_store_headers_from(s, 400, buf, sizeof buf, 10, &n), 0u);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(serve_store_headers_from(s, -1, buf, sizeof buf, 1, &n), 80u); /* -1: from the lowest */
  EXPECT_EQ(bytes(buf, buf + 80), bytes(c[1].raw.begin(), c[1].raw.begin() + 80));
  uint8_t hashes[500][32];
  ASSERT_EQ(serve_store_hashes_from(s, 0, hashes, 500), 400);
  for (int i = 0; i < 400; i++) ASSERT_EQ(memcmp(hashes[i], c[i + 1].hash.data(), 32), 0);
  EXPECT_EQ(serve_store_hashes_from(s, 398, hashes, 500), 2);
  EXPECT_EQ(serve_store_hashes_from(s, 0, hashes, 0), 0);

  /* Rows of the wrong size are passed over. */
  ASSERT_EQ(sql_exec(path, "INSERT INTO headers(height,hash,hdr) VALUES(401, zeroblob(31), zeroblob(79))"), SQLITE_OK);
  EXPECT_EQ(serve_store_headers_from(s, 399, buf, sizeof buf, 10, &n), 80u);
  EXPECT_EQ(serve_store_hashes_from(s, 399, hashes, 10), 1);
  EXPECT_FALSE(serve_store_hash_at(s, 401, h.data()));

  /* A reorganisation prunes above the fork and replaces heights. */
  ASSERT_TRUE(serve_store_prune_above(s, 300));
  EXPECT_EQ(serve_store_tip(s), 300);
  EXPECT_FALSE(serve_store_have(s, c[301].hash.data()));
  EXPECT_EQ(sql_one(path, "SELECT MAX(height) FROM blockwin"), "300");
  auto fork = make_chain(301, 7000);
  ASSERT_TRUE(put(s, 300, fork[300]));
  EXPECT_EQ(serve_store_locate(s, c[300].hash.data(), 1), -1);
  EXPECT_EQ(serve_store_locate(s, fork[300].hash.data(), 1), 300);
  ASSERT_TRUE(serve_store_block(s, fork[300].hash.data(), &raw, &len));
  EXPECT_EQ(bytes(raw, raw + len), fork[300].raw);
  free(raw);
  serve_store_close(s);
}

TEST(ServeStore, StageTable) {
  temp_dir t;
  serve_store *s = serve_store_open((t / "serve-lum.db").c_str());
  ASSERT_NE(s, nullptr);
  auto c = make_chain(40, 100);
  const int64_t T0 = 1700000000;

  /* 32 fit; a 33rd pushes out the oldest. */
  for (int i = 1; i <= 32; i++) ASSERT_TRUE(stage(s, c[i], T0 + i));
  EXPECT_EQ(serve_store_stage_pending(s), 32);
  ASSERT_TRUE(stage(s, c[33], T0 + 33));
  EXPECT_EQ(serve_store_stage_pending(s), 32);
  EXPECT_FALSE(serve_store_have(s, c[1].hash.data()));
  EXPECT_TRUE(serve_store_have(s, c[2].hash.data()));

  /* A known hash changes nothing, even at a time that would expire others. */
  EXPECT_FALSE(stage(s, c[5], T0 + 99999));
  EXPECT_EQ(serve_store_stage_pending(s), 32);

  const struct {
    const char *name;
    size_t len;
  } REFUSED[] = {{"empty", 0}, {"shorter than a header", 79}, {"larger than a frame", SERVE_STORE_BLOCK_MAX + 1}};
  for (const auto &r : REFUSED) {
    bytes big(r.len ? r.len : 1, 0);
    const uint8_t *p = r.len ? big.data() : nullptr;
    EXPECT_FALSE(serve_store_stage_put(s, c[40].hash.data(), c[40].prev.data(), p, r.len, T0 + 40)) << r.name;
  }
  EXPECT_FALSE(serve_store_have(s, c[40].hash.data()));

  /* The next block after a hash, and its removal. */
  hash32 got{};
  uint8_t *raw = nullptr;
  size_t len = 0;
  ASSERT_TRUE(serve_store_stage_next(s, c[9].hash.data(), got.data(), &raw, &len));
  EXPECT_EQ(got, c[10].hash);
  EXPECT_EQ(bytes(raw, raw + len), c[10].raw);
  free(raw);
  EXPECT_FALSE(serve_store_stage_next(s, c[0].prev.data(), got.data(), &raw, &len)); /* c[1] was pushed out */

  /* Once connected (its header stored) a staged block is no longer pending,
  ** even before its stage row goes. */
  ASSERT_TRUE(put(s, 10, c[10]));
  EXPECT_EQ(serve_store_stage_pending(s), 31);
  ASSERT_TRUE(serve_store_stage_next(s, c[9].hash.data(), got.data(), &raw, &len));
  free(raw);
  serve_store_stage_del(s, c[10].hash.data());
  EXPECT_FALSE(serve_store_stage_next(s, c[9].hash.data(), got.data(), &raw, &len));
  EXPECT_EQ(serve_store_stage_pending(s), 31);

  /* An hour later, a new arrival clears everything older than an hour. */
  ASSERT_TRUE(stage(s, c[34], T0 + 33 + SERVE_STORE_STAGE_AGE));
  EXPECT_EQ(serve_store_stage_pending(s), 2); /* c[33] (exactly an hour old) and c[34] */

  /* Arrivals within one second: the earliest insertion leaves first. */
  auto d = make_chain(33, 5000);
  for (int i = 1; i <= 33; i++) ASSERT_TRUE(stage(s, d[i], T0 + 50000));
  EXPECT_EQ(serve_store_stage_pending(s), 32);
  EXPECT_FALSE(serve_store_have(s, d[1].hash.data()));
  EXPECT_TRUE(serve_store_have(s, d[2].hash.data()));
  EXPECT_TRUE(serve_store_have(s, d[33].hash.data()));
  serve_store_close(s);
}

TEST(ServeStore, NullHandleFailsQuietly) {
  serve_store *s = nullptr;
  uint8_t h[32] = {0}, buf[160] = {0};
  uint8_t hashes[2][32];
  size_t lens[2];
  uint8_t *raw = (uint8_t *)h;
  size_t len = 7;
  int n = 5;
  EXPECT_FALSE(serve_store_put(s, 1, h, buf, buf, 81));
  EXPECT_FALSE(serve_store_prune_above(s, 0));
  EXPECT_EQ(serve_store_tip(s), -1);
  EXPECT_EQ(serve_store_locate(s, h, 1), -1);
  EXPECT_EQ(serve_store_headers_from(s, 0, buf, sizeof buf, 2, &n), 0u);
  EXPECT_EQ(n, 0);
  n = 5;
  EXPECT_EQ(serve_store_headers_aux_from(s, 0, buf, sizeof buf, 2, lens, &n), 0u);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(serve_store_hashes_from(s, 0, hashes, 2), 0);
  EXPECT_FALSE(serve_store_hash_at(s, 0, h));
  EXPECT_EQ(serve_store_win_floor(s), -1);
  EXPECT_FALSE(serve_store_block(s, h, &raw, &len));
  EXPECT_EQ(raw, (uint8_t *)h);
  EXPECT_FALSE(serve_store_have(s, h));
  EXPECT_FALSE(serve_store_stage_put(s, h, h, buf, 81, 1));
  EXPECT_FALSE(serve_store_stage_next(s, h, h, &raw, &len));
  EXPECT_EQ(serve_store_stage_pending(s), 0);
  serve_store_stage_del(s, h);
  serve_store_close(s);
  EXPECT_EQ(serve_store_open("/nonexistent-dir-for-lumanet/serve-lum.db"), nullptr);
}

/* Merge-mined headers are served with their proof, byte for byte. */
TEST(ServeStore, AuxPowHeadersKeepTheirProof) {
  temp_dir t;
  serve_store *s = serve_store_open((t / "serve-doge.db").c_str());
  ASSERT_NE(s, nullptr);
  auto aux = fixture_bytes("chain/block-371337-auxpow.hex");
  auto plain = fixture_bytes("chain/block-000001.hex");
  idx_block_info ia, ip;
  ASSERT_TRUE(idx_parse_block(aux.data(), aux.size(), &ia, nullptr, nullptr));
  ASSERT_TRUE(idx_parse_block(plain.data(), plain.size(), &ip, nullptr, nullptr));
  bytes proof = proof_of(aux);
  ASSERT_GT(proof.size(), 80u);
  ASSERT_TRUE(serve_store_put(s, 371337, ia.hash, aux.data(), aux.data(), aux.size()));
  ASSERT_TRUE(serve_store_put(s, 371338, ip.hash, plain.data(), plain.data(), plain.size()));

  std::vector<uint8_t> buf(8192);
  size_t lens[4];
  int n = 0;
  size_t used = serve_store_headers_aux_from(s, 371336, buf.data(), buf.size(), 4, lens, &n);
  ASSERT_EQ(n, 2);
  ASSERT_EQ(lens[0], 80 + proof.size());
  EXPECT_EQ(lens[1], 80u);
  EXPECT_EQ(used, lens[0] + lens[1]);
  bytes want(aux.begin(), aux.begin() + 80);
  want.insert(want.end(), proof.begin(), proof.end());
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + (long)lens[0]), want);
  EXPECT_EQ(bytes(buf.begin() + (long)lens[0], buf.begin() + (long)used), bytes(plain.begin(), plain.begin() + 80));

  /* Each entry plus the count byte a `headers` message appends reads back
  ** as a block of no transactions with the original hash. */
  bytes entry(buf.begin(), buf.begin() + (long)lens[0]);
  entry.push_back(0);
  idx_block_info back;
  ASSERT_TRUE(idx_parse_block(entry.data(), entry.size(), &back, nullptr, nullptr));
  EXPECT_EQ(memcmp(back.hash, ia.hash, 32), 0);

  /* The plain listing still gives bare 80-byte headers. */
  EXPECT_EQ(serve_store_headers_from(s, 371336, buf.data(), buf.size(), 4, &n), 160u);

  /* Too small a buffer for header and proof: nothing rather than half. */
  EXPECT_EQ(serve_store_headers_aux_from(s, 371336, buf.data(), 80 + proof.size() - 1, 4, lens, &n), 0u);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(serve_store_headers_aux_from(s, 371336, buf.data(), buf.size(), 1, lens, &n), 80 + proof.size());

  /* A header whose block bytes do not match it gets no proof stored; an
  ** AuxPoW header without a proof ends the listing before it. */
  bytes other = aux;
  other[79] ^= 1;
  ASSERT_TRUE(serve_store_put(s, 371339, ia.hash, other.data(), aux.data(), aux.size()));
  used = serve_store_headers_aux_from(s, 371336, buf.data(), buf.size(), 4, lens, &n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(used, 80 + proof.size() + 80);
  serve_store_close(s);
}

TEST(ServeStore, OlderFileGainsTheProofColumn) {
  temp_dir t;
  std::string path = t / "serve-doge.db";
  auto aux = fixture_bytes("chain/block-371337-auxpow.hex");
  auto plain = fixture_bytes("chain/block-000001.hex");
  std::string old_schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE headers(height INTEGER PRIMARY KEY, hash BLOB, hdr BLOB);"
      "CREATE INDEX headers_hash ON headers(hash);"
      "CREATE TABLE blockwin(height INTEGER PRIMARY KEY, raw BLOB);"
      "CREATE TABLE blockstage(hash BLOB PRIMARY KEY, prev BLOB, raw BLOB, at INTEGER);"
      "CREATE INDEX blockstage_prev ON blockstage(prev);"
      "INSERT INTO headers VALUES(4, x'" + to_hex(plain.data(), 32) + "', x'" + to_hex(plain.data(), 80) + "');"
      "INSERT INTO headers VALUES(5, x'" + to_hex(aux.data(), 32) + "', x'" + to_hex(aux.data(), 80) + "');";
  ASSERT_EQ(sql_exec(path, old_schema), SQLITE_OK);

  serve_store *s = serve_store_open(path.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sql_one(path, "SELECT COUNT(*) FROM pragma_table_info('headers') WHERE name='auxpow'"), "1");
  EXPECT_EQ(sql_one(path, "SELECT quote(auxpow) FROM headers WHERE height=5"), "NULL");
  EXPECT_EQ(serve_store_tip(s), 5);
  uint8_t buf[4096];
  size_t lens[4];
  int n = 0;
  EXPECT_EQ(serve_store_headers_from(s, 0, buf, sizeof buf, 4, &n), 160u);
  /* The old AuxPoW row has no proof: the listing stops before it. */
  EXPECT_EQ(serve_store_headers_aux_from(s, 0, buf, sizeof buf, 4, lens, &n), 80u);
  EXPECT_EQ(n, 1);
  serve_store_close(s);

  /* Opening again leaves a current file as it is. */
  std::string before = sql_one(path, "SELECT group_concat(sql, ';') FROM sqlite_master");
  s = serve_store_open(path.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sql_one(path, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
  /* Putting the block again fills the proof in. */
  idx_block_info ia;
  ASSERT_TRUE(idx_parse_block(aux.data(), aux.size(), &ia, nullptr, nullptr));
  ASSERT_TRUE(serve_store_put(s, 5, ia.hash, aux.data(), aux.data(), aux.size()));
  EXPECT_EQ(serve_store_headers_aux_from(s, 0, buf, sizeof buf, 4, lens, &n), 80u + 80u + proof_of(aux).size());
  EXPECT_EQ(n, 2);
  serve_store_close(s);
}

/* The sync run and the serve loop use the file at once, each with its own
** handle: every write lands, none fails for the other's lock. */
TEST(ServeStore, TwoHandlesAtOnce) {
  temp_dir t;
  std::string path = t / "serve-lum.db";
  auto c = make_chain(300);
  auto mesh = make_chain(200, 9000);
  std::atomic<int> put_failures{0}, stage_failures{0}, done{0};
  std::thread sync([&] {
    /* Released however this thread ends, a failed assertion included. */
    struct release_serve {
      std::atomic<int> *done;
      ~release_serve() { (*done)++; }
    } hold{&done};
    serve_store *s = serve_store_open(path.c_str());
    ASSERT_NE(s, nullptr);
    for (int h = 1; h <= 300; h++) {
      if (!put(s, h, c[h])) put_failures++;
      if (h % 50 == 0) serve_store_prune_above(s, h);
      uint8_t hash[32], *raw;
      size_t len;
      if (serve_store_stage_next(s, mesh[h % 200].hash.data(), hash, &raw, &len)) {
        free(raw);
        serve_store_stage_del(s, hash);
      }
    }
    done++;
    serve_store_close(s);
  });
  std::thread serve([&] {
    serve_store *s = serve_store_open(path.c_str());
    ASSERT_NE(s, nullptr);
    int i = 1;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while ((done.load() == 0 || i <= 200) && std::chrono::steady_clock::now() < give_up) {
      if (i <= 200 && !stage(s, mesh[i], 1700000000 + i)) stage_failures++;
      i++;
      int64_t tip = serve_store_tip(s);
      uint8_t buf[80 * 16];
      size_t lens[16];
      int n;
      serve_store_headers_from(s, tip - 16, buf, sizeof buf, 16, &n);
      serve_store_headers_aux_from(s, tip - 16, buf, sizeof buf, 16, lens, &n);
      uint8_t *raw;
      size_t len;
      if (tip > 0) {
        uint8_t h[32];
        if (serve_store_hash_at(s, tip, h) && serve_store_block(s, h, &raw, &len)) free(raw);
      }
      serve_store_stage_pending(s);
      serve_store_have(s, mesh[1].hash.data());
    }
    serve_store_close(s);
  });
  sync.join();
  serve.join();
  EXPECT_EQ(put_failures.load(), 0);
  EXPECT_EQ(stage_failures.load(), 0);
  serve_store *s = serve_store_open(path.c_str());
  EXPECT_EQ(serve_store_tip(s), 300);
  EXPECT_EQ(serve_store_win_floor(s), 12);
  serve_store_close(s);
}

}  // namespace
