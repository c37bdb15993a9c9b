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

#include "core/bytes.h"
#include "core/chain.h"
#include "indexer/db.h"
#include "core/fileio.h"
#include "core/sql.h"
#include "names/attrib.h"
#include "names/state.h"
#include "wallet/signer.h"
#include "wallet/wallet.h"
#include "wallet/ops_parts.h"

namespace {

/* ---- names a request touches ------------------------------------------------ */

int name_set_of(const swl_req &r, int sent_claim) {
  // A claim runs in two steps, a commit and then the claim itself, and just the second counts
  // here. The callers pass sent_claim as 0 for a commit, so its flight does not hold back the
  // requests that anchors() picks out.
  return r.type == SWL_TRANSFER || r.type == SWL_RELEASE || r.type == SWL_SETTLE || r.type == SWL_PAY ||
         (r.type == SWL_CLAIM && sent_claim);
}

int anchors(const swl_req &r) {
  // A renew or a transfer counts when it lists names. With n_names at 0 it stands for no list at
  // all and is not held on this ground.
  return r.type == SWL_RELEASE || ((r.type == SWL_RENEW || r.type == SWL_TRANSFER) && r.n_names > 0);
}

/* ---- files -------------------------------------------------------------------- */

}  // namespace

std::string ops_file_beside(const char *db, const char *fmt, const char *coin) {
  const char *slash = strrchr(db, '/');
  char name[128];
  snprintf(name, sizeof name, fmt, coin);
  if (!slash) return name;
  return std::string(db, (size_t)(slash - db)) + "/" + name;
}

namespace {

std::string file_beside(const char *db, const char *fmt, const char *coin) { return ops_file_beside(db, fmt, coin); }

int write_whole(const std::string &path, const std::string &text) {
  // A failed write is reported on stderr and the queue goes on from memory; the savers below do
  // not act on the result.
  if (ops_write_whole(path, text)) return 1;
  fprintf(stderr, "ops: cannot write %s\n", path.c_str());
  return 0;
}

void save_parks_locked(ops_queue *q) {
  if (q->loading) return;
  /* another process may be writing: the change is written once we hold the files */
  if (!ops_share_held(q)) {
    q->files_dirty = 1;
    return;
  }
  std::string text;
  char line[96];
  for (const ops_park &p : q->claims) {
    snprintf(line, sizeof line, "c %lld %s\n", (long long)p.rent, p.name);
    text += line;
  }
  for (const ops_park &p : q->settles) {
    snprintf(line, sizeof line, "s %s\n", p.name);
    text += line;
  }
  if (!write_whole(file_beside(q->db, "ops-pending-%s.txt", q->coin), text)) {
    q->files_dirty = 1; /* written again at the next poll */
    return;
  }
  q->parks_seen.clear();
  for (const ops_park &p : q->claims) q->parks_seen.push_back(std::string("c ") + p.name);
  for (const ops_park &p : q->settles) q->parks_seen.push_back(std::string("s ") + p.name);
}

std::string flight_line(const ops_flight &f) {
  char txid[65], key[41] = "-";
  idx_hash_to_hex(f.txid, txid);
  if (f.has_key) idx_bytes_to_hex(f.key, 20, key);
  std::string hex(f.raw.size() * 2, '0');
  idx_bytes_to_hex(f.raw.data(), f.raw.size(), hex.data());
  char head[320];
  snprintf(head, sizeof head, "f %s %d %s %d %u %lld %lld %d %lld %s ", key, f.sent, txid, f.has_change, f.change_vout,
           (long long)f.change_value, (long long)f.delta, f.name_set, (long long)f.first_seen,
           f.name_label[0] ? f.name_label : "-");
  std::string line = head + hex + " " + f.label + "\n";
  /* a batch's other names: after a restart it still holds every one */
  if (f.names.size() > 1) {
    line += std::string("n ") + txid;
    for (const std::string &n : f.names) line += " " + n;
    line += "\n";
  }
  return line;
}

int64_t wall_now() { return (int64_t)time(nullptr); }

// Replayed parks take the same way in as new ones, so duplicate lines merge and the OPS_PARKS
// limit holds for the file too.
void park_cb(void *ctx, int settle, const char *name, int64_t rent) { ops_add_park((ops_queue *)ctx, settle, name, rent); }

}  // namespace

void ops_save_parks_locked(ops_queue *q) { save_parks_locked(q); }

namespace {

/* ---- database reads (each on its own connection; -1 when unreadable) ------------ */

/* ---- the worker ------------------------------------------------------------------ */

int held_reason(ops_queue *q, const ops_entry &e, char *why, size_t cap) {
  if (e.replaces) return 0; /* it replaces a transaction of the chain, it adds none */
  if ((int)q->chain.size() >= OPS_CHAIN_CAP) {
    snprintf(why, cap, "chain at the %d-tx relay cap \xe2\x80\x94 next block", OPS_CHAIN_CAP);
    return 1;
  }
  if (q->unconfirmed == 2) {
    snprintf(why, cap, "chain unconfirmed for 30 min \xe2\x80\x94 holding new txs");
    return 1;
  }
  if ((!q->caught_up || q->stale_height) && !e.req.dry_run && ops_needs_caught_up(e.req.type)) {
    snprintf(why, cap, "%s", OPS_HOLD_CATCHUP);
    return 1;
  }
  for (const auto &f : q->chain) {
    const char *hit = nullptr;
    if (e.req.type == SWL_SEND) break;
    if (e.req.name[0] && ops_flight_touches(*f, e.req.name)) hit = e.req.name;
    for (int i = 0; !hit && i < e.req.n_names; i++)
      if (ops_flight_touches(*f, e.req.names[i])) hit = e.req.names[i];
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

void worker_main(ops_queue *q);

}  // namespace

/* The commitment a commit transaction carries; 0 when it carries none. */
int ops_commit_of_raw(const std::vector<uint8_t> &raw, uint8_t commitment[32]) {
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

namespace {

void fill_chain_inputs(ops_queue *q, swl_req *r) {
  r->n_inflight_commits = 0;
  for (const auto &f : q->chain)
    if (r->n_inflight_commits < SWL_MAX_INFLIGHT_COMMITS && ops_commit_of_raw(f->raw, r->inflight_commits[r->n_inflight_commits]))
      r->n_inflight_commits++;
  r->n_pending_spends = 0;
  for (const auto &f : q->chain)
    for (int i = 0; i < f->n_ins && r->n_pending_spends < SWL_MAX_PENDING_SPENDS; i++)
      r->pending_spends[r->n_pending_spends++] = f->ins[i];
  r->has_pending_out = 0;
  if (!q->chain.empty() && q->chain.back()->has_change) {
    const ops_flight &f = *q->chain.back();
    r->has_pending_out = 1;
    memcpy(r->pending_out.txid, f.txid, 32);
    r->pending_out.vout = f.change_vout;
    r->pending_value = f.change_value;
    memcpy(r->pending_owner, f.key, 20);
  }
}

size_t flight_index(ops_queue *q, const uint8_t txid[32]) {
  for (size_t i = 0; i < q->chain.size(); i++)
    if (memcmp(q->chain[i]->txid, txid, 32) == 0) return i;
  // The chain's length means "not found". Callers compare against it, and replace_in_chain_locked
  // relies on it: with that index nothing is popped and the new flight is appended.
  return q->chain.size();
}

/* An abandonment spends exactly the inputs of the transaction it replaces;
** one of them may be the change of the transaction before it. 0 when the
** transaction left the chain meanwhile. */
int fill_replacement(ops_queue *q, swl_req *r, const uint8_t txid[32]) {
  size_t k = flight_index(q, txid);
  if (k == q->chain.size()) return 0;
  const ops_flight &f = *q->chain[k];
  // The whole array is copied, and n_force_ins says how much of it counts.
  r->n_force_ins = f.n_ins;
  memcpy(r->force_ins, f.ins, sizeof f.ins);
  // The inputs to be spent are the very ones the chain spends already, so they must not also be
  // listed as taken.
  r->n_pending_spends = 0;
  r->n_inflight_commits = 0;
  r->has_pending_out = 0;
  // The forced input may be an output not yet confirmed, namely the change of the flight just
  // before, so its value and owner are handed over. The first flight of the chain has no such
  // predecessor.
  if (k > 0 && q->chain[k - 1]->has_change) {
    const ops_flight &p = *q->chain[k - 1];
    r->has_pending_out = 1;
    memcpy(r->pending_out.txid, p.txid, 32);
    r->pending_out.vout = p.change_vout;
    r->pending_value = p.change_value;
    memcpy(r->pending_owner, p.key, 20);
  }
  return 1;
}

/* The record of a transaction the worker built (it joins the chain once sent). */
std::unique_ptr<ops_flight> make_flight(ops_queue *q, const swl_req &r, const swl_out &out, const char *label,
                                    int is_commit) {
  auto f = std::make_unique<ops_flight>();
  *f = ops_flight{};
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
  for (int i = 0; i < r.n_names && i < SWL_MAX_NAMES; i++) f->names.push_back(r.names[i]);
  f->raw.assign(out.raw, out.raw + out.raw_len);
  f->first_seen = 0;
  f->commit_of_claim = is_commit;
  memcpy(f->key, q->h160, 20);
  f->has_key = 1;
  return f;
}

struct send_ctx {
  ops_queue *q;
  const ops_entry *e;
};

/* The worker's last step before the broadcast: the transaction is written
** to the in-flight file as unsent, so that a crash while it leaves cannot
** forget it (it is announced again at the next start). */
void record_before_send(void *ctx, const swl_out *out) {
  send_ctx *c = (send_ctx *)ctx;
  ops_queue *q = c->q;
  uint8_t cm[32];
  std::vector<uint8_t> raw(out->raw, out->raw + out->raw_len);
  int is_commit = c->e->req.type == SWL_CLAIM && ops_commit_of_raw(raw, cm);
  {
    std::lock_guard<std::mutex> lk(q->mu);
    char label[48];
    if (is_commit) snprintf(label, sizeof label, "commit '%.32s'", c->e->req.name);
    else snprintf(label, sizeof label, "%s", c->e->label);
    q->sending = make_flight(q, c->e->req, *out, label, is_commit);
    q->sending->sent = 0;
    ops_save_chain_locked(q);
    /* The claim waits for this commitment from now on: parked before the
    ** commit leaves, a kill during its broadcast cannot lose the claim
    ** (the commit is announced again at the next start, and folds). */
    if (is_commit && !c->e->req.dry_run && !ops_find_park(q->claims, c->e->req.name) &&
        ops_add_park(q, 0, c->e->req.name, c->e->req.amount))
      ((ops_entry *)c->e)->parked_here = 1;
  }
  /* a crash at this very point, for the tests that recover from it */
  if (getenv("LUMANET_TEST_KILL_BEFORE_SEND")) raise(SIGKILL);
}

/* The next entry the worker may run, prepared and marked running; nullptr
** when the queue is empty or its head is held (the reason in the status). */
/* The entry the worker may take: the head, unless the head waits for the
** chain to catch up, when the first payment behind it that may go goes (a
** payment reads no name and no deadline); -1 with the head's reason. */
int runnable_locked(ops_queue *q, char *why, size_t cap) {
  if (q->queue.empty()) return -1;
  if (!held_reason(q, *q->queue.front(), why, cap)) return 0;
  if (strcmp(why, OPS_HOLD_CATCHUP) != 0) return -1;
  char other[96];
  for (size_t i = 1; i < q->queue.size(); i++)
    if (q->queue[i]->req.type == SWL_SEND && !held_reason(q, *q->queue[i], other, sizeof other)) return (int)i;
  return -1;
}

ops_entry *take_next_locked(ops_queue *q, send_ctx *sc) {
  while (q->up && !q->queue.empty()) {
    char why[96];
    int at = runnable_locked(q, why, sizeof why);
    if (at < 0) {
      snprintf(q->st.hold, sizeof q->st.hold, "%s", why);
      return nullptr;
    }
    if (at == 0) q->st.hold[0] = 0;
    std::unique_ptr<ops_entry> e = std::move(q->queue[(size_t)at]);
    q->queue.erase(q->queue.begin() + at);
    if (e->replaces) {
      if (!fill_replacement(q, &e->req, e->replaced)) {
        ops_set_status(q, OPS_ERROR, e->label, "the tx is no longer in flight \xe2\x80\x94 nothing to replace");
        continue;
      }
    } else {
      fill_chain_inputs(q, &e->req);
    }
    if (e->req.type == SWL_CLAIM && e->user && ops_find_park(q->claims, e->req.name)) e->req.recommit = 1;
    *sc = {q, e.get()};
    e->req.before_send = record_before_send;
    e->req.before_send_ctx = sc;
    ops_set_status(q, OPS_WORKING, e->label, "");
    q->running = std::move(e);
    return q->running.get();
  }
  return nullptr;
}

/* Signs and sends one entry, holding no lock; 1 when swl_run succeeded. */
int run_entry(ops_entry *cur, swl_out *out) {
  if (!signer_acquire(&cur->req.key)) {
    // The worker reuses one result object, so it is cleared here. A broadcast_failed left from an
    // earlier run would make finish_entry_locked retry instead of reporting the error.
    memset(out, 0, sizeof *out);
    out->status = SWL_FAILED;
    snprintf(out->msg, sizeof out->msg, "wallet key unavailable");
    return 0;
  }
  int ok = swl_run(&cur->req, out);
  // The key is given back on success and on failure alike, before the worker takes the queue's
  // lock again.
  signer_release(&cur->req.key);
  return ok;
}

/* A replacement takes the place of what it replaces; whatever spent that
** one's change can no longer confirm with it. */
void replace_in_chain_locked(ops_queue *q, const ops_entry &done, const swl_out &out, const char *label) {
  size_t k = flight_index(q, done.replaced);
  // Counts the flights behind the replaced one. In a chain of four with the target at index 1, two
  // are dropped, the loop pops three, and the replacement lands at index 1.
  size_t dropped = k < q->chain.size() ? q->chain.size() - k - 1 : 0;
  while (q->chain.size() > k) q->chain.pop_back();
  auto f = make_flight(q, done.req, out, label, 0);
  // Without its request the replacement is judged by name_label, which is empty for a send, and
  // ops_name_pending and ops_claiming pass over it.
  f->has_req = 0;
  f->sent = 1;
  q->chain.push_back(std::move(f));
  // Flights were removed from the chain, not just added, so the generation moves.
  q->generation++;
  if (dropped) {
    char msg[128];
    snprintf(msg, sizeof msg, "replaced; %d later tx%s spending its change dropped", (int)dropped,
             dropped == 1 ? "" : "s");
    // Written after on_sent_locked has set the status, which clears the message.
    snprintf(q->st.msg, sizeof q->st.msg, "%s", msg);
  }
  ops_save_chain_locked(q);
}

/* What left joins the chain as it is (recorded before its broadcast, or
** made now) and is never built a second time. */
void join_chain_locked(ops_queue *q, const ops_entry &done, const swl_out &out, const char *label,
                       std::unique_ptr<ops_flight> sent) {
  if ((int)q->chain.size() >= OPS_CHAIN_CAP) return;
  const swl_req &r = done.req;
  // The record made before the broadcast is reused when there is one. The fields below are set
  // again because the outcome now settles whether this was a commit or the claim itself.
  auto f = sent ? std::move(sent) : make_flight(q, r, out, label, out.status == SWL_COMMIT_SENT);
  snprintf(f->label, sizeof f->label, "%s", label);
  f->commit_of_claim = out.status == SWL_COMMIT_SENT;
  f->name_set = name_set_of(r, out.status == SWL_SENT);
  f->sent = 1;
  q->chain.push_back(std::move(f));
  // finish_entry_locked has already emptied q->sending, so the file now holds this transaction
  // once, as sent.
  ops_save_chain_locked(q);
}

/* A transaction built (and, unless a dry run, sent): the status, the
** parks it opens or closes, and its place in the chain. Even when the
** chain was thrown away while it ran (the generation moved), it has left. */
void on_sent_locked(ops_queue *q, const ops_entry &done, const swl_out &out, std::unique_ptr<ops_flight> sent) {
  const swl_req &r = done.req;
  char label[48];
  if (out.status == SWL_COMMIT_SENT) {
    snprintf(label, sizeof label, "commit '%.32s'", r.name);
    /* A dry run's commitment never left and its salt was not kept: a
    ** park would make a later poll spend the rent for real. */
    if (!out.dry_run) ops_add_park(q, 0, r.name, r.amount);
  } else {
    snprintf(label, sizeof label, "%s", done.label);
  }
  char said[SWL_MSG_CAP] = "";
  if (out.refused_after_send) snprintf(said, sizeof said, "sent; the peer later refused it: %s", out.peer_reason);
  ops_set_status(q, OPS_DONE, label, said);
  snprintf(q->st.txid, sizeof q->st.txid, "%s", out.txid_hex);
  q->st.dry_run = out.dry_run;
  if (out.dry_run) q->dry_raw.assign(out.raw, out.raw + out.raw_len);
  q->st.broadcast = out.broadcast;
  q->st.fee = out.fee;
  if (r.type == SWL_CLAIM && out.status == SWL_SENT) ops_drop_park(q, q->claims, r.name);
  if (r.type == SWL_RESERVE && !r.dry_run) ops_add_park(q, 1, r.name, 0);
  if (r.type == SWL_SETTLE) ops_drop_park(q, q->settles, r.name);
  if (out.dry_run) return;
  if (done.replaces) replace_in_chain_locked(q, done, out, label);
  else join_chain_locked(q, done, out, label, std::move(sent));
  /* a crash once what left is on record, before any block can have taken
  ** it: for the tests that recover from a kill with it in flight */
  if (getenv("LUMANET_TEST_KILL_AFTER_SEND")) raise(SIGKILL);
}

/* The outcome of one run; 0 when the worker stops (a retry waits its turn). */
int finish_entry_locked(ops_queue *q, int ok, const swl_out &out) {
  std::unique_ptr<ops_entry> done = std::move(q->running);
  std::unique_ptr<ops_flight> sent = std::move(q->sending);
  const swl_req &r = done->req;
  if (ok && (out.status == SWL_SENT || out.status == SWL_COMMIT_SENT)) {
    on_sent_locked(q, *done, out, std::move(sent));
  } else if (ok && out.status == SWL_WAITING) {
    ops_add_park(q, 0, r.name, r.amount);
    ops_set_status(q, OPS_IDLE, "", "");
  } else if (out.stale_chain) {
    /* built on an index behind the peer's chain, and not sent: it waits at
    ** the head until the index reaches the height the peer gave (or ten
    ** minutes pass), and is built again then */
    if (sent) ops_save_chain_locked(q); /* the unsent record goes: it never left */
    if (done->parked_here) ops_drop_park(q, q->claims, done->req.name);
    done->parked_here = 0;
    q->stale_height = std::max<int64_t>(out.stale_height, 1);
    q->stale_since = wall_now();
    snprintf(q->st.hold, sizeof q->st.hold, "%s", OPS_HOLD_CATCHUP);
    ops_set_status(q, OPS_ERROR, done->label, out.msg);
    q->queue.push_front(std::move(done));
    return 0;
  } else if (out.broadcast_failed && !out.rejected && done->retries < 2) {
    done->retries++;
    if (sent) ops_save_chain_locked(q); /* the unsent record goes: it never left */
    if (done->parked_here) ops_drop_park(q, q->claims, done->req.name);
    done->parked_here = 0;
    /* a commit that never left: its salt is in the sidecar but no
    ** commitment will ever fold, so the retry commits afresh */
    if (done->req.type == SWL_CLAIM) done->req.recommit = 1;
    q->queue.push_front(std::move(done));
    snprintf(q->st.hold, sizeof q->st.hold, "broadcast failed \xe2\x80\x94 retrying shortly");
    ops_set_status(q, OPS_IDLE, "", "");
    return 0;
  } else {
    /* refused by the peer, or failed before anything left: not sent */
    if (sent) ops_save_chain_locked(q);
    ops_set_status(q, OPS_ERROR, done->label, out.msg);
    if (r.type == SWL_CLAIM) ops_drop_park(q, q->claims, r.name);
    if (r.type == SWL_SETTLE) ops_drop_park(q, q->settles, r.name);
  }
  return 1;
}

void worker_main(ops_queue *q) {
  for (;;) {
    /* Another process on these files (the desktop program and a command,
    ** say) builds only after this one has recorded what it sent, and the
    ** other way round: each build holds the files and starts from them. */
    ops_share_hold files(q, 1);
    std::unique_lock<std::mutex> lk(q->mu);
    ops_share_sync_locked(q);
    send_ctx sc;
    ops_entry *cur = take_next_locked(q, &sc);
    if (!cur) {
      q->worker_on = 0; /* under the lock: a push from now on starts a worker */
      break;
    }
    lk.unlock();
    if (const char *gate = getenv("LUMANET_TEST_HOLD_BUILD")) {
      /* tests: the build waits here, the files held, until the file exists */
      fprintf(stderr, "ops: build waits for %s\n", gate);
      auto open_gate = [gate] {
        FILE *g = fopen(gate, "rb");
        if (g) fclose(g);
        return g != nullptr;
      };
      for (int i = 0; i < 6000 && !open_gate(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    static thread_local swl_out out;
    int ok = run_entry(cur, &out);
    lk.lock();
    if (!finish_entry_locked(q, ok, out)) {
      q->worker_on = 0;
      break;
    }
  }
}

/* ---- pushes ------------------------------------------------------------------------ */

}  // namespace

int ops_push(std::unique_ptr<ops_entry> e, int user, int head) {
  ops_queue *q = ops_q;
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
  if (r.fee_quote <= 0) r.fee_quote = q->fee;
  r.dry_run = getenv("LUMANET_DRYRUN") != nullptr;
  if (!r.sweep) r.change_buffer = 1;
  e->debit = r.fee + ((r.type == SWL_SEND || r.type == SWL_CLAIM || r.type == SWL_RENEW) ? r.amount : 0);
  if (head) q->queue.push_front(std::move(e));
  else q->queue.push_back(std::move(e));
  ops_start_worker_locked(q);
  return 1;
}

int ops_names_into(swl_req *r, const char (*names)[33], int count) {
  if (count < 1 || count > ops_names_cap() || count > SWL_MAX_NAMES) return 0;
  for (int i = 0; i < count; i++) snprintf(r->names[i], SWL_NAME_CAP, "%s", names[i]);
  r->n_names = count;
  return 1;
}

/* ---- the queue record, shared with the poller ------------------------------------ */

ops_queue *ops_q = nullptr;

ops_park *ops_find_park(std::vector<ops_park> &v, const char *name) {
  for (ops_park &p : v)
    if (strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

int ops_req_touches(const swl_req &r, const char *name) {
  switch (r.type) {
    case SWL_SEND: return 0;
    case SWL_RENEW:
    case SWL_RELEASE:
    case SWL_TRANSFER:
      // A transfer without a list covers every name. A renew without one falls through to the loop
      // and touches none.
      if (r.type == SWL_TRANSFER && r.n_names == 0) return 1;
      for (int i = 0; i < r.n_names; i++)
        if (strcmp(r.names[i], name) == 0) return 1;
      return 0;
    default: return strcmp(r.name, name) == 0;
  }
}

int ops_flight_touches(const ops_flight &f, const char *name) {
  if (f.has_req) return ops_req_touches(f.req, name);
  if (strcmp(f.name_label, "*") == 0 || strcmp(f.name_label, name) == 0) return 1;
  return std::find(f.names.begin(), f.names.end(), name) != f.names.end();
}

/* The in-flight chain beside the pending file: after a restart the same
** signed transactions are announced again instead of being built anew.
** Each line names its key, so a restored wallet never takes another
** key's change for its own. */
void ops_save_chain_locked(ops_queue *q) {
  if (q->loading) return;
  if (!ops_share_held(q)) {
    q->files_dirty = 1;
    return;
  }
  std::string text;
  for (const auto &f : q->chain) text += flight_line(*f);
  if (q->sending) text += flight_line(*q->sending);
  for (const auto &f : q->foreign) text += flight_line(*f);
  for (const auto &f : q->retired) text += "r " + std::to_string((long long)f->confirmed_tip) + " " + flight_line(*f);
  if (!write_whole(file_beside(q->db, "ops-inflight-%s.txt", q->coin), text)) q->files_dirty = 1;
}

void ops_set_status(ops_queue *q, int kind, const char *label, const char *msg) {
  q->st.kind = kind;
  snprintf(q->st.label, sizeof q->st.label, "%s", label);
  snprintf(q->st.msg, sizeof q->st.msg, "%s", msg);
  // A txid belongs to a finished operation, so any other status clears it.
  if (kind != OPS_DONE) q->st.txid[0] = 0;
}

void ops_drop_park(ops_queue *q, std::vector<ops_park> &v, const char *name) {
  auto it = std::remove_if(v.begin(), v.end(), [&](const ops_park &p) { return strcmp(p.name, name) == 0; });
  // The file is rewritten when something was removed, not on each call.
  if (it != v.end()) {
    v.erase(it, v.end());
    save_parks_locked(q);
  }
}

int ops_add_park(ops_queue *q, int settle, const char *name, int64_t rent) {
  std::vector<ops_park> &v = settle ? q->settles : q->claims;
  if (ops_park *p = ops_find_park(v, name)) {
    if (!settle && rent > 0) p->rent = rent;
    save_parks_locked(q);
    return 1;
  }
  if ((int)v.size() >= OPS_PARKS) {
    char label[48];
    snprintf(label, sizeof label, settle ? "settle '%s'" : "claim '%s'", name);
    ops_set_status(q, OPS_ERROR, label,
               settle ? "too many reserves waiting to settle \xe2\x80\x94 settle this one from the Market screen"
                      : "too many claims waiting on commits \xe2\x80\x94 open claim again once one lands");
    return 0;
  }
  ops_park p = {};
  snprintf(p.name, sizeof p.name, "%s", name);
  p.rent = rent;
  p.since = wall_now();
  p.last_tip = -1;
  v.push_back(p);
  save_parks_locked(q);
  return 1;
}

/* 1 unspent, 0 spent, 2 unknown to the index, -1 database error. */
int ops_outpoint_state(idx_db *d, const uint8_t txid[32], uint32_t vout) {
  sql_owned q(d->db, "SELECT spent_height FROM utxos WHERE txid=? AND vout=?");
  if (!q) return -1;
  q.blob(1, txid, 32).i64(2, vout);
  int rc = q.step();
  if (rc == SQLITE_DONE) return 2;
  if (rc != SQLITE_ROW) return -1;
  // A row without a spent height is an output the index knows and has not seen spent.
  return q.col_null(0) ? 1 : 0;
}

void ops_start_worker_locked(ops_queue *q) {
  if (q->worker_on.load() || q->queue.empty() || !q->up) return;
  char why[96];
  int at = runnable_locked(q, why, sizeof why);
  if (at < 0) {
    snprintf(q->st.hold, sizeof q->st.hold, "%s", why);
    return;
  }
  if (at == 0) q->st.hold[0] = 0;
  if (q->worker.joinable()) q->worker.join();
  q->worker_on = 1;
  q->worker = std::thread(worker_main, q);
}

std::unique_ptr<ops_entry> ops_make(int type, const char *label) {
  auto e = std::make_unique<ops_entry>();
  // Zero is the neutral value the makers build on: no names, no sweep, no recommit. They then set
  // just the fields their request needs.
  memset(&e->req, 0, sizeof e->req);
  e->req.type = type;
  snprintf(e->label, sizeof e->label, "%s", label);
  e->user = 1;
  e->debit = 0;
  e->retries = 0;
  e->replaces = 0;
  return e;
}

std::unique_ptr<ops_entry> ops_make_named(int type, const char *fmt, const char *name) {
  char label[48];
  // The format takes the name as its one argument, and the result is cut to the label's size.
  snprintf(label, sizeof label, fmt, name);
  auto e = ops_make(type, label);
  snprintf(e->req.name, sizeof e->req.name, "%s", name);
  return e;
}

/* A parked claim or settle whose moment came: an internal entry, run ahead
** of the user's, with the queue's database, peer and fee. */
void ops_requeue_front(ops_queue *q, std::unique_ptr<ops_entry> e) {
  e->user = 0;
  swl_req &r = e->req;
  snprintf(r.db_path, sizeof r.db_path, "%s", q->db);
  snprintf(r.peer, sizeof r.peer, "%s", q->peer);
  r.fee = std::max<int64_t>(q->fee, SWL_FEE_FLOOR);
  r.fee_quote = q->fee;
  r.dry_run = getenv("LUMANET_DRYRUN") != nullptr;
  r.change_buffer = 1;
  e->debit = r.fee;
  q->queue.push_front(std::move(e));
}

/* ---- public ------------------------------------------------------------------------ */

int ops_init(const char *coin, const char *db_path, const char *peer, const uint8_t h160[20], int owner_type) {
  ops_shutdown();
  ops_queue *q = new ops_queue();
  snprintf(q->coin, sizeof q->coin, "%s", coin);
  snprintf(q->db, sizeof q->db, "%s", db_path);
  snprintf(q->peer, sizeof q->peer, "%s", peer ? peer : "");
  memcpy(q->h160, h160, 20);
  q->owner_type = owner_type;
  ops_share_open(q);
  ops_share_hold files(q, 1); /* the files as no other process is halfway through them */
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
  ops_load_chain_file(q);
  q->share_fresh = 0; /* this load is the read a fresh take asks for */
  q->loading = 0;
  for (const ops_park &p : q->claims) q->parks_seen.push_back(std::string("c ") + p.name);
  for (const ops_park &p : q->settles) q->parks_seen.push_back(std::string("s ") + p.name);
  ops_park_inflight_commits_locked(q);
  q->up = 1;
  ops_q = q;
  return 1;
}

int ops_rekey(const uint8_t h160[20]) {
  ops_queue *q = ops_q;
  if (!q || memcmp(q->h160, h160, 20) == 0) return q != nullptr;
  std::string coin = q->coin, db = q->db, peer = q->peer;
  int owner_type = q->owner_type, caught_up = q->caught_up;
  int64_t fee = q->fee;
  /* a new queue on the same files: what the old key has in flight is read
  ** back as that key's, never spent or announced by this one */
  if (!ops_init(coin.c_str(), db.c_str(), peer.c_str(), h160, owner_type)) return 0;
  ops_set_fee(fee);
  ops_set_caught_up(caught_up);
  return 1;
}

void ops_shutdown(void) {
  ops_queue *q = ops_q;
  if (!q) return;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    q->up = 0;
  }
  if (q->worker.joinable()) q->worker.join();
  if (q->reannounce.joinable()) q->reannounce.join();
  ops_share_close(q);
  ops_q = nullptr;
  delete q;
}

void ops_set_fee(int64_t fee) {
  if (ops_q) {
    std::lock_guard<std::mutex> lk(ops_q->mu);
    ops_q->fee = fee;
  }
}

int ops_claim(const char *name, int64_t rent) {
  ops_queue *q = ops_q;
  if (!q) return 0;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    if (!q->up) return 0;
    if (ops_park *p = ops_find_park(q->claims, name)) {
      p->rent = rent;
      p->last_tip = -1; /* re-armed for the next tip */
      save_parks_locked(q);
      return 1;
    }
    for (const auto &e : q->queue)
      if (e->req.type == SWL_CLAIM && strcmp(e->req.name, name) == 0) return 1;
  }
  auto e = ops_make_named(SWL_CLAIM, "claim '%s'", name);
  e->req.amount = rent;
  return ops_push(std::move(e), 1, 0);
}

int ops_abandon(const uint8_t txid[32], char *why, size_t cap) {
  ops_queue *q = ops_q;
  char hex[65];
  idx_hash_to_hex(txid, hex);
  if (!q) {
    snprintf(why, cap, "the queue is not running");
    return 0;
  }
  std::unique_ptr<ops_entry> e;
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
    e = ops_make(SWL_SEND, label);
  }
  /* a sweep of exactly its inputs back to this wallet */
  e->req.sweep = 1;
  e->req.change_buffer = 0;
  e->req.amount = SWL_DUST;
  memcpy(e->req.recipient, ops_q->h160, 20);
  e->replaces = 1;
  memcpy(e->replaced, txid, 32);
  if (!ops_push(std::move(e), 1, 1)) {
    snprintf(why, cap, "%s", ops_gate()[0] ? ops_gate() : "the queue refused the abandonment");
    return 0;
  }
  return 1;
}

