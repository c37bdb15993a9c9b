/*
** The operation queue's queries: what the desktop program and the command
** line read of it (status, balance correction, what is pending for a name,
** the batches' reach) and the switches its owner sets (caught up).
*/
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "wallet/ops_parts.h"
#include "wallet/signer.h"

namespace {

// Turns a request type into the code ops_name_pending reports: type 2 gives 1, while 6, 7 and 8
// all give 7. A type outside 0 to 9 gives 0, the same as "nothing pending". The table is indexed
// by the numeric type, so renumbering the types means reordering it.
int kind_of(int type) {
  static const int KIND[] = {0, 6, 1, 4, 2, 5, 7, 7, 7, 3};
  return type >= 0 && type <= 9 ? KIND[type] : 0;
}

}  // namespace

void ops_dump(FILE *out) {
  ops_queue *q = ops_q;
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->mu);
  if (q->running) fprintf(out, "running %s\n", q->running->label);
  for (const auto &e : q->queue) fprintf(out, "queued %s\n", e->label);
  for (const auto &f : q->chain) {
    // 64 hex digits for the 32-byte txid, plus the terminator.
    char hex[65];
    idx_hash_to_hex(f->txid, hex);
    fprintf(out, "inflight %s %s\n", hex, f->label);
  }
  for (const ops_park &p : q->claims) fprintf(out, "parked_claim %s %lld\n", p.name, (long long)p.rent);
  for (const ops_park &p : q->settles) fprintf(out, "parked_settle %s\n", p.name);
}

int ops_available(void) {
  ops_queue *q = ops_q;
  return q && q->up && signer_ready();
}

// Returns "" when a request may be queued, else the reason to show. ops_available must be asked
// first, because it rules out a null ops_q before the lock dereferences it. The lock ends with the
// call, so the queue may fill before the caller pushes.
const char *ops_gate(void) {
  if (!ops_available()) return "wallet key unavailable \xe2\x80\x94 check the launch log";
  std::lock_guard<std::mutex> lk(ops_q->mu);
  if ((int)ops_q->queue.size() >= OPS_USER_CAP) return "the op queue is full \xe2\x80\x94 wait for the next block";
  return "";
}

void ops_status(ops_status_t *out) {
  memset(out, 0, sizeof *out);
  ops_queue *q = ops_q;
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->mu);
  *out = q->st;
  // Derived from the lists under the same lock, and set after the copy of q->st, which would
  // overwrite them.
  out->chain_busy = !q->chain.empty();
  out->claim_parked = !q->claims.empty();
  out->settle_parked = !q->settles.empty();
  out->chain_len = (int)q->chain.size();
  out->queue_len = (int)q->queue.size();
}

int ops_dry_run_raw(std::vector<uint8_t> *raw) {
  raw->clear();
  ops_queue *q = ops_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  *raw = q->dry_raw;
  return !raw->empty();
}

void ops_ack(void) {
  ops_queue *q = ops_q;
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->mu);
  // A finished result is cleared once its reader has seen it; any other status stays as it is.
  if (q->st.kind == OPS_DONE || q->st.kind == OPS_ERROR) ops_set_status(q, OPS_IDLE, "", "");
}

// The correction is signed. A flight with delta -300, a queued debit of 50 and a parked rent of 20
// give -370. Parked settles add nothing.
int64_t ops_balance_delta(void) {
  ops_queue *q = ops_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  int64_t d = 0;
  for (const auto &f : q->chain) d += f->delta;
  for (const auto &e : q->queue) d -= e->debit;
  for (const ops_park &p : q->claims) d -= p.rent;
  return d;
}

// Gathers each name once, though it may be both parked and queued, and returns how many were
// written. With more names than cap the later sources lose out, the running request first.
int ops_claiming(char (*out)[33], int cap) {
  ops_queue *q = ops_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  std::vector<std::string> v;
  auto add = [&](const char *n) {
    if (n[0] && std::find(v.begin(), v.end(), n) == v.end()) v.push_back(n);
  };
  for (const ops_park &p : q->claims) add(p.name);
  for (const auto &e : q->queue)
    if (e->req.type == SWL_CLAIM) add(e->req.name);
  // A flight's req means something only when has_req is set.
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

// One bit per place, so several can show at once: in flight (2) and parked as a claim (8) gives
// 10. Flights without a request are asked too, whereas ops_name_pending skips them.
int ops_pending_buckets(const char *name) {
  ops_queue *q = ops_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  int b = 0;
  if (q->running && ops_req_touches(q->running->req, name)) b |= 1;
  for (const auto &f : q->chain)
    if (ops_flight_touches(*f, name)) b |= 2;
  for (const auto &e : q->queue)
    if (ops_req_touches(e->req, name)) b |= 4;
  if (ops_find_park(q->claims, name)) b |= 8;
  if (ops_find_park(q->settles, name)) b |= 16;
  return b;
}

// The first match wins, so a name both in flight and parked reports the flight's kind.
int ops_name_pending(const char *name) {
  ops_queue *q = ops_q;
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  if (q->running && ops_req_touches(q->running->req, name)) return kind_of(q->running->req.type);
  for (const auto &f : q->chain)
    if (f->has_req && ops_req_touches(f->req, name)) return kind_of(f->req.type);
  for (const auto &e : q->queue)
    if (ops_req_touches(e->req, name)) return kind_of(e->req.type);
  if (ops_find_park(q->claims, name)) return 6;
  if (ops_find_park(q->settles, name)) return 7;
  return 0;
}

int ops_needs_caught_up(int type) { return type != SWL_SEND; }

void ops_set_caught_up(int yes) {
  ops_queue *q = ops_q;
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->mu);
  // Setting the same state again must not start the worker again; comparing with yes != 0 makes 2
  // count as 1.
  if (q->caught_up == (yes != 0)) return;
  q->caught_up = yes != 0;
  if (q->caught_up) ops_start_worker_locked(q); /* what waited for it goes now */
}

// Kept within 1 to 408: a budget of 20 gives 160, 60 gives 408 and 0 gives 1. The two reaches
// below are not clamped.
int ops_names_cap(void) { return std::max(1, std::min(8 * swl_flags_budget_xfer(), 408)); }
int ops_reach_renew(void) { return 8 * swl_flags_budget_renew(); }
int ops_reach_transfer(void) { return 8 * swl_flags_budget_xfer(); }

// Reads atomics without taking the mutex, so the answer may be out of date at once.
int ops_busy(void) {
  ops_queue *q = ops_q;
  return q && (q->worker_on.load() || q->reannounce_on.load());
}

