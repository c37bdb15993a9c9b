/*
** Catch-up speed from a real full node (litecoind in regtest on loopback):
** a fresh index syncing 3,000 blocks from it, start to exit, against a
** second litecoind syncing the same blocks from the first, start to synced.
** Both are whole programs started by this benchmark and stopped by process
** id; nothing leaves 127.0.0.1.
*/
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/spawn.h"
#include "core/base58.h"

namespace fs = std::filesystem;

// Starts one node, has it mine BLOCKS blocks, then times two programs that fetch those blocks from
// it, one after the other so that they do not compete for the machine. The order in main matters:
// the blocks must exist and the index must have its checkpoint before the first clock starts. A
// node holds its process and ports for as long as the object lives, so leaving the inner block in
// main stops the nodes before the work folder is deleted.
static const int BLOCKS = 3000;

static double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* A loopback port nobody listens on now. */
static uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // Binding to port 0 makes the kernel pick a free port, and getsockname reads back which one. If
  // either call fails, the result is 0.
  if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0) port = ntohs(a.sin_port);
  close(s);
  return port;
}

struct node {
  std::string dir;
  // These initialisers run before the constructor body, so both ports are known when the arguments
  // are built. Own ports and an own folder let two nodes run side by side.
  uint16_t port = free_port(), rpc = free_port();
  pid_t pid = -1;
  node(const std::string &d, const std::vector<std::string> &extra) : dir(d) {
    // litecoind refuses to start when its -datadir does not exist.
    fs::create_directories(dir);
    std::vector<std::string> args = {"litecoind", "-datadir=" + dir, "-regtest", "-port=" + std::to_string(port),
                                     "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1", "-rpcport=" + std::to_string(rpc),
                                     "-dnsseed=0", "-listenonion=0", "-discover=0", "-upnp=0", "-fallbackfee=0.001",
                                     "-vbparams=mweb:-2:0", "-printtoconsole=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = bench_spawn(args, dir + "/out", dir + "/err");
  }
  ~node() {
    call("stop");
    bench_stop(pid, 30000);
  }
  /* One call's output (fixed arguments of ours), or "" when it failed. */
  std::string call(const std::string &args) const {
    std::string cmd = "litecoin-cli -datadir=" + dir + " -regtest -rpcport=" + std::to_string(rpc) + " " + args +
                      " 2>/dev/null";
    int status = 0;
    std::string out = bench_capture(cmd, &status);
    if (status != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  /* Waits (bounded) until the node reports `height` blocks; false at once
  ** when the node has exited. */
  bool reach(int height, double limit_s) {
    for (double end = now_s() + limit_s; now_s() < end;) {
      // WNOHANG keeps this check from blocking. Once the exited process has been reaped its id may
      // be reused, so pid is reset to -1.
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      // While the node is still starting, call returns "", which equals no height, so the loop
      // just tries again. call also strips the newline, so "3000\n" matches 3000.
      if (call("getblockcount") == std::to_string(height)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

int main(int, char **argv) {
  if (system("command -v litecoind >/dev/null 2>&1") != 0) {
    printf("bench_realnode: litecoind is not installed (Debian package litecoind); skipped\n");
    return 0;
  }
  std::string bin = fs::canonical(fs::path(argv[0])).parent_path().parent_path().string();
  char tmpl[] = "/tmp/lumanet-bench-realnode-XXXXXX";
  std::string work = mkdtemp(tmpl);
  uint8_t nobody[20];
  memset(nobody, 0x42, sizeof nobody);
  char bystander[64];
  idx_b58check_encode(111, nobody, sizeof nobody, bystander, sizeof bystander);
  int rc = 1;
  {
    node a(work + "/a", {"-listen=1", "-bind=127.0.0.1", "-connect=0"});
    if (!a.reach(0, 60) || a.call("generatetoaddress " + std::to_string(BLOCKS) + " " + bystander).empty()) {
      fprintf(stderr, "bench_realnode: the first node did not start or mine\n");
    } else {
      std::string db = work + "/regtest.db", peer = "127.0.0.1:" + std::to_string(a.port);
      // The checkpoint at height 0 takes the first node's own genesis hash. It runs to its end
      // before t0 is read, so its cost is not part of our time.
      pid_t cp = bench_spawn({bin + "/indexer/lumanet-indexer", "checkpoint", "regtest", db, "0",
                              a.call("getblockhash 0")},
                             work + "/cp.out", work + "/cp.err");
      waitpid(cp, nullptr, 0);
      double t0 = now_s();
      pid_t s = bench_spawn({bin + "/indexer/lumanet-indexer", "sync", "regtest", db, peer}, work + "/sync.out",
                            work + "/sync.err");
      int st = 0;
      waitpid(s, &st, 0);
      double ours = now_s() - t0;
      std::string out = bench_read_file(work + "/sync.out");
      t0 = now_s();
      // The clock already runs when b is constructed, so its time includes program start, as ours
      // does.
      node b(work + "/b", {"-listen=0", "-connect=" + peer});
      bool synced = b.reach(BLOCKS, 600);
      double theirs = now_s() - t0;
      if (out.find("caught up at height " + std::to_string(BLOCKS) + "\n") == std::string::npos || !synced) {
        fprintf(stderr, "bench_realnode: a sync did not reach height %d:\n%s%s", BLOCKS, out.c_str(),
                bench_read_file(work + "/b/err").c_str());
      } else {
        // A ratio of times: 2 s for ours and 30 s for theirs print as 15.00x, with 1500 vs 100
        // blocks/s.
        printf("%-44s %6.2fx  (%.0f vs %.0f blocks/s; target >= 10.00x: %s)\n",
               "sync 3k blocks from litecoind vs a 2nd one", theirs / ours, BLOCKS / ours, BLOCKS / theirs,
               theirs / ours >= 10 ? "met" : "NOT met");
        // The exit status tells that both syncs finished; a missed target is only printed.
        rc = 0;
      }
    }
  }
  fs::remove_all(work);
  return rc;
}
