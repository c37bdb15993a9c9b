/* The peer crawler over loopback: a real archive peer, peers that answer
** with another agent, with our own nonce or with an oversized frame, peers
** that refuse or accept and stay silent; what the address book learns, the
** socket limit, the progress record, and the crawl verb's exit codes. */
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/bytes.h"
#include "indexer/crawl.h"
#include "indexer/db.h"
#include "indexer/net.h"
#include "indexer/coins.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

std::string loop(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

const idx_coin *regtest() { return idx_coin_find("regtest"); }

/* One address book row as stored. */
struct book_row {
  bool found = false;
  int64_t services = 0, last_good = 0, last_try = 0;
  std::string agent;
};

book_row row_of(const std::string &db, const std::string &addr) {
  book_row r;
  sqlite3 *h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return r;
  }
  sqlite3_stmt *q = nullptr;
  sqlite3_prepare_v2(h, "SELECT services,last_good,last_try,agent FROM peers WHERE addr=?", -1, &q, nullptr);
  sqlite3_bind_text(q, 1, addr.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(q) == SQLITE_ROW) {
    r.found = true;
    r.services = sqlite3_column_int64(q, 0);
    r.last_good = sqlite3_column_int64(q, 1);
    r.last_try = sqlite3_column_int64(q, 2);
    const unsigned char *a = sqlite3_column_text(q, 3);
    r.agent = a ? (const char *)a : "";
  }
  sqlite3_finalize(q);
  sqlite3_close(h);
  return r;
}

void book_note(const std::string &db, const std::vector<std::string> &addrs) {
  idx_db *d = idx_db_open(db.c_str());
  ASSERT_NE(d, nullptr);
  for (const std::string &a : addrs) ASSERT_TRUE(idx_db_peer_note(d, a.c_str(), 0, (int64_t)time(nullptr)));
  idx_db_close(d);
}

/* A listening socket on 127.0.0.1 that never accepts: the kernel completes
** the connection, and nobody ever answers on it. */
struct silent_peer {
  int fd = -1;
  uint16_t port = 0;
  silent_peer() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, (sockaddr *)&a, len), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    getsockname(fd, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~silent_peer() { close(fd); }
};

/* Ports that refuse every connection for as long as the set lives: each
** is bound on all addresses by a socket that never listens and allows no
** reuse, so a dial gets a reset and no other test (all run side by side)
** can start listening there meanwhile. None of them is in `taken`. */
struct refused_ports {
  std::vector<uint16_t> ports;
  std::vector<int> fds;
  refused_ports(size_t n, std::set<uint16_t> taken) {
    for (int tries = 0; ports.size() < n && tries < 1000; tries++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      socklen_t len = sizeof a;
      if (fd < 0 || bind(fd, (sockaddr *)&a, len) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0 ||
          !taken.insert(ntohs(a.sin_port)).second) {
        if (fd >= 0) close(fd);
        continue;
      }
      ports.push_back(ntohs(a.sin_port));
      fds.push_back(fd);
    }
    EXPECT_EQ(ports.size(), n);
  }
  ~refused_ports() {
    for (int fd : fds) close(fd);
  }
  refused_ports(const refused_ports &) = delete;
  refused_ports &operator=(const refused_ports &) = delete;
};

/* A version message as another node would send it. */
std::vector<uint8_t> foreign_version(const std::string &agent, uint64_t services) {
  std::vector<uint8_t> v(80, 0);
  put_le32(v.data(), NET_PROTOCOL_VERSION);
  put_le64(v.data() + 4, services);
  put_le64(v.data() + 12, (uint64_t)time(nullptr));
  put_le64(v.data() + 72, 0x1122334455667788ULL);
  v.push_back((uint8_t)agent.size());
  v.insert(v.end(), agent.begin(), agent.end());
  uint8_t h[4];
  put_le32(h, 5000);
  v.insert(v.end(), h, h + 4);
  v.push_back(1);
  return v;
}

enum fake_mode {
  FAKE_FOREIGN, /* another node's agent; answers getaddr with one address */
  FAKE_SELF,    /* answers with this process's own version (our nonce) */
  FAKE_HUGE,    /* answers with a frame header announcing 0x40001 bytes */
};

const char FOREIGN_AGENT[] = "/Shibetoshi:1.14.6/";
const char HARVESTED[] = "203.0.113.7:22556";

/* A scripted peer on a thread of this process. */
struct fake_peer {
  fake_mode mode;
  silent_peer listener;
  std::atomic<int> quit{0};
  std::thread th;
  explicit fake_peer(fake_mode m) : mode(m) { th = std::thread([this] { run(); }); }
  ~fake_peer() {
    quit = 1;
    th.join();
  }
  uint16_t port() const { return listener.port; }

  void answer(int c, const net_header &h) {
    const uint8_t *magic = regtest()->magic;
    if (strcmp(h.command, "version") == 0) {
      if (mode == FAKE_HUGE) {
        uint8_t hdr[NET_HEADER_SIZE] = {};
        memcpy(hdr, magic, 4);
        memcpy(hdr + 4, "version", 7);
        put_le32(hdr + 16, 0x40001);
        send(c, hdr, sizeof hdr, MSG_NOSIGNAL);
        return;
      }
      std::vector<uint8_t> v;
      if (mode == FAKE_SELF) net_version_payload(&v, 0, 0);
      else v = foreign_version(FOREIGN_AGENT, 0x405);
      net_send(c, magic, "version", v.data(), v.size());
      net_send(c, magic, "verack", nullptr, 0);
    } else if (strcmp(h.command, "getaddr") == 0 && mode == FAKE_FOREIGN) {
      uint8_t buf[1 + NET_ADDR_ENTRY] = {1};
      size_t pos = 1;
      addr_entry(buf, &pos, sizeof buf, HARVESTED, 1, (uint32_t)time(nullptr));
      net_send(c, magic, "addr", buf, pos);
    }
  }

  void run() {
    std::vector<int> conns;
    while (!quit) {
      std::vector<pollfd> fds = {{listener.fd, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept(listener.fd, nullptr, nullptr);
        if (c >= 0) conns.push_back(c);
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int c = conns[i - 1];
        net_header h;
        uint8_t *p = nullptr;
        uint32_t len = 0;
        int rc = net_recv(c, regtest()->magic, &h, &p, &len, 1000);
        free(p);
        if (rc == 1) answer(c, h);
        else if (rc == 0 || rc == NET_FOREIGN) {
          close(c);
          conns[i - 1] = -1;
        }
      }
      conns.erase(std::remove(conns.begin(), conns.end(), -1), conns.end());
    }
    for (int c : conns) close(c);
  }
};

/* Sockets this process holds open. */
int open_sockets() {
  int n = 0;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code le;
    fs::path target = fs::read_symlink(e.path(), le);
    if (!le && target.string().rfind("socket:", 0) == 0) n++;
  }
  return n;
}

idx_crawl_progress status() {
  idx_crawl_progress p;
  idx_crawl_status(&p);
  return p;
}

struct verb_result {
  int status;
  std::string out, err;
};

verb_result run_verb(const temp_dir &t, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {bin_path("indexer/lumanet-indexer"), "crawl"};
  argv.insert(argv.end(), args.begin(), args.end());
  child c(argv, t / "crawl.out", t / "crawl.err");
  int st = c.wait(60);
  return {st, slurp(t / "crawl.out"), slurp(t / "crawl.err")};
}

}  // namespace

TEST(Crawl, BookOfLiveAndDeadPeersThroughTheVerb) {
  temp_dir t;
  std::string chain = t / "chain";
  fs::create_directories(chain);
  child gen({bin_path("tools/lumanet-chaingen"), "gen", chain, "1", "20"}, t / "gen.out", t / "gen.err");
  ASSERT_EQ(gen.wait(120), 0) << slurp(t / "gen.err");
  uint16_t live = free_port();
  child peer({bin_path("tools/lumanet-chaingen"), "serve", chain, std::to_string(live)}, t / "peer.out",
             t / "peer.err");
  ASSERT_TRUE(wait_listening(live));
  refused_ports refused(1, {live});
  uint16_t dead = refused.ports[0];

  std::string db = t / "n.db";
  book_note(db, {loop(live), loop(dead)});
  int64_t before = (int64_t)time(nullptr);
  verb_result r = run_verb(t, {"regtest", db});
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(r.out, "/lumanet- " + loop(live) + "\n");
  EXPECT_NE(r.err.find("  " + loop(live) + " up  agent /lumanet-indexer:0.1/  services 0x1  [/lumanet-]\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  " + loop(dead) + " down\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("crawl: 2 dialed, 1 up, 1 /lumanet- this pass (1 known total)\n"), std::string::npos) << r.err;

  book_row up = row_of(db, loop(live)), down = row_of(db, loop(dead));
  ASSERT_TRUE(up.found);
  ASSERT_TRUE(down.found);
  EXPECT_GE(up.last_good, before);
  EXPECT_GE(up.last_try, before);
  EXPECT_EQ(up.services, NET_SERVICE_ARCHIVE);
  EXPECT_EQ(up.agent, "/lumanet-indexer:0.1/");
  EXPECT_GE(down.last_try, before);
  EXPECT_EQ(down.last_good, 0);
  EXPECT_EQ(down.agent, "");
}

TEST(Crawl, ForeignAgentSelfAndOversizedFrame) {
  temp_dir t;
  fake_peer foreign(FAKE_FOREIGN), self(FAKE_SELF), huge(FAKE_HUGE);
  std::string db = t / "n.db";
  std::string extra = loop(foreign.port()) + "," + loop(self.port()) + "," + loop(huge.port()) + "," +
                      loop(foreign.port()); /* the duplicate is dialled once */
  int64_t passes = status().passes, before = (int64_t)time(nullptr);

  testing::internal::CaptureStderr();
  int known = idx_crawl("regtest", db.c_str(), extra.c_str(), 8, nullptr);
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(known, 0);
  EXPECT_NE(err.find("  " + loop(foreign.port()) + " up  agent /Shibetoshi:1.14.6/  services 0x405\n"),
            std::string::npos)
      << err;
  /* Our own nonce and an oversized frame end their slots at once and without
  ** a word: no "up", and no "no handshake" five seconds later. */
  EXPECT_EQ(err.find(loop(self.port())), std::string::npos) << err;
  EXPECT_EQ(err.find(loop(huge.port())), std::string::npos) << err;
  EXPECT_NE(err.find("crawl: 3 dialed, 1 up, 0 /lumanet- this pass (0 known total)\n"), std::string::npos) << err;

  book_row f = row_of(db, loop(foreign.port()));
  EXPECT_GE(f.last_good, before);
  EXPECT_EQ(f.services, 0x405);
  EXPECT_EQ(f.agent, FOREIGN_AGENT);
  for (uint16_t port : {self.port(), huge.port()}) {
    book_row r = row_of(db, loop(port));
    ASSERT_TRUE(r.found) << port;
    EXPECT_GE(r.last_try, before);
    EXPECT_EQ(r.last_good, 0);
  }
  book_row learnt = row_of(db, HARVESTED); /* from the addr answering getaddr */
  ASSERT_TRUE(learnt.found);
  EXPECT_EQ(learnt.services, 1);
  EXPECT_EQ(learnt.last_try, 0);

  idx_crawl_progress p = status();
  EXPECT_EQ(p.running, 0);
  EXPECT_EQ(p.planned, 3);
  EXPECT_EQ(p.dialed, 3);
  EXPECT_EQ(p.up, 1);
  EXPECT_EQ(p.marked, 0);
  EXPECT_EQ(p.known, 0);
  EXPECT_EQ(p.passes, passes + 1);
  EXPECT_GE(p.last_end, before);
  EXPECT_STREQ(p.agent, FOREIGN_AGENT);
}

TEST(Crawl, EmptyBookPlansNothing) {
  temp_dir t;
  std::string db = t / "n.db";
  testing::internal::CaptureStderr();
  int known = idx_crawl("regtest", db.c_str(), nullptr, 8, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(known, 0);
  EXPECT_EQ(err, "crawl: 0 dialed, 0 up, 0 /lumanet- this pass (0 known total)\n");
  idx_crawl_progress p = status();
  EXPECT_EQ(p.running, 0);
  EXPECT_EQ(p.planned, 0);
  EXPECT_EQ(p.dialed, 0);

  /* With no dials allowed, the pass still counts the marked peers it knows
  ** and touches none of them. */
  idx_db *d = idx_db_open(db.c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(idx_db_peer_seen(d, "127.0.0.1:9", 0, "/lumanet-desktop:0.2.2/", 1000));
  idx_db_close(d);
  testing::internal::CaptureStderr();
  known = idx_crawl("regtest", db.c_str(), nullptr, 0, nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(known, 1);
  EXPECT_EQ(err, "crawl: 0 dialed, 0 up, 0 /lumanet- this pass (1 known total)\n");
  EXPECT_EQ(row_of(db, "127.0.0.1:9").last_try, 1000);
  EXPECT_EQ(status().known, 1);
}

TEST(Crawl, SilentPeersTimeOutAndEightSocketsAtMost) {
  temp_dir t;
  /* Nine silent peers first, then 55 refused ports: the first eight fill
  ** every slot for five seconds while the ninth and the rest wait. */
  std::vector<std::unique_ptr<silent_peer>> silent;
  std::set<uint16_t> taken;
  std::string extra;
  for (int i = 0; i < 9; i++) {
    silent.emplace_back(new silent_peer);
    taken.insert(silent.back()->port);
    extra += (extra.empty() ? "" : ",") + loop(silent.back()->port);
  }
  refused_ports refused(55, taken);
  for (uint16_t p : refused.ports) extra += "," + loop(p);
  std::string db = t / "n.db";

  int base = open_sockets();
  std::atomic<int> done{0}, most{0}, stop{0};
  std::thread watch([&] {
    while (!done) {
      int n = open_sockets() - base;
      if (n > most) most = n;
      /* Every dial made: only the ninth silent peer is left; no need to
      ** wait out its deadline as well. */
      if (status().dialed == 64) stop = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  int known = idx_crawl("regtest", db.c_str(), extra.c_str(), 64, &stop);
  std::string err = testing::internal::GetCapturedStderr();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  done = 1;
  watch.join();

  EXPECT_EQ(known, 0);
  EXPECT_EQ(most.load(), IDX_CRAWL_SLOTS);
  for (int i = 0; i < 8; i++)
    EXPECT_NE(err.find("  " + loop(silent[(size_t)i]->port) + " no handshake\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(loop(silent[8]->port)), std::string::npos) << err;
  size_t downs = 0;
  for (size_t at = 0; (at = err.find(" down\n", at)) != std::string::npos; at++) downs++;
  EXPECT_EQ(downs, 55u) << err;
  EXPECT_NE(err.find("crawl: 64 dialed, 0 up, 0 /lumanet- this pass (0 known total)\n"), std::string::npos) << err;
  EXPECT_GE(took, 5000); /* a handshake gets its five seconds */
  EXPECT_LT(took, 60000);
  EXPECT_EQ(open_sockets(), base);
}

TEST(Crawl, StatusIsConsistentWhileAPassRuns) {
  temp_dir t;
  silent_peer hold; /* keeps the pass running until it is stopped */
  /* Dialed last, so its handshake deadline starts only when every dial is
  ** done and the loop below stops the pass: however slowly the refused
  ** dials go, the stop comes long before that deadline. */
  std::vector<std::string> cands;
  refused_ports refused(40, {hold.port});
  for (uint16_t p : refused.ports) cands.push_back(loop(p));
  cands.push_back(loop(hold.port));
  std::string extra;
  for (const std::string &c : cands) extra += (extra.empty() ? "" : ",") + c;
  std::string db = t / "n.db";
  int64_t passes = status().passes;

  std::atomic<int> stop{0};
  int known = -2;
  testing::internal::CaptureStderr();
  std::thread pass([&] { known = idx_crawl("regtest", db.c_str(), extra.c_str(), 41, &stop); });
  long reads = 0, torn = 0;
  bool saw_running = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !stop && std::chrono::steady_clock::now() < until;) {
    idx_crawl_progress p = status();
    reads++;
    if (p.running != 1) continue;
    saw_running = true;
    ASSERT_EQ(p.planned, 41);
    ASSERT_GE(p.dialed, 0);
    ASSERT_LE(p.dialed, p.planned);
    ASSERT_EQ(p.up, 0);
    ASSERT_LT(strnlen(p.addr, sizeof p.addr), sizeof p.addr);
    /* The dial counter and the address are one group: a copy never pairs
    ** one dial's count with another dial's address. */
    if (p.dialed > 0 && cands[(size_t)p.dialed - 1] != p.addr) torn++;
    if (p.dialed == p.planned) stop = 1;
  }
  stop = 1;
  pass.join();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(saw_running);
  EXPECT_EQ(torn, 0) << "of " << reads;
  EXPECT_EQ(known, 0);
  EXPECT_NE(err.find("crawl: 41 dialed, 0 up, 0 /lumanet- this pass (0 known total)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("no handshake"), std::string::npos) << err; /* stopped before its deadline */
  idx_crawl_progress p = status();
  EXPECT_EQ(p.running, 0);
  EXPECT_EQ(p.dialed, 41);
  EXPECT_EQ(p.passes, passes + 1);
}

TEST(Crawl, VerbExitCodes) {
  temp_dir t;
  verb_result r = run_verb(t, {"regtest"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: crawl <doge|lum|testnet|regtest> <db> [max_dials=8] [host:port,...]\n");

  r = run_verb(t, {"LUM", t / "n.db"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "unknown coin LUM\n");
  EXPECT_EQ(r.out, "");

  std::string bad = t / "missing/dir/n.db";
  r = run_verb(t, {"regtest", bad, "8", "127.0.0.1:9"});
  EXPECT_EQ(r.status, 1);
  std::string want = "cannot open " + bad + "\n"; /* after the database layer's own line */
  EXPECT_TRUE(r.err.size() >= want.size() && r.err.compare(r.err.size() - want.size(), want.size(), want) == 0)
      << r.err;
  EXPECT_EQ(r.out, "");

  EXPECT_EQ(idx_crawl("LUM", (t / "n.db").c_str(), nullptr, 8, nullptr), -1);
  EXPECT_EQ(idx_crawl("regtest", bad.c_str(), nullptr, 8, nullptr), -1);

  /* An empty book: the summary only, and no peers listed. */
  r = run_verb(t, {"regtest", t / "n.db", "abc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "crawl: 0 dialed, 0 up, 0 /lumanet- this pass (0 known total)\n");
}
