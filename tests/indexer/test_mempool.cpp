/* The relay policy and the transaction pool: admission, double spends,
** confirmation, eviction, sweeping, the seen ring and concurrent use. */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "core/chain.h"
#include "indexer/mempool.h"
#include "tests/support/fixtures.h"

namespace {

/* ---- Building transactions ------------------------------------------------ */

typedef std::vector<uint8_t> bytes;

// There is no sequence field: ser writes 0xffffffff for each input, so a table case can only vary
// the previous id, the index and the script.
struct in_parts {
  std::array<uint8_t, 32> prev;
  uint32_t index;
  bytes script;
};
struct out_parts {
  uint64_t value;
  bytes script;
};
// Holds no counts or lengths, because ser derives them from the vectors. A case can therefore
// clear, duplicate or append elements and still get a consistently encoded transaction.
struct tx_parts {
  std::vector<in_parts> ins;
  std::vector<out_parts> outs;
};

// The tag fills the whole id and n then overwrites the first four bytes little-endian, so
// prev_id(1) is 01 00 00 00 followed by 28 tag bytes. With the same tag, a different n gives a
// different id.
std::array<uint8_t, 32> prev_id(uint32_t n, uint8_t tag = 0xa5) {
  std::array<uint8_t, 32> h{};
  h.fill(tag);
  put_le32(h.data(), n);
  return h;
}

// Makes a 25-byte script: three opcode bytes, the 20-byte hash and two closing opcodes. With the
// 8-byte value and the length byte, such an output takes 34 bytes, which the size sums in sized_tx
// build on.
bytes p2pkh(uint8_t fill = 0x11) {
  bytes s = {0x76, 0xa9, 0x14};
  s.insert(s.end(), 20, fill);
  s.push_back(0x88);
  s.push_back(0xac);
  return s;
}

// Makes a 23-byte script; the push byte 0x14 must match the 20 hash bytes inserted after it.
bytes p2sh() {
  bytes s = {0xa9, 0x14};
  s.insert(s.end(), 20, 0x22);
  s.push_back(0x87);
  return s;
}

/* OP_RETURN with one minimal push of n bytes (or OP_RETURN alone for -1). */
bytes carrier(int n) {
  bytes s = {0x6a};
  if (n < 0) return s;
  // The push form changes at 75 and 255 so that the push stays minimal: carrier(75) uses a direct
  // push, carrier(80) gives 6a 4c 50 plus 80 bytes, and carrier(256) gives 6a 4d 00 01 plus 256
  // bytes, the length being little-endian.
  if (n <= 75) s.push_back((uint8_t)n);
  else if (n <= 255) s.insert(s.end(), {0x4c, (uint8_t)n});
  else s.insert(s.end(), {0x4d, (uint8_t)n, (uint8_t)(n >> 8)});
  s.insert(s.end(), (size_t)n, 0x33);
  return s;
}

/* A push-only script of exactly len bytes: one push of the rest. */
bytes push_script(size_t len) {
  // Here len counts the opcode and length bytes too, unlike the n of carrier. Zero returns early
  // because len - 1 would wrap around.
  if (len == 0) return {};
  bytes s;
  // The overhead is one, two or three bytes, taken off before the length is written. For len 1650
  // the data is 1647 bytes, 0x066f, so the script starts 4d 6f 06. The two length bytes hold at
  // most 65535.
  if (len - 1 <= 75) s = {(uint8_t)(len - 1)};
  else if (len - 2 <= 255) s = {0x4c, (uint8_t)(len - 2)};
  else s = {0x4d, (uint8_t)(len - 3), (uint8_t)((len - 3) >> 8)};
  // The resize counts the header already in s, so the total comes to len and only the data bytes
  // are filled in.
  s.resize(len, 0x44);
  return s;
}

// Writes the form without witness data: version 1, inputs, outputs, lock time 0. Each script gets
// a length prefix, so an empty script still costs one byte.
bytes ser(const tx_parts &t) {
  bytes b;
  vec_le32(&b, 1);
  vec_cs(&b, t.ins.size());
  for (const in_parts &i : t.ins) {
    vec_bytes(&b, i.prev.data(), i.prev.size());
    vec_le32(&b, i.index);
    vec_sized(&b, i.script.data(), i.script.size());
    vec_le32(&b, 0xffffffff);
  }
  vec_cs(&b, t.outs.size());
  for (const out_parts &o : t.outs) {
    vec_le64(&b, o.value);
    vec_sized(&b, o.script.data(), o.script.size());
  }
  vec_le32(&b, 0);
  return b;
}

/* One input, one key-hash output of 1 coin: 85 bytes. */
tx_parts base_tx(uint32_t n = 1) { return tx_parts{{{prev_id(n), 0, {}}}, {{100000000, p2pkh()}}}; }

/* Edits a copy of the base transaction. */
template <class F>
bytes edited(F f) {
  // Starts from base_tx(1), so every edited transaction spends prev_id(1) unless the edit replaces
  // that input. Tests that pool several of them rely on this to create conflicts.
  tx_parts t = base_tx();
  f(t);
  return ser(t);
}

/* A transaction of exactly `size` bytes (about 100 KB): 2900 key-hash
** outputs and one input script that takes up the rest. */
bytes sized_tx(size_t size, uint32_t n = 1) {
  tx_parts t = base_tx(n);
  t.outs.assign(2900, out_parts{1000000, p2pkh()});
  // With 2900 outputs and an empty script the transaction is 98653 bytes, so this is 98652.
  size_t without = ser(t).size() - 1; /* less the empty script's length byte */
  // The 3 is the length prefix of a script of 253 to 65535 bytes, so size has to leave at least
  // 253 for the script. For 100000 the script is 100000 - 98652 - 3 = 1345 bytes, which also stays
  // within the 1650-byte scriptSig limit; otherwise that rule would refuse the transaction instead
  // of the size rule.
  t.ins[0].script = push_script(size - without - 3);
  bytes b = ser(t);
  EXPECT_EQ(b.size(), size);
  return b;
}

/* Real standard transactions: block 371337's non-coinbase ones. */
struct real_txs {
  std::vector<bytes> raw;
  std::vector<std::string> ids;
};

void keep_tx(void *ctx, const idx_tx *tx, uint32_t index) {
  // Index 0 is the coinbase, which the relay policy refuses, so it would break the tests that
  // expect every kept transaction to be accepted.
  if (index == 0) return;
  auto *r = (real_txs *)ctx;
  // The bytes are copied because the block buffer is a local of block_371337_txs and is gone when
  // the result is used.
  r->raw.emplace_back(tx->raw, tx->raw + tx->raw_len);
  r->ids.push_back(hash_hex(tx->txid));
}

real_txs block_371337_txs() {
  real_txs r;
  auto block = fixture_bytes("chain/block-371337-auxpow.hex");
  idx_block_info info;
  EXPECT_TRUE(idx_parse_block(block.data(), block.size(), &info, keep_tx, &r));
  return r;
}

// Computes the txid through the parser alone, so a test can name a transaction the pool has
// refused or never been given. The bytes must parse.
std::array<uint8_t, 32> txid_of(const bytes &raw) {
  idx_tx tx;
  std::array<uint8_t, 32> id{};
  EXPECT_TRUE(idx_tx_parse(raw.data(), raw.size(), &tx));
  memcpy(id.data(), tx.txid, 32);
  return id;
}

// The pool functions take no handle and share one pool and one seen ring across the process.
// Resetting on both sides keeps entries and seen ids from leaking between tests, whatever their
// order.
struct MempoolTest : ::testing::Test {
  void SetUp() override { mempool_reset(); }
  void TearDown() override { mempool_reset(); }
};

/* ---- Relay policy --------------------------------------------------------- */

TEST(TxCheck, PolicyTable) {
  const bytes base = ser(base_tx());
  // Drops the last byte of the lock time; everything before it is still well formed.
  bytes truncated(base.begin(), base.end() - 1);
  bytes trailing = base;
  trailing.push_back(0);
  bytes segwit = base; /* marker and flag, one empty witness stack */
  // The marker and flag go right after the 4-byte version, and the empty witness stack goes right
  // before the 4-byte lock time.
  segwit.insert(segwit.begin() + 4, {0x00, 0x01});
  segwit.insert(segwit.end() - 4, 0x00);
  // Bytes 4 and 5 are a zero input count and an output count of one, the same 00 01 that a witness
  // transaction has there.
  bytes no_inputs = {1, 0, 0, 0, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Padding to 70 bytes lifts it over the minimum size; otherwise the result would be "tx too
  // small" and the parse would not be tested.
  no_inputs.resize(70, 0);
  // The total case splits this into MAX / 2 + 1 and MAX / 2. Each is in range by itself, so only
  // the sum of the outputs can cause the refusal.
  const uint64_t MAX = TXCHECK_MAX_MONEY;

  // Most cases come in pairs on either side of a limit. New rows must not go before the 61-byte
  // and 60-byte ones, which are looked up by position after the loop.
  const struct {
    const char *name;
    bytes raw;
    const char *reason; /* NULL: passes */
  } CASES[] = {
      {"standard key-hash payment", base, nullptr},
      {"61 bytes", edited([](tx_parts &t) { t.outs = {{0, carrier(-1)}}; }), nullptr},
      {"60 bytes", edited([](tx_parts &t) { t.outs = {{0, {}}}; }), "tx too small"},
      {"100000 bytes", sized_tx(100000), nullptr},
      {"100001 bytes", sized_tx(100001), "tx exceeds 100KB"},
      {"truncated", truncated, "malformed/segwit tx"},
      {"trailing byte", trailing, "malformed/segwit tx"},
      {"witness form", segwit, "malformed/segwit tx"},
      {"zero inputs reads as a witness marker", no_inputs, "malformed/segwit tx"},
      {"no outputs", edited([](tx_parts &t) { t.outs.clear(), t.ins[0].script = push_script(10); }), "no outputs"},
      {"coinbase", edited([](tx_parts &t) { t.ins[0].prev = {}, t.ins[0].index = 0xffffffff; }), "coinbase tx"},
      {"coinbase-shaped input beside another",
       edited([](tx_parts &t) { t.ins.push_back({{}, 0xffffffff, {}}); }), nullptr},
      {"duplicate input", edited([](tx_parts &t) { t.ins.push_back(t.ins[0]); }), "duplicate input"},
      {"same txid, other index", edited([](tx_parts &t) { t.ins.push_back({t.ins[0].prev, 1, {}}); }), nullptr},
      {"scriptSig 1650", edited([](tx_parts &t) { t.ins[0].script = push_script(1650); }), nullptr},
      {"scriptSig 1651", edited([](tx_parts &t) { t.ins[0].script = push_script(1651); }), "scriptSig too large"},
      {"small-number opcodes", edited([](tx_parts &t) { t.ins[0].script = {0x00, 0x4f, 0x50, 0x51, 0x60}; }), nullptr},
      {"OP_NOP", edited([](tx_parts &t) { t.ins[0].script = {0x61}; }), "scriptSig not push-only"},
      {"OP_CHECKSIG after a push", edited([](tx_parts &t) { t.ins[0].script = {0x01, 0x07, 0xac}; }),
       "scriptSig not push-only"},
      {"direct push short", edited([](tx_parts &t) { t.ins[0].script = {0x05, 1, 2, 3, 4}; }),
       "scriptSig not push-only"},
      {"PUSHDATA1 without length", edited([](tx_parts &t) { t.ins[0].script = {0x4c}; }), "scriptSig not push-only"},
      {"PUSHDATA2 half a length", edited([](tx_parts &t) { t.ins[0].script = {0x4d, 0x01}; }),
       "scriptSig not push-only"},
      {"PUSHDATA4 complete", edited([](tx_parts &t) { t.ins[0].script = {0x4e, 1, 0, 0, 0, 0xaa}; }), nullptr},
      {"PUSHDATA4 short", edited([](tx_parts &t) { t.ins[0].script = {0x4e, 2, 0, 0, 0, 0xaa}; }),
       "scriptSig not push-only"},
      {"PUSHDATA4 huge length", edited([](tx_parts &t) { t.ins[0].script = {0x4e, 0xff, 0xff, 0xff, 0xff, 0xaa}; }),
       "scriptSig not push-only"},
      {"inputs in order: non-push before oversized", edited([](tx_parts &t) {
         // The first input breaks the push-only rule and the second the size rule. Getting the
         // first one's reason shows that an input is checked completely before the next is looked
         // at.
         t.ins[0].script = {0x61};
         t.ins.push_back({prev_id(2), 0, push_script(1651)});
       }),
       "scriptSig not push-only"},
      {"size before push-only within an input", edited([](tx_parts &t) {
         t.ins[0].script = push_script(1651);
         // Overwriting the push opcode with 0x61 makes the same script break both rules, and the
         // size rule must be the one reported.
         t.ins[0].script[0] = 0x61;
       }),
       "scriptSig too large"},
      {"value at the cap", edited([&](tx_parts &t) { t.outs[0].value = MAX; }), nullptr},
      {"value past the cap", edited([&](tx_parts &t) { t.outs[0].value = MAX + 1; }), "output value out of range"},
      {"negative value", edited([](tx_parts &t) { t.outs[0].value = ~0ull; }), "output value out of range"},
      {"total past the cap", edited([&](tx_parts &t) { t.outs = {{MAX / 2 + 1, p2pkh()}, {MAX / 2, p2sh()}}; }),
       "output total out of range"},
      {"key hash 999999", edited([](tx_parts &t) { t.outs[0].value = 999999; }), "dust output"},
      {"key hash 1000000", edited([](tx_parts &t) { t.outs[0].value = 1000000; }), nullptr},
      {"script hash 999999", edited([](tx_parts &t) { t.outs = {{999999, p2sh()}}; }), "dust output"},
      {"script hash 1000000", edited([](tx_parts &t) { t.outs = {{1000000, p2sh()}}; }), nullptr},
      {"carrier of 80 beside a payment", edited([](tx_parts &t) { t.outs.push_back({0, carrier(80)}); }), nullptr},
      {"carrier of 81", edited([](tx_parts &t) { t.outs.push_back({0, carrier(81)}); }),
       "carrier past relay datacarriersize"},
      {"carrier of 256", edited([](tx_parts &t) { t.outs.push_back({0, carrier(256)}); }),
       "carrier past relay datacarriersize"},
      {"two carriers", edited([](tx_parts &t) { t.outs = {{0, carrier(20)}, {0, carrier(40)}}; }), nullptr},
      {"non-minimal carrier push", edited([](tx_parts &t) {
         // Sixteen bytes would fit the direct push 0x10, so spelling the length with 0x4c is not
         // minimal. The total is 3 + 16 = 19 bytes.
         bytes s = {0x6a, 0x4c, 0x10};
         s.resize(19, 0x33);
         t.outs.push_back({0, s});
       }),
       "nonstandard scriptPubKey"},
      {"bare public key", edited([](tx_parts &t) {
         // 0x21 pushes the 33 key bytes, which the resize to 34 supplies, and 0xac ends the
         // script. The output is worth a whole coin, so dust cannot be the reason.
         bytes s = {0x21};
         s.resize(34, 0x02);
         s.push_back(0xac);
         t.outs = {{100000000, s}};
       }),
       "nonstandard scriptPubKey"},
      {"empty output script", edited([](tx_parts &t) { t.outs.push_back({100000000, {}}); }),
       "nonstandard scriptPubKey"},
      {"outputs in order: nonstandard before dust",
       edited([](tx_parts &t) { t.outs = {{100000000, {0x51}}, {1, p2pkh()}}; }), "nonstandard scriptPubKey"},
      {"outputs in order: dust before out of range",
       edited([&](tx_parts &t) { t.outs = {{1, p2pkh()}, {MAX + 1, p2pkh()}}; }), "dust output"},
  };
  for (const auto &c : CASES) {
    // The buffer starts non-empty so that a passing transaction has to clear it: the comparison
    // with "" fails if the call leaves it alone.
    char reason[128] = "stale";
    int ok = txcheck_stateless(c.raw.data(), c.raw.size(), reason, sizeof reason);
    EXPECT_EQ(ok, c.reason == nullptr) << c.name;
    EXPECT_STREQ(reason, c.reason ? c.reason : "") << c.name;
  }
  // Confirms that the two minimum-size rows really have the sizes they are named for, since a
  // change in a script builder would shift them.
  EXPECT_EQ(CASES[1].raw.size(), 61u);
  EXPECT_EQ(CASES[2].raw.size(), 60u);
}

TEST(TxCheck, ReasonBufferIsOptionalAndCut) {
  // Sixty bytes is one below the minimum, so the size rule refuses this before its contents
  // matter.
  bytes small(60, 0);
  EXPECT_FALSE(txcheck_stateless(small.data(), small.size(), nullptr, 0));
  // Five bytes hold four characters and the terminator, so "tx too small" must come back as "tx t"
  // and still be terminated.
  char cut[5];
  EXPECT_FALSE(txcheck_stateless(small.data(), small.size(), cut, sizeof cut));
  EXPECT_STREQ(cut, "tx t");
  EXPECT_FALSE(txcheck_stateless(nullptr, 0, cut, sizeof cut));
}

TEST(TxCheck, RealTransactionsAreStandard) {
  real_txs r = block_371337_txs();
  // The count must be asserted first, because with an empty list the loop would pass without
  // testing anything.
  ASSERT_EQ(r.raw.size(), 5u);
  for (const bytes &raw : r.raw) {
    char reason[128];
    EXPECT_TRUE(txcheck_stateless(raw.data(), raw.size(), reason, sizeof reason)) << reason;
  }
}

/* ---- Pool ----------------------------------------------------------------- */

TEST(Mempool, BucketFunctions) {
  // The 36 bytes are a 32-byte txid and a 4-byte index. Fixed results pin the hash, so that
  // changing it is a deliberate act.
  uint8_t op[36] = {0};
  EXPECT_EQ(mempool_outpoint_bucket(op), 917u);
  for (int i = 0; i < 36; i++) op[i] = (uint8_t)i;
  EXPECT_EQ(mempool_outpoint_bucket(op), 7505u);
  memset(op, 0xff, sizeof op);
  EXPECT_EQ(mempool_outpoint_bucket(op), 7697u);
  uint8_t txid[32] = {0x34, 0xff, 0x12};
  // The expected value equals the first two bytes read little-endian, 0xff34, cut to the low 13
  // bits: 0x1f34.
  EXPECT_EQ(mempool_txid_bucket(txid), 0x1f34u);
}

// Appends in scan order and copies the bytes, so nothing in the vector points into the pool once
// the scan has ended. Both the order and the contents are compared later.
void sum_entries(void *ctx, const mempool_entry *e, const uint8_t *raw, size_t len) {
  auto *seen = (std::vector<std::pair<std::string, bytes>> *)ctx;
  seen->emplace_back(hash_hex(e->txid), bytes(raw, raw + len));
}

// Passes on every transaction of the block, the coinbase included, which was never pooled. The
// parsed transaction goes along so that its inputs can be matched too.
void confirm_tx(void *, const idx_tx *tx, uint32_t) { mempool_on_confirmed_tx(tx->txid, tx); }

TEST_F(MempoolTest, RealTransactionsEnterAndLeaveWithTheirBlock) {
  real_txs r = block_371337_txs();
  for (size_t i = 0; i < r.raw.size(); i++) {
    uint8_t id[32];
    char reason[128];
    ASSERT_TRUE(mempool_accept(r.raw[i].data(), r.raw[i].size(), id, reason, sizeof reason)) << reason;
    EXPECT_EQ(hash_hex(id), r.ids[i]);
    EXPECT_TRUE(mempool_has(id));
    EXPECT_TRUE(mempool_seen(id));
    size_t len = 0;
    uint8_t *copy = mempool_get_copy(id, &len);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(bytes(copy, copy + len), r.raw[i]);
    // The copy belongs to the caller and comes from malloc, so each successful mempool_get_copy
    // needs a free.
    free(copy);
  }
  EXPECT_EQ(mempool_count(), 5);
  size_t total = 0;
  for (const bytes &b : r.raw) total += b.size();
  EXPECT_EQ(mempool_bytes(), total);

  /* Offered again: refused, but the caller still learns the txid. */
  uint8_t id[32];
  char reason[128];
  EXPECT_FALSE(mempool_accept(r.raw[0].data(), r.raw[0].size(), id, reason, sizeof reason));
  EXPECT_STREQ(reason, "already in pool");
  EXPECT_EQ(hash_hex(id), r.ids[0]);

  /* Scan and txids agree, and txids come in bucket order. */
  std::vector<std::pair<std::string, bytes>> seen;
  mempool_scan(sum_entries, &seen);
  ASSERT_EQ(seen.size(), 5u);
  uint8_t ids[8][32];
  ASSERT_EQ(mempool_txids(ids, 8), 5);
  // The second argument is the room in the array: the result is capped by it and not by the number
  // of entries.
  EXPECT_EQ(mempool_txids(ids, 3), 3);
  EXPECT_EQ(mempool_txids(ids, 0), 0);
  // Fetched again with full room, so the comparison below works on one complete list.
  ASSERT_EQ(mempool_txids(ids, 8), 5);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(hash_hex(ids[i]), seen[i].first);
    if (i) {
      // Equal buckets are allowed, since two txids may hash to the same one.
      EXPECT_LE(mempool_txid_bucket(ids[i - 1]), mempool_txid_bucket(ids[i]));
    }
  }

  /* The sync run connects the block: every transaction leaves. */
  auto block = fixture_bytes("chain/block-371337-auxpow.hex");
  idx_block_info info;
  ASSERT_TRUE(idx_parse_block(block.data(), block.size(), &info, confirm_tx, nullptr));
  EXPECT_EQ(mempool_count(), 0);
  EXPECT_EQ(mempool_bytes(), 0u);
  /* Gone from the pool, still remembered as seen. */
  uint8_t first[32];
  ASSERT_TRUE(idx_hex_to_hash(r.ids[0].c_str(), first));
  EXPECT_FALSE(mempool_has(first));
  EXPECT_TRUE(mempool_seen(first));
  // A non-zero start shows that a failed lookup also sets the length to zero.
  size_t len = 99;
  EXPECT_EQ(mempool_get_copy(first, &len), nullptr);
  EXPECT_EQ(len, 0u);
}

TEST_F(MempoolTest, DoubleSpendsAndConfirmations) {
  bytes a = ser(base_tx(1));                                            /* spends P1 */
  // The base input is prev_id(1), so this one transaction conflicts with both a and c.
  bytes b = edited([](tx_parts &t) { t.ins.push_back({prev_id(2), 0, {}}); }); /* P1 and P2 */
  bytes c = ser(base_tx(2));                                            /* P2 */
  char reason[128];
  uint8_t id[32];
  ASSERT_TRUE(mempool_accept(a.data(), a.size(), id, reason, sizeof reason));
  EXPECT_FALSE(mempool_accept(b.data(), b.size(), id, reason, sizeof reason));
  EXPECT_STREQ(reason, "conflicting input (double-spend)");
  EXPECT_EQ(memcmp(id, txid_of(b).data(), 32), 0) << "the txid is given before the pool refuses";
  // A refused double spend is still noted as seen. That does not bar it later: the same bytes are
  // accepted once a has left.
  EXPECT_TRUE(mempool_seen(txid_of(b).data()));
  EXPECT_FALSE(mempool_has(txid_of(b).data()));

  /* An unknown confirmation without a transaction changes nothing. */
  mempool_on_confirmed_tx(txid_of(c).data(), nullptr);
  EXPECT_EQ(mempool_count(), 1);

  /* a confirms: it leaves, and b is no longer a double spend. */
  idx_tx ta;
  ASSERT_TRUE(idx_tx_parse(a.data(), a.size(), &ta));
  // The confirmation removes the entry and also releases its claim on P1, which b needs.
  mempool_on_confirmed_tx(ta.txid, &ta);
  EXPECT_FALSE(mempool_has(txid_of(a).data()));
  ASSERT_TRUE(mempool_accept(b.data(), b.size(), nullptr, reason, sizeof reason)) << reason;

  /* c confirms without ever being pooled: b, spending P2 too, is now a
  ** double spend of the chain and leaves with it. */
  idx_tx tc;
  ASSERT_TRUE(idx_tx_parse(c.data(), c.size(), &tc));
  // The txid of c is not in the pool, so only its inputs can lead to b. This is why the parsed
  // transaction matters in a confirmation.
  mempool_on_confirmed_tx(tc.txid, &tc);
  EXPECT_EQ(mempool_count(), 0);

  /* Without the parsed transaction only the txid's own entry leaves. */
  ASSERT_TRUE(mempool_accept(b.data(), b.size(), nullptr, nullptr, 0));
  ASSERT_TRUE(mempool_accept(ser(base_tx(3)).data(), 85, nullptr, nullptr, 0));
  // The pool has just taken b again although c spent P2, so it keeps no record of outpoints spent
  // by confirmed transactions. With a null transaction only b goes, and the unrelated third entry
  // stays.
  mempool_on_confirmed_tx(txid_of(b).data(), nullptr);
  EXPECT_EQ(mempool_count(), 1);
  EXPECT_TRUE(mempool_has(txid_of(ser(base_tx(3))).data()));
}

TEST_F(MempoolTest, RefusalsAreRememberedWhenTheyParse) {
  const struct {
    const char *name;
    bytes raw;
    // Says whether the txid must be remembered: 1 when the bytes parse, even if policy refuses
    // them, and 0 when they don't.
    int seen;
  } CASES[] = {
      {"dust", edited([](tx_parts &t) { t.outs[0].value = 1; }), 1},
      {"too small but parses", edited([](tx_parts &t) { t.outs = {{0, {}}}; }), 1},
      {"too large but parses", edited([](tx_parts &t) { t.outs.assign(3000, out_parts{1000000, p2pkh()}); }), 1},
      {"trailing byte", [] { bytes b = ser(base_tx(7)); b.push_back(0); return b; }(), 0},
  };
  for (const auto &c : CASES) {
    bytes exact = c.raw;
    // The one unseen case is a valid transaction plus one byte. Removing that byte gives the txid
    // to look for, as txid_of cannot parse the bytes offered.
    if (!c.seen) exact.pop_back();
    std::array<uint8_t, 32> real = txid_of(exact);
    uint8_t id[32];
    // A non-zero fill proves that the call clears the output. Policy refusals clear it, whereas
    // pool refusals such as a double spend leave the txid in it.
    memset(id, 0x77, sizeof id);
    char reason[128] = "";
    EXPECT_FALSE(mempool_accept(c.raw.data(), c.raw.size(), id, reason, sizeof reason)) << c.name;
    EXPECT_NE(reason[0], '\0') << c.name;
    static const uint8_t ZERO[32] = {0};
    EXPECT_EQ(memcmp(id, ZERO, 32), 0) << c.name << ": the txid output is cleared";
    EXPECT_EQ(mempool_seen(real.data()), c.seen) << c.name;
    EXPECT_FALSE(mempool_has(real.data())) << c.name;
  }
  EXPECT_EQ(mempool_count(), 0);
}

TEST_F(MempoolTest, SeenRingForgetsTheOldestFirst) {
  // A tag other than the default keeps these ids apart from the ones used as previous outputs.
  auto id = [](uint32_t n) { return prev_id(n, 0x5e); };
  mempool_note_seen(id(0).data());
  // If a repeat took a slot, these ten would push id 0 out before the ring had filled with
  // different ids.
  for (int i = 0; i < 10; i++) mempool_note_seen(id(0).data()); /* present: takes no new slot */
  // Ids 0 to MEMPOOL_SEEN_RING - 1 now fill the ring exactly, so the next new id must displace the
  // oldest, id 0.
  for (uint32_t n = 1; n < MEMPOOL_SEEN_RING; n++) mempool_note_seen(id(n).data());
  EXPECT_TRUE(mempool_seen(id(0).data()));
  mempool_note_seen(id(MEMPOOL_SEEN_RING).data());
  EXPECT_FALSE(mempool_seen(id(0).data()));
  EXPECT_TRUE(mempool_seen(id(1).data()));
  EXPECT_TRUE(mempool_seen(id(MEMPOOL_SEEN_RING).data()));
  /* Wrap around a second time: the ring index stays consistent. */
  for (uint32_t n = MEMPOOL_SEEN_RING + 1; n <= 3 * MEMPOOL_SEEN_RING; n++) mempool_note_seen(id(n).data());
  // After ids up to 3 * MEMPOOL_SEEN_RING the ring holds the last MEMPOOL_SEEN_RING of them, so
  // the oldest one left is 2 * MEMPOOL_SEEN_RING + 1.
  EXPECT_FALSE(mempool_seen(id(2 * MEMPOOL_SEEN_RING).data()));
  EXPECT_TRUE(mempool_seen(id(2 * MEMPOOL_SEEN_RING + 1).data()));
  EXPECT_TRUE(mempool_seen(id(3 * MEMPOOL_SEEN_RING).data()));
  mempool_reset();
  EXPECT_FALSE(mempool_seen(id(3 * MEMPOOL_SEEN_RING).data()));
}

TEST_F(MempoolTest, EvictionTable) {
  const struct {
    const char *name;
    // A plain function pointer suffices because the lambdas capture nothing. Each n must give a
    // transaction with its own outpoint, or filling the pool would fail as a double spend.
    bytes (*make)(uint32_t n);
    int fill; /* entries that fit before the next admission must evict */
  } CASES[] = {
      {"by count", [](uint32_t n) { return ser(base_tx(n)); }, MEMPOOL_MAX_ENTRIES},
      /* 671 transactions of 99,979 bytes fit in 64 MiB; a 672nd does not. */
      {"by bytes", [](uint32_t n) { return sized_tx(99979, n); }, 671},
  };
  for (const auto &c : CASES) {
    // Both cases run within one test, so the fixture's reset does not separate them.
    mempool_reset();
    std::vector<std::array<uint8_t, 32>> ids;
    for (int i = 0; i < c.fill; i++) {
      bytes raw = c.make((uint32_t)i + 1);
      ASSERT_TRUE(mempool_accept(raw.data(), raw.size(), nullptr, nullptr, 0)) << c.name << " " << i;
      // Only the two oldest txids are needed: the first must be evicted and the second must
      // survive.
      if (i < 2) ids.push_back(txid_of(raw));
    }
    EXPECT_EQ(mempool_count(), c.fill) << c.name;
    /* A refused transaction evicts nothing, even when the pool is full. */
    tx_parts ds = base_tx(999999);
    // prev_id(1) is the outpoint of the oldest entry. This makes the transaction a double spend
    // now and acceptable once that entry has been evicted.
    ds.ins.push_back({prev_id(1), 0, {}});
    bytes double_spend = ser(ds);
    char reason[128];
    EXPECT_FALSE(mempool_accept(double_spend.data(), double_spend.size(), nullptr, reason, sizeof reason));
    EXPECT_STREQ(reason, "conflicting input (double-spend)");
    EXPECT_EQ(mempool_count(), c.fill) << c.name;
    EXPECT_TRUE(mempool_has(ids[0].data())) << c.name;

    bytes next = c.make((uint32_t)c.fill + 1);
    ASSERT_TRUE(mempool_accept(next.data(), next.size(), nullptr, reason, sizeof reason)) << reason;
    // One entry leaves for one that enters. By bytes, 671 * 99979 = 67085909 leaves 22955 free of
    // 67108864, so evicting a single entry of equal size is enough.
    EXPECT_EQ(mempool_count(), c.fill) << c.name;
    EXPECT_FALSE(mempool_has(ids[0].data())) << c.name << ": the oldest leaves first";
    EXPECT_TRUE(mempool_has(ids[1].data())) << c.name;
    EXPECT_TRUE(mempool_has(txid_of(next).data())) << c.name;
    EXPECT_LE(mempool_bytes(), (size_t)MEMPOOL_MAX_BYTES) << c.name;
    /* The evicted entry's outpoint is free again. */
    EXPECT_TRUE(mempool_accept(double_spend.data(), double_spend.size(), nullptr, reason, sizeof reason)) << reason;
  }
}

TEST_F(MempoolTest, SweepRemovesOnlyEntriesPastThreeDays) {
  // The clock is read before and after the admissions, so each entry's time lies between the two
  // even if a second ticks over. The sweep takes the current time as an argument, so no waiting is
  // needed.
  int64_t before = (int64_t)time(nullptr);
  for (uint32_t n = 1; n <= 3; n++) ASSERT_TRUE(mempool_accept(ser(base_tx(n)).data(), 85, nullptr, nullptr, 0));
  int64_t after = (int64_t)time(nullptr);
  /* Every entry was accepted at `before` or later: none is older than this. */
  EXPECT_EQ(mempool_sweep(before + MEMPOOL_MAX_AGE), 0);
  EXPECT_EQ(mempool_count(), 3);
  // One second past the limit for the latest possible admission time, so all three are too old.
  // Together with the sweep above, this pins the limit as exclusive: an entry exactly
  // MEMPOOL_MAX_AGE old stays.
  EXPECT_EQ(mempool_sweep(after + MEMPOOL_MAX_AGE + 1), 3);
  EXPECT_EQ(mempool_count(), 0);
  EXPECT_EQ(mempool_bytes(), 0u);
  /* Their outpoints are free again. */
  EXPECT_TRUE(mempool_accept(ser(base_tx(1)).data(), 85, nullptr, nullptr, 0));
}

/* Acceptors race on shared outpoints while a confirmer removes and a
** scanner reads; afterwards the indexes and totals must still agree. */
TEST_F(MempoolTest, ConcurrentAcceptConfirmScan) {
  // The 2 * 1500 transactions contain 300 conflicting pairs, so at most 2 * 1500 - 300 = 2700 can
  // be pooled at once.
  enum { PER_THREAD = 1500, SHARED = 300 };
  std::vector<bytes> pool_a, pool_b;
  for (uint32_t i = 0; i < PER_THREAD; i++) {
    /* Each thread spends its own outpoints, and both spend the shared
    ** ones with different transactions: one of each pair must lose. */
    uint32_t own_a = 1000000 + i, own_b = 2000000 + i;
    tx_parts ta = base_tx(own_a), tb = base_tx(own_b);
    // Shared outpoints use n from 0 to 299, far from the own ranges at 1000000 and 2000000, so the
    // only conflicts are the intended pairs.
    if (i < SHARED) ta.ins.push_back({prev_id(i), 0, {}}), tb.ins.push_back({prev_id(i), 0, {}});
    pool_a.push_back(ser(ta));
    pool_b.push_back(ser(tb));
  }
  std::atomic<int> ready{0}, done{0}, accepted{0};
  auto start = [&] {
    // Each thread counts itself in and spins until all four have, so that they overlap instead of
    // running one after another. The 4 must match the number of threads started below.
    ready++;
    while (ready.load() < 4) std::this_thread::yield();
  };
  auto acceptor = [&](const std::vector<bytes> *txs) {
    start();
    // The second pass offers everything again, which covers entries still pooled, entries
    // confirmed or swept meanwhile, and losers of a pair whose rival has gone.
    for (int pass = 0; pass < 2; pass++)
      for (const bytes &raw : *txs) {
        char reason[128];
        if (mempool_accept(raw.data(), raw.size(), nullptr, reason, sizeof reason)) {
          accepted++;
        } else if (strcmp(reason, "already in pool") != 0) {
          // Besides "already in pool" this is the only refusal allowed, since all the transactions
          // meet the relay policy.
          EXPECT_STREQ(reason, "conflicting input (double-spend)");
        }
      }
    // The confirmer and the scanner loop until this reaches two, so both acceptors have to get
    // here or the joins would never return.
    done++;
  };
  auto confirmer = [&] {
    start();
    // 7 and 1500 share no factor, so the steps visit every index before repeating, in an order
    // unlike that of the acceptors.
    for (uint32_t i = 0; done.load() < 2; i = (i + 7) % PER_THREAD) {
      const bytes &raw = pool_a[i];
      idx_tx tx;
      // Odd indexes pass the parsed transaction, which also removes a rival spending the same
      // shared outpoint; even ones remove by txid alone. Both removal paths thus race with the
      // acceptors.
      if (idx_tx_parse(raw.data(), raw.size(), &tx)) mempool_on_confirmed_tx(tx.txid, (i & 1) ? &tx : nullptr);
    }
  };
  auto scanner = [&] {
    start();
    for (int round = 1; done.load() < 2; round++) {
      std::vector<std::pair<std::string, bytes>> seen;
      mempool_scan(sum_entries, &seen);
      uint8_t ids[64][32];
      int n = mempool_txids(ids, 64);
      // The answer is ignored: the call is there to read the seen ring while the other threads
      // write to it.
      for (int i = 0; i < n; i++) mempool_seen(ids[i]);
      /* Never more entries than distinct transactions were offered. */
      EXPECT_LE(mempool_count(), 2 * PER_THREAD - SHARED);
      /* Now and then a sweep as if three days had passed empties the pool. */
      int64_t now = (int64_t)time(nullptr);
      // In the other rounds the entries are only moments old, so the sweep runs but finds nothing
      // to remove.
      mempool_sweep(round % 50 == 0 ? now + MEMPOOL_MAX_AGE + 1 : now);
    }
  };
  // The vectors are complete before the threads start and are only read afterwards, so sharing
  // them needs no lock.
  std::thread t1(acceptor, &pool_a), t2(acceptor, &pool_b), t3(confirmer), t4(scanner);
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  // The 2 * 1200 transactions without a shared outpoint are each accepted at least once, and so is
  // at least one of each of the 300 pairs: 2400 + 300 = 2700. Removal and a second offer can raise
  // the count, hence no upper bound.
  EXPECT_GE(accepted.load(), 2 * PER_THREAD - SHARED);

  std::vector<std::pair<std::string, bytes>> entries;
  mempool_scan(sum_entries, &entries);
  EXPECT_EQ((int)entries.size(), mempool_count());
  size_t bytes_total = 0;
  std::set<std::string> outpoints;
  for (const auto &e : entries) {
    bytes_total += e.second.size();
    // Looks the entry up by a txid recomputed from its bytes, so the scan and the txid index have
    // to agree.
    EXPECT_TRUE(mempool_has(txid_of(e.second).data()));
    idx_tx tx;
    ASSERT_TRUE(idx_tx_parse(e.second.data(), e.second.size(), &tx));
    for (int i = 0; i < tx.n_inputs; i++) {
      std::string op = to_hex(tx.inputs[i].prev_txid, 32) + ":" + std::to_string(tx.inputs[i].prev_index);
      // The set spans all the entries, so a failed insert means the race let two transactions
      // claim one outpoint.
      EXPECT_TRUE(outpoints.insert(op).second) << "two entries spend " << op;
    }
  }
  // The running byte total must match the entries left after all the accepting, confirming and
  // sweeping; a missed or doubled adjustment would show here.
  EXPECT_EQ(bytes_total, mempool_bytes());
}

}  // namespace
