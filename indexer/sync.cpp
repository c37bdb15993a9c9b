/*
** Indexer command entry: verb dispatch, the coin table and shared globals.
** Each verb opens what it needs, does its work and closes everything before
** it returns; results go to standard output, diagnostics to standard error.
*/
#include "indexer/sync.h"

#include "indexer/crawl.h"
#include "indexer/serve.h"
#include "indexer/verbs.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

/* DNS seeds are deployment settings; none are built in. */
static const char *const NO_SEEDS[] = {nullptr};

const idx_coin COINS[IDX_N_COINS] = {
    {"doge", {0xc0, 0xc0, 0xc0, 0xc0}, 22556, 0, 6264000,
     {0xb6, 0xfd, 0xb0, 0xe4, 0xb9, 0x79, 0xe2, 0x88, 0x01, 0x7a, 0x39, 0x8a, 0x2c, 0x5f, 0xca, 0xc8,
      0x53, 0x53, 0x3e, 0x93, 0xd5, 0xa3, 0xc9, 0xe4, 0x7a, 0x05, 0x37, 0x07, 0xa2, 0x5c, 0xd2, 0xed},
     1000000000000, NO_SEEDS, 0x1e0fffff, 98, 0x1a00969d, 1782425940, 1782425922},
    {"lum", {0xc0, 0xa0, 0xf0, 0xe0}, 33874, 1130000, 1119000,
     {0xbb, 0xd1, 0xfa, 0xd7, 0x7f, 0xd3, 0xf2, 0x40, 0x05, 0xfc, 0x5f, 0x62, 0xc4, 0x1d, 0xb7, 0x8b,
      0xc2, 0xf2, 0x19, 0x0e, 0x44, 0x2c, 0x45, 0xbd, 0xb7, 0x57, 0xe5, 0x68, 0xcf, 0x15, 0xa6, 0xcd},
     1000000000000, NO_SEEDS, 0x1e0fffff, 63, 0x196ac0dc, 1783774438, 1783774393},
    {"testnet", {0xfc, 0xc1, 0xb7, 0xdc}, 44556, 0, 0,
     {0x9e, 0x55, 0x50, 0x73, 0xd0, 0xc4, 0xf3, 0x64, 0x56, 0xdb, 0x89, 0x51, 0xf4, 0x49, 0x70, 0x4d,
      0x54, 0x4d, 0x28, 0x26, 0xd9, 0xaa, 0x60, 0x63, 0x6b, 0x40, 0x37, 0x46, 0x26, 0x78, 0x0a, 0xbb},
     1000000000000, NO_SEEDS, 0, 0, 0, 0, 0},
    {"regtest", {0xfa, 0xbf, 0xb5, 0xda}, 18444, 0, 0,
     {0xa5, 0x73, 0xe9, 0x1c, 0x17, 0x72, 0x07, 0x6c, 0x0d, 0x40, 0xf7, 0x0e, 0x44, 0x08, 0xc8, 0x3a,
      0x31, 0x70, 0x5f, 0x29, 0x6a, 0xe6, 0xe7, 0x62, 0x9d, 0x4a, 0xdc, 0xb5, 0xa3, 0x60, 0x21, 0x3d},
     1000000000000, NO_SEEDS, 0, 0, 0, 0, 0},
};

std::atomic<const char *> idx_sync_agent{"/lumanet-indexer:0.1/"};
std::atomic<int> idx_sync_stop{0};
std::atomic<int> idx_self_seed{0};
std::atomic<int64_t> idx_sync_peer_height{0};
std::atomic<uint64_t> idx_sync_peer_services{0};

static std::mutex g_peer_agent_lock;
static char g_peer_agent[128];

void idx_sync_peer_agent_set(const char *agent) {
  std::lock_guard<std::mutex> hold(g_peer_agent_lock);
  snprintf(g_peer_agent, sizeof g_peer_agent, "%s", agent ? agent : "");
}

void idx_sync_peer_agent_get(char *out, size_t cap) {
  std::lock_guard<std::mutex> hold(g_peer_agent_lock);
  if (cap) snprintf(out, cap, "%s", g_peer_agent);
}

const idx_coin *idx_coin_find(const char *code) {
  if (!code) return nullptr;
  for (const idx_coin &c : COINS)
    if (strcmp(c.name, code) == 0) return &c;
  return nullptr;
}

uint16_t idx_coin_port(const char *code) {
  const idx_coin *c = idx_coin_find(code);
  return c ? c->port : 0;
}

enum { READ_FILE_MAX = 0x10000000 };

uint8_t *read_file(const char *path, size_t *len) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "rb"), fclose);
  if (!f) return nullptr;
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      st.st_size > READ_FILE_MAX)
    return nullptr;
  size_t size = (size_t)st.st_size;
  auto *buf = (uint8_t *)malloc(size + 1);
  if (!buf) return nullptr;
  if (fread(buf, 1, size, f.get()) != size) {
    free(buf);
    return nullptr;
  }
  buf[size] = 0;
  *len = size;
  return buf;
}

/*
** The verbs in dispatch order. A verb whose handler is not linked into this
** build answers like an unknown verb.
*/
typedef int (*idx_verb_fn)(int argc, char **argv);
struct idx_verb {
  const char *name;
  idx_verb_fn run;
};

static const idx_verb VERBS[] = {
    {"index", idx_verb_index},   {"resolve", idx_verb_resolve}, {"owned", idx_verb_owned},
    {"digest", idx_verb_digest}, {"refold", idx_verb_refold},   {"watch", idx_verb_watch},
    {"sync", cmd_sync},           {"crawl", idx_verb_crawl},     {"serve", idx_verb_serve},
    {"weigh", idx_verb_weigh},
};

int indexer_main(int argc, char **argv) {
  if (argc < 2 || !argv[1]) return 2;
  for (const idx_verb &v : VERBS)
    if (strcmp(v.name, argv[1]) == 0) return v.run ? v.run(argc, argv) : 2;
  return 2;
}
