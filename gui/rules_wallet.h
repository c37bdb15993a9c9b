/*
** The wallet screens' rules: what Send says about the recipient and the
** amount, whether it may send and whether the payment sweeps the wallet,
** the amount "max" fills in, and the notes and buttons of Settings' web
** access. Plain records in, plain records out: the caller looks up the
** address, the name and the queue, so the tests reach the rules without a
** window, a wallet or an engine. Texts come from the string table.
*/
#ifndef LUMANET_GUI_RULES_WALLET_H
#define LUMANET_GUI_RULES_WALLET_H

#include <cstddef>
#include <cstdint>

enum : int64_t {
  SEND_DUST = 1000000,      /* 0.01: the smallest payment, and the smallest change kept */
  SEND_SWEEP_SLACK = 999999 /* change below the dust minimum goes to the fee instead */
};

/* What the name lookup of the recipient text answered. */
enum {
  SEND_LOOKUP_NONE = 0,      /* not looked up: the text is no name */
  SEND_LOOKUP_FOUND = 1,     /* owned by a plain key hash, owner_addr is its address */
  SEND_LOOKUP_NOT_PLAIN = 2, /* owned by something other than a plain key hash */
  SEND_LOOKUP_MISSING = 3,   /* no such name on the chain */
};

/* How the recipient line is drawn. */
enum { SEND_TO_EMPTY = 0, SEND_TO_OK = 1, SEND_TO_BAD = 2 };

struct send_in {
  const char *to;         /* the recipient text */
  int to_is_addr;         /* 1 when it is a valid address of this coin */
  int lookup;             /* SEND_LOOKUP_*; ignored in demo mode */
  const char *owner_addr; /* the name owner's address, with SEND_LOOKUP_FOUND */
  const char *coin;       /* the wallet's coin, for the "not a valid" line */
  int demo;
  const char *amount; /* the amount text */
  int64_t balance, fee;
  const char *gate; /* why the queue refuses new work; "" or nullptr when it takes it */
};

struct send_out {
  char to_line[128]; /* "" for an empty recipient */
  int to_state;      /* SEND_TO_* */
  int payee_ok;      /* the recipient can be paid */
  int payee_is_name; /* the payee is a name's owner (not the typed address) */
  int amount_ok;     /* the amount text parsed */
  int64_t amount;    /* koinu; 0 unless amount_ok */
  int64_t total;     /* amount + fee */
  char msg[160];     /* the first message that applies, "" when none */
  int can_send;
  int sweep; /* spend everything: the change would be below the dust minimum */
};

/* The whole Send evaluation for one frame. */
send_out send_eval(const send_in *in);

/* The name a recipient text stands for: the text less one trailing
** ".luma", when that is a valid name. 1 with the name in out; 0 when the
** text is no name (then it is not looked up). */
int send_name_of(const char *to, char *out, size_t size);

/* A name owner's address in short form: the first 6 characters, "…", the
** last 5 when longer than 13 characters, else the whole address. */
char *send_short_owner(char *buf, size_t size, const char *addr);

/* What "max" fills in: max(0, balance - fee) as plain digits with "." and
** no separators ("0.999"), so that it parses back as the same amount. */
char *send_max_text(char *buf, size_t size, int64_t balance, int64_t fee);

/* Settings: the note after turning web access on (install) or off
** (uninstall), by the outcome. */
const char *settings_web_note(int turning_on, int ok);

/* Settings: the "Repair web access…" button shows when web access is
** wanted but does not work, no note is showing and nothing is running. */
int settings_show_repair(int wanted, int works, int note_frames, int busy);

#endif
