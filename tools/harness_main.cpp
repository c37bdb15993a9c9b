/*
** lumanet-harness: the fold's scenario generator and checks as a program.
**
**   lumanet-harness fuzz|bfuzz <seed> <count> [--cov]
**   lumanet-harness properties|reorg|reorgfuzz|meta <seed> <count>
**   lumanet-harness coverage [seed] [count]
**   lumanet-harness trace <seed> <count> <every>
**   lumanet-harness gaps|roundtrip|realkeys <seed> <count>
**   lumanet-harness ecmh
*/
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "names/digest.h"
#include "names/gen/gen.h"

static int cmd_trace(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s trace <seed> <count> <every>\n", argv[0]);
    return 2;
  }
  uint8_t in[32], st[32];
  long long bad = 0;
  uint64_t n = sm_generate(strtoull(argv[2], nullptr, 0), strtoull(argv[3], nullptr, 0),
                           strtoull(argv[4], nullptr, 0), in, st, nullptr, &bad, nullptr);
  char a[65], b[65];
  idx_bytes_to_hex(in, 32, a);
  idx_bytes_to_hex(st, 32, b);
  printf("txs=%llu\ninput_digest=%s\nstate_digest=%s\nviolations=%lld\n", (unsigned long long)n, a, b, bad);
  return bad ? 1 : 0;
}

static int cmd_ecmh(int, char **) { return ecmh_cmd(stdout); }

static const struct {
  const char *word;
  int (*run)(int, char **);
} COMMANDS[] = {
    {"fuzz", sm_cmd_fuzz},       {"bfuzz", sm_cmd_bfuzz},         {"properties", sm_cmd_properties},
    {"reorg", sm_cmd_reorg},     {"reorgfuzz", sm_cmd_reorgfuzz}, {"meta", sm_cmd_meta},
    {"coverage", sm_cmd_coverage}, {"trace", cmd_trace},          {"ecmh", cmd_ecmh},
    {"gaps", sm_cmd_gaps},       {"roundtrip", sm_cmd_roundtrip}, {"realkeys", sm_cmd_realkeys},
};

int main(int argc, char **argv) {
  if (argc >= 2)
    for (const auto &c : COMMANDS)
      if (strcmp(argv[1], c.word) == 0) return c.run(argc, argv);
  fprintf(stderr, "usage: %s fuzz|bfuzz|properties|reorg|reorgfuzz|meta|coverage|gaps|roundtrip|realkeys|trace|ecmh ...\n", argv[0]);
  return 2;
}
