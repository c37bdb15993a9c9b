/*
** Wallet transactions: what each operation pays and carries.
**
** Each operation is checked against the names projection first (checks.cpp:
** whatever the fold would silently ignore, or whatever would lose coins, is
** refused with a reason), then its outputs are made here and the build
** (build.cpp) chooses coins, signs, checks the finished transaction and
** sends it. A claim is two transactions: a commit of a salted hash, whose
** salt is kept in a sidecar beside the key, then the claim that reveals it.
*/
#include "wallet/wallet.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "indexer/coins.h"
#include "indexer/mempool.h"
#include "core/sha256.h"
#include "core/sql.h"
#include "wallet/wallet_parts.h"

namespace {

/* The relay policy carries payloads of TXCHECK_MAX_CARRIER bytes: with
** PUSHDATA1 that is an OP_RETURN script of this many bytes. */
const int RELAY_CARRIER_SCRIPT = TXCHECK_MAX_CARRIER + 3;
int g_carrier_size = 83;

}  // namespace

/* ---- Shared pieces ------------------------------------------------------------ */

void swl_fail(swl_out *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(out->msg, sizeof out->msg, fmt, ap);
  va_end(ap);
  out->status = SWL_FAILED;
}

const wallet_coin_params *swl_coin_of(const char *code) {
  for (const wallet_coin_params &c : WCOINS)
    if (strcmp(c.code, code) == 0) return &c;
  return nullptr;
}

void swl_amt_text(int64_t v, char *out, size_t cap) {
  snprintf(out, cap, "%lld.%08lld", (long long)(v / SWL_COIN), (long long)(v % SWL_COIN));
}

void swl_p2pkh_script(const uint8_t h160[20], bytevec *s) {
  const uint8_t head[3] = {0x76, 0xa9, 0x14}, tail[2] = {0x88, 0xac};
  vec_bytes(s, head, 3);
  vec_bytes(s, h160, 20);
  vec_bytes(s, tail, 2);
}

/* OP_RETURN with one push of the payload in its smallest form. */
size_t swl_carrier_script(const uint8_t *payload, size_t n, uint8_t *out) {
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
int swl_action_output(const sm_action *a, uint64_t value, swl_txout *o) {
  static thread_local uint8_t payload[SM_PAYLOAD_MAX];
  size_t n = sm_encode_action(a, payload);
  if (n == 0 || (int)n > swl_payload_max()) return 0;
  o->value = (int64_t)value;
  o->script_len = swl_carrier_script(payload, n, o->script);
  return 1;
}

void swl_pay_output(const uint8_t h160[20], int64_t value, swl_txout *o) {
  bytevec s;
  swl_p2pkh_script(h160, &s);
  memcpy(o->script, s.data(), s.size());
  o->script_len = s.size();
  o->value = value;
}

void swl_action_init(sm_action *a, int op, const char *name) {
  memset(a, 0, sizeof *a);
  a->op = (uint8_t)op;
  if (name) {
    size_t n = strlen(name);
    if (n > SM_NAME_MAX) n = SM_NAME_MAX;
    memcpy(a->name, name, n);
    a->name_len = (uint8_t)n;
  }
}

namespace {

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

/* The action as the transaction's first output, any payment leg after it,
** then the build; amount is what the outputs spend beyond the fee. */
int send_action_ex(swl_ctx *w, const swl_req *req, swl_out *out, const sm_action *a, uint64_t value,
                   const swl_txout *leg, int64_t amount, const char *noun, swl_pre_send_fn pre_send, void *pre_ctx) {
  swl_txout o[2];
  if (!swl_action_output(a, value, &o[0])) {
    swl_fail(out, "the %s does not fit the data-carrier size", noun);
    return 0;
  }
  if (leg) o[1] = *leg;
  return swl_tail_ex(w, req, out, o, leg ? 2 : 1, amount, a->op, pre_send, pre_ctx);
}

int send_action(swl_ctx *w, const swl_req *req, swl_out *out, const sm_action *a, uint64_t value,
                const swl_txout *leg, int64_t amount, const char *noun) {
  return send_action_ex(w, req, out, a, value, leg, amount, noun, nullptr, nullptr);
}

/* A claim: commit first; once the commitment is on chain with life left,
** reveal the salt; while it is on its way, wait. */
int do_claim(swl_ctx *w, const swl_req *req, swl_out *out) {
  if (!swl_check_claim(req, out)) return 0;
  uint8_t salt[32];
  if (!sidecar_salt(w, req->name, salt)) return swl_do_commit(w, req, out);
  uint8_t commitment[32];
  commitment_of(salt, req->name, w->h160, commitment);
  int on_chain = 0, held = 0, db_ok = 0;
  int64_t commit_time = 0, newest = 0;
  {
    idx_db *d = swl_db(req->db_path);
    if (d) {
      db_ok = 1;
      sql_owned q(d->db, "SELECT commit_time FROM commits WHERE commitment=?");
      q.blob(1, commitment, 32);
      if (q.row()) {
        on_chain = 1;
        commit_time = q.col_i64(0);
      }
      sql_owned t(d->db, "SELECT time FROM blocks ORDER BY height DESC LIMIT 1");
      if (t.row()) newest = t.col_i64(0);
      idx_name_row row;
      held = idx_db_name_row(d, req->name, &row);
    }
  }
  if (db_ok && held) {
    swl_fail(out, "'%s' is owned right now \xe2\x80\x94 a claim would burn the rent for nothing", req->name);
    return 0;
  }
  if (db_ok && on_chain) {
    /* A claim must confirm while its commitment still lives; one with too
    ** little life left would only burn the rent, so commit afresh. */
    if (newest && commit_time + SM_COMMIT_LIFETIME < newest + SWL_MTP_MARGIN) return swl_do_commit(w, req, out);
    sm_action a;
    swl_action_init(&a, SM_OP_CLAIM, req->name);
    memcpy(a.salt, salt, 32);
    return send_action(w, req, out, &a, (uint64_t)req->amount, nullptr, req->amount, "claim");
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


/* ---- Batches of the wallet's own names: renew, transfer, release --------------- */

/* A batch names its names by bits over the wallet's sorted names, anchored
** at a height the fold agrees on. */
struct batch_row {
  int type, op;
  int strict;         /* the names must be free to move */
  int (*budget)(void); /* the bitmap bytes the carrier has room for */
  int at_least_one;   /* no names is an error, not "all of them" */
  const char *noun;
};
const batch_row BATCHES[] = {
    {SWL_RENEW, SM_OP_RENEW, 0, swl_flags_budget_renew, 0, "renew"},
    {SWL_TRANSFER, SM_OP_TRANSFER, 1, swl_flags_budget_xfer, 0, "transfer"},
    {SWL_RELEASE, SM_OP_RELEASE, 1, swl_flags_budget_renew, 1, "release"},
};

/* A renew of all names with no name to take it: the fold keeps the rent. */
int owns_a_name(const swl_ctx *w, const swl_req *req, swl_out *out) {
  idx_db *d = swl_db(req->db_path);
  int owned = 0;
  char hex[41];
  idx_bytes_to_hex(w->h160, 20, hex);
  if (d) idx_db_owned(d, hex, [](void *c, const char *, int64_t, int) { ++*(int *)c; }, &owned);
  if (d && owned == 0) {
    swl_fail(out, "this wallet owns no name \xe2\x80\x94 a renew would burn the rent for nothing");
    return 0;
  }
  return 1;
}

int do_batch(swl_ctx *w, const swl_req *req, swl_out *out, const batch_row &b) {
  if (b.type == SWL_RENEW) {
    if (!swl_check_rent(w, req, out)) return 0;
    if (req->n_names == 0 && !owns_a_name(w, req, out)) return 0;
  }
  if (req->n_names > SWL_MAX_NAMES || (b.at_least_one && req->n_names < 1)) {
    swl_fail(out, "1..%d names per batch", SWL_MAX_NAMES);
    return 0;
  }
  sm_action a;
  swl_action_init(&a, b.op, nullptr);
  if (b.type == SWL_TRANSFER) memcpy(a.recipient, req->recipient, 20);
  if (req->n_names > 0) {
    int len = 0;
    int64_t anchor = 0;
    if (!bits_and_anchor(w, req, out, b.strict, b.budget(), a.bitmap, &len, &anchor)) return 0;
    a.has_anchor = 1;
    a.anchor = (uint64_t)anchor;
    a.bitmap_len = (uint16_t)len;
  }
  int64_t rent = b.type == SWL_RENEW ? req->amount : 0;
  return send_action(w, req, out, &a, (uint64_t)rent, nullptr, rent, b.noun);
}

/* ---- Listings of the wallet's own names: sell, offer ------------------------------ */

int do_listing(swl_ctx *w, const swl_req *req, swl_out *out) {
  idx_name_row row;
  if (!swl_check_listing(w, req, &row, out)) return 0;
  sm_action a;
  if (req->type == SWL_SELL) {
    swl_action_init(&a, SM_OP_SELL, req->name);
    a.price = req->price;
    a.window = req->window;
    return send_action(w, req, out, &a, 0, nullptr, 0, "listing");
  }
  swl_action_init(&a, SM_OP_SELLTO, req->name);
  a.price = req->price;
  memcpy(a.recipient, req->recipient, 20);
  return send_action(w, req, out, &a, 0, nullptr, 0, "offer");
}

/* ---- The market legs: reserve, settle, pay -------------------------------------------- */

/* Each pays the seller a leg beside its carrier: the reserve a deposit,
** burnt as much again in the carrier; the settle the price less both legs
** already paid; the payment of an offer the whole price. */
int do_market(swl_ctx *w, const swl_req *req, swl_out *out) {
  idx_name_row row;
  if (!swl_check_market(w, req, &row, out)) return 0;
  sm_action a;
  swl_txout leg;
  if (req->type == SWL_RESERVE) {
    uint64_t d = swl_deposit((uint64_t)row.price);
    swl_action_init(&a, SM_OP_RESERVE, req->name);
    swl_pay_output(row.seller, (int64_t)d, &leg);
    return send_action(w, req, out, &a, d, &leg, (int64_t)(2 * d), "reserve");
  }
  if (req->type == SWL_SETTLE) {
    int64_t rest = row.price - row.burn_leg - row.pay_leg;
    swl_action_init(&a, SM_OP_SETTLE, req->name);
    swl_pay_output(row.seller, rest, &leg);
    return send_action(w, req, out, &a, 0, &leg, rest, "settle");
  }
  swl_action_init(&a, SM_OP_PAY, req->name);
  swl_pay_output(row.seller, row.price, &leg);
  return send_action(w, req, out, &a, 0, &leg, row.price, "payment");
}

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

/* Names longer than the protocol allows can be neither encoded nor refused later. */
int names_fit(const swl_req *req, swl_out *out) {
  if (strlen(req->name) > SM_NAME_MAX) {
    swl_fail(out, "name longer than the %d-byte protocol limit", SM_NAME_MAX);
    return 0;
  }
  for (int i = 0; i < req->n_names && i < SWL_MAX_NAMES; i++)
    if (strlen(req->names[i]) > SM_NAME_MAX) {
      swl_fail(out, "'%s' is longer than the %d-byte protocol limit", req->names[i], SM_NAME_MAX);
      return 0;
    }
  return 1;
}

int do_send(swl_ctx *w, const swl_req *req, swl_out *out) {
  if (req->amount < SWL_DUST) {
    swl_fail(out, "amount below the 0.01 dust minimum");
    return 0;
  }
  swl_txout o;
  swl_pay_output(req->recipient, req->amount, &o);
  return swl_tail(w, req, out, &o, 1, req->amount, -1);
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

int swl_ctx_init(swl_ctx *w, const signer_req *key) {
  memset(w, 0, sizeof *w);
  w->coin = swl_coin_of(key->coin);
  if (!w->coin) return 0;
  memcpy(w->privkey, key->privkey, 32);
  snprintf(w->key_path, sizeof w->key_path, "%s", key->key_path);
  return wallet_identity(w->privkey, w->coin->version, w->pubkey, w->h160, w->addr, sizeof w->addr);
}

void swl_ctx_wipe(swl_ctx *w) { OPENSSL_cleanse(w, sizeof *w); }

int swl_do_commit(swl_ctx *w, const swl_req *req, swl_out *out) {
  uint8_t salt[32], commitment[32];
  if (getentropy(salt, sizeof salt) != 0) {
    swl_fail(out, "getentropy failed");
    return 0;
  }
  commitment_of(salt, req->name, w->h160, commitment);
  sm_action a;
  swl_action_init(&a, SM_OP_COMMIT, nullptr);
  memcpy(a.commitment, commitment, 32);
  sidecar_line line = {w, req->name, salt, commitment};
  if (!send_action_ex(w, req, out, &a, 0, nullptr, 0, "commit", write_sidecar, &line)) {
    if (out->msg[0] == 0) swl_fail(out, "cannot write the commit sidecar %s", sidecar_path(w).c_str());
    return 0;
  }
  out->status = SWL_COMMIT_SENT;
  return 1;
}

int bits_and_anchor(swl_ctx *w, const swl_req *req, swl_out *out, int strict, int budget, uint8_t *bitmap,
                    int *bitmap_len, int64_t *anchor) {
  for (int i = 0; i < req->n_names; i++) {
    idx_name_row row;
    if (!swl_row_lookup(req, req->names[i], &row, out) || !swl_owner_checks(w, &row, req->names[i], strict, out)) return 0;
  }
  idx_db *d = swl_db(req->db_path);
  if (!d) {
    swl_fail(out, "cannot open the chain db");
    return 0;
  }
  char hex[41];
  idx_bytes_to_hex(w->h160, 20, hex);
  std::vector<std::string> mine;
  idx_db_owned(d, hex, [](void *ctx, const char *name, int64_t, int) {
    ((std::vector<std::string> *)ctx)->push_back(name);
  }, &mine);
  std::sort(mine.begin(), mine.end());
  int64_t mut = 0, synced = -1;
  {
    sql_owned q(d->db, "SELECT height FROM muts WHERE owner=?");
    q.blob(1, w->h160, 20);
    if (q.row()) mut = q.col_i64(0);
  }
  uint8_t hash[32];
  int has_sync = idx_db_load_sync(d, &synced, hash);
  memset(bitmap, 0, (size_t)budget);
  int top = -1;
  for (int i = 0; i < req->n_names; i++) {
    auto it = std::lower_bound(mine.begin(), mine.end(), std::string(req->names[i]));
    if (!has_sync || it == mine.end() || *it != req->names[i]) {
      swl_fail(out, "cannot build the name bitmap \xe2\x80\x94 sync first");
      return 0;
    }
    int pos = (int)(it - mine.begin());
    if (pos >= budget * 8) {
      swl_fail(out, "'%s' is past bit %d \xe2\x80\x94 this op's selective bitmap cannot address it", req->names[i],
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
  if (!names_fit(req, out)) return 0;
  if (req->type == SWL_SEND) return do_send(w, req, out);
  if (req->type < SWL_CLAIM || req->type > SWL_OFFER) {
    swl_fail(out, "unknown wallet op");
    return 0;
  }
  if (!swl_check_activated(req, out)) return 0;
  for (const batch_row &b : BATCHES)
    if (b.type == req->type) return do_batch(w, req, out, b);
  switch (req->type) {
    case SWL_CLAIM: return do_claim(w, req, out);
    case SWL_SELL:
    case SWL_OFFER: return do_listing(w, req, out);
    default: return do_market(w, req, out);
  }
}

int swl_run(const swl_req *req, swl_out *out) {
  memset(out, 0, sizeof *out);
  if (req->fee < SWL_FEE_FLOOR) {
    swl_fail(out, "fee below the 0.001 relay floor");
    return 0;
  }
  if (!swl_coin_of(req->key.coin)) {
    swl_fail(out, "unknown coin '%s'", req->key.coin);
    return 0;
  }
  swl_db_scope scope;
  swl_ctx w;
  if (!swl_ctx_init(&w, &req->key)) {
    swl_ctx_wipe(&w);
    swl_fail(out, "the wallet's secret key is invalid");
    return 0;
  }
  int ok = swl_dispatch(&w, req, out);
  swl_ctx_wipe(&w);
  return ok;
}

