/*
** The indexer's command entry: one verb per call. (It also brings in the coin
** table, the node's shared state and the file reader its verbs use.)
*/
#ifndef LUMANET_INDEXER_SYNC_H
#define LUMANET_INDEXER_SYNC_H

#include "indexer/coins.h"
#include "indexer/fileio.h"
#include "indexer/node.h"

/* Runs one verb; argv[0] is never read, argv[1] is the verb. */
int indexer_main(int argc, char **argv);

#endif
