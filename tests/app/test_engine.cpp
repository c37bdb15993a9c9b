/* The engine facade over a generated chain served on loopback: the sync
** thread follows it to the generator's digest, every query answers what the
** chain's manifest says, a stop ends a running pass, and a key watched late
** finds its past coins through the re-walk. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "app/engine.h"
#include "core/bytes.h"
#include "indexer/db.h"
#include "indexer/crawl.h"
#include "indexer/mempool.h"
#include "indexer/serve.h"
#include "names/digest.h"
#include "names/state.h"
#include "tests/support/chain_peer.h"
#include "tests/support/db_peek.h"
#include "wallet/signer.h"

namespace {

std::string index_digest(const std::string &db) {
  idx_db *d = idx_db_open(db.c_str());
  sm_state *s = sm_new(idx_db_get_activation(d, 0));
  idx_db_load_state(d, s);
  uint8_t dg[32];
  sm_state_digest(s, dg);
  sm_free(s);
  idx_db_close(d);
  return to_hex(dg, 32);
}

/* A pool transaction of one input (any outpoint; the pool checks shape, not
** signatures) paying key hashes. */
std::vector<uint8_t> pool_tx(const uint8_t prev[32], uint32_t vout,
                             const std::vector<std::pair<const uint8_t *, int64_t>> &outs) {
  std::vector<uint8_t> t = {1, 0, 0, 0, 1};
  t.insert(t.end(), prev, prev + 32);
  for (int i = 0; i < 4; i++) t.push_back((uint8_t)(vout >> (8 * i)));
  t.push_back(106);
  t.push_back(71);
  std::vector<uint8_t> sig(71, 0x30);
  t.insert(t.end(), sig.begin(), sig.end());
  t.push_back(33);
  std::vector<uint8_t> pub(33, 0x02);
  t.insert(t.end(), pub.begin(), pub.end());
  for (int i = 0; i < 4; i++) t.push_back(0xff);
  t.push_back((uint8_t)outs.size());
  for (const auto &[to, value] : outs) {
    for (int i = 0; i < 8; i++) t.push_back((uint8_t)((uint64_t)value >> (8 * i)));
    const uint8_t head[] = {25, 0x76, 0xa9, 20};
    t.insert(t.end(), head, head + 4);
    t.insert(t.end(), to, to + 20);
    t.push_back(0x88);
    t.push_back(0xac);
  }
  for (int i = 0; i < 4; i++) t.push_back(0);
  return t;
}

engine_status_t status() {
  engine_status_t s;
  engine_status(&s);
  return s;
}

/* The engine always ends, whatever the test does. */
struct engine_guard {
  ~engine_guard() { engine_stop(); }
};

}  // namespace

TEST(Engine, FollowsTheChainAndAnswersFromTheIndex) {
  temp_dir t;
  test_chain c = gen_chain(t / "chain", 21, 1500, "--gaps");
  ASSERT_GT(c.height, 10);
  chain_peer peer(c.dir, t / "peer");
  std::string db = t / "n.db";
  engine_guard guard;
  ASSERT_EQ(engine_start("regtest", db.c_str(), peer.addr().c_str()), 1);
  engine_status_t s0 = status();
  EXPECT_EQ(s0.running, 1);
  EXPECT_EQ(s0.passes, 0);
  EXPECT_EQ(s0.last_rc, -1);
  EXPECT_EQ(s0.height, 0); /* empty index: no quotes yet */
  EXPECT_EQ(s0.fee, 0);

  ASSERT_TRUE(wait_for([&] { engine_status_t s = status(); return s.height == c.height && s.passes >= 1; }, 240));
  engine_status_t s = status();
  EXPECT_EQ(s.last_rc, 0);
  EXPECT_EQ(s.activation, 0);
  EXPECT_EQ(s.rent_year, 13 * s.rent_rate);
  EXPECT_GT(s.rent_rate, 0);
  EXPECT_GE(s.fee, 100000);
  EXPECT_EQ(index_digest(db), c.digest);

  /* Every name row of the manifest, through the lookup. */
  std::map<std::string, int> owned_by;
  size_t listed = 0;
  for (const auto &[name, row] : c.names) {
    SCOPED_TRACE(name);
    uint8_t owner[20];
    int st = -1;
    if (row.type == 0) {
      ASSERT_EQ(engine_name_lookup(name.c_str(), owner, &st), 1);
      EXPECT_EQ(to_hex(owner, 20), row.owner);
      owned_by[row.owner]++;
    } else {
      EXPECT_EQ(engine_name_lookup(name.c_str(), owner, &st), -1);
    }
    st = -1;
    EXPECT_EQ(engine_name_lookup(name.c_str(), nullptr, &st), 1);
    EXPECT_EQ(st, row.st);
    listed += row.st == 1 || row.st == 3;
  }
  EXPECT_EQ(engine_name_lookup("no-such-name-here", nullptr, nullptr), 0);

  /* An owner's names, whole and cut to a capacity. */
  auto most = std::max_element(owned_by.begin(), owned_by.end(),
                               [](const auto &a, const auto &b) { return a.second < b.second; });
  ASSERT_NE(most, owned_by.end());
  std::vector<uint8_t> who = hex_bytes(most->first);
  std::vector<engine_name> items(4096);
  int n = engine_my_names(who.data(), items.data(), (int)items.size());
  int type0 = 0;
  for (const auto &[name, row] : c.names) type0 += row.owner == most->first && row.type == 0;
  EXPECT_EQ(n, type0);
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(c.names[items[i].name].owner, most->first);
    EXPECT_EQ(items[i].st, c.names[items[i].name].st);
    EXPECT_EQ(items[i].lease_expiry, c.names[items[i].name].lease);
    if (i) {
      EXPECT_LT(strcmp(items[i - 1].name, items[i].name), 0);
    }
  }
  if (n > 1) {
    EXPECT_EQ(engine_my_names(who.data(), items.data(), 1), 1);
  }

  /* Listings: every listed and reserved row, by price, highest first;
  ** each reserved one is in its buyer's market list. */
  int nl = engine_listings(items.data(), (int)items.size());
  EXPECT_EQ((size_t)nl, listed);
  for (int i = 0; i < nl; i++) {
    EXPECT_TRUE(items[i].st == 1 || items[i].st == 3);
    if (i) {
      EXPECT_GE(items[i - 1].price, items[i].price);
    }
    if (items[i].st == 3) {
      std::vector<engine_name> mine(4096);
      int m = engine_market_mine(items[i].buyer, mine.data(), (int)mine.size());
      bool found = false;
      for (int k = 0; k < m; k++) found = found || strcmp(mine[k].name, items[i].name) == 0;
      EXPECT_TRUE(found) << items[i].name;
    }
  }

  /* The archive peer announces this system's agent. */
  std::vector<engine_peer> peers(8);
  int total = 0, own = 0;
  int np = engine_peers(peers.data(), (int)peers.size(), &total, &own);
  EXPECT_GE(total, 1);
  EXPECT_GE(own, 1);
  ASSERT_GE(np, 1);
  EXPECT_EQ(std::string(peers[0].addr), peer.addr());
  EXPECT_EQ(std::string(peers[0].agent).rfind("/lumanet-", 0), 0u);

  engine_stop();
  EXPECT_EQ(status().running, 0);
}

/* A stop while a pass downloads ends the pass and the thread; a new start
** resumes from what was committed and reaches the same digest. */
TEST(Engine, StopEndsARunningPass) {
  temp_dir t;
  test_chain c = gen_chain(t / "chain", 5, 6000, "--pad 40");
  chain_peer peer(c.dir, t / "peer");
  std::string db = t / "n.db";
  engine_guard guard;
  ASSERT_EQ(engine_start("regtest", db.c_str(), peer.addr().c_str()), 1);
  ASSERT_TRUE(wait_for([&] { engine_status_t s = status(); return s.syncing == 1 && s.height > 0; }, 120));
  auto t0 = std::chrono::steady_clock::now();
  engine_stop();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 30.0);
  engine_status_t s = status();
  EXPECT_EQ(s.running, 0);
  EXPECT_EQ(s.syncing, 0);
  /* The stop ended the pass: it did not wait for the whole chain. */
  EXPECT_LT(committed_height(db), c.height);
  ASSERT_EQ(engine_start("regtest", db.c_str(), peer.addr().c_str()), 1);
  ASSERT_TRUE(wait_for([&] { return status().height == c.height; }, 240));
  engine_stop();
  EXPECT_EQ(index_digest(db), c.digest);
}

/* A key watched after the index passed its coins finds them: the re-walk
** rewinds the index and the sync thread fetches the blocks again. */
TEST(Engine, LateWatchFindsPastCoinsThroughTheRewalk) {
  temp_dir t;
  test_chain c = gen_chain(t / "chain", 9, 600, "--gaps");
  uint8_t zero[16] = {0}, key[32], pub[33], h[20];
  char addr[64];
  ASSERT_TRUE(wallet_derive(zero, 111, key, pub, h, addr, sizeof addr));
  long long first = append_payment(&c, h, 1234500000);
  append_payment(&c, h, 600000000);
  chain_peer peer(c.dir, t / "peer");
  std::string db = t / "n.db";
  engine_guard guard;
  ASSERT_EQ(engine_start("regtest", db.c_str(), peer.addr().c_str()), 1);
  ASSERT_TRUE(wait_for([&] { return status().height == c.height; }, 240));
  EXPECT_EQ(engine_balance(h), 0);

  int64_t from = 0, to = 0;
  ASSERT_EQ(engine_watch_key("regtest", db.c_str(), h, 1, -1, &from, &to), 1);
  EXPECT_EQ(from, 1);
  EXPECT_EQ(to, c.height);
  ASSERT_TRUE(wait_for([&] { return engine_balance(h) == 1834500000; }, 240));
  ASSERT_TRUE(wait_for([&] { engine_status_t s = status(); return s.height == c.height && s.rewalk_to == 0; }, 240));

  struct seen {
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> outs;
    int64_t min_height = 1 << 30;
  } got;
  int visited = engine_utxos(
      h,
      [](void *ctx, const uint8_t txid[32], uint32_t vout, int64_t, int64_t height) {
        auto *g = (seen *)ctx;
        g->outs.push_back({std::vector<uint8_t>(txid, txid + 32), vout});
        g->min_height = std::min<int64_t>(g->min_height, height);
      },
      &got);
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(got.min_height, first);
  ASSERT_FALSE(got.outs.empty());
  EXPECT_EQ(engine_outpoint_unspent(h, got.outs[0].first.data(), got.outs[0].second), 1);
  EXPECT_EQ(engine_outpoint_unspent(h, got.outs[0].first.data(), got.outs[0].second + 1), 0);

  /* Unconfirmed value: a pool transaction spending the wallet's own output
  ** (change back to it) adds nothing; one paying it from elsewhere does. */
  uint8_t other[20];
  memset(other, 0x42, 20);
  uint8_t foreign[32];
  memset(foreign, 0x99, 32);
  std::vector<uint8_t> spend = pool_tx(got.outs[0].first.data(), got.outs[0].second, {{h, 100000000}, {other, 5000000}});
  std::vector<uint8_t> pay = pool_tx(foreign, 1, {{h, 50000000}});
  char why[128] = "";
  ASSERT_EQ(mempool_accept(spend.data(), spend.size(), nullptr, why, sizeof why), 1) << why;
  EXPECT_EQ(engine_incoming(h), 0);
  ASSERT_EQ(mempool_accept(pay.data(), pay.size(), nullptr, why, sizeof why), 1) << why;
  EXPECT_EQ(engine_incoming(h), 50000000);
  mempool_reset();
  engine_stop();
}

/* A peer walk runs on request, and only while no link to another peer of
** this system is up: with the serve loop holding one, a request does nothing. */
TEST(Engine, PeerWalkOnlyWithoutMeshLinks) {
  temp_dir t;
  test_chain c = gen_chain(t / "chain", 3, 200, "");
  chain_peer peer(c.dir, t / "peer");
  std::string db = t / "n.db";
  engine_guard guard;
  engine_crawl_start(); /* not running: ignored */
  EXPECT_EQ(engine_crawl_busy(), 0);
  ASSERT_EQ(engine_start("regtest", db.c_str(), peer.addr().c_str()), 1);
  ASSERT_TRUE(wait_for([&] { return status().height == c.height; }, 240));
  ASSERT_EQ(mesh_links_live(), 0);
  engine_crawl_start();
  EXPECT_EQ(engine_crawl_busy(), 1);
  ASSERT_TRUE(wait_for([] { return engine_crawl_busy() == 0; }, 120));
  idx_crawl_progress p;
  idx_crawl_status(&p);
  EXPECT_GE(p.passes, 1);

  std::atomic<int> stop{0};
  uint16_t port = free_port();
  std::thread serve([&] { idx_serve("regtest", db.c_str(), port, peer.addr().c_str(), &stop, nullptr); });
  bool linked = wait_for([] { return mesh_links_live() > 0; }, 60);
  if (linked) {
    engine_crawl_start();
    EXPECT_EQ(engine_crawl_busy(), 0);
  }
  stop = 1;
  serve.join();
  EXPECT_TRUE(linked);
  engine_stop();
}
