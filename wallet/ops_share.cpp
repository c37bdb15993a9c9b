/*
** The queue's files shared across processes: the desktop program and a
** lumanet-wallet command may run on one data folder at once. Each keeps its
** own record in memory; the files are the truth they share.
**
** One lock file beside them ("ops-COIN.lock") is held for each build, from
** reading the files through the broadcast to recording what left, and for
** each poll, so that no process chooses coins another is spending and no
** process writes its view over a record it has not read. The lock is taken
** once per process (threads of one process share it by count); after a
** fresh take, the first thread to hold the record reads the files again,
** and nothing is written before that.
*/
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fileio.h"
#include "core/win_compat.h"
#include "wallet/ops_parts.h"

namespace {

std::string lock_path(const ops_queue *q) { return ops_file_beside(q->db, "ops-%s.lock", q->coin); }

std::string park_key(int settle, const char *name) { return std::string(settle ? "s " : "c ") + name; }

struct read_park {
  int settle;
  std::string name;
  int64_t rent;
};

void collect_park(void *ctx, int settle, const char *name, int64_t rent) {
  ((std::vector<read_park> *)ctx)->push_back({settle, name, rent});
}

std::vector<read_park> read_parks(const ops_queue *q) {
  std::vector<read_park> v;
  size_t len = 0;
  uint8_t *text = read_file(ops_file_beside(q->db, "ops-pending-%s.txt", q->coin).c_str(), &len);
  if (!text) return v;
  ops_pending_parse((const char *)text, len, collect_park, &v);
  free(text);
  return v;
}

int seen(const ops_queue *q, const std::string &key) {
  return std::find(q->parks_seen.begin(), q->parks_seen.end(), key) != q->parks_seen.end();
}

/* Parks: what the other process added since the last read comes in, what
** it removed goes; this process's own additions and removals stand. */
void merge_parks_locked(ops_queue *q) {
  std::vector<read_park> file = read_parks(q);
  auto in_file = [&](int settle, const char *name) {
    for (const read_park &p : file)
      if (p.settle == settle && p.name == name) return true;
    return false;
  };
  for (int settle = 0; settle < 2; settle++) {
    std::vector<ops_park> &v = settle ? q->settles : q->claims;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const ops_park &p) {
                             return seen(q, park_key(settle, p.name)) && !in_file(settle, p.name);
                           }),
            v.end());
  }
  q->loading = 1; /* adding here writes nothing */
  for (const read_park &p : file) {
    std::vector<ops_park> &v = p.settle ? q->settles : q->claims;
    if (!ops_find_park(v, p.name.c_str()) && !seen(q, park_key(p.settle, p.name.c_str())))
      ops_add_park(q, p.settle, p.name.c_str(), p.rent);
  }
  q->loading = 0;
  q->parks_seen.clear();
  for (const read_park &p : file) q->parks_seen.push_back(park_key(p.settle, p.name.c_str()));
}

/* The in-flight file as it stands; what this process knows of a
** transaction beyond its line (the request it was built from) is kept. */
void merge_chain_locked(ops_queue *q) {
  std::map<std::string, std::unique_ptr<ops_flight>> known;
  auto keep = [&](std::deque<std::unique_ptr<ops_flight>> &list) {
    for (auto &f : list) known[std::string((const char *)f->txid, 32)] = std::move(f);
    list.clear();
  };
  keep(q->chain);
  keep(q->foreign);
  keep(q->retired);
  q->loading = 1;
  ops_load_chain_file(q);
  q->loading = 0;
  for (auto *list : {&q->chain, &q->foreign, &q->retired})
    for (auto &f : *list) {
      auto it = known.find(std::string((const char *)f->txid, 32));
      if (it == known.end()) continue;
      ops_flight &mine = *it->second;
      if (mine.has_req) {
        f->has_req = 1;
        f->req = mine.req;
      }
      f->commit_of_claim = mine.commit_of_claim;
      if (f->names.empty()) f->names = mine.names;
      f->announce_at_start |= mine.announce_at_start;
      f->sent |= mine.sent;
      if (mine.first_seen) f->first_seen = mine.first_seen;
    }
}

}  // namespace

int ops_share_open(ops_queue *q) {
  q->share_fd = dnet_lock_open(lock_path(q).c_str());
  if (q->share_fd < 0) fprintf(stderr, "ops: cannot open %s \xe2\x80\x94 running as the folder's only queue\n",
                               lock_path(q).c_str());
  return q->share_fd >= 0;
}

void ops_share_close(ops_queue *q) {
  dnet_lock_close(q->share_fd);
  q->share_fd = -1;
}

int ops_share_take(ops_queue *q, int wait) {
  std::unique_lock<std::mutex> lk(q->share_mu, std::defer_lock);
  if (wait) lk.lock();
  else if (!lk.try_lock()) return 0;
  if (q->share_holders.load() > 0) {
    q->share_holders++;
    return 1;
  }
  /* without a lock file, or with a lock that cannot be taken when the
  ** caller must go on, the process acts as if it were alone */
  if (q->share_fd >= 0 && dnet_flock(q->share_fd, DNET_LOCK_EX | (wait ? 0 : DNET_LOCK_NB)) != 0) {
    if (!wait) return 0;
    fprintf(stderr, "ops: cannot lock %s \xe2\x80\x94 going on as the folder's only queue\n", lock_path(q).c_str());
  }
  q->share_holders = 1;
  q->share_fresh = 1;
  return 2;
}

void ops_share_give(ops_queue *q) {
  std::lock_guard<std::mutex> lk(q->share_mu);
  if (q->share_holders.load() <= 0) return;
  if (--q->share_holders == 0 && q->share_fd >= 0) dnet_flock(q->share_fd, DNET_LOCK_UN);
}

int ops_share_held(ops_queue *q) { return q->share_holders.load() > 0 && !q->share_fresh.load(); }

void ops_share_sync_locked(ops_queue *q) {
  if (q->share_holders.load() > 0 && q->share_fresh.load()) ops_share_reread_locked(q);
}

void ops_share_reread_locked(ops_queue *q) {
  q->share_fresh = 0;
  merge_parks_locked(q);
  merge_chain_locked(q);
  if (q->files_dirty) {
    q->files_dirty = 0;
    ops_save_parks_locked(q);
    ops_save_chain_locked(q);
  }
}
