/*
** Indexer command entry: verb dispatch.
** Each verb opens what it needs, does its work and closes everything before
** it returns; results go to standard output, diagnostics to standard error.
*/
#include "indexer/sync.h"

#include "indexer/crawl.h"
#include "indexer/serve.h"
#include "indexer/verbs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    {"weigh", idx_verb_weigh},   {"checkpoint", idx_verb_checkpoint},
};

int indexer_main(int argc, char **argv) {
  if (argc < 2 || !argv[1]) return 2;
  for (const idx_verb &v : VERBS)
    if (strcmp(v.name, argv[1]) == 0) return v.run ? v.run(argc, argv) : 2;
  return 2;
}
