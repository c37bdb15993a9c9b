/*
** Catch-up speed from a loopback archive peer: a fresh node syncing 20,000
** regtest blocks of ten transactions (an action and nine plain payments),
** against the 2,000 blocks/s target and against `index` of the same blocks
** from local files (the difference is the wire: requests, round trips and
** frames). Peak memory of the sync run for two chains with the same
** actions, one twice as long (it must not grow with the chain).
*/
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/spawn.h"
#include "names/gen/gen.h"

namespace fs = std::filesystem;

static std::string g_bin;

struct chain_dir {
  std::string dir;
  int64_t tip = -1;
};

static int emit(void *ctx, int64_t h, const uint8_t *raw, size_t len) {
  auto *c = (chain_dir *)ctx;
  char name[32];
  snprintf(name, sizeof name, "/%06lld.blk", (long long)h);
  std::ofstream(c->dir + name, std::ios::binary).write((const char *)raw, (std::streamsize)len);
  c->tip = h;
  return 1;
}

static chain_dir make_chain(const std::string &dir, int64_t blocks, uint64_t actions_per_block) {
  chain_dir c{dir};
  fs::create_directories(dir);
  sm_chain_opts o;
  o.txs_per_block = actions_per_block;
  o.pad_to = 10;
  sm_generate_chain(3, (uint64_t)(blocks - 11) * actions_per_block, o, emit, &c, nullptr);
  return c;
}

/* Runs a program to its end: wall seconds, and its peak resident KiB;
** its standard output goes to out (or nowhere). */
static double run(const std::vector<std::string> &args, long *max_rss_kib, const char *out = "/dev/null") {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = bench_spawn(args, out, "/dev/null");
  int st;
  struct rusage ru;
  wait4(pid, &st, 0, &ru);
  if (max_rss_kib) *max_rss_kib = ru.ru_maxrss;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct served {
  pid_t pid = -1;
  int port = 0;
  served(const chain_dir &c, const std::string &log) {
    pid = fork();
    if (pid == 0) {
      freopen(log.c_str(), "w", stdout);
      execl((g_bin + "/tools/lumanet-chaingen").c_str(), "lumanet-chaingen", "serve", c.dir.c_str(), "0",
            (char *)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 600 && !port; i++) {
      usleep(50000);
      std::ifstream f(log);
      std::string line;
      while (std::getline(f, line)) {
        size_t p = line.rfind(':');
        if (line.find("serving") != std::string::npos && p != std::string::npos) port = atoi(line.c_str() + p + 1);
      }
    }
  }
  ~served() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

static double sync_once(const chain_dir &c, const std::string &work, long *rss) {
  served s(c, work + "/serve.log");
  std::string db = work + "/sync.db";
  fs::remove(db);
  fs::remove(db + "-wal");
  fs::remove(db + "-shm");
  std::string out = work + "/sync.out";
  double t = run({g_bin + "/indexer/lumanet-indexer", "sync", "regtest", db, "127.0.0.1:" + std::to_string(s.port)}, rss,
                 out.c_str());
  /* A run that stopped short measures nothing. */
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (text.find("caught up at height " + std::to_string(c.tip) + "\n") == std::string::npos) {
    fprintf(stderr, "bench_sync: the sync run did not reach height %lld:\n%s", (long long)c.tip, text.c_str());
    exit(1);
  }
  return t;
}

int main(int argc, char **argv) {
  g_bin = fs::canonical(fs::path(argv[0])).parent_path().parent_path().string();
  (void)argc;
  char tmpl[] = "/tmp/lumanet-bench-sync-XXXXXX";
  std::string work = mkdtemp(tmpl);
  /* The same number of actions (so of names) over 10,000 and 20,000 blocks:
  ** what memory grows with is the name set, never the chain's length. */
  chain_dir big = make_chain(work + "/big", 20000, 1), small = make_chain(work + "/small", 10000, 2);

  long rss_big = 0, rss_small = 0;
  double t_sync = sync_once(big, work, &rss_big);
  sync_once(small, work, &rss_small);
  std::vector<std::string> idx = {g_bin + "/indexer/lumanet-indexer", "index", work + "/index.db", "0"};
  for (int64_t h = 0; h <= big.tip; h++) {
    char n[32];
    snprintf(n, sizeof n, "/%06lld.blk", (long long)h);
    idx.push_back(big.dir + n);
  }
  double t_index = run(idx, nullptr);

  double rate = (double)big.tip / t_sync;
  printf("%-44s %6.2fx  (target >= 1.00x: %s)\n", "sync 20k blocks of 10 tx vs 2,000 blocks/s", rate / 2000,
         rate >= 2000 ? "met" : "NOT met");
  printf("%-44s %6.2fx  (the wire's share of sync time %.0f%%)\n", "sync from a peer vs index from files",
         t_index / t_sync, 100.0 * (1 - t_index / t_sync));
  printf("%-44s %6.2fx  (peak %.0f MiB vs %.0f MiB; target <= 1.20x: %s)\n",
         "sync peak memory, same names: 20k blocks vs 10k", (double)rss_big / (double)rss_small, rss_big / 1024.0,
         rss_small / 1024.0, rss_big <= rss_small * 1.2 ? "met" : "NOT met");
  fs::remove_all(work);
  return 0;
}
