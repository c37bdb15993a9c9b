/*
** The serve loop under load, and block relay along a chain of nodes.
**
** 1. A `serve` process with 63 inbound connections from 21 loopback
**    addresses (three each, the per-host cap): idle ones, chatty ones that
**    ping without pause, and slow ones that trickle a frame byte by byte.
**    A probe pings every 50 ms; the worst wait for its pong against the
**    one-pass (1 s) target, and the loop's CPU time per second of wall time.
** 2. Five nodes in a line on 127.0.0.2-6; the first syncs a new block from
**    an archive peer; each next node stages it from its neighbour's
**    announcement and folds it with a sync run. The time for the block to
**    reach the fifth node, against one 2-second announcement pulse per hop.
*/
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/spawn.h"
#include "core/bytes.h"
#include "indexer/net.h"
#include "indexer/coins.h"
#include "core/win_compat.h"
#include "names/gen/gen.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// Runs two measurements in turn inside one scratch directory, both driving real child processes
// over loopback sockets. The load part opens raw client connections, does the handshake by hand,
// and times pings on one extra connection while threads keep the others busy. The relay part
// prepares every node one block short of the tip, starts the nodes, then releases the last block
// and follows it by polling each node's stage table. main must fill the shared paths and coin
// first, because the helpers and client threads read them.
static std::string g_bin, g_work;
static const idx_coin *g_coin;

// LUMANET_BIND is set only when an address is given; the relay nodes need it to share one machine
// under different loopback addresses.
static pid_t spawn(const std::vector<std::string> &args, const std::string &log, const char *bind = nullptr) {
  std::vector<std::pair<std::string, std::string>> env;
  if (bind) env.push_back({"LUMANET_BIND", bind});
  return bench_spawn(args, "/dev/null", log, env);
}

static void stop(pid_t pid) { bench_stop(pid, 0); }

// Blocks until the child ends, so a sync has finished with its database before the next step uses
// it. Gives the exit code, or -1 if a signal ended the child.
static int run(const std::vector<std::string> &args) {
  pid_t pid = spawn(args, "/dev/null");
  int st;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Binding to src with port 0 fixes only the source address, which lets one machine appear as many
// hosts to a per-host limit. The retries, 100 at 50 ms or about 5 s, cover a server that is still
// starting. The caller owns the returned socket; on -1 it is already closed.
static int dial_from(const char *src, const char *dst, uint16_t port) {
  int s = dnet_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src, &a.sin_addr);
  bind(s, (sockaddr *)&a, sizeof a);
  sockaddr_in b = {};
  b.sin_family = AF_INET;
  b.sin_port = htons(port);
  inet_pton(AF_INET, dst, &b.sin_addr);
  for (int i = 0; i < 100; i++) {
    if (dnet_connect(s, (sockaddr *)&b, sizeof b) == 0) return s;
    usleep(50000);
  }
  dnet_close(s);
  return -1;
}

static void hello(int s) {
  std::vector<uint8_t> v;
  net_version_payload(&v, 0, 0);
  // Offset 72 is where a Bitcoin-style version message keeps its nonce (4 + 8 + 8 + 26 + 26 bytes
  // come before it). Mixing in the descriptor gives each open connection its own value: socket 5
  // ends in 4441 instead of 4444.
  put_le64(v.data() + 72, 0x1111222233334444ULL ^ (uint64_t)s);
  net_send(s, g_coin->magic, "version", v.data(), v.size());
  net_send(s, g_coin->magic, "verack", nullptr, 0);
}

// Skips 13 fields of the stat line so that the next two are user and system time, both in clock
// ticks. At 100 ticks a second, 200 + 50 ticks give 2.5 s. Splitting on blanks relies on a process
// name without spaces.
static double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string tok;
  for (int i = 0; i < 13 && f >> tok; i++) {}
  long ut = 0, st = 0;
  f >> ut >> st;
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

static void loop_under_load() {
  uint16_t port = free_port();
  fs::create_directories(g_work + "/load");
  pid_t srv = spawn({g_bin + "/indexer/lumanet-indexer", "serve", "regtest", g_work + "/load/n.db", std::to_string(port)},
                    g_work + "/load/serve.log");
  std::atomic<bool> done{false};
  std::vector<int> idle;
  std::vector<std::thread> clients;
  for (int h = 0; h < 21; h++) {
    char src[32];
    snprintf(src, sizeof src, "127.0.1.%d", h + 2);
    for (int k = 0; k < 3; k++) {
      int s = dial_from(src, "127.0.0.1", port);
      if (s < 0) continue;
      hello(s);
      if (k == 0) {
        idle.push_back(s);
      } else if (k == 1) { /* chatty: pings without pause, reads what comes back */
        // The socket is captured by value because s changes with every dial; done is shared by
        // reference, so the threads must be joined before this function returns.
        clients.emplace_back([s, &done] {
          uint8_t buf[65536], nonce[8] = {1};
          while (!done) {
            net_send(s, g_coin->magic, "ping", nonce, 8);
            pollfd p = {s, POLLIN, 0};
            if (dnet_poll(&p, 1, 5) == 1) dnet_read(s, buf, sizeof buf);
          }
          dnet_close(s);
        });
      } else { /* slow: a frame one byte every 100 ms */
        clients.emplace_back([s, &done] {
          uint8_t f[24] = {0};
          memcpy(f, g_coin->magic, 4);
          memcpy(f + 4, "ping", 4);
          put_le32(f + 16, 8);
          // Cycles through the 24 header bytes, so one header takes 2.4 s to arrive and the server
          // holds a partial frame across many reads.
          for (int i = 0; !done; i = (i + 1) % 24) {
            dnet_write(s, f + i, 1);
            usleep(100000);
          }
          dnet_close(s);
        });
      }
    }
  }
  int probe = dial_from("127.0.0.1", "127.0.0.1", port);
  hello(probe);
  // Lets the handshakes settle first, so their cost stays out of the CPU baseline taken next.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu0 = cpu_seconds(srv);
  auto t0 = steady::now();
  double worst = 0;
  while (steady::now() - t0 < std::chrono::seconds(5)) {
    uint8_t nonce[8] = {7};
    auto s = steady::now();
    net_send(probe, g_coin->magic, "ping", nonce, 8);
    // Reads past whatever else the server sends, such as its own handshake messages, until the
    // pong. Each payload belongs to the caller, hence the free on every turn; p starts null, so a
    // message without one is fine too.
    for (;;) {
      net_header h;
      uint8_t *p = nullptr;
      uint32_t len = 0;
      int rc = net_recv(probe, g_coin->magic, &h, &p, &len, 3000);
      free(p);
      if (rc != 1 || !strcmp(h.command, "pong")) break;
    }
    worst = std::max(worst, std::chrono::duration<double>(steady::now() - s).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double wall = std::chrono::duration<double>(steady::now() - t0).count();
  // Taken before the clients are told to stop, so CPU and wall time cover the same loaded stretch.
  double cpu = cpu_seconds(srv) - cpu0;
  done = true;
  for (auto &c : clients) c.join();
  for (int s : idle) dnet_close(s);
  dnet_close(probe);
  stop(srv);
  // A worst wait of 0.25 s prints 4.00x. The lower bound of 1e-6 keeps the division defined.
  printf("%-44s %6.2fx  (target >= 1.00x: %s; worst %.0f ms)\n", "serve, 64 conns: 1 s pass vs worst ping wait",
         1.0 / std::max(worst, 1e-6), worst <= 1.0 ? "met" : "NOT met", worst * 1000);
  printf("%-44s %6.2fx  (%.0f%% of one core)\n", "serve, 64 conns: wall time vs loop CPU time", wall / std::max(cpu, 1e-6),
         100 * cpu / wall);
}

// Zero padding makes name order equal height order, which relay_line's sort depends on: height 7
// becomes 000007.blk. ctx points to the directory string.
static int emit(void *ctx, int64_t h, const uint8_t *raw, size_t len) {
  char name[32];
  snprintf(name, sizeof name, "/%06lld.blk", (long long)h);
  std::ofstream(*(std::string *)ctx + name, std::ios::binary).write((const char *)raw, (std::streamsize)len);
  return 1;
}

// A store or table that does not exist yet counts as 0, so the caller can start polling before the
// node has created it. Opening read-only also means the poll never creates the file itself.
static int64_t staged(const std::string &store) {
  sqlite3 *h = nullptr;
  int64_t n = 0;
  if (sqlite3_open_v2(store.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM blockstage", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return n;
}

static void relay_line() {
  std::string full = g_work + "/full", part = g_work + "/part";
  fs::create_directories(full);
  sm_chain_opts o;
  sm_generate_chain(9, 300, o, emit, &full, nullptr);
  std::vector<fs::path> blocks;
  for (auto &e : fs::directory_iterator(full)) blocks.push_back(e.path());
  std::sort(blocks.begin(), blocks.end());
  fs::create_directories(part);
  // Stops one short of the end, so part lacks only the highest block; that one is the block to be
  // relayed.
  for (size_t i = 0; i + 1 < blocks.size(); i++) fs::copy(blocks[i], part + "/" + blocks[i].filename().string());
  uint16_t p0 = free_port();
  pid_t arch = spawn({g_bin + "/tools/lumanet-chaingen", "serve", part, std::to_string(p0)}, g_work + "/arch.log");
  usleep(300000);
  const int N = 5;
  std::vector<uint16_t> ports;
  std::vector<std::string> dbs;
  for (int i = 0; i < N; i++) {
    ports.push_back(free_port());
    fs::create_directories(g_work + "/r" + std::to_string(i));
    dbs.push_back(g_work + "/r" + std::to_string(i) + "/n.db");
    run({g_bin + "/indexer/lumanet-indexer", "sync", "regtest", dbs[i], "127.0.0.1:" + std::to_string(p0)});
  }
  std::vector<pid_t> nodes;
  for (int i = 0; i < N; i++) {
    std::string ip = "127.0.0." + std::to_string(i + 2), seeds;
    if (i + 1 < N) seeds = "127.0.0." + std::to_string(i + 3) + ":" + std::to_string(ports[i + 1]);
    std::vector<std::string> args = {g_bin + "/indexer/lumanet-indexer", "serve", "regtest", dbs[i],
                                     std::to_string(ports[i])};
    if (!seeds.empty()) args.push_back(seeds);
    nodes.push_back(spawn(args, g_work + "/r" + std::to_string(i) + "/serve.log", ip.c_str()));
  }
  sleep(7); /* seats dial on their 5-second pass */
  stop(arch);
  // The full chain comes back on the same port. The clock starts only after this restart and its
  // pause, so neither counts as relay time.
  arch = spawn({g_bin + "/tools/lumanet-chaingen", "serve", full, std::to_string(p0)}, g_work + "/arch.log");
  usleep(300000);
  auto t0 = steady::now();
  run({g_bin + "/indexer/lumanet-indexer", "sync", "regtest", dbs[0], "127.0.0.1:" + std::to_string(p0)});
  bool ok = true;
  for (int i = 1; i < N && ok; i++) {
    std::string store = g_work + "/r" + std::to_string(i) + "/serve-regtest.db";
    ok = false;
    // Waits up to 300 x 20 ms, about 6 s of sleep per hop. A node that never stages the block
    // leaves ok false, which ends the outer loop and the measurement.
    for (int k = 0; k < 300 && !ok; k++) {
      ok = staged(store) > 0;
      if (!ok) usleep(20000);
    }
    // This bench starts no peer on port 1, so the block has to come from the node's stage rather
    // than a download. Folding it here is what lets the following hop go on.
    run({g_bin + "/indexer/lumanet-indexer", "sync", "regtest", dbs[i], "127.0.0.1:1"});
  }
  double t = std::chrono::duration<double>(steady::now() - t0).count();
  for (pid_t p : nodes) stop(p);
  stop(arch);
  if (!ok) {
    printf("%-44s  did not reach the last node\n", "block relay across 5 nodes");
    return;
  }
  // 8.0 is four hops at 2 s each, so a relay that takes 4 s prints 2.00x.
  printf("%-44s %6.2fx  (%.1f s for 4 hops)\n", "block relay, 5 nodes: 2 s pulse per hop vs took", 8.0 / t, t);
}

int main(int, char **argv) {
  // Goes up two levels from the executable, from its own directory to the tree that holds indexer
  // and tools beside it.
  g_bin = fs::canonical(fs::path(argv[0])).parent_path().parent_path().string();
  g_coin = idx_coin_find("regtest");
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/lumanet-bench-serve-XXXXXX";
  g_work = mkdtemp(tmpl);
  loop_under_load();
  relay_line();
  fs::remove_all(g_work);
  return 0;
}
