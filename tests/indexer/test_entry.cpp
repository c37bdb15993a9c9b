/* The command entry, the coin table, the file readers, a refused write in an
** index batch and the inspection tool. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <sqlite3.h>

#include "indexer/db.h"
#include "core/fileio.h"
#include "indexer/sync.h"
#include "names/gen/gen.h"
#include "tests/support/fixtures.h"

// Expected rows stand in the same order as COINS and are matched to it by index, so moving a coin
// in the table means moving its row here too. The last two rows carry 0 for checkpoint height,
// proof-of-work limit and chain id, while their checkpoint hash is still filled in and compared.
TEST(Coins, TableValues) {
  struct { const char *code; const char *magic; uint16_t port; const char *checkpoint; int64_t height; uint32_t pow_limit, chain_id; } rows[] = {
      {"doge", "c0c0c0c0", 22556, "edd25ca20737057ae4c9a3d5933e5353c8ca5f2c8a397a0188e279b9e4b0fdb6", 6264000, 0x1e0fffff, 98},
      {"lum", "c0a0f0e0", 33874, "cda615cf68e557b7bd452c440e19f2c28bb71dc4625ffc0540f2d37fd7fad1bb", 1119000, 0x1e0fffff, 63},
      {"testnet", "fcc1b7dc", 44556, "bb0a78264637406b6360aad926284d544d7049f45189db5664f3c4d07350559e", 0, 0, 0},
      {"regtest", "fabfb5da", 18444, "3d2160a3b5dc4a9d62e7e66a295f70313ac808440ef7400d6c0772171ce973a5", 0, 0, 0},
  };
  for (size_t i = 0; i < 4; i++) {
    const idx_coin &c = COINS[i];
    EXPECT_STREQ(c.name, rows[i].code);
    EXPECT_EQ(to_hex(c.magic, 4), rows[i].magic);
    EXPECT_EQ(c.port, rows[i].port);
    EXPECT_EQ(hash_hex(c.checkpoint_hash), rows[i].checkpoint);
    EXPECT_EQ(c.checkpoint_height, rows[i].height);
    EXPECT_EQ(c.pow_limit_bits, rows[i].pow_limit);
    EXPECT_EQ(c.chain_id, rows[i].chain_id);
    EXPECT_EQ(c.subsidy, 1000000000000);
    // Looking the port up by name has to agree with the field in the same entry, which also ties
    // each name to its own row.
    EXPECT_EQ(idx_coin_port(c.name), c.port);
  }
  // For this coin the activation height lies 11000 blocks above the checkpoint height in its row:
  // 1130000 against 1119000.
  EXPECT_EQ(COINS[IDX_COIN_LUM].activation, 1130000);
  EXPECT_EQ(COINS[IDX_COIN_LUM].checkpoint_bits, 0x196ac0dcu);
  EXPECT_EQ(COINS[IDX_COIN_DOGE].checkpoint_prev_time, 1782425922);
  EXPECT_EQ(idx_coin_port("lum"), 33874);
  // Names match by exact case, and a name the table lacks gives port 0, which a caller can tell
  // from a real port.
  EXPECT_EQ(idx_coin_port("LUM"), 0);
  EXPECT_EQ(idx_coin_port(""), 0);
  /* No seed host is built in: nothing here may reach outside loopback. */
  for (const idx_coin &c : COINS) EXPECT_EQ(c.seeds[0], nullptr);
}

TEST(Entry, UnknownVerbReturnsTwoAndPrintsNothing) {
  // Writable arrays are needed because argv holds plain char pointers, which a string literal may
  // not initialise in C++. The second verb is a known word in the wrong case and must be refused
  // like a made-up one.
  char prog[] = "lumanet-test", verb[] = "frobnicate", serve_upper[] = "SERVE";
  char *argv1[] = {prog, verb, nullptr};
  EXPECT_EQ(indexer_main(2, argv1), 2);
  char *argv2[] = {prog, serve_upper, nullptr};
  EXPECT_EQ(indexer_main(2, argv2), 2);
  // The calls above see just the return value. Running the binary shows in addition that main
  // passes the 2 on as exit status and that both streams stay empty, even with further arguments
  // after the verb.
  run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " frobnicate x y");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Entry, Globals) {
  EXPECT_STREQ(idx_sync_agent.load(), "/lumanet-indexer:0.1/");
  idx_sync_peer_agent_set("/Shibetoshi:1.14.6/");
  // Eight bytes are too few for the agent string, so the getter must cut it and still end it with
  // a NUL: seven characters, "/Shibet", plus the terminator. The setter and getter share state of
  // the process, so the value outlives this test.
  char buf[8];
  idx_sync_peer_agent_get(buf, sizeof buf);
  EXPECT_STREQ(buf, "/Shibet");
}

TEST(ReadFile, WholeFileWithNul) {
  // mkstemp writes the chosen name over the X characters, so the path has to be an array and not a
  // pointer to a literal.
  char path[] = "/tmp/lumanet-read-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The length is given by hand because strlen would stop at the NUL in the middle and count two
  // bytes instead of five.
  ASSERT_EQ(write(fd, "ab\0cd", 5), 5);
  close(fd);
  size_t len = 0;
  uint8_t *buf = read_file(path, &len);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, 5u);
  // Six bytes are compared although the length is five: the reader puts a NUL behind the content
  // and does not count it, so text callers can use the buffer as a string.
  EXPECT_EQ(0, memcmp(buf, "ab\0cd\0", 6));
  // The buffer belongs to the caller and is released with free.
  free(buf);
  unlink(path);
  // Two different failures give null: a path that no longer exists, and a directory, which can be
  // opened for reading but yields no bytes.
  EXPECT_EQ(read_file(path, &len), nullptr);
  EXPECT_EQ(read_file("/tmp", &len), nullptr);
}

/* A file is hex when it holds only hex digits and white space and an even
** number of digits; line ends of either kind and a final newline do not
** count. Anything else is raw bytes, kept whole. */
TEST(ReadFile, RawOrHexText) {
  temp_dir t;
  struct {
    // The expected bytes are written as lower-case hex. For a raw case they are the hex of the
    // text itself, line end included, so a reader that dropped the newline would be caught.
    std::string text, want_hex;
  } cases[] = {
      {"00ff10", "00ff10"},
      {"00ff10\n", "00ff10"},
      {"00ff10\r\n", "00ff10"},
      {"00 ff\r\n10\r\n", "00ff10"},
      {"\t0A\nFf\n", "0aff"},
      {"00ff1\n", to_hex((const uint8_t *)"00ff1\n", 6)},      /* odd count: raw */
      {"00fg\n", to_hex((const uint8_t *)"00fg\n", 5)},        /* not hex: raw */
      {"\n\r\n", to_hex((const uint8_t *)"\n\r\n", 3)},        /* no digit: raw */
      {std::string("\x01\x00\x02", 3), "010002"},
  };
  for (auto &c : cases) {
    std::string path = t / "f";
    // Each case reuses one path. Opening the stream truncates the file, so a short case keeps no
    // tail of a longer one, and the temporary stream closes at the end of the statement, before
    // the file is read back.
    std::ofstream(path, std::ios::binary).write(c.text.data(), (std::streamsize)c.text.size());
    std::vector<uint8_t> got;
    ASSERT_EQ(idx_read_bytes_file(path.c_str(), &got), 1) << c.text;
    EXPECT_EQ(to_hex(got.data(), got.size()), c.want_hex) << c.text;
  }
  std::vector<uint8_t> got;
  // A missing file is reported as 0, apart from the 1 that hex and raw content both return.
  EXPECT_EQ(idx_read_bytes_file((t / "absent").c_str(), &got), 0);
}

/* `index` and `lumanet-inspect` read the same block from raw bytes, from
** hex text ending in a newline and from CRLF-wrapped hex alike. */
TEST(ReadFile, IndexTakesHexWithLineEnds) {
  temp_dir t;
  auto raw = fixture_bytes("chain/block-000001.hex");
  std::string hex = to_hex(raw.data(), raw.size()), crlf;
  // Breaks the hex into lines of 64 digits, each ended by CRLF. substr clips at the end of the
  // string, so the last line may be shorter.
  for (size_t i = 0; i < hex.size(); i += 64) crlf += hex.substr(i, 64) + "\r\n";
  struct {
    const char *name;
    std::string body;
  } files[] = {{"raw.blk", std::string(raw.begin(), raw.end())}, {"lf.hex", hex + "\n"}, {"crlf.hex", crlf}};
  // The first file, the raw one, sets the reference output and hash; the two hex forms are then
  // held against it.
  std::string want_out, want_hash;
  for (auto &f : files) {
    std::string path = t / f.name;
    std::ofstream(path, std::ios::binary).write(f.body.data(), (std::streamsize)f.body.size());
    // Each form gets a database of its own, so each run starts at height 0. The path operator
    // binds tighter than +, so the joined path is built before it is appended to the command.
    run_result r = run_cmd(bin_path("indexer/lumanet-indexer") + " index " + t / (std::string(f.name) + ".db") +
                           " 0 " + path);
    EXPECT_EQ(r.status, 0) << f.name << "\n" << r.err;
    EXPECT_EQ(r.err, "") << f.name;
    EXPECT_EQ(r.out.rfind("indexed to height 0 ", 0), 0u) << f.name << "\n" << r.out;
    if (want_out.empty()) want_out = r.out;
    EXPECT_EQ(r.out, want_out) << f.name;
    run_result i = run_cmd(bin_path("tools/lumanet-inspect") + " block " + path);
    EXPECT_EQ(i.status, 0) << f.name;
    std::string hash = i.out.substr(0, i.out.find('\n'));
    if (want_hash.empty()) want_hash = hash;
    EXPECT_EQ(hash, want_hash) << f.name;
  }
  // Equal first lines alone could be equal error text or nothing at all; this shows that what was
  // compared is the hash line.
  EXPECT_EQ(want_hash.rfind("hash ", 0), 0u) << want_hash;
}

/* A row the database refuses in the middle of a batch fails the run, and
** the whole batch rolls back: nothing of it stays, the sync position
** included (a batch whose writes went unseen would commit without the
** refused row). */
TEST(IndexBatch, RefusedRowRollsBackTheBatch) {
  temp_dir t;
  std::vector<std::string> files;
  sm_chain_opts opts;
  // The lambda captures nothing, so it can be passed as a plain function pointer; the directory
  // and the list of paths reach it through ctx instead. Paths are appended in the order the blocks
  // are handed over, which is the order the command line needs.
  auto emit = [](void *ctx, int64_t height, const uint8_t *raw, size_t len) {
    auto *v = (std::pair<std::string, std::vector<std::string> *> *)ctx;
    std::string path = v->first + "/" + std::to_string(height) + ".blk";
    std::ofstream(path, std::ios::binary).write((const char *)raw, (std::streamsize)len);
    v->second->push_back(path);
    return 1;
  };
  std::pair<std::string, std::vector<std::string> *> ctx{t / "", &files};
  ASSERT_GT(sm_generate_chain(5, 40, opts, emit, &ctx, nullptr), 0u);
  // More than twelve blocks put height 8 inside the run, with blocks before it to be rolled back
  // and blocks after it that must not be reached.
  ASSERT_GT(files.size(), 12u);
  std::string db = t / "refuse.db";
  {
    // Opening the database once creates the blocks table, without which the trigger could not be
    // made. The trigger is stored in the file, so the indexer started below meets it as well.
    idx_db *d = idx_db_open(db.c_str());
    ASSERT_NE(d, nullptr);
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open. Blocks 0 to
    // 7 therefore do not vanish by themselves: the indexer has to roll them back.
    ASSERT_EQ(sqlite3_exec(d->db,
                           "CREATE TRIGGER refuse_8 BEFORE INSERT ON blocks WHEN NEW.height = 8 "
                           "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    idx_db_close(d);
  }
  std::string cmd = bin_path("indexer/lumanet-indexer") + " index " + db + " 0";
  for (const std::string &f : files) cmd += " " + f;
  run_result r = run_cmd(cmd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("block 8: index write failed: refused for the test"), std::string::npos) << r.err;
  idx_db *d = idx_db_open(db.c_str());
  ASSERT_NE(d, nullptr);
  int64_t height = -1;
  uint8_t tip[32];
  // A result of 0 means that no sync position is stored, so the next run would start from the
  // beginning.
  EXPECT_EQ(idx_db_load_sync(d, &height, tip), 0) << height;
  uint8_t hash[32];
  // Block 7 was accepted before the refused row, so its absence is what shows the rollback.
  EXPECT_EQ(idx_db_block_get(d, 7, hash), 0);
  idx_db_close(d);
}

TEST(Inspect, BlockAndTransactionThroughTheBinary) {
  std::string tool = bin_path("tools/lumanet-inspect");
  run_result r = run_cmd(tool + " block " + fixture_path("chain/block-371337-auxpow.hex"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hash 60323982f9c5ff1b5a954eac9dc1269352835f47c2c5222691d80f0d50dcf053\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("auxpow 1\n"), std::string::npos);
  EXPECT_NE(r.out.find("tx_count 6\n"), std::string::npos);
  EXPECT_NE(r.out.find("merkle_ok 1\n"), std::string::npos);
  EXPECT_NE(r.out.find("coinbase_value 6250200000000\n"), std::string::npos);
  // Transactions are numbered from 0, so number 5 is the last of the six counted above.
  EXPECT_NE(r.out.find("txid 5 02c16e3389320da3e77686d39773dda65a1ecdf98a2ef9cfb938c9f4b58f7a40\n"), std::string::npos);

  /* The genesis coinbase on its own, as a raw binary file. */
  auto block = fixture_bytes("chain/block-000000-genesis.hex");
  char path[] = "/tmp/lumanet-tx-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Byte 81 is where the first transaction starts: 80 bytes of header, then one byte for the
  // transaction count. What follows is the single transaction of the block.
  ASSERT_EQ(write(fd, block.data() + 81, block.size() - 81), (ssize_t)(block.size() - 81));
  close(fd);
  r = run_cmd(tool + " tx " + path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("txid 5b2a3f53f605d62c53e62932dac6925e3d74afa5a4b459745c36d42d0ed26a69\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("output 0 8800000000 other\n"), std::string::npos) << r.out;

  /* Bad input: non-zero exit and one line on standard error. */
  fd = open(path, O_WRONLY | O_TRUNC);
  ASSERT_EQ(write(fd, "\x01\x00\x00", 3), 3);
  close(fd);
  r = run_cmd(tool + " block " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "inspect: block malformed\n");
  unlink(path);
  r = run_cmd(tool + " block " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("inspect: cannot read ") + path + "\n");
  // A call without a verb is a usage error and ends with 2, while input that cannot be read or
  // parsed ends with 1.
  r = run_cmd(tool);
  EXPECT_EQ(r.status, 2);
}
