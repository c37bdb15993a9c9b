/* lumanet-indexer: the indexer's verbs as a command-line program. */
#include <cstdio>

#include "indexer/sync.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <verb> [args...]\n", argv[0]);
    return 2;
  }
  return indexer_main(argc, argv);
}
