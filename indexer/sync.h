/*
** The indexer's command entry: one verb per call. Code that needs the coin
** table, the node's shared state or the file reader includes coins.h,
** node.h or fileio.h itself; this header brings them in only for callers
** written before they were split out.
*/
#ifndef LUMANET_INDEXER_SYNC_H
#define LUMANET_INDEXER_SYNC_H

#include "indexer/coins.h"
#include "core/fileio.h"
#include "indexer/node.h"

/* Runs one verb; argv[0] is never read, argv[1] is the verb. */
int indexer_main(int argc, char **argv);

#endif
