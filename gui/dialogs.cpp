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

#include "gui/app.h"
#include "gui/edit.h"
#include "gui/fmt.h"
#include "gui/model.h"
#include "gui/rules_site.h"
#include "gui/strings.h"
#include "gui/theme.h"
#include "gui/ui.h"
#include "gui/views.h"
#include "gui/widgets.h"
#include "dns/dirscan.h"
#include "dns/dnsnet.h"
#include "tls/webproxy.h"
#include "wallet/bip39.h"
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
  int fired;
  /* reveal: when the press began (ms), 0 when not held; shown until focus goes */
  uint32_t hold_from;
  int revealed;
  /* restore: the confirmation word and the outcome (0 typing, 1 done, -1 failed) */
  char confirm[16];
  int restored;
  /* delete certificate: also remove the published pin */
  int unpin;
};
opening g_open;

/* The last gate line printed to the screen log, so each state shows once. */
char g_logged[200];

struct card {
  dk_rect r;
  float x, right, y;
};

card card_begin(float w, float h, float width, theme_rgb border) {
  float ch = g_card_h[UI.dialog] > 0 ? g_card_h[UI.dialog] : 300;
  width = std::min(width, w - 16);
  dk_rect r = {(w - width) / 2, std::max(50.f, (h - ch) / 2), width, ch};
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

/* The first failing check above the buttons (warning orange), or nothing. */
void gate_line(card *c, const char *msg) {
  char line[200];
  snprintf(line, sizeof line, "%s %s", ui_dialog_name(UI.dialog), msg ? msg : "");
  if (getenv("LUMANET_SCREEN_LOG") && strcmp(line, g_logged) != 0) {
    snprintf(g_logged, sizeof g_logged, "%s", line);
    fprintf(stderr, "SCREEN dialog %s gate=%s\n", ui_dialog_name(UI.dialog), msg ? msg : "");
  }
  if (!msg || !msg[0]) return;
  c->y = dk_wrap(1, 11, c->x, c->y, c->right - c->x, C_ORANGE, msg, 1.3f) + 8;
}

/* The confirmation fires once per opening. */
int fire_once(void) {
  if (g_open.fired) return 0;
  g_open.fired = 1;
  return 1;
}

/* The footer pair, 38 tall; split is the cancel button's share of the
** width. 1 cancel, 2 confirm (never while a gate message or the empty
** message holds it), 0 nothing. */
int pair_gated(card *c, const char *cancel, const char *confirm, int kind, int enabled, float split = 0.5f) {
  float gap = 10, w = c->right - c->x - gap;
  dk_rect l = {c->x, c->y, w * split, 38}, r = {c->x + w * split + gap, c->y, w * (1 - split), 38};
  c->y += 38;
  if (dk_btn(l, 2, cancel, BTN_OUTLINE)) return 1;
  if (ui_btn_if(enabled && !g_open.fired, r, 2, confirm, kind)) return fire_once() ? 2 : 0;
  ui_mark("dialog-confirm", r);
  return 0;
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
    if (t >= 1) g_open.revealed = 1, g_open.hold_from = 0;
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
  return st.queue_len > 0 || st.chain_len > 0 || ops_busy();
}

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
  ui_edit({c.x, c.y, c.right - c.x, eh}, UI.restore_words, nullptr, sizeof UI.restore_words, ui_str(465), 2, 0);
  ui_mark("restore-words", {c.x, c.y, c.right - c.x, eh});
  c.y += eh + 6;
  uint8_t ent[16];
  int valid = bip39_entropy_from_mnemonic(UI.restore_words, ent) == 1;
  explicit_bzero(ent, sizeof ent);
  dk_text(11, c.x, c.y, valid ? C_LIME : C_FAINT, UI.restore_words[0] ? ui_str(valid ? 467 : 468) : ui_str(466));
  c.y += 22;
  dk_text(11, c.x, c.y, C_MUTED, "type restore to confirm");
  c.y += 18;
  ui_edit({c.x, c.y, c.right - c.x, eh}, g_open.confirm, nullptr, sizeof g_open.confirm, "restore", 2, 0);
  ui_mark("restore-confirm", {c.x, c.y, c.right - c.x, eh});
  c.y += eh + 10;
  const char *msg = g_open.restored == -1 ? ui_str(469)
                    : ops_in_flight()     ? "operations are in flight \xe2\x80\x94 restore once they confirm"
                                          : "";
  gate_line(&c, msg);
  int ready = valid && strcmp(g_open.confirm, "restore") == 0 && !ops_in_flight();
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
  g_open.fired = 0; /* a failed try may be corrected and tried again */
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
  card_end(c);
  if (b == 1) return close_dialog();
  if (b != 2) return;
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
  card_end(c);
  if (b == 1) return close_dialog();
  if (b != 2) return;
  if (!S.demo) {
    if (!webproxy_origin_delete(UI.cert_host)) ui_notice("the certificate could not be deleted", 240);
    else if (g_open.unpin && !dnsnet_unpublish_tlsa(UI.cert_host)) ui_notice("the pin could not be removed", 240);
    ui_ssl_dirty();
  }
  UI.cert_host[0] = 0;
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
  if (now && strcmp(now, g_open.name) == 0) return 0;
  char t[128];
  snprintf(t, sizeof t, "%s.luma changed under the dialog \xe2\x80\x94 it closed without acting", g_open.name);
  ui_notice(t, 300);
  fprintf(stderr, "dialogs: %s closed: its row no longer holds %s\n", ui_dialog_name(UI.dialog), g_open.name);
  close_dialog();
  return 1;
}

}  // namespace

void dialogs_focus_lost(void) {
  g_open.revealed = 0;
  g_open.hold_from = 0;
}

int dialogs_op_draw(float w, float h, int fresh) {
  if (fresh || g_open.code != UI.dialog) {
    explicit_bzero(&g_open, sizeof g_open);
    g_open.code = UI.dialog;
    const char *n = row_name_now(UI.dialog);
    snprintf(g_open.name, sizeof g_open.name, "%s", n ? n : "");
  }
  if (g_open.name[0] && row_moved()) return 1;
  switch (UI.dialog) {
  case DLG_BACKUP_NAG: backup_nag(w, h); return 1;
  case DLG_REVEAL_PHRASE: reveal_phrase(w, h); return 1;
  case DLG_RESTORE: restore(w, h); return 1;
  case DLG_BLOCKED: blocked(w, h); return 1;
  case DLG_CLEAR_ZONE: clear_zone(w, h); return 1;
  case DLG_DELETE_CERT: delete_cert(w, h); return 1;
  default: return 0;
  }
}
