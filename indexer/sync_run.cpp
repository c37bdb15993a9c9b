/*
** One synchronisation run: choose a peer, shake hands, ask for inventories
** from our tip, download, validate and connect blocks in height order, and
** switch to a heavier branch when a peer proves one.
**
** A run ends with 0 when it caught up, was stopped, or the peer stopped
** answering short of the height it announced (said so), 1 when no peer was
** reachable, the database could not be opened, a peer was abandoned or a
** rollback failed, and 2 on bad arguments.
*/
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <array>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/bytes.h"
#include "core/chain.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "indexer/db.h"
#include "indexer/net.h"
#include "indexer/node.h"
#include "indexer/pow.h"
#include "core/reason.h"
#include "indexer/serve.h"
#include "indexer/serve_store.h"
#include "core/sha256.h"
#include "indexer/verbs.h"
#include "core/win_compat.h"
#include "names/oracle.h"
#include "names/state.h"

namespace {

/* A write whose failure costs only what it records: noted, and the run goes on. */
void db_note(int ok, const char *what) {
  if (!ok) fprintf(stderr, "sync: index write failed (%s)\n", what);
}

/* Addresses a peer sent go to the peer book (a failed write costs nothing
** but the addresses). */
void learn_addrs(idx_db *db, const uint8_t *p, size_t len) {
  std::vector<net_addr> got = net_addrs_of(p, len);
  if (!idx_db_peers_learn(db, got.data(), got.size(), 0, (int64_t)time(nullptr)))
    fprintf(stderr, "sync: peer book: cannot record addresses\n");
}

const int64_t DEFAULT_SUBSIDY = 1000000000000LL;
const int MAX_CANDIDATES = 24;
const int MAX_INV = 600;
/* Frames kept while the fork procedure waits for headers: every block
** that can be in flight, and the inventories between them. */
const size_t MAX_HELD = 1100;
const int64_t LIMITED_WINDOW = 288;
/* Messages that move nothing forward (pings, addresses, unknown commands,
** frames with a bad checksum) a peer may send in a row before the run
** treats it as idle: a peer cannot hold the sync thread with chatter. */
const int MAX_CHATTER = 64;

int64_t now_s() { return (int64_t)time(nullptr); }

/*
** On a terminal, one line on standard error shows the height, the peer's
** height and the speed, rewritten after every batch; it is cleared before
** any other line is printed, and never written when the output is a file.
*/
struct progress_line {
  bool on = isatty(2) && isatty(1);
  bool shown = false;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  int64_t start = -1;

  void clear() {
    if (shown) fputs("\r\033[K", stderr);
    shown = false;
  }
  void show(int64_t height) {
    if (!on) return;
    if (start < 0) start = height;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fprintf(stderr, "\r\033[K  syncing %lld / %lld  (%.0f blocks/s)", (long long)height,
            (long long)idx_sync_peer_height.load(), s > 0 ? (double)(height - start) / s : 0.0);
    shown = true;
  }
};
progress_line g_progress;

/* When a run last ended caught up (seconds; 0: not yet in this process). */
std::atomic<int64_t> g_last_caught_up{0};

/* A frame that arrived while the fork procedure waited for headers. */
struct held_frame {
  char cmd[13];
  std::vector<uint8_t> payload;
};

struct sync_run {
  const idx_coin *coin;
  idx_coin coin_row{}; /* the coin as this database follows it (its checkpoint) */
  idx_db *db = nullptr;
  sm_state *state = nullptr;
  rent_oracle_ptr oracle;
  connect_ctx cc{};
  int64_t activation = 0;
  int64_t height = 0; /* sync position */
  uint8_t tip[32] = {0};
  int sock = -1;
  char peer[80] = "";
  bool in_batch = false;
  /* Blocks and inventories that arrived while the fork procedure was
  ** waiting for headers: handled as soon as it returns. */
  std::deque<held_frame> held;

  serve_store *store = nullptr;

  ~sync_run() {
    if (sock >= 0) dnet_close(sock);
    if (store_batch) serve_store_batch_commit(store);
    if (db && in_batch) idx_db_rollback(db);
    serve_store_close(store);
    sm_free(state);
    idx_db_close(db);
  }

  /* Rewinds to h (index, name state, header store) and moves the position. */
  bool rewind_to(int64_t h) {
    if (!idx_sync_rollback(&state, db, oracle.get(), activation, h, coin->checkpoint_hash)) return false;
    cc.state = state;
    serve_store_prune_above(store, h);
    height = h;
    stored_hash(h, tip);
    return true;
  }

  bool validates() const { return coin->pow_limit_bits != 0; }
  bool send(const char *cmd, const std::vector<uint8_t> &p = {}) {
    return net_send(sock, coin->magic, cmd, p.empty() ? nullptr : p.data(), p.size());
  }

  [[nodiscard]] bool set_position(int64_t h, const uint8_t hash[32]) {
    height = h;
    memcpy(tip, hash, 32);
    return idx_db_save_sync(db, h, hash);
  }

  /* The hash of our block at h, or the checkpoint's when none is stored. */
  void stored_hash(int64_t h, uint8_t out[32]) {
    if (!idx_db_block_get(db, h, out)) memcpy(out, coin->checkpoint_hash, 32);
  }

  /* Batches: the blocks of one batch commit with the projection. */
  /* The header store's writes of a batch share one transaction too; it
  ** commits first, so after a crash it may be ahead of the index (as when
  ** every block was its own transaction), never behind. */
  bool store_batch = false;
  std::chrono::steady_clock::time_point batch_t0;
  void batch_begin() {
    if (!in_batch && !store_batch) batch_t0 = std::chrono::steady_clock::now();
    if (!in_batch) in_batch = idx_db_begin(db);
    if (!store_batch) store_batch = serve_store_batch_begin(store);
  }
  /* false when a write of the batch failed: the whole batch rolled back
  ** (the run must end; the next one resumes from what was committed). */
  [[nodiscard]] bool batch_end() {
    if (store_batch) serve_store_batch_commit(store);
    store_batch = false;
    bool ok = !cc.db_failed && idx_db_project(db, state); /* joins the batch's transaction */
    if (in_batch) {
      if (ok) ok = idx_db_commit(db);
      if (!ok) idx_db_rollback(db);
    }
    in_batch = false;
    if (!ok) fprintf(stderr, "index write failed \xe2\x80\x94 batch rolled back\n");
    return ok;
  }
};

/* ---- Block validation ------------------------------------------------------- */

/*
** Checks a whole block for height n on a coin that validates proof of work:
** parse, merkle, header proof of work, Digishield difficulty and the median
** time past. The median-time rule applies once eleven real block times are
** known: padding a short history with checkpoint times would make it
** stricter than the chain's own rule and refuse honest blocks.
*/
int validate_block(sync_run *r, int64_t n, const uint8_t *raw, size_t len, char *why, size_t why_size) {
  idx_block_info info;
  if (!idx_parse_block(raw, len, &info, nullptr, nullptr))
    return why_fail(why, why_size, "unparseable");
  if (!info.merkle_ok)
    return why_fail(why, why_size, "tx merkle mismatch");
  if (!idx_pow_check(raw, len, idx_pow_params_of(r->coin), why, why_size)) return 0;
  const idx_coin *c = r->coin;
  uint32_t pbits = 0;
  int64_t ptime = 0, pptime = 0;
  if (n == c->checkpoint_height + 1) {
    pbits = c->checkpoint_bits;
    ptime = c->checkpoint_time;
    pptime = c->checkpoint_prev_time;
  } else {
    idx_db_block_hdr(r->db, n - 1, &ptime, &pbits);
    if (n - 2 == c->checkpoint_height) pptime = c->checkpoint_time;
    else idx_db_block_hdr(r->db, n - 2, &pptime, nullptr);
  }
  if (pbits && ptime && pptime) {
    uint32_t want = idx_pow_next_bits(pbits, ptime, pptime, c->pow_limit_bits);
    if (info.bits != want)
      return why_fail(why, why_size, "nBits 0x%08x != Digishield-expected 0x%08x", info.bits, want);
  }
  int64_t times[11];
  int k = idx_db_block_times(r->db, n, times);
  if (k == 11) {
    int64_t median = sm_mtp(times, 11);
    if ((int64_t)info.time <= median)
      return why_fail(why, why_size, "time %u <= median-time-past %lld", info.time, (long long)median);
  }
  return 1;
}

/* ---- Handshake --------------------------------------------------------------- */

enum hs_result { HS_OK, HS_FAILED, HS_SELF };

hs_result handshake(sync_run *r, const std::string &host, uint16_t port, net_version_info *vi) {
  std::vector<uint8_t> v;
  net_version_payload(&v, 0, r->height);
  if (!r->send("version", v)) return HS_FAILED;
  bool got_version = false, got_verack = false;
  for (int i = 0; i < 10 && !(got_version && got_verack); i++) {
    net_header h;
    uint8_t *p = nullptr;
    uint32_t len = 0;
    int rc = net_recv(r->sock, r->coin->magic, &h, &p, &len, 8000);
    std::unique_ptr<uint8_t, void (*)(void *)> hold(p, free);
    if (rc == 0 || rc == NET_FOREIGN) {
      fprintf(stderr, "  %s:%u handshake failed\n", host.c_str(), (unsigned)port);
      return HS_FAILED;
    }
    if (rc != 1) continue;
    if (strcmp(h.command, "version") == 0) {
      net_version_parse(p, len, vi);
      if (vi->has_nonce && vi->nonce == net_nonce()) {
        fprintf(stderr, "  %s:%u is ourselves \xe2\x80\x94 skipping self-seed\n", host.c_str(), (unsigned)port);
        idx_self_seed = 1;
        return HS_SELF;
      }
      if (vi->receiver_ipv4[0]) net_external_set(vi->receiver_ipv4);
      r->send("verack");
      if (vi->ok) idx_sync_peer_services = vi->services;
      if (len > 80) idx_sync_peer_agent_set(vi->agent);
      if (vi->start_height > 0) idx_sync_peer_height = vi->start_height;
      got_version = true;
    } else if (strcmp(h.command, "verack") == 0) {
      got_verack = true;
    } else if (strcmp(h.command, "ping") == 0) {
      r->send("pong", std::vector<uint8_t>(p, p + len));
    }
  }
  if (got_version && got_verack) return HS_OK;
  fprintf(stderr, "  %s:%u handshake failed\n", host.c_str(), (unsigned)port);
  return HS_FAILED;
}

/* ---- Peer choice ------------------------------------------------------------- */

void add_candidate(std::vector<std::string> *c, const std::string &e) {
  if (e.empty() || e.size() > 79 || (int)c->size() >= MAX_CANDIDATES) return;
  for (const std::string &x : *c)
    if (x == e) return;
  c->push_back(e);
}

std::vector<std::string> candidates(sync_run *r, const char *peers) {
  std::vector<std::string> c;
  if (strcmp(peers, "auto") != 0) {
    std::string list = peers;
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      add_candidate(&c, list.substr(start, comma - start));
      start = comma + 1;
    }
  }
  char best[8][IDX_DB_ADDR];
  int n = idx_db_peers_best(r->db, best, 8);
  for (int i = 0; i < n; i++) add_candidate(&c, best[i]);
  for (int i = 0; r->coin->seeds[i] && i < 2; i++) add_candidate(&c, r->coin->seeds[i]);
  return c;
}

std::atomic<bool> g_said_held{false};

struct chosen_peer {
  int sock = -1;
  char addr[80] = "";
  net_version_info vi{};
};

/* Connects to the first suitable candidate; 1 with r->sock set. */
int choose_peer(sync_run *r, const std::vector<std::string> &cands) {
  chosen_peer fallback;
  /* The serve loop only stages what it is announced; it never fetches
  ** history. So a peer it holds is passed over first, and tried after all
  ** when no other is reachable: else a node whose every peer its own serve
  ** loop holds would never catch up. */
  int skipped = 0;
  for (int pass = 0; pass < 2 && fallback.sock < 0; pass++)
  for (const std::string &cand : cands) {
    if (idx_sync_stop) break;
    if (pass == 1 && !skipped) break;
    std::string host;
    uint16_t port;
    net_split_host(cand.c_str(), &host, &port, r->coin->port);
    if (idx_self_seed && host_is_self(host.c_str(), nullptr)) continue;
    char resolved[64] = "";
    int held = idx_serve_peer_held(host.c_str()) ||
               (net_resolve_str(host.c_str(), resolved, sizeof resolved) && idx_serve_peer_held(resolved));
    if (held != pass) {
      skipped += held;
      continue;
    }
    if (held && !g_said_held.exchange(true)) /* once: it holds on every later pass too */
      fprintf(stderr, "  every reachable candidate is held by the serve loop \xe2\x80\x94 syncing from %s:%u anyway\n",
              host.c_str(), (unsigned)port);
    int s = net_connect(host.c_str(), port);
    if (s < 0) {
      fprintf(stderr, "  %s:%u unreachable\n", host.c_str(), (unsigned)port);
      continue;
    }
    r->sock = s;
    net_version_info vi;
    hs_result hs = handshake(r, host, port, &vi);
    if (hs != HS_OK) {
      dnet_close(s);
      r->sock = -1;
      continue;
    }
    char addr[80];
    net_peer_str(s, addr);
    db_note(idx_db_set_peer_height(r->db, vi.start_height), "peer height");
    db_note(idx_db_peer_seen(r->db, addr, vi.services, vi.agent, now_s()), "peer book");
    if (vi.start_height <= r->height + LIMITED_WINDOW || (vi.services & NET_SERVICE_ARCHIVE)) {
      snprintf(r->peer, sizeof r->peer, "%s", addr);
      if (fallback.sock >= 0) dnet_close(fallback.sock);
      return 1;
    }
    fprintf(stderr, "  %s serves only recent blocks and we are %lld behind \xe2\x80\x94 seeking an archive peer\n",
            addr, (long long)(vi.start_height - r->height));
    r->sock = -1;
    if (fallback.sock < 0) {
      fallback.sock = s;
      snprintf(fallback.addr, sizeof fallback.addr, "%s", addr);
      fallback.vi = vi;
    } else {
      dnet_close(s);
    }
  }
  if (fallback.sock >= 0 && !idx_sync_stop) {
    r->sock = fallback.sock;
    snprintf(r->peer, sizeof r->peer, "%s", fallback.addr);
    idx_sync_peer_height = fallback.vi.start_height;
    idx_sync_peer_services = fallback.vi.services;
    idx_sync_peer_agent_set(fallback.vi.agent);
    db_note(idx_db_set_peer_height(r->db, fallback.vi.start_height), "peer height");
    fprintf(stderr, "  no archive peer reachable \xe2\x80\x94 using limited peer %s\n", fallback.addr);
    return 1;
  }
  if (fallback.sock >= 0) dnet_close(fallback.sock);
  return 0;
}

/* ---- Download ---------------------------------------------------------------- */

/* tip, tip-1 .. tip-9, then doubling steps, at most 32, not below the checkpoint. */
std::vector<std::vector<uint8_t>> locator(sync_run *r) {
  std::vector<std::vector<uint8_t>> loc;
  loc.emplace_back(r->tip, r->tip + 32);
  int64_t step = 1, h = r->height;
  while (loc.size() < 32) {
    h -= step;
    if (h <= r->coin->checkpoint_height) break;
    uint8_t hash[32];
    if (idx_db_block_get(r->db, h, hash)) loc.emplace_back(hash, hash + 32);
    if (loc.size() >= 10) step *= 2;
  }
  if (r->height > r->coin->checkpoint_height && loc.size() < 33)
    loc.emplace_back(r->coin->checkpoint_hash, r->coin->checkpoint_hash + 32);
  return loc;
}

enum step_result { STEP_OK, STEP_ABANDON, STEP_FATAL };

step_result abandon(sync_run *r, const char *fmt_line) {
  fputs(fmt_line, stderr);
  db_note(idx_db_peer_bad(r->db, r->peer), "peer book");
  if (!r->batch_end()) return STEP_FATAL;
  return STEP_ABANDON;
}

/* Connects a block at the next height after validating it. */
step_result connect_next(sync_run *r, const uint8_t *raw, size_t len, int *connected) {
  int64_t n = r->height + 1;
  char why[128];
  if (r->validates() && !validate_block(r, n, raw, len, why, sizeof why)) {
    char line[320];
    snprintf(line, sizeof line, "invalid block for height %lld from %s: %s \xe2\x80\x94 abandoning peer\n",
             (long long)n, r->peer, why);
    return abandon(r, line);
  }
  if (!connect_block(&r->cc, n, raw, len)) {
    char line[320];
    snprintf(line, sizeof line, "invalid block for height %lld from %s: unparseable \xe2\x80\x94 abandoning peer\n",
             (long long)n, r->peer);
    return abandon(r, line);
  }
  idx_block_info info;
  idx_parse_header(raw, &info);
  memcpy(r->tip, info.hash, 32);
  r->height = n;
  (*connected)++;
  return STEP_OK;
}

/* Work of our blocks from+1 .. tip; 0 and a reason when one has no bits. */
int our_work(sync_run *r, int64_t from, uint8_t work[32], char *why, size_t why_size) {
  memset(work, 0, 32);
  for (int64_t h = from + 1; h <= r->height; h++) {
    uint32_t bits = 0;
    if (!idx_db_block_hdr(r->db, h, nullptr, &bits) || bits == 0) {
      return why_fail(why, why_size, "our block %lld has no recorded work \xe2\x80\x94 re-sync to enable most-work reorgs",
                      (long long)h);
    }
    uint8_t w[32];
    idx_pow_work(bits, w);
    idx_pow_work_add(work, w);
  }
  return 1;
}

/* The peer's branch from our block at h: weighs its headers; rolls back and
** connects the block when the branch carries more work than ours. */
step_result fork_procedure(sync_run *r, int64_t h, const uint8_t *raw, size_t len, int *connected) {
  char why[192] = "";
  if (r->validates() && !validate_block(r, h + 1, raw, len, why, sizeof why)) {
    char line[400];
    snprintf(line, sizeof line, "invalid block for height %lld from %s: %s \xe2\x80\x94 abandoning peer\n",
             (long long)(h + 1), r->peer, why);
    return abandon(r, line);
  }
  uint8_t ours[32];
  bool can = our_work(r, h, ours, why, sizeof why);
  idx_branch b;
  branch_seed(&b, r->coin, r->db, h, raw + 4);
  bool heavier = false;
  for (int round = 0; can && round < 64 && !heavier && !idx_sync_stop; round++) {
    std::vector<uint8_t> p;
    net_locator_payload(&p, {std::vector<uint8_t>(b.tip_hash, b.tip_hash + 32),
                             std::vector<uint8_t>(r->coin->checkpoint_hash, r->coin->checkpoint_hash + 32)});
    if (!r->send("getheaders", p)) break;
    std::unique_ptr<uint8_t, void (*)(void *)> hdrs(nullptr, free);
    uint32_t hlen = 0;
    for (int m = 0; m < 4096; m++) {
      net_header hh;
      uint8_t *q = nullptr;
      uint32_t ql = 0;
      int rc = net_recv(r->sock, r->coin->magic, &hh, &q, &ql, 15000);
      if (rc == 0 || rc == NET_FOREIGN) break;
      if (rc != 1) continue;
      if (strcmp(hh.command, "headers") == 0) {
        hdrs.reset(q);
        hlen = ql;
        break;
      }
      if (strcmp(hh.command, "ping") == 0) r->send("pong", std::vector<uint8_t>(q, q + ql));
      if ((strcmp(hh.command, "block") == 0 || strcmp(hh.command, "inv") == 0 ||
           strcmp(hh.command, "notfound") == 0) &&
          r->held.size() < MAX_HELD) {
        held_frame f;
        memcpy(f.cmd, hh.command, sizeof f.cmd);
        f.payload.assign(q, q + ql);
        r->held.push_back(std::move(f));
      }
      free(q);
    }
    if (!hdrs && hlen == 0) break;
    char err[160];
    int got = branch_weigh(&b, r->coin, hdrs.get(), hlen, err);
    if (got < 0) {
      char line[400];
      snprintf(line, sizeof line, "reorg branch from %s invalid: %s \xe2\x80\x94 abandoning peer\n", r->peer, err);
      return abandon(r, line);
    }
    heavier = idx_pow_work_cmp(b.work, ours) > 0;
    if (got < 2000) break;
  }
  if (!heavier) {
    fprintf(stderr, "reorg declined: peer branch at %lld not heavier than our tip %lld%s%s\n", (long long)h,
            (long long)r->height, why[0] ? " \xe2\x80\x94 " : "", why);
    return STEP_OK;
  }
  fprintf(stderr, "reorg: peer branch at height %lld outweighs our tip %lld \xe2\x80\x94 rolling back\n", (long long)h,
          (long long)r->height);
  if (!r->rewind_to(h)) {
    fprintf(stderr, "rollback replay failed \xe2\x80\x94 aborting sync\n");
    return STEP_FATAL;
  }
  return connect_next(r, raw, len, connected);
}

/* Handles one block, requested or not. */
step_result on_block(sync_run *r, const uint8_t *raw, size_t len, int *connected, bool *orphan) {
  if (len < 80) return STEP_OK;
  if (memcmp(raw + 4, r->tip, 32) == 0) return connect_next(r, raw, len, connected);
  int64_t h = idx_db_block_height_by_hash(r->db, raw + 4);
  if (h < 0) {
    *orphan = true; /* announced ahead of what we hold */
    return STEP_OK;
  }
  if (h >= r->height) return STEP_OK;
  uint8_t ours[32], theirs[32];
  idx_sha256d(raw, 80, theirs);
  if (idx_db_block_get(r->db, h + 1, ours) && memcmp(ours, theirs, 32) == 0) return STEP_OK;
  return fork_procedure(r, h, raw, len, connected);
}

/*
** The download keeps the peer busy while blocks connect: block hashes
** announced by any `inv` (the answer to our `getblocks`, a late answer to an
** earlier one, or a peer announcing its tip unasked) are queued once, and
** `getdata` keeps up to MAX_IN_FLIGHT of them requested. A full answer
** (INV_FULL hashes: the peer has more) is followed at once by the next
** `getblocks` from its last hash, so the next inventory and its blocks are
** on the wire while this batch folds.
**
** A round runs from a getblocks from our tip until nothing is asked for or
** on the wire any more; a round in which no block connected is idle, and
** three idle rounds in a row end the run. A block that arrives before its
** parent (a peer announcing its tip while we are far below it) is kept,
** and the next round asks again from our tip.
**
** Only the answer to our getblocks (or silence) ends the wait for it: real
** nodes greet with sendheaders, sendcmpct, ping, feefilter and addr at any
** moment, and none of that says anything about our request. A node asked
** from its own tip (or one that lacks what it announced) answers with
** nothing at all, so a ping follows each getblocks as a barrier: peers
** handle one connection's messages in order, so its pong means every answer
** to the getblocks is already here, and the round ends without waiting out
** the silence time-out. A peer that never answers pings still ends rounds
** by silence.
*/
typedef std::array<uint8_t, 32> hash32;

struct download_run {
  std::deque<hash32> queued;   /* announced, not yet requested */
  std::set<hash32> wanted;     /* queued or requested */
  size_t in_flight = 0;        /* requested, not yet arrived */
  bool asking = false;         /* a getblocks waits for its inv */
  uint64_t barrier = 0;        /* nonce of the ping behind that getblocks; 0: none */
  bool ahead = false;          /* a full inv ended with ahead_hash */
  hash32 ahead_hash{};
  int idle = 0, chatter = 0;
  bool round_open = false, round_progress = false;
  int connected = 0;           /* blocks connected in the open batch */
  /* Blocks that arrived before their parent (a peer announcing its tip),
  ** by previous hash: connected when the tip reaches the parent. */
  std::map<hash32, std::vector<uint8_t>> orphans;
};

const size_t MAX_IN_FLIGHT = 1000;
const size_t INV_FULL = 500;
const int BATCH_BLOCKS = 500;
const std::chrono::milliseconds BATCH_TIME(1000);
const size_t MAX_ORPHANS = 16;
/* Hashes queued or requested at most: what a peer announces beyond that
** waits for a later getblocks. */
const size_t MAX_WANTED = 4 * MAX_IN_FLIGHT;

bool send_getblocks(sync_run *r, download_run *d, const hash32 *from) {
  std::vector<std::vector<uint8_t>> loc = locator(r);
  if (from) loc.insert(loc.begin(), std::vector<uint8_t>(from->begin(), from->end()));
  if (loc.size() > 33) loc.resize(33);
  std::vector<uint8_t> p;
  net_locator_payload(&p, loc);
  d->asking = true;
  d->barrier = 0;
  if (!r->send("getblocks", p)) return false;
  if (getentropy(&d->barrier, sizeof d->barrier) != 0)
    d->barrier = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
  d->barrier |= 1; /* never 0, which means no barrier */
  std::vector<uint8_t> ping;
  vec_le64(&ping, d->barrier);
  return r->send("ping", ping);
}

/* A pong to our barrier ping: everything the peer sent in answer to the
** getblocks before it has been handled, so an unanswered one was empty. */
void on_pong(download_run *d, const uint8_t *p, size_t len) {
  if (!d->barrier || len != 8 || get_le64(p) != d->barrier) return;
  d->barrier = 0;
  d->asking = false;
}

/* Requests queued hashes up to the in-flight bound; 0 when the send failed. */
bool request_more(sync_run *r, download_run *d) {
  while (!d->queued.empty() && d->in_flight < MAX_IN_FLIGHT) {
    size_t n = std::min<size_t>({d->queued.size(), MAX_IN_FLIGHT - d->in_flight, (size_t)MAX_INV});
    std::vector<uint8_t> gd;
    vec_cs(&gd, n);
    for (size_t i = 0; i < n; i++) {
      vec_le32(&gd, NET_INV_BLOCK);
      vec_bytes(&gd, d->queued.front().data(), 32);
      d->queued.pop_front();
    }
    d->in_flight += n;
    if (!r->send("getdata", gd)) return false;
  }
  return true;
}

/* Forgets everything outstanding (the peer fell silent or lost our request). */
void forget_outstanding(download_run *d) {
  d->queued.clear();
  d->wanted.clear();
  d->in_flight = 0;
  d->asking = false;
  d->barrier = 0;
  d->ahead = false;
}

/* Commits the open batch and shows the height when blocks connected; false
** when a write failed (the batch rolled back and the run must end). */
[[nodiscard]] bool close_batch(sync_run *r, download_run *d) {
  if (!r->in_batch && !r->store_batch) return true;
  if (!r->batch_end()) return false;
  if (d->connected) {
    g_progress.clear();
    printf("  height %lld (%d txs folded)\n", (long long)r->height, r->cc.actions);
    fflush(stdout);
    g_progress.show(r->height);
  }
  d->connected = 0;
  return true;
}

/* 1 when an inv may be the answer to a getblocks: blocks, or nothing at all.
** Transaction announcements never are. */
bool inv_answers(const uint8_t *p, size_t len) {
  cur c = cur_make(p, len);
  uint64_t n = cur_varint(&c);
  if (c.err) return false;
  if (n == 0) return true;
  for (uint64_t i = 0; i < n && !c.err; i++) {
    uint32_t type = cur_u32(&c);
    cur_bytes(&c, 32);
    if (!c.err && type == NET_INV_BLOCK) return true;
  }
  return false;
}

/* An inv that inv_answers took: the answer, or a block announced unasked. */
void on_inv(sync_run *r, download_run *d, const uint8_t *p, size_t len) {
  d->asking = false; /* answered (or a block announced unasked: the same to us) */
  d->barrier = 0;
  cur c = cur_make(p, len);
  uint64_t n = cur_varint(&c);
  size_t blocks = 0, fresh = 0;
  hash32 last{};
  for (uint64_t i = 0; i < n && !c.err && blocks < (size_t)MAX_INV; i++) {
    uint32_t type = cur_u32(&c);
    const uint8_t *hash = cur_bytes(&c, 32);
    if (c.err || type != NET_INV_BLOCK) continue;
    blocks++;
    memcpy(last.data(), hash, 32);
    /* An answer to getblocks lists blocks after what we hold; only short
    ** announcements may name blocks we already have (a lookup each). */
    if (d->wanted.count(last) || (n <= 16 && idx_db_block_height_by_hash(r->db, hash) >= 0)) continue;
    if (d->wanted.size() >= MAX_WANTED) continue; /* a flood of announcements */
    d->wanted.insert(last);
    d->queued.push_back(last);
    fresh++;
  }
  if (blocks >= INV_FULL && fresh) {
    d->ahead = true;
    d->ahead_hash = last;
  }
}

/* Keeps a block whose parent we do not hold yet; when there is no room its
** hash may be asked for again later. */
void keep_orphan(download_run *d, const uint8_t *raw, size_t len) {
  hash32 h, prev;
  idx_sha256d(raw, 80, h.data());
  memcpy(prev.data(), raw + 4, 32);
  if (d->orphans.size() < MAX_ORPHANS && !d->orphans.count(prev)) d->orphans[prev].assign(raw, raw + len);
  else d->wanted.erase(h);
}

/* Connects kept blocks that now extend the tip. */
step_result connect_orphans(sync_run *r, download_run *d) {
  for (;;) {
    hash32 tip;
    memcpy(tip.data(), r->tip, 32);
    auto it = d->orphans.find(tip);
    if (it == d->orphans.end()) return STEP_OK;
    std::vector<uint8_t> b = std::move(it->second);
    d->orphans.erase(it);
    step_result s = connect_next(r, b.data(), b.size(), &d->connected);
    if (s != STEP_OK) return s;
  }
}

/* One frame of the download; STEP_OK to go on. */
step_result on_frame(sync_run *r, download_run *d, const char *cmd, const uint8_t *p, size_t len) {
  if (strcmp(cmd, "block") == 0) {
    d->chatter = 0;
    if (d->in_flight) d->in_flight--;
    r->batch_begin();
    int before = d->connected;
    bool orphan = false;
    step_result s = on_block(r, p, len, &d->connected, &orphan);
    if (s != STEP_OK) return s;
    if (orphan) {
      keep_orphan(d, p, len);
    } else if (len >= 80) {
      hash32 h; /* arrived: no longer wanted (a later announcement may ask again) */
      idx_sha256d(p, 80, h.data());
      d->wanted.erase(h);
    }
    s = connect_orphans(r, d);
    if (s != STEP_OK) return s;
    if (d->connected > before) {
      d->idle = 0;
      d->round_progress = true;
    }
    /* Bounded in blocks and in time: the serve loop waits for the header
    ** store while a batch holds it. */
    if (d->connected >= BATCH_BLOCKS || (d->connected && std::chrono::steady_clock::now() - r->batch_t0 > BATCH_TIME))
      if (!close_batch(r, d)) return STEP_FATAL;
    return STEP_OK;
  }
  if (strcmp(cmd, "inv") == 0 && inv_answers(p, len)) {
    d->chatter = 0;
    on_inv(r, d, p, len);
    return STEP_OK;
  }
  if (strcmp(cmd, "notfound") == 0) {
    cur c = cur_make(p, len);
    uint64_t n = cur_varint(&c);
    for (uint64_t i = 0; i < n && !c.err; i++) {
      uint32_t type = cur_u32(&c);
      const uint8_t *hash = cur_bytes(&c, 32);
      if (c.err || type != NET_INV_BLOCK) continue;
      hash32 h;
      memcpy(h.data(), hash, 32);
      if (d->wanted.erase(h) && d->in_flight) d->in_flight--;
    }
    return STEP_OK;
  }
  if (strcmp(cmd, "ping") == 0) r->send("pong", std::vector<uint8_t>(p, p + len));
  else if (strcmp(cmd, "pong") == 0) on_pong(d, p, len);
  else if (strcmp(cmd, "addr") == 0) learn_addrs(r->db, p, len);
  /* Anything else moves nothing forward and ends no wait: greetings and
  ** announcements come unasked. A peer that only chatters still counts as
  ** idle, so it cannot hold the sync thread. */
  if (++d->chatter >= MAX_CHATTER) {
    d->idle++;
    d->chatter = 0;
  }
  return STEP_OK;
}

/* The download loop; STEP_OK when it ended idle or stopped. */
step_result download(sync_run *r) {
  download_run d;
  while (!idx_sync_stop && d.idle < 3) {
    if (!d.asking && d.ahead && d.queued.size() + d.in_flight <= MAX_IN_FLIGHT) {
      d.ahead = false;
      if (!send_getblocks(r, &d, &d.ahead_hash))
        return abandon(r, "  peer closed the connection \xe2\x80\x94 abandoning peer\n");
    }
    if (!request_more(r, &d)) return abandon(r, "  peer closed the connection \xe2\x80\x94 abandoning peer\n");
    bool outstanding = d.asking || d.in_flight || !d.queued.empty() || d.ahead;
    if (!outstanding) {
      if (!close_batch(r, &d)) return STEP_FATAL; /* nothing on the wire: commit before asking */
      if (d.round_open && !d.round_progress && ++d.idle >= 3) break;
      d.round_open = true;
      d.round_progress = false;
      if (!send_getblocks(r, &d, nullptr))
        return abandon(r, "  peer closed the connection \xe2\x80\x94 abandoning peer\n");
    }
    if (!r->held.empty()) {
      held_frame f = std::move(r->held.front());
      r->held.pop_front();
      step_result s = on_frame(r, &d, f.cmd, f.payload.data(), f.payload.size());
      if (s != STEP_OK) return s;
      continue;
    }
    net_header h;
    uint8_t *q = nullptr;
    uint32_t len = 0;
    int rc = net_recv(r->sock, r->coin->magic, &h, &q, &len, d.in_flight ? 15000 : 10000);
    std::unique_ptr<uint8_t, void (*)(void *)> hold(q, free);
    if (rc == NET_FOREIGN) return abandon(r, "  peer sent a foreign or oversized frame \xe2\x80\x94 abandoning peer\n");
    if (rc == 0) {
      /* Silence: what was asked for is not coming (the round ends). */
      forget_outstanding(&d);
      continue;
    }
    step_result s = on_frame(r, &d, rc == 1 ? h.command : "", q, len);
    if (s != STEP_OK) return s;
  }
  if (!close_batch(r, &d)) return STEP_FATAL;
  return STEP_OK;
}

/* ---- Staged blocks from the mesh ------------------------------------------- */

struct staged_block {
  uint8_t hash[32];
  std::vector<uint8_t> raw;
};

bool stage_next(sync_run *r, const uint8_t prev[32], staged_block *out) {
  uint8_t *p = nullptr;
  size_t len = 0;
  if (!serve_store_stage_next(r->store, prev, out->hash, &p, &len)) return false;
  out->raw.assign(p, p + len);
  free(p);
  return true;
}

/* Connects staged blocks that extend the tip; returns how many. */
int64_t fold_staged(sync_run *r) {
  int64_t folded = 0;
  staged_block b;
  for (int i = 0; i < 512 && !idx_sync_stop && stage_next(r, r->tip, &b); i++) {
    char why[128];
    int64_t n = r->height + 1;
    if (r->validates() && !validate_block(r, n, b.raw.data(), b.raw.size(), why, sizeof why)) {
      fprintf(stderr, "staged block for height %lld invalid: %s \xe2\x80\x94 dropping\n", (long long)n, why);
      serve_store_stage_del(r->store, b.hash);
      continue;
    }
    int ok = connect_block(&r->cc, n, b.raw.data(), b.raw.size());
    serve_store_stage_del(r->store, b.hash);
    if (!ok) continue;
    r->height = n;
    memcpy(r->tip, b.hash, 32);
    folded++;
  }
  return folded;
}

/* Staged blocks that branch off below the tip: switch when heavier. */
bool staged_reorg(sync_run *r) {
  int64_t fork = -1;
  staged_block first;
  for (int64_t h = r->height - 1; h >= r->height - 31 && h >= r->coin->checkpoint_height && fork < 0; h--) {
    uint8_t ours[32], next[32];
    r->stored_hash(h, ours);
    if (stage_next(r, ours, &first) && !(idx_db_block_get(r->db, h + 1, next) && memcmp(next, first.hash, 32) == 0))
      fork = h;
  }
  if (fork < 0) return true;
  std::vector<staged_block> branch = {first};
  staged_block b;
  while (branch.size() < 32 && stage_next(r, branch.back().hash, &b)) branch.push_back(b);
  uint8_t ours[32];
  bool heavier = false;
  if (our_work(r, fork, ours, nullptr, 0)) {
    idx_branch br;
    uint8_t fork_hash[32];
    r->stored_hash(fork, fork_hash);
    branch_seed(&br, r->coin, r->db, fork, fork_hash);
    bool all = true;
    for (const staged_block &s : branch) {
      std::vector<uint8_t> one = {1};
      one.insert(one.end(), s.raw.begin(), s.raw.end());
      char err[160];
      if (branch_weigh(&br, r->coin, one.data(), one.size(), err) != 1) {
        all = false;
        break;
      }
    }
    heavier = all && idx_pow_work_cmp(br.work, ours) > 0;
  }
  if (!heavier) {
    fprintf(stderr, "staged branch at %lld not heavier than tip %lld \xe2\x80\x94 dropping %d row(s)%s%s\n",
            (long long)fork, (long long)r->height, (int)branch.size(), "", "");
    for (const staged_block &s : branch) serve_store_stage_del(r->store, s.hash);
    return true;
  }
  fprintf(stderr, "reorg (mesh stage): branch at height %lld outweighs our tip %lld \xe2\x80\x94 rolling back\n",
          (long long)fork, (long long)r->height);
  if (!r->rewind_to(fork)) {
    fprintf(stderr, "rollback replay failed \xe2\x80\x94 aborting sync\n");
    return false;
  }
  for (const staged_block &s : branch) {
    char why[128] = "unparseable";
    int64_t n = r->height + 1;
    bool ok = (!r->validates() || validate_block(r, n, s.raw.data(), s.raw.size(), why, sizeof why)) &&
              connect_block(&r->cc, n, s.raw.data(), s.raw.size());
    serve_store_stage_del(r->store, s.hash);
    if (!ok) {
      fprintf(stderr, "staged branch block for %lld refused: %s\n", (long long)n, why);
      break;
    }
    r->height = n;
    memcpy(r->tip, s.hash, 32);
  }
  return true;
}

/* ---- Phases of a run ---------------------------------------------------------- */

/* Opens the database and loads the name state, the rent oracle and the sync
** position; 1 when the database opened. */
int phase_open(sync_run *r, const char *db_path, const char *activation_arg) {
  r->db = idx_db_open(db_path);
  if (!r->db) {
    fprintf(stderr, "cannot open %s\n", db_path);
    return 0;
  }
  idx_db_coin(r->db, r->coin, &r->coin_row);
  r->coin = &r->coin_row;
  int64_t stored = idx_db_get_activation(r->db, -1);
  if (activation_arg) {
    int64_t cli = strtoll(activation_arg, nullptr, 10);
    if (stored >= 0 && stored != cli)
      fprintf(stderr, "note: db pins activation %lld; ignoring CLI %lld\n", (long long)stored, (long long)cli);
    r->activation = stored >= 0 ? stored : cli;
  } else {
    r->activation = stored >= 0 ? stored : r->coin->activation;
  }
  db_note(idx_db_set_activation(r->db, r->activation), "activation");

  r->state = sm_new(r->activation);
  r->oracle.reset(oracle_new());
  oracle_set_subsidy(r->oracle.get(), (uint64_t)r->coin->subsidy);
  db_note(idx_db_set_subsidy(r->db, r->coin->subsidy), "subsidy");
  idx_db_load_state(r->db, r->state);
  idx_db_oracle_warm(r->db, r->oracle.get());
  oracle_set_subsidy(r->oracle.get(), (uint64_t)idx_db_get_subsidy(r->db, DEFAULT_SUBSIDY));

  if (!idx_db_load_sync(r->db, &r->height, r->tip)) {
    r->height = r->coin->checkpoint_height;
    memcpy(r->tip, r->coin->checkpoint_hash, 32);
    db_note(idx_db_epochs_mark(r->db, 0), "owner history");
  }
  return 1;
}

/* A crash between a batch's blocks and its projection: resume from the
** projection, dropping the rows above it with the new position. */
[[nodiscard]] bool phase_recover(sync_run *r) {
  int64_t proj = idx_db_projected_height(r->db);
  if (proj < 0 || proj >= r->height) return true;
  fprintf(stderr, "recovery: sync height %lld is ahead of the projection %lld (prior crash) \xe2\x80\x94 resuming from %lld\n",
          (long long)r->height, (long long)proj, (long long)proj);
  int64_t at = proj > r->coin->checkpoint_height ? proj : r->coin->checkpoint_height;
  uint8_t hash[32];
  r->stored_hash(at, hash);
  if (idx_db_begin(r->db)) {
    if (!(idx_db_block_prune_above(r->db, at) && r->set_position(at, hash) && idx_db_commit(r->db))) {
      idx_db_rollback(r->db);
      fprintf(stderr, "recovery: index write failed\n");
      return false;
    }
  }
  oracle_rollback(r->oracle.get(), at + 1);
  return true;
}

/* Once per database: re-verify the spends of the wallet's outputs. */
void phase_rewalk(sync_run *r) {
  if (idx_db_flag_get(r->db, "wallet_rewalk_v1")) return;
  int64_t m = idx_db_utxo_min_unspent(r->db);
  int64_t from = m > 0 ? std::max(r->coin->checkpoint_height, m - 1) : 0;
  if (m > 0 && from < r->height) {
    fprintf(stderr, "wallet re-walk: re-verifying spends over blocks %lld..%lld\n", (long long)(from + 1),
            (long long)r->height);
    if (idx_sync_rollback(&r->state, r->db, r->oracle.get(), r->activation, from, r->coin->checkpoint_hash)) {
      r->stored_hash(from, r->tip);
      r->height = from;
      db_note(idx_db_flag_set(r->db, "wallet_rewalk_v1"), "flag");
    }
  } else {
    db_note(idx_db_flag_set(r->db, "wallet_rewalk_v1"), "flag");
  }
}

/* The block connector's context and the header store (which may be absent). */
void phase_connect_setup(sync_run *r, const char *db_path) {
  r->cc.state = r->state;
  r->cc.db = r->db;
  r->cc.oracle = r->oracle.get();
  r->cc.n_watch = idx_db_watch_list(r->db, r->cc.watch, IDX_DB_WATCH_MAX);
  r->store = serve_store_open(serve_store_path(db_path, r->coin->name).c_str()); /* may be absent */
  r->cc.store = r->store;
}

/* Blocks the serve loop staged from the mesh come first; 0 when a rollback
** failed. */
int phase_staged(sync_run *r) {
  if (r->store && !idx_sync_stop) {
    r->batch_begin();
    int64_t folded = fold_staged(r);
    if (folded)
      fprintf(stderr, "folded %lld staged block(s) off the mesh line \xe2\x80\x94 height %lld\n", (long long)folded,
              (long long)r->height);
    bool ok = serve_store_stage_pending(r->store) <= 0 || staged_reorg(r);
    if (!r->batch_end() || !ok) return 0;
    if (folded || g_last_caught_up == 0) g_last_caught_up = now_s();
  } else if (g_last_caught_up == 0) {
    g_last_caught_up = now_s();
  }
  return 1;
}

/* Nothing to do when the serve loop's peers are no higher than we are,
** nothing is staged and we caught up lately. */
bool nothing_to_do(sync_run *r) {
  int64_t best = idx_serve_best_height();
  return best > 0 && r->height >= best && serve_store_stage_pending(r->store) <= 0 &&
         now_s() - g_last_caught_up <= 899;
}

/* Chooses and greets a peer; 0 when none was reachable. */
int phase_choose_peer(sync_run *r, const char *peers) {
  idx_sync_peer_height = 0;
  idx_sync_peer_services = 0;
  idx_sync_peer_agent_set("");

  std::vector<std::string> cands = candidates(r, peers);
  if (!choose_peer(r, cands)) {
    fprintf(stderr, "no peer reachable (%d candidates)\n", (int)cands.size());
    return 0;
  }
  char agent[128];
  idx_sync_peer_agent_get(agent, sizeof agent);
  printf("connected %s, syncing from height %lld (activation %lld, peer height %lld, agent %s)\n", r->peer,
         (long long)(r->height + 1), (long long)r->activation, (long long)idx_sync_peer_height.load(), agent);
  fflush(stdout);
  r->send("getaddr");
  return 1;
}

/* Downloads from the chosen peer and reports how the run ended; the exit
** status of the run. */
int phase_download(sync_run *r) {
  step_result s = download(r);
  if (s == STEP_FATAL) return 1;
  g_progress.clear();
  if (s == STEP_ABANDON) {
    print_digest(r->state);
    return 1;
  }
  g_progress.clear();
  int64_t announced = idx_sync_peer_height;
  if (announced > r->height)
    printf("sync idle \xe2\x80\x94 peer announced height %lld but sent nothing past height %lld\n",
           (long long)announced, (long long)r->height);
  else
    printf("sync idle \xe2\x80\x94 caught up at height %lld\n", (long long)r->height);
  if (idx_sync_peer_height > 0 && r->height >= idx_sync_peer_height) g_last_caught_up = now_s();
  if (!r->batch_end()) return 1;
  print_digest(r->state);
  db_note(idx_db_peers_prune(r->db, now_s(), 1209600, 4096), "peer book");
  return 0;
}

}  // namespace

int cmd_sync(int argc, char **argv) {
  if (argc < 4) {
    fputs("usage: sync <doge|lum|testnet|regtest> <db> [peers=127.0.0.1|auto] [activation]\n", stderr);
    return 2;
  }
  sync_run r;
  r.coin = idx_coin_find(argv[2]);
  if (!r.coin) {
    fprintf(stderr, "unknown coin %s\n", argv[2]);
    return 2;
  }
  if (!phase_open(&r, argv[3], argc > 5 ? argv[5] : nullptr)) return 1;
  const char *peers = argc > 4 ? argv[4] : "127.0.0.1";
  if (!phase_recover(&r)) return 1;
  phase_rewalk(&r);
  phase_connect_setup(&r, argv[3]);
  if (!phase_staged(&r)) return 1;
  if (nothing_to_do(&r)) return 0;
  if (!phase_choose_peer(&r, peers)) return 1;
  return phase_download(&r);
}
