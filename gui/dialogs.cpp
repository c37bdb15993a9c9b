/*
** The operation dialogs: every change a user makes to names, the market,
** zones, certificates or the wallet is confirmed in one of these cards. A
** dialog reads the view model and its own inputs in UI, shows the first
** check that fails and the cost, and on confirmation hands the work to the
** operation queue, the zone plane, the origin certificates or the wallet.
** In demo mode the name dialogs change the fixtures instead.
**
** The checks and amounts are pure functions (rules_dialogs); this file
** lays the cards out and acts. Two guards hold for every dialog: a
** confirmation fires once per opening (a double click or a held Enter
** queues one operation), and a dialog opened on a row closes with a notice
** when a reload put another name in that row, instead of acting on it.
*/
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/engine.h"
#include "dns/dirscan.h"
#include "dns/dnsnet.h"
#include "gui/app.h"
#include "gui/edit.h"
#include "gui/fmt.h"
#include "gui/model.h"
#include "gui/rules_dialogs.h"
#include "gui/rules_site.h"
#include "gui/strings.h"
#include "gui/theme.h"
#include "gui/ui.h"
#include "gui/views.h"
#include "gui/widgets.h"
#include "tls/webproxy.h"
#include "wallet/ops.h"
#include "wallet/signer.h"

namespace {

const theme_rgb D_FILL = {33, 35, 27, 255};
const theme_rgb D_BORDER = {70, 74, 56, 255};
const theme_rgb D_WARN_BORDER = {107, 74, 62, 255};

enum { DLG_W = 344, REVEAL_HOLD_MS = 1200 };

/* Each dialog's card height as its last frame measured it (the card is
** drawn before its content, so the content's height is learnt one frame
** late; the first frame of a dialog draws with this guess). */
float g_card_h[DLG_COUNT];

/* The opening of the dialog drawn now: its code, the name of the row it was
** opened on ("" when it acts on no row) and whether its confirmation fired. */
struct opening {
  int code;
  char name[64];
  dlg_latch latch;
  /* reveal: when the press began (ms), 0 when not held; shown until focus goes */
  uint32_t hold_from;
  int revealed;
  /* restore: the confirmation word and the outcome (0 typing, 1 done, -1 failed) */
  char confirm[16];
  int restored;
  /* delete certificate: also remove the published pin */
  int unpin;
  /* DNS record: the old host and type taken; all types shown */
  int prepared, more_types;
  /* the card's top for this opening, 0 until measured */
  float top;
  /* the first field took the keyboard */
  int focused;
};
opening g_open;

/* The last gate line printed to the screen log, so each state shows once. */
char g_logged[400];

struct card {
  dk_rect r;
  float x, right, y;
};

/* The card's top stays where the dialog opened while its height changes
** (a message line comes and goes as the user types): the buttons do not
** jump under the pointer. It moves up only when the card would pass the
** window's bottom. */
card card_begin(float w, float h, float width, theme_rgb border) {
  float ch = g_card_h[UI.dialog] > 0 ? g_card_h[UI.dialog] : 300;
  width = std::min(width, w - 16);
  float top = g_open.top > 0 ? g_open.top : std::max(50.f, (h - ch) / 2);
  if (top + ch > h - 8) top = std::max(50.f, h - 8 - ch);
  dk_rect r = {(w - width) / 2, top, width, ch};
  dk_card(r, 12, D_FILL, border);
  return card{r, r.x + 18, r.x + r.w - 18, r.y + 18};
}

void card_end(const card &c) { g_card_h[UI.dialog] = c.y - c.r.y + 18; }

void close_dialog(void) {
  UI.dialog = DLG_NONE;
  ui_edit_focus(nullptr);
  model_refresh_pending();
}

void title(card *c, const char *text) {
  dk_text(0, c->x, c->y, C_TEXT, text);
  c->y += theme_lineh(0) + 4;
}

/* The name as "name" + ".luma" under the title. */
void name_line(card *c, const char *name) {
  char t[96];
  snprintf(t, sizeof t, "%s.luma", name);
  ui_text_cell(2, c->x, c->y, c->right - c->x, C_GREEN, t);
  c->y += theme_lineh(2) + 10;
}

void wrap(card *c, int slot, theme_rgb col, const char *text) {
  c->y = dk_wrap(1, slot, c->x, c->y, c->right - c->x, col, text, 1.35f) + 8;
}

void kv(card *c, const char *key, const char *value, theme_rgb vc) {
  ui_kv_row(c->x, c->right, c->y, key, value, C_MUTED, vc);
  c->y += 22;
}

/* The rows "network fee" and, below a rule, "total". */
void fee_total(card *c, int64_t fee, int64_t total, theme_rgb col, const char *fee_label) {
  char a[48], t[64];
  snprintf(t, sizeof t, "+%s", fmt_amount_sp(a, sizeof a, fee));
  kv(c, fee_label ? fee_label : ui_str(311), t, C_TEXT);
  dk_hline(c->x, c->right, c->y, C_RULE);
  c->y += 8;
  dk_text(9, c->x, c->y, C_MUTED, ui_str(313));
  dk_text_r(8, c->right, c->y - 2, col, fmt_amount4_sp(a, sizeof a, total));
  c->y += theme_lineh(8) + 8;
}

/* The first failing check above the buttons (warning orange), or nothing.
** The screen log has the dialog's state each time it changes: the message,
** whether confirm may be pressed, and what the dialog adds (hint). */
void gate_line(card *c, const char *msg, int ok, const char *hint = nullptr) {
  char line[400];
  snprintf(line, sizeof line, "%s gate=%s ok=%d%s%s", ui_dialog_name(UI.dialog), msg ? msg : "", ok ? 1 : 0,
           hint ? " hint=" : "", hint ? hint : "");
  if (getenv("LUMANET_SCREEN_LOG") && strcmp(line, g_logged) != 0) {
    snprintf(g_logged, sizeof g_logged, "%s", line);
    fprintf(stderr, "SCREEN dialog %s\n", line);
  }
  if (!msg || !msg[0]) return;
  c->y = dk_wrap(1, 11, c->x, c->y, c->right - c->x, C_ORANGE, msg, 1.3f) + 8;
}

/* The first field a dialog draws has the keyboard when it opens, as in
** any form: typing goes there without a click first. */
void autofocus(char *buf) {
  if (!g_open.focused) ui_edit_focus(buf);
  g_open.focused = 1;
}

/* The confirmation fires once per opening. */
int fire_once(void) { return dlg_latch_fire(&g_open.latch, S.frames); }

/* The footer pair, 38 tall; split is the cancel button's share of the
** width. 1 cancel, 2 confirm (never while a gate message or the empty
** message holds it), 0 nothing. */
int pair_gated(card *c, const char *cancel, const char *confirm, int kind, int enabled, float split = 0.5f) {
  float gap = 10, w = c->right - c->x - gap;
  dk_rect l = {c->x, c->y, w * split, 38}, r = {c->x + w * split + gap, c->y, w * (1 - split), 38};
  c->y += 38;
  if (dk_btn(l, 2, cancel, BTN_OUTLINE)) return 1;
  if (ui_btn_if(enabled && !g_open.latch.fired, r, 2, confirm, kind)) return fire_once() ? 2 : 0;
  ui_mark("dialog-confirm", r);
  return 0;
}

/* After the footer: the card's height kept, a cancel closes; 1 when
** confirm was pressed. */
int confirmed(const card &c, int b) {
  card_end(c);
  if (b == 1) close_dialog();
  return b == 2;
}

/* A badge and the time left beside it. */
void badge_left(card *c, const char *text, int kind, int64_t seconds) {
  char left[32];
  fmt_hms(left, sizeof left, seconds);
  float bx = dk_badge(c->x, c->y, text, kind);
  dk_text(11, bx + 8, c->y + 2, C_MUTED, left);
  c->y += 26;
}

/* ---- the wallet's dialogs ------------------------------------------------- */

/* Demo mode's phrase: the published all-zero test vector, never a wallet's. */
const char DEMO_PHRASE[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

int has_phrase(void) { return S.demo || wallet_has_phrase(); }

int phrase_copy(char *out, size_t cap) {
  if (!S.demo) return wallet_phrase(out, cap);
  snprintf(out, cap, "%s", DEMO_PHRASE);
  return 1;
}

void backup_nag(float w, float h) {
  if (!has_phrase()) return close_dialog();
  card c = card_begin(w, h, 380, D_WARN_BORDER);
  title(&c, ui_str(453));
  wrap(&c, 3, C_MUTED, ui_str(454));
  wrap(&c, 3, C_ORANGE, ui_str(455));
  c.y += 4;
  int b = pair_gated(&c, ui_str(457), ui_str(456), BTN_GREEN, 1);
  c.y += 8;
  dk_text_c(12, {c.x, c.y, c.right - c.x, 16}, C_FAINT, ui_str(458));
  c.y += 16;
  card_end(c);
  if (b == 1) close_dialog();
  else if (b == 2) UI.dialog = DLG_REVEAL_PHRASE;
}

/* The words show only after a deliberate press held for a moment, and hide
** again when the window loses the focus; they are copied out of the wallet
** for the frame that draws them and wiped after, never put on the clipboard
** and never logged. */
void reveal_phrase(float w, float h) {
  if (!has_phrase()) return close_dialog();
  card c = card_begin(w, h, 420, D_BORDER);
  title(&c, ui_str(459));
  wrap(&c, 3, C_MUTED, ui_str(460));
  dk_rect grid = {c.x, c.y, c.right - c.x, 4 * 30 + 12};
  dk_card(grid, 10, C_BG, C_LINE);
  if (g_open.revealed) {
    char phrase[256];
    if (phrase_copy(phrase, sizeof phrase)) {
      char *save = nullptr, *word = strtok_r(phrase, " ", &save);
      float cw = (grid.w - 24) / 3;
      for (int i = 0; word && i < 12; i++, word = strtok_r(nullptr, " ", &save)) {
        char cell[48];
        snprintf(cell, sizeof cell, "%2d  %s", i + 1, word);
        dk_text(2, grid.x + 12 + (i % 3) * cw, grid.y + 10 + (i / 3) * 30, C_TEXT, cell);
        explicit_bzero(cell, sizeof cell);
      }
    }
    explicit_bzero(phrase, sizeof phrase);
  } else {
    dk_rect hold = {grid.x + (grid.w - 220) / 2, grid.y + (grid.h - 38) / 2, 220, 38};
    int down = dk_down(hold);
    uint32_t now = SDL_GetTicks();
    if (!down) g_open.hold_from = 0;
    else if (!g_open.hold_from) g_open.hold_from = now ? now : 1;
    float t = g_open.hold_from ? std::min(1.f, (float)(now - g_open.hold_from) / (float)REVEAL_HOLD_MS) : 0;
    dk_card(hold, 8, C_CARD, C_GREEN);
    if (t > 0) dk_fill({hold.x, hold.y + hold.h - 4, hold.w * t, 4}, 2, C_GREEN);
    dk_text_c(2, hold, C_TEXT, "hold to show the words");
    ui_mark("reveal-hold", hold);
    if (dk_hot(hold)) dk_set_cursor(DK_CURSOR_HAND);
    if (t >= 1) {
      g_open.revealed = 1, g_open.hold_from = 0;
      if (getenv("LUMANET_SCREEN_LOG")) fprintf(stderr, "SCREEN dialog reveal phrase words shown\n");
    }
  }
  c.y += grid.h + 14;
  dk_rect done = {c.x, c.y, c.right - c.x, 38};
  c.y += 38;
  card_end(c);
  if (dk_btn(done, 2, ui_str(461), BTN_GREEN)) close_dialog();
}

/* 1 while anything is queued or in flight: a restore then would leave
** transactions signed by a key the wallet no longer holds. */
int ops_in_flight(void) {
  if (S.demo) return 0;
  ops_status_t st;
  ops_status(&st);
  /* parks too: a restored key must not inherit the old key's waiting claims and settles */
  return st.queue_len > 0 || st.chain_len > 0 || st.claim_parked || st.settle_parked || ops_busy();
}

dlg_ctx ctx_now(void);

void restore(float w, float h) {
  card c = card_begin(w, h, 420, D_BORDER);
  if (g_open.restored == 1) {
    title(&c, ui_str(471));
    wrap(&c, 3, C_MUTED, ui_str(472));
    const char *kept = S.demo ? "" : wallet_restore_kept();
    if (kept && kept[0]) {
      char t[160];
      snprintf(t, sizeof t, "the previous wallet is kept as \"%s\"", kept);
      wrap(&c, 11, C_FAINT, t);
    }
    dk_rect done = {c.x, c.y, c.right - c.x, 38};
    c.y += 38;
    card_end(c);
    if (dk_btn(done, 2, ui_str(473), BTN_GREEN)) close_dialog();
    return;
  }
  title(&c, ui_str(462));
  wrap(&c, 3, C_MUTED, ui_str(463));
  wrap(&c, 11, C_FAINT, "your current phrase is kept in the keyring as the previous wallet.");
  dk_text_sp(12, c.x, c.y, C_FAINT, ui_str(464), 1);
  c.y += 18;
  float eh = ui_edit_h(2, 0);
  autofocus(UI.restore_words);
  ui_edit({c.x, c.y, c.right - c.x, eh}, UI.restore_words, nullptr, sizeof UI.restore_words, ui_str(465), 2, 0);
  ui_mark("restore-words", {c.x, c.y, c.right - c.x, eh});
  c.y += eh + 6;
  dlg_ctx cx = ctx_now();
  dlg_restore_out o;
  dlg_restore_eval(UI.restore_words, g_open.confirm, &cx, &o);
  dk_text(11, c.x, c.y, o.phrase_ok ? C_LIME : C_FAINT, o.phrase_line[0] ? o.phrase_line : ui_str(466));
  c.y += 22;
  dk_text(11, c.x, c.y, C_MUTED, "type restore to confirm");
  c.y += 18;
  ui_edit({c.x, c.y, c.right - c.x, eh}, g_open.confirm, nullptr, sizeof g_open.confirm, DLG_RESTORE_WORD, 2, 0);
  ui_mark("restore-confirm", {c.x, c.y, c.right - c.x, eh});
  c.y += eh + 10;
  gate_line(&c, g_open.restored == -1 ? ui_str(469) : o.msg, o.ok);
  int ready = o.ok;
  int b = pair_gated(&c, ui_str(302), ui_str(470), BTN_ORANGE, ready);
  card_end(c);
  if (b == 1) {
    explicit_bzero(UI.restore_words, sizeof UI.restore_words);
    return close_dialog();
  }
  if (b != 2) return;
  int ok = S.demo ? 1 : wallet_restore(UI.restore_words);
  explicit_bzero(UI.restore_words, sizeof UI.restore_words);
  g_open.restored = ok ? 1 : -1;
  if (ok) fprintf(stderr, "wallet: restored from a typed phrase; the previous key is kept as %s\n",
                  S.demo ? "-" : wallet_restore_kept()[0] ? wallet_restore_kept() : "(none)");
  /* the queue, its poller and the guard act for the key the wallet holds now */
  if (ok && !S.demo) {
    /* the restored key may hold coins and names on the chain already */
    int64_t from = 0, to = 0;
    engine_watch_key(S.coin, S.db_path, WLT.h160, 1, -1, &from, &to);
    ops_rekey(WLT.h160);
  }
  dlg_latch_reset(&g_open.latch); /* a failed try may be corrected and tried again */
  if (!ok) fprintf(stderr, "wallet: restore failed\n");
}

/* ---- the market's blocked notice, zones and certificates ------------------ */

void blocked(float w, float h) {
  if (UI.mkt_row < 0 || UI.mkt_row >= M.listings_count) return close_dialog();
  const model_listing &l = M.listings[UI.mkt_row];
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, ui_str(397));
  name_line(&c, l.name);
  char left[48], t[200];
  fmt_hms(left, sizeof left, std::max<int64_t>(0, l.reserve_expiry - M.now));
  snprintf(t, sizeof t, ui_str(398), left);
  wrap(&c, 3, C_MUTED, t);
  snprintf(t, sizeof t, ui_str(399), left);
  wrap(&c, 3, C_FAINT, t);
  int b = pair_gated(&c, ui_str(302), ui_str(400), BTN_OUTLINE, 1);
  card_end(c);
  if (b) close_dialog();
}

/* The name the DNS and SSL screens show (the stored row when it still
** holds an owned name, else the first one). */
const char *site_name(void) {
  int status[MODEL_NAMES];
  for (int i = 0; i < M.names_count && i < MODEL_NAMES; i++) status[i] = M.names[i].status;
  int row = site_pick_row(status, M.names_count, UI.site_row);
  return row < 0 ? nullptr : M.names[row].name;
}

void clear_zone(float w, float h) {
  const char *name = site_name();
  if (!name) return close_dialog();
  card c = card_begin(w, h, DLG_W, C_ORANGE);
  char t[96];
  snprintf(t, sizeof t, "%s %s.luma?", ui_str(30), name);
  title(&c, t);
  wrap(&c, 3, C_MUTED, ui_str(31));
  int b = pair_gated(&c, ui_str(32), ui_str(33), BTN_ORANGE, 1);
  if (!confirmed(c, b)) return;
  if (!S.demo) {
    if (dnsnet_publish_clear(name)) dirscan_kick();
    else ui_notice("the zone could not be cleared \xe2\x80\x94 see the log", 240);
  }
  close_dialog();
}

void delete_cert(float w, float h) {
  if (!UI.cert_host[0]) return close_dialog();
  card c = card_begin(w, h, DLG_W, D_WARN_BORDER);
  title(&c, ui_str(267));
  char host[96];
  snprintf(host, sizeof host, "%s.luma", UI.cert_host);
  ui_text_cell(2, c.x, c.y, c.right - c.x, C_GREEN, host);
  c.y += theme_lineh(2) + 10;
  wrap(&c, 3, C_MUTED, ui_str(268));
  dk_rect box = {c.x, c.y, 18, 18};
  dk_card(box, 4, C_BG, g_open.unpin ? C_GREEN : C_LINE);
  if (g_open.unpin) dk_text_c(11, box, C_GREEN, "\xe2\x9c\x93");
  dk_rect hit = {c.x, c.y - 2, c.right - c.x, 22};
  dk_text(11, c.x + 28, c.y + 1, C_TEXT, ui_str(269));
  if (dk_hot(hit)) dk_set_cursor(DK_CURSOR_HAND);
  if (dk_click(hit)) g_open.unpin = !g_open.unpin;
  c.y += 32;
  int b = pair_gated(&c, ui_str(302), ui_str(270), BTN_ORANGE, 1);
  if (!confirmed(c, b)) return;
  if (!S.demo) {
    if (!webproxy_origin_delete(UI.cert_host)) ui_notice("the certificate could not be deleted", 240);
    else if (g_open.unpin && !dnsnet_unpublish_tlsa(UI.cert_host)) ui_notice("the pin could not be removed", 240);
    ui_ssl_dirty();
  }
  UI.cert_host[0] = 0;
  close_dialog();
}

/* ---- the names' and the market's dialogs ---------------------------------- */

/* What every evaluation is made against, from the model and the queue. */
dlg_ctx ctx_now(void) {
  dlg_ctx c = {};
  c.demo = M.demo;
  c.now = M.now;
  c.rate = M.rent_rate;
  c.rent_year = M.rent_year;
  c.fee = model_fee_k();
  c.balance = M.balance;
  c.height = M.height;
  c.activation = M.activation;
  c.gate = M.demo ? nullptr : ops_gate();
  c.own_addr = M.addr;
  c.coin = S.coin;
  c.ops_inflight = ops_in_flight();
  return c;
}

/* A days stepper: the value, ▴ and ▾, and a "max" link. The new value. */
int days_stepper(card *c, const char *label, int days, int (*step)(int, int, int), int max, const char *max_text) {
  dk_text(11, c->x, c->y + 9, C_MUTED, label);
  char v[32];
  snprintf(v, sizeof v, "%d %s", days, ui_str(316));
  float bx = c->x + 110, bw = c->right - bx - 60;
  dk_rect box = {bx, c->y, bw, 34};
  dk_card(box, 8, C_BG, C_GREEN);
  dk_text(2, box.x + 12, box.y + (34 - theme_lineh(2)) / 2, C_TEXT, v);
  dk_rect up = {box.x + box.w - 26, box.y, 22, 17}, down = {up.x, box.y + 17, 22, 17};
  dk_text_c(11, up, dk_hot(up) ? C_TEXT : C_FAINT, "\xe2\x96\xb4");
  dk_text_c(11, down, dk_hot(down) ? C_TEXT : C_FAINT, "\xe2\x96\xbe");
  ui_mark("days-up", up);
  ui_mark("days-down", down);
  dk_rect mx = {box.x + box.w + 8, box.y, c->right - box.x - box.w - 8, 34};
  dk_text_c(11, mx, dk_hot(mx) ? C_GREEN : C_MUTED, max_text);
  if (dk_hot(up) || dk_hot(down) || dk_hot(mx)) dk_set_cursor(DK_CURSOR_HAND);
  c->y += 42;
  if (dk_click(up)) return step(days, 1, max);
  if (dk_click(down)) return step(days, -1, max);
  if (dk_click(mx)) return max;
  return days;
}

int renew_step(int d, int dir, int max) { return dlg_renew_step(d, dir, max); }
int claim_step(int d, int dir, int) { return dlg_claim_step(d, dir); }
int sell_step(int d, int dir, int) { return dlg_sell_step(d, dir); }

/* A labelled text field; 1 when Enter was pressed in it. */
int field(card *c, const char *label, char *buf, int cap, const char *placeholder, const char *mark) {
  autofocus(buf);
  dk_text_sp(12, c->x, c->y, C_FAINT, label, 1);
  c->y += 18;
  float eh = ui_edit_h(2, 0);
  dk_rect r = {c->x, c->y, c->right - c->x, eh};
  int enter = ui_edit(r, buf, nullptr, cap, placeholder, 2, 0);
  if (mark) ui_mark(mark, r);
  c->y += eh + 10;
  return enter;
}

void amount_row(card *c, const char *key, int64_t v, theme_rgb col) {
  char a[48];
  kv(c, key, fmt_amount_sp(a, sizeof a, v), col);
}

/* The gate line and the footer pair; Enter in a field presses confirm when
** it is enabled. 1 cancel, 2 confirm. */
int footer(card *c, const dlg_out &o, const char *cancel, const char *confirm, int kind, int enter, float split = 0.5f,
           const char *hint = nullptr) {
  gate_line(c, o.msg, o.ok, hint);
  int b = pair_gated(c, cancel, confirm, kind, o.ok, split);
  if (!b && enter && o.ok && fire_once()) b = 2;
  return b;
}

void done_queued(int ok, const char *what) {
  if (!ok) ui_notice("the queue did not take it \xe2\x80\x94 see the log", 300);
  else fprintf(stderr, "dialogs: %s queued\n", what);
  close_dialog();
}

void renew(float w, float h) {
  model_name &row = M.names[UI.dlg_row];
  dlg_ctx cx = ctx_now();
  dlg_renew_out o;
  dlg_renew_eval(&row, UI.renew_days, &cx, &o);
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, ui_str(324));
  name_line(&c, row.name);
  char d[48], left[48], t[120];
  fmt_date_long(d, sizeof d, row.lease_expiry);
  fmt_days_left(left, sizeof left, row.lease_expiry - M.now);
  snprintf(t, sizeof t, "%s \xc2\xb7 %s", d, left);
  kv(&c, ui_str(326), t, C_TEXT);
  UI.renew_days = days_stepper(&c, ui_str(327), o.days, renew_step, o.max_add, ui_str(317));
  dk_text(11, c.x, c.y, o.hint_orange ? C_ORANGE : C_FAINT, o.hint);
  c.y += 22;
  amount_row(&c, ui_str(330), o.cost, C_TEXT);
  fee_total(&c, o.fee, o.total, C_TEXT, nullptr);
  char hint[96];
  snprintf(hint, sizeof hint, "%s days=%d", o.hint, o.days);
  int b = footer(&c, o, ui_str(302), ui_str(331), BTN_GREEN, 0, 0.5f, hint);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    row.lease_expiry += (int64_t)o.days * 86400;
    M.balance -= o.total;
    return close_dialog();
  }
  char one[1][33];
  snprintf(one[0], sizeof one[0], "%s", row.name);
  done_queued(ops_renew_sel(one, 1, o.cost), "renew");
}

dk_scroll g_batch_scroll;

void batch_renew(float w, float h) {
  dlg_ctx cx = ctx_now();
  static dlg_batch_out o;
  dlg_batch_renew_eval(M.names, M.names_count, UI.name_sel, M.demo ? 8 : ops_reach_renew(), &cx, &o);
  card c = card_begin(w, h, 364, D_BORDER);
  title(&c, o.title);
  dk_text(11, c.x, c.y, C_LIME, ui_str(334));
  c.y += 22;
  dk_rect list = {c.x, c.y, c.right - c.x, 34.f * std::min(3, std::max(1, o.count))};
  dk_card(list, 8, C_BG, C_LINE);
  dk_scroll_begin(&g_batch_scroll, list);
  for (int i = 0; i < o.count; i++) {
    float y = list.y + i * 34 - g_batch_scroll.off;
    if (y + 34 < list.y || y > list.y + list.h) continue;
    const dlg_batch_item &it = o.items[i];
    char dd[24], a[48];
    snprintf(dd, sizeof dd, ui_str(337), it.days);
    ui_text_cell(2, list.x + 12, y + 8, list.w * 0.5f, C_TEXT, M.names[it.row].name);
    dk_text(11, list.x + list.w * 0.55f, y + 10, C_LIME, dd);
    dk_text_r(11, list.x + list.w - 12, y + 10, C_MUTED, fmt_amount_sp(a, sizeof a, it.cost));
  }
  dk_scroll_end(&g_batch_scroll, list, 34.f * o.count, 0);
  c.y += list.h + 8;
  if (o.reach[0]) wrap(&c, 12, C_FAINT, o.reach);
  amount_row(&c, ui_str(330), o.rent, C_TEXT);
  fee_total(&c, o.fee, o.total, C_TEXT, o.fee_label);
  int b = footer(&c, o, ui_str(302), o.confirm, BTN_GREEN, 0, 0.4f);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    for (int i = 0; i < o.count; i++) M.names[o.items[i].row].lease_expiry += (int64_t)o.items[i].days * 86400;
    M.balance -= o.total;
  } else {
    static char names[MODEL_NAMES][33];
    for (int i = 0; i < o.count; i++) snprintf(names[i], sizeof names[i], "%s", M.names[o.items[i].row].name);
    if (!ops_renew_sel(names, o.count, o.rent)) ui_notice("the queue did not take it \xe2\x80\x94 see the log", 300);
  }
  memset(UI.name_sel, 0, sizeof UI.name_sel);
  close_dialog();
}

void sell(float w, float h) {
  model_name &row = M.names[UI.dlg_row];
  dlg_ctx cx = ctx_now();
  dlg_sell_out o;
  dlg_sell_eval(&row, UI.sell_price, UI.sell_window, &cx, &o);
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, ui_str(340));
  name_line(&c, row.name);
  int enter = field(&c, ui_str(315), UI.sell_price, sizeof UI.sell_price, ui_str(343), "sell-price");
  dk_text_sp(12, c.x, c.y, C_FAINT, ui_str(344), 1);
  c.y += 18;
  UI.sell_window = days_stepper(&c, ui_str(345), o.window_days, sell_step, DLG_SELL_MAX, ui_str(346));
  fee_total(&c, o.fee, o.total, C_TEXT, nullptr);
  int b = footer(&c, o, ui_str(302), ui_str(347), BTN_GREEN, enter);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    row.status = NS_LISTED, row.list_price = o.price, row.list_expiry = M.now + o.window_secs;
    M.balance -= o.fee;
    return close_dialog();
  }
  done_queued(ops_sell(row.name, (uint64_t)o.price, o.window_secs), "sell");
}

void offer(float w, float h) {
  model_name &row = M.names[UI.dlg_row];
  dlg_ctx cx = ctx_now();
  dlg_addr_out o;
  dlg_offer_eval(&row, UI.offer_to, UI.offer_price, &cx, &o);
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, ui_str(348));
  name_line(&c, row.name);
  int enter = field(&c, ui_str(314), UI.offer_to, sizeof UI.offer_to, ui_str(318), "offer-to");
  enter |= field(&c, ui_str(315), UI.offer_price, sizeof UI.offer_price, "", "offer-price");
  wrap(&c, 12, C_FAINT, ui_str(351));
  fee_total(&c, o.fee, o.total, C_TEXT, nullptr);
  int b = footer(&c, o, ui_str(302), ui_str(352), BTN_GREEN, enter);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    row.status = NS_OFFERED, row.offer_price = o.price, row.expiry = M.now + 7200;
    snprintf(row.offer_to, sizeof row.offer_to, "%.23s", UI.offer_to);
    M.balance -= o.fee;
    return close_dialog();
  }
  done_queued(ops_offer(row.name, o.h160, (uint64_t)o.price), "offer");
}

/* Demo mode: a name that left the wallet leaves the list. */
void demo_drop_row(int i) {
  if (i < 0 || i >= M.names_count) return;
  memmove(&M.names[i], &M.names[i + 1], sizeof M.names[0] * (size_t)(M.names_count - i - 1));
  M.names_count--;
  memset(UI.name_sel, 0, sizeof UI.name_sel);
  UI.name_open = -1;
}

void transfer(float w, float h) {
  model_name &row = M.names[UI.dlg_row];
  dlg_ctx cx = ctx_now();
  dlg_addr_out o;
  dlg_transfer_eval(&row, UI.xfer_to, &cx, &o);
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, ui_str(353));
  name_line(&c, row.name);
  int enter = field(&c, ui_str(314), UI.xfer_to, sizeof UI.xfer_to, ui_str(318), "transfer-to");
  fee_total(&c, o.fee, o.total, C_TEXT, nullptr);
  int b = footer(&c, o, ui_str(302), ui_str(354), BTN_GREEN, enter);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    M.balance -= o.fee;
    demo_drop_row(UI.dlg_row);
    return close_dialog();
  }
  char one[1][33];
  snprintf(one[0], sizeof one[0], "%s", row.name);
  done_queued(ops_transfer_sel(one, 1, o.h160), "transfer");
}

void release(float w, float h) {
  model_name &row = M.names[UI.dlg_row];
  dlg_ctx cx = ctx_now();
  dlg_out o;
  dlg_release_eval(&row, &cx, &o);
  card c = card_begin(w, h, DLG_W, C_ORANGE);
  title(&c, ui_str(355));
  name_line(&c, row.name);
  wrap(&c, 3, C_MUTED, ui_str(356));
  fee_total(&c, o.fee, o.total, C_TEXT, nullptr);
  int b = footer(&c, o, ui_str(357), ui_str(358), BTN_ORANGE, 0);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    M.balance -= o.fee;
    demo_drop_row(UI.dlg_row);
    return close_dialog();
  }
  done_queued(ops_release(row.name), "release");
}

void batch_release(float w, float h) {
  dlg_ctx cx = ctx_now();
  static dlg_batch_out o;
  dlg_batch_release_eval(M.names, M.names_count, UI.name_sel, &cx, &o);
  card c = card_begin(w, h, DLG_W, C_ORANGE);
  title(&c, o.title);
  for (int i = 0; i < o.count && i < 4; i++) {
    ui_text_cell(2, c.x, c.y, c.right - c.x, C_TEXT, M.names[o.items[i].row].name);
    c.y += theme_lineh(2) + 2;
  }
  if (o.count > 4) {
    char more[32];
    snprintf(more, sizeof more, "+%d more", o.count - 4);
    dk_text(11, c.x, c.y, C_FAINT, more);
    c.y += 18;
  }
  c.y += 6;
  wrap(&c, 3, C_MUTED, ui_str(360));
  fee_total(&c, o.fee, o.total, C_TEXT, ui_str(312));
  int b = footer(&c, o, ui_str(361), o.confirm, BTN_ORANGE, 0);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    M.balance -= o.fee;
    for (int i = o.count - 1; i >= 0; i--) demo_drop_row(o.items[i].row);
    return close_dialog();
  }
  static char names[MODEL_NAMES][33];
  for (int i = 0; i < o.count; i++) snprintf(names[i], sizeof names[i], "%s", M.names[o.items[i].row].name);
  memset(UI.name_sel, 0, sizeof UI.name_sel);
  done_queued(ops_release_multi(names, o.count), "batch release");
}

void batch_transfer(float w, float h) {
  dlg_ctx cx = ctx_now();
  static dlg_batch_out o;
  dlg_batch_transfer_eval(M.names, M.names_count, UI.name_sel, UI.xfer_to, M.demo ? 8 : ops_reach_transfer(), &cx,
                          &o);
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, o.title);
  wrap(&c, 3, C_ORANGE, ui_str(364));
  int enter = field(&c, ui_str(314), UI.xfer_to, sizeof UI.xfer_to, ui_str(318), "transfer-to");
  if (o.reach[0]) wrap(&c, 12, C_FAINT, o.reach);
  fee_total(&c, o.fee, o.total, C_TEXT, ui_str(312));
  int b = footer(&c, o, ui_str(302), o.confirm, BTN_GREEN, enter);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    M.balance -= o.fee;
    for (int i = o.count - 1; i >= 0; i--) demo_drop_row(o.items[i].row);
    return close_dialog();
  }
  static char names[MODEL_NAMES][33];
  for (int i = 0; i < o.count; i++) snprintf(names[i], sizeof names[i], "%s", M.names[o.items[i].row].name);
  memset(UI.name_sel, 0, sizeof UI.name_sel);
  done_queued(ops_transfer_sel(names, o.count, o.h160), "batch transfer");
}

/* Whether a name is taken: the engine's lookup (demo: the fixtures). */
int taken_live(void *, const char *name) {
  uint8_t owner[20];
  int st = 0;
  return engine_name_lookup(name, owner, &st) == 1;
}
int taken_demo(void *, const char *name) {
  return dlg_demo_taken(M.names, M.names_count, M.listings, M.listings_count, name);
}

void claim(float w, float h) {
  dlg_ctx cx = ctx_now();
  dlg_claim_out o;
  dlg_claim_eval(UI.claim_name, UI.claim_days, M.demo ? taken_demo : taken_live, nullptr, &cx, &o);
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, ui_str(366));
  dk_text_sp(12, c.x, c.y, C_FAINT, ui_str(369), 1);
  c.y += 18;
  float eh = ui_edit_h(2, 0), sw = dk_w(2, ".luma") + 12;
  dk_rect r = {c.x, c.y, c.right - c.x - sw, eh};
  autofocus(UI.claim_name);
  int enter = ui_edit(r, UI.claim_name, nullptr, sizeof UI.claim_name, ui_str(370), 2, 0);
  ui_mark("claim-name", r);
  dk_text(2, r.x + r.w + 8, c.y + (eh - theme_lineh(2)) / 2, C_MUTED, ".luma");
  c.y += eh + 10;
  UI.claim_days = days_stepper(&c, ui_str(371), o.days, claim_step, DLG_CLAIM_MAX, ui_str(317));
  wrap(&c, 12, C_FAINT, ui_str(374));
  amount_row(&c, ui_str(372), o.cost, C_TEXT);
  fee_total(&c, o.fee, o.total, C_TEXT, ui_str(373));
  int b = footer(&c, o, ui_str(302), ui_str(375), BTN_GREEN, enter);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    if (M.names_count < MODEL_NAMES) {
      model_name &n = M.names[M.names_count++];
      memset(&n, 0, sizeof n);
      snprintf(n.name, sizeof n.name, "%s", UI.claim_name);
      n.status = NS_OWNED, n.lease_expiry = M.now + (int64_t)o.days * 86400;
      M.balance -= o.total;
    }
    return close_dialog();
  }
  done_queued(ops_claim(UI.claim_name, o.cost), "claim");
}

void bid(float w, float h) {
  model_listing &l = M.listings[UI.mkt_row];
  dlg_ctx cx = ctx_now();
  dlg_bid_out o;
  dlg_bid_eval(&l, &cx, &o);
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, o.title);
  name_line(&c, l.name);
  amount_row(&c, ui_str(321), l.price, C_TEXT);
  amount_row(&c, o.deposit_label, o.deposit, C_TEXT);
  amount_row(&c, o.remainder_label, o.remainder, C_MUTED);
  fee_total(&c, o.fee, o.total, C_TEXT, ui_str(384));
  wrap(&c, 12, C_FAINT, o.note);
  int b = footer(&c, o, ui_str(302), o.confirm, BTN_GREEN, 0);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    l.reserved_mine = 1, l.reserve_expiry = M.now + 7200;
    M.balance -= o.total;
    return close_dialog();
  }
  done_queued(ops_reserve(l.name, (uint64_t)l.price), "reserve");
}

void settle(float w, float h) {
  model_listing &l = M.listings[UI.mkt_row];
  dlg_ctx cx = ctx_now();
  dlg_settle_out o;
  dlg_settle_eval(&l, &cx, &o);
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, o.title);
  name_line(&c, l.name);
  badge_left(&c, ui_str(391), 0, o.time_left);
  dk_text(11, c.x, c.y, C_FAINT, o.subtitle);
  c.y += 22;
  amount_row(&c, ui_str(321), l.price, C_TEXT);
  char a[48], t[64];
  snprintf(t, sizeof t, "%s \xe2\x9c\x93", fmt_amount_sp(a, sizeof a, o.deposit));
  kv(&c, ui_str(393), t, C_LIME);
  amount_row(&c, o.remain_label, o.remainder, C_TEXT);
  fee_total(&c, o.fee, o.total, C_TEXT, nullptr);
  int b = footer(&c, o, ui_str(302), o.confirm, BTN_GREEN, 0);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    M.balance -= o.total;
    return close_dialog();
  }
  done_queued(ops_settle(l.name), "settle");
}

void pay_offer(float w, float h) {
  model_offer &of = M.offers[UI.mkt_row];
  dlg_ctx cx = ctx_now();
  dlg_pay_out o;
  dlg_pay_eval(&of, &cx, &o);
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, ui_str(319));
  name_line(&c, of.name);
  badge_left(&c, ui_str(404), 3, o.time_left);
  wrap(&c, 3, C_MUTED, ui_str(403));
  amount_row(&c, ui_str(315), of.price, C_TEXT);
  fee_total(&c, o.fee, o.total, C_TEXT, nullptr);
  int b = footer(&c, o, ui_str(302), ui_str(323), BTN_GREEN, 0);
  if (!confirmed(c, b)) return;
  if (M.demo) {
    M.balance -= o.total;
    return close_dialog();
  }
  done_queued(ops_payoffer(of.name, (uint64_t)of.price), "pay offer");
}

/* ---- zone records and subdomain certificates ------------------------------ */

zone_set g_dns_zone; /* the zone the record dialog checks the pin against */

/* After a record for host went out: its key pin too, when the record points
** the name at a server, no pin is published for that host and a
** certificate for it (or the name's own) is on this machine. */
void auto_pin(const char *name, const zone_rec &rec) {
  if (!dnsnet_zone(name, &g_dns_zone) || !dlg_dns_pin_wanted(rec.type, rec.label, &g_dns_zone)) return;
  char host[256];
  snprintf(host, sizeof host, "%s%s%s", rec.label, rec.label[0] ? "." : "", name);
  uint8_t pin[32];
  if (!webproxy_origin_probe(host, pin) && !webproxy_origin_probe(name, pin)) return;
  char label[ZONE_LABEL_MAX + 1];
  zone_rec tlsa;
  if (!dlg_pin_label(rec.label, label, sizeof label) || !dlg_pin_rec(label, pin, &tlsa)) return;
  if (dnsnet_publish(name, &tlsa)) fprintf(stderr, "dialogs: pin published at %s for %s\n", label, name);
}

void dns_record(float w, float h) {
  const char *name = site_name();
  if (!name) return close_dialog();
  /* UI.rec_type holds the type code; the form works on its place in the list */
  int ti = dlg_dnsm_type_from_code((uint16_t)UI.rec_type);
  if (ti < 0) {
    ui_notice("records of this type are edited with lumanet-zone", 300);
    return close_dialog();
  }
  static char old_host[64];
  static uint16_t old_type;
  if (!g_open.prepared) {
    /* what the record held when the dialog opened, for an edit's delete */
    snprintf(old_host, sizeof old_host, "%s", UI.rec_host);
    old_type = (uint16_t)UI.rec_type;
    g_open.prepared = 1;
  }
  dlg_dns_in in = {name, UI.rec_index >= 0, ti, UI.rec_host, UI.rec_ttl, UI.rec_value, old_host, old_type};
  static dlg_dns_out o;
  dlg_dns_eval(&in, &o);
  card c = card_begin(w, h, 420, D_BORDER);
  title(&c, ui_str(in.edit ? 406 : 405));
  name_line(&c, name);
  float x = c.x;
  int shown = g_open.more_types ? DLG_DNSM_COUNT : 5;
  for (int i = 0; i < shown; i++) {
    const char *t = DLG_DNSM_TYPES[i].name;
    float tw = dk_w(11, t) + 20;
    if (x + tw > c.right) x = c.x, c.y += 30;
    dk_rect chip = {x, c.y, tw, 24};
    int on = ti == i;
    dk_card(chip, 12, on ? C_GREEN : C_BG, on ? C_GREEN : C_LINE);
    dk_text_c(11, chip, on ? C_BG : C_MUTED, t);
    if (dk_hot(chip)) dk_set_cursor(DK_CURSOR_HAND);
    if (dk_click(chip)) UI.rec_type = DLG_DNSM_TYPES[i].code;
    x += tw + 6;
  }
  if (!g_open.more_types) {
    dk_rect more = {x, c.y, dk_w(11, ui_str(417)) + 16, 24};
    dk_text_c(11, more, dk_hot(more) ? C_GREEN : C_FAINT, ui_str(417));
    if (dk_hot(more)) dk_set_cursor(DK_CURSOR_HAND);
    if (dk_click(more)) g_open.more_types = 1;
  }
  c.y += 34;
  int enter = field(&c, "HOST", UI.rec_host, sizeof UI.rec_host, ui_str(418), "rec-host");
  const char *ph = UI.rec_type == 16 ? ui_str(419) : ui_str(420);
  enter |= field(&c, "VALUE", UI.rec_value, sizeof UI.rec_value, ph, "rec-value");
  enter |= field(&c, "TTL", UI.rec_ttl, sizeof UI.rec_ttl, "3600", "rec-ttl");
  dk_text_sp(12, c.x, c.y, C_FAINT, ui_str(421), 1);
  c.y += 18;
  dk_rect pv = {c.x, c.y, c.right - c.x, 0};
  float ph_h = dk_wrap(0, 11, pv.x + 10, pv.y + 8, pv.w - 20, C_TEXT, o.preview[0] ? o.preview : "\xe2\x80\x94", 1.3f) -
               pv.y + 8;
  pv.h = ph_h;
  dk_card(pv, 8, C_BG, C_LINE);
  dk_wrap(1, 11, pv.x + 10, pv.y + 8, pv.w - 20, o.preview[0] ? C_TEXT : C_FAINT,
          o.preview[0] ? o.preview : "\xe2\x80\x94", 1.3f);
  c.y += pv.h + 6;
  if (o.size_msg[0]) wrap(&c, 12, C_FAINT, o.size_msg);
  gate_line(&c, o.msg, o.ok, o.preview);
  /* Cancel, Delete when editing, and Save or Add record. */
  float gap = 8, bw = (c.right - c.x - gap * (in.edit ? 2 : 1)) / (in.edit ? 3 : 2);
  dk_rect cancel = {c.x, c.y, bw, 38}, del = {c.x + bw + gap, c.y, bw, 38};
  dk_rect save = {c.right - bw, c.y, bw, 38};
  c.y += 38;
  card_end(c);
  if (dk_btn(cancel, 2, ui_str(302), BTN_OUTLINE)) return close_dialog();
  int act = 0;
  if (in.edit && dk_btn(del, 2, ui_str(424), BTN_ORANGE) && fire_once()) act = 1;
  if (ui_btn_if(o.ok && !g_open.latch.fired, save, 2, ui_str(in.edit ? 425 : 426), BTN_GREEN) && fire_once()) act = 2;
  ui_mark("dialog-confirm", save);
  if (!act && enter && o.ok && fire_once()) act = 2;
  if (!act) return;
  if (M.demo) return close_dialog();
  int ok = 1;
  if (act == 1) {
    zone_rec gone;
    ok = dlg_dns_delete(&in, &gone) && dnsnet_publish(name, &gone);
  } else {
    for (int i = 0; i < o.nplan && ok; i++) ok = dnsnet_publish(name, &o.plan[i]);
    if (ok) auto_pin(name, o.plan[o.nplan - 1]);
  }
  dirscan_kick();
  if (!ok) ui_notice("the record could not be published \xe2\x80\x94 see the log", 300);
  close_dialog();
}

void ssl_sub(float w, float h) {
  const char *name = site_name();
  if (!name) return close_dialog();
  dlg_sub_out o;
  dlg_sub_eval(UI.ssl_sub, name, &o);
  card c = card_begin(w, h, DLG_W, D_BORDER);
  title(&c, ui_str(427));
  wrap(&c, 3, C_MUTED, ui_str(428));
  int enter = field(&c, ui_str(429), UI.ssl_sub, sizeof UI.ssl_sub, ui_str(430), "ssl-sub");
  ui_text_cell(2, c.x, c.y, c.right - c.x, C_GREEN, o.shown);
  c.y += theme_lineh(2) + 8;
  wrap(&c, 12, C_FAINT, o.note);
  int b = footer(&c, o, ui_str(302), ui_str(434), BTN_GREEN, enter);
  if (!confirmed(c, b)) return;
  if (M.demo) return close_dialog();
  uint8_t pin[32];
  int created = 0;
  char why[160] = "";
  zone_rec tlsa;
  if (!webproxy_origin_ensure(o.host, 0, pin, &created, why, sizeof why)) {
    char t[480];
    snprintf(t, sizeof t, "no certificate for %s: %s", o.host, why);
    ui_notice(t, 300);
  } else if (!dlg_pin_rec(o.label, pin, &tlsa) || !dnsnet_publish(name, &tlsa)) {
    ui_notice("the certificate is made; its pin could not be published", 300);
  } else {
    dirscan_kick();
  }
  ui_ssl_dirty();
  close_dialog();
}

/* The name in the row the dialog of code acts on, as the model holds it
** now; "" for dialogs that act on no row, nullptr when the row is gone. */
const char *row_name_now(int code) {
  switch (code) {
  case DLG_RENEW:
  case DLG_SELL:
  case DLG_OFFER:
  case DLG_TRANSFER:
  case DLG_RELEASE:
    return UI.dlg_row >= 0 && UI.dlg_row < M.names_count ? M.names[UI.dlg_row].name : nullptr;
  case DLG_BID:
  case DLG_SETTLE:
  case DLG_BLOCKED:
    return UI.mkt_row >= 0 && UI.mkt_row < M.listings_count ? M.listings[UI.mkt_row].name : nullptr;
  case DLG_PAY_OFFER:
    return UI.mkt_row >= 0 && UI.mkt_row < M.offers_count ? M.offers[UI.mkt_row].name : nullptr;
  case DLG_DNS_RECORD:
  case DLG_CLEAR_ZONE:
  case DLG_SSL_SUB:
    return site_name();
  default:
    return "";
  }
}

/* A reload moved another name into the dialog's row (or took the row
** away): the dialog closes with a notice rather than act on that name. */
int row_moved(void) {
  const char *now = row_name_now(UI.dialog);
  if (now && dlg_same_row(g_open.name, now)) return 0;
  char t[128];
  snprintf(t, sizeof t, "%s.luma changed under the dialog \xe2\x80\x94 it closed without acting", g_open.name);
  ui_notice(t, 300);
  fprintf(stderr, "dialogs: %s closed: its row no longer holds %s\n", ui_dialog_name(UI.dialog), g_open.name);
  close_dialog();
  return 1;
}

}  // namespace

namespace {

/* Draws the open dialog's card; 0 when the code has none here. */
int dialog_one(float w, float h) {
  switch (UI.dialog) {
  case DLG_BACKUP_NAG: backup_nag(w, h); return 1;
  case DLG_REVEAL_PHRASE: reveal_phrase(w, h); return 1;
  case DLG_RESTORE: restore(w, h); return 1;
  case DLG_BLOCKED: blocked(w, h); return 1;
  case DLG_CLEAR_ZONE: clear_zone(w, h); return 1;
  case DLG_RENEW: renew(w, h); return 1;
  case DLG_BATCH_RENEW: batch_renew(w, h); return 1;
  case DLG_SELL: sell(w, h); return 1;
  case DLG_OFFER: offer(w, h); return 1;
  case DLG_TRANSFER: transfer(w, h); return 1;
  case DLG_RELEASE: release(w, h); return 1;
  case DLG_BATCH_RELEASE: batch_release(w, h); return 1;
  case DLG_BATCH_TRANSFER: batch_transfer(w, h); return 1;
  case DLG_CLAIM: claim(w, h); return 1;
  case DLG_BID: bid(w, h); return 1;
  case DLG_SETTLE: settle(w, h); return 1;
  case DLG_PAY_OFFER: pay_offer(w, h); return 1;
  case DLG_DNS_RECORD: dns_record(w, h); return 1;
  case DLG_SSL_SUB: ssl_sub(w, h); return 1;
  case DLG_DELETE_CERT: delete_cert(w, h); return 1;
  default: return 0;
  }
}

}  // namespace

void dialogs_focus_lost(void) {
  g_open.revealed = 0;
  g_open.hold_from = 0;
}

int dialogs_op_draw(float w, float h, int fresh) {
  if (fresh || g_open.code != UI.dialog) {
    explicit_bzero(&g_open, sizeof g_open);
    dlg_latch_reset(&g_open.latch);
    g_open.code = UI.dialog;
    const char *n = row_name_now(UI.dialog);
    snprintf(g_open.name, sizeof g_open.name, "%s", n ? n : "");
  }
  if (g_open.name[0] && row_moved()) return 1;
  if (!g_open.top) {
    /* A first pass drawn nowhere measures the card, so the first frame
    ** shows it (and marks its fields) where it stays. */
    dk_clip_push({0, 0, 0, 0});
    int known = dialog_one(w, h);
    dk_clip_pop();
    if (!known) return 0;
    if (UI.dialog == DLG_NONE) return 1;
    g_open.top = std::max(50.f, (h - g_card_h[UI.dialog]) / 2);
  }
  return dialog_one(w, h);
}
