/*
** The wallet screens: Receive (the address as text and QR code), Send (pay
** an address or a name's owner) and Settings (browser access, start-up,
** recovery phrase, data folder, version). What they say and allow comes
** from gui/rules_wallet.h; the slow system calls behind Settings (the
** elevated install, the folder picker) run on workers of their own so the
** frame never waits for them.
*/
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/engine.h"
#include "app/sysinstall.h"
#include "gui/app.h"
#include "gui/edit.h"
#include "gui/fmt.h"
#include "gui/model.h"
#include "gui/qr.h"
#include "gui/rules_wallet.h"
#include "gui/strings.h"
#include "gui/ui.h"
#include "gui/update_tag.h"
#include "gui/update_worker.h"
#include "gui/views.h"
#include "gui/widgets.h"
#include "platform/platform.h"
#include "wallet/ops.h"
#include "wallet/signer.h"

namespace {

/* The string table's entries these screens show. */
enum {
  S_NO_WALLET = 83,
  S_NO_WALLET_WHY = 84,
  S_KEY_LOCKED = 85,
  S_KEY_LOCKED_WHY = 86,
  S_RECEIVE = 146,
  S_SCAN_DEMO = 147,
  S_SCAN = 148,
  S_YOUR_ADDR = 149,
  S_COPY_ADDR = 150,
  S_ONE_WALLET = 151,
  S_KEY_STORE = 152,
  S_SEND = 153,
  S_TO_LABEL = 155,
  S_TO_HINT = 156,
  S_PASTE = 157,
  S_AMOUNT = 164,
  S_AVAIL = 165,
  S_MAX = 166,
  S_FEE = 167,
  S_TOTAL = 168,
  S_SEND_BTN = 172,
  S_SENT = 173,
  S_FOOT_DEMO = 174,
  S_FOOT = 175,
  S_SETTINGS = 176,
  S_BROWSER = 190,
  S_CERT = 191,
  S_TRUSTED = 192,
  S_NOT_INSTALLED = 193,
  S_PRESENT = 194,
  S_MISSING = 195,
  S_REDIRECT = 196,
  S_PAC = 197,
  S_CONFIGURED = 198,
  S_NOT_CONFIGURED = 199,
  S_WEB = 200,
  S_WEB_LINE = 201,
  S_REPAIR = 202,
  S_STARTUP = 207,
  S_LOGIN = 208,
  S_LOGIN_LINE = 209,
  S_BG = 210,
  S_BG_LINE = 211,
  S_PHRASE = 212,
  S_BACKUP = 213,
  S_BACKUP_VAL = 214,
  S_REVEAL = 215,
  S_RESTORE = 216,
  S_DATA = 217,
  S_OPEN_DIR = 218,
  S_CHANGE_DIR = 219,
  S_DATA_SET = 220,
  S_ABOUT = 221,
  S_VERSION = 222,
  S_NEWER = 223,
};

/* The routing of ~luma through systemd-resolved: the table's resolver row
** names another system's file. */
const char RESOLVER_ROW[] = "systemd-resolved ~luma";

/* Word-wraps text centred in [x, x + w); draw 0 only measures. Returns
** the y below it. */
float wrap_centred(int draw, int slot, float x, float y, float w, theme_rgb c, const char *text) {
  std::string line, word;
  float lh = theme_lineh(slot) * 1.3f;
  auto flush = [&] {
    if (draw) dk_text_c(slot, {x, y, w, theme_lineh(slot)}, c, line.c_str());
    y += lh;
    line.clear();
  };
  for (const char *p = text;; p++) {
    if (*p && *p != ' ') {
      word += *p;
      continue;
    }
    if (!word.empty()) {
      std::string next = line.empty() ? word : line + " " + word;
      if (!line.empty() && dk_w(slot, next.c_str()) > w) flush(), next = word;
      line = next;
      word.clear();
    }
    if (!*p) break;
  }
  if (!line.empty()) flush();
  return y;
}

/* ---- Receive ------------------------------------------------------------ */

/* The code of the address last encoded; encoded again only when it
** changes. */
struct qr_cache {
  char addr[64];
  int tried, ok, side;
  uint8_t modules[QR_MAX_MODULES];
};
qr_cache g_qr;

void qr_refresh(const char *addr) {
  if (g_qr.tried && !strcmp(g_qr.addr, addr)) return;
  snprintf(g_qr.addr, sizeof g_qr.addr, "%s", addr);
  g_qr.tried = 1;
  g_qr.ok = qr_encode(addr, g_qr.modules, &g_qr.side);
}

/* The module's side in window pixels: whole pixels so every module is the
** same size and a reader sees sharp edges. */
int qr_module_px(void) {
  float display = app_px_scale() / 1.25f;
  return std::max(2, (int)lroundf(6 * display));
}

/* The side of the drawn code with its 4-module border, in units. */
float qr_side_units(void) { return g_qr.ok ? (float)((g_qr.side + 8) * qr_module_px()) / app_px_scale() : 0; }

/* Draws the code centred on cx from top y: a light rounded square and the
** dark modules as whole-pixel rectangles, one per run of a row. */
void qr_draw(float cx, float top) {
  if (!g_qr.ok) return;
  float s = app_px_scale();
  int m = qr_module_px(), n = g_qr.side, side_px = (n + 8) * m;
  float ox = roundf(cx * s - (float)side_px / 2), oy = roundf(top * s);
  dk_fill({ox / s, oy / s, (float)side_px / s, (float)side_px / s}, 14, C_TEXT);
  for (int row = 0; row < n; row++) {
    for (int col = 0; col < n;) {
      if (!g_qr.modules[row * n + col]) {
        col++;
        continue;
      }
      int end = col;
      while (end < n && g_qr.modules[row * n + end]) end++;
      float x = ox + (float)((4 + col) * m), y = oy + (float)((4 + row) * m);
      dk_fill({x / s, y / s, (float)((end - col) * m) / s, (float)m / s}, 0, C_BG);
      col = end;
    }
  }
}

/* No wallet: why, in a dashed box that grows to hold its second line. */
void receive_no_wallet(dk_rect r) {
  int locked = WLT.keystore_refused;
  const char *l1 = ui_str(locked ? S_KEY_LOCKED : S_NO_WALLET);
  const char *l2 = ui_str(locked ? S_KEY_LOCKED_WHY : S_NO_WALLET_WHY);
  float bw = std::min(360.f, r.w - 32), tw = bw - 32;
  float l2h = wrap_centred(0, 4, 0, 0, tw, C_FAINT, l2);
  float inner = theme_lineh(1) + 8 + l2h;
  float bh = std::max(80.f, inner + 36);
  dk_rect b = {r.x + (r.w - bw) / 2, r.y + 46 + 80, bw, bh};
  dk_rect_dashed(b, C_LINE);
  float y = b.y + (bh - inner) / 2;
  dk_text_c(1, {b.x, y, b.w, theme_lineh(1)}, C_MUTED, l1);
  wrap_centred(1, 4, b.x + 16, y + theme_lineh(1) + 8, tw, C_FAINT, l2);
}

}  // namespace

void view_receive(dk_rect r) {
  ui_screen_header(r, ui_str(S_RECEIVE));
  if (!M.has_wallet) return receive_no_wallet(r);
  float cx = r.x + r.w / 2, y = r.y + 46 + 22;
  dk_text_c(2, {r.x, y, r.w, theme_lineh(2)}, C_MUTED, ui_str(M.demo ? S_SCAN_DEMO : S_SCAN));
  y += 36;
  qr_refresh(M.addr);
  qr_draw(cx, y);
  y += qr_side_units() + 20;
  const char *cap = ui_str(S_YOUR_ADDR);
  dk_text_sp(12, cx - dk_w_sp(12, cap, 1) / 2, y, C_FAINT, cap, 1);
  y += 20;
  dk_text_c(8, {r.x, y, r.w, theme_lineh(8)}, C_TEXT, M.addr);
  y += 28;
  if (dk_btn({cx - 80, y, 160, 34}, 3, ui_str(S_COPY_ADDR), BTN_GREEN)) ui_clipboard_set(M.addr);
  y += 52;
  y = wrap_centred(1, 4, r.x + 24, y, r.w - 48, C_FAINT, ui_str(S_ONE_WALLET));
  if (!M.demo) wrap_centred(1, 4, r.x + 24, y + 2, r.w - 48, C_FAINT, ui_str(S_KEY_STORE));
}

/* ---- Send --------------------------------------------------------------- */

namespace {

/* The last name looked up: asked again when the text or the tip changes,
** not every frame. */
struct lookup_cache {
  char name[64];
  int64_t height;
  int result; /* SEND_LOOKUP_* */
  uint8_t owner[20];
  char owner_addr[WALLET_ADDR_CAP];
};
lookup_cache g_look = {"", -1, SEND_LOOKUP_NONE, {}, ""};

void lookup_name(const char *name) {
  if (!strcmp(g_look.name, name) && g_look.height == M.height) return;
  snprintf(g_look.name, sizeof g_look.name, "%s", name);
  g_look.height = M.height;
  g_look.owner_addr[0] = 0;
  int st = 0;
  int rc = engine_name_lookup(name, g_look.owner, &st);
  if (rc > 0 && wallet_h160_addr(g_look.owner, g_look.owner_addr, sizeof g_look.owner_addr))
    g_look.result = SEND_LOOKUP_FOUND;
  else g_look.result = rc < 0 ? SEND_LOOKUP_NOT_PLAIN : SEND_LOOKUP_MISSING;
}

send_in send_inputs(void) {
  send_in in = {};
  in.to = UI.send_to;
  in.to_is_addr = wallet_addr_valid(UI.send_to);
  in.coin = wallet_coin();
  in.demo = M.demo;
  in.amount = UI.send_amount;
  in.balance = M.balance;
  in.fee = model_fee_k();
  in.gate = M.demo ? "" : ops_gate();
  char name[64];
  if (!in.to_is_addr && !M.demo && send_name_of(UI.send_to, name, sizeof name)) {
    lookup_name(name);
    in.lookup = g_look.result;
    in.owner_addr = g_look.owner_addr;
  }
  return in;
}

void send_press(const send_in *in, const send_out *out) {
  if (M.demo) {
    M.balance -= out->total;
    UI.send_amount[0] = 0;
    UI.send_note = 240;
    return;
  }
  uint8_t h160[20];
  if (out->payee_is_name) memcpy(h160, g_look.owner, 20);
  else if (!wallet_addr_decode(in->to, h160)) return;
  if (ops_send(h160, out->amount, out->sweep)) UI.send_amount[0] = 0;
}

/* Label on the left of a field; returns the y of the field. */
float field_label(float x, float y, const char *label) {
  dk_text(3, x, y, C_MUTED, label);
  return y + theme_lineh(3) + 8;
}

}  // namespace

void view_send(dk_rect r) {
  ui_screen_header(r, ui_str(S_SEND));
  if (UI.send_note > 0) UI.send_note--;
  dk_rect body = {r.x, r.y + 46, r.w, r.h - 46};
  dk_scroll *sc = &UI.send_scroll;
  dk_scroll_begin(sc, body);
  float cw = std::min(440.f, r.w - 48), x = r.x + (r.w - cw) / 2, right = x + cw;
  float y0 = body.y - sc->off + 24, y = y0;

  /* Recipient. */
  float lw = dk_w(3, ui_str(S_PASTE)) + 12;
  if (dk_btn({right - lw, y - 3, lw, theme_lineh(3) + 6}, 3, ui_str(S_PASTE), BTN_LINK))
    ui_clipboard_get(UI.send_to, sizeof UI.send_to, 79);
  y = field_label(x, y, ui_str(S_TO_LABEL));
  float fh = ui_edit_h(8, 0);
  ui_edit({x, y, cw, fh}, UI.send_to, nullptr, (int)sizeof UI.send_to, ui_str(S_TO_HINT), 8, 0);
  ui_mark("send.to", {x, y, cw, fh});
  send_in in = send_inputs();
  send_out out = send_eval(&in);
  y += fh + 8;
  if (out.to_state != SEND_TO_EMPTY) dk_text(4, x + 2, y, out.to_state == SEND_TO_OK ? C_GREEN : C_ORANGE, out.to_line);
  y += theme_lineh(4) + 20;

  /* Amount, with what is available and "max". */
  char a[48], t[96];
  float mw = dk_w(3, ui_str(S_MAX)) + 12;
  if (dk_btn({right - mw, y - 3, mw, theme_lineh(3) + 6}, 3, ui_str(S_MAX), BTN_LINK))
    send_max_text(UI.send_amount, sizeof UI.send_amount, M.balance, in.fee);
  snprintf(t, sizeof t, ui_str(S_AVAIL), fmt_amount(a, sizeof a, M.balance));
  dk_text_r(3, right - mw - 4, y, C_FAINT, t);
  y = field_label(x, y, ui_str(S_AMOUNT));
  ui_edit({x, y, cw, fh}, UI.send_amount, nullptr, (int)sizeof UI.send_amount, "0.00", 8, 0);
  ui_mark("send.amount", {x, y, cw, fh});
  y += fh + 14;

  /* Fee and total. */
  snprintf(t, sizeof t, "+%s", fmt_amount_sp(a, sizeof a, in.fee));
  ui_kv_row(x + 2, right - 2, y, ui_str(S_FEE), t, C_MUTED, C_MUTED);
  y += 22;
  ui_kv_row(x + 2, right - 2, y, ui_str(S_TOTAL), fmt_amount_sp(a, sizeof a, out.total), C_MUTED,
            out.amount_ok ? C_TEXT : C_FAINT);
  y += 22;
  dk_hline(x, right, y, C_RULE);
  y += 12;

  /* The message, the button and what happens next. */
  /* One line is kept for the message so the button stays put while typing. */
  float below = out.msg[0] ? dk_wrap(1, 4, x + 2, y, cw - 4, C_ORANGE, out.msg, 1.3f) : y;
  y = std::max(y + theme_lineh(4) * 1.3f, below) + 10;
  ui_mark("send.button", {x, y, cw, 44});
  if (ui_btn_if(out.can_send, {x, y, cw, 44}, 2, ui_str(S_SEND_BTN), BTN_LIME)) send_press(&in, &out);
  y += 44 + 14;
  if (M.demo && UI.send_note > 0) {
    dk_text_c(4, {x, y, cw, theme_lineh(4)}, C_LIME, ui_str(S_SENT));
  }
  y += theme_lineh(4) + 10;
  y = wrap_centred(1, 4, x, y, cw, C_FAINT, ui_str(M.demo ? S_FOOT_DEMO : S_FOOT));
  dk_scroll_end(sc, body, y - y0 + 24 + 24, 0);
}

/* ---- Settings ----------------------------------------------------------- */

namespace {


/* The folder picker on its worker: it waits for the user. */
struct pick_job {
  std::thread t;
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  std::atomic<int> ok{0};
  char path[1024];
  ~pick_job() {
    if (t.joinable()) t.detach();
  }
};
pick_job g_pick;

/* The switches' states, read again once a second (they are files). */
struct switches {
  int64_t at;
  int web, login, bg;
};
switches g_sw = {-1, 0, 0, 0};

/* The four facts as last probed, kept while a job may be changing them. */
sysinstall_probe_t g_facts;
int g_facts_ok;

char g_data_dir[1024];
char g_data_note[1200];
int g_note_good;

int busy(void) { return ui_install_running(); }

void switches_read(void) {
  if (g_sw.at == M.now) return;
  g_sw.at = M.now;
  g_sw.web = sysinstall_web_wanted();
  g_sw.login = sysinstall_loginitem_state();
  g_sw.bg = sysinstall_bgstart_state();
}

/* A finished job: its note for 180 frames, and the facts read afresh. */
void web_finish(void) {
  int on, ok;
  if (!ui_web_change_take(WEB_BY_SETTINGS, &on, &ok)) return;
  snprintf(UI.set_note, sizeof UI.set_note, "%s", settings_web_note(on, ok));
  UI.set_note_frames = 180;
  g_note_good = ok;
  ui_web_probe_drop();
  g_sw.at = -1;
}

void pick_finish(void) {
  if (!g_pick.done.load()) return;
  if (g_pick.t.joinable()) g_pick.t.join();
  if (g_pick.ok.load() && platform_config_set("data_dir", g_pick.path))
    snprintf(g_data_note, sizeof g_data_note, ui_str(S_DATA_SET), g_pick.path);
  g_pick.done = 0;
  g_pick.running = 0;
}

void pick_start(void) {
  g_pick.running = 1;
  g_pick.t = std::thread([] {
    g_pick.ok = platform_choose_directory(g_pick.path, sizeof g_pick.path);
    g_pick.done = 1;
  });
}

/* A rule, then the heading; returns the y of the section's first row. */
float section(float lx, float rx, float y, const char *title) {
  dk_hline(lx, rx, y, C_RULE);
  dk_text_sp(12, lx, y + 14, C_FAINT, title, 1);
  return y + 40;
}

void fact_row(float lx, float rx, float y, const char *key, int holds, const char *yes, const char *no) {
  ui_kv_row(lx, rx, y, key, holds ? yes : no, C_TEXT2, holds ? C_MUTED : C_FAINT);
}

/* A setting with its explanation and a toggle on the right; returns the
** y below it and sets *clicked. */
float switch_row(float lx, float rx, float y, const char *title, const char *line, int on, int enabled,
                 int *clicked) {
  dk_text(2, lx, y, C_TEXT, title);
  float below = dk_wrap(1, 4, lx, y + theme_lineh(2) + 4, rx - lx - 50, C_FAINT, line, 1.3f);
  dk_rect tg = {rx - 30, y + 2, 30, 16};
  int c = ui_toggle(tg, on);
  *clicked = enabled && c;
  return below;
}

float browser_access(float lx, float rx, float y) {
  y = section(lx, rx, y, ui_str(S_BROWSER));
  if (!busy() || !g_facts_ok) {
    g_facts = *ui_web_probe();
    g_facts_ok = 1;
  }
  const sysinstall_probe_t &p = g_facts;
  fact_row(lx, rx, y, ui_str(S_CERT), p.ca, ui_str(S_TRUSTED), ui_str(S_NOT_INSTALLED));
  fact_row(lx, rx, y + 22, RESOLVER_ROW, p.resolver, ui_str(S_PRESENT), ui_str(S_MISSING));
  fact_row(lx, rx, y + 44, ui_str(S_PAC), p.pac, ui_str(S_CONFIGURED), ui_str(S_NOT_CONFIGURED));
  fact_row(lx, rx, y + 66, ui_str(S_REDIRECT), p.pf, ui_str(S_CONFIGURED), ui_str(S_NOT_CONFIGURED));
  y += 66 + 34;

  int change = ui_web_change_running();
  int on = change >= 0 ? change : g_sw.web == 1, clicked = 0;
  y = switch_row(lx, rx, y, ui_str(S_WEB), ui_str(S_WEB_LINE), on, !busy(), &clicked);
  if (clicked) {
    sysinstall_web_set(!on);
    if (!on) sysinstall_consent_mark();
    g_sw.at = -1;
    UI.set_note_frames = 0;
    ui_web_change_start(!on, WEB_BY_SETTINGS);
  }
  y += 6;
  if (change >= 0) {
    const char *what = change ? "installing web access\xe2\x80\xa6" : "removing web access\xe2\x80\xa6";
    dk_text(4, lx, y, C_MUTED, what);
    float t = (float)(S.frames % 90) / 90.f, w = std::min(200.f, rx - lx);
    dk_progress({lx, y + theme_lineh(4) + 6, w, 4}, -1, C_RAISED, C_GREEN);
    dk_fill({lx + (w - 24) * t, y + theme_lineh(4) + 6, 24, 4}, 2, C_GREEN);
    return y + theme_lineh(4) + 22;
  }
  if (UI.set_note_frames > 0) {
    UI.set_note_frames--;
    dk_text(4, lx, y, g_note_good ? C_GREEN : C_ORANGE, UI.set_note);
    return y + theme_lineh(4) + 16;
  }
  /* No probe while the consent dialog's install may be changing the facts. */
  int works = busy() || ui_web_ok();
  if (settings_show_repair(g_sw.web, works, UI.set_note_frames, busy())) {
    if (dk_btn({lx, y, 190, 30}, 3, ui_str(S_REPAIR), BTN_OUTLINE)) {
      sysinstall_consent_mark();
      ui_web_change_start(1, WEB_BY_SETTINGS);
    }
    return y + 30 + 16;
  }
  return y + 10;
}

float startup(float lx, float rx, float y) {
  y = section(lx, rx, y, ui_str(S_STARTUP));
  int clicked = 0;
  y = switch_row(lx, rx, y, ui_str(S_LOGIN), ui_str(S_LOGIN_LINE), g_sw.login, 1, &clicked);
  if (clicked) sysinstall_loginitem_set(!g_sw.login), g_sw.at = -1;
  y += 14;
  y = switch_row(lx, rx, y, ui_str(S_BG), ui_str(S_BG_LINE), g_sw.bg, 1, &clicked);
  if (clicked) sysinstall_bgstart_set(!g_sw.bg), g_sw.at = -1;
  return y + 18;
}

float recovery(float lx, float rx, float y) {
  y = section(lx, rx, y, ui_str(S_PHRASE));
  ui_kv_row(lx, rx, y, ui_str(S_BACKUP), ui_str(S_BACKUP_VAL), C_TEXT2, C_MUTED);
  y += 28;
  if (dk_btn({lx, y, 200, 30}, 3, ui_str(S_REVEAL), BTN_OUTLINE)) UI.dialog = DLG_REVEAL_PHRASE;
  if (dk_btn({lx + 210, y, 150, 30}, 3, ui_str(S_RESTORE), BTN_OUTLINE)) {
    UI.restore_words[0] = 0;
    UI.dialog = DLG_RESTORE;
  }
  return y + 30 + 22;
}

float data_folder(float lx, float rx, float y) {
  y = section(lx, rx, y, ui_str(S_DATA));
  /* The folder this run uses: read once, so a new choice shows only in
  ** the note until the restart that makes it take effect. */
  if (!g_data_dir[0]) platform_data_dir(g_data_dir, sizeof g_data_dir);
  /* Folder names are the user's: drawn without control or direction marks. */
  char shown[sizeof g_data_note];
  text_clean(shown, sizeof shown, g_data_dir);
  y = dk_wrap(1, 10, lx, y, rx - lx, C_MUTED, shown, 1.3f) + 8;
  if (dk_btn({lx, y, 130, 30}, 3, ui_str(S_OPEN_DIR), BTN_OUTLINE)) platform_reveal_file(g_data_dir);
  if (ui_btn_if(!g_pick.running.load(), {lx + 140, y, 160, 30}, 3, ui_str(S_CHANGE_DIR), BTN_OUTLINE)) pick_start();
  y += 30 + 10;
  if (g_data_note[0]) {
    text_clean(shown, sizeof shown, g_data_note);
    y = dk_wrap(1, 4, lx, y, rx - lx, C_GREEN, shown, 1.3f) + 4;
  }
  return y + 14;
}

float about(float lx, float rx, float y) {
  y = section(lx, rx, y, ui_str(S_ABOUT));
  ui_kv_row(lx, rx, y, ui_str(S_VERSION), update_build_version(), C_TEXT2, C_MUTED);
  y += 22;
  char v[UPDATE_TEXT_MAX], line[128];
  if (update_available(v, sizeof v)) {
    snprintf(line, sizeof line, ui_str(S_NEWER), v);
    dk_rect hit = {lx, y - 2, dk_w(4, line), theme_lineh(4) + 4};
    dk_text(4, lx, y, C_GREEN, line);
    if (dk_hot(hit)) dk_set_cursor(DK_CURSOR_HAND);
    char page[UPDATE_PAGE_MAX];
    if (dk_click(hit) && update_page(page, sizeof page)) platform_open_url(page);
    y += 22;
  }
  return y + 8;
}

}  // namespace

void view_settings(dk_rect r) {
  ui_screen_header(r, ui_str(S_SETTINGS));
  web_finish();
  pick_finish();
  dk_rect body = {r.x, r.y + 46, r.w, r.h - 46};
  dk_scroll *sc = &UI.settings_scroll;
  dk_scroll_begin(sc, body);
  float cw = std::min(560.f, r.w - 64), lx = r.x + (r.w - cw) / 2, rx = lx + cw;
  float y0 = body.y - sc->off + 20, y = y0;
  if (!M.demo) {
    switches_read();
    y = browser_access(lx, rx, y);
    y = startup(lx, rx, y);
    if (M.has_wallet) y = recovery(lx, rx, y);
    y = data_folder(lx, rx, y);
  }
  y = about(lx, rx, y);
  dk_scroll_end(sc, body, y - y0 + 20 + 20, 0);
}

/* At exit: waits for a system change in hand. A folder picker still open
** waits for a person and may stay up for minutes, so it is left to end
** with the process. */
void view_wallet_stop(void) {
  if (g_pick.t.joinable()) {
    if (g_pick.done.load()) g_pick.t.join();
    else g_pick.t.detach();
  }
}
