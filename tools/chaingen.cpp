/*
** lumanet-chaingen: regtest chains for tests, benchmarks and the demo.
**
**   lumanet-chaingen gen DIR SEED TXS [--gaps] [--pad N]
**
** Writes DIR/NNNNNN.blk (raw blocks from height 0, linked by previous hash,
** real signed transactions of sixteen secp256k1 keys carrying the scenario
** generator's name actions) and DIR/manifest.txt: what indexing the chain
** must give (its digests and every name's row). --gaps puts runs of empty
** blocks between blocks with actions; --pad N fills every block with plain
** payments up to N transactions.
*/
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "indexer/bytes.h"
#include "names/digest.h"
#include "names/gen.h"
#include "names/state.h"

static const char USAGE[] = "usage: lumanet-chaingen gen <dir> <seed> <txs> [--gaps] [--pad <txs-per-block>]\n";

struct writer {
  std::string dir;
  int64_t blocks = 0;
};

static int write_block(void *ctx, int64_t height, const uint8_t *raw, size_t len) {
  auto *w = (writer *)ctx;
  char path[4096];
  snprintf(path, sizeof path, "%s/%06lld.blk", w->dir.c_str(), (long long)height);
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "wb"), fclose);
  if (!f || fwrite(raw, 1, len, f.get()) != len) {
    fprintf(stderr, "chaingen: cannot write %s: %s\n", path, strerror(errno));
    return 0;
  }
  w->blocks = height + 1;
  return 1;
}

static int write_manifest(const writer &w, sm_state *s, uint64_t seed, uint64_t txs) {
  std::string path = w.dir + "/manifest.txt";
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "w"), fclose);
  if (!f) {
    fprintf(stderr, "chaingen: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return 0;
  }
  uint8_t d[32], e[32];
  char dh[65], eh[65];
  sm_state_digest(s, d);
  sm_state_ecmh(s, e);
  idx_bytes_to_hex(d, 32, dh);
  idx_bytes_to_hex(e, 32, eh);
  fprintf(f.get(), "seed %" PRIu64 "\ntxs %" PRIu64 "\nblocks %lld\nheight %lld\nstate_digest %s\nstate_ecmh %s\n",
          seed, txs, (long long)w.blocks, (long long)(w.blocks - 1), dh, eh);
  for (int i = 0; i < SM_N_COUNTERS; i++)
    fprintf(f.get(), "counter %s %" PRIu64 "\n", SM_COUNTER_NAMES[i], s->counters[i]);
  for (const sm_row &r : s->rows) {
    char owner[41];
    idx_bytes_to_hex(r.owner, 20, owner);
    fprintf(f.get(), "name %.*s owner %s type %u st %d lease %lld\n", r.name_len, r.name, owner,
            (unsigned)r.owner_type, r.st, (long long)r.lease_expiry);
  }
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 5 || strcmp(argv[1], "gen") != 0) {
    fputs(USAGE, stderr);
    return 2;
  }
  writer w;
  w.dir = argv[2];
  uint64_t seed = strtoull(argv[3], nullptr, 0), txs = strtoull(argv[4], nullptr, 0);
  int gaps = 0;
  uint64_t pad = 0;
  for (int i = 5; i < argc; i++) {
    if (strcmp(argv[i], "--gaps") == 0) gaps = 1;
    else if (strcmp(argv[i], "--pad") == 0 && i + 1 < argc) pad = strtoull(argv[++i], nullptr, 0);
    else {
      fputs(USAGE, stderr);
      return 2;
    }
  }
  if (mkdir(w.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "chaingen: cannot create %s: %s\n", w.dir.c_str(), strerror(errno));
    return 1;
  }
  sm_state *expected = nullptr;
  if (!sm_generate_chain(seed, txs, gaps, write_block, &w, &expected, 0, pad) && txs) {
    sm_free(expected);
    return 1;
  }
  /* The counters are the generator's own (same branches as the chain's fold). */
  int ok = write_manifest(w, expected, seed, txs);
  sm_free(expected);
  if (!ok) return 1;
  printf("chaingen: %lld blocks, %" PRIu64 " transactions in %s\n", (long long)w.blocks, txs, w.dir.c_str());
  return 0;
}
