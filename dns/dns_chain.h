/*
** The chain oracle of the zone plane: answers admission's questions (who
** owns a name now, which block is at a height, how high is the tip) from the
** index database that the indexer writes. It only ever reads that file: it
** opens it read-only, never creates it, and is "not ready" until the indexer
** has made it.
**
** Owned means: the name has a row in the names projection with a 20-byte
** owner whose lease runs past the time of the tip block. For admission the
** chain's own time, not the wall clock, decides, so every node that has the
** same blocks holds the same rows.
**
** Answers to the user (the resolver, the proxy, the directory) ask a second
** oracle over the same connection, which fails closed: a lease must also run
** past the wall clock. A node whose chain has stalled (cut off, or fed a
** stale fork) keeps its tip's time still and would otherwise go on serving a
** site long after its owner stopped paying. A wall clock behind the chain
** changes nothing: the later of the two times decides.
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
/* The oracle of admission: the chain's own time. */
void dns_chain_oracle(sp_oracle *out, dns_chain *c);
/* The oracle of answers: as dns_chain_oracle, but with wall_clock set a name
** is owned only while its lease also runs past the wall clock. */
void dns_chain_answer_oracle(sp_oracle *out, dns_chain *c, int wall_clock);
/* Whether answers on this coin's chain hold a lease to the wall clock: on
** every chain but regtest, whose blocks carry whatever time their generator
** chose (the demo's chain starts in 2011). */
int dns_chain_wall_clock(const char *coin);
/* 1 with the end of the name's lease (seconds since the epoch) when the
** names projection holds one, whoever owns it; else 0. */
int dns_chain_lease_end(dns_chain *c, const char *name, int64_t *end);
/* SQLite's data version of the connection: it changes when another
** connection committed to the database. -1 on failure. */
int64_t dns_chain_data_version(dns_chain *c);
/* Sync height and best peer height, 0 when absent. */
void dns_chain_sync(dns_chain *c, int64_t *height, int64_t *peer_height);

#endif
