/*
** The queue's poller, called on every tip: it retires what confirmed,
** notices a chain that diverged from the index, re-announces what is
** stuck, and finishes the two-step flows (a claim whose commitment folded
** is sent, a reservation that folded is settled).
*/
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/sql.h"
#include "names/state.h"
#include "wallet/guard.h"
#include "wallet/ops_parts.h"
#include "wallet/wallet_parts.h"

namespace {

void retire_front_locked(ops_queue *q, size_t count, int64_t tip) {
  for (size_t i = 0; i < count && !q->chain.empty(); i++) {
    std::unique_ptr<ops_flight> f = std::move(q->chain.front());
    q->chain.pop_front();
    std::array<uint8_t, 32> id;
    memcpy(id.data(), f->txid, 32);
    q->ring.push_back(id);
    if (q->ring.size() > OPS_RING) q->ring.pop_front();
    /* kept until buried: a reorganisation may still drop it */
    /* seen confirmed at this tip at the latest: it is kept six blocks on from here */
    f->confirmed_tip = std::max<int64_t>(tip, 0);
    q->retired.push_back(std::move(f));
    if (q->retired.size() > OPS_RING) q->retired.pop_front();
  }
  q->unconfirmed = 0;
  ops_save_chain_locked(q);
}

void requeue_chain_locked(ops_queue *q, size_t from, const char *fmt) {
  int n = 0;
  std::vector<std::unique_ptr<ops_entry>> again;
  for (size_t i = from; i < q->chain.size(); i++) {
    ops_flight &f = *q->chain[i];
    if (!f.has_req) continue; /* restored from disk: nothing to build it from */
    auto e = ops_make(f.req.type, f.label);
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
  ops_save_chain_locked(q);
  if (n) {
    char msg[192];
    snprintf(msg, sizeof msg, fmt, n, n == 1 ? "" : "s");
    ops_set_status(q, OPS_ERROR, "tx chain", msg);
  }
}

/* 1 while the index still holds a retired transaction in a block: its
** change recorded, or (with no change) every input spent; 0 when a
** reorganisation dropped it; -1 when the database cannot be read. */
int still_confirmed(idx_db *d, const ops_flight &f) {
  if (f.has_change) {
    int s = ops_outpoint_state(d, f.txid, f.change_vout);
    return s < 0 ? -1 : s == 0 || s == 1;
  }
  for (int i = 0; i < f.n_ins; i++) {
    int s = ops_outpoint_state(d, f.ins[i].txid, f.ins[i].vout);
    if (s < 0) return -1;
    if (s != 0) return 0;
  }
  return 1;
}

/* Retired transactions on a new tip: those a reorganisation dropped go
** back in flight, ahead of everything sent after them (which may spend
** their change), and are announced again; those buried deep enough are
** forgotten. 0 when the database could not be read. */
int recheck_retired_locked(ops_queue *q, idx_db *d, int64_t tip) {
  std::vector<std::unique_ptr<ops_flight>> back;
  std::deque<std::unique_ptr<ops_flight>> keep;
  int changed = 0;
  for (auto &f : q->retired) {
    f->confirmed_tip = std::min(f->confirmed_tip, tip); /* a record from a longer chain, or a hostile one */
    int s = still_confirmed(d, *f);
    if (s < 0) return 0;
    if (!s) {
      f->confirmed_tip = -1;
      f->sent = 1;
      f->announce_at_start = 1; /* the peers forgot it with its block */
      f->first_seen = 0;
      back.push_back(std::move(f));
      changed = 1;
    } else if (tip - f->confirmed_tip > OPS_RETIRE_DEPTH) {
      changed = 1;
    } else {
      keep.push_back(std::move(f));
    }
  }
  q->retired.swap(keep);
  if (!back.empty()) {
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
      const uint8_t *id = (*it)->txid;
      q->ring.erase(std::remove_if(q->ring.begin(), q->ring.end(),
                                   [&](const std::array<uint8_t, 32> &r) { return memcmp(r.data(), id, 32) == 0; }),
                    q->ring.end());
      q->chain.push_front(std::move(*it));
    }
    /* the chain may stand past its cap for a while: nothing new joins it until it shrinks */
    q->unconfirmed = 0;
    fprintf(stderr, "ops: a reorganisation dropped %zu confirmed tx%s \xe2\x80\x94 announcing again\n", back.size(),
            back.size() == 1 ? "" : "s");
  }
  if (changed) ops_save_chain_locked(q);
  return 1;
}

/* The confirmation and divergence step; 0 when the database could not be read. */
int settle_chain_locked(ops_queue *q, idx_db *d, int64_t tip) {
  /* newest first: a change output the index recorded means that transaction
  ** and every older one are in a block */
  for (size_t i = q->chain.size(); i-- > 0;) {
    const ops_flight &f = *q->chain[i];
    if (!f.has_change) continue;
    int s = ops_outpoint_state(d, f.txid, f.change_vout);
    if (s < 0) return 0;
    if (s == 0 || s == 1) {
      retire_front_locked(q, i + 1, tip);
      return 1;
    }
  }
  while (!q->chain.empty()) {
    const ops_flight &f = *q->chain.front();
    int unspent = 0;
    for (int i = 0; i < f.n_ins; i++) {
      int s = ops_outpoint_state(d, f.ins[i].txid, f.ins[i].vout);
      if (s < 0) return 0;
      unspent += s == 1 || s == 2;
    }
    if (unspent) return 1; /* still valid: it stays in flight and is re-announced */
    if (!f.has_change) {
      retire_front_locked(q, 1, tip);
      continue;
    }
    /* Every input is spent yet our change never appeared: a copy under
    ** another txid confirmed, or an input was really spent elsewhere. */
    std::vector<std::pair<std::array<uint8_t, 32>, int64_t>> mine;
    struct cb_ctx {
      std::vector<std::pair<std::array<uint8_t, 32>, int64_t>> *v;
    } c = {&mine};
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
      const ops_flight &g = *q->chain[i];
      if (!g.has_change) continue;
      for (const auto &m : mine)
        if (m.second == g.change_value && !ours(m.first)) {
          retire_front_locked(q, i + 1, tip);
          requeue_chain_locked(q, 0, "a tx confirmed under a different txid \xe2\x80\x94 rebuilding %d op%s on the "
                                     "confirmed view");
          return 1;
        }
    }
    if (!q->held_diverged) {
      q->held_diverged = 1;
      q->unconfirmed = 2;
      ops_set_status(q, OPS_ERROR, "tx chain",
                 "the tx chain diverged from the chain db \xe2\x80\x94 holding; restart the app if this persists");
    }
    return 1;
  }
  return 1;
}

/* A chain that has not confirmed in 30 minutes holds new transactions and
** says so once. */
void watch_unconfirmed_locked(ops_queue *q, int64_t now) {
  if (q->chain.empty()) return;
  ops_flight &old = *q->chain.front();
  if (!old.first_seen) old.first_seen = now;
  if (now - old.first_seen > 1800 && !q->unconfirmed) {
    q->unconfirmed = 2;
    if (q->st.kind == OPS_IDLE)
      ops_set_status(q, OPS_ERROR, "confirmation",
                 "the tx chain hasn't confirmed in 30 min \xe2\x80\x94 balance may read low until it folds");
  }
}

/* The transaction to announce now: one recorded but perhaps never sent
** (the process died during its broadcast) at once, then one read back at
** start that no peer may still hold, then the oldest every 90 s. */
ops_flight *due_announcement_locked(ops_queue *q, int64_t now) {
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
void reannounce_locked(ops_queue *q, int64_t now) {
  ops_flight *due = due_announcement_locked(q, now);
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
        ops_save_chain_locked(q);
      }
    q->reannounce_on = 0;
  });
}

/* 1 when a name has a transaction in flight, queued or running. */
int name_touched_locked(ops_queue *q, const char *name) {
  for (const auto &f : q->chain)
    if (ops_flight_touches(*f, name)) return 1;
  for (const auto &e : q->queue)
    if (ops_req_touches(e->req, name)) return 1;
  return q->running && ops_req_touches(q->running->req, name);
}

/* Parked claims: done once the name is ours, given up after 30 minutes,
** otherwise tried again on each new tip (the commitment may have folded). */
void poll_claims_locked(ops_queue *q, idx_db *d, int64_t tip, int64_t now, int new_tip) {
  std::vector<std::string> drop;
  for (ops_park &p : q->claims) {
    idx_name_row row;
    int has = idx_db_name_row(d, p.name, &row);
    char label[48];
    snprintf(label, sizeof label, "claim '%s'", p.name);
    if (has && row.owner_type == 0 && memcmp(row.owner, q->h160, 20) == 0 && !name_touched_locked(q, p.name)) {
      drop.push_back(p.name);
      ops_set_status(q, OPS_DONE, label, "");
    } else if (now - p.since > 1800) {
      drop.push_back(p.name);
      ops_set_status(q, OPS_ERROR, label, "the commit hasn't appeared in 30 min \xe2\x80\x94 open claim again to retry");
    } else if (new_tip && p.last_tip != tip && !name_touched_locked(q, p.name) &&
               (int)q->queue.size() < OPS_QUEUE_CAP) {
      p.last_tip = tip;
      auto e = ops_make_named(SWL_CLAIM, "claim '%s'", p.name);
      /* a park whose rent was never known pays one lease quantum */
      e->req.amount = p.rent > 0 ? p.rent : std::max<int64_t>(1, swl_next_rate(d, q->coin, tip));
      ops_requeue_front(q, std::move(e));
    }
  }
  for (const std::string &n : drop) ops_drop_park(q, q->claims, n.c_str());
}

/* One parked settle on a new tip; 1 when its park goes. */
int poll_settle_locked(ops_queue *q, idx_db *d, const ops_park &p, const char *label) {
  idx_name_row row;
  int has = idx_db_name_row(d, p.name, &row);
  if (has && row.st == SM_RESERVED && memcmp(row.buyer, q->h160, 20) == 0) {
    if ((int)q->queue.size() < OPS_QUEUE_CAP) ops_requeue_front(q, ops_make_named(SWL_SETTLE, "settle '%s'", p.name));
    return 0;
  }
  if (has && row.owner_type == 0 && memcmp(row.owner, q->h160, 20) == 0) {
    ops_set_status(q, OPS_DONE, label, "");
    return 1;
  }
  if (has && row.st == SM_LISTED) return 0; /* still listed: the reserve has not folded yet */
  char msg[192];
  if (has && row.st == SM_RESERVED)
    snprintf(msg, sizeof msg, "outbid \xe2\x80\x94 another reserve won '%s'; the deposit is spent", p.name);
  else
    snprintf(msg, sizeof msg, "'%s' is no longer reservable \xe2\x80\x94 the listing ended before the reserve folded",
             p.name);
  ops_set_status(q, OPS_ERROR, label, msg);
  return 1;
}

/* Parked settles: sent once the reserve folded, given up after 30 minutes. */
void poll_settles_locked(ops_queue *q, idx_db *d, int64_t tip, int64_t now, int new_tip) {
  std::vector<std::string> drop;
  for (ops_park &p : q->settles) {
    char label[48];
    snprintf(label, sizeof label, "settle '%s'", p.name);
    if (now - p.since > 1800) {
      drop.push_back(p.name);
      ops_set_status(q, OPS_ERROR, label,
                 "the reserve hasn't folded in 30 min \xe2\x80\x94 if it lands, settle from the Market screen (the "
                 "window is 5 h)");
      continue;
    }
    if (!new_tip || p.last_tip == tip || name_touched_locked(q, p.name)) continue;
    p.last_tip = tip;
    if (poll_settle_locked(q, d, p, label)) drop.push_back(p.name);
  }
  for (const std::string &n : drop) ops_drop_park(q, q->settles, n.c_str());
}

}  // namespace

void ops_park_inflight_commits_locked(ops_queue *q) {
  int64_t now = (int64_t)time(nullptr);
  for (const auto &f : q->chain) {
    uint8_t cm[32];
    /* unconfirmed past a park's 30 minutes: its claim was given up, and said so */
    if (f->first_seen && now - f->first_seen > 1800) continue;
    if (!f->name_label[0] || strcmp(f->name_label, "*") == 0 || !ops_commit_of_raw(f->raw, cm)) continue;
    if (!sm_name_valid(f->name_label, strlen(f->name_label))) continue;
    int parked = 0;
    for (const ops_park &p : q->claims) parked |= strcmp(p.name, f->name_label) == 0;
    if (!parked) ops_add_park(q, 0, f->name_label, 0);
  }
}

void ops_announce_inflight(void) {
  ops_queue *q = ops_q;
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->mu);
  for (const auto &f : q->chain) f->announce_at_start = 1;
}

void ops_poll(int64_t tip, int64_t now) {
  ops_queue *q = ops_q;
  if (!q) return;
  /* another process building on the same files: this tick passes */
  ops_share_hold files(q, 0);
  if (!files.taken) return;
  std::unique_lock<std::mutex> lk(q->mu);
  if (!q->up) return;
  ops_share_sync_locked(q);
  /* a peer's chain past the index: name actions wait until the index gets
  ** there, or ten minutes pass (the peer's word was unproven) */
  if (q->stale_height && (tip + SWL_CATCHUP_LAG >= q->stale_height || now - q->stale_since > 600 || now < q->stale_since))
    q->stale_height = 0;
  if (q->files_dirty) {
    q->files_dirty = 0;
    ops_save_parks_locked(q);
    ops_save_chain_locked(q);
  }
  watch_unconfirmed_locked(q, now);
  ops_db_conn db(q->db);
  if (!db.d) return; /* an unreadable index changes nothing: next tick */
  if (tip != q->last_tip && !q->retired.empty()) {
    if (!recheck_retired_locked(q, db.d, tip)) return;
  }
  if (tip != q->last_tip && !q->chain.empty()) {
    if (!settle_chain_locked(q, db.d, tip)) return;
  }
  reannounce_locked(q, now);
  int new_tip = tip != q->last_tip;
  q->last_tip = tip;
  if (q->first_poll) {
    /* reservations of this wallet that folded while nothing ran */
    q->first_poll = 0;
    sql_owned s(db.d->db, "SELECT name FROM names WHERE buyer=? AND st=3 ORDER BY name LIMIT 408");
    s.blob(1, q->h160, 20);
    while (s.row()) ops_add_park(q, 1, s.col_text(0), 0);
  }
  poll_claims_locked(q, db.d, tip, now, new_tip);
  poll_settles_locked(q, db.d, tip, now, new_tip);
  ops_start_worker_locked(q);
  /* The never-lapse guard runs wherever the queue is polled. It queues
  ** through the public pushes, which take the queue's lock: it runs
  ** outside it, on copies of what it needs (the database handle is this
  ** call's own). */
  std::string coin = q->coin, dbp = q->db;
  uint8_t h160[20];
  memcpy(h160, q->h160, 20);
  int64_t fee = q->fee;
  int caught_up = q->caught_up;
  lk.unlock();
  /* a guard run on an old chain would renew by an old clock and rate */
  if (caught_up) guard_poll(coin.c_str(), dbp.c_str(), db.d, h160, fee, tip, now);
}
