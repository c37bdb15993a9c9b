/*
** Indexing: `index` of about 10,000 generated regtest blocks of ten
** transactions each (half of them actions), against the same blocks folded without a database
** (what remains is the time in SQLite and the database layer) and against
** the 5,000 blocks/s target. And the projection save after one changed name
** with 1k and with 1M names in the table.
*/
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "indexer/connect.h"
#include "indexer/db.h"
#include "indexer/sync.h"
#include "names/gen/gen.h"
#include "names/oracle.h"
#include "names/state.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

static double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct blocks {
  std::vector<std::vector<uint8_t>> raw;
  std::vector<std::string> files;
  std::string dir;
};

static int keep(void *ctx, int64_t, const uint8_t *raw, size_t len) {
  auto *b = (blocks *)ctx;
  b->raw.emplace_back(raw, raw + len);
  std::string path = b->dir + "/" + std::to_string(b->raw.size() - 1) + ".blk";
  std::ofstream(path, std::ios::binary).write((const char *)raw, (std::streamsize)len);
  b->files.push_back(path);
  return 1;
}

/* Best of a few runs of f, in seconds. */
template <typename F>
static double best_of(int runs, F f) {
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    auto t0 = clock_type::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

static double index_run(const blocks &b, const std::string &db) {
  fs::remove(db);
  fs::remove(db + "-wal");
  fs::remove(db + "-shm");
  std::vector<std::string> args = {"bench", "index", db, "0"};
  args.insert(args.end(), b.files.begin(), b.files.end());
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  FILE *saved = stdout;
  stdout = fopen("/dev/null", "w");
  auto t0 = clock_type::now();
  int rc = indexer_main((int)argv.size(), argv.data());
  double t = seconds_since(t0);
  fclose(stdout);
  stdout = saved;
  return rc == 0 ? t : 1e30;
}

static double fold_run(const blocks &b) {
  auto t0 = clock_type::now();
  sm_state *s = sm_new(0);
  rent_oracle_ptr o(oracle_new());
  connect_ctx c{};
  c.state = s;
  c.oracle = o.get();
  for (size_t h = 0; h < b.raw.size(); h++) connect_block(&c, (int64_t)h, b.raw[h].data(), b.raw[h].size());
  sm_free(s);
  return seconds_since(t0);
}

/* Per-save time after one changed name, in a table of n names. */
static double save_one(const std::string &dir, size_t n) {
  std::string path = dir + "/proj-" + std::to_string(n) + ".db";
  idx_db *d = idx_db_open(path.c_str());
  sm_state *s = sm_new(0);
  char name[32];
  for (size_t i = 0; i < n; i++) {
    int len = snprintf(name, sizeof name, "name%zu", i);
    sm_row *r = sm_add_name(s, name, (size_t)len);
    memset(r->owner, (int)(i & 0xff), 20);
    r->lease_expiry = 1700000000 + (int64_t)i;
    sm_row_changed(s, r);
  }
  if (!idx_db_project(d, s)) abort(); /* the whole table once */
  const int saves = 200;
  double t = best_of(3, [&] {
    for (int i = 0; i < saves; i++) {
      sm_row *r = sm_find_name(s, "name7", 5);
      r->lease_expiry++;
      sm_row_changed(s, r);
      if (!idx_db_project(d, s)) abort();
    }
  });
  sm_free(s);
  idx_db_close(d);
  return t / saves;
}

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/lumanet-bench-index-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  bool only_projection = argc > 1 && strcmp(argv[1], "--projection") == 0;
  if (only_projection) goto projection;
  {
  blocks b;
  b.dir = dir;
  /* Ten transactions a block, of which the generator's actions (one to
  ** eight, 4.5 on average) and the rest plain payments. */
  const uint64_t n_blocks = 10000, per_block = 10;
  sm_chain_opts opts;
  opts.pad_to = per_block;
  sm_generate_chain(1, (n_blocks - 11) * 9 / 2, opts, keep, &b, nullptr);

  double t_index = best_of(3, [&] { index_run(b, dir + "/bench.db"); });
  double t_fold = best_of(3, [&] { fold_run(b); });
  double rate = (double)b.raw.size() / t_index;
  printf("%-44s %6.2fx  (target >= 1.00x: %s)\n", "index 10k blocks of 10 tx vs 5,000 blocks/s", rate / 5000,
         rate >= 5000 ? "met" : "NOT met");
  printf("%-44s %6.2fx  (database share of index time %.0f%%)\n", "index: fold only vs fold with database",
         t_index / t_fold, 100.0 * (1 - t_fold / t_index));
  }
projection:
  double small = save_one(dir, 1000), big = save_one(dir, 1000000);
  printf("%-44s %6.2fx  (target >= 0.50x: %s)\n", "projection save, 1 change: 1M names vs 1k", small / big,
         small / big >= 0.5 ? "met" : "NOT met");
  fs::remove_all(dir);
  return 0;
}
