/* The indexer's verbs, each taking the entry's argument vector. */
#ifndef LUMANET_INDEXER_VERBS_H
#define LUMANET_INDEXER_VERBS_H

int idx_verb_index(int argc, char **argv);
int idx_verb_resolve(int argc, char **argv);
int idx_verb_owned(int argc, char **argv);
int idx_verb_digest(int argc, char **argv);
int idx_verb_refold(int argc, char **argv);
int idx_verb_watch(int argc, char **argv);
int idx_verb_weigh(int argc, char **argv);
/* States the block a test network's database is followed from. */
int idx_verb_checkpoint(int argc, char **argv);
/* One synchronisation run against chain peers. */
int cmd_sync(int argc, char **argv);

#endif
