/*
** The peer crawler: one pass dials many addresses of the address book at
** once, performs only the version handshake and one getaddr, and writes back
** which addresses answered, with their service bits and user agents, and the
** addresses they know. It exists to find peers of this system (agents that
** start with "/lumanet-") for the serve loop to seat as mesh peers.
**
** A pass runs on its caller's thread with its own database handle. Its
** progress is published process-wide for the interface to show while it
** runs; readers never wait for the pass.
*/
#ifndef LUMANET_INDEXER_CRAWL_H
#define LUMANET_INDEXER_CRAWL_H

#include <atomic>
#include <cstdint>

enum {
  IDX_CRAWL_SLOTS = 8,           /* dials in flight at once */
  IDX_CRAWL_MAX_CANDIDATES = 128,
  IDX_CRAWL_MAX_KNOWN = 16,      /* marked peers counted after a pass */
};

/* What a pass is doing, or what the last one did. */
struct idx_crawl_progress {
  int32_t running; /* 1 while a pass runs */
  int32_t dialed;  /* dials started so far */
  int32_t planned; /* dials this pass will make */
  int32_t up;      /* peers that completed the handshake */
  int32_t marked;  /* of those, agents starting with "/lumanet-" */
  int32_t known;   /* marked peers in the book at the end of the last pass */
  int64_t last_end; /* unix time the last pass ended */
  int64_t passes;   /* completed passes in this process */
  char addr[80];    /* address being dialled */
  char agent[128];  /* agent of the last peer that answered */
};

/*
** One pass for a coin over the index database at db_path. extra is a
** comma-separated list of "host[:port]" tried before the address book (or
** NULL); at most max_dials addresses are dialled. The pass ends early when
** *stop becomes non-zero (stop may be NULL). Returns the number of known
** marked peers afterwards (at most 16), or -1 for an unknown coin or a
** database that cannot be opened.
*/
int idx_crawl(const char *coin, const char *db_path, const char *extra, int max_dials,
              const std::atomic<int> *stop);

/* A consistent copy of the progress record; safe from any thread. */
void idx_crawl_status(idx_crawl_progress *out);

/* The crawl verb: crawl <coin> <db> [max_dials=8] [host:port,...]. */
int idx_verb_crawl(int argc, char **argv);

#endif
