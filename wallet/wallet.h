/*
** Wallet transactions: every name action and payment the wallet issues.
**
** swl_run checks a request against the names projection, refusing with a
** reason whatever the fold would silently ignore or whatever would lose
** coins; swl_dispatch prepares the outputs; swl_tail picks coins, signs
** every input with the wallet's one key (legacy SIGHASH_ALL, RFC 6979
** nonce, low S), checks the finished transaction as the fold and the relay
** policy will see it, and hands it to one peer with broadcast_tx, which
** watches whether the peer really took it.
**
** Only transactions built here are ever signed: there is no entry that
** signs bytes handed in from outside.
*/
#ifndef LUMANET_WALLET_WALLET_H
#define LUMANET_WALLET_WALLET_H

#include <cstddef>
#include <cstdint>

#include "wallet/signer.h"

enum {
  SWL_SEND = 0,
  SWL_CLAIM = 1,
  SWL_RENEW = 2,
  SWL_TRANSFER = 3,
  SWL_SELL = 4,
  SWL_RELEASE = 5,
  SWL_RESERVE = 6,
  SWL_SETTLE = 7,
  SWL_PAY = 8,
  SWL_OFFER = 9,
};

/* Result status. */
enum { SWL_SENT = 0, SWL_FAILED = 1, SWL_COMMIT_SENT = 2, SWL_WAITING = 3 };

enum {
  SWL_MSG_CAP = 256, /* the longest shortfall text runs past 191 bytes */
  SWL_MAX_INPUTS = 16,
  SWL_MAX_CANDIDATES = 64,
  SWL_MAX_NAMES = 64,
  SWL_MAX_PENDING_SPENDS = 24 * 16,
  SWL_RAW_CAP = 8192,
  SWL_NAME_CAP = 64, /* room to hold, and refuse, a name over 32 bytes */
  SWL_MAX_INFLIGHT_COMMITS = 24,
};

static const int64_t SWL_COIN = 100000000;
static const int64_t SWL_CHANGE_BUFFER = 1000000;
static const int64_t SWL_FEE_FLOOR = 100000;
static const int64_t SWL_DUST = 1000000;
/* Lag of the median time past behind real time that every window check
** leaves room for: a transaction built now may confirm an hour later. */
static const int64_t SWL_MTP_MARGIN = 3600;
/* How far the broadcast peer's chain may be past the index and a name
** action still leave (the engine's rule for a caught-up index is the same). */
static const int64_t SWL_CATCHUP_LAG = 3;
/* A fee above this many times the quote is a mistake, never a choice. */
static const int64_t SWL_ABSURD_FEE_FACTOR = 100;
/* Nor is a fee above one coin, unless the transaction's size asks for more
** at the quote: the engine never quotes more than a tenth of a coin for a
** typical transaction, so a fee this large is a slip of the decimal point
** ("--fee 9" for 0.009), however large the quote it is held against. */
static const int64_t SWL_FEE_CEILING = SWL_COIN;

struct swl_outpoint {
  uint8_t txid[32];
  uint32_t vout;
};

struct swl_out;
/* Called once the transaction is built and checked, right before it is
** handed to a peer: the queue records it there, so a crash during the
** broadcast cannot forget a transaction that may have left. */
typedef void (*swl_before_send_fn)(void *ctx, const swl_out *out);

struct swl_req {
  int type;
  char db_path[512];
  char peer[80];
  signer_req key;
  int dry_run;
  int recommit;
  int64_t fee;
  int has_pending_out;
  swl_outpoint pending_out;
  int64_t pending_value;
  uint8_t pending_owner[20]; /* the key whose change the pending output is */
  swl_outpoint pending_spends[SWL_MAX_PENDING_SPENDS];
  int n_pending_spends;
  int change_buffer, sweep;
  uint8_t recipient[20];
  int64_t amount; /* send amount, or rent for claim and renew */
  char name[SWL_NAME_CAP];
  uint64_t price;
  uint32_t window;
  char names[SWL_MAX_NAMES][SWL_NAME_CAP];
  int n_names;
  /* Commitments of commits still in flight: a claim waits only for these
  ** (or for one on chain); any other salt's commitment will never land. */
  uint8_t inflight_commits[SWL_MAX_INFLIGHT_COMMITS][32];
  int n_inflight_commits;
  /* Replacing a transaction: exactly these inputs, all paid back to the
  ** wallet less the fee (a sweep to itself), so at most one of the two
  ** can ever confirm. */
  swl_outpoint force_ins[SWL_MAX_INPUTS];
  int n_force_ins;
  swl_before_send_fn before_send;
  void *before_send_ctx;
  /* The engine's network-fee quote beside the fee chosen (koinu per 480
  ** bytes of transaction; 0 when unknown: the relay floor stands in). */
  int64_t fee_quote;
  /* A reserve's or a payment's price as the user confirmed it (0: none):
  ** the queue may build it much later, and a price changed since is refused
  ** rather than paid. */
  uint64_t confirmed_price;
};

struct swl_out {
  int status;
  char msg[SWL_MSG_CAP];
  char txid_hex[65];
  uint8_t txid[32];
  int broadcast; /* 1 echoed, -1 sent without echo, 0 not sent */
  int dry_run;
  int broadcast_failed;
  int rejected; /* the peer answered "reject": sending it again cannot help */
  int64_t fee;  /* what the transaction really pays: inputs less outputs */
  int64_t in_total;
  int64_t change;
  swl_outpoint first_in;
  swl_outpoint ins[SWL_MAX_INPUTS];
  int n_ins;
  int has_change;
  uint32_t change_vout;
  uint8_t raw[SWL_RAW_CAP];
  size_t raw_len;
  /* The peer answered "reject" for it after its bytes had left: it stays
  ** sent (the peer may have relayed it), with the peer's reason. */
  int refused_after_send;
  char peer_reason[128];
  int stale_chain; /* the broadcast peer's chain is past the index: nothing was announced */
  int64_t stale_height; /* with stale_chain: the height the peer gave */
};

/* The signing identity derived from a request's key. */
struct swl_ctx {
  const wallet_coin_params *coin;
  uint8_t privkey[32];
  uint8_t pubkey[33];
  uint8_t h160[20];
  char addr[WALLET_ADDR_CAP];
  char key_path[WALLET_PATH_CAP];
};

/* One non-change output. */
struct swl_txout {
  int64_t value;
  uint8_t script[10000];
  size_t script_len;
};

/* One input the wallet means to spend, with the key that owns it. */
struct swl_coin {
  swl_outpoint at;
  int64_t value;
  uint8_t owner[20];
};

/* What the finished transaction must be: the last check before sending. */
struct swl_expect {
  const swl_coin *ins;
  int n_ins;
  int64_t fee;    /* the fee the build meant to pay */
  int has_change; /* the last output is the change */
  int op;         /* the carrier op, or -1 for a plain payment */
};

int swl_run(const swl_req *req, swl_out *out);
/* Signs outputs over coins with the wallet's key (every input the wallet's
** pay-to-public-key-hash); 0 when signing fails. */
int swl_sign(const swl_ctx *w, const swl_coin *ins, int n_ins, const swl_txout *outs, int n_outs, uint8_t *raw,
             size_t cap, size_t *len);
/* The whole-transaction self-check: it spends exactly the expected coins,
** all owned and signed by this key; the fold decodes its carrier; inputs
** equal outputs plus the fee, and the fee is not absurd against the
** request's quote; the change pays this key; the relay policy takes it.
** 1, or 0 with the reason in out->msg. */
int swl_check_tx(const swl_ctx *w, const swl_req *req, const uint8_t *raw, size_t len, const swl_expect *e,
                 swl_out *out);
int swl_dispatch(swl_ctx *w, const swl_req *req, swl_out *out);
int swl_do_commit(swl_ctx *w, const swl_req *req, swl_out *out);
int swl_tail(swl_ctx *w, const swl_req *req, swl_out *out, const swl_txout *outs, int n_outs, int64_t amount, int op);

int broadcast_tx(const wallet_coin_params *coin, const char *peer, const char *db_path, const uint8_t *raw,
                 size_t len, const uint8_t txid[32]);
int swl_rebroadcast(const char *coin, const char *peer, const char *db_path, const uint8_t *raw, size_t len,
                    const uint8_t txid[32]);

/* What the quote (koinu per 480 bytes; the relay floor when 0 or below it,
** the engine's own ceiling of 0.1 when above it) asks of a transaction of
** len bytes: one quote per 480 bytes begun, and one for len 0 (a
** transaction not yet built, of a typical size). */
int64_t swl_fee_for_size(int64_t quote, size_t len);
/* 1 when a fee of a transaction of len bytes is a choice, 0 with the reason
** in why when it is a mistake: over SWL_ABSURD_FEE_FACTOR times what the
** quote asks of it, or over SWL_FEE_CEILING when the quote does not ask
** that much. */
int swl_fee_sane(int64_t fee, int64_t quote, size_t len, char *why, size_t cap);

/* Coins written as decimal text ("1.5") to koinu; 0 for anything else or
** anything above INT64_MAX koinu. */
int parse_amt(const char *text, int64_t *koinu);
/* Median time past at the tip, 0 when unknown. */
int64_t db_tip_mtp(const char *db_path);

/* Largest OP_RETURN script the wallet builds, in bytes. Clamped to what the
** relay policy carries (a larger carrier would only be refused). */
void swl_set_datacarriersize(int size);
int swl_datacarriersize(void);
int swl_payload_max(void);
int swl_flags_budget_renew(void);
int swl_flags_budget_xfer(void);

int bits_and_anchor(swl_ctx *w, const swl_req *req, swl_out *out, int strict, int budget, uint8_t *bitmap,
                    int *bitmap_len, int64_t *anchor);
/* 1 when the transaction carries a valid carrier of op and input 0 is the wallet's. */
int verify_action(const swl_ctx *w, const uint8_t *raw, size_t len, int op);
/* 0 when every self-test passes. */
int swl_selftest(void);

/* Derives the identity of a key; 0 for an invalid key or unknown coin. */
int swl_ctx_init(swl_ctx *w, const signer_req *key);
void swl_ctx_wipe(swl_ctx *w);
/* The deposit leg: price * 50 / 10,000 without wrapping. */
uint64_t swl_deposit(uint64_t price);

#endif
