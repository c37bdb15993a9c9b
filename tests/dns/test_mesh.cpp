/* Zone mesh gossip between real zone stores, linked in-process through the
** serve loop's hook interface: publishes and wipes reach every node, stores
** that stay different do not ping-pong, slow peers are dropped, early
** operations are held and retried, malformed messages are ignored. */
#include <gtest/gtest.h>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include <deque>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_state.h"
#include "dns/mesh.h"
#include "dns/sp/crypto.h"
#include "tests/support/fixtures.h"
#include "zone_support.h"

namespace {

int64_t g_clock = 1000000;
int64_t test_now(void) { return g_clock; }

struct frame {
  int from, to;
  std::string cmd;
  bytes payload;
};

struct lab;
lab *g_lab = nullptr;

struct node {
  mem_chain chain;
  sp_oracle o;
  sp_state *st = nullptr;
  dnm_mesh *m = nullptr;
  std::map<int, uint64_t> link; /* peer node -> this mesh's link */
};

struct lab {
  temp_dir t;
  test_key a = make_key(1);
  std::vector<std::unique_ptr<node>> nodes;
  std::deque<frame> wire;
  std::set<std::pair<int, int>> broken; /* sends on these links fail */
  std::map<std::string, int> sent;     /* command counts */

  explicit lab(int n) {
    g_lab = this;
    for (int i = 0; i < n; i++) {
      auto nd = std::make_unique<node>();
      nd->chain.own("shop", a.owner);
      nd->o = nd->chain.oracle();
      nd->st = dns_state_open((t / ("n" + std::to_string(i) + ".db")).c_str());
      nd->m = dnm_new(nd->st, &nd->o, test_now);
      nodes.push_back(std::move(nd));
    }
  }
  ~lab() {
    for (auto &n : nodes) {
      dnm_free(n->m);
      sp_state_close(n->st);
    }
    g_lab = nullptr;
  }
  static serve_conn *conn(int from, int to) { return (serve_conn *)(uintptr_t)(from * 256 + to + 1); }
  static int send(serve_conn *c, const char *cmd, const uint8_t *p, size_t len) {
    uintptr_t v = (uintptr_t)c - 1;
    int from = (int)(v / 256), to = (int)(v % 256);
    if (g_lab->broken.count({from, to})) return 0;
    g_lab->wire.push_back({from, to, cmd, bytes(p, p + len)});
    g_lab->sent[cmd]++;
    return 1;
  }
  void connect(int x, int y) {
    nodes[x]->link[y] = dnm_up(nodes[x]->m, conn(x, y), send);
    nodes[y]->link[x] = dnm_up(nodes[y]->m, conn(y, x), send);
  }
  /* Delivers frames and ticks every node until the wire is quiet (bounded). */
  int settle(int max_rounds = 200) {
    for (int r = 0; r < max_rounds; r++) {
      int moved = 0;
      while (!wire.empty() && moved < 100000) {
        frame f = wire.front();
        wire.pop_front();
        node &to = *nodes[(size_t)f.to];
        auto it = to.link.find(f.from);
        if (it != to.link.end() && f.cmd.rfind("dn", 0) == 0)
          dnm_msg(to.m, it->second, f.cmd.c_str() + 2, f.payload.data(), f.payload.size());
        moved++;
      }
      for (auto &n : nodes) dnm_tick(n->m);
      g_clock++;
      if (wire.empty() && moved == 0) return r;
    }
    return -1;
  }
  std::string digest(int i, const char *name = "shop") {
    uint8_t d[32];
    dns_state_digest(nodes[(size_t)i]->st, name, d);
    return to_hex(d, 32);
  }
  int put(int i, const char *owner, const char *type, const char *text, const test_key *k = nullptr) {
    zone_rec r;
    if (zone_build_rec(owner, type, 300, text, &r) != 0) return -99;
    char err[192];
    node &n = *nodes[(size_t)i];
    const test_key &key = k ? *k : a;
    int rc = dns_state_put(n.st, &n.o, "shop", &r, key.sec, key.pub, 0, nullptr, 0, err, sizeof err);
    if (rc == 1) dnm_announce(n.m, "shop");
    return rc;
  }
};

TEST(Mesh, PublishAndWipeReachEveryNode) {
  lab L(5);
  /* a line and a ring: every message crosses several hops */
  for (int i = 0; i < 5; i++) L.connect(i, (i + 1) % 5);
  ASSERT_GE(L.settle(), 0);
  ASSERT_EQ(L.put(2, "www", "A", "192.0.2.1"), 1);
  ASSERT_EQ(L.put(2, "@", "TXT", "\"hi\""), 1);
  ASSERT_GE(L.settle(), 0);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(L.digest(i), L.digest(2)) << i;
    zone_rec r;
    EXPECT_EQ(dns_state_lookup(L.nodes[(size_t)i]->st, &L.nodes[(size_t)i]->o, "shop", "www", ZONE_T_A, &r), 1) << i;
  }
  char err[192];
  L.nodes[0]->chain.tip++;
  for (auto &n : L.nodes) n->chain.tip = L.nodes[0]->chain.tip;
  ASSERT_EQ(dns_state_clear(L.nodes[4]->st, &L.nodes[4]->o, "shop", L.a.sec, L.a.pub, 0, nullptr, 0, err, sizeof err), 1) << err;
  dnm_announce(L.nodes[4]->m, "shop");
  ASSERT_GE(L.settle(), 0);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(L.digest(i), L.digest(4)) << i;
    zone_rec r;
    EXPECT_EQ(dns_state_lookup(L.nodes[(size_t)i]->st, &L.nodes[(size_t)i]->o, "shop", "www", ZONE_T_A, &r), 0) << i;
  }
}

TEST(Mesh, ConflictingHistoriesConvergeAndTransfersClearOldRecords) {
  lab L(3);
  /* apart, two nodes write the same record differently and others besides */
  ASSERT_EQ(L.put(0, "www", "A", "192.0.2.1"), 1);
  ASSERT_EQ(L.put(1, "www", "A", "192.0.2.2"), 1);
  ASSERT_EQ(L.put(1, "mail", "A", "192.0.2.3"), 1);
  ASSERT_NE(L.digest(0), L.digest(1));
  L.connect(0, 1);
  L.connect(1, 2);
  ASSERT_GE(L.settle(), 0);
  EXPECT_EQ(L.digest(0), L.digest(1));
  EXPECT_EQ(L.digest(2), L.digest(1));
  /* the name changes hands on the chain: the new owner's first publish wipes
  ** the old owner's records on every node */
  test_key b = make_key(3);
  for (auto &n : L.nodes) {
    n->chain.own("shop", b.owner);
    n->chain.tip += 10;
  }
  ASSERT_EQ(L.put(2, "@", "TXT", "\"new owner\"", &b), 1);
  ASSERT_GE(L.settle(), 0);
  for (int i = 0; i < 3; i++) {
    zone_rec r;
    node &n = *L.nodes[(size_t)i];
    EXPECT_EQ(dns_state_lookup(n.st, &n.o, "shop", "www", ZONE_T_A, &r), 0) << i;
    EXPECT_EQ(dns_state_lookup(n.st, &n.o, "shop", "", ZONE_T_TXT, &r), 1) << i;
    EXPECT_EQ(L.digest(i), L.digest(2)) << i;
  }
}

TEST(Mesh, DifferentStoresBackOffInsteadOfPingPong) {
  lab L(2);
  /* node 1's chain says someone else owns the name: it refuses all of 0's
  ** operations, so the two digests never agree */
  test_key other = make_key(7);
  L.nodes[1]->chain.own("shop", other.owner);
  ASSERT_EQ(L.put(0, "www", "A", "192.0.2.1"), 1);
  L.connect(0, 1);
  L.sent.clear();
  /* ten minutes of ticks, with the periodic inventories */
  for (int i = 0; i < 600; i++) {
    L.settle(1);
  }
  EXPECT_LE(L.sent["dnzget"], 24) << "requests must back off";
  EXPECT_GE(L.sent["dnzget"], 2);
}

TEST(Mesh, SlowPeerDroppedAndRepliesDeduplicated) {
  lab L(2);
  ASSERT_EQ(L.put(0, "www", "A", "192.0.2.1"), 1);
  L.connect(0, 1);
  /* the same request many times queues one reply */
  bytes get = {4, 's', 'h', 'o', 'p'};
  L.wire.clear();
  for (int i = 0; i < 50; i++) dnm_msg(L.nodes[0]->m, L.nodes[0]->link[1], "zget", get.data(), get.size());
  L.sent.clear();
  dnm_tick(L.nodes[0]->m);
  EXPECT_EQ(L.sent["dnzdat"], 1);
  /* a send that fails drops the peer from the mesh */
  L.broken.insert({0, 1});
  EXPECT_EQ(dnm_peers(L.nodes[0]->m), 1);
  dnm_announce(L.nodes[0]->m, "shop");
  EXPECT_EQ(dnm_peers(L.nodes[0]->m), 0);
  EXPECT_EQ(dnm_live(L.nodes[0]->m), 0);
}

TEST(Mesh, EarlyOperationsHeldWithPerPeerCapAndMargin) {
  lab L(2);
  L.connect(0, 1);
  ASSERT_GE(L.settle(), 0);
  node &b = *L.nodes[1];
  /* operations anchored above node 1's tip, sent straight in a reply */
  auto dat = [&](const std::vector<bytes> &ops) {
    bytes m = {4, 's', 'h', 'o', 'p'};
    m.push_back((uint8_t)ops.size());
    for (const bytes &o : ops) {
      bytevec v;
      vec_sized(&v, o.data(), o.size());
      m.insert(m.end(), v.begin(), v.end());
    }
    dnm_msg(b.m, b.link[0], "zdat", m.data(), m.size());
  };
  std::vector<bytes> ops;
  for (int i = 0; i < 12; i++) {
    char label[3] = {'w', (char)('a' + i), 0};
    bytes key(DNS_KEY_MAX), val(DNS_VALUE_MAX);
    key.resize((size_t)dns_key_pack(label, ZONE_T_A, key.data(), key.size()));
    uint8_t ip[4] = {192, 0, 2, (uint8_t)i};
    val.resize((size_t)dns_payload_pack(300, ip, 4, val.data(), val.size()));
    ops.push_back(make_op(SP_OP_PUT, "shop", key, val, (uint32_t)b.chain.tip + 1, L.a));
    ASSERT_FALSE(ops.back().empty());
  }
  ops.push_back(ops[0]); /* a duplicate */
  ops.push_back(make_op(SP_OP_DEL, "shop", ops[1].empty() ? bytes{} : bytes{'x', 0, 1}, {}, (uint32_t)b.chain.tip + DNM_HOLD_MARGIN + 5, L.a));
  dat(ops);
  EXPECT_EQ(dnm_held(b.m), DNM_HOLD_PER_PEER);
  /* once the chain reaches the anchor they are admitted on a tick */
  b.chain.tip += 1;
  dnm_tick(b.m);
  EXPECT_EQ(dnm_held(b.m), 0);
}

TEST(Mesh, MalformedMessagesIgnored) {
  lab L(2);
  L.connect(0, 1);
  L.settle();
  node &b = *L.nodes[1];
  L.sent.clear();
  std::vector<bytes> bad = {
      {}, {0}, {0xFD, 0x01, 0x10}, /* counts 0 and 4097 */
      {1, 40, 'a'},                 /* name too long */
      {1, 4, 's', 'h', 'o', 'p'},  /* digest missing */
  };
  for (const bytes &m : bad) dnm_msg(b.m, b.link[0], "zinv", m.data(), m.size());
  bytes badget = {4, 's', 'h', 'o'};
  dnm_msg(b.m, b.link[0], "zget", badget.data(), badget.size());
  bytes baddat = {4, 's', 'h', 'o', 'p', 0xFD, 0x01, 0x10};
  dnm_msg(b.m, b.link[0], "zdat", baddat.data(), baddat.size());
  dnm_msg(b.m, 99, "zinv", bad[2].data(), bad[2].size());
  dnm_tick(b.m);
  EXPECT_EQ(L.sent["dnzget"], 0);
  EXPECT_EQ(L.sent["dnzdat"], 0);
  int e;
  EXPECT_EQ(dnm_parse_inv(bad[2].data(), bad[2].size(), &e), 0);
}

/* Heap bytes in use by this process (ASan's count leaves out its
** quarantine of freed blocks). */
size_t heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

bytes inv_of(const std::vector<std::string> &names, uint8_t digest_fill) {
  bytevec m;
  vec_cs(&m, names.size());
  for (const std::string &n : names) {
    vec_u8(&m, (uint8_t)n.size());
    vec_bytes(&m, n.data(), n.size());
    bytes d(32, digest_fill);
    vec_bytes(&m, d.data(), 32);
  }
  return bytes(m.begin(), m.end());
}

bytes dat_of(const char *name, const std::vector<bytes> &ops) {
  bytevec m;
  vec_u8(&m, (uint8_t)strlen(name));
  vec_bytes(&m, name, strlen(name));
  vec_cs(&m, ops.size());
  for (const bytes &o : ops) vec_sized(&m, o.data(), o.size());
  return bytes(m.begin(), m.end());
}

/* What one hostile peer can make a node spend, counted (memory, requests,
** signature checks) rather than timed. */
TEST(Mesh, HostilePeersStayBounded) {
  lab L(2);
  L.connect(0, 1);
  ASSERT_GE(L.settle(), 0);
  node &b = *L.nodes[1];
  uint64_t link = b.link[0];
  std::mt19937 rng(11);
  auto random_name = [&] {
    std::string n = "x";
    for (int k = 0; k < 12; k++) n += (char)('a' + rng() % 26);
    return n;
  };

  /* 820,000 names nobody owns, in inventories: no request, no memory */
  L.sent.clear();
  size_t before = heap_bytes();
  for (int msg = 0; msg < 200; msg++) {
    std::vector<std::string> names;
    for (int i = 0; i < 4100 && names.size() < DNM_INV_MAX; i++) names.push_back(random_name());
    bytes inv = inv_of(names, 0xAB);
    dnm_msg(b.m, link, "zinv", inv.data(), inv.size());
  }
  long grown = (long)heap_bytes() - (long)before;
  EXPECT_EQ(L.sent["dnzget"], 0);
  EXPECT_LT(grown, 4L << 20) << "the heap grew by " << grown;
  RecordProperty("inv_flood_heap_growth_bytes", std::to_string(grown));

  /* owned names that all differ: the asks held for one peer are capped */
  std::vector<std::string> owned;
  for (int i = 0; i < 3 * DNM_ASKED_MAX; i++) {
    owned.push_back("o" + std::to_string(i));
    b.chain.own(owned.back(), L.a.owner);
  }
  L.sent.clear();
  for (size_t i = 0; i < owned.size(); i += DNM_INV_MAX / 4) {
    std::vector<std::string> part(owned.begin() + (long)i,
                                  owned.begin() + (long)std::min(owned.size(), i + DNM_INV_MAX / 4));
    bytes inv = inv_of(part, 0xCD);
    dnm_msg(b.m, link, "zinv", inv.data(), inv.size());
  }
  EXPECT_EQ(L.sent["dnzget"], DNM_ASKED_MAX);
  L.wire.clear();

  /* a held operation replayed: 20 messages of 1,024 copies cost no check */
  ASSERT_EQ(L.put(1, "www", "A", "192.0.2.1"), 1);
  L.wire.clear();
  uint8_t *blob = nullptr;
  size_t bl = 0;
  uint8_t key[DNS_KEY_MAX];
  int kn = dns_key_pack("www", ZONE_T_A, key, sizeof key);
  ASSERT_TRUE(sp_state_get(b.st, "shop", key, (size_t)kn, &blob, &bl));
  bytes held(blob, blob + bl);
  free(blob);
  std::string d = L.digest(1);
  bytes replay = dat_of("shop", std::vector<bytes>(1024, held));
  uint64_t v0 = sp_verify_count();
  for (int i = 0; i < 20; i++) dnm_msg(b.m, link, "zdat", replay.data(), replay.size());
  EXPECT_EQ(sp_verify_count() - v0, 0u);

  /* 1,024 signers with no authority for the name: refused unchecked */
  std::vector<bytes> strangers;
  test_key stranger = make_key(9);
  for (int i = 0; i < 1024; i++) {
    bytes k = {'s', (uint8_t)(i >> 8), (uint8_t)i};
    strangers.push_back(make_op(SP_OP_DEL, "shop", k, {}, 50, stranger));
    ASSERT_FALSE(strangers.back().empty());
  }
  bytes strange = dat_of("shop", strangers);
  v0 = sp_verify_count();
  dnm_msg(b.m, link, "zdat", strange.data(), strange.size());
  EXPECT_EQ(sp_verify_count() - v0, 0u);
  EXPECT_EQ(dnm_peers(b.m), 1);

  /* 1,024 different forgeries, again and again: a few checks, then the
  ** peer is out of the mesh and costs nothing more */
  std::vector<bytes> forged;
  for (int i = 0; i < 1024; i++) {
    bytes f = held;
    /* the address's last two bytes (before the certificate kind, the
    ** signer and the signature): another id, a signature that fails */
    f[f.size() - 97 - 2] ^= (uint8_t)(1 + i % 255);
    f[f.size() - 97 - 3] ^= (uint8_t)(i / 255);
    forged.push_back(f);
  }
  bytes flood = dat_of("shop", forged);
  uint64_t v = sp_verify_count();
  for (int second = 0; second < 3; second++) {
    dnm_msg(b.m, link, "zdat", flood.data(), flood.size());
    dnm_msg(b.m, link, "zdat", flood.data(), flood.size());
    dnm_tick(b.m);
    g_clock++;
  }
  EXPECT_EQ(sp_verify_count() - v, (uint64_t)DNM_BAD_SIGS);
  EXPECT_EQ(dnm_peers(b.m), 0);
  /* and the serve loop is told to drop its connection */
  EXPECT_EQ(dnm_msg(b.m, link, "zdat", flood.data(), flood.size()), 0);
  /* and nothing forged got in */
  EXPECT_EQ(L.digest(1), d);
  zone_rec r;
  ASSERT_EQ(dns_state_lookup(b.st, &b.o, "shop", "www", ZONE_T_A, &r), 1);
  EXPECT_EQ(r.rdata[3], 1);
}

/* Operations with good signatures that admission refuses all the same
** (anchored on a block we do not have at that height): one peer's flood,
** however many passes of the serve loop it spans, costs at most its
** checks per second, while an honest peer's zone still arrives. */
TEST(Mesh, ValidlySignedFloodHeldToItsBudget) {
  lab L(3);
  L.connect(0, 1);
  L.connect(2, 1);
  ASSERT_GE(L.settle(), 0);
  node &b = *L.nodes[1];
  std::vector<bytes> junk;
  bytes wrong(32, 0x55);
  for (int i = 0; i < 1024; i++) {
    bytes k = {'j', (uint8_t)(i >> 8), (uint8_t)i}, buf(SP_OP_MAX);
    long n = sp_state_op_build(SP_OP_DEL, "shop", k.data(), k.size(), nullptr, 0, 50, wrong.data(), L.a.sec, L.a.pub,
                               0, nullptr, 0, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    buf.resize((size_t)n);
    junk.push_back(buf);
  }
  bytes flood = dat_of("shop", junk);
  ASSERT_EQ(L.put(2, "www", "A", "192.0.2.7"), 1);
  for (int second = 0; second < 4; second++) {
    uint64_t v = sp_verify_count();
    /* many passes of the loop within one second, each ending on input */
    for (int pass = 0; pass < 8; pass++) {
      dnm_msg(b.m, b.link[0], "zdat", flood.data(), flood.size());
      dnm_tick(b.m);
    }
    uint64_t spent = sp_verify_count() - v;
    EXPECT_LE(spent, (uint64_t)DNM_VERIFY_PER_SEC) << second;
    EXPECT_GE(spent, (uint64_t)DNM_VERIFY_PER_SEC / 2) << second;
    L.settle(1); /* the honest peer's traffic, and the next second */
  }
  EXPECT_EQ(dnm_peers(b.m), 2); /* good signatures: not a forger */
  ASSERT_GE(L.settle(), 0);
  EXPECT_EQ(L.digest(1), L.digest(2));
  zone_rec r;
  ASSERT_EQ(dns_state_lookup(b.st, &b.o, "shop", "www", ZONE_T_A, &r), 1);
  EXPECT_EQ(r.rdata[3], 7);
}

/* The clock the mesh is given steps back an hour: the periodic inventory
** goes on, and hold slots still expire after their two minutes. */
TEST(Mesh, ClockStepBackHoldsNothing) {
  lab L(2);
  ASSERT_EQ(L.put(0, "www", "A", "192.0.2.1"), 1);
  L.connect(0, 1);
  ASSERT_GE(L.settle(), 0);
  node &b = *L.nodes[1];
  std::vector<bytes> early;
  for (int i = 0; i < DNM_HOLD_PER_PEER; i++) {
    bytes k = {'e', (uint8_t)i};
    early.push_back(make_op(SP_OP_DEL, "shop", k, {}, (uint32_t)b.chain.tip + 1, L.a));
  }
  bytes dat = dat_of("shop", early);
  dnm_msg(b.m, b.link[0], "zdat", dat.data(), dat.size());
  ASSERT_EQ(dnm_held(b.m), DNM_HOLD_PER_PEER);
  g_clock -= 3600;
  L.sent.clear();
  for (int i = 0; i < DNM_HOLD_SECS + 1; i++) L.settle(1);
  EXPECT_EQ(dnm_held(b.m), 0);
  EXPECT_GE(L.sent["dnzinv"], 2 * 2) << "every node's inventory, every minute";
}

/* A slot is the connection's from its up to its down: a peer dropped for a
** failed send keeps it until the serve loop's down for it, so that down
** cannot clear a newcomer. */
TEST(Mesh, DroppedPeerKeepsItsSlotUntilItsDown) {
  lab L(3);
  L.connect(0, 1);
  ASSERT_GE(L.settle(), 0);
  L.broken.insert({0, 1});
  ASSERT_EQ(L.put(0, "www", "A", "192.0.2.1"), 1); /* the announce fails: 1 leaves the mesh */
  EXPECT_EQ(dnm_peers(L.nodes[0]->m), 0);
  uint64_t dead = L.nodes[0]->link[1];
  L.connect(0, 2);
  EXPECT_NE(L.nodes[0]->link[2], dead);
  dnm_down(L.nodes[0]->m, dead); /* the serve loop reports the dead connection */
  EXPECT_EQ(dnm_peers(L.nodes[0]->m), 1);
  EXPECT_EQ(dnm_live(L.nodes[0]->m), 1);
  ASSERT_GE(L.settle(), 0);
  EXPECT_EQ(L.digest(2), L.digest(0));
  /* after its down the slot is free again */
  L.nodes[0]->link.erase(1);
  L.broken.clear();
  L.nodes[0]->link[1] = dnm_up(L.nodes[0]->m, lab::conn(0, 1), lab::send);
  EXPECT_EQ(L.nodes[0]->link[1], dead);
}

}  // namespace
