/*
** The pieces the wallet's transaction files share, and nothing else may
** use: refusals, amounts as text, output scripts, the index database kept
** per thread, the name-row reads every name check starts with, and the
** steps of one build (choose coins, sign, check, send).
**
** The steps live in files of their own: checks.cpp refuses requests by
** table, build.cpp chooses coins and assembles a transaction, sign.cpp
** serialises and signs it, verify.cpp checks it as the fold and the relay
** policy will see it, broadcast.cpp hands it to one watched peer.
*/
#ifndef LUMANET_WALLET_WALLET_PARTS_H
#define LUMANET_WALLET_WALLET_PARTS_H

#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "indexer/db.h"
#include "names/state.h"
#include "wallet/wallet.h"

/* ---- Refusals and text ------------------------------------------------------ */

/* Sets out->msg and marks the request failed. */
void swl_fail(swl_out *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Koinu as decimal coins ("1.50000000"). */
void swl_amt_text(int64_t v, char *out, size_t cap);
const wallet_coin_params *swl_coin_of(const char *code);

/* ---- Outputs -------------------------------------------------------------------- */

void swl_p2pkh_script(const uint8_t h160[20], bytevec *s);
/* OP_RETURN with one push of the payload in its smallest form. */
size_t swl_carrier_script(const uint8_t *payload, size_t n, uint8_t *out);
/* The action as an output; 0 when it cannot be encoded within the wallet's carrier size. */
int swl_action_output(const sm_action *a, uint64_t value, swl_txout *o);
void swl_pay_output(const uint8_t h160[20], int64_t value, swl_txout *o);
void swl_action_init(sm_action *a, int op, const char *name);

/* ---- The index database ----------------------------------------------------------- */

/* The thread's kept connection, inside an operation read through one
** snapshot; nothing to close. nullptr when the file cannot be opened. */
idx_db *swl_db(const char *path);
/* Median time past at the index's tip (the clock the next block is folded
** at), 0 when it holds no blocks. */
int64_t db_mtp(idx_db *d);
/* The rent rate (koinu per name per lease quantum) the block after tip
** folds with; 0 when the index holds too little to say. */
int64_t swl_next_rate(idx_db *d, const char *coin, int64_t tip);
/* Ends the operation's snapshot (before the broadcast waits on the network). */
void swl_db_end_snapshot(void);
/* One wallet operation: the file is checked once and read through one snapshot. */
struct swl_db_scope {
  swl_db_scope();
  ~swl_db_scope();
};
/* The value of one of the wallet's unspent outputs; 0 when it is none. */
int swl_outpoint_value(idx_db *d, const swl_ctx *w, const swl_outpoint *o, int64_t *v);

/* The row lookup every market and name check starts with; 0 with the reason. */
int swl_row_lookup(const swl_req *req, const char *name, idx_name_row *row, swl_out *out);
/* The name is this wallet's and, when strict, free to move. */
int swl_owner_checks(const swl_ctx *w, const idx_name_row *row, const char *name, int strict, swl_out *out);

/* ---- Request checks (checks.cpp) ------------------------------------------------------ */

/* What one rule sees: the request, and once read, the name's row and the tip's time. */
struct swl_check_in {
  const swl_ctx *w;
  const swl_req *req;
  const idx_name_row *row;
  int64_t t; /* median time past at the tip, 0 when unknown */
};
/* One refusal: the test, and the reason (printf text given the request's
** name), or, for a reason that needs the amounts the test found, the
** function that writes it. */
struct swl_rule {
  int (*refused)(const swl_check_in *c);
  const char *why;
  void (*explain)(const swl_check_in *c, swl_out *out) = nullptr;
};

/* A listing (sell, offer: the name is ours and free to move) and a market
** leg (reserve, settle, pay): every rule of the request's row, the name's
** row read into *row; 0 with the first refusal. */
int swl_check_listing(const swl_ctx *w, const swl_req *req, idx_name_row *row, swl_out *out);
int swl_check_market(const swl_ctx *w, const swl_req *req, idx_name_row *row, swl_out *out);
/* Rent: at least a koinu, a day's worth at the next block's rate, and no
** more days than the names have room for (w: whose names a renew of all
** names renews; nullptr for a claim). */
int swl_check_rent(const swl_ctx *w, const swl_req *req, swl_out *out);
/* A claim: a valid name, and its rent as swl_check_rent. */
int swl_check_claim(const swl_req *req, swl_out *out);
/* Names fold only from the activation height on. */
int swl_check_activated(const swl_req *req, swl_out *out);

/* ---- Building, signing, checking, sending ---------------------------------------------- */

/* The full spendable balance the coin choice draws on: every unspent
** output less what pending transactions spend, plus the pending output;
** -1 when unreadable. */
int64_t swl_spendable(const swl_ctx *w, const swl_req *req);

/* An output as the serialiser takes it. */
struct swl_built {
  int64_t value;
  bytevec script;
};

/* Signs every input with the wallet's key (legacy SIGHASH_ALL); 0 when signing fails. */
int swl_sign_inputs(const swl_ctx *w, const std::vector<swl_coin> &ins, const std::vector<swl_built> &outs,
                    bytevec *raw);
/* Every input is signed by this wallet's key, as the fold will judge it. */
int swl_inputs_ours(const swl_ctx *w, const uint8_t *raw, size_t len, size_t n_in);
/* 1 when the transaction, as the only one of a block run through the block
** codec, carries a carrier that decodes to an action of op. */
int swl_carries_action(const uint8_t *raw, size_t len, int op);

/* pre_send runs after every check and before the broadcast (never in a dry
** run); 0 from it stops the send with its reason in out->msg. */
typedef int (*swl_pre_send_fn)(void *ctx, const swl_out *out);
int swl_tail_ex(swl_ctx *w, const swl_req *req, swl_out *out, const swl_txout *outs, int n_outs, int64_t amount,
                int op, swl_pre_send_fn pre_send, void *pre_ctx);

/* What a broadcast learns beside its result. */
struct swl_send_note {
  int64_t index_tip;   /* in: the index's height for a name action (-1: any peer will do) */
  int after_send;      /* out: the reject came after the bytes were handed over (result -1) */
  int stale;           /* out: the peer's chain is past the index: nothing was announced (result 0) */
  int64_t peer_height; /* out, with stale: the height the peer gave */
};
/* broadcast_tx, with the peer's reason in why when it answered "reject"
** for this transaction (empty when the transaction simply did not leave),
** and what else it learnt in *note. */
int swl_broadcast_why(const wallet_coin_params *coin, const char *peer, const char *db_path, const uint8_t *raw,
                      size_t len, const uint8_t txid[32], char *why, size_t cap, swl_send_note *note);

#endif
