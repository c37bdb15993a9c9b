/*
** Wallet transactions: request checks, outputs, coin selection, signing,
** the self-check and the broadcast to one watched peer.
**
** Everything that leaves here has been decoded again by the fold's own
** decoder, attributed input by input, balanced to the koinu and passed
** through the node's own relay policy: a transaction the network or the
** fold would refuse is refused here, with a reason, before it costs coins.
*/
#include "wallet/wallet.h"

#include <fcntl.h>
#include <secp256k1.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "indexer/base58.h"
#include "indexer/bytes.h"
#include "indexer/chain.h"
#include "indexer/coins.h"
#include "indexer/db.h"
#include "indexer/mempool.h"
#include "indexer/net.h"
#include "indexer/reason.h"
#include "indexer/secp_shim.h"
#include "indexer/serve.h"
#include "indexer/sha256.h"
#include "indexer/sql.h"
#include "indexer/win_compat.h"
#include "names/attrib.h"
#include "names/oracle.h"
#include "names/state.h"

namespace {

/* The relay policy carries payloads of TXCHECK_MAX_CARRIER bytes: with
** PUSHDATA1 that is an OP_RETURN script of this many bytes. */
const int RELAY_CARRIER_SCRIPT = TXCHECK_MAX_CARRIER + 3;
int g_carrier_size = 83;

const int64_t DEADLINE_MS = 20000, HANDSHAKE_MS = 8000, READ_MS = 4000;
const uint64_t VERSION_NONCE = 0xe0c1a28364452607ull;

void fail(swl_out *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(swl_out *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(out->msg, sizeof out->msg, fmt, ap);
  va_end(ap);
  out->status = SWL_FAILED;
}

const wallet_coin_params *coin_of(const char *code) {
  for (const wallet_coin_params &c : WCOINS)
    if (strcmp(c.code, code) == 0) return &c;
  return nullptr;
}

void amt_text(int64_t v, char *out, size_t cap) {
  snprintf(out, cap, "%lld.%08lld", (long long)(v / SWL_COIN), (long long)(v % SWL_COIN));
}

void p2pkh_script(const uint8_t h160[20], bytevec *s) {
  const uint8_t head[3] = {0x76, 0xa9, 0x14}, tail[2] = {0x88, 0xac};
  vec_bytes(s, head, 3);
  vec_bytes(s, h160, 20);
  vec_bytes(s, tail, 2);
}

/* OP_RETURN with one push of the payload in its smallest form. */
size_t carrier_script(const uint8_t *payload, size_t n, uint8_t *out) {
  size_t k = 0;
  out[k++] = 0x6a;
  if (n <= 75) {
    out[k++] = (uint8_t)n;
  } else if (n <= 255) {
    out[k++] = 0x4c;
    out[k++] = (uint8_t)n;
  } else {
    out[k++] = 0x4d;
    out[k++] = (uint8_t)(n & 0xff);
    out[k++] = (uint8_t)(n >> 8);
  }
  memcpy(out + k, payload, n);
  return k + n;
}

/* The action as an output; 0 when it cannot be encoded within the wallet's carrier size. */
int action_output(const sm_action *a, uint64_t value, swl_txout *o) {
  static thread_local uint8_t payload[SM_PAYLOAD_MAX];
  size_t n = sm_encode_action(a, payload);
  if (n == 0 || (int)n > swl_payload_max()) return 0;
  o->value = (int64_t)value;
  o->script_len = carrier_script(payload, n, o->script);
  return 1;
}

void pay_output(const uint8_t h160[20], int64_t value, swl_txout *o) {
  bytevec s;
  p2pkh_script(h160, &s);
  memcpy(o->script, s.data(), s.size());
  o->script_len = s.size();
  o->value = value;
}

void action_init(sm_action *a, int op, const char *name) {
  memset(a, 0, sizeof *a);
  a->op = (uint8_t)op;
  if (name) {
    size_t n = strlen(name);
    if (n > SM_NAME_MAX) n = SM_NAME_MAX;
    memcpy(a->name, name, n);
    a->name_len = (uint8_t)n;
  }
}

/* ---- Coin candidates and selection ---------------------------------------- */

typedef swl_coin coin;

struct cand_ctx {
  std::vector<coin> list;
  int64_t full = -1; /* read only when a shortfall must name it */
  const swl_req *req;
  const swl_ctx *w = nullptr;
  int64_t tip = 0;
};

int pending_spent(const swl_req *r, const uint8_t txid[32], uint32_t vout) {
  for (int i = 0; i < r->n_pending_spends && i < SWL_MAX_PENDING_SPENDS; i++)
    if (r->pending_spends[i].vout == vout && memcmp(r->pending_spends[i].txid, txid, 32) == 0) return 1;
  return 0;
}

void add_candidate(void *ctx, const uint8_t txid[32], uint32_t vout, int64_t value, int64_t) {
  cand_ctx *c = (cand_ctx *)ctx;
  if (value < 0 || pending_spent(c->req, txid, vout)) return;
  if ((int)c->list.size() < SWL_MAX_CANDIDATES) {
    coin k;
    memcpy(k.at.txid, txid, 32);
    k.at.vout = vout;
    k.value = value;
    memcpy(k.owner, c->w->h160, 20);
    c->list.push_back(k);
  }
}

/* The value of one of the wallet's unspent outputs, for the full balance. */
/*
** The index database, opened once per thread and kept between operations:
** opening it (schema checks and migrations) costs more than everything one
** build reads, and a build reads it several times. Each use checks that the
** path still names the same file (device, inode and change time: a new file
** may get a freed inode number), so a database replaced under the same path
** is opened afresh. Nothing here writes, and no statement outlives its
** call, so the kept connection always reads the newest committed state.
*/
struct cached_db {
  std::string path;
  struct stat id = {};
  idx_db *d = nullptr;
  ~cached_db() {
    if (d) idx_db_close(d);
  }
};
thread_local cached_db g_db;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/*
** Within one operation the file is checked once, and every check and the
** coin selection read one snapshot (a single read transaction): the name
** rows, the commitment and the unspent outputs agree with each other even
** while the node commits blocks. The snapshot ends before the broadcast,
** which may wait on the network for seconds.
*/
enum { OP_NONE = 0, OP_READING = 1, OP_SENDING = 2 };
thread_local int g_db_op = OP_NONE, g_db_checked = 0, g_db_snap = 0;

void wallet_db_end_snapshot() {
  if (g_db_snap && g_db.d) sqlite3_exec(g_db.d->db, "COMMIT", nullptr, nullptr, nullptr);
  g_db_snap = 0;
  if (g_db_op == OP_READING) g_db_op = OP_SENDING;
}

struct db_op_scope {
  db_op_scope() { g_db_op = OP_READING, g_db_checked = 0, g_db_snap = 0; }
  ~db_op_scope() {
    wallet_db_end_snapshot();
    g_db_op = OP_NONE, g_db_checked = 0;
  }
};

idx_db *open_checked(const char *path);

idx_db *wallet_db(const char *path) {
  idx_db *d = open_checked(path);
  if (d && g_db_op == OP_READING && !g_db_snap && sqlite3_exec(d->db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK)
    g_db_snap = 1;
  return d;
}

idx_db *open_checked(const char *path) {
  struct stat st;
  if (g_db.d && g_db.path == path && g_db_op != OP_NONE && g_db_checked) return g_db.d;
  g_db_checked = g_db_op != OP_NONE;
  if (g_db.d && g_db.path == path && stat(path, &st) == 0 && same_file(st, g_db.id)) return g_db.d;
  if (g_db.d) idx_db_close(g_db.d);
  g_db_snap = 0;
  g_db.d = idx_db_open(path);
  g_db.path = path;
  memset(&g_db.id, 0, sizeof g_db.id);
  if (g_db.d && stat(path, &st) == 0) g_db.id = st;
  return g_db.d;
}

int outpoint_value(idx_db *d, const swl_ctx *w, const swl_outpoint *o, int64_t *v) {
  int found = 0;
  {
    sql_owned q(d->db, "SELECT value FROM utxos WHERE txid=? AND vout=? AND h160=? AND spent_height IS NULL");
    q.blob(1, o->txid, 32).i64(2, o->vout).blob(3, w->h160, 20);
    if (q.row()) {
      *v = q.col_i64(0);
      found = 1;
    }
  }
  return found;
}

int load_candidates(const swl_ctx *w, const swl_req *req, cand_ctx *c, swl_out *out) {
  c->req = req;
  idx_db *d = wallet_db(req->db_path);
  if (!d) {
    fprintf(stderr, "cannot open db %s\n", req->db_path);
    fail(out, "cannot open the chain db");
    return 0;
  }
  int64_t tip = 0;
  uint8_t hash[32];
  idx_db_load_sync(d, &tip, hash);
  c->w = w;
  /* Only the 64 largest are ever candidates: read no more than that plus
  ** what pending spends may remove, however many outputs the wallet has. */
  int n = idx_db_utxos_spendable(d, w->h160, tip, SWL_MAX_CANDIDATES + req->n_pending_spends, add_candidate, c);
  if (n < 0) {
    fail(out, "cannot read the chain db");
    return 0;
  }
  c->tip = tip;
  c->w = w;
  if (req->has_pending_out && req->pending_value > 0 &&
      !pending_spent(req, req->pending_out.txid, req->pending_out.vout)) {
    coin k;
    memcpy(k.at.txid, req->pending_out.txid, 32);
    k.at.vout = req->pending_out.vout;
    k.value = req->pending_value;
    memcpy(k.owner, req->pending_owner, 20);
    if ((int)c->list.size() == SWL_MAX_CANDIDATES) c->list.pop_back();
    c->list.insert(c->list.begin(), k);
  }
  return 1;
}


/* The full spendable balance: every unspent output less what pending
** transactions spend, plus the pending output; -1 when unreadable. */
int64_t full_balance(cand_ctx *c) {
  if (c->full >= 0) return c->full;
  const swl_req *req = c->req;
  idx_db *d = wallet_db(req->db_path);
  if (!d) return -1;
  int64_t full = 0;
  int ok = idx_db_utxos_spendable_sum(d, c->w->h160, c->tip, &full);
  for (int i = 0; ok && i < req->n_pending_spends && i < SWL_MAX_PENDING_SPENDS; i++) {
    int64_t v = 0;
    if (outpoint_value(d, c->w, &req->pending_spends[i], &v)) full -= std::min(v, full);
  }
  if (!ok) return -1;
  if (req->has_pending_out && req->pending_value > 0 && req->pending_value <= INT64_MAX - full)
    full += req->pending_value;
  return c->full = full;
}

/* Picks inputs; *extra receives what goes to the fee beyond req->fee. */
int select_coins(const swl_req *req, cand_ctx *c, int64_t amount, std::vector<coin> *picked, int64_t *sum,
                 int64_t *change, int64_t *extra, swl_out *out) {
  int buffer = !req->sweep;
  if (amount > INT64_MAX - req->fee - SWL_CHANGE_BUFFER) {
    fail(out, "amount out of range");
    return 0;
  }
  int64_t need = amount + req->fee, target = need + (buffer ? SWL_CHANGE_BUFFER : 0);
  *sum = 0;
  picked->clear();
  for (const coin &k : c->list) {
    if ((int)picked->size() == SWL_MAX_INPUTS) break;
    if (!req->sweep && *sum >= target) break;
    picked->push_back(k);
    *sum += k.value;
  }
  if (*sum >= target) {
    int64_t rest = *sum - need;
    if (req->sweep) {
      /* the recipient's output grows to the sum less the fee */
      *change = 0;
      *extra = 0;
    } else if (rest >= SWL_CHANGE_BUFFER || rest >= SWL_DUST) {
      *change = rest;
      *extra = 0;
    } else {
      *change = 0;
      *extra = rest;
    }
    return 1;
  }
  int64_t full = full_balance(c);
  if (full < 0) {
    fail(out, "cannot read the chain db");
    return 0;
  }
  char need_s[40], have_s[40], full_s[40];
  amt_text(target, need_s, sizeof need_s);
  amt_text(*sum, have_s, sizeof have_s);
  amt_text(full, full_s, sizeof full_s);
  const char *incl = buffer ? " (incl. the 0.01 change buffer)" : "";
  if (c->list.size() <= SWL_MAX_INPUTS || *sum >= full)
    fail(out, "insufficient spendable balance \xe2\x80\x94 need %s%s, have %s", need_s, incl, have_s);
  else
    fail(out,
         "insufficient spendable balance \xe2\x80\x94 need %s%s, have %s reachable (one tx spends at most %d inputs; "
         "your full balance is %s \xe2\x80\x94 consolidate first)",
         need_s, incl, have_s, SWL_MAX_INPUTS, full_s);
  return 0;
}

/* ---- Serialisation and signing --------------------------------------------- */

struct built_out {
  int64_t value;
  bytevec script;
};

void serialise(const std::vector<coin> &ins, const std::vector<bytevec> &scripts, const std::vector<built_out> &outs,
               bytevec *b) {
  vec_le32(b, 1);
  vec_cs(b, ins.size());
  for (size_t i = 0; i < ins.size(); i++) {
    vec_bytes(b, ins[i].at.txid, 32);
    vec_le32(b, ins[i].at.vout);
    vec_sized(b, scripts[i].data(), scripts[i].size());
    vec_le32(b, 0xffffffffu);
  }
  vec_cs(b, outs.size());
  for (const built_out &o : outs) {
    vec_le64(b, (uint64_t)o.value);
    vec_sized(b, o.script.data(), o.script.size());
  }
  vec_le32(b, 0);
}

int sign_inputs(const swl_ctx *w, const std::vector<coin> &ins, const std::vector<built_out> &outs, bytevec *raw) {
  bytevec code;
  p2pkh_script(w->h160, &code);
  std::vector<bytevec> scripts(ins.size());
  for (size_t i = 0; i < ins.size(); i++) {
    std::vector<bytevec> pre_scripts(ins.size());
    pre_scripts[i] = code;
    bytevec pre;
    serialise(ins, pre_scripts, outs, &pre);
    vec_le32(&pre, 1); /* SIGHASH_ALL */
    uint8_t digest[32];
    idx_sha256d(pre.data(), pre.size(), digest);
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_sign(secp_sign_ctx(), &sig, digest, w->privkey, secp256k1_nonce_function_rfc6979, nullptr))
      return 0;
    uint8_t der[80];
    size_t der_len = sizeof der - 1;
    if (!secp256k1_ecdsa_signature_serialize_der(secp_sign_ctx(), der, &der_len, &sig)) return 0;
    der[der_len++] = 0x01;
    vec_u8(&scripts[i], (uint8_t)der_len);
    vec_bytes(&scripts[i], der, der_len);
    vec_u8(&scripts[i], 33);
    vec_bytes(&scripts[i], w->pubkey, 33);
  }
  raw->clear();
  serialise(ins, scripts, outs, raw);
  return 1;
}

/* Every input is signed by this wallet's key, as the fold will judge it. */
int inputs_ours(const swl_ctx *w, const uint8_t *raw, size_t len, size_t n_in) {
  for (size_t i = 0; i < n_in; i++) {
    idx_attrib a;
    if (idx_attribute(raw, len, (uint32_t)i, &a) != IDX_ATTRIB_OK || a.owner_type != 0 ||
        memcmp(a.hash160, w->h160, 20) != 0)
      return 0;
  }
  return 1;
}

/* ---- Database reads ------------------------------------------------------ */

/* The thread's kept connection (see wallet_db); nothing to close. */
struct db_handle {
  idx_db *d = nullptr;
  explicit db_handle(const char *path) { d = wallet_db(path); }
};

/* The row lookup every market and name check starts with. */
int row_lookup(const swl_req *req, const char *name, idx_name_row *row, swl_out *out) {
  db_handle h(req->db_path);
  if (!h.d) {
    fprintf(stderr, "cannot open db %s\n", req->db_path);
  } else if (idx_db_name_row(h.d, name, row)) {
    return 1;
  } else {
    fprintf(stderr, "'%s' not in the names projection (unowned, or re-run `lumanet-indexer sync`)\n", name);
  }
  fail(out, "'%s' is not in the names projection \xe2\x80\x94 sync first", name);
  return 0;
}

int name_ok(const char *name) { return sm_name_valid(name, strlen(name)); }

int owner_checks(const swl_ctx *w, const idx_name_row *row, const char *name, int strict, swl_out *out) {
  if (row->owner_type != 0 || memcmp(row->owner, w->h160, 20) != 0) {
    fail(out, "this wallet does not own '%s'", name);
    return 0;
  }
  if (strict && row->st != SM_OWNED) {
    fail(out, "'%s' is movement-locked \xe2\x80\x94 only renew works right now", name);
    return 0;
  }
  return 1;
}

/* ---- The commit sidecar ------------------------------------------------------ */

std::string sidecar_path(const swl_ctx *w) { return std::string(w->key_path) + ".commits"; }

int sidecar_salt(const swl_ctx *w, const char *name, uint8_t salt[32]) {
  FILE *f = fopen(sidecar_path(w).c_str(), "r");
  if (!f) return 0;
  char prefix[SWL_NAME_CAP + 16];
  snprintf(prefix, sizeof prefix, "name=%s salt=", name);
  size_t pl = strlen(prefix);
  char line[512];
  int found = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, prefix, pl) != 0 || strlen(line) < pl + 64) continue;
    uint8_t s[32];
    char hex[65];
    memcpy(hex, line + pl, 64);
    hex[64] = 0;
    size_t n = 0;
    if (idx_hex_to_bytes(hex, s, 32, &n) && n == 32) {
      memcpy(salt, s, 32);
      found = 1;
    }
  }
  fclose(f);
  return found;
}

void commitment_of(const uint8_t salt[32], const char *name, const uint8_t h160[20], uint8_t out[32]) {
  bytevec b;
  vec_bytes(&b, salt, 32);
  vec_bytes(&b, name, strlen(name));
  vec_bytes(&b, h160, 20);
  sha256(b.data(), b.size(), out);
}

/* ---- The operations ------------------------------------------------------ */

int64_t tip_time_of(const swl_req *req) { return db_tip_mtp(req->db_path); }

/* The rent must buy at least a day at the rate of the next block: the fold
** keeps a smaller rent and grants nothing for it. An unreadable index skips
** the check (the fold's rate is then unknown). */
int rent_buys_a_day(const swl_req *req, swl_out *out) {
  db_handle h(req->db_path);
  int64_t tip = 0;
  uint8_t hash[32];
  const idx_coin *c = idx_coin_find(req->key.coin);
  if (!h.d || !c || !idx_db_load_sync(h.d, &tip, hash)) return 1;
  rent_oracle_ptr o(oracle_new());
  oracle_set_subsidy(o.get(), (uint64_t)idx_db_get_subsidy(h.d, c->subsidy));
  idx_db_oracle_warm(h.d, o.get());
  int64_t now = 0, rate = 0;
  oracle_for_height(o.get(), tip + 1, &now, &rate);
  /* the fold's lease arithmetic: value * quantum must reach rate * a day */
  if (rate > 0 && (unsigned __int128)(uint64_t)req->amount * SM_QUANTUM < (unsigned __int128)(uint64_t)rate * SM_DAY) {
    char r[40];
    amt_text(req->amount, r, sizeof r);
    fail(out, "a rent of %s buys less than a day at the current rate \xe2\x80\x94 the fold would keep it for nothing", r);
    return 0;
  }
  return 1;
}

/* Actions folded below the activation height are dropped: refuse them
** while the next block is below it. */
int activated(const swl_req *req, swl_out *out) {
  db_handle h(req->db_path);
  int64_t tip = 0;
  uint8_t hash[32];
  const idx_coin *c = idx_coin_find(req->key.coin);
  if (!h.d || !c || !idx_db_load_sync(h.d, &tip, hash)) return 1;
  int64_t act = idx_db_get_activation(h.d, c->activation);
  if (tip + 1 < act) {
    fail(out, "names activate at height %lld \xe2\x80\x94 the next block (%lld) would drop this action", (long long)act,
         (long long)(tip + 1));
    return 0;
  }
  return 1;
}

int do_claim(swl_ctx *w, const swl_req *req, swl_out *out) {
  if (!name_ok(req->name)) {
    fail(out, "names are a-z 0-9 - and at most 32 bytes");
    return 0;
  }
  if (req->amount < 1) {
    fail(out, "rent must be at least 1 koinu");
    return 0;
  }
  if (!rent_buys_a_day(req, out)) return 0;
  uint8_t salt[32];
  if (!sidecar_salt(w, req->name, salt)) return swl_do_commit(w, req, out);
  uint8_t commitment[32];
  commitment_of(salt, req->name, w->h160, commitment);
  int on_chain = 0, held = 0, db_ok = 0;
  int64_t commit_time = 0, newest = 0;
  {
    db_handle h(req->db_path);
    if (h.d) {
      db_ok = 1;
      sql_owned q(h.d->db, "SELECT commit_time FROM commits WHERE commitment=?");
      q.blob(1, commitment, 32);
      if (q.row()) {
        on_chain = 1;
        commit_time = q.col_i64(0);
      }
      sql_owned t(h.d->db, "SELECT time FROM blocks ORDER BY height DESC LIMIT 1");
      if (t.row()) newest = t.col_i64(0);
      idx_name_row row;
      held = idx_db_name_row(h.d, req->name, &row);
    }
  }
  if (db_ok && held) {
    fail(out, "'%s' is owned right now \xe2\x80\x94 a claim would burn the rent for nothing", req->name);
    return 0;
  }
  if (db_ok && on_chain) {
    /* A claim must confirm while its commitment still lives; one with too
    ** little life left would only burn the rent, so commit afresh. */
    if (newest && commit_time + SM_COMMIT_LIFETIME < newest + SWL_MTP_MARGIN) return swl_do_commit(w, req, out);
    sm_action a;
    action_init(&a, SM_OP_CLAIM, req->name);
    memcpy(a.salt, salt, 32);
    swl_txout o;
    if (!action_output(&a, (uint64_t)req->amount, &o)) {
      fail(out, "the claim does not fit the data-carrier size");
      return 0;
    }
    return swl_tail(w, req, out, &o, 1, req->amount, SM_OP_CLAIM);
  }
  /* Only a commitment on its way can still land: a salt kept for a commit
  ** that never left (or that a reorganisation dropped) is waited on forever
  ** unless the claim commits afresh. */
  int in_flight = 0;
  for (int i = 0; i < req->n_inflight_commits && i < SWL_MAX_INFLIGHT_COMMITS; i++)
    if (memcmp(req->inflight_commits[i], commitment, 32) == 0) in_flight = 1;
  if (req->recommit || (db_ok && !in_flight)) return swl_do_commit(w, req, out);
  out->status = SWL_WAITING;
  return 1;
}

int do_renew(swl_ctx *w, const swl_req *req, swl_out *out) {
  if (req->amount < 1) {
    fail(out, "rent must be at least 1 koinu");
    return 0;
  }
  if (!rent_buys_a_day(req, out)) return 0;
  if (req->n_names == 0) {
    /* a renew of all names with no name to take it: the fold keeps the rent */
    db_handle h(req->db_path);
    int owned = 0;
    char hex[41];
    idx_bytes_to_hex(w->h160, 20, hex);
    if (h.d) idx_db_owned(h.d, hex, [](void *c, const char *, int64_t, int) { ++*(int *)c; }, &owned);
    if (h.d && owned == 0) {
      fail(out, "this wallet owns no name \xe2\x80\x94 a renew would burn the rent for nothing");
      return 0;
    }
  }
  sm_action a;
  action_init(&a, SM_OP_RENEW, nullptr);
  if (req->n_names > 0) {
    if (req->n_names > SWL_MAX_NAMES) {
      fail(out, "1..%d names per batch", SWL_MAX_NAMES);
      return 0;
    }
    int len = 0;
    int64_t anchor = 0;
    if (!bits_and_anchor(w, req, out, 0, swl_flags_budget_renew(), a.bitmap, &len, &anchor)) return 0;
    a.has_anchor = 1;
    a.anchor = (uint64_t)anchor;
    a.bitmap_len = (uint16_t)len;
  }
  swl_txout o;
  if (!action_output(&a, (uint64_t)req->amount, &o)) {
    fail(out, "the renew does not fit the data-carrier size");
    return 0;
  }
  return swl_tail(w, req, out, &o, 1, req->amount, SM_OP_RENEW);
}

int do_transfer(swl_ctx *w, const swl_req *req, swl_out *out) {
  sm_action a;
  action_init(&a, SM_OP_TRANSFER, nullptr);
  memcpy(a.recipient, req->recipient, 20);
  if (req->n_names > 0) {
    if (req->n_names > SWL_MAX_NAMES) {
      fail(out, "1..%d names per batch", SWL_MAX_NAMES);
      return 0;
    }
    int len = 0;
    int64_t anchor = 0;
    if (!bits_and_anchor(w, req, out, 1, swl_flags_budget_xfer(), a.bitmap, &len, &anchor)) return 0;
    a.has_anchor = 1;
    a.anchor = (uint64_t)anchor;
    a.bitmap_len = (uint16_t)len;
  }
  swl_txout o;
  if (!action_output(&a, 0, &o)) {
    fail(out, "the transfer does not fit the data-carrier size");
    return 0;
  }
  return swl_tail(w, req, out, &o, 1, 0, SM_OP_TRANSFER);
}

int do_release(swl_ctx *w, const swl_req *req, swl_out *out) {
  if (req->n_names < 1 || req->n_names > SWL_MAX_NAMES) {
    fail(out, "1..%d names per batch", SWL_MAX_NAMES);
    return 0;
  }
  sm_action a;
  action_init(&a, SM_OP_RELEASE, nullptr);
  int len = 0;
  int64_t anchor = 0;
  if (!bits_and_anchor(w, req, out, 1, swl_flags_budget_renew(), a.bitmap, &len, &anchor)) return 0;
  a.has_anchor = 1;
  a.anchor = (uint64_t)anchor;
  a.bitmap_len = (uint16_t)len;
  swl_txout o;
  if (!action_output(&a, 0, &o)) {
    fail(out, "the release does not fit the data-carrier size");
    return 0;
  }
  return swl_tail(w, req, out, &o, 1, 0, SM_OP_RELEASE);
}

int do_sell(swl_ctx *w, const swl_req *req, swl_out *out) {
  if (!name_ok(req->name)) {
    fail(out, "names are a-z 0-9 - and at most 32 bytes");
    return 0;
  }
  if (req->price < 3) {
    fail(out, "price below the 3-koinu SELL floor");
    return 0;
  }
  if (req->window >= 1 && req->window < (uint32_t)SM_DEFAULT_WINDOW) {
    fail(out, "a nonzero window must be at least 5 hours (18000 s)");
    return 0;
  }
  idx_name_row row;
  if (!row_lookup(req, req->name, &row, out) || !owner_checks(w, &row, req->name, 1, out)) return 0;
  if (swl_deposit(req->price) < (uint64_t)SWL_DUST) {
    fail(out, "price below 2.0 \xe2\x80\x94 the 0.5%% pay-leg would be dust; nobody (you included) could ever reserve "
              "or reclaim it");
    return 0;
  }
  int64_t t = tip_time_of(req);
  int64_t window = req->window ? (int64_t)req->window : (int64_t)SM_DEFAULT_WINDOW;
  /* the block's time may run an hour past the tip's */
  if (t && t + SWL_MTP_MARGIN + window + SM_REORG_BUFFER > row.lease_expiry) {
    fail(out, "lease shorter than the window \xe2\x80\x94 renew first");
    return 0;
  }
  sm_action a;
  action_init(&a, SM_OP_SELL, req->name);
  a.price = req->price;
  a.window = req->window;
  swl_txout o;
  if (!action_output(&a, 0, &o)) {
    fail(out, "the listing does not fit the data-carrier size");
    return 0;
  }
  return swl_tail(w, req, out, &o, 1, 0, SM_OP_SELL);
}

int do_offer(swl_ctx *w, const swl_req *req, swl_out *out) {
  if (!name_ok(req->name)) {
    fail(out, "names are a-z 0-9 - and at most 32 bytes");
    return 0;
  }
  if (req->price == 0) {
    fail(out, "price must be at least 1 koinu");
    return 0;
  }
  if (req->price < (uint64_t)SWL_DUST) {
    fail(out, "price below the 0.01 dust floor \xe2\x80\x94 the buyer's payment output could never relay");
    return 0;
  }
  if (memcmp(req->recipient, w->h160, 20) == 0) {
    fail(out, "that's this wallet's own address");
    return 0;
  }
  idx_name_row row;
  if (!row_lookup(req, req->name, &row, out) || !owner_checks(w, &row, req->name, 1, out)) return 0;
  int64_t t = tip_time_of(req);
  if (t && t + SWL_MTP_MARGIN + SM_SELLTO_WINDOW + SM_REORG_BUFFER > row.lease_expiry) {
    fail(out, "lease shorter than the offer window \xe2\x80\x94 renew first");
    return 0;
  }
  sm_action a;
  action_init(&a, SM_OP_SELLTO, req->name);
  a.price = req->price;
  memcpy(a.recipient, req->recipient, 20);
  swl_txout o;
  if (!action_output(&a, 0, &o)) {
    fail(out, "the offer does not fit the data-carrier size");
    return 0;
  }
  return swl_tail(w, req, out, &o, 1, 0, SM_OP_SELLTO);
}

int do_reserve(swl_ctx *w, const swl_req *req, swl_out *out) {
  idx_name_row row;
  if (!row_lookup(req, req->name, &row, out)) return 0;
  if (row.st == SM_RESERVED) {
    fail(out, "someone already reserved this name \xe2\x80\x94 a second reserve loses its whole deposit");
    return 0;
  }
  if (row.st != SM_LISTED) {
    fail(out, "'%s' is not an open listing", req->name);
    return 0;
  }
  if (row.seller_type != 0) {
    fail(out, "seller is not P2PKH \xe2\x80\x94 this wallet only builds P2PKH pay-legs");
    return 0;
  }
  int64_t t = tip_time_of(req);
  if (t && t >= row.offer_expiry) {
    fail(out, "the listing window closed \xe2\x80\x94 a late reserve forfeits its deposit");
    return 0;
  }
  if (t && t + SWL_MTP_MARGIN >= row.offer_expiry) {
    fail(out, "the listing window closes within the hour \xe2\x80\x94 a reserve that lands late forfeits its deposit");
    return 0;
  }
  /* The settle window ends with the listing's: the reserve may land an
  ** hour late and its settle needs an hour of its own, or the settle would
  ** be refused and the deposit lost. */
  if (t && t + 2 * SWL_MTP_MARGIN >= row.offer_expiry) {
    fail(out, "the listing window closes within two hours \xe2\x80\x94 the settle could not follow the reserve in "
              "time and the deposit would be lost");
    return 0;
  }
  uint64_t d = swl_deposit((uint64_t)row.price);
  if (d < (uint64_t)SWL_DUST) {
    fail(out, "un-executable listing \xe2\x80\x94 its 0.5%% pay-leg is below the 0.01 dust floor; it unlists when the "
              "window closes");
    return 0;
  }
  sm_action a;
  action_init(&a, SM_OP_RESERVE, req->name);
  swl_txout o[2];
  if (!action_output(&a, d, &o[0])) {
    fail(out, "the reserve does not fit the data-carrier size");
    return 0;
  }
  pay_output(row.seller, (int64_t)d, &o[1]);
  return swl_tail(w, req, out, o, 2, (int64_t)(2 * d), SM_OP_RESERVE);
}

int do_settle(swl_ctx *w, const swl_req *req, swl_out *out) {
  idx_name_row row;
  if (!row_lookup(req, req->name, &row, out)) return 0;
  if (row.st != SM_RESERVED) {
    fail(out, "'%s' is not reserved", req->name);
    return 0;
  }
  if (memcmp(row.buyer, w->h160, 20) != 0) {
    fail(out, "this wallet is not the reserver \xe2\x80\x94 a settle would pay the seller for nothing");
    return 0;
  }
  if (row.seller_type != 0) {
    fail(out, "seller is not P2PKH");
    return 0;
  }
  int64_t t = tip_time_of(req);
  if (t && t >= row.reserve_expiry) {
    fail(out, "the settle window expired \xe2\x80\x94 the deposit is forfeit");
    return 0;
  }
  if (t && t + SWL_MTP_MARGIN >= row.reserve_expiry) {
    fail(out, "the settle window closes within the hour \xe2\x80\x94 a payment that lands late would be lost");
    return 0;
  }
  if (row.price < 0 || row.burn_leg < 0 || row.pay_leg < 0 || row.burn_leg > row.price ||
      row.pay_leg > row.price - row.burn_leg) {
    fail(out, "projection row looks corrupt (legs exceed price)");
    return 0;
  }
  int64_t rest = row.price - row.burn_leg - row.pay_leg;
  if (rest < SWL_DUST) {
    fail(out, "un-executable \xe2\x80\x94 the settle remainder is below the 0.01 dust floor");
    return 0;
  }
  sm_action a;
  action_init(&a, SM_OP_SETTLE, req->name);
  swl_txout o[2];
  if (!action_output(&a, 0, &o[0])) {
    fail(out, "the settle does not fit the data-carrier size");
    return 0;
  }
  pay_output(row.seller, rest, &o[1]);
  return swl_tail(w, req, out, o, 2, rest, SM_OP_SETTLE);
}

int do_pay(swl_ctx *w, const swl_req *req, swl_out *out) {
  idx_name_row row;
  if (!row_lookup(req, req->name, &row, out)) return 0;
  if (row.st != SM_OFFERED) {
    fail(out, "'%s' has no live directed offer", req->name);
    return 0;
  }
  if (memcmp(row.buyer, w->h160, 20) != 0) {
    fail(out, "this offer is directed at a different wallet");
    return 0;
  }
  if (row.seller_type != 0) {
    fail(out, "seller is not P2PKH");
    return 0;
  }
  int64_t t = tip_time_of(req);
  if (t && t >= row.offer_expiry) {
    fail(out, "the offer window closed");
    return 0;
  }
  if (t && t + SWL_MTP_MARGIN >= row.offer_expiry) {
    fail(out, "the offer window closes within the hour \xe2\x80\x94 a payment that lands late would be lost");
    return 0;
  }
  if (row.price < SWL_DUST) {
    fail(out, "un-executable offer \xe2\x80\x94 its price is below the 0.01 dust floor");
    return 0;
  }
  sm_action a;
  action_init(&a, SM_OP_PAY, req->name);
  swl_txout o[2];
  if (!action_output(&a, 0, &o[0])) {
    fail(out, "the payment does not fit the data-carrier size");
    return 0;
  }
  pay_output(row.seller, row.price, &o[1]);
  return swl_tail(w, req, out, o, 2, row.price, SM_OP_PAY);
}

/* ---- Broadcast ------------------------------------------------------------- */

struct sock_handle {
  int s = -1;
  ~sock_handle() {
    if (s >= 0) dnet_close(s);
  }
};

void version_payload(bytevec *p) {
  vec_le32(p, NET_PROTOCOL_VERSION);
  vec_le64(p, 0);
  vec_le64(p, (uint64_t)time(nullptr));
  vec_zero(p, 26);
  vec_zero(p, 26);
  vec_le64(p, VERSION_NONCE);
  vec_u8(p, 0);
  vec_le32(p, 0);
  vec_u8(p, 1);
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int handshake(int s, const uint8_t magic[4]) {
  bytevec v;
  version_payload(&v);
  if (!net_send(s, magic, "version", v.data(), v.size())) return 0;
  int got_version = 0, got_verack = 0;
  for (int i = 0; i < 10 && !(got_version && got_verack); i++) {
    net_header h;
    uint8_t *p = nullptr;
    uint32_t n = 0;
    int r = net_recv(s, magic, &h, &p, &n, HANDSHAKE_MS);
    if (r == NET_BAD_CHECKSUM) continue;
    if (r != 1) return 0;
    if (strcmp(h.command, "version") == 0) {
      got_version = 1;
      net_send(s, magic, "verack", nullptr, 0);
    } else if (strcmp(h.command, "verack") == 0) {
      got_verack = 1;
    } else if (strcmp(h.command, "ping") == 0) {
      net_send(s, magic, "pong", p, n);
    }
    free(p);
  }
  return got_version && got_verack;
}

/* The first inventory entry names our transaction. */
int first_entry_is(const uint8_t *p, uint32_t n, const uint8_t txid[32]) {
  size_t pos = 0;
  uint64_t count = rd_varint(p, n, &pos);
  if (count == UINT64_MAX || count < 1 || NET_INV_ENTRY > n - pos) return 0;
  return memcmp(p + pos + 4, txid, 32) == 0;
}

/* Prints the peer's reason and keeps it, printable, in why (never empty). */
void print_reject(const uint8_t *p, uint32_t n, char *why, size_t cap) {
  size_t pos = 0;
  uint64_t ml = rd_varint(p, n, &pos);
  snprintf(why, cap, "no reason given");
  if (ml == UINT64_MAX || ml >= n - pos) {
    fprintf(stderr, "peer REJECTED tx: code 0x%02x reason \"%.*s\"\n", 0, 0, "");
    return;
  }
  pos += (size_t)ml;
  uint8_t code = p[pos++];
  uint64_t rl = rd_varint(p, n, &pos);
  /* The reason is printed within what the message really holds. */
  size_t have = pos <= n ? n - pos : 0;
  if (rl == UINT64_MAX) rl = 0;
  int len = (int)std::min<uint64_t>(std::min<uint64_t>(rl, have), 256);
  fprintf(stderr, "peer REJECTED tx: code 0x%02x reason \"%.*s\"\n", code, len, (const char *)p + pos);
  size_t k = 0;
  for (int i = 0; i < len && k + 1 < cap; i++) {
    char ch = (char)p[pos + (size_t)i];
    why[k++] = ch >= 0x20 && ch < 0x7f ? ch : '?';
  }
  if (k) why[k] = 0;
}

/* One announced transaction on one connected socket: 1, -1 or 0. */
int announce(int s, const uint8_t magic[4], const uint8_t *raw, size_t len, const uint8_t txid[32], char *why,
             size_t cap) {
  bytevec inv;
  vec_cs(&inv, 1);
  vec_le32(&inv, NET_INV_TX);
  vec_bytes(&inv, txid, 32);
  if (!net_send(s, magic, "inv", inv.data(), inv.size())) return 0;
  int sent = 0, probed = 0;
  int64_t end = now_ms() + DEADLINE_MS;
  while (now_ms() < end) {
    int64_t left = end - now_ms();
    net_header h;
    uint8_t *p = nullptr;
    uint32_t n = 0;
    int r = net_recv(s, magic, &h, &p, &n, (int)std::min<int64_t>(READ_MS, left));
    if (r == NET_BAD_CHECKSUM) continue;
    if (r == NET_FOREIGN) break;
    if (r == 0) {
      if (now_ms() >= end) break;
      if (!sent) {
        net_send(s, magic, "tx", raw, len);
        sent = 1;
        fputs("  (no getdata \xe2\x80\x94 pushed tx unsolicited)\n", stderr);
      } else if (!probed) {
        net_send(s, magic, "getdata", inv.data(), inv.size());
        probed = 1;
      } else {
        /* a closed connection reads as 0 at once; wait out the rest */
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
      }
      continue;
    }
    int result = 2;
    if (strcmp(h.command, "ping") == 0) {
      net_send(s, magic, "pong", p, n);
    } else if (strcmp(h.command, "getdata") == 0 && first_entry_is(p, n, txid)) {
      net_send(s, magic, "tx", raw, len);
      sent = 1;
      net_send(s, magic, "getdata", inv.data(), inv.size());
      probed = 1;
    } else if (strcmp(h.command, "tx") == 0 && n == len && memcmp(p, raw, len) == 0) {
      result = 1;
    } else if (strcmp(h.command, "reject") == 0) {
      print_reject(p, n, why, cap);
      result = 0;
    } else if (strcmp(h.command, "notfound") == 0 && sent && probed) {
      fputs("  peer answered notfound to the echo probe (relay pool miss \xe2\x80\x94 not proof of rejection)\n",
            stderr);
      result = -1;
    }
    free(p);
    if (result != 2) return result;
  }
  if (sent) return -1;
  fputs("peer never took the tx\n", stderr);
  return 0;
}

}  // namespace

/* ---- Public entries -------------------------------------------------------- */

uint64_t swl_deposit(uint64_t price) { return (uint64_t)((unsigned __int128)price * 50 / 10000); }

void swl_set_datacarriersize(int size) {
  if (size < 7) size = 7;
  /* Anything larger would be built only to be refused by every relaying node. */
  if (size > RELAY_CARRIER_SCRIPT) size = RELAY_CARRIER_SCRIPT;
  g_carrier_size = size;
}
int swl_datacarriersize(void) { return g_carrier_size; }
int swl_payload_max(void) {
  int s = g_carrier_size;
  if (s - 2 <= 75) return s - 2;
  if (s - 3 <= 255) return s - 3;
  return std::min(s - 4, 9996);
}
int swl_flags_budget_renew(void) { return std::clamp(swl_payload_max() - 9, 0, 9987); }
int swl_flags_budget_xfer(void) { return std::clamp(swl_payload_max() - 29, 0, 9967); }

int parse_amt(const char *text, int64_t *koinu) {
  if (!text || !*text) return 0;
  const char *p = text;
  uint64_t whole = 0;
  int int_digits = 0;
  while (*p >= '0' && *p <= '9') {
    if (whole > 92233720368ull) return 0;
    whole = whole * 10 + (uint64_t)(*p - '0');
    int_digits++;
    p++;
  }
  uint64_t frac = 0;
  int frac_digits = 0;
  if (*p == '.') {
    p++;
    while (*p >= '0' && *p <= '9') {
      if (frac_digits == 8) return 0;
      frac = frac * 10 + (uint64_t)(*p - '0');
      frac_digits++;
      p++;
    }
  }
  if (*p || (int_digits == 0 && frac_digits == 0)) return 0;
  if (whole > 92233720368ull) return 0;
  for (int i = frac_digits; i < 8; i++) frac *= 10;
  /* 92,233,720,368.54775807 is the most a signed 64-bit count of koinu holds. */
  uint64_t v = whole * (uint64_t)SWL_COIN;
  if (v > (uint64_t)INT64_MAX - frac) return 0;
  *koinu = (int64_t)(v + frac);
  return 1;
}

int64_t db_tip_mtp(const char *db_path) {
  struct stat st;
  if (stat(db_path, &st) != 0) return 0; /* never creates a database */
  idx_db *d = wallet_db(db_path);
  if (!d) return 0;
  std::vector<int64_t> t;
  {
    sql_owned q(d->db, "SELECT time FROM blocks ORDER BY height DESC LIMIT 11");
    while (q.row()) t.push_back(q.col_i64(0));
  }
  if (t.empty()) return 0;
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int swl_ctx_init(swl_ctx *w, const signer_req *key) {
  memset(w, 0, sizeof *w);
  w->coin = coin_of(key->coin);
  if (!w->coin) return 0;
  memcpy(w->privkey, key->privkey, 32);
  snprintf(w->key_path, sizeof w->key_path, "%s", key->key_path);
  return wallet_identity(w->privkey, w->coin->version, w->pubkey, w->h160, w->addr, sizeof w->addr);
}

void swl_ctx_wipe(swl_ctx *w) { OPENSSL_cleanse(w, sizeof *w); }

namespace {

/* 1 when the transaction, as the only one of a block run through the block
** codec, carries a carrier that decodes to an action of op. */
int carries_action(const uint8_t *raw, size_t len, int op) {
  bytevec block(80, 0);
  vec_cs(&block, 1);
  vec_bytes(&block, raw, len);
  struct found_ctx {
    int op;
    int found;
  } f = {op, 0};
  idx_block_info info;
  auto cb = [](void *ctx, const idx_tx *tx, uint32_t) {
    found_ctx *fc = (found_ctx *)ctx;
    for (int i = 0; i < tx->n_outputs; i++) {
      const uint8_t *payload = nullptr;
      uint64_t plen = 0;
      if (!idx_op_return_payload(tx->outputs[i].script, tx->outputs[i].script_len, &payload, &plen)) continue;
      sm_carrier c;
      sm_decode_payload(payload, (size_t)plen, &c);
      if (!c.invalid && c.a.op == fc->op) fc->found = 1;
    }
  };
  return idx_parse_block(block.data(), block.size(), &info, cb, &f) && f.found;
}

}  // namespace

int verify_action(const swl_ctx *w, const uint8_t *raw, size_t len, int op) {
  if (!carries_action(raw, len, op)) return 0;
  idx_attrib a;
  return idx_attribute(raw, len, 0, &a) == IDX_ATTRIB_OK && a.owner_type == 0 && memcmp(a.hash160, w->h160, 20) == 0;
}

int swl_sign(const swl_ctx *w, const swl_coin *ins, int n_ins, const swl_txout *outs, int n_outs, uint8_t *raw,
             size_t cap, size_t *len) {
  std::vector<coin> in(ins, ins + n_ins);
  std::vector<built_out> built;
  for (int i = 0; i < n_outs; i++)
    built.push_back({outs[i].value, bytevec(outs[i].script, outs[i].script + outs[i].script_len)});
  bytevec b;
  if (n_ins < 1 || !sign_inputs(w, in, built, &b) || b.size() > cap) return 0;
  memcpy(raw, b.data(), b.size());
  *len = b.size();
  return 1;
}

int swl_check_tx(const swl_ctx *w, const swl_req *req, const uint8_t *raw, size_t len, const swl_expect *e,
                 swl_out *out) {
  idx_tx tx;
  if (!idx_tx_parse(raw, len, &tx) || tx.n_outputs < 1) {
    fail(out, "self-check refused the tx \xe2\x80\x94 it does not parse");
    return 0;
  }
  /* Exactly the coins it was built from, each one this key's: a coin of
  ** another key (a previous wallet's change) would be signed in vain and
  ** the transaction could never confirm. */
  if (tx.n_inputs != e->n_ins) {
    fail(out, "self-check refused the tx \xe2\x80\x94 it does not spend the coins it was built from");
    return 0;
  }
  for (int i = 0; i < e->n_ins; i++) {
    if (memcmp(tx.inputs[i].prev_txid, e->ins[i].at.txid, 32) != 0 || (uint32_t)tx.inputs[i].prev_index != e->ins[i].at.vout) {
      fail(out, "self-check refused the tx \xe2\x80\x94 it does not spend the coins it was built from");
      return 0;
    }
    if (memcmp(e->ins[i].owner, w->h160, 20) != 0) {
      fail(out, "self-check refused the tx \xe2\x80\x94 input %d is not this wallet's coin", i);
      return 0;
    }
  }
  if (!inputs_ours(w, raw, len, (size_t)e->n_ins)) {
    if (e->op < 0) fail(out, "self-check refused the tx (\xc2\xa7" "4 attribution)");
    else fail(out, "self-check refused the tx \xe2\x80\x94 the fold would not decode op 0x%02x", e->op);
    return 0;
  }
  if (e->op >= 0 && !carries_action(raw, len, e->op)) {
    fail(out, "self-check refused the tx \xe2\x80\x94 the fold would not decode op 0x%02x", e->op);
    return 0;
  }
  int64_t in_total = 0, out_total = 0;
  for (int i = 0; i < e->n_ins; i++) {
    if (e->ins[i].value < 0 || e->ins[i].value > INT64_MAX - in_total) {
      fail(out, "self-check refused the tx \xe2\x80\x94 input values out of range");
      return 0;
    }
    in_total += e->ins[i].value;
  }
  for (int i = 0; i < tx.n_outputs; i++) {
    if (tx.outputs[i].value < 0 || tx.outputs[i].value > INT64_MAX - out_total) {
      fail(out, "self-check refused the tx \xe2\x80\x94 output values out of range");
      return 0;
    }
    out_total += tx.outputs[i].value;
  }
  if (out_total > in_total || in_total - out_total != e->fee) {
    fail(out, "self-check refused the tx \xe2\x80\x94 inputs do not equal outputs plus the fee");
    return 0;
  }
  if (e->fee > SWL_ABSURD_FEE_FACTOR * std::max<int64_t>(req->fee, SWL_FEE_FLOOR)) {
    char f[40], q[40];
    amt_text(e->fee, f, sizeof f);
    amt_text(req->fee, q, sizeof q);
    fail(out, "self-check refused the tx \xe2\x80\x94 a fee of %s is absurd (over %lld times the quote of %s)", f,
         (long long)SWL_ABSURD_FEE_FACTOR, q);
    return 0;
  }
  if (e->has_change) {
    const idx_txout *c = &tx.outputs[tx.n_outputs - 1];
    uint8_t h[20];
    int type = -1;
    if (!idx_script_payee(c->script, c->script_len, h, &type) || type != IDX_OWNER_P2PKH ||
        memcmp(h, w->h160, 20) != 0) {
      fail(out, "self-check refused the tx \xe2\x80\x94 the change does not pay this wallet");
      return 0;
    }
  }
  char why[160];
  if (!txcheck_stateless(raw, len, why, sizeof why)) {
    fail(out, "self-check refused the tx \xe2\x80\x94 relay policy: %s", why);
    return 0;
  }
  return 1;
}

namespace {

/* The inputs of a replacement: exactly the outpoints asked for, each the
** wallet's unspent coin or the pending output. */
int forced_coins(const swl_ctx *w, const swl_req *req, std::vector<coin> *picked, int64_t *sum, swl_out *out) {
  idx_db *d = wallet_db(req->db_path);
  if (!d) {
    fail(out, "cannot open the chain db");
    return 0;
  }
  picked->clear();
  *sum = 0;
  for (int i = 0; i < req->n_force_ins && i < SWL_MAX_INPUTS; i++) {
    const swl_outpoint &o = req->force_ins[i];
    coin k;
    k.at = o;
    if (req->has_pending_out && req->pending_out.vout == o.vout && memcmp(req->pending_out.txid, o.txid, 32) == 0) {
      k.value = req->pending_value;
      memcpy(k.owner, req->pending_owner, 20);
    } else if (outpoint_value(d, w, &o, &k.value)) {
      memcpy(k.owner, w->h160, 20);
    } else {
      char hex[65];
      idx_hash_to_hex(o.txid, hex);
      fail(out, "%s:%u is no longer an unspent coin of this wallet \xe2\x80\x94 nothing to replace", hex, o.vout);
      return 0;
    }
    if (k.value < 0 || k.value > INT64_MAX - *sum) {
      fail(out, "amount out of range");
      return 0;
    }
    *sum += k.value;
    picked->push_back(k);
  }
  if (picked->empty()) {
    fail(out, "nothing to replace");
    return 0;
  }
  return 1;
}

}  // namespace

/* broadcast_tx, with the peer's reason in why when it answered "reject"
** (empty when the transaction simply did not leave). */
static int broadcast_tx_why(const wallet_coin_params *coin, const char *peer, const char *db_path, const uint8_t *raw,
                            size_t len, const uint8_t txid[32], char *why, size_t cap);

/* pre_send runs after every check and before the broadcast (never in a dry
** run); 0 from it stops the send with its reason in out->msg. */
typedef int (*pre_send_fn)(void *ctx, const swl_out *out);

static int tail_ex(swl_ctx *w, const swl_req *req, swl_out *out, const swl_txout *outs, int n_outs, int64_t amount,
                   int op, pre_send_fn pre_send, void *pre_ctx) {
  std::vector<coin> picked;
  int64_t sum = 0, change = 0, extra = 0;
  if (req->n_force_ins > 0) {
    if (!req->sweep) {
      fail(out, "a replacement pays its inputs back in full: it must be a sweep");
      return 0;
    }
    if (!forced_coins(w, req, &picked, &sum, out)) return 0;
    if (sum < amount + req->fee) {
      fail(out, "the replaced inputs cannot pay the fee");
      return 0;
    }
  } else {
    cand_ctx c;
    if (!load_candidates(w, req, &c, out)) return 0;
    if (!select_coins(req, &c, amount, &picked, &sum, &change, &extra, out)) return 0;
  }
  std::vector<built_out> built;
  for (int i = 0; i < n_outs; i++) built.push_back({outs[i].value, bytevec(outs[i].script, outs[i].script + outs[i].script_len)});
  if (req->sweep) {
    /* A sweep empties the coins into the payment: whatever the fee does
    ** not take goes to the recipient, never silently to the miner. */
    if (op >= 0 || n_outs != 1) {
      fail(out, "only a payment can sweep");
      return 0;
    }
    built[0].value = sum - req->fee;
    if (built[0].value < SWL_DUST) {
      fail(out, "amount below the 0.01 dust minimum");
      return 0;
    }
  }
  if (change > 0) {
    built_out ch;
    ch.value = change;
    p2pkh_script(w->h160, &ch.script);
    built.push_back(ch);
  }
  bytevec raw;
  if (!sign_inputs(w, picked, built, &raw)) {
    fail(out, "signing failed");
    return 0;
  }
  swl_expect e = {picked.data(), (int)picked.size(), req->fee + extra, change > 0, op};
  if (!swl_check_tx(w, req, raw.data(), raw.size(), &e, out)) return 0;
  if (raw.size() > SWL_RAW_CAP) {
    fail(out, "the transaction is larger than %d bytes", SWL_RAW_CAP);
    return 0;
  }
  idx_sha256d(raw.data(), raw.size(), out->txid);
  idx_hash_to_hex(out->txid, out->txid_hex);
  out->in_total = sum;
  out->fee = req->fee + extra;
  out->change = change;
  out->n_ins = (int)picked.size();
  for (size_t i = 0; i < picked.size(); i++) out->ins[i] = picked[i].at;
  out->first_in = out->ins[0];
  out->has_change = change > 0;
  out->change_vout = (uint32_t)n_outs;
  memcpy(out->raw, raw.data(), raw.size());
  out->raw_len = raw.size();
  if (req->dry_run) {
    out->dry_run = 1;
    out->broadcast = 0;
    out->status = SWL_SENT;
    return 1;
  }
  wallet_db_end_snapshot();
  if (pre_send && !pre_send(pre_ctx, out)) return 0;
  if (req->before_send) req->before_send(req->before_send_ctx, out);
  char why[128];
  int r = broadcast_tx_why(w->coin, req->peer, req->db_path, out->raw, out->raw_len, out->txid, why, sizeof why);
  if (r == 0) {
    out->broadcast_failed = 1;
    if (why[0]) {
      out->rejected = 1;
      fail(out, "broadcast refused \xe2\x80\x94 the peer rejected the tx: %s", why);
    } else {
      fail(out, "broadcast failed \xe2\x80\x94 peer rejected the tx or is unreachable");
    }
    return 0;
  }
  out->broadcast = r;
  out->status = SWL_SENT;
  return 1;
}

int swl_tail(swl_ctx *w, const swl_req *req, swl_out *out, const swl_txout *outs, int n_outs, int64_t amount, int op) {
  return tail_ex(w, req, out, outs, n_outs, amount, op, nullptr, nullptr);
}

namespace {

struct sidecar_line {
  const swl_ctx *w;
  const char *name;
  const uint8_t *salt, *commitment;
};

/* The salt is kept once the commit is built and checked, right before it
** leaves: a commit that was never built leaves no salt to wait on. */
int write_sidecar(void *ctx, const swl_out *) {
  const sidecar_line *l = (const sidecar_line *)ctx;
  std::string path = sidecar_path(l->w);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  FILE *f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return 0;
  }
  char sh[65], ch[65];
  idx_bytes_to_hex(l->salt, 32, sh);
  idx_bytes_to_hex(l->commitment, 32, ch);
  int ok = fprintf(f, "name=%s salt=%s commitment=%s\n", l->name, sh, ch) > 0;
  ok = fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  return ok;
}

}  // namespace

int swl_do_commit(swl_ctx *w, const swl_req *req, swl_out *out) {
  uint8_t salt[32], commitment[32];
  if (getentropy(salt, sizeof salt) != 0) {
    fail(out, "getentropy failed");
    return 0;
  }
  commitment_of(salt, req->name, w->h160, commitment);
  sm_action a;
  action_init(&a, SM_OP_COMMIT, nullptr);
  memcpy(a.commitment, commitment, 32);
  swl_txout o;
  if (!action_output(&a, 0, &o)) {
    fail(out, "the commit does not fit the data-carrier size");
    return 0;
  }
  sidecar_line line = {w, req->name, salt, commitment};
  if (!tail_ex(w, req, out, &o, 1, 0, SM_OP_COMMIT, write_sidecar, &line)) {
    if (out->msg[0] == 0) fail(out, "cannot write the commit sidecar %s", sidecar_path(w).c_str());
    return 0;
  }
  out->status = SWL_COMMIT_SENT;
  return 1;
}

int bits_and_anchor(swl_ctx *w, const swl_req *req, swl_out *out, int strict, int budget, uint8_t *bitmap,
                    int *bitmap_len, int64_t *anchor) {
  for (int i = 0; i < req->n_names; i++) {
    idx_name_row row;
    if (!row_lookup(req, req->names[i], &row, out) || !owner_checks(w, &row, req->names[i], strict, out)) return 0;
  }
  db_handle h(req->db_path);
  if (!h.d) {
    fail(out, "cannot open the chain db");
    return 0;
  }
  char hex[41];
  idx_bytes_to_hex(w->h160, 20, hex);
  std::vector<std::string> mine;
  idx_db_owned(h.d, hex, [](void *ctx, const char *name, int64_t, int) {
    ((std::vector<std::string> *)ctx)->push_back(name);
  }, &mine);
  std::sort(mine.begin(), mine.end());
  int64_t mut = 0, synced = -1;
  {
    sql_owned q(h.d->db, "SELECT height FROM muts WHERE owner=?");
    q.blob(1, w->h160, 20);
    if (q.row()) mut = q.col_i64(0);
  }
  uint8_t hash[32];
  int has_sync = idx_db_load_sync(h.d, &synced, hash);
  memset(bitmap, 0, (size_t)budget);
  int top = -1;
  for (int i = 0; i < req->n_names; i++) {
    auto it = std::lower_bound(mine.begin(), mine.end(), std::string(req->names[i]));
    if (!has_sync || it == mine.end() || *it != req->names[i]) {
      fail(out, "cannot build the name bitmap \xe2\x80\x94 sync first");
      return 0;
    }
    int pos = (int)(it - mine.begin());
    if (pos >= budget * 8) {
      fail(out, "'%s' is past bit %d \xe2\x80\x94 this op's selective bitmap cannot address it", req->names[i],
           budget * 8 - 1);
      return 0;
    }
    bitmap[pos / 8] |= (uint8_t)(1u << (pos % 8));
    top = std::max(top, pos / 8);
  }
  *bitmap_len = top + 1;
  *anchor = std::max(mut, synced > 6 ? synced - 6 : synced);
  return 1;
}

int swl_dispatch(swl_ctx *w, const swl_req *req, swl_out *out) {
  if (strlen(req->name) > SM_NAME_MAX) {
    fail(out, "name longer than the %d-byte protocol limit", SM_NAME_MAX);
    return 0;
  }
  for (int i = 0; i < req->n_names && i < SWL_MAX_NAMES; i++)
    if (strlen(req->names[i]) > SM_NAME_MAX) {
      fail(out, "'%s' is longer than the %d-byte protocol limit", req->names[i], SM_NAME_MAX);
      return 0;
    }
  switch (req->type) {
    case SWL_SEND: {
      if (req->amount < SWL_DUST) {
        fail(out, "amount below the 0.01 dust minimum");
        return 0;
      }
      swl_txout o;
      pay_output(req->recipient, req->amount, &o);
      return swl_tail(w, req, out, &o, 1, req->amount, -1);
    }
    case SWL_CLAIM:
    case SWL_RENEW:
    case SWL_TRANSFER:
    case SWL_SELL:
    case SWL_RELEASE:
    case SWL_RESERVE:
    case SWL_SETTLE:
    case SWL_PAY:
    case SWL_OFFER:
      if (!activated(req, out)) return 0;
      break;
    default: break;
  }
  switch (req->type) {
    case SWL_CLAIM: return do_claim(w, req, out);
    case SWL_RENEW: return do_renew(w, req, out);
    case SWL_TRANSFER: return do_transfer(w, req, out);
    case SWL_SELL: return do_sell(w, req, out);
    case SWL_RELEASE: return do_release(w, req, out);
    case SWL_RESERVE: return do_reserve(w, req, out);
    case SWL_SETTLE: return do_settle(w, req, out);
    case SWL_PAY: return do_pay(w, req, out);
    case SWL_OFFER: return do_offer(w, req, out);
    default: fail(out, "unknown wallet op"); return 0;
  }
}

int swl_run(const swl_req *req, swl_out *out) {
  memset(out, 0, sizeof *out);
  if (req->fee < SWL_FEE_FLOOR) {
    fail(out, "fee below the 0.001 relay floor");
    return 0;
  }
  if (!coin_of(req->key.coin)) {
    fail(out, "unknown coin '%s'", req->key.coin);
    return 0;
  }
  db_op_scope scope;
  swl_ctx w;
  if (!swl_ctx_init(&w, &req->key)) {
    swl_ctx_wipe(&w);
    fail(out, "the wallet's secret key is invalid");
    return 0;
  }
  int ok = swl_dispatch(&w, req, out);
  swl_ctx_wipe(&w);
  return ok;
}

int broadcast_tx(const wallet_coin_params *coin, const char *peer, const char *db_path, const uint8_t *raw,
                 size_t len, const uint8_t txid[32]) {
  char why[128];
  return broadcast_tx_why(coin, peer, db_path, raw, len, txid, why, sizeof why);
}

static int broadcast_tx_why(const wallet_coin_params *coin, const char *peer, const char *db_path, const uint8_t *raw,
                            size_t len, const uint8_t txid[32], char *why, size_t cap) {
  why[0] = 0;
  std::vector<std::string> cands;
  if (peer && peer[0] && strcmp(peer, "auto") != 0) cands.push_back(std::string(peer).substr(0, 79));
  {
    db_handle h(db_path);
    if (h.d) {
      char best[8][IDX_DB_ADDR];
      int n = idx_db_peers_best(h.d, best, 8);
      for (int i = 0; i < n; i++) {
        std::string s(best[i]);
        if (std::find(cands.begin(), cands.end(), s) == cands.end()) cands.push_back(s.substr(0, 79));
      }
    }
  }
  for (int pass = 0; pass < 2; pass++) {
    for (const std::string &cand : cands) {
      std::string host;
      uint16_t port = coin->port;
      size_t colon = cand.rfind(':');
      host = cand;
      if (colon != std::string::npos && colon + 1 < cand.size() &&
          cand.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        unsigned long p = strtoul(cand.c_str() + colon + 1, nullptr, 10);
        if (p > 0 && p < 65536) {
          port = (uint16_t)p;
          host = cand.substr(0, colon);
        }
      }
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      int held = idx_serve_peer_held(host.c_str());
      if (pass == 0 && held) continue;
      if (pass == 1 && !held) continue;
      if (pass == 1)
        fprintf(stderr, "  every candidate is held by the serve plane \xe2\x80\x94 dialing %s anyway (tx must leave)\n",
                cand.c_str());
      sock_handle s;
      s.s = net_connect(host.c_str(), port);
      if (s.s < 0) {
        fprintf(stderr, "  %s unreachable\n", cand.c_str());
        continue;
      }
      if (!handshake(s.s, coin->magic)) {
        fprintf(stderr, "  %s handshake failed\n", cand.c_str());
        continue;
      }
      return announce(s.s, coin->magic, raw, len, txid, why, cap);
    }
  }
  fprintf(stderr, "no peer reachable for broadcast (%d candidates)\n", (int)cands.size());
  return 0;
}

int swl_rebroadcast(const char *coin, const char *peer, const char *db_path, const uint8_t *raw, size_t len,
                    const uint8_t txid[32]) {
  const wallet_coin_params *c = coin_of(coin);
  if (!c || !raw || len == 0) return 0;
  return broadcast_tx(c, peer, db_path, raw, len, txid);
}

/* ---- Self-test --------------------------------------------------------------- */

namespace {

struct selftest {
  int failed = 0;
  void check(int ok, const char *what) {
    printf(ok ? "  ok   %s\n" : "  FAIL %s\n", what);
    failed += !ok;
  }
};

/* Builds and signs a transaction of `outs` over n fake coins. */
int selftest_tx(const swl_ctx *w, const std::vector<built_out> &outs, int n_in, bytevec *raw) {
  std::vector<coin> ins(n_in);
  for (int i = 0; i < n_in; i++) {
    memset(ins[i].at.txid, 0x11 * (i + 1), 32);
    ins[i].at.vout = (uint32_t)i;
    ins[i].value = SWL_COIN;
    memcpy(ins[i].owner, w->h160, 20);
  }
  return sign_inputs(w, ins, outs, raw);
}

built_out carrier_out(const sm_action &a, uint64_t value) {
  swl_txout o;
  built_out b = {0, {}};
  if (action_output(&a, value, &o)) b = {o.value, bytevec(o.script, o.script + o.script_len)};
  return b;
}

}  // namespace

int swl_selftest(void) {
  selftest t;
  uint8_t payload[20], version = 0, back[32];
  memset(payload, 0, 20);
  char text[64];
  size_t n = 0;
  t.check(idx_b58check_encode(0, payload, 20, text, sizeof text) && strcmp(text, "1111111111111111111114oLvT2") == 0,
          "b58check encode matches known vector");
  memset(payload, 0xab, 20);
  int rt = idx_b58check_encode(56, payload, 20, text, sizeof text) &&
           idx_b58check_decode(text, &version, back, sizeof back, &n) && version == 56 && n == 20 &&
           memcmp(back, payload, 20) == 0;
  t.check(rt, "b58check lum-address roundtrip");
  t.check(rt && text[0] == 'P', "lum version 56 renders a P\xe2\x80\xa6 address");

  signer_req key = {};
  key.privkey[31] = 1;
  snprintf(key.coin, sizeof key.coin, "lum");
  swl_ctx w;
  int ok = swl_ctx_init(&w, &key);
  static const uint8_t G_X[32] = {0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62,
                                  0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce,
                                  0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
  t.check(ok && w.pubkey[0] == 0x02 && memcmp(w.pubkey + 1, G_X, 32) == 0, "derive from secret key 1 gives G");
  char hex[41];
  idx_bytes_to_hex(w.h160, 20, hex);
  t.check(strcmp(hex, "751e76e8199196d454941c45d1b3a323f1433bd6") == 0, "hash160(compressed G) matches known vector");

  uint8_t other[20];
  memset(other, 0x42, 20);
  sm_action a;
  action_init(&a, SM_OP_COMMIT, nullptr);
  memset(a.commitment, 0x5a, 32);
  bytevec raw;
  int built = selftest_tx(&w, {carrier_out(a, 0)}, 2, &raw);
  t.check(built, "build+sign 2-input COMMIT tx");
  t.check(built && verify_action(&w, raw.data(), raw.size(), SM_OP_COMMIT),
          "indexer pipeline attributes + decodes our own COMMIT");
  idx_attrib at;
  t.check(built && idx_attribute(raw.data(), raw.size(), 1, &at) == IDX_ATTRIB_OK && memcmp(at.hash160, w.h160, 20) == 0,
          "\xc2\xa7" "4 attribution FOUND on vin[1] as well");

  struct carrier_case {
    int op;
    const char *what;
    uint64_t value;
    int pay_leg;
  };
  static const carrier_case CASES[] = {
      {SM_OP_COMMIT, "COMMIT carrier decodes + attributes", 0, 0},
      {SM_OP_CLAIM, "CLAIM carrier decodes + attributes", 1000000, 0},
      {SM_OP_TRANSFER, "TRANSFER carrier decodes + attributes", 0, 0},
      {SM_OP_SELL, "SELL carrier decodes + attributes", 0, 0},
      {SM_OP_RESERVE, "RESERVE carrier (burn-leg value + pay-leg output) decodes + attributes", 2500000, 1},
      {SM_OP_SETTLE, "SETTLE carrier decodes + attributes", 0, 1},
      {SM_OP_SELLTO, "SELL_TO carrier decodes + attributes", 0, 0},
      {SM_OP_PAY, "PAY carrier decodes + attributes", 0, 1},
      {SM_OP_RENEW, "RENEW bare-all carrier decodes + attributes", 1000000, 0},
      {SM_OP_RELEASE, "RELEASE anchor+bitmap carrier decodes + attributes", 0, 0},
  };
  for (const carrier_case &c : CASES) {
    action_init(&a, c.op, c.op == SM_OP_COMMIT || c.op == SM_OP_TRANSFER || c.op == SM_OP_RENEW ||
                                  c.op == SM_OP_RELEASE
                              ? nullptr
                              : "selftest");
    memset(a.commitment, 0x5a, 32);
    memset(a.salt, 0x33, 32);
    memcpy(a.recipient, other, 20);
    a.price = 5 * SWL_COIN;
    if (c.op == SM_OP_RELEASE) {
      a.has_anchor = 1;
      a.anchor = 994;
      a.bitmap[0] = 0x05;
      a.bitmap_len = 1;
    }
    std::vector<built_out> outs = {carrier_out(a, c.value)};
    if (c.pay_leg) {
      built_out p = {2500000, {}};
      p2pkh_script(other, &p.script);
      outs.push_back(p);
    }
    t.check(!outs[0].script.empty() && selftest_tx(&w, outs, 1, &raw) && verify_action(&w, raw.data(), raw.size(), c.op),
            c.what);
  }
  t.check(swl_deposit(5 * SWL_COIN) == 2500000, "deposit leg: 0.5% of 5 coins is 2,500,000 koinu");
  t.check(swl_deposit(UINT64_MAX - 1) == (uint64_t)((unsigned __int128)(UINT64_MAX - 1) * 50 / 10000),
          "deposit leg near 2^64 computed without wrapping");

  uint8_t body[80], script[90];
  memset(body, 0xee, sizeof body);
  const uint8_t *pl = nullptr;
  uint64_t pln = 0;
  size_t sl = carrier_script(body, 75, script);
  t.check(script[1] == 75 && idx_op_return_payload(script, sl, &pl, &pln) && pln == 75,
          "75-byte body \xe2\x86\x92 direct push, decoder accepts");
  sl = carrier_script(body, 80, script);
  t.check(script[1] == 0x4c && idx_op_return_payload(script, sl, &pl, &pln) && pln == 80,
          "80-byte body \xe2\x86\x92 PUSHDATA1, decoder accepts");

  int64_t v = 0;
  t.check(parse_amt("1", &v) && v == 100000000, "parse_amt(\"1\") = 100000000");
  t.check(parse_amt("0.01", &v) && v == 1000000, "parse_amt(\"0.01\") = 1000000");
  t.check(parse_amt("1650.00000001", &v) && v == 165000000001, "parse_amt(\"1650.00000001\") = 165000000001");
  t.check(!parse_amt("1.234567890", &v) && !parse_amt("x", &v) && !parse_amt("92233720368.54775808", &v),
          "parse_amt rejects junk");
  swl_ctx_wipe(&w);
  if (t.failed) printf("\nwallet selftest: %d FAILED\n", t.failed);
  else printf("\nwallet selftest: ALL PASSED\n");
  return t.failed ? 1 : 0;
}
