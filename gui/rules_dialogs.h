/*
** The operation dialogs' rules: for each dialog, given the row it acts on,
** what the user typed and a context record (mode, time, rates, fee,
** balance, the queue's gate, this wallet's address), the amounts it shows,
** the first check that fails and whether its confirm button may fire.
** Also the steppers' limits, the DNS record form (per-type value checks,
** the preview, what to publish), the subdomain certificate's host, the
** restore confirmation, and two guards every dialog uses: a confirm latch
** and the check that the dialog's row still holds the name it was opened
** for. Pure functions: everything comes in through arguments, nothing is
** read from the view model or the queue, so the tests need no window.
**
** Every evaluation fills a record whose first part is dlg_out: `ok` enables
** the confirm button; `msg` is the message shown above the buttons (the
** first failing check in the dialog's order; "" with ok 0 disables the
** button without text).
*/
#ifndef LUMANET_GUI_RULES_DIALOGS_H
#define LUMANET_GUI_RULES_DIALOGS_H

#include <cstddef>
#include <cstdint>

#include "dns/zone.h"
#include "gui/model.h"

enum : int64_t {
  DLG_COIN = 100000000,
  DLG_DUST = 1000000,         /* 0.01: the smallest output a peer relays */
  DLG_LIST_MIN = 200000000,   /* 2 coins: below it a listing's 0.5 % pay-leg is dust */
  DLG_REORG_BUFFER = 7200,    /* a listing must end this long before the lease */
  DLG_OFFER_LEASE_MIN = 14400, /* a direct offer needs this much lease left */
  DLG_CHANGE_BUFFER = 1000000  /* 0.01: the change the wallet's coin choice leaves behind */
};

enum {
  DLG_RENEW_CAP = 365, /* whole days a lease may reach */
  DLG_RENEW_STEP = 30,
  DLG_CLAIM_MAX = 365,
  DLG_CLAIM_STEP = 30,
  DLG_SELL_MAX = 30, /* listing window, days */
  DLG_SELL_STEP = 5,
  DLG_TTL_DEFAULT = 3600,
  DLG_DNSM_COUNT = 9,
};

/* What every dialog is evaluated against. */
struct dlg_ctx {
  int demo;
  int64_t now;       /* seconds */
  int64_t rate;      /* rent, koinu per name per 28 days (0 while unknown) */
  int64_t rent_year; /* rent per name and year (demo costs use it) */
  int64_t fee;       /* the fee to plan with (model_fee_k) */
  int64_t balance;
  int64_t height, activation; /* index tip; names-protocol activation */
  const char *gate;     /* ops_gate's text; nullptr or "" when the queue takes work */
  const char *own_addr; /* this wallet's address */
  const char *coin;     /* the coin's code ("lum"): address version and messages */
  int ops_inflight;     /* the queue has work queued or transactions unconfirmed */
};

/* The common part of every dialog's result. cost is what the dialog spends
** besides the fee (renew cost, lease burn, bid deposit, settle remainder,
** offer price); fee is the fee row as shown (two fees where two transactions
** go out); total = cost + fee; shortfall = total - balance when positive. */
struct dlg_out {
  int ok;
  char msg[192];
  int64_t cost, fee, total, shortfall;
};

/* ---- Guards ---- */

/* A confirm fires once per opening: a double click or a held Enter would
** otherwise queue the operation twice (and a second reserve burns its
** deposit). Reset when the dialog opens. */
struct dlg_latch {
  int fired;
  long long frame; /* the frame it fired on */
};
void dlg_latch_reset(dlg_latch *l);
/* 1 for the first press since the reset, 0 for every later one. */
int dlg_latch_fire(dlg_latch *l, long long frame);

/* A dialog acts on the row it was opened for: the caller keeps the name at
** opening, and on each frame (and before acting) asks whether the row index
** still holds it; the lists are reloaded on every block and may shift. 1
** when both are non-empty and equal. */
int dlg_same_row(const char *opened_name, const char *current_name);
/* The index of the row holding name, or -1 (to follow a row that moved). */
int dlg_find_name(const model_name *rows, int count, const char *name);
int dlg_find_listing(const model_listing *rows, int count, const char *name);
int dlg_find_offer(const model_offer *rows, int count, const char *name);

/* ---- Steppers ---- */

/* value + delta held to lo..hi (lo when hi < lo). */
int dlg_step(int value, int delta, int lo, int hi);
/* dir > 0 for ▴, < 0 for ▾. Renew: ±30 within 1..max_add (▴ from 40 with a
** maximum of 65 gives 65). Claim: ±30 within 1..365. Sell window: ±5
** within 1..30. */
int dlg_renew_step(int days, int dir, int max_add);
int dlg_claim_step(int days, int dir);
int dlg_sell_step(int days, int dir);
/* The most days a renew may add: what the fold grants, 365 less the days
** left rounded up (27.4 days left: 337; 27.0: 338), 0 at the cap. */
int dlg_renew_max(const model_name *row, int64_t now);

/* ---- Amounts ---- */

/* The rent for days of a lease with room days of room: ⌈days × rate / 28⌉,
** unless at a rate below 28 that buys past the room (the fold would keep
** the rest), then the most a whole number of koinu buys within it (demo:
** days × rent_year / 365, rounded down). */
int64_t dlg_rent(const dlg_ctx *c, int64_t days, int64_t room);
/* One deposit leg of a listing price: 0.5 %, rounded down, at least 1. */
int64_t dlg_deposit_leg(int64_t price);
/* 1 and the key hash when text is an address of the coin. */
int dlg_addr_decode(const char *coin, const char *text, uint8_t h160[20]);

/* ---- Single-name dialogs (a name row) ---- */

/* 1 Renew. days: the stepper value (held to 1..max when evaluated). */
struct dlg_renew_out : dlg_out {
  int days;     /* the days the cost is for */
  int max_add;  /* dlg_renew_max */
  char hint[64];
  int hint_orange; /* at the cap: the hint is drawn in warning orange, else faint */
};
void dlg_renew_eval(const model_name *row, int days, const dlg_ctx *c, dlg_renew_out *out);

/* 3 Sell. price: the typed text; window_days: the stepper value. */
struct dlg_sell_out : dlg_out {
  int64_t price;
  int window_days;
  uint32_t window_secs;
};
void dlg_sell_eval(const model_name *row, const char *price, int window_days, const dlg_ctx *c, dlg_sell_out *out);

/* 4 Offer and 5 Transfer: the buyer's or receiver's address and key hash
** (offer also the price). */
struct dlg_addr_out : dlg_out {
  uint8_t h160[20];
  int64_t price;
};
void dlg_offer_eval(const model_name *row, const char *addr, const char *price, const dlg_ctx *c, dlg_addr_out *out);
void dlg_transfer_eval(const model_name *row, const char *addr, const dlg_ctx *c, dlg_addr_out *out);

/* 6 Release. */
void dlg_release_eval(const model_name *row, const dlg_ctx *c, dlg_out *out);

/* ---- Batches over the My Names selection (bit i % 8 of byte i / 8) ---- */

struct dlg_batch_item {
  int row;      /* index into the rows */
  int days;     /* renew: days added */
  int64_t cost; /* renew: this name's cost */
};
struct dlg_batch_out : dlg_out {
  int count;
  dlg_batch_item items[MODEL_NAMES];
  int64_t rent;          /* renew: the rent handed to the queue */
  const char *fee_label; /* "network fee (one tx)", or "network fee" for a demo renew of 2 or more */
  char title[64];        /* "renew %d name%s", "release %d name%s?", "transfer %d name%s" */
  char total_label[48];  /* renew: "total · %d name%s" */
  char confirm[48];      /* "Renew all %d", "Release all %d", "Transfer all %d" */
  char reach[96];        /* renew and transfer: "one tx reaches your first %d names · …" */
  uint8_t h160[20];      /* transfer: the receiver */
};
/* 2 Batch renew: selected rows that are not claiming, not reserved, have
** nothing pending and room below the 365-day cap, each topped up to it
** (dlg_renew_max). reach: ops_reach_renew. */
void dlg_batch_renew_eval(const model_name *rows, int n, const uint8_t *sel, int reach, const dlg_ctx *c,
                          dlg_batch_out *out);
/* 7 Batch release: selected owned rows with nothing pending. */
void dlg_batch_release_eval(const model_name *rows, int n, const uint8_t *sel, const dlg_ctx *c, dlg_batch_out *out);
/* 8 Batch transfer: as release, to addr. reach: ops_reach_transfer. */
void dlg_batch_transfer_eval(const model_name *rows, int n, const uint8_t *sel, const char *addr, int reach,
                             const dlg_ctx *c, dlg_batch_out *out);

/* ---- Claim ---- */

/* Whether a valid name is taken; called only for a name that passed the
** name rule (so nothing is looked up for every keystroke of a bad one).
** The caller asks the engine's lookup, or in demo mode dlg_demo_taken. */
typedef int (*dlg_taken_fn)(void *arg, const char *name);
/* Demo mode: an owned row or a listing has the name. */
int dlg_demo_taken(const model_name *rows, int n, const model_listing *listings, int nl, const char *name);

/* 9 Claim: burn = rent for the days, fee = two fees. */
struct dlg_claim_out : dlg_out {
  int days;
};
void dlg_claim_eval(const char *name, int days, dlg_taken_fn taken, void *taken_arg, const dlg_ctx *c,
                    dlg_claim_out *out);

/* ---- Market dialogs (a listing or an offer row) ---- */

/* 10 Bid, or reclaim of this wallet's own listing: cost = the deposit (two
** legs), fee = two fees. need is what the reserve and the settle after it
** take from the balance (deposit, remainder, both fees and the change
** buffer): a bid whose settle cannot be paid loses its deposit, so the
** shortfall is need - balance. */
struct dlg_bid_out : dlg_out {
  int own;
  int64_t leg, deposit, remainder, need;
  const char *title, *deposit_label, *remainder_label, *note, *confirm;
};
void dlg_bid_eval(const model_listing *l, const dlg_ctx *c, dlg_bid_out *out);

/* 11 Settle: cost = the remainder (price - deposit). */
struct dlg_settle_out : dlg_out {
  int own;
  int64_t deposit, remainder, time_left;
  const char *title, *subtitle, *remain_label, *confirm;
};
void dlg_settle_eval(const model_listing *l, const dlg_ctx *c, dlg_settle_out *out);

/* 13 Pay offer: cost = the price. */
struct dlg_pay_out : dlg_out {
  int64_t time_left;
};
void dlg_pay_eval(const model_offer *o, const dlg_ctx *c, dlg_pay_out *out);

/* ---- DNS record (dialog 14) ---- */

struct dlg_dnsm_type {
  const char *name;
  uint16_t code;
};
/* The types the form offers, in order: A, AAAA, CNAME, TXT, MX, SRV, NS,
** SSHFP, OPENPGPKEY. */
extern const dlg_dnsm_type DLG_DNSM_TYPES[DLG_DNSM_COUNT];
/* The index of a type code in DLG_DNSM_TYPES, -1 for a type not offered. */
int dlg_dnsm_type_from_code(uint16_t code);

/* TTL text: whole seconds 1..2147483647 written as plain digits; empty (or
** nullptr) means 3600. 1 with the value, else 0. */
int dlg_ttl_parse(const char *text, uint32_t *ttl);

struct dlg_dns_in {
  const char *name; /* the site's name (no ".luma") */
  int edit;         /* editing an existing record */
  int type_index;   /* into DLG_DNSM_TYPES */
  const char *host, *ttl, *value;
  const char *old_host; /* editing: the record's host ("" or "@" the apex) */
  uint16_t old_type;    /* editing: its type code */
};
struct dlg_dns_out : dlg_out {
  uint16_t type;
  uint32_t ttl;
  char label[ZONE_LABEL_MAX + 1]; /* the host lower-cased, "" for the apex */
  char preview[640];              /* the record as built ("" until it builds) */
  int size;                       /* its on-chain form's bytes */
  char size_msg[128];             /* "record is ~%d bytes…" */
  /* What Save / Add record publishes, in order: when editing and the host
  ** or type changed, first the delete of the old host and type; then the
  ** record. */
  int nplan;
  zone_rec plan[2];
};
void dlg_dns_eval(const dlg_dns_in *in, dlg_dns_out *out);
/* What Delete publishes: the record's host and type with no data. Editing
** deletes what the record held (old host and type), not what the fields
** were changed to. 1, or 0 when no record can be formed. */
int dlg_dns_delete(const dlg_dns_in *in, zone_rec *out);

/* The key pin's label for a relative host: "_443._tcp" at the apex ("" or
** "@"), else "_443._tcp." + host. 1, or 0 when it passes 63 bytes. */
int dlg_pin_label(const char *host, char *out, size_t size);
/* The automatic pin: 1 when the record is A, AAAA or CNAME and the zone
** holds no TLSA record at the pin label of its host. The caller then
** publishes dlg_pin_rec when a local certificate exists for host + "." +
** name or the name itself. */
int dlg_dns_pin_wanted(uint16_t type, const char *host, const zone_set *zone);
/* The TLSA record "3 1 1 <key hash>" at label, TTL 3600. 1, or 0. */
int dlg_pin_rec(const char *label, const uint8_t spki[32], zone_rec *out);

/* ---- Certificate for a subdomain (dialog 16) ---- */

struct dlg_sub_out : dlg_out {
  char host[256];  /* sub + "." + name: the certificate's host */
  char shown[272]; /* "<sub>.name.luma" while empty, else host + ".luma" */
  char label[ZONE_LABEL_MAX + 1]; /* "_443._tcp." + sub: where its pin goes */
  char note[320];  /* "its pin publishes at _443._tcp.%s automatically" */
};
void dlg_sub_eval(const char *sub, const char *name, dlg_sub_out *out);

/* ---- Restore (dialog 21) ---- */

/* The word typed in the confirmation field. */
inline constexpr char DLG_RESTORE_WORD[] = "restore";
struct dlg_restore_out : dlg_out {
  int phrase_ok;
  const char *phrase_line; /* "valid recovery phrase ✓" / "not a valid 12-word phrase yet"; "" while empty */
};
void dlg_restore_eval(const char *phrase, const char *confirm, const dlg_ctx *c, dlg_restore_out *out);

#endif
