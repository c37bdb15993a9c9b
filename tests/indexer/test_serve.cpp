/* The serve loop: a small network of real nodes on distinct loopback
** addresses relaying blocks and transactions, the mesh hooks, and hostile
** inbound peers. */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/bytes.h"
#include "core/chain.h"
#include "indexer/db.h"
#include "indexer/net.h"
#include "indexer/serve.h"
#include "core/sha256.h"
#include "indexer/coins.h"
#include "indexer/node.h"
#include "core/win_compat.h"
#include "names/digest.h"
#include "names/gen/gen.h"
#include "names/state.h"
#include "tests/support/fixtures.h"
#include "tests/support/need.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

int emit(void *ctx, int64_t height, const uint8_t *raw, size_t len) {
  char name[32];
  snprintf(name, sizeof name, "/%06lld.blk", (long long)height);
  std::ofstream(*(std::string *)ctx + name, std::ios::binary).write((const char *)raw, (std::streamsize)len);
  return 1;
}

std::string indexer() { return bin_path("indexer/lumanet-indexer"); }

int64_t count_rows(const std::string &db, const char *sql) {
  sqlite3 *h = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return n;
}

/* wait_until with its bound in seconds. */
template <typename F>
bool eventually(F f, int seconds) {
  return wait_until(f, seconds * 1000);
}

/* A raw peer: connects from 127.0.0.1 and speaks frames. */
struct raw_peer {
  int fd = -1;
  const idx_coin *coin = idx_coin_find("regtest");
  /* With `from`, the connection comes from that loopback address (the
  ** kernel would pick 127.0.0.1 for any of them). */
  raw_peer(const std::string &ip, uint16_t port, const char *from = nullptr) {
    fd = dnet_socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in src = {};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      bind(fd, (sockaddr *)&src, sizeof src);
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (dnet_connect(fd, (sockaddr *)&a, sizeof a) != 0) {
      dnet_close(fd);
      fd = -1;
    }
  }
  ~raw_peer() {
    if (fd >= 0) dnet_close(fd);
  }
  void send(const char *cmd, const std::vector<uint8_t> &p = {}) {
    net_send(fd, coin->magic, cmd, p.empty() ? nullptr : p.data(), p.size());
  }
  /* Our version with a nonce of its own (not this process's). */
  void hello() {
    std::vector<uint8_t> v;
    net_version_payload(&v, 0, 0);
    put_le64(v.data() + 72, 0x1234567890abcdefULL);
    send("version", v);
    send("verack");
  }
  /* Asks for the node's mempool; whether its answer lists txid. */
  bool mempool_has(const uint8_t txid[32], int ms) {
    send("mempool");
    std::vector<uint8_t> inv;
    if (!wait_for("inv", &inv, ms)) return false;
    for (size_t off = 1; off + 36 <= inv.size(); off += 36)
      if (memcmp(inv.data() + off + 4, txid, 32) == 0) return true;
    return false;
  }
  /* Whether the node closes the connection within ms, reading (and
  ** dropping) whatever it sends before that. */
  bool closed_within(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd pf = {fd, POLLIN, 0};
      if (dnet_poll(&pf, 1, 100) == 1 && dnet_read(fd, buf, sizeof buf) <= 0) return true;
    }
    return false;
  }
  /* Waits for a command; its payload. */
  bool wait_for(const char *cmd, std::vector<uint8_t> *payload = nullptr, int ms = 15000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      net_header h;
      uint8_t *p = nullptr;
      uint32_t len = 0;
      int rc = net_recv(fd, coin->magic, &h, &p, &len, 1000);
      std::unique_ptr<uint8_t, void (*)(void *)> hold(p, free);
      if (rc == 1 && !strcmp(h.command, "ping")) send("pong", std::vector<uint8_t>(p, p + len));
      if (rc == 1 && !strcmp(h.command, cmd)) {
        if (payload) payload->assign(p, p + len);
        return true;
      }
      if (rc == 0 && std::chrono::steady_clock::now() < until) {
        pollfd pf = {fd, POLLIN, 0};
        if (dnet_poll(&pf, 1, 0) == 1) {
          char c;
          if (dnet_read(fd, &c, 1) <= 0) return false; /* closed */
        }
      }
    }
    return false;
  }
};

}  // namespace

/* Three nodes on 127.0.0.2-4 around an archive peer on 127.0.0.1: a new
** block reaches every node's stage and their next sync folds it; a
** transaction accepted by one mempool reaches the others. */
TEST(Serve, LoopbackNetworkRelaysBlocksAndTransactions) {
  temp_dir t;
  std::string full = t / "full", part = t / "part";
  fs::create_directories(full);
  sm_chain_opts o;
  sm_state *expected = nullptr;
  sm_generate_chain(5, 400, o, emit, &full, &expected);
  uint8_t d[32];
  sm_state_digest(expected, d);
  std::string want = to_hex(d, 32);
  sm_free(expected);
  std::vector<fs::path> blocks;
  for (auto &e : fs::directory_iterator(full))
    if (e.path().extension() == ".blk") blocks.push_back(e.path());
  std::sort(blocks.begin(), blocks.end());
  fs::create_directories(part);
  for (size_t i = 0; i + 5 < blocks.size(); i++) fs::copy(blocks[i], part + "/" + blocks[i].filename().string());
  int64_t tip = (int64_t)blocks.size() - 1;

  uint16_t p0 = free_port();
  std::unique_ptr<child> archive(new child({bin_path("tools/lumanet-chaingen"), "serve", part, std::to_string(p0)},
                                           t / "arch.out", t / "arch.err"));
  ASSERT_TRUE(wait_listening(p0));
  const char *ips[3] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  uint16_t ports[3] = {free_port(), free_port(), free_port()};
  std::string dbs[3];
  for (int i = 0; i < 3; i++) {
    fs::create_directories(t / ("n" + std::to_string(i)));
    dbs[i] = t / ("n" + std::to_string(i) + "/node.db");
    child s({indexer(), "sync", "regtest", dbs[i], "127.0.0.1:" + std::to_string(p0)}, t / "s.out", t / "s.err");
    ASSERT_EQ(s.wait(120), 0) << slurp(t / "s.err");
  }
  /* Node 0 dials node 1; node 2 joins later knowing only node 0 and must
  ** find node 1 through the mesh address exchange. */
  std::vector<std::unique_ptr<child>> nodes;
  auto start = [&](int i, int peer) {
    std::vector<std::string> args = {indexer(), "serve", "regtest", dbs[i], std::to_string(ports[i])};
    if (peer >= 0) args.push_back(std::string(ips[peer]) + ":" + std::to_string(ports[peer]));
    nodes.emplace_back(new child(args, t / ("serve" + std::to_string(i) + ".out"),
                                 t / ("serve" + std::to_string(i) + ".err"), {{"LUMANET_BIND", ips[i]}}));
  };
  start(1, -1);
  ASSERT_TRUE(eventually([&] { return slurp(t / "serve1.err").find("listening") != std::string::npos; }, 10));
  start(0, 1);
  /* Node 0's address book holds node 1 once it has dialled it. */
  std::string dialed_1 = std::string("serve: dialed ") + ips[1] + ":" + std::to_string(ports[1]);
  EXPECT_TRUE(eventually([&] { return slurp(t / "serve0.err").find(dialed_1) != std::string::npos; }, 30))
      << slurp(t / "serve0.err");
  start(2, 0);
  std::string mesh_line = std::string("serve: dialed ") + ips[1] + ":" + std::to_string(ports[1]) +
                          " (agent /lumanet-indexer:0.1/)  [mesh]";
  EXPECT_TRUE(eventually([&] { return slurp(t / "serve2.err").find(mesh_line) != std::string::npos; }, 40))
      << slurp(t / "serve2.err");

  /* The archive grows by five blocks; node 0 syncs them. */
  archive.reset(new child({bin_path("tools/lumanet-chaingen"), "serve", full, std::to_string(p0)}, t / "arch.out",
                          t / "arch.err"));
  ASSERT_TRUE(wait_listening(p0));
  child s0({indexer(), "sync", "regtest", dbs[0], "127.0.0.1:" + std::to_string(p0)}, t / "s0.out", t / "s0.err");
  ASSERT_EQ(s0.wait(120), 0) << slurp(t / "s0.err");
  for (int i = 1; i < 3; i++) {
    std::string store = t / ("n" + std::to_string(i) + "/serve-regtest.db");
    EXPECT_TRUE(eventually([&] { return count_rows(store, "SELECT COUNT(*) FROM blockstage") == 5; }, 30)) << i;
    child s({indexer(), "sync", "regtest", dbs[i], "127.0.0.1:1"}, t / "f.out", t / "f.err");
    s.wait(60);
    EXPECT_NE(slurp(t / "f.err").find("folded 5 staged block(s) off the mesh line \xe2\x80\x94 height " +
                                      std::to_string(tip)),
              std::string::npos)
        << slurp(t / "f.err");
    run_result dg = run_cmd(indexer() + " digest " + dbs[i]);
    EXPECT_NE(dg.out.find("state_digest " + want), std::string::npos) << dg.out;
  }

  /* A real standard transaction offered to node 0 reaches the others. */
  auto block = fixture_bytes("chain/block-371337-auxpow.hex");
  std::vector<std::vector<uint8_t>> txs;
  idx_block_info info;
  idx_parse_block(block.data(), block.size(), &info,
                  [](void *ctx, const idx_tx *tx, uint32_t) {
                    ((std::vector<std::vector<uint8_t>> *)ctx)->emplace_back(tx->raw, tx->raw + tx->raw_len);
                  },
                  &txs);
  const std::vector<uint8_t> &tx = txs[2];
  uint8_t txid[32];
  idx_sha256d(tx.data(), tx.size(), txid);
  {
    raw_peer p(ips[0], ports[0]);
    ASSERT_GE(p.fd, 0);
    p.hello();
    ASSERT_TRUE(p.wait_for("verack"));
    p.send("tx", tx);
    /* Accepted by node 0 before we leave: its mempool lists the txid. */
    EXPECT_TRUE(eventually([&] {
      return p.mempool_has(txid, 2000);
    }, 20));
  }
  for (int i = 1; i < 3; i++) {
    EXPECT_TRUE(eventually([&] {
      raw_peer q(ips[i], ports[i]);
      q.hello();
      if (!q.wait_for("verack", nullptr, 5000)) return false;
      return q.mempool_has(txid, 5000);
    }, 20)) << "node " << i;
  }
}

/* The hooks of the zone mesh: up on a marked peer, msg for "dn" commands,
** down when it leaves, tick on every pass; limited-peer answers; hostile
** inbound peers. In-process, on 127.0.0.1. */
TEST(Serve, MeshHooksAndInboundRules) {
  temp_dir t;
  struct counters {
    std::atomic<int> up{0}, down{0}, tick{0};
    std::atomic<int> hello{0};
  } k;
  serve_hooks hooks = {};
  hooks.ctx = &k;
  hooks.up = [](void *ctx, serve_conn *c, serve_send_fn send) -> uint64_t {
    ((counters *)ctx)->up++;
    send(c, "dnwelcome", nullptr, 0);
    return 7;
  };
  hooks.msg = [](void *ctx, uint64_t link, const char *cmd, const uint8_t *, size_t) -> int {
    if (link == 7 && !strcmp(cmd, "hello")) ((counters *)ctx)->hello++;
    return strcmp(cmd, "forged") != 0; /* the mesh gives up on this peer */
  };
  hooks.down = [](void *ctx, uint64_t link) {
    if (link == 7) ((counters *)ctx)->down++;
  };
  hooks.tick = [](void *ctx) { ((counters *)ctx)->tick++; };
  std::atomic<int> stop{0};
  uint16_t port = free_port();
  std::string db = t / "hooks.db";
  testing::internal::CaptureStderr();
  std::thread loop([&] { EXPECT_EQ(idx_serve("regtest", db.c_str(), port, nullptr, &stop, &hooks), 0); });
  ASSERT_TRUE(wait_listening(port));
  {
    raw_peer p("127.0.0.1", port);
    p.hello();
    EXPECT_TRUE(p.wait_for("dnwelcome"));
    p.send("dnhello");
    EXPECT_TRUE(eventually([&] { return k.hello == 1; }, 10));
    EXPECT_EQ(k.up, 1);
    EXPECT_TRUE(eventually([&] {
      idx_conn_info info[8];
      int n = idx_serve_conns(info, 8);
      return n >= 1 && info[0].has_link && info[0].handshaken;
    }, 5));
  }
  EXPECT_TRUE(eventually([&] { return k.down == 1; }, 10));
  /* A peer the mesh gives up on loses its connection, and its link goes. */
  {
    raw_peer p("127.0.0.1", port);
    p.hello();
    EXPECT_TRUE(p.wait_for("dnwelcome"));
    p.send("dnforged");
    EXPECT_TRUE(p.closed_within(10000));
  }
  EXPECT_TRUE(eventually([&] { return k.down == 2; }, 10));

  /* Three inbound connections from one host are the cap. */
  std::vector<std::unique_ptr<raw_peer>> peers;
  for (int i = 0; i < 4; i++) peers.emplace_back(new raw_peer("127.0.0.1", port));
  EXPECT_TRUE(peers[3]->closed_within(10000)); /* refused */
  EXPECT_FALSE(peers[2]->closed_within(200));  /* the third is still served */
  /* A frame above the size cap drops the connection. */
  {
    raw_peer big("127.0.0.2", port);
    uint8_t h[24] = {0};
    memcpy(h, idx_coin_find("regtest")->magic, 4);
    memcpy(h + 4, "block", 5);
    put_le32(h + 16, 0x200001);
    dnet_write(big.fd, h, sizeof h);
    EXPECT_TRUE(big.closed_within(10000));
  }
  stop = 1;
  loop.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refused \xe2\x80\x94 host already connected (3/host cap)"), std::string::npos) << err;
  EXPECT_GT(k.tick.load(), 2);
}

/* A limited node (a header store with its 289-block window) answers
** headers and inventories from that window only; a node far behind looks
** for an archive peer first; an address flood adds few rows. */
TEST(Serve, LimitedPeerWindowAndAddressFlood) {
  temp_dir t;
  std::string chain = t / "chain";
  fs::create_directories(chain);
  sm_chain_opts o;
  o.gaps = 1;
  sm_generate_chain(11, 1500, o, emit, &chain, nullptr);
  uint16_t p0 = free_port();
  child archive({bin_path("tools/lumanet-chaingen"), "serve", chain, std::to_string(p0)}, t / "a.out", t / "a.err");
  ASSERT_TRUE(wait_listening(p0));
  fs::create_directories(t / "node");
  std::string db = t / "node/node.db";
  {
    child s({indexer(), "sync", "regtest", db, "127.0.0.1:" + std::to_string(p0)}, t / "s.out", t / "s.err");
    ASSERT_EQ(s.wait(120), 0) << slurp(t / "s.err");
  }
  idx_db *d = idx_db_open(db.c_str());
  int64_t tip = 0;
  uint8_t tip_hash[32], h10[32], near[32];
  ASSERT_TRUE(idx_db_load_sync(d, &tip, tip_hash));
  ASSERT_GT(tip, 400);
  idx_db_block_get(d, 10, h10);
  idx_db_block_get(d, tip - 5, near);
  idx_db_close(d);

  std::atomic<int> stop{0};
  uint16_t port = free_port();
  testing::internal::CaptureStderr();
  std::thread loop([&] { idx_serve("regtest", db.c_str(), port, nullptr, &stop, nullptr); });
  ASSERT_TRUE(wait_listening(port));
  {
    raw_peer p("127.0.0.1", port);
    p.hello();
    ASSERT_TRUE(p.wait_for("verack"));
    auto locator = [](const uint8_t h[32]) {
      std::vector<uint8_t> v;
      net_locator_payload(&v, {std::vector<uint8_t>(h, h + 32)});
      return v;
    };
    std::vector<uint8_t> got;
    p.send("getheaders", locator(near));
    ASSERT_TRUE(p.wait_for("headers", &got));
    EXPECT_EQ(got[0], 5); /* the five headers above, each 80 bytes and a zero count */
    EXPECT_EQ(got.size(), 1u + 5 * 81);
    p.send("getblocks", locator(near));
    ASSERT_TRUE(p.wait_for("inv", &got));
    EXPECT_EQ(got[0], 5);
    p.send("getblocks", locator(h10)); /* far below the window: no answer */
    EXPECT_FALSE(p.wait_for("inv", nullptr, 2500));

    /* 500 fresh routable addresses in one message: at most 64 are kept. */
    std::vector<uint8_t> addr = {0xfd, 0xf4, 0x01};
    addr.resize(3 + 500 * NET_ADDR_ENTRY);
    size_t pos = 3;
    for (int i = 0; i < 500; i++) {
      char a[32];
      snprintf(a, sizeof a, "8.8.%d.%d:22556", i / 200, i % 200 + 1);
      addr_entry(addr.data(), &pos, addr.size(), a, 1, 1700000000);
    }
    int64_t before = count_rows(db, "SELECT COUNT(*) FROM peers");
    p.send("addr", addr);
    /* One message is one transaction: the rows appear all at once. */
    EXPECT_TRUE(eventually([&] { return count_rows(db, "SELECT COUNT(*) FROM peers") > before; }, 10));
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM peers") - before, 64);
  }
  /* A fresh node far behind a limited peer looks for an archive peer,
  ** then settles for the limited one. */
  {
    child s({indexer(), "sync", "regtest", t / "fresh.db", "127.0.0.1:" + std::to_string(port)}, t / "f.out",
            t / "f.err");
    s.wait(120);
    std::string err = slurp(t / "f.err");
    EXPECT_NE(err.find("serves only recent blocks and we are " + std::to_string(tip) +
                       " behind \xe2\x80\x94 seeking an archive peer"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("no archive peer reachable \xe2\x80\x94 using limited peer"), std::string::npos) << err;
  }
  stop = 1;
  loop.join();
  testing::internal::GetCapturedStderr();
}

/* An inbound peer that never completes its handshake is dropped at the
** handshake limit (a minute; lowered to three seconds here through
** LUMANET_HANDSHAKE_LIMIT), with "(inbound)" in the message. */
TEST(Serve, SilentInboundPeerIsDroppedAtTheHandshakeLimit) {
  temp_dir t;
  uint16_t port = free_port();
  child node({indexer(), "serve", "regtest", t / "quiet.db", std::to_string(port)}, t / "q.out", t / "q.err",
             {{"LUMANET_HANDSHAKE_LIMIT", "3"}});
  ASSERT_TRUE(wait_listening(port));
  auto t0 = std::chrono::steady_clock::now();
  raw_peer p("127.0.0.1", port);
  ASSERT_GE(p.fd, 0);
  /* Well before the default minute: the setting took. */
  EXPECT_TRUE(eventually([&] {
    return slurp(t / "q.err").find("serve: (inbound) stalled in handshake ") != std::string::npos;
  }, 40)) << slurp(t / "q.err");
  /* Not before the limit: the loop counts whole seconds past it. */
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  char c;
  pollfd pf = {p.fd, POLLIN, 0};
  EXPECT_EQ(dnet_poll(&pf, 1, 5000), 1);
  EXPECT_EQ(dnet_read(p.fd, &c, 1), 0); /* closed by the node */
}

/* A mesh seat whose peer turns out not to be one of ours (another agent) is
** released and not dialled again within ten minutes. */
TEST(Serve, UnmarkedMeshSeatIsReleased) {
  temp_dir t;
  std::string db = t / "m.db";
  int lis = dnet_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  bind(lis, (sockaddr *)&a, alen);
  listen(lis, 4);
  getsockname(lis, (sockaddr *)&a, &alen);
  std::string other = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  {
    idx_db *d = idx_db_open(db.c_str());
    EXPECT_TRUE(idx_db_peer_dnet_note(d, other.c_str(), 0, time(nullptr)));
    idx_db_close(d);
  }
  std::atomic<int> stop{0}, dials{0};
  /* A peer of another implementation: answers the handshake with its own agent. */
  std::thread peer([&] {
    const idx_coin *coin = idx_coin_find("regtest");
    while (!stop) {
      pollfd p = {lis, POLLIN, 0};
      if (dnet_poll(&p, 1, 200) != 1) continue;
      int c = dnet_accept(lis, nullptr, nullptr);
      dials++;
      std::vector<uint8_t> v;
      const char *saved = idx_sync_agent.load();
      idx_sync_agent = "/Shibetoshi:1.14.6/";
      net_version_payload(&v, 1, 10);
      idx_sync_agent = saved;
      put_le64(v.data() + 72, 0x0badc0de0badc0deULL);
      net_send(c, coin->magic, "version", v.data(), v.size());
      net_send(c, coin->magic, "verack", nullptr, 0);
      /* Until the serve loop hangs up (bounded). */
      for (int i = 0; i < 100 && !stop; i++) {
        pollfd q = {c, POLLIN, 0};
        char b[256];
        if (dnet_poll(&q, 1, 100) == 1 && dnet_read(c, b, sizeof b) <= 0) break;
      }
      dnet_close(c);
    }
  });
  testing::internal::CaptureStderr();
  std::thread loop([&] { idx_serve("regtest", db.c_str(), 0, nullptr, &stop, nullptr); });
  auto seat_held = [&] {
    idx_conn_info info[SERVE_SLOTS];
    int n = idx_serve_conns(info, SERVE_SLOTS);
    for (int i = 0; i < n; i++)
      if (info[i].is_mesh_seat) return true;
    return false;
  };
  /* Dialled once and released... */
  EXPECT_TRUE(eventually([&] { return dials.load() == 1 && !seat_held(); }, 60));
  /* ...and not taken up again by the next two seat passes. */
  uint64_t passes = idx_serve_seat_passes.load();
  EXPECT_TRUE(eventually([&] { return idx_serve_seat_passes.load() >= passes + 2; }, 60));
  stop = 1;
  loop.join();
  peer.join();
  dnet_close(lis);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("serve: " + other + " lacks the /lumanet- mark (agent /Shibetoshi:1.14.6/) \xe2\x80\x94 releasing mesh seat"),
            std::string::npos)
      << err;
  EXPECT_EQ(dials.load(), 1);
}

namespace {

/* A peer that stops reading never holds up the loop: what the loop sends
** it waits in a bounded queue, everyone else is served meanwhile, and once
** the queue would pass its bound the peer is dropped (its link goes down).
** The mesh hook here floods the first peer on request, as a zone reply to
** a peer that asked much and then stopped reading would. */
struct flood_state {
  serve_conn *slow = nullptr;
  serve_send_fn send = nullptr;
  std::atomic<int> links{0}, sent_mb{0}, refused{0}, slow_down{0};
};

TEST(Serve, PeerThatStopsReadingIsDroppedWithoutStallingOthers) {
  temp_dir t;
  flood_state k;
  serve_hooks hooks = {};
  hooks.ctx = &k;
  hooks.up = [](void *ctx, serve_conn *c, serve_send_fn send) -> uint64_t {
    flood_state *s = (flood_state *)ctx;
    if (!s->slow) s->slow = c, s->send = send;
    return (uint64_t)++s->links;
  };
  hooks.msg = [](void *ctx, uint64_t link, const char *cmd, const uint8_t *, size_t) {
    flood_state *s = (flood_state *)ctx;
    if (link != 1 || strcmp(cmd, "flood") != 0) return 1;
    std::vector<uint8_t> blob(512 * 1024, 0xAB);
    for (int i = 0; i < 64; i++) { /* 32 MiB: far beyond socket buffers and the queue's bound */
      if (!s->send(s->slow, "dnblob", blob.data(), blob.size())) {
        s->refused++;
        return 1;
      }
      if (i % 2) s->sent_mb++;
    }
    return 1;
  };
  hooks.down = [](void *ctx, uint64_t link) {
    if (link == 1) ((flood_state *)ctx)->slow_down++;
  };
  std::atomic<int> stop{0};
  uint16_t port = free_port();
  std::string db = t / "slow.db";
  testing::internal::CaptureStderr();
  std::thread loop([&] { EXPECT_EQ(idx_serve("regtest", db.c_str(), port, nullptr, &stop, &hooks), 0); });
  ASSERT_TRUE(wait_listening(port));
  /* the slow peer: a small receive window, then it asks and stops reading */
  raw_peer slow("127.0.0.1", 0);
  slow.fd = dnet_socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  dnet_setsockopt(slow.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(dnet_connect(slow.fd, (sockaddr *)&a, sizeof a), 0);
  slow.hello();
  ASSERT_TRUE(slow.wait_for("verack"));
  ASSERT_TRUE(wait_until([&] { return k.links.load() == 1; }, 10000));
  slow.send("dnflood");
  /* another peer is answered all the while */
  raw_peer other("127.0.0.2", port);
  ASSERT_GE(other.fd, 0);
  other.hello();
  ASSERT_TRUE(other.wait_for("verack", nullptr, 10000));
  for (int i = 0; i < 3; i++) {
    other.send("ping", std::vector<uint8_t>(8, (uint8_t)i));
    EXPECT_TRUE(other.wait_for("pong", nullptr, 10000)) << i;
  }
  /* the queue's bound turned the flood away and the slow peer was dropped */
  EXPECT_TRUE(wait_until([&] { return k.slow_down.load() == 1; }, 20000));
  EXPECT_EQ(k.refused.load(), 1);
  EXPECT_LT(k.sent_mb.load(), 32);
  EXPECT_TRUE(wait_until([&] {
    idx_conn_info info[8];
    int n = idx_serve_conns(info, 8);
    return n == 1;
  }, 10000));
  stop = 1;
  loop.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("too slow"), std::string::npos) << err;
}


/* Sockets a test opened, closed at its end. */
struct fd_set_guard {
  std::vector<int> fds;
  ~fd_set_guard() {
    for (int f : fds)
      if (f >= 0) dnet_close(f);
  }
};

/* A listening socket on a loopback address; its port. */
int listen_on(const char *ip, uint16_t *port) {
  int lis = dnet_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  socklen_t alen = sizeof a;
  if (bind(lis, (sockaddr *)&a, alen) != 0 || listen(lis, 8) != 0) return -1;
  getsockname(lis, (sockaddr *)&a, &alen);
  *port = ntohs(a.sin_port);
  return lis;
}

int inbound_count() {
  idx_conn_info info[SERVE_SLOTS];
  int n = idx_serve_conns(info, SERVE_SLOTS), k = 0;
  for (int i = 0; i < n; i++) k += info[i].connected && !info[i].is_seat;
  return k;
}

/* A crowd of inbound peers from 22 addresses of one /16, three each (the
** per-host cap), fills every slot inbound peers may take: an honest peer
** from elsewhere still gets in, and a mesh seat the node picks from its
** book still dials and completes its handshake. */
TEST(Serve, InboundCrowdLeavesRoomForSeatsAndHonestPeers) {
  const int inbound_max = SERVE_SLOTS - 8 - 8; /* the mesh and chain seats are kept */
  temp_dir t;
  std::string db = t / "crowd.db";
  uint16_t mesh_port = 0;
  int lis = listen_on("127.0.0.9", &mesh_port);
  ASSERT_GE(lis, 0);
  std::atomic<int> stop{0}, dials{0};
  fd_set_guard accepted;
  /* A node of ours: answers the handshake with this process's own agent. */
  std::thread mesh_peer([&] {
    const idx_coin *coin = idx_coin_find("regtest");
    while (!stop) {
      pollfd p = {lis, POLLIN, 0};
      if (dnet_poll(&p, 1, 200) != 1) continue;
      int c = dnet_accept(lis, nullptr, nullptr);
      if (c < 0) continue;
      dials++;
      std::vector<uint8_t> v;
      net_version_payload(&v, 0, 0);
      put_le64(v.data() + 72, 0x0ddba11c0ffee000ULL);
      net_send(c, coin->magic, "version", v.data(), v.size());
      net_send(c, coin->magic, "verack", nullptr, 0);
      accepted.fds.push_back(c);
    }
  });
  uint16_t port = free_port();
  testing::internal::CaptureStderr();
  std::thread loop([&] { EXPECT_EQ(idx_serve("regtest", db.c_str(), port, nullptr, &stop, nullptr), 0); });
  ASSERT_TRUE(wait_listening(port));
  std::vector<std::unique_ptr<raw_peer>> crowd;
  for (int host = 1; host <= 22; host++)
    for (int k = 0; k < 3; k++) {
      crowd.emplace_back(new raw_peer("127.0.0.1", port, ("127.0.1." + std::to_string(host)).c_str()));
      crowd.back()->hello();
    }
  EXPECT_TRUE(eventually([&] { return inbound_count() == inbound_max; }, 30)) << inbound_count();
  /* an honest peer from another network */
  raw_peer honest("127.0.0.1", port, "127.77.0.1");
  ASSERT_GE(honest.fd, 0);
  honest.hello();
  EXPECT_TRUE(honest.wait_for("verack", nullptr, 15000));
  honest.send("ping", std::vector<uint8_t>(8, 7));
  EXPECT_TRUE(honest.wait_for("pong", nullptr, 15000));
  /* a mesh peer the book learns now: the next seat pass dials it */
  {
    idx_db *d = idx_db_open(db.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(idx_db_peer_dnet_note(d, ("127.0.0.9:" + std::to_string(mesh_port)).c_str(), 0, time(nullptr)));
    idx_db_close(d);
  }
  auto mesh_seat_up = [&] {
    idx_conn_info info[SERVE_SLOTS];
    int n = idx_serve_conns(info, SERVE_SLOTS);
    for (int i = 0; i < n; i++)
      if (info[i].is_mesh_seat && info[i].connected && info[i].handshaken) return true;
    return false;
  };
  EXPECT_TRUE(eventually(mesh_seat_up, 60));
  EXPECT_GE(dials.load(), 1);
  EXPECT_LE(inbound_count(), inbound_max);
  stop = 1;
  loop.join();
  mesh_peer.join();
  dnet_close(lis);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(inbound slots full)"), std::string::npos) << err;
}

/* A frame's header says how long it is: a peer declaring more than its
** command can need is dropped at the header; peers that each declare a
** block and send half of it are held, together, to the budget of all
** receive buffers, and a small peer is served all the while. */
TEST(Serve, ReceiveBuffersHeldToTheirBudget) {
  temp_dir t;
  std::string db = t / "rx.db";
  std::atomic<int> stop{0};
  uint16_t port = free_port();
  idx_serve_rx_peak = 0;
  testing::internal::CaptureStderr();
  std::thread loop([&] { EXPECT_EQ(idx_serve("regtest", db.c_str(), port, nullptr, &stop, nullptr), 0); });
  ASSERT_TRUE(wait_listening(port));
  const uint8_t *magic = idx_coin_find("regtest")->magic;
  auto header = [&](const char *cmd, uint32_t len) {
    std::vector<uint8_t> h(24, 0);
    memcpy(h.data(), magic, 4);
    memcpy(h.data() + 4, cmd, strlen(cmd));
    put_le32(h.data() + 16, len);
    return h;
  };
  /* Declared lengths against each command's bound. */
  const struct {
    const char *cmd;
    uint32_t len;
    bool dropped;
  } CASES[] = {
      {"version", 100000, true}, {"dnzdat", 400000, true}, {"tx", 0x100001, true},
      {"sendcmpct", 100000, true}, {"dnzdat", 200000, false}, {"block", 0x1F0000, false},
  };
  int host = 1;
  for (const auto &c : CASES) {
    raw_peer p("127.0.0.1", port, ("127.0.4." + std::to_string(host++)).c_str());
    ASSERT_GE(p.fd, 0);
    std::vector<uint8_t> h = header(c.cmd, c.len);
    h.resize(h.size() + 100, 0x5a);
    ASSERT_EQ(dnet_write(p.fd, h.data(), h.size()), (long)h.size());
    if (c.dropped) EXPECT_TRUE(p.closed_within(10000)) << c.cmd << " " << c.len;
    else EXPECT_FALSE(p.closed_within(1000)) << c.cmd << " " << c.len;
  }
  /* 40 peers, each a block's header and a little over 1 MiB of it */
  std::vector<std::unique_ptr<raw_peer>> big;
  std::vector<uint8_t> chunk(64 * 1024, 0xa5);
  for (int i = 1; i <= 40; i++) {
    big.emplace_back(new raw_peer("127.0.0.1", port, ("127.0.2." + std::to_string(i)).c_str()));
    raw_peer &p = *big.back();
    ASSERT_GE(p.fd, 0);
    std::vector<uint8_t> h = header("block", 0x1F0000);
    ASSERT_EQ(dnet_write(p.fd, h.data(), h.size()), (long)h.size());
    size_t sent = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent < (1u << 20) + chunk.size() && std::chrono::steady_clock::now() < until) {
      long n = ::send(p.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += (size_t)n;
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break; /* dropped */
      else {
        pollfd pf = {p.fd, POLLOUT, 0};
        dnet_poll(&pf, 1, 100);
      }
    }
  }
  /* What they sent sits in the kernel's queues until the loop reads it; 40
  ** peers hold more than the budget, so reading on must drop one of them.
  ** Wait for that drop, seen from the dropped peer's side. */
  auto any_dropped = [&] {
    uint8_t buf[4096];
    for (auto &p : big) {
      pollfd pf = {p->fd, POLLIN, 0};
      if (dnet_poll(&pf, 1, 0) == 1 && dnet_read(p->fd, buf, sizeof buf) <= 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(any_dropped, 60)) << idx_serve_rx_peak.load();
  EXPECT_GT(idx_serve_rx_peak.load(), (uint64_t)SERVE_RX_BUDGET / 2);
  raw_peer small("127.0.0.1", port, "127.0.3.1");
  small.hello();
  EXPECT_TRUE(small.wait_for("verack", nullptr, 15000));
  small.send("ping", std::vector<uint8_t>(8, 1));
  EXPECT_TRUE(small.wait_for("pong", nullptr, 15000));
  EXPECT_LE(idx_serve_rx_peak.load(), (uint64_t)SERVE_RX_BUDGET);
  EXPECT_LE(idx_serve_rx_held.load(), (uint64_t)SERVE_RX_BUDGET);
  RecordProperty("rx_peak_bytes", std::to_string(idx_serve_rx_peak.load()));
  stop = 1;
  loop.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("receive budget"), std::string::npos) << err; /* a peer dropped for it, whichever */
  EXPECT_NE(err.find("sent a version frame of 100000 bytes"), std::string::npos) << err;
}

/* A frame begun and not carried on is dropped once it has had no byte for
** the stall limit (lowered here), while the node goes on serving. */
TEST(Serve, StalledPartialFrameIsDropped) {
  temp_dir t;
  uint16_t port = free_port();
  child node({indexer(), "serve", "regtest", t / "stall.db", std::to_string(port)}, t / "s.out", t / "s.err",
             {{"LUMANET_FRAME_STALL", "2"}});
  ASSERT_TRUE(wait_listening(port));
  raw_peer p("127.0.0.1", port);
  ASSERT_GE(p.fd, 0);
  p.hello();
  ASSERT_TRUE(p.wait_for("verack"));
  std::vector<uint8_t> h(24, 0);
  memcpy(h.data(), idx_coin_find("regtest")->magic, 4);
  memcpy(h.data() + 4, "tx", 2);
  put_le32(h.data() + 16, 1000);
  h.resize(h.size() + 10, 1);
  ASSERT_EQ(dnet_write(p.fd, h.data(), h.size()), (long)h.size());
  EXPECT_TRUE(p.closed_within(40000));
  EXPECT_NE(slurp(t / "s.err").find("stalled mid-frame (34 bytes held, 990 to come"), std::string::npos)
      << slurp(t / "s.err");
  raw_peer q("127.0.0.1", port, "127.0.0.2");
  q.hello();
  EXPECT_TRUE(q.wait_for("verack"));
}

/* The wall clock steps back an hour under a running node (libfaketime moves
** it, the monotonic clock stays): a configured seed whose connection ends is
** still redialled within its usual quarter minute. */
TEST(Serve, WallClockStepBackDoesNotHoldRedials) {
  const char *lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  NEED_REAL_PART(fs::exists(lib), "libfaketime (package faketime) is not installed");
  temp_dir t;
  uint16_t seed_port = 0;
  int lis = listen_on("127.0.0.1", &seed_port);
  ASSERT_GE(lis, 0);
  std::string stamp = t / "faketime";
  std::ofstream(stamp) << "+0\n";
  const char *asan = getenv("ASAN_OPTIONS");
  std::string asan_opts = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  child node({indexer(), "serve", "regtest", t / "step.db", "0", "127.0.0.1:" + std::to_string(seed_port)},
             t / "c.out", t / "c.err",
             {{"LD_PRELOAD", lib}, {"FAKETIME_TIMESTAMP_FILE", stamp}, {"FAKETIME_NO_CACHE", "1"},
              {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}, {"ASAN_OPTIONS", asan_opts}});
  auto accept_within = [&](int seconds) {
    pollfd p = {lis, POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until)
      if (dnet_poll(&p, 1, 200) == 1) return dnet_accept(lis, nullptr, nullptr);
    return -1;
  };
  int first = accept_within(60);
  ASSERT_GE(first, 0) << slurp(t / "c.err");
  std::ofstream(stamp) << "-1h\n";
  /* the step took: a clock read under the same settings is an hour back */
  {
    FILE *f = popen(("LD_PRELOAD=" + std::string(lib) + " FAKETIME_TIMESTAMP_FILE=" + stamp +
                     " FAKETIME_NO_CACHE=1 date +%s").c_str(), "r");
    ASSERT_NE(f, nullptr);
    long long faked = 0;
    EXPECT_EQ(fscanf(f, "%lld", &faked), 1);
    pclose(f);
    EXPECT_LT(faked, (long long)time(nullptr) - 3000);
  }
  dnet_close(first); /* the dial fails: a configured seed is tried again in 15 s */
  int second = accept_within(60);
  EXPECT_GE(second, 0) << slurp(t / "c.err");
  if (second >= 0) dnet_close(second);
  dnet_close(lis);
}

}  // namespace
