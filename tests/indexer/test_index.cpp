/* The index database, block connection, replay and the tool verbs, over
** generated regtest chains of real signed transactions. */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/chain.h"
#include "indexer/connect.h"
#include "indexer/db.h"
#include "indexer/sync.h"
#include "names/attrib.h"
#include "names/digest.h"
#include "names/gen/gen.h"
#include "names/oracle.h"
#include "names/state.h"
#include "tests/support/fixtures.h"
#include "tests/support/db_peek.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

// A generated chain on disk together with the result an index of it must reach. The position of a
// path in files is the height of its block, which the tests rely on when they slice the list. The
// files lie in the caller's temp_dir, which has to outlive this value.
struct chain {
  std::vector<std::string> files;
  std::string digest, ecmh;
  std::vector<sm_row> rows;
};

// Callback for sm_generate_chain: writes one raw block to a file named by its height, such as
// /000012.blk, and appends the path. ctx is the pair of directory and chain that make_chain sets
// up. The longest possible name, 20 characters of number with slash, suffix and NUL, takes 26
// bytes and fits the buffer.
int emit_file(void *ctx, int64_t height, const uint8_t *raw, size_t len) {
  auto *p = (std::pair<std::string, chain *> *)ctx;
  char name[32];
  snprintf(name, sizeof name, "/%06lld.blk", (long long)height);
  std::string path = p->first + name;
  std::ofstream(path, std::ios::binary).write((const char *)raw, (std::streamsize)len);
  p->second->files.push_back(path);
  return 1;
}

// Generates the block files and takes the expected digests from the state the generator hands
// back, so a test can compare the indexer's output with a result that did not pass through the
// database. The seed fixes the chain, and gaps asks for runs of empty blocks.
chain make_chain(const temp_dir &t, uint64_t seed, uint64_t txs, bool gaps) {
  chain c;
  // Seed and gap flag are part of the directory name, so two chains made in one temp_dir do not
  // overwrite each other's blocks.
  std::string dir = t / ("chain-" + std::to_string(seed) + (gaps ? "g" : ""));
  fs::create_directories(dir);
  std::pair<std::string, chain *> ctx{dir, &c};
  sm_state *expected = nullptr;
  sm_chain_opts opts;
  opts.gaps = gaps;
  sm_generate_chain(seed, txs, opts, emit_file, &ctx, &expected);
  uint8_t d[32], e[32];
  sm_state_digest(expected, d);
  sm_state_ecmh(expected, e);
  c.digest = to_hex(d, 32);
  c.ecmh = to_hex(e, 32);
  // The rows are copied out here because the state, which this function owns, is freed on the next
  // line.
  c.rows = expected->rows;
  sm_free(expected);
  return c;
}

std::string indexer() { return bin_path("indexer/lumanet-indexer"); }

// Joins the half-open range from..to, with a space before each item so that the result can follow
// another argument directly. For {a, b, c} with from 1 and to 2 it gives " b". A to past the end
// is clipped, so SIZE_MAX means the rest.
std::string join(const std::vector<std::string> &v, size_t from = 0, size_t to = SIZE_MAX) {
  std::string s;
  for (size_t i = from; i < v.size() && i < to; i++) s += " " + v[i];
  return s;
}

// Cuts the 64 hex digits of the 32-byte digest out of a tool's output; 13 is the length of the
// label with its space. Without such a line the result is empty, which cannot equal a chain's
// digest.
std::string digest_line(const std::string &out) {
  size_t p = out.find("state_digest ");
  return p == std::string::npos ? "" : out.substr(p + 13, 64);
}

std::string dump(const std::string &db, const char *sql) { return db_dump(db, sql); }

// Reads the height up to which the index is committed. Both a database that does not open and one
// without a sync position give -1, so the height plus one is the next block to feed, 0 for a fresh
// file.
int64_t sync_height(const std::string &path) {
  idx_db *d = idx_db_open(path.c_str());
  int64_t h = -1;
  uint8_t tip[32];
  if (d && !idx_db_load_sync(d, &h, tip)) h = -1;
  idx_db_close(d);
  return h;
}

}  // namespace

TEST(Index, RealChainFoldsToTheGeneratorsState) {
  temp_dir t;
  chain c = make_chain(t, 3, 1500, false);
  run_result r = run_cmd(indexer() + " index " + t / "a.db" + " 0" + join(c.files));
  ASSERT_EQ(r.status, 0) << r.err;
  // Heights start at 0, so the last one is the number of files less one. The count of folded
  // transactions has to be the number asked of the generator, which means none was skipped.
  EXPECT_NE(r.out.find("indexed to height " + std::to_string(c.files.size() - 1) + " (1500 action-txs folded)"),
            std::string::npos) << r.out;
  EXPECT_EQ(digest_line(r.out), c.digest);
  EXPECT_NE(r.out.find("state_ecmh   " + c.ecmh), std::string::npos);
  ASSERT_FALSE(c.rows.empty());
  /* resolve and owned answer from the saved projection. */
  for (size_t i = 0; i < c.rows.size(); i += c.rows.size() / 5 + 1) {
    const sm_row &row = c.rows[i];
    // The stored name is taken with its length rather than as a C string.
    std::string name(row.name, row.name_len), owner = to_hex(row.owner, 20);
    run_result res = run_cmd(indexer() + " resolve " + t / "a.db" + " " + name);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out.rfind(name + "  state=", 0), 0u) << res.out;
    EXPECT_NE(res.out.find("  owner           " + owner + " (type "), std::string::npos) << res.out;
    run_result own = run_cmd(indexer() + " owned " + t / "a.db" + " " + owner);
    // Names are padded to a column of 20: a name of five letters gets 15 spaces, one of 20 or more
    // gets none, and one further space always comes before lease_expiry.
    EXPECT_NE(own.out.find("  " + name + std::string(name.size() < 20 ? 20 - name.size() : 0, ' ') +
                           " lease_expiry=" + std::to_string(row.lease_expiry) + "\n"),
              std::string::npos)
        << own.out;
  }
}

/* Runs of empty blocks between blocks with actions: leases run out in blocks
** that are not stored raw. A replay must still begin every height. */
TEST(Index, ReplayEqualsAFullFold) {
  temp_dir t;
  chain c = make_chain(t, 11, 1500, true);
  std::string db = t / "g.db";
  run_result r = run_cmd(indexer() + " index " + db + " 0" + join(c.files));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(digest_line(r.out), c.digest);
  // Fewer raw blocks than files proves that some blocks were left out of raw_blocks; without that
  // the replay below would have nothing to get wrong.
  ASSERT_LT(std::stoll(dump(db, "SELECT COUNT(*) FROM raw_blocks")), (long long)c.files.size());

  r = run_cmd(indexer() + " refold " + db);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(digest_line(r.out), c.digest);
  EXPECT_EQ(r.out.rfind("refolded to height " + std::to_string(c.files.size() - 1) + " (activation 0)\n", 0), 0u);

  /* Beginning only the raw blocks (the shortcut) gives another state here:
  ** the data really exercises lapses inside skipped blocks. */
  idx_db *d = idx_db_open(db.c_str());
  // The callback takes a single pointer, so the state and the oracle travel together in this
  // struct.
  struct walk {
    sm_state *s;
    rent_oracle_ptr o;
  } w{sm_new(0), rent_oracle_ptr(oracle_new())};
  // The oracle is filled from the stored blocks before the walk, so each height gets its time and
  // rate from the index. What differs from a proper replay is which heights are begun.
  idx_db_oracle_warm(d, w.o.get());
  // INT64_MAX sets no upper limit on the height. Each raw block is begun with its time and rate
  // before its transactions are applied, since they act on the state as it stands at that height.
  // The inner callback gets just the state, as the block has been begun by then.
  idx_db_rawblock_iter(d, INT64_MAX, [](void *ctx, int64_t h, const uint8_t *raw, size_t len) {
    auto *w = (walk *)ctx;
    int64_t now, rate;
    oracle_for_height(w->o.get(), h, &now, &rate);
    sm_begin_block(w->s, h, now, rate);
    idx_block_info info;
    return idx_parse_block(raw, len, &info, [](void *s, const idx_tx *tx, uint32_t i) {
      idx_adapt_tx((sm_state *)s, tx, i);
    }, w->s);
  }, &w);
  sm_state *s = w.s;
  uint8_t shortcut[32];
  sm_state_digest(s, shortcut);
  EXPECT_NE(to_hex(shortcut, 32), c.digest);
  // The state is a plain pointer and must be freed by hand; the oracle goes with its smart
  // pointer.
  sm_free(s);
  idx_db_close(d);
}

/* Writing only what changed gives the same tables as rewriting them whole,
** also across several runs that each load the saved projection. */
TEST(Index, IncrementalTablesEqualFullRewrites) {
  temp_dir t;
  chain c = make_chain(t, 5, 1200, true);
  std::string inc = t / "inc.db", full = t / "full.db";
  // Rounding down leaves the remainder to the last run, whose range is open at the end: 100 files
  // split into 33, 33 and 34.
  size_t third = c.files.size() / 3;
  for (auto [from, to] : {std::pair<size_t, size_t>{0, third}, {third, 2 * third}, {2 * third, SIZE_MAX}})
    ASSERT_EQ(run_cmd(indexer() + " index " + inc + " 0" + join(c.files, from, to)).status, 0);
  // The full rewrite runs inside this process and not as a child, because the reference mode set
  // below is a switch of this process that a child would not see.
  std::vector<std::string> args = {"lumanet-test", "index", full, "0"};
  args.insert(args.end(), c.files.begin(), c.files.end());
  std::vector<char *> argv;
  // The pointers lead into the strings of args, so args must not grow or change until indexer_main
  // has returned.
  for (auto &a : args) argv.push_back(a.data());
  sm_set_reference_mode(1);
  testing::internal::CaptureStdout();
  int rc = indexer_main((int)argv.size(), argv.data());
  testing::internal::GetCapturedStdout();
  // The mode is switched back before the result is asserted, since a failing ASSERT leaves the
  // test at once and later tests would run in reference mode.
  sm_set_reference_mode(0);
  ASSERT_EQ(rc, 0);
  for (const char *sql : {"SELECT name,hex(owner),owner_type,lease_expiry,st,hex(seller),seller_type,price,"
                          "offer_expiry,hex(buyer),burn_leg,pay_leg,reserve_expiry FROM names ORDER BY name",
                          "SELECT hex(commitment),commit_height,tx_index,commit_time FROM commits ORDER BY 1,2,3",
                          "SELECT hex(owner),height FROM muts ORDER BY 1",
                          "SELECT name,start_height,hex(owner),owner_type FROM epochs ORDER BY 1,2",
                          "SELECT k,v FROM meta ORDER BY k"}) {
    std::string a = dump(inc, sql), b = dump(full, sql);
    // Two empty tables would be equal too, so each query must return something. The queries are
    // ordered, which keeps the physical order of rows out of the comparison.
    EXPECT_FALSE(a.empty()) << sql;
    EXPECT_EQ(a, b) << sql;
  }
}

/* A killed index or refold leaves a database the next run continues from.
** The kills fall at points chosen by progress: an index run dies once the
** committed height has passed a random target (so somewhere in the batch
** after that commit), a refold as a random block of its replay begins. */
TEST(Index, SurvivesKillsAtRandomPoints) {
  temp_dir t;
  chain c = make_chain(t, 9, 3000, true);
  const int64_t last = (int64_t)c.files.size() - 1;
  std::string db = t / "k.db";
  // The fixed seed repeats the same sequence of random draws. Where a kill from outside lands
  // still depends on timing, so the checks below ask for a minimum of kills and not an exact
  // number.
  std::mt19937 rng(42);
  // Starts an index run on the blocks from height next to the end of the chain and returns without
  // waiting. Position equals height in files, so the sync height plus one is the right place to
  // continue. Errors go to a file that a failed assertion can show.
  auto index_from = [&](int64_t next, const std::vector<std::pair<std::string, std::string>> &env) {
    std::vector<std::string> args = {indexer(), "index", db, "0"};
    for (size_t i = (size_t)next; i < c.files.size(); i++) args.push_back(c.files[i]);
    return std::make_unique<child>(args, "/dev/null", t / "index.err", env);
  };
  int kills = 0;
  for (int round = 0; round < 6; round++) {
    // Read afresh each round, as the run killed before may have committed any number of blocks.
    int64_t from = sync_height(db);
    // With at most one block left there is no room for a kill in the middle of a run.
    if (from >= last - 1) break;
    std::unique_ptr<child> run;
    if (round % 2 == 0) {
      /* From outside: once the run has committed past the target. */
      int64_t target = from + 1 + (int64_t)(rng() % (uint64_t)std::max<int64_t>(1, (last - from) / 2));
      run = index_from(from + 1, {});
      // The wait also ends when the run finishes by itself, which can happen if it is faster than
      // the polling.
      ASSERT_TRUE(wait_until([&] { return !run->running() || committed_height(db) >= target; }, 150000))
          << "no progress past " << from;
      if (run->kill_now()) kills++;
    } else {
      /* From inside: as a random block of the remaining ones begins. */
      long n = 1 + (long)(rng() % (uint64_t)(last - from));
      run = index_from(from + 1, {{"LUMANET_TEST_KILL_AFTER", std::to_string(n)}});
      run->wait(150);
      if (run->died_of_kill()) kills++;
    }
    // Holds after every round, whether or not the kill landed: a run may add blocks but must not
    // take the committed height back.
    EXPECT_GE(sync_height(db), from) << "a killed run lost committed blocks";
  }
  /* The last run goes to its end. */
  if (sync_height(db) < last) {
    std::unique_ptr<child> rest = index_from(sync_height(db) + 1, {});
    ASSERT_EQ(rest->wait(150), 0) << slurp(t / "index.err");
  }
  // The loop may already have reached the end, so the final run is optional, but from here on the
  // whole chain must be indexed before the digest means anything.
  ASSERT_EQ(sync_height(db), last);
  run_result r = run_cmd(indexer() + " digest " + db);
  EXPECT_EQ(digest_line(r.out), c.digest);
  EXPECT_GE(kills, 3) << "blocks " << c.files.size();

  int refold_kills = 0;
  for (int round = 0; round < 4; round++) {
    // A count from 1 to 200 may exceed the blocks the replay has, and then the refold simply
    // finishes. That is why a single kill in four rounds is enough below.
    long n = 1 + (long)(rng() % 200);
    child refold({indexer(), "refold", db}, "/dev/null", t / "refold.err", {{"LUMANET_TEST_KILL_AFTER", std::to_string(n)}});
    refold.wait(150);
    if (refold.died_of_kill()) refold_kills++;
    // Killed or finished, the saved state must still be that of the whole chain, so an interrupted
    // refold may not leave a half-built one behind.
    EXPECT_EQ(digest_line(run_cmd(indexer() + " digest " + db).out), c.digest) << round;
  }
  EXPECT_GT(refold_kills, 0);
}

TEST(Index, MalformedBlockLeavesNothingOfItself) {
  temp_dir t;
  chain c = make_chain(t, 4, 300, false);
  size_t k = c.files.size() / 2;
  std::string bad = t / "bad.blk";
  {
    std::ifstream in(c.files[k], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Dropping seven bytes from the end leaves the header whole and breaks off the last
    // transaction, so the fault shows late in parsing.
    std::ofstream(bad, std::ios::binary) << bytes.substr(0, bytes.size() - 7);
  }
  // Takes the good blocks 0 to k - 1; the damaged one then follows at its own height k.
  std::vector<std::string> files(c.files.begin(), c.files.begin() + (long)k);
  files.push_back(bad);
  run_result r = run_cmd(indexer() + " index " + t / "m.db" + " 0" + join(files));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "block " + std::to_string(k) + " malformed\n");
  // Unlike a refused database write, a malformed block does not cost the good blocks before it:
  // the run fails with 1, yet they stay committed.
  EXPECT_EQ(sync_height(t / "m.db"), (int64_t)k - 1);
  files.pop_back();
  // A second database fed with the good blocks alone is the reference. An equal digest means the
  // damaged block left no trace in the state, and the row query below checks the same for the
  // blocks table.
  run_result good = run_cmd(indexer() + " index " + t / "ok.db" + " 0" + join(files));
  EXPECT_EQ(digest_line(run_cmd(indexer() + " digest " + t / "m.db").out), digest_line(good.out));
  EXPECT_EQ(dump(t / "m.db", "SELECT MAX(height) FROM blocks"), std::to_string(k - 1) + "|\n");
}

TEST(Verbs, ExitCodesAndStreams) {
  temp_dir t;
  std::string db = t / "v.db", nodir = t / "missing/x.db";
  std::string odd = t / "odd.hex", empty = t / "empty.bin", offchain = t / "offchain.bin";
  // One zero byte is a header list with a count of 0, which gives the case of no accepted headers.
  std::ofstream(empty, std::ios::binary) << '\0';
  {
    auto hdr = fixture_bytes("chain/auxpow-header-400000.hex");
    std::ofstream f(offchain, std::ios::binary);
    // Built like the headers message of the network protocol: a count of one, the header, and a
    // zero transaction count behind it.
    f << '\x01';
    f.write((const char *)hdr.data(), (std::streamsize)hdr.size());
    f << '\0';
  }
  {
    auto raw = fixture_bytes("chain/block-000001.hex"); /* cut short: a malformed block */
    // Whole bytes are cut, so the number of digits stays even and the file is still read as hex.
    // It then fails as a block and not as raw text.
    std::ofstream(odd) << to_hex(raw.data(), raw.size() / 2) << "\n";
  }
  // The rows run in order and share one database, so their order matters where a verb writes to
  // it. Status 2 stands for a wrong call, such as missing arguments or a coin that cannot be
  // weighed, and 1 for work that failed. A name without an owner is an ordinary answer with status
  // 0.
  struct {
    std::string args;
    int status;
    std::string out, err;
  } cases[] = {
      {"index " + db + " 0", 2, "", "usage: index <db> <activation_height> <blockfile> [more...]\n"},
      {"resolve " + db, 2, "", "usage: resolve <db> <name>\n"},
      {"owned " + db, 2, "", "usage: owned <db> <hash160hex>\n"},
      {"digest", 2, "", "usage: digest <db>\n"},
      {"refold", 2, "", "usage: refold <db>\n"},
      {"watch " + db, 2, "", "usage: watch <db> <address|hash160hex>\n"},
      {"resolve " + nodir + " x", 1, "", "db: " + nodir + ": unable to open database file\ncannot open " + nodir + "\n"},
      {"watch " + db + " " + std::string(39, 'a') + "g", 1, "", "bad hash160 hex\n"},
      {"watch " + db + " 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMz", 1, "", "bad address (base58check)\n"},
      {"refold " + db, 1, "", "db has no sync state\n"},
      {"resolve " + db + " nobody", 0, "nobody  (unowned)\n", ""},
      {"owned " + db + " " + std::string(39, 'a'), 0, "  (no names)\n", ""},
      {"digest " + db, 0,
       "state_digest 0967073bc100b3e1e16833c03f3277dcd7d5076c77a98d6b3ce9ce4aae8ec298\n"
       "state_ecmh   3ecfc3d7fa5be56fc513dde926bdf105c92accbf07088e702f85856fa69d10e0\n",
       ""},
      {"watch " + db + " 16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM", 0,
       "watching 16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM (hash160 010966776006953d5567439e5e39f86a0d273bee) \xe2\x80\x94 "
       "utxos recorded from the next synced block\n",
       ""},
      {"index " + db + " 0 " + odd, 1, "", "block 0 malformed\n"},
      {"index " + db + " 0 " + t / "nofile", 1, "", "cannot read block " + t / "nofile" + "\n"},
      {"weigh regtest " + odd, 2, "", "coin regtest has PoW validation off\n"},
      {"weigh LUM " + odd, 2, "", "unknown coin LUM\n"},
      {"weigh doge " + t / "nofile", 1, "", "cannot read " + t / "nofile" + "\n"},
      {"weigh doge " + empty, 1,
       "accepted 0 headers off doge checkpoint 6264000, cumulative work 0x" + std::string(64, '0') + "\n", ""},
      {"weigh doge " + offchain, 1, "REJECTED after 0 accepted (at height 6264001): branch header 0 off-chain\n", ""},
  };
  for (auto &c : cases) {
    run_result r = run_cmd(indexer() + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST(Verbs, ResolvePrintsMarketRows) {
  temp_dir t;
  std::string db = t / "r.db";
  idx_db *d = idx_db_open(db.c_str());
  sm_state *s = sm_new(0);
  // States 0 to 3 each have a label of their own; 7 is outside them and checks that an unexpected
  // value prints as "?" instead of failing.
  struct { const char *name; int st; } rows[] = {{"own", 0}, {"list", 1}, {"offer", 2}, {"held", 3}, {"odd", 7}};
  for (auto &rr : rows) {
    sm_row *r = sm_add_name(s, rr.name, strlen(rr.name));
    memset(r->owner, 0xab, 20);
    r->owner_type = 1;
    r->lease_expiry = 1700000000;
    r->st = rr.st;
    if (rr.st) {
      memset(r->seller, 0xab, 20);
      // The largest unsigned price shows a signed conversion at once, as it would print as -1.
      r->price = UINT64_MAX;
      r->offer_expiry = 1700003600;
      memset(r->buyer, 0xcd, 20);
    }
    // The legs and the reserve expiry belong to the reserved state alone, so other rows keep them
    // at zero.
    if (rr.st == 3) {
      r->burn_leg = r->pay_leg = 1000;
      r->reserve_expiry = 1700001800;
    }
    // The fields were set through the pointer, so the state has to be told of the change before
    // the projection, which writes what is marked as changed.
    sm_row_changed(s, r);
  }
  ASSERT_TRUE(idx_db_project(d, s));
  sm_free(s);
  idx_db_close(d);
  // Builds the 40 hex digits of twenty 0xab bytes by setting each second character; cd is made the
  // same way.
  std::string ab(40, 'a');
  for (size_t i = 1; i < 40; i += 2) ab[i] = 'b';
  std::string cd(40, 'c');
  for (size_t i = 1; i < 40; i += 2) cd[i] = 'd';
  run_result r = run_cmd(indexer() + " resolve " + db + " held");
  // The remainder is the price less both legs: 18446744073709551615 - 1000 - 1000 =
  // 18446744073709549615. The seller prints as type 0 because the setup above gives a type to the
  // owner but not to the seller.
  EXPECT_EQ(r.out, "held  state=RESERVED\n  owner           " + ab + " (type 1)\n"
                   "  lease_expiry    1700000000  (2023-11-14 22:13)\n"
                   "  seller          " + ab + " (type 0)\n"
                   "  price           18446744073709551615 koinu\n"
                   "  offer_expiry    1700003600  (2023-11-14 23:13)\n"
                   "  reserver        " + cd + "\n"
                   "  deposit legs    burn=1000 pay=1000 (credited at settle)\n"
                   "  remainder       18446744073709549615 koinu\n"
                   "  reserve_expiry  1700001800  (2023-11-14 22:43)\n");
  r = run_cmd(indexer() + " resolve " + db + " offer");
  // The same buyer bytes carry another label here: an offer names the buyer it is made to, while a
  // reserved row calls it the reserver.
  EXPECT_NE(r.out.find("  buyer (SELL_TO) " + cd + "\n"), std::string::npos) << r.out;
  r = run_cmd(indexer() + " resolve " + db + " odd");
  EXPECT_EQ(r.out.rfind("odd  state=?\n", 0), 0u) << r.out;
  r = run_cmd(indexer() + " resolve " + db + " own");
  // The whole output is compared, so an owned name that is not for sale must print no market lines
  // at all.
  EXPECT_EQ(r.out, "own  state=OWNED\n  owner           " + ab + " (type 1)\n  lease_expiry    1700000000  (2023-11-14 22:13)\n");
}

/* The next block's time and rate from only the rows they need equal those
** from the whole blocks table: a table longer than the rate window, with
** gaps (an index that began at a checkpoint, or lost rows) so the median
** time past reaches further back than its span of heights, and fees that
** vary so the window's edge changes the median. */
TEST(Db, OracleWarmForOneHeightEqualsTheWholeTable) {
  temp_dir t;
  std::string path = t / "o.db";
  // Opened first so that the schema exists when the second connection below writes rows straight
  // into the blocks table.
  idx_db *d = idx_db_open(path.c_str());
  ASSERT_NE(d, nullptr);
  sqlite3 *raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // One transaction around all inserts spares a separate commit for each of the roughly 12000
  // rows.
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *ins = nullptr;
  sqlite3_prepare_v2(raw, "INSERT INTO blocks(height,time,coinbase,bytes) VALUES(?,?,?,?)", -1, &ins, nullptr);
  std::mt19937_64 rng(7);
  for (int64_t h = 100; h < 12500; h++) {
    // Leaves out heights 5001 to 5039 and, above 12400, each multiple of three. Of the 12400
    // heights 72 are missing, so 12328 rows remain, enough for the check on the full load below.
    if ((h > 5000 && h < 5040) || (h > 12400 && h % 3 == 0)) continue; /* gaps */
    sqlite3_bind_int64(ins, 1, h);
    // Blocks are 60 seconds apart with a shift from -350 to 349, so neighbours often run backwards
    // in time and the median differs from the latest time.
    sqlite3_bind_int64(ins, 2, 1700000000 + h * 60 + (int64_t)(rng() % 700) - 350);
    sqlite3_bind_int64(ins, 3, (int64_t)(ORACLE_DEFAULT_SUBSIDY + rng() % 5000000));
    sqlite3_bind_int64(ins, 4, (int64_t)(250 + rng() % 4000));
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    // A statement must be reset before it can be bound and run again; the next round then
    // overwrites all four values.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);

  rent_oracle_ptr whole(oracle_new());
  ASSERT_GT(idx_db_oracle_warm(d, whole.get()), 12000);
  // The heights cover the edges: 50 lies below the first row, 101 and 111 have few rows behind
  // them, 5045 comes just after the long gap, 12401 and 12405 sit in the thinned part, 12500 is
  // the block after the last row, and the rest lie further beyond the table.
  for (int64_t h : {50, 101, 111, 5045, 10181, 10190, 12000, 12401, 12405, 12500, 20000, 22585, 30000}) {
    // A fresh oracle for each height, so rows loaded for an earlier one cannot make up for rows
    // this load missed.
    rent_oracle_ptr part(oracle_new());
    long rows = idx_db_oracle_warm_for(d, part.get(), h);
    // The bound is the point of the partial load: at most one rate window plus one median span,
    // however long the table is.
    EXPECT_LE(rows, (long)ORACLE_RATE_WINDOW + (long)ORACLE_MTP_SPAN) << h;
    int64_t now_w = 0, rate_w = 0, now_p = 0, rate_p = 0;
    oracle_for_height(whole.get(), h, &now_w, &rate_w);
    oracle_for_height(part.get(), h, &now_p, &rate_p);
    EXPECT_EQ(now_p, now_w) << h;
    EXPECT_EQ(rate_p, rate_w) << h;
  }
  idx_db_close(d);
}

TEST(Db, MigratesAnOlderFile) {
  temp_dir t;
  std::string db = t / "old.db";
  // The older layout has no bits column in blocks and no last_try, agent or dnet in peers. Opening
  // the file must add them and keep the rows.
  std::string script =
      "CREATE TABLE blocks(height INTEGER PRIMARY KEY, hash BLOB, time INTEGER, coinbase INTEGER, bytes INTEGER);"
      "INSERT INTO blocks VALUES(5, x'00', 1234, 10, 20);"
      "CREATE TABLE peers(addr TEXT PRIMARY KEY, services INTEGER, last_seen INTEGER, last_good INTEGER DEFAULT 0);"
      "INSERT INTO peers VALUES('1.2.3.4:22556', 1, 99, 98);";
  // Runs the sqlite3 command-line program, which has to be installed. The script uses single
  // quotes for SQL text, so it can stand inside double quotes in the shell.
  ASSERT_EQ(run_cmd("sqlite3 " + db + " \"" + script + "\"").status, 0);
  idx_db *d = idx_db_open(db.c_str());
  ASSERT_NE(d, nullptr);
  int64_t time = 0;
  // Starts at 99 so that the 0 expected below proves the call wrote it.
  uint32_t bits = 99;
  EXPECT_TRUE(idx_db_block_hdr(d, 5, &time, &bits));
  EXPECT_EQ(time, 1234);
  EXPECT_EQ(bits, 0u);
  idx_db_close(d);
  EXPECT_EQ(dump(db, "SELECT addr,services,last_seen,last_good,last_try,agent,dnet FROM peers"),
            "1.2.3.4:22556|1|99|98|0||0|\n");
  // The stored schema text is the measure: a second open that altered or recreated anything would
  // change it.
  std::string before = dump(db, "SELECT sql FROM sqlite_master ORDER BY name");
  idx_db_close(idx_db_open(db.c_str())); /* a current file is left as it is */
  EXPECT_EQ(dump(db, "SELECT sql FROM sqlite_master ORDER BY name"), before);
}

/* Prices and legs use the full unsigned range; SQLite keeps the bit pattern. */
TEST(Db, ProjectionRoundTrip) {
  temp_dir t;
  idx_db *d = idx_db_open((t / "p.db").c_str());
  sm_state *s = sm_new(0);
  // The values sit on both sides of 2^63, where SQLite's signed 64-bit integers turn negative:
  // 2^63 is stored as the lowest integer and UINT64_MAX as -1.
  uint64_t prices[] = {0, 1, (1ULL << 63) - 1, 1ULL << 63, UINT64_MAX - 1, UINT64_MAX};
  for (size_t i = 0; i < 6; i++) {
    std::string n = std::to_string(i);
    n.insert(n.begin(), 'p');
    sm_row *r = sm_add_name(s, n.data(), n.size());
    r->st = SM_RESERVED;
    r->price = prices[i];
    // The legs use other values than the price in the same row, so two swapped columns would
    // change the digest. For p0 the price is 0, the burn leg UINT64_MAX and the pay leg 0x5555.
    r->burn_leg = prices[5 - i];
    r->pay_leg = prices[i] ^ 0x5555;
    r->lease_expiry = 1700000000 + (int64_t)i;
    memset(r->owner, (int)i, 20);
    sm_row_changed(s, r);
  }
  uint8_t c[32];
  memset(c, 7, 32);
  // The same commitment is added twice, the later height first, so both entries must survive the
  // round trip and the order of insertion must not matter.
  sm_commit_add(s, c, 5, 2, 1700000000);
  sm_commit_add(s, c, 4, 9, 1700000000);
  uint8_t o[20] = {9};
  sm_bump_mutation(s, o, 77);
  ASSERT_TRUE(idx_db_project(d, s));
  sm_state *back = sm_new(0);
  // The return value counts everything loaded: six names, two commitments and one mutation height.
  EXPECT_EQ(idx_db_load_state(d, back), 6 + 2 + 1);
  uint8_t a[32], b[32];
  sm_state_digest(s, a);
  sm_state_digest(back, b);
  EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
  /* An incremental save after a change matches the state again. */
  sm_row *r = sm_find_name(back, "p5", 2);
  r->price = 12345;
  sm_row_changed(back, r);
  sm_remove_name(back, sm_find_name(back, "p0", 2));
  ASSERT_TRUE(idx_db_project(d, back));
  sm_state *again = sm_new(0);
  idx_db_load_state(d, again);
  sm_state_digest(back, a);
  sm_state_digest(again, b);
  // A removed name that stayed in the table, or a price that was not rewritten, would come back
  // with the load and change this digest.
  EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
  for (sm_state *x : {s, back, again}) sm_free(x);
  idx_db_close(d);
}

TEST(Db, OwnerHistory) {
  temp_dir t;
  idx_db *d = idx_db_open((t / "e.db").c_str());
  sm_state *s = sm_new(0);
  // Marks the height from which the history is complete; questions about earlier heights cannot be
  // answered.
  ASSERT_TRUE(idx_db_epochs_mark(d, 100));
  ASSERT_TRUE(idx_db_epochs_mark(d, 50)); /* an existing mark is kept */
  sm_row *r = sm_add_name(s, "late", 4);
  memset(r->owner, 1, 20);
  r->lease_expiry = 1;
  sm_row_changed(s, r);
  // Records the owner as of height 120. The removal recorded at 130 ends that span, so the name is
  // owned from 120 up to and including 129.
  ASSERT_TRUE(idx_db_epochs_update(d, s, 120));
  sm_remove_name(s, sm_find_name(s, "late", 4));
  ASSERT_TRUE(idx_db_epochs_update(d, s, 130));
  uint8_t owner[20];
  uint8_t type;
  // 255 means the height lies before the recorded history and differs from 0, which says that
  // nobody owned the name. The start of a span counts as owned (120 gives 1) and its end does not
  // (130 gives 0).
  struct { int64_t height; int want; } cases[] = {{99, 255}, {110, 0}, {120, 1}, {125, 1}, {130, 0}, {200, 0}};
  for (auto &c : cases) EXPECT_EQ(idx_db_owner_at(d, "late", 4, c.height, owner, &type), c.want) << c.height;
  EXPECT_EQ(idx_db_owner_at(d, "never", 5, 110, owner, &type), 0);
  // The stored mark is still 100, so the later call with 50 succeeded without moving it.
  EXPECT_EQ(dump(t / "e.db", "SELECT v FROM meta WHERE k='epochs_from'"), "100|\n");
  sm_free(s);
  idx_db_close(d);
}

TEST(Db, PeersPruneAndScrub) {
  temp_dir t;
  idx_db *d = idx_db_open((t / "peers.db").c_str());
  ASSERT_TRUE(idx_db_begin(d));
  // Last-seen times run from 1000 to 5999, one per peer, so the order of age is exact and the
  // result of the prune can be worked out. All inserts share one transaction.
  for (int i = 0; i < 5000; i++) {
    char a[32];
    snprintf(a, sizeof a, "10.%d.%d.1:22556", i / 256, i % 256);
    ASSERT_TRUE(idx_db_peer_note(d, a, 1, 1000 + i));
  }
  // This row has a host name instead of a numeric address and is the newest of all, so pruning by
  // age would keep it.
  ASSERT_TRUE(idx_db_peer_note(d, "seed.example:22556", 1, 9000));
  ASSERT_TRUE(idx_db_commit(d));
  testing::internal::CaptureStderr();
  // Scrubbing comes before pruning, or the host name would take one of the 4096 places and the
  // lowest remaining time would be 1905.
  EXPECT_EQ(idx_db_peers_scrub(d), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "db: purged non-numeric peer row seed.example:22556 (pre-fix relic)\n");
  ASSERT_TRUE(idx_db_peers_prune(d, 0, 0, 4096));
  // Of 5000 peers the 904 oldest go, with times 1000 to 1903, which leaves 1904 as the minimum.
  EXPECT_EQ(dump(t / "peers.db", "SELECT COUNT(*), MIN(last_seen) FROM peers"), "4096|1904|\n");
  char best[8][IDX_DB_ADDR];
  EXPECT_EQ(idx_db_peers_best(d, best, 8), 8);
  // The newest peer has i = 4999, which is 19 * 256 + 135, hence the address 10.19.135.1.
  EXPECT_STREQ(best[0], "10.19.135.1:22556"); /* the most recently seen archive peer */
  idx_db_close(d);
}
