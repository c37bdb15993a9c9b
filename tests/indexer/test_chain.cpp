/* Block and transaction parsing against real Dogecoin mainnet blocks. */
#include <gtest/gtest.h>

#include <cstring>

#include "core/chain.h"
#include "core/sha256.h"
#include "tests/support/fixtures.h"

// Feeds block and transaction bytes to the parser and compares the parsed fields, the Merkle
// verdict and the accept or refuse result. Stored mainnet blocks give known answers; split() and
// join() take one apart and rebuild it with its transactions in another order, and make_tx()
// builds small transactions with chosen counts. Two results stay distinct throughout:
// idx_parse_block returns false for bytes it cannot parse, while a block that parses but whose
// transactions do not match the header's root returns true with merkle_ok 0. The last tests cover
// output scripts: which ones pay a 20-byte hash and which carry data.
struct block_case {
  const char *file;
  const char *hash;
  uint32_t n_tx;
  int64_t coinbase_value;
  std::vector<const char *> txids;
};

// Hashes are written the way hash_hex prints them, and txids stand in block order. Values are in
// hundred-millionths of a coin: 8800000000 is 88 coins.
static const block_case BLOCKS[] = {
    {"chain/block-000000-genesis.hex", "1a91e3dace36e2be3bf030a65679fe821aa1d6ef92e7c9902eb318182c355691", 1,
     8800000000, {"5b2a3f53f605d62c53e62932dac6925e3d74afa5a4b459745c36d42d0ed26a69"}},
    {"chain/block-000001.hex", "82bc68038f6034c0596b6e313729793a887fded6e92a31fbdf70863f89d9bea2", 1,
     6841600000000, {"5f7e779f7600f54e528686e91d5891f3ae226ee907f461692519e549105f521c"}},
    {"chain/block-371337-auxpow.hex", "60323982f9c5ff1b5a954eac9dc1269352835f47c2c5222691d80f0d50dcf053", 6,
     6250200000000,
     {"4547b14bc16db4184fa9f141d645627430dd3dfa662d0e6f418fba497091da75",
      "a965dba2ed06827ed9a24f0568ec05b73c431bc7f0fb6913b144e62db7faa519",
      "5e3ab18cb7ba3abc44e62fb3a43d4c8168d00cf0a2e0f8dbeb2636bb9a212d12",
      "f022935ac7c4c734bd2c9c6a780f8e7280352de8bd358d760d0645b7fe734a93",
      "ec063cc8025f9f30a6ed40fc8b1fe63b0cbd2ea2c62664eb26b365e6243828ca",
      "02c16e3389320da3e77686d39773dda65a1ecdf98a2ef9cfb938c9f4b58f7a40"}},
};

// The index must equal the number of ids gathered so far, which proves that the parser reports
// transactions from 0 upwards without gaps or repeats.
static void collect_txid(void *ctx, const idx_tx *tx, uint32_t index) {
  auto *ids = (std::vector<std::string> *)ctx;
  EXPECT_EQ(index, ids->size());
  ids->push_back(hash_hex(tx->txid));
}

TEST(Block, RealMainnetBlocks) {
  for (const block_case &c : BLOCKS) {
    auto raw = fixture_bytes(c.file);
    ASSERT_FALSE(raw.empty()) << c.file;
    idx_block_info info;
    std::vector<std::string> ids;
    ASSERT_TRUE(idx_parse_block(raw.data(), raw.size(), &info, collect_txid, &ids)) << c.file;
    EXPECT_EQ(hash_hex(info.hash), c.hash);
    EXPECT_EQ(info.n_tx, c.n_tx);
    EXPECT_EQ(info.coinbase_value, c.coinbase_value);
    EXPECT_EQ(info.merkle_ok, 1) << c.file;
    // Must stop the test on a mismatch: the loop below indexes c.txids by the size of ids and
    // would read past its end.
    ASSERT_EQ(ids.size(), c.txids.size());
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], c.txids[i]);
  }
}

/* Every proper prefix of a real block is refused, without leaks or overreads. */
TEST(Block, EveryTruncationFails) {
  // Lengths run from 0 to one byte short of the block. At length 0 the vector's data() may be
  // null, so the parser has to cope with a null pointer and no bytes.
  for (const block_case &c : BLOCKS) {
    auto raw = fixture_bytes(c.file);
    for (size_t len = 0; len < raw.size(); len++) {
      std::vector<uint8_t> cut(raw.begin(), raw.begin() + len); /* exact-size heap copy */
      idx_block_info info;
      EXPECT_FALSE(idx_parse_block(cut.data(), cut.size(), &info, nullptr, nullptr)) << c.file << " @" << len;
    }
  }
}

TEST(Block, AuxPowHeaderAndOddMerkleLevel) {
  auto raw = fixture_bytes("chain/block-371337-auxpow.hex");
  idx_block_info info;
  ASSERT_TRUE(idx_parse_block(raw.data(), raw.size(), &info, nullptr, nullptr));
  EXPECT_TRUE(info.version & IDX_VERSION_AUXPOW);
  EXPECT_EQ(info.bits, 0x1b364184u);
  EXPECT_EQ(info.time, 1410464577u);
  /* Six leaves: the middle level has three nodes, its last paired with itself. */
  EXPECT_EQ(info.merkle_ok, 1);
}

/* Splits a block into its header with any AuxPoW proof, and its transactions. */
struct split_block {
  // Ends just before the transaction count, which is left out because join() writes a new one.
  std::vector<uint8_t> head;
  std::vector<std::vector<uint8_t>> txs;
};

// Copies the bytes out, so the split block does not depend on the parser's record after the
// callback returns.
static void keep_raw(void *ctx, const idx_tx *tx, uint32_t) {
  ((split_block *)ctx)->txs.emplace_back(tx->raw, tx->raw + tx->raw_len);
}

// Works in two passes: the parser yields the version and the transactions, then a cursor starting
// at byte 80 steps over the proof to find where the head ends. The cursor's offset counts from
// byte 80, hence 80 + c.off; without a proof it stays 0 and the head is the bare 80-byte header.
static split_block split(const std::vector<uint8_t> &raw) {
  split_block s;
  idx_block_info info;
  EXPECT_TRUE(idx_parse_block(raw.data(), raw.size(), &info, keep_raw, &s));
  cur c = cur_make(raw.data() + 80, raw.size() - 80);
  if (info.version & IDX_VERSION_AUXPOW) {
    EXPECT_TRUE(idx_skip_auxpow(&c));
  }
  s.head.assign(raw.begin(), raw.begin() + 80 + c.off);
  return s;
}

// The order holds indexes into s.txs, which must be in range; they may repeat or be left out. The
// count written is the length of the order, so eight entries over six transactions make a block of
// eight.
static std::vector<uint8_t> join(const split_block &s, const std::vector<int> &order) {
  std::vector<uint8_t> out = s.head;
  vec_cs(&out, order.size());
  for (int i : order) vec_bytes(&out, s.txs[i].data(), s.txs[i].size());
  return out;
}

TEST(Block, MutatedTreeWithSameRootIsRefused) {
  split_block s = split(fixture_bytes("chain/block-371337-auxpow.hex"));
  ASSERT_EQ(s.txs.size(), 6u);
  idx_block_info info;
  auto honest = join(s, {0, 1, 2, 3, 4, 5});
  // The untouched order has to pass first, so that the later verdicts come from the changed order
  // and not from the rebuilding.
  ASSERT_TRUE(idx_parse_block(honest.data(), honest.size(), &info, nullptr, nullptr));
  EXPECT_EQ(info.merkle_ok, 1);
  /* Repeating the last two leaves gives the same root (CVE-2012-2459 shape). */
  auto mutated = join(s, {0, 1, 2, 3, 4, 5, 4, 5});
  // Six leaves give nodes 01, 23, 45, and the odd 45 is paired with itself. Eight leaves give 01,
  // 23, 45, 45, the same next level and so the same root. Comparing roots cannot tell them apart;
  // the parser has to notice the repeated pair itself.
  ASSERT_TRUE(idx_parse_block(mutated.data(), mutated.size(), &info, nullptr, nullptr));
  EXPECT_EQ(info.n_tx, 8u);
  EXPECT_EQ(info.merkle_ok, 0);
  // Swapping leaves 1 and 2 changes the first two nodes and so the root: this is the plain
  // mismatch, unlike the repeated pair above.
  auto reordered = join(s, {0, 2, 1, 3, 4, 5});
  ASSERT_TRUE(idx_parse_block(reordered.data(), reordered.size(), &info, nullptr, nullptr));
  EXPECT_EQ(info.merkle_ok, 0);
}

TEST(Block, SingleTransactionRootAndTrailingBytes) {
  auto raw = fixture_bytes("chain/block-000000-genesis.hex");
  idx_block_info info;
  std::vector<uint8_t> b = raw;
  b.push_back(0x00); /* bytes after the last transaction are not checked */
  ASSERT_TRUE(idx_parse_block(b.data(), b.size(), &info, nullptr, nullptr));
  EXPECT_EQ(info.merkle_ok, 1);
  // The root starts at byte 36, after the 4-byte version and the 32-byte previous hash. With one
  // transaction the root is its txid, so one flipped bit is enough.
  b[36] ^= 1; /* header merkle root no longer the coinbase txid */
  ASSERT_TRUE(idx_parse_block(b.data(), b.size(), &info, nullptr, nullptr));
  EXPECT_EQ(info.merkle_ok, 0);

  /* Zero transactions parse with merkle_ok 0. */
  std::vector<uint8_t> empty(raw.begin(), raw.begin() + 80);
  empty.push_back(0);
  ASSERT_TRUE(idx_parse_block(empty.data(), empty.size(), &info, nullptr, nullptr));
  EXPECT_EQ(info.n_tx, 0u);
  EXPECT_EQ(info.merkle_ok, 0);
}

/* A hostile count is refused before anything is allocated for it. */
TEST(Block, HostileCountsAreRefused) {
  auto raw = fixture_bytes("chain/block-000001.hex");
  std::vector<uint8_t> b(raw.begin(), raw.begin() + 80);
  // 0xfe announces a four-byte little-endian count: 40 42 0f 00 is 0x000f4240. The 200 bytes that
  // follow could not hold that many transactions.
  for (uint8_t byte : {0xfe, 0x40, 0x42, 0x0f, 0x00}) b.push_back(byte); /* 1,000,000 */
  b.resize(b.size() + 200, 0);
  idx_block_info info;
  EXPECT_FALSE(idx_parse_block(b.data(), b.size(), &info, nullptr, nullptr));

  /* A transaction declaring 100,000 inputs in 60 bytes. */
  std::vector<uint8_t> tx = {1, 0, 0, 0, 0xfe, 0xa0, 0x86, 0x01, 0x00};
  // An input takes at least 41 bytes (36 for the outpoint, 1 for the script length, 4 for the
  // sequence), so 100,000 need over 4 MB, while 51 bytes remain after the count.
  tx.resize(60, 0);
  idx_tx t;
  EXPECT_FALSE(idx_tx_parse(tx.data(), tx.size(), &t));
  // A refused parse leaves an empty record on its inline arrays, not one with a count that its
  // arrays do not back.
  EXPECT_EQ(t.n_inputs, 0);
  EXPECT_EQ(t.inputs, t.inline_inputs);
}

// Counts are written as single bytes, so they must stay below 253, where the longer count forms
// begin. An input takes 43 bytes and an output 10: make_tx(1, 1) is 4 + 1 + 43 + 1 + 10 + 4 = 63
// bytes without the witness form.
static std::vector<uint8_t> make_tx(int n_in, int n_out, bool witness_marker = false) {
  std::vector<uint8_t> t = {1, 0, 0, 0};
  // A reader that does not know the witness form takes the 0x00 for an input count of zero.
  if (witness_marker) t.insert(t.end(), {0x00, 0x01});
  t.push_back((uint8_t)n_in);
  for (int i = 0; i < n_in; i++) {
    // The previous txid starts with the input's own number, so a parser that steps wrongly from
    // one input to the next shows up in prev_txid and prev_index.
    for (int k = 0; k < 32; k++) t.push_back((uint8_t)(i + k));
    t.insert(t.end(), {(uint8_t)i, 0, 0, 0});
    t.insert(t.end(), {2, 0x51, 0x52});
    t.insert(t.end(), {0xff, 0xff, 0xff, 0xff});
  }
  t.push_back((uint8_t)n_out);
  for (int i = 0; i < n_out; i++) {
    t.insert(t.end(), {(uint8_t)(i + 1), 0, 0, 0, 0, 0, 0, 0});
    t.insert(t.end(), {1, 0x6a});
  }
  // One stack per input, holding a single two-byte item, placed between the outputs and the lock
  // time.
  if (witness_marker)
    for (int i = 0; i < n_in; i++) t.insert(t.end(), {1, 2, 0xaa, 0xbb});
  t.insert(t.end(), {0, 0, 0, 0});
  return t;
}

TEST(Tx, InlineAndHeapArraysAndReuse) {
  idx_tx tx;
  // One more than the 8 inputs and 16 outputs that fit inline, so both arrays must move to the
  // heap.
  auto big = make_tx(9, 17);
  ASSERT_TRUE(idx_tx_parse(big.data(), big.size(), &tx));
  EXPECT_EQ(tx.n_inputs, 9);
  EXPECT_EQ(tx.n_outputs, 17);
  EXPECT_NE(tx.inputs, tx.inline_inputs);
  EXPECT_NE(tx.outputs, tx.inline_outputs);
  EXPECT_EQ(tx.inputs[8].prev_index, 8);
  EXPECT_EQ(tx.inputs[8].prev_txid[0], 8);
  EXPECT_EQ(tx.outputs[16].value, 17);
  EXPECT_EQ(tx.outputs[16].index, 16);
  EXPECT_EQ(tx.raw_len, big.size());
  uint8_t id[32];
  idx_sha256d(big.data(), big.size(), id);
  EXPECT_EQ(0, memcmp(id, tx.txid, 32));

  idx_tx_free(&tx);
  EXPECT_EQ(tx.inputs, tx.inline_inputs);
  EXPECT_EQ(tx.cap_inputs, 8);
  EXPECT_EQ(tx.cap_outputs, 16);
  // Exactly the inline capacity, which must still not go to the heap.
  auto small = make_tx(8, 16);
  ASSERT_TRUE(idx_tx_parse(small.data(), small.size(), &tx));
  EXPECT_EQ(tx.inputs, tx.inline_inputs);
  EXPECT_EQ(tx.outputs, tx.inline_outputs);
  /* Reparsing a big one into a used record must not leak the old arrays. */
  ASSERT_TRUE(idx_tx_parse(big.data(), big.size(), &tx));
  // The parse before this one started from inline arrays; this one finds heap arrays already in
  // the record.
  ASSERT_TRUE(idx_tx_parse(big.data(), big.size(), &tx));
}

TEST(Tx, ExactLengthWitnessAndZeroInputs) {
  idx_tx tx;
  auto t = make_tx(1, 1);
  ASSERT_TRUE(idx_tx_parse(t.data(), t.size(), &tx));
  auto extra = t;
  extra.push_back(0);
  // A lone transaction must fill its buffer exactly, whereas a block tolerates bytes after its
  // last transaction.
  EXPECT_FALSE(idx_tx_parse(extra.data(), extra.size(), &tx));
  // The record held one input from the successful parse above; the failure must clear it.
  EXPECT_EQ(tx.n_inputs, 0);
  auto wit = make_tx(1, 1, true);
  EXPECT_FALSE(idx_tx_parse(wit.data(), wit.size(), &tx));
  auto none = make_tx(0, 1);
  EXPECT_FALSE(idx_tx_parse(none.data(), none.size(), &tx));
  auto no_outputs = make_tx(1, 0);
  EXPECT_TRUE(idx_tx_parse(no_outputs.data(), no_outputs.size(), &tx));
  for (size_t len = 0; len < t.size(); len++) EXPECT_FALSE(idx_tx_parse(t.data(), len, &tx)) << len;
}

/* A merge-mined block whose parent coinbase is in witness form parses; the
** same form is refused for the block's own transactions. */
TEST(Block, WitnessParentCoinbaseInAuxPow) {
  auto genesis = fixture_bytes("chain/block-000000-genesis.hex");
  split_block g = split(genesis);
  std::vector<uint8_t> b(genesis.begin(), genesis.begin() + 80);
  // The version is little-endian, so byte 1 carries the 0x100 bit that announces a proof. The root
  // field is untouched, so the genesis coinbase still matches it.
  b[1] |= 0x01; /* version 0x101 */
  // Nothing states the length of the parent coinbase: the parser has to read through its witness
  // data to find where the parent block hash begins.
  auto parent_cb = make_tx(1, 2, true);
  b.insert(b.end(), parent_cb.begin(), parent_cb.end());
  b.resize(b.size() + 32, 0x11);                  /* parent block hash */
  b.insert(b.end(), {1});                          /* coinbase branch: one hash */
  b.resize(b.size() + 32, 0x22);
  b.insert(b.end(), {0, 0, 0, 0});
  b.insert(b.end(), {0, 0, 0, 0, 0});              /* chain branch: empty, index 0 */
  b.resize(b.size() + 80, 0x33);                   /* parent header */
  b.push_back(1);
  b.insert(b.end(), g.txs[0].begin(), g.txs[0].end());
  idx_block_info info;
  ASSERT_TRUE(idx_parse_block(b.data(), b.size(), &info, nullptr, nullptr));
  EXPECT_EQ(info.n_tx, 1u);
  EXPECT_EQ(info.merkle_ok, 1);

  /* A branch longer than 64 hashes is refused. */
  std::vector<uint8_t> long_branch(b.begin(), b.begin() + 80 + parent_cb.size() + 32);
  long_branch.push_back(65);
  // The zeros supply everything the 65 hashes call for: 4 index bytes, an empty chain branch, the
  // parent header and a transaction count of 0, which would parse. The length limit is therefore
  // the one reason left to refuse.
  long_branch.resize(long_branch.size() + 65 * 32 + 4 + 5 + 80 + 1 + g.txs[0].size(), 0);
  EXPECT_FALSE(idx_parse_block(long_branch.data(), long_branch.size(), &info, nullptr, nullptr));

  auto wit_tx = make_tx(1, 1, true);
  // The plain genesis version announces no proof, so the witness bytes are read as the block's own
  // transaction.
  std::vector<uint8_t> own(genesis.begin(), genesis.begin() + 80);
  own.push_back(1);
  own.insert(own.end(), wit_tx.begin(), wit_tx.end());
  EXPECT_FALSE(idx_parse_block(own.data(), own.size(), &info, nullptr, nullptr));
}

TEST(Script, Payees) {
  struct { std::string script; int ok, type; } cases[] = {
      {"76a914" + std::string(40, 'a') + "88ac", 1, 0},
      {"a914" + std::string(40, 'b') + "87", 1, 1},
      {"76a914" + std::string(40, 'a') + "88ad", 0, 0},
      {"76a914" + std::string(40, 'a') + "88", 0, 0},
      {"a914" + std::string(40, 'b') + "88", 0, 0},
      {"21" + std::string(66, 'c') + "ac", 0, 0}, /* bare public key */
      {"", 0, 0},
  };
  for (auto &c : cases) {
    auto s = hex_bytes(c.script);
    uint8_t h[20];
    int type = -1;
    EXPECT_EQ(idx_script_payee(s.data(), s.size(), h, &type), c.ok) << c.script;
    if (c.ok) {
      EXPECT_EQ(type, c.type);
      // The hash follows the opcodes in front of it: 6 hex digits (76a914) for type 0, 4 (a914)
      // for type 1. Its 40 digits are the 20 bytes.
      EXPECT_EQ(to_hex(h, 20), c.script.substr(c.type ? 4 : 6, 40));
    }
  }
}

TEST(Script, DataCarriers) {
  // Appends n filler bytes to the head whatever length the head declares, so a case can be made
  // one byte short or long.
  auto push = [](std::string head, size_t n) {
    std::vector<uint8_t> s = hex_bytes(head);
    s.resize(s.size() + n, 0x5a);
    return s;
  };
  // The shortest push form is required: a direct push up to 75 bytes, 4c up to 255, 4d from 256.
  // Lengths after 4d are little-endian, so 0c27 is 0x270c, 9996; with the 4 bytes in front the
  // script is 10,000 bytes, the largest accepted here.
  struct { std::vector<uint8_t> script; int ok; uint64_t len; } cases[] = {
      {{0x6a}, 1, 0},
      {push("6a10", 16), 1, 16},
      {push("6a4b", 75), 1, 75},
      {push("6a4c10", 16), 0, 0},   /* must use the direct push */
      {push("6a4c4c", 76), 1, 76},
      {push("6a4cff", 255), 1, 255},
      {push("6a4dff00", 255), 0, 0}, /* too short for a two-byte length */
      {push("6a4d0001", 256), 1, 256},
      {push("6a4d0c27", 9996), 1, 9996},
      {push("6a4d0d27", 9997), 0, 0},
      {push("6a10", 15), 0, 0},     /* short */
      {push("6a10", 17), 0, 0},     /* trailing byte */
      {push("6a00", 0), 0, 0},      /* OP_0 */
      {push("6a4e", 8), 0, 0},
      {push("6a0151", 1), 0, 0},    /* a second push */
      {push("6b10", 16), 0, 0},
      {{}, 0, 0},
  };
  for (auto &c : cases) {
    const uint8_t *p = nullptr;
    // Starts at a value that no case expects, so a bare 6a passes only if the parser really writes
    // 0.
    uint64_t n = 99;
    EXPECT_EQ(idx_op_return_payload(c.script.data(), c.script.size(), &p, &n), c.ok) << to_hex(c.script.data(), std::min<size_t>(c.script.size(), 4));
    if (c.ok) {
      EXPECT_EQ(n, c.len);
      // The payload is a pointer into the script, not a copy, and must run to the script's last
      // byte.
      if (n) EXPECT_EQ(p + n, c.script.data() + c.script.size());
      else EXPECT_EQ(p, nullptr);
    }
  }
}
