/*
** Process-wide state of a running node, shared between the sync run, the
** serve loop, the crawler and the programs that drive them.
*/
#ifndef LUMANET_INDEXER_NODE_H
#define LUMANET_INDEXER_NODE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

extern std::atomic<const char *> idx_sync_agent;
extern std::atomic<int> idx_sync_stop;
extern std::atomic<int> idx_self_seed;
extern std::atomic<int64_t> idx_sync_peer_height;
extern std::atomic<uint64_t> idx_sync_peer_services;
/* The current sync peer's user agent; copied under a lock. */
void idx_sync_peer_agent_set(const char *agent);
void idx_sync_peer_agent_get(char *out, size_t cap);

#endif
