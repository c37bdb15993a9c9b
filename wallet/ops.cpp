/*
** The operation queue: requests, the in-flight chain, parks, the poller.
*/
#include "wallet/ops.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "indexer/bytes.h"
#include "indexer/chain.h"
#include "indexer/db.h"
#include "indexer/fileio.h"
#include "indexer/sql.h"
#include "names/attrib.h"
#include "names/state.h"
#include "wallet/signer.h"
#include "wallet/wallet.h"

namespace {

struct entry {
  swl_req req;
  char label[48];
  int user;
  int64_t debit;
  int retries;
  int replaces; /* an abandonment: `replaced` is the transaction it replaces */
  uint8_t replaced[32];
};

struct flight {
  uint8_t txid[32];
  char label[48];
  int has_req;
  swl_req req;
  swl_outpoint ins[SWL_MAX_INPUTS];
  int n_ins;
  int has_change;
  uint32_t change_vout;
  int64_t change_value;
  int64_t delta;
  int name_set;
  char name_label[SWL_NAME_CAP];
  std::vector<uint8_t> raw;
  int64_t first_seen;
  int commit_of_claim; /* a claim's commit: its park learns when it confirms */
  uint8_t key[20];     /* the key that signed it: only that key spends its change */
  int has_key;
  int sent; /* 0: recorded before its broadcast, which may not have happened */
  int announce_at_start; /* in flight when a poller started: announced once at the next polls */
};

struct park {
  char name[33];
  int64_t rent;
  int64_t since;
  int64_t last_tip;
};

struct queue_state {
  std::mutex mu;
  int up = 0;
  char coin[16] = "";
  char db[512] = "";
  char peer[64] = "";
  uint8_t h160[20] = {};
  int owner_type = 0;
  int64_t fee = SWL_FEE_FLOOR;
  std::deque<std::unique_ptr<entry>> queue;
  std::deque<std::unique_ptr<flight>> chain;
  /* Another key's in-flight transactions (a wallet replaced by a restore):
  ** kept in the file for that key, never spent, never announced. */
  std::deque<std::unique_ptr<flight>> foreign;
  std::unique_ptr<flight> sending; /* recorded, its broadcast under way */
  std::vector<park> claims, settles;
  std::deque<std::array<uint8_t, 32>> ring;
  uint64_t generation = 0;
  int unconfirmed = 0, held_diverged = 0;
  int64_t last_tip = -1;
  int first_poll = 1;
  int loading = 0;
  ops_status_t st = {};
  std::vector<uint8_t> dry_raw; /* the last dry run's transaction */
  std::unique_ptr<entry> running;
  std::thread worker, reannounce;
  std::atomic<int> worker_on{0}, reannounce_on{0};
};
queue_state *g_q = nullptr;

/* ---- names a request touches ------------------------------------------------ */

int req_touches(const swl_req &r, const char *name) {
  switch (r.type) {
    case SWL_SEND: return 0;
    case SWL_RENEW:
    case SWL_RELEASE:
    case SWL_TRANSFER:
      if (r.type == SWL_TRANSFER && r.n_names == 0) return 1;
      for (int i = 0; i < r.n_names; i++)
        if (strcmp(r.names[i], name) == 0) return 1;
      return 0;
    default: return strcmp(r.name, name) == 0;
  }
}

int kind_of(int type) {
  static const int KIND[] = {0, 6, 1, 4, 2, 5, 7, 7, 7, 3};
  return type >= 0 && type <= 9 ? KIND[type] : 0;
}

int flight_touches(const flight &f, const char *name) {
  if (f.has_req) return req_touches(f.req, name);
  return strcmp(f.name_label, "*") == 0 || strcmp(f.name_label, name) == 0;
}

int name_set_of(const swl_req &r, int sent_claim) {
  return r.type == SWL_TRANSFER || r.type == SWL_RELEASE || r.type == SWL_SETTLE || r.type == SWL_PAY ||
         (r.type == SWL_CLAIM && sent_claim);
}

int anchors(const swl_req &r) {
  return r.type == SWL_RELEASE || ((r.type == SWL_RENEW || r.type == SWL_TRANSFER) && r.n_names > 0);
}

/* ---- files -------------------------------------------------------------------- */

std::string file_beside(const char *db, const char *fmt, const char *coin) {
  const char *slash = strrchr(db, '/');
  char name[128];
  snprintf(name, sizeof name, fmt, coin);
  if (!slash) return name;
  return std::string(db, (size_t)(slash - db)) + "/" + name;
}

int write_whole(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f) return 0;
  int ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "ops: cannot write %s\n", path.c_str());
    unlink(tmp.c_str());
    return 0;
  }
  return 1;
}

void save_parks_locked(queue_state *q) {
  if (q->loading) return;
  std::string text;
  char line[96];
  for (const park &p : q->claims) {
    snprintf(line, sizeof line, "c %lld %s\n", (long long)p.rent, p.name);
    text += line;
  }
  for (const park &p : q->settles) {
    snprintf(line, sizeof line, "s %s\n", p.name);
    text += line;
  }
  write_whole(file_beside(q->db, "ops-pending-%s.txt", q->coin), text);
}

std::string flight_line(const flight &f) {
  char txid[65], key[41] = "-";
  idx_hash_to_hex(f.txid, txid);
  if (f.has_key) idx_bytes_to_hex(f.key, 20, key);
  std::string hex(f.raw.size() * 2, '0');
  idx_bytes_to_hex(f.raw.data(), f.raw.size(), hex.data());
  char head[320];
  snprintf(head, sizeof head, "f %s %d %s %d %u %lld %lld %d %lld %s ", key, f.sent, txid, f.has_change, f.change_vout,
           (long long)f.change_value, (long long)f.delta, f.name_set, (long long)f.first_seen,
           f.name_label[0] ? f.name_label : "-");
  return head + hex + " " + f.label + "\n";
}

/* The in-flight chain beside the pending file: after a restart the same
** signed transactions are announced again instead of being built anew.
** Each line names its key, so a restored wallet never takes another
** key's change for its own. */
void save_chain_locked(queue_state *q) {
  if (q->loading) return;
  std::string text;
  for (const auto &f : q->chain) text += flight_line(*f);
  if (q->sending) text += flight_line(*q->sending);
  for (const auto &f : q->foreign) text += flight_line(*f);
  write_whole(file_beside(q->db, "ops-inflight-%s.txt", q->coin), text);
}

void set_status(queue_state *q, int kind, const char *label, const char *msg) {
  q->st.kind = kind;
  snprintf(q->st.label, sizeof q->st.label, "%s", label);
  snprintf(q->st.msg, sizeof q->st.msg, "%s", msg);
  if (kind != OPS_DONE) q->st.txid[0] = 0;
}

park *find_park(std::vector<park> &v, const char *name) {
  for (park &p : v)
    if (strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

void drop_park(queue_state *q, std::vector<park> &v, const char *name) {
  auto it = std::remove_if(v.begin(), v.end(), [&](const park &p) { return strcmp(p.name, name) == 0; });
  if (it != v.end()) {
    v.erase(it, v.end());
    save_parks_locked(q);
  }
}

int64_t wall_now() { return (int64_t)time(nullptr); }

int add_park(queue_state *q, int settle, const char *name, int64_t rent) {
  std::vector<park> &v = settle ? q->settles : q->claims;
  if (park *p = find_park(v, name)) {
    if (!settle && rent > 0) p->rent = rent;
    save_parks_locked(q);
    return 1;
  }
  if ((int)v.size() >= OPS_PARKS) {
    char label[48];
    snprintf(label, sizeof label, settle ? "settle '%s'" : "claim '%s'", name);
    set_status(q, OPS_ERROR, label,
               settle ? "too many reserves waiting to settle \xe2\x80\x94 settle this one from the Market screen"
                      : "too many claims waiting on commits \xe2\x80\x94 open claim again once one lands");
    return 0;
  }
  park p = {};
  snprintf(p.name, sizeof p.name, "%s", name);
  p.rent = rent;
  p.since = wall_now();
  p.last_tip = -1;
  v.push_back(p);
  save_parks_locked(q);
  return 1;
}

void park_cb(void *ctx, int settle, const char *name, int64_t rent) { add_park((queue_state *)ctx, settle, name, rent); }

void inflight_cb(void *ctx, const ops_inflight_rec *r) {
  queue_state *q = (queue_state *)ctx;
  int own = r->has_key && memcmp(r->key, q->h160, 20) == 0;
  if ((int)(own ? q->chain.size() : q->foreign.size()) >= OPS_CHAIN_CAP) return;
  idx_tx tx;
  if (!idx_tx_parse(r->raw, r->raw_len, &tx)) return;
  auto fl = std::make_unique<flight>();
  *fl = flight{};
  fl->raw.assign(r->raw, r->raw + r->raw_len);
  memcpy(fl->txid, tx.txid, 32);
  for (int i = 0; i < tx.n_inputs && i < SWL_MAX_INPUTS; i++) {
    memcpy(fl->ins[i].txid, tx.inputs[i].prev_txid, 32);
    fl->ins[i].vout = (uint32_t)tx.inputs[i].prev_index;
    fl->n_ins = i + 1;
  }
  fl->has_change = r->has_change;
  fl->change_vout = r->change_vout;
  fl->change_value = r->change_value;
  fl->delta = r->delta;
  fl->name_set = r->name_set;
  fl->first_seen = r->first_seen;
  snprintf(fl->name_label, sizeof fl->name_label, "%s", r->name_label);
  snprintf(fl->label, sizeof fl->label, "%s", r->label);
  fl->has_key = r->has_key;
  memcpy(fl->key, r->key, 20);
  fl->sent = r->sent;
  if (own) q->chain.push_back(std::move(fl));
  else q->foreign.push_back(std::move(fl));
}

void load_chain_file(queue_state *q) {
  size_t len = 0;
  uint8_t *text = read_file(file_beside(q->db, "ops-inflight-%s.txt", q->coin).c_str(), &len);
  if (!text) return;
  ops_inflight_parse((const char *)text, len, inflight_cb, q);
  free(text);
}

/* ---- database reads (each on its own connection; -1 when unreadable) ------------ */

struct db_conn {
  idx_db *d;
  explicit db_conn(const char *path) : d(idx_db_open(path)) {}
  ~db_conn() {
    if (d) idx_db_close(d);
  }
};

/* 1 unspent, 0 spent, 2 unknown to the index, -1 database error. */
int outpoint_state(idx_db *d, const uint8_t txid[32], uint32_t vout) {
  sql_owned q(d->db, "SELECT spent_height FROM utxos WHERE txid=? AND vout=?");
  if (!q) return -1;
  q.blob(1, txid, 32).i64(2, vout);
  int rc = q.step();
  if (rc == SQLITE_DONE) return 2;
  if (rc != SQLITE_ROW) return -1;
  return q.col_null(0) ? 1 : 0;
}

/* ---- the worker ------------------------------------------------------------------ */

int held_reason(queue_state *q, const entry &e, char *why, size_t cap) {
  if (e.replaces) return 0; /* it replaces a transaction of the chain, it adds none */
  if ((int)q->chain.size() >= OPS_CHAIN_CAP) {
    snprintf(why, cap, "chain at the %d-tx relay cap \xe2\x80\x94 next block", OPS_CHAIN_CAP);
    return 1;
  }
  if (q->unconfirmed == 2) {
    snprintf(why, cap, "chain unconfirmed for 30 min \xe2\x80\x94 holding new txs");
    return 1;
  }
  for (const auto &f : q->chain) {
    const char *hit = nullptr;
    if (e.req.type == SWL_SEND) break;
    if (e.req.name[0] && flight_touches(*f, e.req.name)) hit = e.req.name;
    for (int i = 0; !hit && i < e.req.n_names; i++)
      if (flight_touches(*f, e.req.names[i])) hit = e.req.names[i];
    if (!hit && e.req.type == SWL_TRANSFER && e.req.n_names == 0 && f->name_label[0]) hit = f->name_label;
    if (!hit && f->has_req && f->req.type == SWL_TRANSFER && f->req.n_names == 0 && e.req.type != SWL_SEND &&
        e.req.type != SWL_CLAIM)
      hit = "*";
    if (hit) {
      snprintf(why, cap, "'%.32s' has a tx in flight \xe2\x80\x94 next block", hit);
      return 1;
    }
  }
  if (anchors(e.req))
    for (const auto &f : q->chain)
      if (f->name_set) {
        snprintf(why, cap, "this op anchors the name set \xe2\x80\x94 waiting for pending name changes");
        return 1;
      }
  return 0;
}

void worker_main(queue_state *q);

void start_worker_locked(queue_state *q) {
  if (q->worker_on.load() || q->queue.empty() || !q->up) return;
  if (held_reason(q, *q->queue.front(), q->st.hold, sizeof q->st.hold)) return;
  q->st.hold[0] = 0;
  if (q->worker.joinable()) q->worker.join();
  q->worker_on = 1;
  q->worker = std::thread(worker_main, q);
}

/* The commitment a commit transaction carries; 0 when it carries none. */
int commit_of_raw(const std::vector<uint8_t> &raw, uint8_t commitment[32]) {
  idx_tx tx;
  if (raw.empty() || !idx_tx_parse(raw.data(), raw.size(), &tx)) return 0;
  for (int i = 0; i < tx.n_outputs; i++) {
    const uint8_t *p = nullptr;
    uint64_t n = 0;
    if (!idx_op_return_payload(tx.outputs[i].script, tx.outputs[i].script_len, &p, &n)) continue;
    sm_carrier c;
    sm_decode_payload(p, (size_t)n, &c);
    if (!c.invalid && c.a.op == SM_OP_COMMIT) {
      memcpy(commitment, c.a.commitment, 32);
      return 1;
    }
  }
  return 0;
}

void fill_chain_inputs(queue_state *q, swl_req *r) {
  r->n_inflight_commits = 0;
  for (const auto &f : q->chain)
    if (r->n_inflight_commits < SWL_MAX_INFLIGHT_COMMITS && commit_of_raw(f->raw, r->inflight_commits[r->n_inflight_commits]))
      r->n_inflight_commits++;
  r->n_pending_spends = 0;
  for (const auto &f : q->chain)
    for (int i = 0; i < f->n_ins && r->n_pending_spends < SWL_MAX_PENDING_SPENDS; i++)
      r->pending_spends[r->n_pending_spends++] = f->ins[i];
  r->has_pending_out = 0;
  if (!q->chain.empty() && q->chain.back()->has_change) {
    const flight &f = *q->chain.back();
    r->has_pending_out = 1;
    memcpy(r->pending_out.txid, f.txid, 32);
    r->pending_out.vout = f.change_vout;
    r->pending_value = f.change_value;
    memcpy(r->pending_owner, f.key, 20);
  }
}

size_t flight_index(queue_state *q, const uint8_t txid[32]) {
  for (size_t i = 0; i < q->chain.size(); i++)
    if (memcmp(q->chain[i]->txid, txid, 32) == 0) return i;
  return q->chain.size();
}

/* An abandonment spends exactly the inputs of the transaction it replaces;
** one of them may be the change of the transaction before it. 0 when the
** transaction left the chain meanwhile. */
int fill_replacement(queue_state *q, swl_req *r, const uint8_t txid[32]) {
  size_t k = flight_index(q, txid);
  if (k == q->chain.size()) return 0;
  const flight &f = *q->chain[k];
  r->n_force_ins = f.n_ins;
  memcpy(r->force_ins, f.ins, sizeof f.ins);
  r->n_pending_spends = 0;
  r->n_inflight_commits = 0;
  r->has_pending_out = 0;
  if (k > 0 && q->chain[k - 1]->has_change) {
    const flight &p = *q->chain[k - 1];
    r->has_pending_out = 1;
    memcpy(r->pending_out.txid, p.txid, 32);
    r->pending_out.vout = p.change_vout;
    r->pending_value = p.change_value;
    memcpy(r->pending_owner, p.key, 20);
  }
  return 1;
}

/* The record of a transaction the worker built (it joins the chain once sent). */
std::unique_ptr<flight> make_flight(queue_state *q, const swl_req &r, const swl_out &out, const char *label,
                                    int is_commit) {
  auto f = std::make_unique<flight>();
  *f = flight{};
  memcpy(f->txid, out.txid, 32);
  snprintf(f->label, sizeof f->label, "%s", label);
  f->has_req = 1;
  f->req = r;
  memset(f->req.key.privkey, 0, 32);
  f->req.before_send = nullptr;
  f->req.before_send_ctx = nullptr;
  f->n_ins = out.n_ins;
  memcpy(f->ins, out.ins, sizeof out.ins);
  f->has_change = out.has_change;
  f->change_vout = out.change_vout;
  f->change_value = out.change;
  f->delta = out.change - out.in_total;
  f->name_set = name_set_of(r, !is_commit && r.type == SWL_CLAIM);
  if (r.type == SWL_TRANSFER && r.n_names == 0) snprintf(f->name_label, sizeof f->name_label, "*");
  else snprintf(f->name_label, sizeof f->name_label, "%s", r.name[0] ? r.name : (r.n_names ? r.names[0] : ""));
  f->raw.assign(out.raw, out.raw + out.raw_len);
  f->first_seen = 0;
  f->commit_of_claim = is_commit;
  memcpy(f->key, q->h160, 20);
  f->has_key = 1;
  return f;
}

struct send_ctx {
  queue_state *q;
  const entry *e;
};

/* The worker's last step before the broadcast: the transaction is written
** to the in-flight file as unsent, so that a crash while it leaves cannot
** forget it (it is announced again at the next start). */
void record_before_send(void *ctx, const swl_out *out) {
  send_ctx *c = (send_ctx *)ctx;
  queue_state *q = c->q;
  uint8_t cm[32];
  std::vector<uint8_t> raw(out->raw, out->raw + out->raw_len);
  int is_commit = c->e->req.type == SWL_CLAIM && commit_of_raw(raw, cm);
  {
    std::lock_guard<std::mutex> lk(q->mu);
    char label[48];
    if (is_commit) snprintf(label, sizeof label, "commit '%.32s'", c->e->req.name);
    else snprintf(label, sizeof label, "%s", c->e->label);
    q->sending = make_flight(q, c->e->req, *out, label, is_commit);
    q->sending->sent = 0;
    save_chain_locked(q);
  }
  /* a crash at this very point, for the tests that recover from it */
  if (getenv("LUMANET_TEST_KILL_BEFORE_SEND")) raise(SIGKILL);
}

/* The next entry the worker may run, prepared and marked running; nullptr
** when the queue is empty or its head is held (the reason in the status). */
entry *take_next_locked(queue_state *q, send_ctx *sc) {
  while (q->up && !q->queue.empty()) {
    char why[96];
    if (held_reason(q, *q->queue.front(), why, sizeof why)) {
      snprintf(q->st.hold, sizeof q->st.hold, "%s", why);
      return nullptr;
    }
    q->st.hold[0] = 0;
    std::unique_ptr<entry> e = std::move(q->queue.front());
    q->queue.pop_front();
    if (e->replaces) {
      if (!fill_replacement(q, &e->req, e->replaced)) {
        set_status(q, OPS_ERROR, e->label, "the tx is no longer in flight \xe2\x80\x94 nothing to replace");
        continue;
      }
    } else {
      fill_chain_inputs(q, &e->req);
    }
    if (e->req.type == SWL_CLAIM && e->user && find_park(q->claims, e->req.name)) e->req.recommit = 1;
    *sc = {q, e.get()};
    e->req.before_send = record_before_send;
    e->req.before_send_ctx = sc;
    set_status(q, OPS_WORKING, e->label, "");
    q->running = std::move(e);
    return q->running.get();
  }
  return nullptr;
}

/* Signs and sends one entry, holding no lock; 1 when swl_run succeeded. */
int run_entry(entry *cur, swl_out *out) {
  if (!signer_acquire(&cur->req.key)) {
    memset(out, 0, sizeof *out);
    out->status = SWL_FAILED;
    snprintf(out->msg, sizeof out->msg, "wallet key unavailable");
    return 0;
  }
  int ok = swl_run(&cur->req, out);
  signer_release(&cur->req.key);
  return ok;
}

/* A replacement takes the place of what it replaces; whatever spent that
** one's change can no longer confirm with it. */
void replace_in_chain_locked(queue_state *q, const entry &done, const swl_out &out, const char *label) {
  size_t k = flight_index(q, done.replaced);
  size_t dropped = k < q->chain.size() ? q->chain.size() - k - 1 : 0;
  while (q->chain.size() > k) q->chain.pop_back();
  auto f = make_flight(q, done.req, out, label, 0);
  f->has_req = 0;
  f->sent = 1;
  q->chain.push_back(std::move(f));
  q->generation++;
  if (dropped) {
    char msg[128];
    snprintf(msg, sizeof msg, "replaced; %d later tx%s spending its change dropped", (int)dropped,
             dropped == 1 ? "" : "s");
    snprintf(q->st.msg, sizeof q->st.msg, "%s", msg);
  }
  save_chain_locked(q);
}

/* What left joins the chain as it is (recorded before its broadcast, or
** made now) and is never built a second time. */
void join_chain_locked(queue_state *q, const entry &done, const swl_out &out, const char *label,
                       std::unique_ptr<flight> sent) {
  if ((int)q->chain.size() >= OPS_CHAIN_CAP) return;
  const swl_req &r = done.req;
  auto f = sent ? std::move(sent) : make_flight(q, r, out, label, out.status == SWL_COMMIT_SENT);
  snprintf(f->label, sizeof f->label, "%s", label);
  f->commit_of_claim = out.status == SWL_COMMIT_SENT;
  f->name_set = name_set_of(r, out.status == SWL_SENT);
  f->sent = 1;
  q->chain.push_back(std::move(f));
  save_chain_locked(q);
}

/* A transaction built (and, unless a dry run, sent): the status, the
** parks it opens or closes, and its place in the chain. Even when the
** chain was thrown away while it ran (the generation moved), it has left. */
void on_sent_locked(queue_state *q, const entry &done, const swl_out &out, std::unique_ptr<flight> sent) {
  const swl_req &r = done.req;
  char label[48];
  if (out.status == SWL_COMMIT_SENT) {
    snprintf(label, sizeof label, "commit '%.32s'", r.name);
    /* A dry run's commitment never left and its salt was not kept: a
    ** park would make a later poll spend the rent for real. */
    if (!out.dry_run) add_park(q, 0, r.name, r.amount);
  } else {
    snprintf(label, sizeof label, "%s", done.label);
  }
  set_status(q, OPS_DONE, label, "");
  snprintf(q->st.txid, sizeof q->st.txid, "%s", out.txid_hex);
  q->st.dry_run = out.dry_run;
  if (out.dry_run) q->dry_raw.assign(out.raw, out.raw + out.raw_len);
  q->st.broadcast = out.broadcast;
  q->st.fee = out.fee;
  if (r.type == SWL_CLAIM && out.status == SWL_SENT) drop_park(q, q->claims, r.name);
  if (r.type == SWL_RESERVE && !r.dry_run) add_park(q, 1, r.name, 0);
  if (r.type == SWL_SETTLE) drop_park(q, q->settles, r.name);
  if (out.dry_run) return;
  if (done.replaces) replace_in_chain_locked(q, done, out, label);
  else join_chain_locked(q, done, out, label, std::move(sent));
}

/* The outcome of one run; 0 when the worker stops (a retry waits its turn). */
int finish_entry_locked(queue_state *q, int ok, const swl_out &out) {
  std::unique_ptr<entry> done = std::move(q->running);
  std::unique_ptr<flight> sent = std::move(q->sending);
  const swl_req &r = done->req;
  if (ok && (out.status == SWL_SENT || out.status == SWL_COMMIT_SENT)) {
    on_sent_locked(q, *done, out, std::move(sent));
  } else if (ok && out.status == SWL_WAITING) {
    add_park(q, 0, r.name, r.amount);
    set_status(q, OPS_IDLE, "", "");
  } else if (out.broadcast_failed && !out.rejected && done->retries < 2) {
    done->retries++;
    if (sent) save_chain_locked(q); /* the unsent record goes: it never left */
    /* a commit that never left: its salt is in the sidecar but no
    ** commitment will ever fold, so the retry commits afresh */
    if (done->req.type == SWL_CLAIM) done->req.recommit = 1;
    q->queue.push_front(std::move(done));
    snprintf(q->st.hold, sizeof q->st.hold, "broadcast failed \xe2\x80\x94 retrying shortly");
    set_status(q, OPS_IDLE, "", "");
    return 0;
  } else {
    /* refused by the peer, or failed before anything left: not sent */
    if (sent) save_chain_locked(q);
    set_status(q, OPS_ERROR, done->label, out.msg);
    if (r.type == SWL_CLAIM) drop_park(q, q->claims, r.name);
    if (r.type == SWL_SETTLE) drop_park(q, q->settles, r.name);
  }
  return 1;
}

void worker_main(queue_state *q) {
  std::unique_lock<std::mutex> lk(q->mu);
  for (;;) {
    send_ctx sc;
    entry *cur = take_next_locked(q, &sc);
    if (!cur) break;
    lk.unlock();
    static thread_local swl_out out;
    int ok = run_entry(cur, &out);
    lk.lock();
    if (!finish_entry_locked(q, ok, out)) break;
  }
  lk.unlock();
  q->worker_on = 0;
}

/* ---- pushes ------------------------------------------------------------------------ */

int push(std::unique_ptr<entry> e, int user, int head) {
  queue_state *q = g_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  if (!q->up || !signer_ready()) return 0;
  if (user && (int)q->queue.size() >= OPS_USER_CAP) return 0;
  if (!user && (int)q->queue.size() >= OPS_QUEUE_CAP) return 0;
  e->user = user;
  swl_req &r = e->req;
  snprintf(r.db_path, sizeof r.db_path, "%s", q->db);
  snprintf(r.peer, sizeof r.peer, "%s", q->peer);
  r.fee = std::max<int64_t>(q->fee, SWL_FEE_FLOOR);
  r.dry_run = getenv("LUMANET_DRYRUN") != nullptr;
  if (!r.sweep) r.change_buffer = 1;
  e->debit = r.fee + ((r.type == SWL_SEND || r.type == SWL_CLAIM || r.type == SWL_RENEW) ? r.amount : 0);
  if (head) q->queue.push_front(std::move(e));
  else q->queue.push_back(std::move(e));
  start_worker_locked(q);
  return 1;
}

std::unique_ptr<entry> make(int type, const char *label) {
  auto e = std::make_unique<entry>();
  memset(&e->req, 0, sizeof e->req);
  e->req.type = type;
  snprintf(e->label, sizeof e->label, "%s", label);
  e->user = 1;
  e->debit = 0;
  e->retries = 0;
  e->replaces = 0;
  return e;
}

std::unique_ptr<entry> make_named(int type, const char *fmt, const char *name) {
  char label[48];
  snprintf(label, sizeof label, fmt, name);
  auto e = make(type, label);
  snprintf(e->req.name, sizeof e->req.name, "%s", name);
  return e;
}

/* A parked claim or settle whose moment came: an internal entry, run ahead
** of the user's, with the queue's database, peer and fee. */
void requeue_front(queue_state *q, std::unique_ptr<entry> e) {
  e->user = 0;
  swl_req &r = e->req;
  snprintf(r.db_path, sizeof r.db_path, "%s", q->db);
  snprintf(r.peer, sizeof r.peer, "%s", q->peer);
  r.fee = std::max<int64_t>(q->fee, SWL_FEE_FLOOR);
  r.dry_run = getenv("LUMANET_DRYRUN") != nullptr;
  r.change_buffer = 1;
  e->debit = r.fee;
  q->queue.push_front(std::move(e));
}

int names_into(swl_req *r, const char (*names)[33], int count) {
  if (count < 1 || count > ops_names_cap() || count > SWL_MAX_NAMES) return 0;
  for (int i = 0; i < count; i++) snprintf(r->names[i], SWL_NAME_CAP, "%s", names[i]);
  r->n_names = count;
  return 1;
}

}  // namespace

/* ---- public ------------------------------------------------------------------------ */

int ops_init(const char *coin, const char *db_path, const char *peer, const uint8_t h160[20], int owner_type) {
  ops_shutdown();
  queue_state *q = new queue_state();
  snprintf(q->coin, sizeof q->coin, "%s", coin);
  snprintf(q->db, sizeof q->db, "%s", db_path);
  snprintf(q->peer, sizeof q->peer, "%s", peer ? peer : "");
  memcpy(q->h160, h160, 20);
  q->owner_type = owner_type;
  q->loading = 1;
  std::string text = [&] {
    std::string s;
    FILE *f = fopen(file_beside(q->db, "ops-pending-%s.txt", q->coin).c_str(), "r");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && s.size() < (1u << 20)) s.append(buf, n);
    fclose(f);
    return s;
  }();
  ops_pending_parse(text.data(), text.size(), park_cb, q);
  load_chain_file(q);
  q->loading = 0;
  q->up = 1;
  g_q = q;
  return 1;
}

void ops_shutdown(void) {
  queue_state *q = g_q;
  if (!q) return;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    q->up = 0;
  }
  if (q->worker.joinable()) q->worker.join();
  if (q->reannounce.joinable()) q->reannounce.join();
  g_q = nullptr;
  delete q;
}

void ops_set_fee(int64_t fee) {
  if (g_q) {
    std::lock_guard<std::mutex> lk(g_q->mu);
    g_q->fee = fee;
  }
}

int ops_send(const uint8_t h160[20], int64_t amount, int sweep) {
  auto e = make(SWL_SEND, "send");
  memcpy(e->req.recipient, h160, 20);
  e->req.amount = amount;
  e->req.sweep = sweep;
  return push(std::move(e), 1, 0);
}

int ops_claim(const char *name, int64_t rent) {
  queue_state *q = g_q;
  if (!q) return 0;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    if (!q->up) return 0;
    if (park *p = find_park(q->claims, name)) {
      p->rent = rent;
      p->last_tip = -1; /* re-armed for the next tip */
      save_parks_locked(q);
      return 1;
    }
    for (const auto &e : q->queue)
      if (e->req.type == SWL_CLAIM && strcmp(e->req.name, name) == 0) return 1;
  }
  auto e = make_named(SWL_CLAIM, "claim '%s'", name);
  e->req.amount = rent;
  return push(std::move(e), 1, 0);
}

int ops_renew(int64_t rent) {
  auto e = make(SWL_RENEW, "renew");
  e->req.amount = rent;
  return push(std::move(e), 1, 0);
}

int ops_renew_sel(const char (*names)[33], int count, int64_t rent) {
  char label[48];
  if (count == 1) snprintf(label, sizeof label, "renew '%s'", names[0]);
  else snprintf(label, sizeof label, "renew %d names", count);
  auto e = make(SWL_RENEW, label);
  e->req.amount = rent;
  return names_into(&e->req, names, count) && push(std::move(e), 1, 0);
}

int ops_transfer(const uint8_t h160[20]) {
  auto e = make(SWL_TRANSFER, "transfer all");
  memcpy(e->req.recipient, h160, 20);
  return push(std::move(e), 1, 0);
}

int ops_transfer_sel(const char (*names)[33], int count, const uint8_t h160[20]) {
  char label[48];
  if (count == 1) snprintf(label, sizeof label, "transfer '%s'", names[0]);
  else snprintf(label, sizeof label, "transfer %d names", count);
  auto e = make(SWL_TRANSFER, label);
  memcpy(e->req.recipient, h160, 20);
  return names_into(&e->req, names, count) && push(std::move(e), 1, 0);
}

int ops_release(const char *name) {
  char one[1][33];
  snprintf(one[0], 33, "%s", name);
  auto e = make(SWL_RELEASE, "");
  snprintf(e->label, sizeof e->label, "release '%s'", name);
  return names_into(&e->req, one, 1) && push(std::move(e), 1, 0);
}

int ops_release_multi(const char (*names)[33], int count) {
  char label[48];
  snprintf(label, sizeof label, "release %d names", count);
  auto e = make(SWL_RELEASE, label);
  return names_into(&e->req, names, count) && push(std::move(e), 1, 0);
}

int ops_sell(const char *name, uint64_t price, uint32_t window) {
  auto e = make_named(SWL_SELL, "list '%s'", name);
  e->req.price = price;
  e->req.window = window;
  return push(std::move(e), 1, 0);
}

int ops_offer(const char *name, const uint8_t h160[20], uint64_t price) {
  auto e = make_named(SWL_OFFER, "offer '%s'", name);
  memcpy(e->req.recipient, h160, 20);
  e->req.price = price;
  return push(std::move(e), 1, 0);
}

int ops_reserve(const char *name) { return push(make_named(SWL_RESERVE, "reserve '%s'", name), 1, 0); }
int ops_settle(const char *name) { return push(make_named(SWL_SETTLE, "settle '%s'", name), 1, 0); }
int ops_payoffer(const char *name) { return push(make_named(SWL_PAY, "buy '%s'", name), 1, 0); }

int ops_abandon(const uint8_t txid[32], char *why, size_t cap) {
  queue_state *q = g_q;
  char hex[65];
  idx_hash_to_hex(txid, hex);
  if (!q) {
    snprintf(why, cap, "the queue is not running");
    return 0;
  }
  std::unique_ptr<entry> e;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    size_t k = flight_index(q, txid);
    if (k == q->chain.size()) {
      snprintf(why, cap, "%s is not an in-flight tx of this wallet", hex);
      return 0;
    }
    for (const auto &x : q->queue)
      if (x->replaces && memcmp(x->replaced, txid, 32) == 0) {
        snprintf(why, cap, "%s is already being replaced", hex);
        return 0;
      }
    char label[48];
    snprintf(label, sizeof label, "abandon %.39s", q->chain[k]->label);
    e = make(SWL_SEND, label);
  }
  /* a sweep of exactly its inputs back to this wallet */
  e->req.sweep = 1;
  e->req.change_buffer = 0;
  e->req.amount = SWL_DUST;
  memcpy(e->req.recipient, g_q->h160, 20);
  e->replaces = 1;
  memcpy(e->replaced, txid, 32);
  if (!push(std::move(e), 1, 1)) {
    snprintf(why, cap, "%s", ops_gate()[0] ? ops_gate() : "the queue refused the abandonment");
    return 0;
  }
  return 1;
}

int ops_submit(const swl_req *req, const char *label) {
  auto e = make(req->type, label);
  e->req = *req;
  memset(e->req.key.privkey, 0, 32);
  return push(std::move(e), 1, 0);
}

void ops_dump(FILE *out) {
  queue_state *q = g_q;
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->mu);
  if (q->running) fprintf(out, "running %s\n", q->running->label);
  for (const auto &e : q->queue) fprintf(out, "queued %s\n", e->label);
  for (const auto &f : q->chain) {
    char hex[65];
    idx_hash_to_hex(f->txid, hex);
    fprintf(out, "inflight %s %s\n", hex, f->label);
  }
  for (const park &p : q->claims) fprintf(out, "parked_claim %s %lld\n", p.name, (long long)p.rent);
  for (const park &p : q->settles) fprintf(out, "parked_settle %s\n", p.name);
}

int ops_available(void) {
  queue_state *q = g_q;
  return q && q->up && signer_ready();
}

const char *ops_gate(void) {
  if (!ops_available()) return "wallet key unavailable \xe2\x80\x94 check the launch log";
  std::lock_guard<std::mutex> lk(g_q->mu);
  if ((int)g_q->queue.size() >= OPS_USER_CAP) return "the op queue is full \xe2\x80\x94 wait for the next block";
  return "";
}

void ops_status(ops_status_t *out) {
  memset(out, 0, sizeof *out);
  queue_state *q = g_q;
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->mu);
  *out = q->st;
  out->chain_busy = !q->chain.empty();
  out->claim_parked = !q->claims.empty();
  out->settle_parked = !q->settles.empty();
  out->chain_len = (int)q->chain.size();
  out->queue_len = (int)q->queue.size();
}

int ops_dry_run_raw(std::vector<uint8_t> *raw) {
  raw->clear();
  queue_state *q = g_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  *raw = q->dry_raw;
  return !raw->empty();
}

void ops_ack(void) {
  queue_state *q = g_q;
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->mu);
  if (q->st.kind == OPS_DONE || q->st.kind == OPS_ERROR) set_status(q, OPS_IDLE, "", "");
}

int64_t ops_balance_delta(void) {
  queue_state *q = g_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  int64_t d = 0;
  for (const auto &f : q->chain) d += f->delta;
  for (const auto &e : q->queue) d -= e->debit;
  for (const park &p : q->claims) d -= p.rent;
  return d;
}

int ops_claiming(char (*out)[33], int cap) {
  queue_state *q = g_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  std::vector<std::string> v;
  auto add = [&](const char *n) {
    if (n[0] && std::find(v.begin(), v.end(), n) == v.end()) v.push_back(n);
  };
  for (const park &p : q->claims) add(p.name);
  for (const auto &e : q->queue)
    if (e->req.type == SWL_CLAIM) add(e->req.name);
  for (const auto &f : q->chain)
    if (f->has_req && f->req.type == SWL_CLAIM) add(f->req.name);
  if (q->running && q->running->req.type == SWL_CLAIM) add(q->running->req.name);
  int n = 0;
  for (const std::string &s : v) {
    if (n >= cap) break;
    snprintf(out[n++], 33, "%s", s.c_str());
  }
  return n;
}

int ops_pending_buckets(const char *name) {
  queue_state *q = g_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  int b = 0;
  if (q->running && req_touches(q->running->req, name)) b |= 1;
  for (const auto &f : q->chain)
    if (flight_touches(*f, name)) b |= 2;
  for (const auto &e : q->queue)
    if (req_touches(e->req, name)) b |= 4;
  if (find_park(q->claims, name)) b |= 8;
  if (find_park(q->settles, name)) b |= 16;
  return b;
}

int ops_name_pending(const char *name) {
  queue_state *q = g_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  if (q->running && req_touches(q->running->req, name)) return kind_of(q->running->req.type);
  for (const auto &f : q->chain)
    if (f->has_req && req_touches(f->req, name)) return kind_of(f->req.type);
  for (const auto &e : q->queue)
    if (req_touches(e->req, name)) return kind_of(e->req.type);
  if (find_park(q->claims, name)) return 6;
  if (find_park(q->settles, name)) return 7;
  return 0;
}

int ops_names_cap(void) { return std::max(1, std::min(8 * swl_flags_budget_xfer(), 408)); }
int ops_reach_renew(void) { return 8 * swl_flags_budget_renew(); }
int ops_reach_transfer(void) { return 8 * swl_flags_budget_xfer(); }

int ops_busy(void) {
  queue_state *q = g_q;
  return q && (q->worker_on.load() || q->reannounce_on.load());
}

namespace {

void retire_front_locked(queue_state *q, size_t count) {
  for (size_t i = 0; i < count && !q->chain.empty(); i++) {
    flight &f = *q->chain.front();
    std::array<uint8_t, 32> id;
    memcpy(id.data(), f.txid, 32);
    q->ring.push_back(id);
    if (q->ring.size() > OPS_RING) q->ring.pop_front();
    q->chain.pop_front();
  }
  q->unconfirmed = 0;
  save_chain_locked(q);
}

void requeue_chain_locked(queue_state *q, size_t from, const char *fmt) {
  int n = 0;
  std::vector<std::unique_ptr<entry>> again;
  for (size_t i = from; i < q->chain.size(); i++) {
    flight &f = *q->chain[i];
    if (!f.has_req) continue; /* restored from disk: nothing to build it from */
    auto e = make(f.req.type, f.label);
    e->req = f.req;
    e->user = 0;
    again.push_back(std::move(e));
    n++;
  }
  q->chain.clear();
  q->generation++;
  q->unconfirmed = 0;
  for (auto it = again.rbegin(); it != again.rend(); ++it)
    if ((int)q->queue.size() < OPS_QUEUE_CAP) q->queue.push_front(std::move(*it));
  save_chain_locked(q);
  if (n) {
    char msg[192];
    snprintf(msg, sizeof msg, fmt, n, n == 1 ? "" : "s");
    set_status(q, OPS_ERROR, "tx chain", msg);
  }
}

/* The confirmation and divergence step; 0 when the database could not be read. */
int settle_chain_locked(queue_state *q, idx_db *d) {
  /* newest first: a change output the index recorded means that transaction
  ** and every older one are in a block */
  for (size_t i = q->chain.size(); i-- > 0;) {
    const flight &f = *q->chain[i];
    if (!f.has_change) continue;
    int s = outpoint_state(d, f.txid, f.change_vout);
    if (s < 0) return 0;
    if (s == 0 || s == 1) {
      retire_front_locked(q, i + 1);
      return 1;
    }
  }
  while (!q->chain.empty()) {
    const flight &f = *q->chain.front();
    int unspent = 0, spent = 0;
    for (int i = 0; i < f.n_ins; i++) {
      int s = outpoint_state(d, f.ins[i].txid, f.ins[i].vout);
      if (s < 0) return 0;
      unspent += s == 1 || s == 2;
      spent += s == 0;
    }
    if (unspent) return 1; /* still valid: it stays in flight and is re-announced */
    if (!f.has_change) {
      retire_front_locked(q, 1);
      continue;
    }
    /* Every input is spent yet our change never appeared: a copy under
    ** another txid confirmed, or an input was really spent elsewhere. */
    std::vector<std::pair<std::array<uint8_t, 32>, int64_t>> mine;
    struct cb_ctx {
      std::vector<std::pair<std::array<uint8_t, 32>, int64_t>> *v;
    } c = {&mine};
    int64_t tip = 0;
    uint8_t hash[32];
    idx_db_load_sync(d, &tip, hash);
    if (idx_db_utxos_spendable(d, q->h160, INT64_MAX / 2, -1, [](void *x, const uint8_t *t, uint32_t, int64_t v, int64_t) {
          std::array<uint8_t, 32> id;
          memcpy(id.data(), t, 32);
          ((cb_ctx *)x)->v->push_back({id, v});
        }, &c) < 0)
      return 0;
    auto ours = [&](const std::array<uint8_t, 32> &id) {
      for (const auto &g : q->chain)
        if (memcmp(g->txid, id.data(), 32) == 0) return true;
      return std::find(q->ring.begin(), q->ring.end(), id) != q->ring.end();
    };
    for (size_t i = q->chain.size(); i-- > 0;) {
      const flight &g = *q->chain[i];
      if (!g.has_change) continue;
      for (const auto &m : mine)
        if (m.second == g.change_value && !ours(m.first)) {
          retire_front_locked(q, i + 1);
          requeue_chain_locked(q, 0, "a tx confirmed under a different txid \xe2\x80\x94 rebuilding %d op%s on the "
                                     "confirmed view");
          return 1;
        }
    }
    if (!q->held_diverged) {
      q->held_diverged = 1;
      q->unconfirmed = 2;
      set_status(q, OPS_ERROR, "tx chain",
                 "the tx chain diverged from the chain db \xe2\x80\x94 holding; restart the app if this persists");
    }
    return 1;
  }
  return 1;
}

/* A chain that has not confirmed in 30 minutes holds new transactions and
** says so once. */
void watch_unconfirmed_locked(queue_state *q, int64_t now) {
  if (q->chain.empty()) return;
  flight &old = *q->chain.front();
  if (!old.first_seen) old.first_seen = now;
  if (now - old.first_seen > 1800 && !q->unconfirmed) {
    q->unconfirmed = 2;
    if (q->st.kind == OPS_IDLE)
      set_status(q, OPS_ERROR, "confirmation",
                 "the tx chain hasn't confirmed in 30 min \xe2\x80\x94 balance may read low until it folds");
  }
}

/* The transaction to announce now: one recorded but perhaps never sent
** (the process died during its broadcast) at once, then one read back at
** start that no peer may still hold, then the oldest every 90 s. */
flight *due_announcement_locked(queue_state *q, int64_t now) {
  for (const auto &f : q->chain)
    if (!f->sent && !f->raw.empty()) return f.get();
  for (const auto &f : q->chain)
    if (f->announce_at_start && !f->raw.empty()) return f.get();
  if (!q->chain.empty() && !q->chain.front()->raw.empty() && q->chain.front()->first_seen &&
      now - q->chain.front()->first_seen > 90)
    return q->chain.front().get();
  return nullptr;
}

/* One announcement at a time, on its own thread: the peer may take seconds. */
void reannounce_locked(queue_state *q, int64_t now) {
  flight *due = due_announcement_locked(q, now);
  if (!due || q->reannounce_on.load()) return;
  std::vector<uint8_t> raw = due->raw;
  std::array<uint8_t, 32> id;
  memcpy(id.data(), due->txid, 32);
  std::string coin = q->coin, peer = q->peer, dbp = q->db;
  if (q->reannounce.joinable()) q->reannounce.join();
  q->reannounce_on = 1;
  due->first_seen = now; /* the next announcement waits its turn again */
  due->announce_at_start = 0;
  q->reannounce = std::thread([q, raw, id, coin, peer, dbp] {
    int r = swl_rebroadcast(coin.c_str(), peer.c_str(), dbp.c_str(), raw.data(), raw.size(), id.data());
    fprintf(stderr, "ops: re-announced pending tx (%s)\n",
            r == 1 ? "echoed" : r == -1 ? "sent, no echo" : "no peer took it");
    std::lock_guard<std::mutex> lk(q->mu);
    for (const auto &f : q->chain)
      if (r != 0 && !f->sent && memcmp(f->txid, id.data(), 32) == 0) {
        f->sent = 1;
        save_chain_locked(q);
      }
    q->reannounce_on = 0;
  });
}

/* 1 when a name has a transaction in flight, queued or running. */
int name_touched_locked(queue_state *q, const char *name) {
  for (const auto &f : q->chain)
    if (flight_touches(*f, name)) return 1;
  for (const auto &e : q->queue)
    if (req_touches(e->req, name)) return 1;
  return q->running && req_touches(q->running->req, name);
}

/* Parked claims: done once the name is ours, given up after 30 minutes,
** otherwise tried again on each new tip (the commitment may have folded). */
void poll_claims_locked(queue_state *q, idx_db *d, int64_t tip, int64_t now, int new_tip) {
  std::vector<std::string> drop;
  for (park &p : q->claims) {
    idx_name_row row;
    int has = idx_db_name_row(d, p.name, &row);
    char label[48];
    snprintf(label, sizeof label, "claim '%s'", p.name);
    if (has && row.owner_type == 0 && memcmp(row.owner, q->h160, 20) == 0 && !name_touched_locked(q, p.name)) {
      drop.push_back(p.name);
      set_status(q, OPS_DONE, label, "");
    } else if (now - p.since > 1800) {
      drop.push_back(p.name);
      set_status(q, OPS_ERROR, label, "the commit hasn't appeared in 30 min \xe2\x80\x94 open claim again to retry");
    } else if (new_tip && p.last_tip != tip && !name_touched_locked(q, p.name) &&
               (int)q->queue.size() < OPS_QUEUE_CAP) {
      p.last_tip = tip;
      auto e = make_named(SWL_CLAIM, "claim '%s'", p.name);
      e->req.amount = p.rent;
      requeue_front(q, std::move(e));
    }
  }
  for (const std::string &n : drop) drop_park(q, q->claims, n.c_str());
}

/* One parked settle on a new tip; 1 when its park goes. */
int poll_settle_locked(queue_state *q, idx_db *d, const park &p, const char *label) {
  idx_name_row row;
  int has = idx_db_name_row(d, p.name, &row);
  if (has && row.st == SM_RESERVED && memcmp(row.buyer, q->h160, 20) == 0) {
    if ((int)q->queue.size() < OPS_QUEUE_CAP) requeue_front(q, make_named(SWL_SETTLE, "settle '%s'", p.name));
    return 0;
  }
  if (has && row.owner_type == 0 && memcmp(row.owner, q->h160, 20) == 0) {
    set_status(q, OPS_DONE, label, "");
    return 1;
  }
  if (has && row.st == SM_LISTED) return 0; /* still listed: the reserve has not folded yet */
  char msg[192];
  if (has && row.st == SM_RESERVED)
    snprintf(msg, sizeof msg, "outbid \xe2\x80\x94 another reserve won '%s'; the deposit is spent", p.name);
  else
    snprintf(msg, sizeof msg, "'%s' is no longer reservable \xe2\x80\x94 the listing ended before the reserve folded",
             p.name);
  set_status(q, OPS_ERROR, label, msg);
  return 1;
}

/* Parked settles: sent once the reserve folded, given up after 30 minutes. */
void poll_settles_locked(queue_state *q, idx_db *d, int64_t tip, int64_t now, int new_tip) {
  std::vector<std::string> drop;
  for (park &p : q->settles) {
    char label[48];
    snprintf(label, sizeof label, "settle '%s'", p.name);
    if (now - p.since > 1800) {
      drop.push_back(p.name);
      set_status(q, OPS_ERROR, label,
                 "the reserve hasn't folded in 30 min \xe2\x80\x94 if it lands, settle from the Market screen (the "
                 "window is 5 h)");
      continue;
    }
    if (!new_tip || p.last_tip == tip || name_touched_locked(q, p.name)) continue;
    p.last_tip = tip;
    if (poll_settle_locked(q, d, p, label)) drop.push_back(p.name);
  }
  for (const std::string &n : drop) drop_park(q, q->settles, n.c_str());
}

}  // namespace

void ops_announce_inflight(void) {
  queue_state *q = g_q;
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->mu);
  for (const auto &f : q->chain) f->announce_at_start = 1;
}

void ops_poll(int64_t tip, int64_t now) {
  queue_state *q = g_q;
  if (!q) return;
  std::unique_lock<std::mutex> lk(q->mu);
  if (!q->up) return;
  watch_unconfirmed_locked(q, now);
  db_conn db(q->db);
  if (!db.d) return; /* an unreadable index changes nothing: next tick */
  if (tip != q->last_tip && !q->chain.empty()) {
    if (!settle_chain_locked(q, db.d)) return;
  }
  reannounce_locked(q, now);
  int new_tip = tip != q->last_tip;
  q->last_tip = tip;
  if (q->first_poll) {
    /* reservations of this wallet that folded while nothing ran */
    q->first_poll = 0;
    sql_owned s(db.d->db, "SELECT name FROM names WHERE buyer=? AND st=3 ORDER BY name LIMIT 408");
    s.blob(1, q->h160, 20);
    while (s.row()) add_park(q, 1, s.col_text(0), 0);
  }
  poll_claims_locked(q, db.d, tip, now, new_tip);
  poll_settles_locked(q, db.d, tip, now, new_tip);
  start_worker_locked(q);
}
