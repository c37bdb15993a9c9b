/* Chain sync over loopback: real processes (an archive peer serving a
** generated chain, the indexer's sync run), reorganisations, hostile
** peers, and kills at random moments. */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/bytes.h"
#include "indexer/db.h"
#include "indexer/net.h"
#include "core/sha256.h"
#include "indexer/coins.h"
#include "core/win_compat.h"
#include "names/digest.h"
#include "names/gen/gen.h"
#include "names/state.h"
#include "tests/support/fixtures.h"
#include "tests/support/db_peek.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

// Checks a synced database by its state digest: the generator computes the expected value for its
// chain, and the indexer's printed value has to equal it, so a clean exit alone proves little. A
// chain is written as one file per height, served from that directory by a child process, and
// fetched by a separate indexer process whose status and output are then examined. The hostile
// cases replace the server with a thread inside the test that sends faulty frames. Databases live
// on between runs within a test, which the repeat, reorganisation and kill tests rely on. A peer
// has to be listening before the indexer starts.
struct gen_chain {
  std::string dir;
  int64_t tip = -1;
  std::string digest;
};

int emit(void *ctx, int64_t height, const uint8_t *raw, size_t len) {
  auto *c = (gen_chain *)ctx;
  char name[32];
  // Heights are zero-padded to six digits, so 42 becomes "/000042.blk". block_name has to build
  // the same form, or the tests look for files that do not exist.
  snprintf(name, sizeof name, "/%06lld.blk", (long long)height);
  std::ofstream(c->dir + name, std::ios::binary).write((const char *)raw, (std::streamsize)len);
  // Overwritten on each call, so tip ends as the height emitted last; it stays -1 if nothing is
  // emitted.
  c->tip = height;
  return 1;
}

// Two calls with the same seed but a different fork_height give chains with a common beginning,
// which the reorganisation test depends on.
gen_chain make(const temp_dir &t, const std::string &name, uint64_t seed, uint64_t txs, int64_t fork_height = 0) {
  gen_chain c;
  c.dir = t / name;
  // Has to come before generation: emit opens files with ofstream, which does not create
  // directories.
  fs::create_directories(c.dir);
  sm_chain_opts o;
  o.gaps = 1;
  o.fork_height = fork_height;
  o.fork_seed = 0x5eed;
  // Filled by the generator and owned here: it is digested first and then freed.
  sm_state *expected = nullptr;
  sm_generate_chain(seed, txs, o, emit, &c, &expected);
  uint8_t d[32];
  sm_state_digest(expected, d);
  c.digest = to_hex(d, 32);
  sm_free(expected);
  return c;
}

/* An archive peer for a generated chain on a free loopback port. */
struct archive_peer {
  // Initialised before the constructor body runs, so the body can use it in the server's arguments
  // and in the log names, which keeps peers in one directory apart.
  uint16_t port = free_port();
  std::unique_ptr<child> proc;
  archive_peer(const temp_dir &t, const gen_chain &c) {
    proc.reset(new child({bin_path("tools/lumanet-chaingen"), "serve", c.dir, std::to_string(port)},
                         t / ("serve-" + std::to_string(port) + ".out"), t / ("serve-" + std::to_string(port) + ".err")));
    // Waits so that no indexer connects before the server accepts. A fatal ASSERT cannot be used
    // in a constructor, so a failure here is recorded and the test goes on.
    EXPECT_TRUE(wait_listening(port));
  }
};

struct sync_result {
  int status;
  std::string out, err;
};

// All runs in one temp_dir share the same two output names, so the text is read into the result
// before returning and a later run cannot alter it.
sync_result run_sync(const temp_dir &t, const std::string &db, const std::string &peers, const char *coin = "regtest") {
  child c({bin_path("indexer/lumanet-indexer"), "sync", coin, db, peers}, t / "sync.out", t / "sync.err");
  int st = c.wait(180);
  return {st, slurp(t / "sync.out"), slurp(t / "sync.err")};
}

// Takes the last occurrence, skips the 13 characters of the label and returns the 64 hex digits of
// a 32-byte digest. Without a label the result is empty, which cannot equal a real digest.
std::string digest_of(const std::string &out) {
  size_t p = out.rfind("state_digest ");
  return p == std::string::npos ? "" : out.substr(p + 13, 64);
}

std::string loop(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string block_name(int64_t h) {
  char n[32];
  snprintf(n, sizeof n, "/%06lld.blk", (long long)h);
  return n;
}

}  // namespace

TEST(Sync, CatchesUpFromAnArchivePeer) {
  temp_dir t;
  gen_chain c = make(t, "a", 21, 1500);
  archive_peer p(t, c);
  std::string db = t / "n.db";
  sync_result r = run_sync(t, db, loop(p.port));
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the very start, so this is a prefix test. A fresh
  // database starts from height 1.
  EXPECT_EQ(r.out.rfind("connected " + loop(p.port) + ", syncing from height 1 (activation 0, peer height " +
                            std::to_string(c.tip) + ", agent /lumanet-indexer:0.1/)\n",
                        0),
            0u)
      << r.out;
  // The three escaped bytes are a UTF-8 dash; the space after them also ends the last hex escape.
  EXPECT_NE(r.out.find("sync idle \xe2\x80\x94 caught up at height " + std::to_string(c.tip) + "\n"), std::string::npos);
  EXPECT_EQ(digest_of(r.out), c.digest);
  /* The same digest as indexing the block files. */
  std::string files;
  for (int64_t h = 0; h <= c.tip; h++) files += " " + c.dir + block_name(h);
  run_result idx = run_cmd(bin_path("indexer/lumanet-indexer") + " index " + t / "i.db" + " 0" + files);
  EXPECT_EQ(digest_of(idx.out), c.digest);
  /* A second run finds nothing new. */
  r = run_sync(t, db, loop(p.port));
  EXPECT_EQ(r.status, 0);
  // The two leading spaces matter: "at height" and "peer height" have one, so the summary lines do
  // not match.
  EXPECT_EQ(r.out.find("  height "), std::string::npos) << r.out;
  EXPECT_EQ(digest_of(r.out), c.digest);
}

/* The peer switches to a heavier branch forked 1, 10 and 100 blocks below
** our tip; afterwards a lighter branch is declined. */
TEST(Sync, ReorganisesToHeavierBranches) {
  temp_dir t;
  gen_chain a = make(t, "a", 33, 1200);
  for (int depth : {1, 10, 100}) {
    SCOPED_TRACE(depth);
    // The branch starts at a.tip - depth + 1. With a tip of 200 and a depth of 10 that is 191,
    // leaving 190 as the highest block both can share. The 500 extra transactions make b the
    // longer chain.
    gen_chain b = make(t, "b" + std::to_string(depth), 33, 1200 + 500, a.tip - depth + 1);
    ASSERT_GT(b.tip, a.tip);
    /* The last block both chains share (the generator's last block of a is
    ** cut short by its count, so the branch may start a little lower). */
    int64_t fork = 0;
    while (fork < a.tip && slurp(a.dir + block_name(fork + 1)) == slurp(b.dir + block_name(fork + 1))) fork++;
    // For a tip of 200 and a depth of 10 the measured fork has to lie between 178 and 190; the 12
    // blocks of slack cover the early divergence described above.
    ASSERT_LE(fork, a.tip - depth);
    ASSERT_GE(fork, a.tip - depth - 12);
    // One database per depth, so no run starts from a branch left by an earlier depth.
    std::string db = t / ("r" + std::to_string(depth) + ".db");
    {
      archive_peer pa(t, a);
      ASSERT_EQ(run_sync(t, db, loop(pa.port)).status, 0);
    }
    {
      archive_peer pb(t, b);
      sync_result r = run_sync(t, db, loop(pb.port));
      ASSERT_EQ(r.status, 0) << r.err;
      // Expects the measured fork rather than the requested one, since the two can differ.
      EXPECT_NE(r.err.find("reorg: peer branch at height " + std::to_string(fork) + " outweighs our tip " +
                           std::to_string(a.tip) + " \xe2\x80\x94 rolling back\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(digest_of(r.out), b.digest);
    }
    {
      // The roles are now reversed: the database holds b and the peer offers a from the same fork.
      // Declining is a normal outcome, so the status is 0 and the digest stays that of b.
      archive_peer pa(t, a);
      sync_result r = run_sync(t, db, loop(pa.port));
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.err.find("reorg declined: peer branch at " + std::to_string(fork) + " not heavier than our tip " +
                           std::to_string(b.tip) + "\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(digest_of(r.out), b.digest);
    }
  }
}

/* ---- Hostile peers ---------------------------------------------------------- */

namespace {

// S_SILENT_HANDSHAKE fails at the version exchange. The others complete it and misbehave in their
// answer to getblocks, or, for S_TRUNCATED and S_MERKLE, in the block sent for getdata.
enum scenario { S_MAGIC, S_CHECKSUM, S_OVERSIZED, S_TRUNCATED, S_EMPTY_INV, S_SILENT_HANDSHAKE, S_MERKLE };

/* A peer in a thread: shakes hands, then answers getblocks as told. */
struct scripted_peer {
  uint16_t port = 0;
  int listener = -1;
  std::thread th;
  // Set by the destructor's thread and read by run once per round, hence atomic.
  std::atomic<bool> done{false};

  // The zeroed port lets the kernel choose one, and getsockname reads it back. Listening starts
  // before the thread does, so a client can connect as soon as the constructor returns.
  scripted_peer(scenario s, const idx_coin *coin) {
    listener = dnet_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener, (sockaddr *)&a, len);
    listen(listener, 4);
    getsockname(listener, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    th = std::thread([this, s, coin] { run(s, coin); });
  }
  // The order matters: run still uses the listener until it has been joined, and destroying a
  // joinable thread would terminate the process.
  ~scripted_peer() {
    done = true;
    th.join();
    dnet_close(listener);
  }

  // Builds a 24-byte header and appends the payload: magic at 0, command at 4, little-endian
  // length at 16, and the first four hash bytes at 20. strncpy fills the rest of the 12-byte
  // command field with zeros.
  static std::vector<uint8_t> frame(const uint8_t magic[4], const char *cmd, const std::vector<uint8_t> &p) {
    std::vector<uint8_t> f(24);
    memcpy(f.data(), magic, 4);
    strncpy((char *)f.data() + 4, cmd, 12);
    put_le32(f.data() + 16, (uint32_t)p.size());
    uint8_t sum[32];
    idx_sha256d(p.data(), p.size(), sum);
    memcpy(f.data() + 20, sum, 4);
    f.insert(f.end(), p.begin(), p.end());
    return f;
  }

  /* A block on top of `prev` whose transactions repeat (a mutated tree). */
  static std::vector<uint8_t> mutated_block(const uint8_t prev[32]) {
    auto g = fixture_bytes("chain/block-000001.hex");
    // Skips the 80-byte header and the one-byte transaction count; the rest is treated as a single
    // transaction.
    std::vector<uint8_t> tx(g.begin() + 81, g.end());
    std::vector<uint8_t> b(g.begin(), g.begin() + 80);
    memcpy(b.data() + 4, prev, 32);
    uint8_t ids[64];
    // The root is computed over the same id twice, so it agrees with the doubled transaction list.
    // Comparing roots alone would not expose the repetition.
    idx_sha256d(tx.data(), tx.size(), ids);
    memcpy(ids + 32, ids, 32);
    uint8_t root[32];
    idx_sha256d(ids, 64, root);
    memcpy(b.data() + 36, root, 32);
    b.push_back(2);
    b.insert(b.end(), tx.begin(), tx.end());
    b.insert(b.end(), tx.begin(), tx.end());
    return b;
  }

  // Serves a single connection. If no client arrives in time it returns, so the destructor's join
  // can finish.
  void run(scenario s, const idx_coin *coin) {
    pollfd pl = {listener, POLLIN, 0};
    if (dnet_poll(&pl, 1, 20000) != 1) return;
    int c = dnet_accept(listener, nullptr, nullptr);
    auto send = [&](const std::vector<uint8_t> &f) { dnet_write(c, f.data(), f.size()); };
    const uint8_t *m = coin->magic;
    uint8_t bad_magic[4] = {1, 2, 3, 4};
    for (int rounds = 0; rounds < 400 && !done; rounds++) {
      net_header h;
      uint8_t *p = nullptr;
      uint32_t len = 0;
      int rc = net_recv(c, m, &h, &p, &len, 1000);
      // Frees the payload on each way out of the round, including the continue and break paths.
      std::unique_ptr<uint8_t, void (*)(void *)> hold(p, free);
      if (rc == 0) {
        // No message came. A socket that is readable at this point has reached end of file, so the
        // loop ends; otherwise the peer was merely quiet and another round follows.
        pollfd pc = {c, POLLIN, 0};
        if (dnet_poll(&pc, 1, 0) == 1) break; /* closed */
        continue;
      }
      std::string cmd = h.command;
      if (cmd == "version") {
        // Keeps the connection open without replying, so the indexer has to give up by itself.
        if (s == S_SILENT_HANDSHAKE) continue;
        std::vector<uint8_t> v;
        // Announces height 1000, which the S_EMPTY_INV case expects to see in the output.
        net_version_payload(&v, 1, 1000);
        send(frame(m, "version", v));
        send(frame(m, "verack", {}));
      } else if (cmd == "ping") {
        send(frame(m, "pong", std::vector<uint8_t>(p, p + len)));
      } else if (cmd == "getblocks") {
        std::vector<uint8_t> inv = {1};
        uint8_t e[36];
        switch (s) {
          // The payload is a valid inventory of zero entries, so the magic is the only fault.
          case S_MAGIC: send(frame(bad_magic, "inv", {0})); break;
          case S_CHECKSUM: {
            auto f = frame(m, "inv", {0});
            f[20] ^= 0xff;
            send(f);
            break;
          }
          case S_OVERSIZED: {
            auto f = frame(m, "inv", {0});
            // One byte more than 32 MiB is declared while a single byte follows, so the refusal
            // has to rest on the header.
            put_le32(f.data() + 16, 0x2000001);
            send(f);
            break;
          }
          case S_EMPTY_INV:
            put_le32(e, 1); /* transactions only */
            memset(e + 4, 7, 32);
            inv.insert(inv.end(), e, e + 36);
            send(frame(m, "inv", inv));
            break;
          case S_TRUNCATED:
          case S_MERKLE:
            // Type 2 announces a block. The hash is made up; it only prompts a getdata, which is
            // answered with mutated_block whatever was asked for.
            put_le32(e, 2);
            memset(e + 4, 9, 32);
            inv.insert(inv.end(), e, e + 36);
            send(frame(m, "inv", inv));
            break;
          default: break;
        }
      } else if (cmd == "getdata") {
        std::vector<uint8_t> b = mutated_block(coin->checkpoint_hash);
        // Cut before framing, so length and checksum fit the shortened data and the fault shows
        // only when the block is parsed.
        if (s == S_TRUNCATED) b.resize(b.size() - 5);
        send(frame(m, "block", b));
      }
    }
    dnet_close(c);
  }
};

}  // namespace

TEST(Sync, HostilePeersEndCleanly) {
  struct {
    scenario s;
    const char *coin;
    int status;
    // An empty string in either field means that text is not checked.
    std::string err_has, out_has = "";
  } cases[] = {
      {S_MAGIC, "regtest", 1, "  peer sent a foreign or oversized frame \xe2\x80\x94 abandoning peer\n"},
      {S_OVERSIZED, "regtest", 1, "  peer sent a foreign or oversized frame \xe2\x80\x94 abandoning peer\n"},
      {S_CHECKSUM, "regtest", 0, ""},
      /* The peer announced height 1000 and sends nothing: not caught up. */
      {S_EMPTY_INV, "regtest", 0, "",
       "sync idle \xe2\x80\x94 peer announced height 1000 but sent nothing past height 0\n"},
      {S_TRUNCATED, "regtest", 1, "block 1 malformed\n"},
      {S_MERKLE, "doge", 1, ": tx merkle mismatch \xe2\x80\x94 abandoning peer\n"},
      {S_SILENT_HANDSHAKE, "regtest", 1, "handshake failed\nno peer reachable (1 candidates)\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE((int)c.s);
    temp_dir t;
    const idx_coin *coin = idx_coin_find(c.coin);
    scripted_peer peer(c.s, coin);
    std::string db = t / "h.db";
    sync_result r = run_sync(t, db, loop(peer.port), c.coin);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    if (c.status == 0) {
      EXPECT_NE(r.out.find("sync idle"), std::string::npos) << r.out;
      // These peers announced height 1000 but delivered no block, so a run that ends normally
      // still must not claim to be caught up.
      EXPECT_EQ(r.out.find("caught up"), std::string::npos) << r.out;
    }
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    /* Nothing of a refused block reached the database: no height past the
    ** checkpoint, and no row of the block the peer sent. */
    EXPECT_LE(committed_height(db), coin->checkpoint_height);
    std::vector<uint8_t> sent = scripted_peer::mutated_block(coin->checkpoint_hash);
    uint8_t sent_hash[32];
    // A block's hash covers only its 80-byte header, so it is the same for the truncated case.
    idx_sha256d(sent.data(), 80, sent_hash);
    idx_db *d = idx_db_open(db.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(idx_db_block_height_by_hash(d, sent_hash), -1);
    idx_db_close(d);
  }
}

/* Killed at points chosen by its progress, the next run continues to the
** same state: from outside once the committed height passed a random
** target, or from inside as a random block begins to fold. */
TEST(Sync, SurvivesKillsAtRandomMoments) {
  temp_dir t;
  gen_chain c = make(t, "k", 45, 2500);
  archive_peer p(t, c);
  std::string db = t / "k.db";
  std::mt19937 rng(7);
  int kills = 0;
  for (int round = 0; round < 8; round++) {
    int64_t before = committed_height(db), from = std::max<int64_t>(0, before);
    if (from >= c.tip - 1) break;
    if (round % 2 == 0) {
      int64_t target = from + 1 + (int64_t)(rng() % (uint64_t)std::max<int64_t>(1, (c.tip - from) / 2));
      /* killed from outside once the target is committed; should the run
      ** outpace that, it kills itself half-way from there to the tip (a
      ** fast machine syncs the rest between two looks) */
      int64_t backstop = (target - from) + std::max<int64_t>(1, (c.tip - target) / 2);
      child s({bin_path("indexer/lumanet-indexer"), "sync", "regtest", db, loop(p.port)}, t / "k.out", t / "k.err",
              {{"LUMANET_TEST_KILL_AFTER", std::to_string(backstop)}});
      ASSERT_TRUE(wait_until([&] { return !s.running() || committed_height(db) >= target; }, 150000))
          << "no progress past " << from;
      if (s.kill_now()) kills++;
    } else {
      /* a progress point before the tip: the run is always killed there */
      long n = 1 + (long)(rng() % (uint64_t)std::max<int64_t>(1, c.tip - from - 1));
      child s({bin_path("indexer/lumanet-indexer"), "sync", "regtest", db, loop(p.port)}, t / "k.out", t / "k.err",
              {{"LUMANET_TEST_KILL_AFTER", std::to_string(n)}});
      s.wait(150);
      if (s.died_of_kill()) kills++;
    }
    EXPECT_GE(committed_height(db), before) << "a killed run lost committed blocks";
  }
  sync_result r = run_sync(t, db, loop(p.port));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(digest_of(r.out), c.digest);
  EXPECT_GE(kills, 3);
}

/* A peer that answers getblocks like widely deployed full nodes (its tip
** announced unasked after the last block of every full inventory, no block
** announced twice): one run over several inventories reaches its tip, and
** a run never says it caught up below the height the peer announced. */
TEST(Sync, ReachesTheTipOfAPeerThatAnnouncesItsTip) {
  temp_dir t;
  gen_chain c = make(t, "tip", 52, 5000);
  ASSERT_GT(c.tip, 1500); /* several 500-block inventories */
  uint16_t port = free_port();
  // Started directly because archive_peer does not pass the extra flag.
  child peer({bin_path("tools/lumanet-chaingen"), "serve", c.dir, std::to_string(port), "--tip-inv"}, t / "p.out",
             t / "p.err");
  ASSERT_TRUE(wait_listening(port));
  std::string db = t / "tip.db";
  sync_result r = run_sync(t, db, loop(port));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sync idle \xe2\x80\x94 caught up at height " + std::to_string(c.tip) + "\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(digest_of(r.out), c.digest);
  /* Again, caught up: nothing new, and still caught up. */
  r = run_sync(t, db, loop(port));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("  height "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("caught up at height " + std::to_string(c.tip)), std::string::npos) << r.out;
}
