/*
** Zone mesh gossip (see mesh.h).
*/
#include "dns/mesh.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dns/dns_state.h"
#include "dns/sp/crypto.h"
#include "dns/sp/op.h"
#include "dns/sp/wire.h"
#include "core/bytes.h"
#include "core/clock.h"

namespace {

struct ask_state {
  int64_t next = 0; /* not asked again before */
  int64_t backoff = 0;
};

struct peer {
  serve_conn *c = nullptr;
  serve_send_fn send = nullptr;
  int taken = 0;  /* from up to down */
  int active = 0; /* taking part in gossip (a failed send ends it) */
  /* Signature checks this peer may still cost: a bucket of
  ** DNM_VERIFY_PER_SEC refilled on the mesh's clock. Counted per second,
  ** not per pass of the serve loop: a pass ends whenever input arrives,
  ** so a peer that keeps sending would otherwise set its own pace. */
  int64_t verify_tokens = DNM_VERIFY_PER_SEC;
  int64_t verify_at = 0; /* when the bucket was last refilled */
  int bad_sigs = 0;      /* operations whose signatures failed */
  std::deque<std::string> replies;
  std::set<std::string> queued;
  std::map<std::string, ask_state> asked;
  int64_t pruned_at = 0; /* when expired asks were last forgotten */
  size_t sent_tick = 0;
  int held = 0;
  /* A full inventory goes out a page per tick, so a large store never
  ** lands on a peer's send queue in one piece. */
  bool inv_pending = false;
  std::string inv_after;
};

struct hold {
  bytevec op;
  int64_t deadline = 0; /* on the mesh's clock */
  int from = -1;
  uint8_t id[32];
};

}  // namespace

struct dnm_mesh {
  sp_state *store;
  sp_oracle oracle;
  int64_t (*now)(void);
  /* The mesh's own time: readings of `now`, with a step back counted as no
  ** time passing, so that a clock that jumps back (a wall clock handed in)
  ** cannot hold the periodic inventory, the asks or the hold slots. */
  int64_t clock = 0, clock_raw = 0;
  bool clock_set = false;
  peer peers[DNM_PEERS];
  hold holds[DNM_HOLDS];
  int64_t next_inv = 0;
  std::atomic<int> live{0};
};

namespace {

int64_t mesh_now(dnm_mesh *m) {
  int64_t raw = m->now();
  if (!m->clock_set) {
    m->clock = raw;
    m->clock_set = true;
  } else if (raw > m->clock_raw) {
    m->clock += raw - m->clock_raw;
  }
  m->clock_raw = raw;
  return m->clock;
}

int valid_name(const uint8_t *p, size_t n) { return n >= 1 && n <= 32 && sp_name_valid((const char *)p, n); }

/* Whether the operation's signer may sign for its name under the chain's
** owner: the owner's key itself, or the delegate of a certificate for this
** name and scope that the owner's key or script issued. Lookups and hashes
** only: an operation that fails here would be refused by admission anyway,
** after an ECDSA check it need not cost. */
int may_sign(const dnm_mesh *m, const sp_op &o, const char *name) {
  uint8_t owner[20];
  if (!m->oracle.owner || m->oracle.owner(m->oracle.ctx, name, owner) != 1) return 0;
  if (!sp_sig_low_s(o.sig)) return 0;
  if (!o.cert_kind) return sp_key_is_owner(o.signer, 33, owner);
  if ((0x20 & o.cert.scope) == 0) return 0;
  return sp_cert_authority(&o.cert, name, o.name_len, o.signer, o.anchor_height, owner, nullptr);
}

/* Whether the peer's bucket has a check left (refilled first); what an
** admission spends is taken afterwards, all of it (a certificate costs its
** own checks), so a bucket may go below zero until the clock pays it back. */
int may_check(dnm_mesh *m, peer &p) {
  int64_t now = mesh_now(m);
  if (now > p.verify_at) {
    p.verify_tokens = std::min<int64_t>(DNM_VERIFY_PER_SEC, p.verify_tokens + (now - p.verify_at) * DNM_VERIFY_PER_SEC);
    p.verify_at = now;
  }
  return p.verify_tokens > 0;
}

/* Leaves the peer out of the mesh; its slot stays taken until its down. */
void peer_leave(dnm_mesh *m, peer &p) {
  if (!p.active) return;
  p.active = 0;
  m->live.fetch_sub(1);
  p.replies.clear();
  p.queued.clear();
  p.asked.clear();
}

/* Sends or drops the peer: a send that fails means the peer is gone or
** too slow to take what it asked for. */
int peer_send(dnm_mesh *m, int slot, const char *cmd, const bytevec &b) {
  peer &p = m->peers[slot];
  if (!p.active) return 0;
  if (p.send(p.c, cmd, b.data(), b.size())) {
    p.sent_tick += b.size() + 24;
    return 1;
  }
  peer_leave(m, p); /* the slot stays taken until the down; what it remembered goes now */
  return 0;
}

struct inv_builder {
  dnm_mesh *m;
  int target; /* -1: every active peer */
  bytevec body;
  int count = 0;
};

void inv_flush(inv_builder *b) {
  if (!b->count) return;
  bytevec msg;
  vec_cs(&msg, (uint64_t)b->count);
  vec_bytes(&msg, b->body.data(), b->body.size());
  for (int i = 0; i < DNM_PEERS; i++)
    if ((b->target < 0 || b->target == i) && b->m->peers[i].active) peer_send(b->m, i, "dnzinv", msg);
  b->body.clear();
  b->count = 0;
}

void inv_add(inv_builder *b, const char *name) {
  size_t n = strlen(name);
  if (n < 1 || n > 32) return;
  uint8_t d[32];
  dns_state_digest(b->m->store, name, d);
  vec_u8(&b->body, (uint8_t)n);
  vec_bytes(&b->body, name, n);
  vec_bytes(&b->body, d, 32);
  if (++b->count >= DNM_INV_BATCH) inv_flush(b);
}

/* Starts a full inventory (all names, ascending) to one peer or all. */
void full_inventory(dnm_mesh *m, int target) {
  for (int i = 0; i < DNM_PEERS; i++)
    if ((target < 0 || target == i) && m->peers[i].active) {
      m->peers[i].inv_pending = true;
      m->peers[i].inv_after.clear();
    }
}

/* The next page of each pending full inventory. */
void inventory_pages(dnm_mesh *m) {
  for (int i = 0; i < DNM_PEERS; i++) {
    peer &p = m->peers[i];
    if (!p.active || !p.inv_pending) continue;
    struct page {
      inv_builder b;
      std::string last;
    } pg{{m, i, {}, 0}, {}};
    int n = sp_state_names_page(m->store, p.inv_after.empty() ? nullptr : p.inv_after.c_str(), DNM_INV_PAGE,
                                [](void *u, const char *name) {
                                  page *g = (page *)u;
                                  inv_add(&g->b, name);
                                  g->last = name;
                                  return 1;
                                },
                                &pg);
    inv_flush(&pg.b);
    p.inv_after = pg.last;
    if (n < DNM_INV_PAGE) p.inv_pending = false;
  }
}

/* The reply to "dnzget": clear first, then the rows in key order, within
** the byte bound. */
bytevec build_dat(dnm_mesh *m, const char *name) {
  struct acc {
    bytevec ops;
    int count = 0;
    bool full = false;
  } a;
  auto add = [](acc *x, const uint8_t *op, size_t len) {
    if (x->full) return;
    bytevec one;
    vec_sized(&one, op, len);
    if (x->ops.size() + one.size() > DNM_DAT_BYTES) {
      x->full = true;
      return;
    }
    vec_bytes(&x->ops, one.data(), one.size());
    x->count++;
  };
  uint8_t *blob = nullptr;
  size_t bl = 0;
  if (sp_state_clear_get(m->store, name, &blob, &bl) == 1 && blob) add(&a, blob, bl);
  free(blob);
  struct ctx {
    acc *a;
    void (*add)(acc *, const uint8_t *, size_t);
  } c{&a, add};
  sp_state_iter(m->store, name, [](void *u, const uint8_t *, size_t, int, int64_t, const uint8_t *b, size_t n) {
    ctx *k = (ctx *)u;
    k->add(k->a, b, n);
    return k->a->full ? 0 : 1;
  }, &c);
  bytevec msg;
  size_t n = strlen(name);
  vec_u8(&msg, (uint8_t)n);
  vec_bytes(&msg, name, n);
  vec_cs(&msg, (uint64_t)a.count);
  vec_bytes(&msg, a.ops.data(), a.ops.size());
  return msg;
}

/* Room for one more name in the peer's asks: back-offs that have run out
** are forgotten first (they only restart at the minimum). 0 when full. */
int ask_room(peer &p, int64_t now) {
  if (p.asked.size() < DNM_ASKED_MAX) return 1;
  if (p.pruned_at == now) return 0; /* once a second: a flood of names costs no scan each */
  p.pruned_at = now;
  for (auto it = p.asked.begin(); it != p.asked.end();)
    it = it->second.next <= now ? p.asked.erase(it) : std::next(it);
  return p.asked.size() < DNM_ASKED_MAX;
}

void ask(dnm_mesh *m, int slot, const std::string &name) {
  peer &p = m->peers[slot];
  int64_t now = mesh_now(m);
  if (!p.asked.count(name) && !ask_room(p, now)) return; /* the next inventory brings it again */
  ask_state &s = p.asked[name];
  if (now < s.next) return; /* asked recently and still different: wait */
  s.backoff = s.backoff ? std::min<int64_t>(s.backoff * 2, DNM_ASK_BACKOFF_MAX) : (int64_t)DNM_ASK_BACKOFF_MIN;
  s.next = now + s.backoff;
  bytevec msg;
  vec_u8(&msg, (uint8_t)name.size());
  vec_bytes(&msg, name.data(), name.size());
  peer_send(m, slot, "dnzget", msg);
}

void on_inv(dnm_mesh *m, int slot, const uint8_t *p, size_t len) {
  cur c = cur_make(p, len);
  uint64_t count = cur_varint(&c);
  if (c.err || count < 1 || count > DNM_INV_MAX) return;
  for (uint64_t i = 0; i < count && cur_left(&c); i++) {
    uint8_t n = cur_u8(&c);
    if (c.err || n < 1 || n > 32 || cur_left(&c) < (size_t)n + 32) return;
    const uint8_t *name = cur_bytes(&c, n), *digest = cur_bytes(&c, 32);
    if (!valid_name(name, n)) continue;
    std::string s((const char *)name, n);
    /* Nothing of a name the chain does not give anyone can be admitted:
    ** asking would only let a peer fill our memory with names. */
    uint8_t owner[20];
    if (!m->oracle.owner || m->oracle.owner(m->oracle.ctx, s.c_str(), owner) != 1) continue;
    uint8_t mine[32];
    dns_state_digest(m->store, s.c_str(), mine);
    if (memcmp(mine, digest, 32) == 0) {
      m->peers[slot].asked.erase(s); /* equal now: the back-off starts over */
      continue;
    }
    ask(m, slot, s);
  }
}

void on_get(dnm_mesh *m, int slot, const uint8_t *p, size_t len) {
  if (len < 2 || p[0] < 1 || p[0] > 32 || (size_t)p[0] >= len) return;
  if (!valid_name(p + 1, p[0])) return;
  peer &pr = m->peers[slot];
  std::string s((const char *)p + 1, p[0]);
  if (pr.queued.count(s) || pr.replies.size() >= DNM_REPLY_QUEUE) return; /* asked twice: one reply */
  pr.queued.insert(s);
  pr.replies.push_back(s);
}

int hold_op(dnm_mesh *m, int slot, const uint8_t *op, size_t len, const sp_op *parsed) {
  int64_t tip = m->oracle.tip ? m->oracle.tip(m->oracle.ctx) : 0;
  if ((int64_t)parsed->anchor_height > tip + DNM_HOLD_MARGIN) return 0;
  if (m->peers[slot].held >= DNM_HOLD_PER_PEER) return 0;
  int free_slot = -1;
  for (int i = 0; i < DNM_HOLDS; i++) {
    if (!m->holds[i].op.empty() && memcmp(m->holds[i].id, parsed->id, 32) == 0) return 0;
    if (m->holds[i].op.empty() && free_slot < 0) free_slot = i;
  }
  if (free_slot < 0) return 0;
  hold &h = m->holds[free_slot];
  h.op.assign(op, op + len);
  h.deadline = mesh_now(m) + DNM_HOLD_SECS;
  h.from = slot;
  memcpy(h.id, parsed->id, 32);
  m->peers[slot].held++;
  return 1;
}

void hold_free(dnm_mesh *m, hold &h) {
  if (h.from >= 0 && m->peers[h.from].held > 0) m->peers[h.from].held--;
  h.op.clear();
  h.from = -1;
}

void on_dat(dnm_mesh *m, int slot, const uint8_t *p, size_t len) {
  cur c = cur_make(p, len);
  uint8_t n = cur_u8(&c);
  if (c.err || n < 1 || n > 32 || cur_left(&c) < n) return;
  const uint8_t *nm = cur_bytes(&c, n);
  if (!valid_name(nm, n)) return;
  std::string name((const char *)nm, n);
  uint64_t count = cur_varint(&c);
  if (c.err || count > DNM_DAT_OPS_MAX) return;
  int changed = 0, cut = 0;
  peer &pr = m->peers[slot];
  std::set<std::string> seen; /* ids already taken from this message */
  for (uint64_t i = 0; i < count; i++) {
    uint64_t l = cur_varint(&c);
    if (c.err || l < 1 || l > SP_OP_MAX || cur_left(&c) < l) break;
    const uint8_t *op = cur_bytes(&c, l);
    sp_op o;
    if (!sp_state_op_parse(op, l, &o) || o.name_len != n || memcmp(o.name, nm, n) != 0) continue;
    if (!seen.insert(std::string((const char *)o.id, 32)).second) continue;
    if (!may_sign(m, o, name.c_str())) continue; /* refused, and no check spent on it */
    if (!may_check(m, pr)) {
      cut = 1;
      break;
    }
    char err[128];
    uint64_t before = sp_verify_count();
    int rc = sp_state_admit(m->store, &m->oracle, SP_BUDGET, 0x20, op, l, err, sizeof err);
    pr.verify_tokens -= (int64_t)(sp_verify_count() - before);
    if (rc == 1) changed = 1;
    else if (rc == -2) hold_op(m, slot, op, l, &o);
    else if (rc == 0 && (!strcmp(err, "signature invalid") || !strcmp(err, "delegation cert invalid")) &&
             ++pr.bad_sigs >= DNM_BAD_SIGS) {
      /* Nothing an honest node holds fails its signature: this peer makes
      ** its operations up. */
      peer_leave(m, pr);
      return;
    }
  }
  if (cut && !changed) return; /* the rest comes with a later ask */
  if (changed) {
    m->peers[slot].asked.erase(name);
    dnm_announce(m, name.c_str());
  } else {
    inv_builder b{m, slot, {}, 0};
    inv_add(&b, name.c_str());
    inv_flush(&b);
  }
}

void hold_service(dnm_mesh *m) {
  int64_t now = mesh_now(m);
  for (hold &h : m->holds) {
    if (h.op.empty()) continue;
    if (now >= h.deadline) {
      hold_free(m, h);
      continue;
    }
    /* Still above the tip: admission would check the signature only to
    ** answer that again. */
    sp_op o;
    uint8_t hash[32];
    if (m->oracle.header && sp_state_op_parse(h.op.data(), h.op.size(), &o) &&
        m->oracle.header(m->oracle.ctx, o.anchor_height, hash) == 0)
      continue;
    char err[128];
    int rc = sp_state_admit(m->store, &m->oracle, SP_BUDGET, 0x20, h.op.data(), h.op.size(), err, sizeof err);
    if (rc == -2) continue;
    if (rc == 1 && sp_state_op_parse(h.op.data(), h.op.size(), &o))
      dnm_announce(m, std::string((const char *)o.name, o.name_len).c_str());
    hold_free(m, h);
  }
}

/* Replies go out a few per tick per peer within a byte budget, so one
** greedy peer cannot hold the serve loop's thread. */
void send_replies(dnm_mesh *m) {
  for (int i = 0; i < DNM_PEERS; i++) {
    peer &p = m->peers[i];
    for (int k = 0; k < DNM_REPLIES_PER_TICK && p.active && !p.replies.empty() && p.sent_tick < DNM_TICK_BYTES; k++) {
      std::string name = p.replies.front();
      p.replies.pop_front();
      p.queued.erase(name);
      peer_send(m, i, "dnzdat", build_dat(m, name.c_str()));
    }
    p.sent_tick = 0;
  }
}

}  // namespace

dnm_mesh *dnm_new(sp_state *store, const sp_oracle *oracle, int64_t (*now)(void)) {
  dnm_mesh *m = new dnm_mesh;
  m->store = store;
  m->oracle = *oracle;
  m->now = now ? now : clock_mono_s;
  return m;
}

void dnm_free(dnm_mesh *m) { delete m; }

uint64_t dnm_up(void *ctx, serve_conn *c, serve_send_fn send) {
  dnm_mesh *m = (dnm_mesh *)ctx;
  for (int i = 0; i < DNM_PEERS; i++) {
    peer &p = m->peers[i];
    if (p.taken) continue;
    p = peer();
    p.c = c;
    p.send = send;
    p.taken = 1;
    p.active = 1;
    m->live.fetch_add(1);
    full_inventory(m, i);
    inventory_pages(m); /* the first page at once */
    return (uint64_t)i + 1;
  }
  return 0;
}

void dnm_down(void *ctx, uint64_t link) {
  dnm_mesh *m = (dnm_mesh *)ctx;
  if (link < 1 || link > DNM_PEERS) return;
  peer &p = m->peers[link - 1];
  if (p.active) m->live.fetch_sub(1);
  p.active = 0;
  for (hold &h : m->holds)
    if (h.from == (int)link - 1) h.from = -1;
  p = peer();
}

int dnm_msg(void *ctx, uint64_t link, const char *cmd, const uint8_t *payload, size_t len) {
  dnm_mesh *m = (dnm_mesh *)ctx;
  if (link < 1 || link > DNM_PEERS) return 1;
  peer &p = m->peers[link - 1];
  if (!p.active) return p.bad_sigs < DNM_BAD_SIGS;
  int slot = (int)link - 1;
  if (!strcmp(cmd, "zinv")) on_inv(m, slot, payload, len);
  else if (!strcmp(cmd, "zget")) on_get(m, slot, payload, len);
  else if (!strcmp(cmd, "zdat")) on_dat(m, slot, payload, len);
  return p.bad_sigs < DNM_BAD_SIGS;
}

void dnm_tick(void *ctx) {
  dnm_mesh *m = (dnm_mesh *)ctx;
  hold_service(m);
  send_replies(m);
  inventory_pages(m);
  int64_t now = mesh_now(m);
  if (!m->next_inv) m->next_inv = now + DNM_INV_EVERY;
  if (now >= m->next_inv) {
    m->next_inv = now + DNM_INV_EVERY;
    full_inventory(m, -1);
  }
}

serve_hooks dnm_hooks(dnm_mesh *m) { return serve_hooks{dnm_up, dnm_msg, dnm_down, dnm_tick, m}; }

void dnm_announce(dnm_mesh *m, const char *name) {
  inv_builder b{m, -1, {}, 0};
  inv_add(&b, name);
  inv_flush(&b);
}

int dnm_peers(const dnm_mesh *m) {
  int n = 0;
  for (const peer &p : m->peers) n += p.active;
  return n;
}

int dnm_live(const dnm_mesh *m) { return m->live.load(); }

int dnm_held(const dnm_mesh *m) {
  int n = 0;
  for (const hold &h : m->holds) n += !h.op.empty();
  return n;
}

int dnm_parse_inv(const uint8_t *p, size_t len, int *entries) {
  cur c = cur_make(p, len);
  uint64_t count = cur_varint(&c);
  *entries = 0;
  if (c.err || count < 1 || count > DNM_INV_MAX) return 0;
  for (uint64_t i = 0; i < count && cur_left(&c); i++) {
    uint8_t n = cur_u8(&c);
    if (c.err || n < 1 || n > 32 || cur_left(&c) < (size_t)n + 32) return 0;
    cur_skip(&c, (uint64_t)n + 32);
    ++*entries;
  }
  return 1;
}

int dnm_parse_dat(const uint8_t *p, size_t len, char name[33], int *ops) {
  cur c = cur_make(p, len);
  *ops = 0;
  uint8_t n = cur_u8(&c);
  if (c.err || n < 1 || n > 32 || cur_left(&c) < n) return 0;
  memcpy(name, cur_bytes(&c, n), n);
  name[n] = 0;
  uint64_t count = cur_varint(&c);
  if (c.err || count > DNM_DAT_OPS_MAX) return 0;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t l = cur_varint(&c);
    if (c.err || l < 1 || l > SP_OP_MAX || cur_left(&c) < l) return 0;
    sp_op o;
    const uint8_t *op = cur_bytes(&c, l);
    if (sp_state_op_parse(op, l, &o)) ++*ops;
  }
  return 1;
}
