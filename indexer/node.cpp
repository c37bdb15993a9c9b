/*
** Process-wide node state.
*/
#include "indexer/node.h"

#include <cstdio>
#include <mutex>

// Keeps single-value state in independent atomics, while the peer's agent text is copied in and
// out under one mutex so readers cannot see a half-written string.
std::atomic<const char *> idx_sync_agent{"/lumanet-indexer:0.1/"};
std::atomic<int> idx_sync_stop{0};
std::atomic<int> idx_self_seed{0};
std::atomic<int64_t> idx_sync_peer_height{0};
std::atomic<uint64_t> idx_sync_peer_services{0};

static std::mutex g_peer_agent_lock;
static char g_peer_agent[128];

void idx_sync_peer_agent_set(const char *agent) {
  std::lock_guard<std::mutex> hold(g_peer_agent_lock);
  // Null clears the text; longer agents are cut to 127 bytes plus the terminator.
  snprintf(g_peer_agent, sizeof g_peer_agent, "%s", agent ? agent : "");
}

void idx_sync_peer_agent_get(char *out, size_t cap) {
  std::lock_guard<std::mutex> hold(g_peer_agent_lock);
  // With cap 0, out is left untouched.
  if (cap) snprintf(out, cap, "%s", g_peer_agent);
}
