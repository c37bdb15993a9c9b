/*
** Building a transaction: the coins it spends and the outputs it pays,
** then signing, the self-check and the send, in that order.
**
** Coins are the wallet's 64 largest unspent outputs (less what in-flight
** transactions spend, plus the newest in-flight change), taken largest
** first up to 16 inputs; a replacement spends exactly the inputs it is
** told. The request's fee is paid to the koinu, raised to what the quote
** asks of the transaction's size: change too small to be worth an output
** goes to the fee, and the self-check holds the build to it.
*/
#include <climits>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "core/chain.h"
#include "core/sha256.h"
#include "wallet/wallet_parts.h"

namespace {

/* ---- Coin candidates and selection ---------------------------------------- */

struct cand_ctx {
  std::vector<swl_coin> list;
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
    swl_coin k;
    memcpy(k.at.txid, txid, 32);
    k.at.vout = vout;
    k.value = value;
    memcpy(k.owner, c->w->h160, 20);
    c->list.push_back(k);
  }
}

int load_candidates(const swl_ctx *w, const swl_req *req, cand_ctx *c, swl_out *out) {
  c->req = req;
  idx_db *d = swl_db(req->db_path);
  if (!d) {
    fprintf(stderr, "cannot open db %s\n", req->db_path);
    swl_fail(out, "cannot open the chain db");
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
    swl_fail(out, "cannot read the chain db");
    return 0;
  }
  c->tip = tip;
  c->w = w;
  if (req->has_pending_out && req->pending_value > 0 &&
      !pending_spent(req, req->pending_out.txid, req->pending_out.vout)) {
    swl_coin k;
    memcpy(k.at.txid, req->pending_out.txid, 32);
    k.at.vout = req->pending_out.vout;
    k.value = req->pending_value;
    memcpy(k.owner, req->pending_owner, 20);
    if ((int)c->list.size() == SWL_MAX_CANDIDATES) c->list.pop_back();
    c->list.insert(c->list.begin(), k);
  }
  return 1;
}


/* The full spendable balance, read once per build. */
int64_t full_balance(cand_ctx *c) {
  if (c->full >= 0) return c->full;
  return c->full = swl_spendable(c->w, c->req);
}

/* Picks inputs for amount and fee; *extra receives what goes to the fee beyond it. */
int select_coins(const swl_req *req, cand_ctx *c, int64_t amount, int64_t fee, std::vector<swl_coin> *picked,
                 int64_t *sum, int64_t *change, int64_t *extra, swl_out *out) {
  int buffer = !req->sweep;
  if (fee < 0 || amount > INT64_MAX - fee - SWL_CHANGE_BUFFER) {
    swl_fail(out, "amount out of range");
    return 0;
  }
  int64_t need = amount + fee, target = need + (buffer ? SWL_CHANGE_BUFFER : 0);
  *sum = 0;
  picked->clear();
  for (const swl_coin &k : c->list) {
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
    swl_fail(out, "cannot read the chain db");
    return 0;
  }
  char need_s[40], have_s[40], full_s[40];
  swl_amt_text(target, need_s, sizeof need_s);
  swl_amt_text(*sum, have_s, sizeof have_s);
  swl_amt_text(full, full_s, sizeof full_s);
  const char *incl = buffer ? " (incl. the 0.01 change buffer)" : "";
  if (c->list.size() <= SWL_MAX_INPUTS || *sum >= full)
    swl_fail(out, "insufficient spendable balance \xe2\x80\x94 need %s%s, have %s", need_s, incl, have_s);
  else
    swl_fail(out,
         "insufficient spendable balance \xe2\x80\x94 need %s%s, have %s reachable (one tx spends at most %d inputs; "
         "your full balance is %s \xe2\x80\x94 consolidate first)",
         need_s, incl, have_s, SWL_MAX_INPUTS, full_s);
  return 0;
}


/* The inputs of a replacement: exactly the outpoints asked for, each the
** wallet's unspent coin or the pending output. */
int forced_coins(const swl_ctx *w, const swl_req *req, std::vector<swl_coin> *picked, int64_t *sum, swl_out *out) {
  idx_db *d = swl_db(req->db_path);
  if (!d) {
    swl_fail(out, "cannot open the chain db");
    return 0;
  }
  picked->clear();
  *sum = 0;
  for (int i = 0; i < req->n_force_ins && i < SWL_MAX_INPUTS; i++) {
    const swl_outpoint &o = req->force_ins[i];
    swl_coin k;
    k.at = o;
    if (req->has_pending_out && req->pending_out.vout == o.vout && memcmp(req->pending_out.txid, o.txid, 32) == 0) {
      k.value = req->pending_value;
      memcpy(k.owner, req->pending_owner, 20);
    } else if (swl_outpoint_value(d, w, &o, &k.value)) {
      memcpy(k.owner, w->h160, 20);
    } else {
      char hex[65];
      idx_hash_to_hex(o.txid, hex);
      swl_fail(out, "%s:%u is no longer an unspent coin of this wallet \xe2\x80\x94 nothing to replace", hex, o.vout);
      return 0;
    }
    if (k.value < 0 || k.value > INT64_MAX - *sum) {
      swl_fail(out, "amount out of range");
      return 0;
    }
    *sum += k.value;
    picked->push_back(k);
  }
  if (picked->empty()) {
    swl_fail(out, "nothing to replace");
    return 0;
  }
  return 1;
}

/* The inputs: exactly those a replacement names, or the wallet's choice. */
int choose_inputs(const swl_ctx *w, const swl_req *req, swl_out *out, int64_t amount, int64_t fee,
                  std::vector<swl_coin> *picked, int64_t *sum, int64_t *change, int64_t *extra) {
  if (req->n_force_ins > 0) {
    if (!req->sweep) {
      swl_fail(out, "a replacement pays its inputs back in full: it must be a sweep");
      return 0;
    }
    if (!forced_coins(w, req, picked, sum, out)) return 0;
    if (*sum < amount + fee) {
      swl_fail(out, "the replaced inputs cannot pay the fee");
      return 0;
    }
    return 1;
  }
  cand_ctx c;
  if (!load_candidates(w, req, &c, out)) return 0;
  return select_coins(req, &c, amount, fee, picked, sum, change, extra, out);
}

/* The size of the signed transaction, at most: 10 bytes of version, counts
** and lock time, 148 a signed pay-to-public-key-hash input (a low-S
** signature is at most 72 bytes with its hash type), each output its value,
** script length and script, and the change a pay-to-public-key-hash output. */
size_t size_estimate(size_t n_ins, const swl_txout *outs, int n_outs, int has_change) {
  size_t n = 10 + 148 * n_ins;
  for (int i = 0; i < n_outs; i++) n += 8 + (outs[i].script_len < 0xfd ? 1 : 3) + outs[i].script_len;
  return n + (has_change ? 34 : 0);
}

/* The fee the transaction pays: the one chosen, or what the quote asks of
** its size when that is more (the quote is for 480 bytes; a transaction
** of sixteen inputs is five times that). The size depends on the inputs
** and the inputs on the fee: coins are chosen again until the fee covers
** the size they make. */
int choose_inputs_for_size(const swl_ctx *w, const swl_req *req, swl_out *out, const swl_txout *outs, int n_outs,
                           int64_t amount, int64_t *fee, std::vector<swl_coin> *picked, int64_t *sum,
                           int64_t *change, int64_t *extra) {
  *fee = req->fee;
  for (int pass = 0; pass < 8; pass++) {
    if (!choose_inputs(w, req, out, amount, *fee, picked, sum, change, extra)) return 0;
    size_t size = size_estimate(picked->size(), outs, n_outs, *change > 0);
    int64_t asked = std::max(req->fee, swl_fee_for_size(req->fee_quote, size));
    if (asked <= *fee) return 1;
    *fee = asked;
  }
  swl_fail(out, "the fee for the transaction's size does not settle");
  return 0;
}

/* The outputs as asked, a sweep's payment grown to the coins less the fee,
** and the change last. */
int assemble_outputs(const swl_ctx *w, const swl_req *req, swl_out *out, const swl_txout *outs, int n_outs, int op,
                     int64_t sum, int64_t fee, int64_t change, std::vector<swl_built> *built) {
  for (int i = 0; i < n_outs; i++)
    built->push_back({outs[i].value, bytevec(outs[i].script, outs[i].script + outs[i].script_len)});
  if (req->sweep) {
    /* A sweep empties the coins into the payment: whatever the fee does
    ** not take goes to the recipient, never silently to the miner. */
    if (op >= 0 || n_outs != 1) {
      swl_fail(out, "only a payment can sweep");
      return 0;
    }
    (*built)[0].value = sum - fee;
    if ((*built)[0].value < SWL_DUST) {
      swl_fail(out, "amount below the 0.01 dust minimum");
      return 0;
    }
  }
  if (change > 0) {
    swl_built ch;
    ch.value = change;
    swl_p2pkh_script(w->h160, &ch.script);
    built->push_back(ch);
  }
  return 1;
}

/* What the caller learns of the finished transaction. */
void record_built(swl_out *out, const bytevec &raw, const std::vector<swl_coin> &picked, int64_t sum, int64_t fee,
                  int64_t change, int n_outs) {
  idx_sha256d(raw.data(), raw.size(), out->txid);
  idx_hash_to_hex(out->txid, out->txid_hex);
  out->in_total = sum;
  out->fee = fee;
  out->change = change;
  out->n_ins = (int)picked.size();
  for (size_t i = 0; i < picked.size(); i++) out->ins[i] = picked[i].at;
  out->first_in = out->ins[0];
  out->has_change = change > 0;
  out->change_vout = (uint32_t)n_outs;
  memcpy(out->raw, raw.data(), raw.size());
  out->raw_len = raw.size();
}

/* The send: the snapshot ends (the peer may take seconds), the callers
** record the transaction, and one peer gets it. */
int send_built(const swl_ctx *w, const swl_req *req, swl_out *out, swl_pre_send_fn pre_send, void *pre_ctx) {
  swl_db_end_snapshot();
  if (pre_send && !pre_send(pre_ctx, out)) return 0;
  if (req->before_send) req->before_send(req->before_send_ctx, out);
  char why[128];
  swl_send_note note = {};
  note.index_tip = -1;
  /* a name action (not a payment, not a replacement of one) checks the peer's chain first */
  if (req->type != SWL_SEND && req->n_force_ins == 0) {
    uint8_t hash[32];
    idx_db *d = swl_db(req->db_path);
    if (!d || !idx_db_load_sync(d, &note.index_tip, hash)) note.index_tip = -1;
    swl_db_end_snapshot();
  }
  int r = swl_broadcast_why(w->coin, req->peer, req->db_path, out->raw, out->raw_len, out->txid, why, sizeof why,
                            &note);
  if (note.stale) {
    out->stale_chain = 1;
    out->stale_height = note.peer_height;
    swl_fail(out, "waiting for the chain to catch up \xe2\x80\x94 the peer is at height %lld, the index at %lld; "
             "nothing was sent", (long long)note.peer_height, (long long)note.index_tip);
    return 0;
  }
  int after_send = note.after_send;
  if (r != 0 && after_send) {
    out->refused_after_send = 1;
    snprintf(out->peer_reason, sizeof out->peer_reason, "%s", why);
  }
  if (r == 0) {
    out->broadcast_failed = 1;
    if (why[0]) {
      out->rejected = 1;
      swl_fail(out, "broadcast refused \xe2\x80\x94 the peer rejected the tx: %s", why);
    } else {
      swl_fail(out, "broadcast failed \xe2\x80\x94 peer rejected the tx or is unreachable");
    }
    return 0;
  }
  out->broadcast = r;
  out->status = SWL_SENT;
  return 1;
}

}  // namespace

int64_t swl_spendable(const swl_ctx *w, const swl_req *req) {
  idx_db *d = swl_db(req->db_path);
  if (!d) return -1;
  int64_t tip = 0, full = 0;
  uint8_t hash[32];
  idx_db_load_sync(d, &tip, hash);
  int ok = idx_db_utxos_spendable_sum(d, w->h160, tip, &full);
  for (int i = 0; ok && i < req->n_pending_spends && i < SWL_MAX_PENDING_SPENDS; i++) {
    int64_t v = 0;
    if (swl_outpoint_value(d, w, &req->pending_spends[i], &v)) full -= std::min(v, full);
  }
  if (!ok) return -1;
  if (req->has_pending_out && req->pending_value > 0 && req->pending_value <= INT64_MAX - full)
    full += req->pending_value;
  return full;
}

int swl_tail_ex(swl_ctx *w, const swl_req *req, swl_out *out, const swl_txout *outs, int n_outs, int64_t amount,
                int op, swl_pre_send_fn pre_send, void *pre_ctx) {
  std::vector<swl_coin> picked;
  int64_t sum = 0, fee = 0, change = 0, extra = 0;
  if (!choose_inputs_for_size(w, req, out, outs, n_outs, amount, &fee, &picked, &sum, &change, &extra)) return 0;
  std::vector<swl_built> built;
  if (!assemble_outputs(w, req, out, outs, n_outs, op, sum, fee, change, &built)) return 0;
  bytevec raw;
  if (!swl_sign_inputs(w, picked, built, &raw)) {
    swl_fail(out, "signing failed");
    return 0;
  }
  swl_expect e = {picked.data(), (int)picked.size(), fee + extra, change > 0, op};
  if (!swl_check_tx(w, req, raw.data(), raw.size(), &e, out)) return 0;
  if (raw.size() > SWL_RAW_CAP) {
    swl_fail(out, "the transaction is larger than %d bytes", SWL_RAW_CAP);
    return 0;
  }
  record_built(out, raw, picked, sum, fee + extra, change, n_outs);
  if (req->dry_run) {
    out->dry_run = 1;
    out->broadcast = 0;
    out->status = SWL_SENT;
    return 1;
  }
  return send_built(w, req, out, pre_send, pre_ctx);
}

int swl_tail(swl_ctx *w, const swl_req *req, swl_out *out, const swl_txout *outs, int n_outs, int64_t amount, int op) {
  return swl_tail_ex(w, req, out, outs, n_outs, amount, op, nullptr, nullptr);
}
