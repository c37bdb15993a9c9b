/*
** The wallet screens' rules (see rules_wallet.h).
*/
#include "gui/rules_wallet.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "gui/fmt.h"
#include "gui/strings.h"
#include "names/state.h"

namespace {

const int64_t COIN = 100000000;

/* The string table's Send texts. */
enum {
  // These are positions in the string table and must move with it. S_NAME_TO, S_NOT_VALID and
  // S_SHORT are used as formats that take one string.
  S_VALID_ADDR = 158,
  S_DEMO_NAME = 159,
  S_NAME_TO = 160,
  S_NOT_PLAIN = 161,
  S_NO_NAME = 162,
  S_NOT_VALID = 163,
  S_BAD_AMOUNT = 169,
  S_DUST = 170,
  S_SHORT = 171,
  S_ENABLED = 203,
  S_INSTALL_INCOMPLETE = 204,
  S_REMOVED = 205,
  S_UNINSTALL_INCOMPLETE = 206,
};

const char *or_empty(const char *s) { return s ? s : ""; }

/* a + b held at the int64 range: a typed amount may reach INT64_MAX. */
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Only operands of the same sign can overflow, so the sign of b tells which end was passed.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

/* The recipient line and the payee. */
void eval_recipient(const send_in *in, send_out *out) {
  const char *to = or_empty(in->to);
  if (!*to) return;
  if (in->to_is_addr) {
    snprintf(out->to_line, sizeof out->to_line, "%s", ui_str(S_VALID_ADDR));
    out->to_state = SEND_TO_OK, out->payee_ok = 1;
    return;
  }
  char name[64];
  int lookup = in->lookup;
  // Text that is no name overrides whatever lookup the caller passed; in demo mode every valid
  // name counts as found.
  if (!send_name_of(to, name, sizeof name)) lookup = SEND_LOOKUP_NONE;
  else if (in->demo) lookup = SEND_LOOKUP_FOUND;
  // Bad is the default, and the branches that return early keep it. A found name without an owner
  // address ends in the "not valid" branch.
  out->to_state = SEND_TO_BAD;
  if (lookup == SEND_LOOKUP_FOUND && in->demo) {
    snprintf(out->to_line, sizeof out->to_line, "%s", ui_str(S_DEMO_NAME));
  } else if (lookup == SEND_LOOKUP_FOUND && in->owner_addr && *in->owner_addr) {
    char s[32];
    snprintf(out->to_line, sizeof out->to_line, ui_str(S_NAME_TO), send_short_owner(s, sizeof s, in->owner_addr));
  } else if (lookup == SEND_LOOKUP_NOT_PLAIN) {
    snprintf(out->to_line, sizeof out->to_line, "%s", ui_str(S_NOT_PLAIN));
    return;
  } else if (lookup == SEND_LOOKUP_MISSING) {
    snprintf(out->to_line, sizeof out->to_line, "%s", ui_str(S_NO_NAME));
    return;
  } else {
    snprintf(out->to_line, sizeof out->to_line, ui_str(S_NOT_VALID), or_empty(in->coin));
    return;
  }
  out->to_state = SEND_TO_OK, out->payee_ok = 1, out->payee_is_name = 1;
}

/* The amount's message, first match wins; 1 when one applies. */
int eval_amount(const send_in *in, send_out *out) {
  const char *text = or_empty(in->amount);
  if (!*text) return 1; /* nothing typed: no message, nothing to send */
  int64_t k = 0;
  if (!fmt_parse_amount(text, &k)) {
    snprintf(out->msg, sizeof out->msg, "%s", ui_str(S_BAD_AMOUNT));
    return 1;
  }
  // Set before the checks below, so amount and total are filled in even when a message blocks the
  // payment.
  out->amount_ok = 1, out->amount = k;
  out->total = sat_add(k, in->fee);
  if (k < SEND_DUST) {
    snprintf(out->msg, sizeof out->msg, "%s", ui_str(S_DUST));
    return 1;
  }
  if (out->total > in->balance) {
    char s[48];
    // This is total - balance. INT64_MIN has no positive counterpart, so its negation is replaced
    // by INT64_MAX.
    int64_t short_by = sat_add(out->total, in->balance == INT64_MIN ? INT64_MAX : -in->balance);
    snprintf(out->msg, sizeof out->msg, ui_str(S_SHORT), fmt_amount4_sp(s, sizeof s, short_by));
    return 1;
  }
  if (in->gate && *in->gate) {
    snprintf(out->msg, sizeof out->msg, "%s", in->gate);
    return 1;
  }
  // With a balance of 5000000, a total of 4000001 leaves 999999 and sweeps; a total of 4000000
  // leaves 1000000, which is kept as change.
  out->sweep = sat_add(out->total, SEND_SWEEP_SLACK) >= in->balance;
  return 0;
}

}  // namespace

// Recipient and amount are judged independently, so both lines can show a complaint in the same
// frame.
send_out send_eval(const send_in *in) {
  send_out out = {};
  // Stands when the amount is empty or does not parse.
  out.total = in->fee;
  eval_recipient(in, &out);
  int blocked = eval_amount(in, &out);
  out.can_send = out.payee_ok && !blocked;
  // eval_amount sets sweep without knowing whether the payee is good.
  if (!out.can_send) out.sweep = 0;
  return out;
}

int send_name_of(const char *to, char *out, size_t size) {
  if (!to || !out || !size) return 0;
  size_t n = strlen(to);
  const char *tld = ".luma";
  size_t tn = strlen(tld);
  // Only one suffix is removed, and never the whole text: "gm.luma" becomes "gm", while ".luma"
  // stays as it is and must pass the name check itself.
  if (n > tn && !strcmp(to + n - tn, tld)) n -= tn;
  if (!sm_name_valid(to, n) || n >= size) return 0;
  memcpy(out, to, n);
  out[n] = 0;
  return 1;
}

char *send_short_owner(char *buf, size_t size, const char *addr) { return fmt_addr_short(buf, size, addr); }

char *send_max_text(char *buf, size_t size, int64_t balance, int64_t fee) {
  if (!buf || !size) return buf;
  int64_t v = balance > fee ? balance - fee : 0;
  char frac[16];
  // Eight digits keep the leading zeros of the fraction. 99900000 loses its trailing zeros and
  // gives "0.999"; a whole amount loses all eight and is printed without a point.
  snprintf(frac, sizeof frac, "%08" PRId64, v % COIN);
  size_t n = strlen(frac);
  while (n > 0 && frac[n - 1] == '0') frac[--n] = 0;
  if (n) snprintf(buf, size, "%" PRId64 ".%s", v / COIN, frac);
  else snprintf(buf, size, "%" PRId64, v / COIN);
  return buf;
}

const char *settings_web_note(int turning_on, int ok) {
  if (turning_on) return ui_str(ok ? S_ENABLED : S_INSTALL_INCOMPLETE);
  return ui_str(ok ? S_REMOVED : S_UNINSTALL_INCOMPLETE);
}

// Only a wanted value of exactly 1 counts; any other hides the button.
int settings_show_repair(int wanted, int works, int note_frames, int busy) {
  return wanted == 1 && !works && note_frames <= 0 && !busy;
}
