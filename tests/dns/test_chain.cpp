/* The chain oracle over a real index database, built by the indexer from a
** generated chain: read-only opening, and records of a name's former owner
** that stop answering at the block where the chain's owner changes. */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "dns/dns_chain.h"
#include "dns/dns_state.h"
#include "dns/sp/view.h"
#include "names/gen/gen.h"
#include "names/gen/gen_real.h"
#include "tests/dns/chain_db.h"
#include "tests/dns/zone_support.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// The tests use a position in `files` as a block height, so the paths must stay in the order the
// generator delivers the blocks, starting at height 0.
struct gen_chain {
  std::string dir;
  std::vector<std::string> files;
};

// The seed is part of the directory name, so chains from several seeds can sit in one temp_dir
// without mixing their block files.
gen_chain make_chain(const temp_dir &t, uint64_t seed, uint64_t txs) {
  gen_chain c;
  c.dir = t / ("chain-" + std::to_string(seed));
  fs::create_directories(c.dir);
  sm_chain_opts opts;
  // The callback captures nothing, so it can be passed as a plain function pointer; it reaches the
  // outer `c` through the context argument.
  sm_generate_chain(
      seed, txs, opts,
      [](void *ctx, int64_t height, const uint8_t *raw, size_t len) {
        auto *c = (gen_chain *)ctx;
        char name[32];
        snprintf(name, sizeof name, "/%06lld.blk", (long long)height);
        std::string path = c->dir + name;
        std::ofstream(path, std::ios::binary).write((const char *)raw, (std::streamsize)len);
        c->files.push_back(path);
        return 1;
      },
      &c, nullptr);
  return c;
}

// Feeds the half-open range [from, to) to the indexer, cut off at the end of `files`. A second
// call on the same database extends the index, which is how a test moves the tip forward.
run_result index(const std::string &db, const std::vector<std::string> &files, size_t from, size_t to) {
  std::string cmd = bin_path("indexer/lumanet-indexer") + " index " + db + " 0";
  for (size_t i = from; i < to && i < files.size(); i++) cmd += " " + files[i];
  return run_cmd(cmd);
}

/* A hand-over of a name between two single-key owners of the generator. */
struct handover {
  std::string name;
  int64_t from, at; /* the first owner's epoch began at `from`; the second's at `at` */
  int a, b;         /* identity numbers */
};

// Returns the number of the type 0 identity with this 20-byte hash, or -1. A hash that belongs to
// an identity of another type also gives -1.
int identity_of(const sm_real_ids &ids, const uint8_t *h) {
  for (int k = 0; k < 16; k++)
    if (memcmp(ids.hash160[k], h, 20) == 0 && sm_identity_type(k) == 0) return k;
  return -1;
}

// Sorting by name and height puts successive epochs of a name in neighbouring rows, so one
// remembered row is enough. Rows (x, 10, identity 2) and (x, 25, identity 5) give from 10, at 25,
// a 2, b 5. When nothing matches, `*out` is left untouched, and the caller relies on that by
// testing for an empty name.
bool find_handover(const std::string &db, const sm_real_ids &ids, handover *out) {
  sqlite3 *h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *q = nullptr;
  sqlite3_prepare_v2(h, "SELECT name,start_height,owner FROM epochs ORDER BY name,start_height", -1, &q, nullptr);
  std::string prev_name;
  int64_t prev_start = 0;
  int prev_id = -1;
  bool found = false;
  while (!found && sqlite3_step(q) == SQLITE_ROW) {
    std::string name = (const char *)sqlite3_column_text(q, 0);
    int64_t start = sqlite3_column_int64(q, 1);
    const uint8_t *owner = (const uint8_t *)sqlite3_column_blob(q, 2);
    // A null owner, or one that is not 20 bytes long, becomes -1 and so cannot be either side of a
    // hand-over.
    int id = owner && sqlite3_column_bytes(q, 2) == 20 ? identity_of(ids, owner) : -1;
    // The first epoch must have lasted at least 8 blocks and begun after block 0. The starting
    // prev_id of -1 keeps the first row from matching.
    if (name == prev_name && prev_id >= 0 && id >= 0 && id != prev_id && start - prev_start >= 8 &&
        prev_start >= 1) {
      *out = handover{name, prev_start, start, prev_id, id};
      found = true;
    }
    // Updated even when the id is -1, so an unusable owner between two usable ones breaks the
    // pair.
    prev_name = name, prev_start = start, prev_id = id;
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(q);
  sqlite3_close(h);
  return found;
}

TEST(ChainOracle, OpensReadOnlyAndWaitsForTheIndexer) {
  temp_dir t;
  std::string db = t / "lum.db";
  char err[192] = "";
  EXPECT_EQ(dns_chain_open(db.c_str(), err, sizeof err), nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(err).rfind("not ready: ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(db));
  std::ofstream(db).close(); /* an empty file: no tables yet */
  EXPECT_EQ(dns_chain_open(db.c_str(), err, sizeof err), nullptr);
  EXPECT_EQ(std::string(err).rfind("not ready: ", 0), 0u) << err;
  EXPECT_EQ(fs::file_size(db), 0u);
}

TEST(ChainOracle, FormerOwnersRecordsStopAtTheHandOverBlock) {
  temp_dir t;
  sm_real_ids ids;
  sm_real_ids_init(&ids);
  handover ho{};
  gen_chain c;
  std::string full = t / "full.db";
  for (uint64_t seed : {3, 5, 11}) {
    c = make_chain(t, seed, 600);
    ASSERT_EQ(index(full, c.files, 0, c.files.size()).status, 0);
    if (find_handover(full, ids, &ho)) break;
    // The next seed is a different chain and must start from an empty database. On a match the
    // loop leaves before this, so `c` and `ho` describe the same chain.
    fs::remove(full);
  }
  ASSERT_FALSE(ho.name.empty()) << "no hand-over between single-key owners in the generated chains";

  /* The node's index up to the block before the hand-over. */
  std::string db = t / "lum.db";
  // The end is exclusive: with a hand-over at 25, blocks 0 to 24 are indexed and the tip is 24.
  run_result r = index(db, c.files, 0, (size_t)ho.at);
  ASSERT_EQ(r.status, 0) << r.err;
  char err[192];
  dns_chain *chain = dns_chain_open(db.c_str(), err, sizeof err);
  ASSERT_TRUE(chain) << err;
  sp_oracle o;
  dns_chain_oracle(&o, chain);
  EXPECT_EQ(o.tip(o.ctx), ho.at - 1);
  uint8_t owner[20];
  ASSERT_EQ(o.owner(o.ctx, ho.name.c_str(), owner), 1);
  EXPECT_EQ(to_hex(owner, 20), to_hex(ids.hash160[ho.a], 20));
  uint8_t hash[32];
  EXPECT_EQ(o.header(o.ctx, ho.at - 1, hash), 1);
  EXPECT_EQ(o.header(o.ctx, ho.at, hash), 0);
  int64_t since_a = o.since(o.ctx, ho.name.c_str());
  EXPECT_GE(since_a, 0);
  EXPECT_LT(since_a, ho.at);

  sp_state *st = dns_state_open((t / "dns-lum.db").c_str());
  ASSERT_TRUE(st);
  zone_rec rec;
  ASSERT_EQ(zone_build_rec("@", "A", 300, "192.0.2.10", &rec), 0);
  ASSERT_EQ(dns_state_put(st, &o, ho.name.c_str(), &rec, ids.seckey[ho.a], ids.pubkey[ho.a], 0, nullptr, 0, err,
                          sizeof err),
            1)
      << err;
  /* The new owner cannot publish yet. */
  EXPECT_EQ(dns_state_put(st, &o, ho.name.c_str(), &rec, ids.seckey[ho.b], ids.pubkey[ho.b], 0, nullptr, 0, err,
                          sizeof err),
            0);
  EXPECT_STREQ(err, "signer is not the owner");
  zone_set *z = new zone_set;
  ASSERT_EQ(dns_state_zone(st, &o, ho.name.c_str(), z), 1);

  /* The hand-over block: the old records stop answering, with no operation
  ** having arrived since. */
  r = index(db, c.files, (size_t)ho.at, (size_t)ho.at + 1);
  ASSERT_EQ(r.status, 0) << r.err;
  // The same open chain handle must see the block the indexer has just added, without being
  // reopened.
  EXPECT_EQ(o.tip(o.ctx), ho.at);
  ASSERT_EQ(o.owner(o.ctx, ho.name.c_str(), owner), 1);
  EXPECT_EQ(to_hex(owner, 20), to_hex(ids.hash160[ho.b], 20));
  /* the new owner's tenure begins at the hand-over block, whatever tip a
  ** node notices it at: that is where the name's floor comes from */
  EXPECT_EQ(o.since(o.ctx, ho.name.c_str()), ho.at);
  // Checked before the sweep: the records must be withheld on reading, even while nothing has
  // cleared them out.
  EXPECT_EQ(dns_state_zone(st, &o, ho.name.c_str(), z), 0);
  EXPECT_FALSE(dns_state_lookup(st, &o, ho.name.c_str(), nullptr, ZONE_T_A, &rec));
  EXPECT_GE(dns_state_sweep(st, &o), 1);
  // With no oracle there is no chain owner to compare against, so an empty answer here shows the
  // effect of the sweep.
  EXPECT_EQ(dns_state_zone(st, nullptr, ho.name.c_str(), z), 0);
  // The floor is the hand-over height less the lag, held at 0. If the lag were 10, a hand-over at
  // 25 would give 15 and one at 6 would give 0.
  EXPECT_EQ(sp_state_floor(st, ho.name.c_str()), ho.at > SP_ANCHOR_LAG ? ho.at - SP_ANCHOR_LAG : 0);

  /* The new owner's records answer; the former owner is refused. */
  ASSERT_EQ(zone_build_rec("@", "A", 300, "192.0.2.20", &rec), 0);
  ASSERT_EQ(dns_state_put(st, &o, ho.name.c_str(), &rec, ids.seckey[ho.b], ids.pubkey[ho.b], 0, nullptr, 0, err,
                          sizeof err),
            1)
      << err;
  EXPECT_EQ(dns_state_put(st, &o, ho.name.c_str(), &rec, ids.seckey[ho.a], ids.pubkey[ho.a], 0, nullptr, 0, err,
                          sizeof err),
            0);
  ASSERT_EQ(dns_state_zone(st, &o, ho.name.c_str(), z), 1);
  EXPECT_EQ(to_hex(z->recs[0].rdata, 4), "c0000214");
  delete z;
  sp_state_close(st);
  dns_chain_close(chain);

  /* The chain view reads the same owner history, at any height. */
  sp_view *v = sp_view_open_chain(db.c_str());
  ASSERT_TRUE(v);
  EXPECT_EQ(sp_view_tip(v), ho.at);
  // The tip is already at the hand-over block, so the height argument alone must select the former
  // owner here and the new one below.
  ASSERT_TRUE(sp_view_owner_of(v, ho.name.c_str(), ho.name.size(), ho.at - 1, owner));
  EXPECT_EQ(to_hex(owner, 20), to_hex(ids.hash160[ho.a], 20));
  ASSERT_TRUE(sp_view_owner_of(v, ho.name.c_str(), ho.name.size(), ho.at, owner));
  EXPECT_EQ(to_hex(owner, 20), to_hex(ids.hash160[ho.b], 20));
  EXPECT_TRUE(sp_view_addr_owns_name(v, ids.hash160[ho.b]));
  EXPECT_EQ(sp_view_since(v, ho.name.c_str()), ho.at);
  sp_view_close(v);
}

/* A node whose chain stalled a month ago: its tip's time says a lease that
** ended yesterday still runs. Admission goes by the chain's time (every node
** with the same blocks holds the same rows); answers fail closed by the wall
** clock. A chain running ahead of the wall clock keeps its own time: the
** later of the two decides. */
TEST(ChainOracle, AnswersHoldTheLeaseToTheWallClockAdmissionToTheChain) {
  temp_dir t;
  const int64_t now = wall_now(), day = 86400;
  test_key k = make_key(1);
  struct chain_case {
    const char *what;
    int64_t tip_time;
    struct lease {
      const char *name;
      int64_t end;
      int admitted, answered; /* owned for admission, for answers */
    } leases[3];
  } cases[] = {
      {"stalled a month ago", now - 30 * day,
       {{"stale", now - day, 1, 0}, {"live", now + day, 1, 1}, {"gone", now - 31 * day, 0, 0}}},
      {"ahead of the wall clock", now + 30 * day,
       {{"stale", now + day, 0, 0}, {"live", now + 31 * day, 1, 1}, {"gone", now - day, 0, 0}}},
  };
  int n = 0;
  for (const chain_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = t / ("lum-" + std::to_string(n++) + ".db");
    chain_db db(path, 20, c.tip_time);
    ASSERT_TRUE(db.ok);
    for (const auto &l : c.leases) ASSERT_TRUE(db.own(l.name, k.owner, l.end));
    char err[192];
    dns_chain *chain = dns_chain_open(path.c_str(), err, sizeof err);
    ASSERT_TRUE(chain) << err;
    sp_oracle admit, answer, chain_only;
    dns_chain_oracle(&admit, chain);
    dns_chain_answer_oracle(&answer, chain, 1);
    dns_chain_answer_oracle(&chain_only, chain, 0);
    for (const auto &l : c.leases) {
      SCOPED_TRACE(l.name);
      uint8_t owner[20];
      EXPECT_EQ(admit.owner(admit.ctx, l.name, owner), l.admitted);
      EXPECT_EQ(answer.owner(answer.ctx, l.name, owner), l.answered);
      EXPECT_EQ(chain_only.owner(chain_only.ctx, l.name, owner), l.admitted);
      int64_t end = 0;
      EXPECT_EQ(dns_chain_lease_end(chain, l.name, &end), 1);
      EXPECT_EQ(end, l.end);
    }
    int64_t end = 0;
    EXPECT_EQ(dns_chain_lease_end(chain, "never", &end), 0);

    /* The stalled node still admits the lapsed lease's records (its peers
    ** with the same blocks do), but its zone answers nothing. */
    sp_state *st = dns_state_open((t / ("dns-" + std::to_string(n) + ".db")).c_str());
    ASSERT_TRUE(st);
    zone_rec rec;
    ASSERT_EQ(zone_build_rec("@", "A", 300, "192.0.2.10", &rec), 0);
    EXPECT_EQ(dns_state_put(st, &admit, "stale", &rec, k.sec, k.pub, 0, nullptr, 0, err, sizeof err),
              c.leases[0].admitted)
        << err;
    ASSERT_EQ(dns_state_put(st, &admit, "live", &rec, k.sec, k.pub, 0, nullptr, 0, err, sizeof err), 1) << err;
    zone_set *z = new zone_set;
    EXPECT_EQ(dns_state_zone(st, &answer, "stale", z), 0);
    EXPECT_EQ(dns_state_lookup(st, &answer, "stale", nullptr, ZONE_T_A, &rec), 0);
    EXPECT_EQ(dns_state_zone(st, &admit, "stale", z), c.leases[0].admitted);
    EXPECT_EQ(dns_state_zone(st, &answer, "live", z), 1);
    delete z;
    sp_state_close(st);
    dns_chain_close(chain);
  }
  EXPECT_EQ(dns_chain_wall_clock("lum"), 1);
  EXPECT_EQ(dns_chain_wall_clock("doge"), 1);
  EXPECT_EQ(dns_chain_wall_clock("regtest"), 0);
}

TEST(TestView, ReadsPairsAndSkipsBadOnes) {
  temp_dir t;
  std::string p = t / "view.txt";
  // One hash of the right length and two that miss it by one digit. The "hexy" value below is 40
  // characters long but ends in "zz", so a length check alone would let it through.
  std::string h40(40, 'a'), h39(39, 'b'), h41(41, 'c');
  std::ofstream(p) << "shop " << h40 << "\nShop " << std::string(40, 'd') << "\nodd " << h39 << "\nlong " << h41
                   << "\nhexy " << std::string(38, 'e') << "zz\nsince:shop 40\nsince:odd 3\n";
  sp_view *v = sp_view_open_test(p.c_str(), 50);
  ASSERT_TRUE(v);
  uint8_t owner[20];
  EXPECT_TRUE(sp_view_owner_now(v, "shop", owner));
  // "Shop" carries a different hash, so this also shows that its line did not overwrite "shop"
  // through case folding.
  EXPECT_EQ(to_hex(owner, 20), h40);
  for (const char *n : {"Shop", "odd", "long", "hexy"}) EXPECT_FALSE(sp_view_owner_now(v, n, owner)) << n;
  sp_oracle o;
  sp_view_oracle(v, &o);
  EXPECT_EQ(o.tip(o.ctx), 50);
  EXPECT_EQ(o.since(o.ctx, "shop"), 40);
  // The file does give a height for "odd", but its owner line was rejected, so the height must not
  // be reported.
  EXPECT_EQ(o.since(o.ctx, "odd"), -1);
  uint8_t h[32], want[32];
  // One above the tip of 50 given at opening, so there is no header.
  EXPECT_EQ(o.header(o.ctx, 51, h), 0);
  ASSERT_EQ(o.header(o.ctx, 7, h), 1);
  // A test header hash is the SHA-256 of four fixed bytes followed by the height in four bytes,
  // low byte first; height 300 would end in 2c 01 00 00.
  uint8_t pre[8] = {0x74, 0x73, 0x74, 0x00, 7, 0, 0, 0};
  sp_sha256(pre, 8, want);
  EXPECT_EQ(to_hex(h, 32), to_hex(want, 32));
  sp_view_close(v);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sp_view_open_test((t / "none").c_str(), 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "view: cannot open " + t / "none" + "\n");
}

}  // namespace
