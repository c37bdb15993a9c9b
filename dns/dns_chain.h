/*
** The chain oracle of the zone plane: answers admission's questions (who
** owns a name now, which block is at a height, how high is the tip) from the
** index database that the indexer writes. It only ever reads that file: it
** opens it read-only, never creates it, and is "not ready" until the indexer
** has made it.
**
** Owned means: the name has a row in the names projection with a 20-byte
** owner whose lease runs past the time of the tip block. The chain's own
** time, not the wall clock, decides, so every node that has the same blocks
** gives the same answer.
*/
#ifndef LUMANET_DNS_DNS_CHAIN_H
#define LUMANET_DNS_DNS_CHAIN_H

#include <cstddef>
#include <cstdint>

#include "dns/sp/state.h"

struct dns_chain;

enum { DNS_CHAIN_BUSY_MS = 2000 };

/* NULL with the reason in err ("not ready: ..." while the indexer has not
** made the database yet). */
dns_chain *dns_chain_open(const char *path, char *err, size_t err_size);
void dns_chain_close(dns_chain *c);
void dns_chain_oracle(sp_oracle *out, dns_chain *c);
/* Sync height and best peer height, 0 when absent. */
void dns_chain_sync(dns_chain *c, int64_t *height, int64_t *peer_height);

#endif
