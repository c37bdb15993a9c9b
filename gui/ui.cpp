/*
** The frame's shared parts: header, tabs, balance chip, status bar, popups
** and the dialog layer. Screens and dialogs that are not built yet draw a
** card naming themselves.
*/
#include "gui/ui.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/sysinstall.h"
#include "gui/app.h"
#include "gui/fmt.h"
#include "gui/model.h"
#include "gui/rules_names.h"
#include "gui/shell_parts.h"
#include "gui/status.h"
#include "gui/strings.h"
#include "gui/update_tag.h"
#include "gui/update_worker.h"
#include "gui/views.h"
#include "gui/widgets.h"
#include "platform/platform.h"
#include "wallet/ops.h"

namespace {

struct tab {
  int str, view;
};
// Entries pair by position with TAB_MARKS, since tabs() takes an entry's offset in this array as
// the index of its mark. Reordering one means reordering the other.
const tab TABS[3] = {{34, VIEW_DISCOVER}, {35, VIEW_NAMES}, {36, VIEW_MARKET}};
/* Where tests click the tabs. */
const char *const TAB_MARKS[3] = {"tab-discover", "tab-names", "tab-market"};

// Indexed by dialog code through ui_dialog_name, so the order must follow the DLG_ values. The
// array is sized by DLG_COUNT, and a code added at the end without a name here would read back as
// a null pointer.
const char *const DIALOG_NAMES[DLG_COUNT] = {
    "none",      "renew",      "batch renew",   "sell",           "offer",         "transfer",
    "release",   "batch release", "batch transfer", "claim",      "bid",           "settle",
    "blocked",   "pay offer",  "DNS record",    "clear zone",     "SSL subdomain", "delete certificate",
    "consent",   "backup reminder", "reveal phrase", "restore",   "database in use"};

// The dialog drawn in the last frame, 0 when none was; dialogs_draw compares against it to spot a
// dialog's first frame.
int g_dlg_last = 0;
int g_hold = -1; /* frames left for a finished operation's notice */
// Frames left during which the incoming amount is drawn in lime.
int g_inc_flash = 0;
// Starts at -1, meaning nothing seen yet, so an amount already incoming on the first frame does
// not flash.
int64_t g_inc_prev = -1;

/* The one web-access change at a time (install, repair or removal), on a
** worker so the frame never waits for the elevated helper; the consent
** dialog and Settings both start it, and whoever started it takes its
** result. */
struct web_change {
  std::thread t;
  // Raised by the starter and lowered only when the owner takes the result, so it stays 1 after
  // the worker has ended but before anyone has collected the outcome.
  std::atomic<int> running{0};
  // Set last by the worker, after ok, so a reader that sees done also sees the final ok.
  std::atomic<int> done{0};
  std::atomic<int> ok{0};
  // Plain ints are enough here: they are written before the thread is created, and the worker uses
  // its own copy of the direction.
  int on = 0, owner = 0;
};
web_change g_inst;

// Far enough in the past that the first call of ui_web_probe reads the system instead of returning
// the zeroed struct.
int64_t g_web_probe_at = -1000;
sysinstall_probe_t g_web_probe = {};

void notice(const char *text, int frames) { ui_notice(text, frames); }

void dialog_close(void) {
  UI.dialog = DLG_NONE;
  model_refresh_pending();
}

void header(float w) {
  dk_text_c(2, {0, 0, w, 37}, C_MUTED, "Lumanet");
  if (S.demo) dk_text_r(12, w - 12, 14, C_FAINT, ui_str(66));
  dk_hline(0, w, 37, C_RULE);
}

void tabs(void) {
  float x = 28;
  // The DNS and SSL screens have no tab of their own and light the names tab.
  int active = UI.view == VIEW_DNS || UI.view == VIEW_SSL ? VIEW_NAMES : UI.view;
  // The loop variable must stay a reference: the pointer subtraction below gives the index only
  // while t is the array element itself and not a copy.
  for (const tab &t : TABS) {
    const char *label = ui_str(t.str);
    float lw = dk_w(1, label);
    dk_rect hit = {x - 12, 38, lw + 24, 43};
    ui_mark(TAB_MARKS[&t - TABS], hit);
    int hot = dk_hot(hit);
    theme_rgb c = active == t.view ? C_TEXT : hot ? C_GREEN : C_MUTED;
    dk_text(1, x, 48, c, label);
    if (active == t.view) dk_fill({x - 4, 79, lw + 8, 2}, 1, C_GREEN);
    if (hot) dk_set_cursor(DK_CURSOR_HAND);
    if (dk_click(hit)) {
      UI.view = t.view;
      UI.popup = POPUP_NONE;
      // Runs on each click of this tab, also when it is already the active one, so a user who
      // skipped the consent dialog meets it again by clicking here.
      if (t.view == VIEW_DISCOVER && UI.dialog == DLG_NONE && !S.demo) ui_discover_guard();
    }
    x += lw + 34;
  }
}

// Draws the chip leftwards from right and returns 1 on a click, leaving its rectangle in
// UI.popup_at. It does not open the popup itself; ui_frame does that from the stored rectangle.
int balance_chip(float right, float cy) {
  char amt[64];
  fmt_amount_p(amt, sizeof amt, M.balance);
  // Without a database the balance is not known, so a currency sign and a dash replace the number.
  if (M.db_unavailable && !M.demo) snprintf(amt, sizeof amt, "%s", "\xc2\xa4 \xe2\x80\x94");
  // The width follows the text. With an amount 60 wide and an arrow 8 wide it is 14 + 60 + 7 + 8 +
  // 22 = 111: the amount spans 21 to 81 and the arrow 93 to 101, leaving 10 at the right.
  float w = 14 + dk_w(9, amt) + 7 + dk_w(11, "\xe2\x96\xbe") + 11 + 11;
  dk_rect r = {right - w, cy - 14, w, 28};
  int open = UI.popup == POPUP_BALANCE;
  dk_card(r, 8, C_CARD, open ? C_GREEN : C_LINE);
  theme_rgb dot = M.demo || M.at_tip ? C_LIME : M.behind ? C_GREEN : C_ORANGE;
  dk_dot(r.x + 14, cy, 7, dot);
  dk_text(9, r.x + 21, cy - theme_lineh(9) / 2, C_TEXT, amt);
  dk_text_r(11, right - 10, cy - theme_lineh(11) / 2, open ? C_GREEN : C_FAINT,
            open ? "\xe2\x96\xb4" : "\xe2\x96\xbe");
  if (dk_hot(r)) dk_set_cursor(DK_CURSOR_HAND);
  if (!dk_click(r)) return 0;
  UI.popup_at[0] = r.x, UI.popup_at[1] = r.y, UI.popup_at[2] = r.w, UI.popup_at[3] = r.h;
  return 1;
}

/* The screen of UI.view in its area; anything past Settings is Discover. */
void screen_draw(dk_rect area) {
  switch (UI.view) {
    case VIEW_NAMES: return view_names(area);
    case VIEW_MARKET: return view_market(area);
    case VIEW_RECEIVE: return view_receive(area);
    case VIEW_SEND: return view_send(area);
    case VIEW_DNS: return view_dns(area);
    case VIEW_SSL: return view_ssl(area);
    case VIEW_PEERS: return view_peers(area);
    case VIEW_SETTINGS: return view_settings(area);
    default: return view_discover(area);
  }
}

/* ---- status bar ---- */

void chain_text(char *buf, size_t size, theme_rgb *c, theme_rgb *dot) {
  char h[32];
  fmt_thousands(h, sizeof h, M.height);
  *c = C_FAINT;
  // The order of the tests is the precedence: demo hides any fault, an unavailable database hides
  // an unreachable network, and the height is shown only when none of these holds and it is above
  // zero. Each branch must set dot, which has no default, while c starts out faint.
  if (S.demo) {
    snprintf(buf, size, "%s", ui_str(66));
    *dot = C_FAINT;
  } else if (M.db_unavailable) {
    snprintf(buf, size, "%s", "database unavailable");
    *c = *dot = C_ORANGE;
  } else if (M.unreachable) {
    snprintf(buf, size, "%s", ui_str(67));
    *c = *dot = C_ORANGE;
  } else if (M.height <= 0) {
    snprintf(buf, size, "%s", ui_str(7));
    *dot = C_GREEN;
  } else {
    snprintf(buf, size, "%s \xc2\xb7 %s", M.at_tip ? ui_str(6) : ui_str(7), h);
    *dot = M.at_tip ? C_LIME : C_GREEN;
  }
}

}  // namespace

// The newest notice replaces the one showing, and text longer than UI.notice is cut. The orange
// flag is cleared so that an ordinary notice does not inherit the colour of an earlier warning.
void ui_notice(const char *text, int frames) {
  snprintf(UI.notice, sizeof UI.notice, "%s", text);
  UI.notice_frames = frames;
  UI.notice_orange = 0;
}

void ui_warning(const char *text, int frames) {
  // Must come before the flag is set, because ui_notice clears it.
  ui_notice(text, frames);
  UI.notice_orange = 1;
}

// The pointer refers to one shared struct that a later re-read overwrites, so copy the fields if
// they must outlast the next call. After a read at time 100 the cached facts serve through 104 and
// are read again at 105.
const sysinstall_probe_t *ui_web_probe(void) {
  if (M.now - g_web_probe_at > 4) {
    sysinstall_probe(&g_web_probe);
    g_web_probe_at = M.now;
  }
  return &g_web_probe;
}

// Only marks the cache as old; the system is read at the next ui_web_probe.
void ui_web_probe_drop(void) { g_web_probe_at = -1000; }

int ui_web_ok(void) {
  const sysinstall_probe_t *p = ui_web_probe();
  return p->ca && p->resolver && (p->pac || p->pf);
}

const char *ui_dialog_name(int code) { return code >= 0 && code < DLG_COUNT ? DIALOG_NAMES[code] : "?"; }

void ui_sync_line(char *buf, size_t size) {
  // Here at_tip wins over behind, and behind over unreachable, so an unreachable network is
  // reported only when the model claims neither of the others.
  const char *t = S.demo || M.at_tip ? ui_str(6) : M.behind ? ui_str(7) : M.unreachable ? ui_str(8) : ui_str(9);
  snprintf(buf, size, "%s", t);
}

// Lays the bar out from the right: chain text, its dot, then the incoming amount. The variable
// used adds up the width taken, and the left text is cut to what remains.
void status_bar(float w, float h) {
  float top = h - 24;
  dk_fill({0, top, w, 24}, 0, C_BAR);
  dk_hline(0, w, top, C_RULE);
  char right[96];
  theme_rgb rc, dot;
  chain_text(right, sizeof right, &rc, &dot);
  float rw = dk_w(11, right);
  dk_text_r(11, w - 12, top + 6, rc, right);
  dk_dot(w - 12 - rw - 9, top + 12, 6, dot);
  // This is the distance from the window's right edge to the dot's centre, so it already holds the
  // 12 margin. A chain text 80 wide puts the dot at w - 101 and the incoming text's right edge at
  // w - 129.
  float used = rw + 21;
  if (!S.demo && M.incoming > 0) {
    char amt[64], inc[96];
    fmt_amount_p(amt, sizeof amt, M.incoming);
    // The string from the table is itself the format, so string 81 must keep exactly one string
    // placeholder. The other ui_str results used as formats in these functions are bound to their
    // arguments in the same way.
    snprintf(inc, sizeof inc, ui_str(81), amt);
    // Only a rise starts the flash; an unchanged or falling amount leaves the counter running
    // down.
    if (g_inc_prev >= 0 && g_inc_prev < M.incoming) g_inc_flash = 360;
    dk_text_r(11, w - 12 - used - 16, top + 6, g_inc_flash > 0 ? C_LIME : C_DIM, inc);
    used += 16 + dk_w(11, inc);
  }
  // Recorded even when nothing is incoming, so a later rise from zero is seen as a rise.
  g_inc_prev = M.incoming;
  if (g_inc_flash > 0) g_inc_flash--;
  char left[512];
  status_left l = {C_LIME, 1, 0};
  // A notice takes the whole left side. While it shows, the operation status is not polled and
  // g_hold does not advance, so a finished operation's own message still gets its full time
  // afterwards.
  if (UI.notice_frames > 0) {
    snprintf(left, sizeof left, "%s", UI.notice);
    UI.notice_frames--;
    if (UI.notice_orange) l.colour = C_ORANGE;
  } else {
    ops_status_t st = {};
    char v[40] = "";
    if (!S.demo) {
      ops_status(&st);
      // Emptied on failure so that nothing the call may have written is passed on as a version.
      if (!update_available(v, sizeof v)) v[0] = 0;
      // status_hold_step works on g_hold across frames; when it reports true the operation is
      // acknowledged.
      if (status_hold_step(st.kind, &g_hold)) ops_ack();
    }
    l = status_left_text(left, sizeof left, S.demo, &st, &M.dns, &M.proxy, v);
  }
  float x = l.dot ? 26 : 12;
  // Shortens the buffer in place, so it must run before the text is drawn.
  dk_cut_to_width(left, 11, w - x - 12 - used - 24);
  if (l.dot) dk_dot(15, top + 12, 6, l.colour.r == C_ORANGE.r && l.colour.g == C_ORANGE.g ? C_ORANGE : C_GREEN);
  dk_text(11, x, top + 6, l.colour, left);
  dk_rect area = {0, top, w - used - 24, 24};
  if (l.is_update && dk_hot(area)) {
    dk_set_cursor(DK_CURSOR_HAND);
    char page[1024];
    // The page address is looked up only on the click, and nothing opens when the lookup fails.
    if (dk_click(area) && update_page(page, sizeof page)) platform_open_url(page);
  }
}

void ui_popup_open(int kind, dk_rect anchor) {
  UI.popup = kind;
  UI.popup_at[0] = anchor.x, UI.popup_at[1] = anchor.y, UI.popup_at[2] = anchor.w, UI.popup_at[3] = anchor.h;
  // Keeps the press that opened the popup from counting as a press outside it, which would close
  // it at once.
  UI.popup_fresh = 1;
}

void ui_discover_guard(void) {
  int wanted = sysinstall_web_wanted();
  // Anything but 1 counts as not wanted, including an earlier refusal, and opens the plain consent
  // form. The repair form is for web access that is wanted but fails ui_web_ok.
  if (wanted != 1) {
    UI.dialog = DLG_CONSENT, UI.consent_repair = 0;
  } else if (!ui_web_ok()) {
    UI.dialog = DLG_CONSENT, UI.consent_repair = 1;
  }
}

int ui_install_running(void) { return g_inst.running.load(); }

// Refuses while running is set, which includes a finished change whose owner has not yet taken the
// result. The fields and flags are set before the thread exists, so the worker cannot race with
// them and an old done cannot pass for the new result.
int ui_web_change_start(int on, int owner) {
  if (g_inst.running.load()) return 0;
  if (g_inst.t.joinable()) g_inst.t.join();
  g_inst.on = on, g_inst.owner = owner;
  g_inst.done = 0;
  g_inst.running = 1;
  g_inst.t = std::thread([on] {
    // ok must be stored before done, because done is what lets ui_web_change_take read it.
    g_inst.ok = on ? sysinstall_install() : sysinstall_uninstall();
    g_inst.done = 1;
  });
  return 1;
}

int ui_web_change_running(void) { return g_inst.running.load() ? g_inst.on : -1; }

// A caller that is not the owner gets 0 and the result stays for the one who started the change;
// on and ok are then left unwritten. Clearing running at the end is what allows the next change to
// start.
int ui_web_change_take(int owner, int *on, int *ok) {
  if (!g_inst.done.load() || g_inst.owner != owner) return 0;
  if (g_inst.t.joinable()) g_inst.t.join();
  *on = g_inst.on, *ok = g_inst.ok.load();
  g_inst.done = 0;
  g_inst.running = 0;
  return 1;
}

namespace {

// Centres the box but keeps it 8 from the left and 44 from the top. Only the width shrinks: a 420
// box in a 400 window gets x 8 and width 384, while the height stays as asked.
dk_rect dialog_box(float w, float h, float bw, float bh) {
  return dk_rect{std::max(8.f, (w - bw) / 2), std::max(44.f, (h - bh) / 2), std::min(bw, w - 16), bh};
}

// Polled on each draw of the consent dialog, so the result is collected only while that dialog is
// up. The dialog closes on failure too, and the notice tells which it was.
void install_finish(void) {
  int on, ok;
  if (!ui_web_change_take(WEB_BY_CONSENT, &on, &ok)) return;
  notice(ui_str(ok ? 447 : 448), 240);
  dialog_close();
}

void consent_enable(void) {
  if (S.demo) {
    sysinstall_consent_mark();
    notice(ui_str(448), 240);
    return dialog_close();
  }
  sysinstall_consent_mark();
  // Stored before the outcome is known and not taken back if the install fails.
  sysinstall_web_set(1);
  ui_web_change_start(1, WEB_BY_CONSENT);
}

void consent_dialog(float w, float h) {
  install_finish();
  dk_rect b = dialog_box(w, h, 420, 380);
  dk_card(b, 14, C_DEEP, C_STRONG);
  dk_text(0, b.x + 24, b.y + 22, C_TEXT, ui_str(UI.consent_repair ? 436 : 435));
  float y = dk_wrap(1, 3, b.x + 24, b.y + 62, b.w - 48, C_MUTED, ui_str(437), 1.3f) + 8;
  // Titles and details are neighbouring string ids: the rows use 438 and 439, 440 and 441, 442 and
  // 443.
  for (int i = 0; i < 3; i++) {
    dk_text(7, b.x + 40, y, C_TEXT, ui_str(438 + 2 * i));
    dk_text(3, b.x + 40, y + 20, C_DIM, ui_str(439 + 2 * i));
    dk_dot(b.x + 28, y + 9, 6, C_GREEN);
    y += 48;
  }
  // The 60 is two margins of 24 and a gap of 12. In a 420 box each button is 180 wide.
  dk_rect skip = {b.x + 24, b.y + b.h - 64, (b.w - 60) / 2, 40};
  dk_rect go = {skip.x + skip.w + 12, skip.y, skip.w, 40};
  // True for a change started from Settings as well. Returning here leaves out both buttons, so no
  // second change or refusal can be given meanwhile.
  if (g_inst.running.load()) {
    dk_text(3, b.x + 24, skip.y - 26, C_MUTED, "installing web access\xe2\x80\xa6");
    float t = (float)(S.frames % 90) / 90.f;
    dk_progress({b.x + 24, skip.y - 6, b.w - 48, 4}, -1, C_RAISED, C_GREEN);
    // The 24 wide block travels b.w - 72, the track's length less its own, so it stays on the
    // track: 348 of 372 in a 420 box. One pass takes 90 frames.
    dk_fill({b.x + 24 + (b.w - 72) * t, skip.y - 6, 24, 4}, 2, C_GREEN);
    return;
  }
  ui_mark("consent-skip", skip);
  if (dk_btn(skip, 2, ui_str(444), BTN_GHOST)) {
    sysinstall_consent_mark();
    // Skipping a repair leaves web access wanted; only a skipped first consent records a refusal.
    if (!UI.consent_repair && !S.demo) sysinstall_web_set(0);
    return dialog_close();
  }
  dk_text_c(4, {skip.x, skip.y + 40, skip.w, 18}, C_FAINT, ui_str(445));
  if (dk_btn(go, 2, ui_str(446), BTN_GREEN)) consent_enable();
}

void db_locked_dialog(float w, float h) {
  // Closes by itself once the lock is gone, without a click.
  if (!app_db_locked()) return dialog_close();
  dk_rect b = dialog_box(w, h, 360, 190);
  dk_card(b, 14, C_DEEP, C_STRONG);
  dk_text(0, b.x + 24, b.y + 22, C_TEXT, ui_str(449));
  const char *why = app_lock_reason();
  dk_text(3, b.x + 24, b.y + 62, C_MUTED, ui_str(450));
  if (why[0]) dk_wrap(1, 11, b.x + 24, b.y + 86, b.w - 48, C_ORANGE, why, 1.2f);
  dk_rect quit = {b.x + 24, b.y + b.h - 64, (b.w - 60) / 2, 40};
  dk_rect retry = {quit.x + quit.w + 12, quit.y, quit.w, 40};
  if (dk_btn(quit, 2, ui_str(451), BTN_GHOST)) hook_exit(0);
  // The retry runs only on the click, and a failed one leaves the dialog open.
  if (dk_btn(retry, 2, ui_str(452), BTN_GREEN) && app_db_retry()) dialog_close();
}

// The fallback for any dialog that dialogs_op_draw does not handle.
void placeholder_dialog(float w, float h) {
  dk_rect b = dialog_box(w, h, 380, 170);
  dk_card(b, 14, C_DEEP, C_STRONG);
  const char *title = UI.dialog == DLG_BACKUP_NAG ? ui_str(453) : ui_dialog_name(UI.dialog);
  dk_text(0, b.x + 24, b.y + 22, C_TEXT, title);
  dk_text(3, b.x + 24, b.y + 62, C_MUTED, "this dialog is on its way");
  if (dk_btn({b.x + b.w - 124, b.y + b.h - 60, 100, 36}, 2, ui_str(1), BTN_OUTLINE)) dialog_close();
}

void dialogs_draw(float w, float h) {
  // The last dialog is recorded before drawing, so one dialog opening another makes the second
  // fresh in the next frame. ui_frame resets it to 0 when no dialog is open, which makes reopening
  // the same dialog fresh too.
  int fresh = UI.dialog != g_dlg_last;
  g_dlg_last = UI.dialog;
  /* The click that opened a dialog must not act inside it. */
  dk_lock_input(fresh);
  /* These dialogs close through their own buttons, not a click beside them. */
  dk_scrim({0, 0, w, h});
  if (UI.dialog == DLG_CONSENT) consent_dialog(w, h);
  else if (UI.dialog == DLG_DB_LOCKED) db_locked_dialog(w, h);
  else if (!dialogs_op_draw(w, h, fresh)) placeholder_dialog(w, h);
  dk_lock_input(0);
}

/* A popup's box: right edge at the anchor's, inside the window, below the
** anchor or above it when it would pass the bottom, never above y 44. */
dk_rect popup_box(float w, float h, float bw, float bh) {
  // The inner max keeps the upper bound from falling below 8, which std::clamp does not allow.
  // With w 260 and bw 258 the bound would otherwise be -6.
  float x = std::clamp(UI.popup_at[0] + UI.popup_at[2] - bw, 8.f, std::max(8.f, w - 8 - bw));
  float y = UI.popup_at[1] + UI.popup_at[3] + 6;
  // For an anchor at y 45, 28 tall, the box starts at 79. If it is 341 tall in a 400 window it
  // would end at 420, past 392, so it flips to -302 and is then held at 44.
  if (y + bh > h - 8) y = UI.popup_at[1] - 6 - bh;
  return dk_rect{x, std::max(44.f, y), bw, bh};
}

void popup_close_outside(dk_rect b) {
  if (!UI.popup_fresh && dk_in()->pressed && !dk_inside(b, dk_in()->mx, dk_in()->my)) UI.popup = POPUP_NONE;
}

/* A label on the left and a value right-aligned, slot 11. */
void popup_row(float x, float right, float y, const char *label, const char *value, theme_rgb vc) {
  dk_text(11, x, y, C_MUTED, label);
  dk_text_r(11, right, y, vc, value);
}

/* A menu row 32 tall that switches the screen and closes the popup. */
void popup_menu_row(dk_rect r, const char *label, int view) {
  int hot = dk_hot(r);
  if (hot) dk_fill(r, 7, C_RAISED), dk_set_cursor(DK_CURSOR_HAND);
  dk_text(2, r.x + 12, r.y + (32 - theme_lineh(2)) / 2, C_TEXT, label);
  if (dk_click(r)) UI.view = view, UI.popup = POPUP_NONE;
}

/* The live rows: mesh peers, resolver and proxy. */
float popup_live_rows(float x, float right, float y) {
  char v[48];
  if (M.dns.mesh_running) snprintf(v, sizeof v, ui_str(56), M.dns.peers);
  else snprintf(v, sizeof v, "%s", ui_str(57));
  popup_row(x, right, y, ui_str(55), v, M.dns.mesh_running ? (M.dns.peers > 0 ? C_LIME : C_TEXT) : C_FAINT);
  // v is shared by the rows and may still hold the text of the row above, so it is shown only when
  // this line has just filled it.
  if (M.dns.resolver_running) snprintf(v, sizeof v, ui_str(59), M.dns.resolver_port);
  popup_row(x, right, y + 18, ui_str(58), M.dns.resolver_running ? v : ui_str(60),
            M.dns.resolver_running ? C_LIME : C_ORANGE);
  if (M.proxy.running) snprintf(v, sizeof v, ui_str(59), M.proxy.port);
  popup_row(x, right, y + 36, ui_str(61), M.proxy.running ? v : ui_str(62), M.proxy.running ? C_LIME : C_ORANGE);
  /* The node's state digest, to compare with another node's (the first 16
  ** hex digits of what `lumanet-indexer digest` prints). */
  popup_row(x, right, y + 54, "state", M.digest[0] ? M.digest : "\xe2\x80\x94", M.digest[0] ? C_TEXT : C_FAINT);
  return y + 76;
}

void balance_popup(float w, float h) {
  float bw = 258, bh = S.demo ? 227 : 341;
  dk_rect b = popup_box(w, h, bw, bh);
  float x = b.x, y = b.y;
  dk_card(b, 10, C_DEEP, C_STRONG);
  char amt[64];
  fmt_amount_p(amt, sizeof amt, M.balance);
  dk_text_sp(12, x + 14, y + 14, C_FAINT, ui_str(48), 1);
  dk_text(6, x + 14, y + 32, C_TEXT, amt);
  char a[64];
  if (M.has_wallet) fmt_addr_short(a, sizeof a, M.addr);
  else snprintf(a, sizeof a, "%s", ui_str(49));
  dk_text(11, x + 14, y + 62, C_FAINT, a);
  float in = x + 14, right = x + bw - 14, yy = y + 84;
  dk_hline(in, right, yy, C_RULE);
  // Two equal buttons with a gap of 8 inside margins of 14: (258 - 28 - 8) / 2 = 111 each.
  float half = (bw - 28 - 8) / 2;
  if (dk_btn({in, yy + 10, half, 32}, 2, ui_str(50), BTN_OUTLINE)) UI.view = VIEW_RECEIVE, UI.popup = POPUP_NONE;
  if (dk_btn({in + half + 8, yy + 10, half, 32}, 2, ui_str(51), BTN_OUTLINE)) UI.view = VIEW_SEND, UI.popup = POPUP_NONE;
  yy += 52;
  dk_hline(in, right, yy, C_RULE);
  char chain[96], rent[64], amt2[48];
  theme_rgb cc, dot;
  chain_text(chain, sizeof chain, &cc, &dot);
  // Only the warning orange is carried over; the faint of the other states becomes normal text.
  // Red alone is compared, so the two colours must differ in it.
  popup_row(in, right, yy + 10, ui_str(52), chain, cc.r == C_ORANGE.r ? C_ORANGE : C_TEXT);
  snprintf(rent, sizeof rent, ui_str(54), fmt_amount(amt2, sizeof amt2, M.rent_year));
  popup_row(in, right, yy + 28, ui_str(53), rent, C_TEXT);
  yy += 50;
  if (!S.demo) {
    dk_hline(in, right, yy, C_RULE);
    yy = popup_live_rows(in, right, yy + 10);
    dk_hline(in, right, yy, C_RULE);
    popup_menu_row({x + 6, yy + 4, bw - 12, 32}, ui_str(224), VIEW_PEERS);
    yy += 36;
  }
  popup_menu_row({x + 6, yy + 2, bw - 12, 32}, ui_str(63), VIEW_SETTINGS);
  popup_close_outside(b);
}

/* The selected name rows a batch transfer or release may take: owned, with
** nothing pending. */
int batch_count(void) {
  int n = 0;
  // The second bound stops the walk at MODEL_NAMES even if the count is larger.
  for (int i = 0; i < M.names_count && i < MODEL_NAMES; i++)
    if (names_sel_get(UI.name_sel, i) && M.names[i].status == NS_OWNED && !M.names[i].pending) n++;
  return n;
}

// With live 0 the row is greyed and ignores hover and clicks, so a batch dialog cannot be opened
// from here with no eligible names.
void batch_popup_row(dk_rect r, const char *label, theme_rgb c, int live, int dialog) {
  int hot = live && dk_hot(r);
  if (hot) dk_fill(r, 7, C_RAISED), dk_set_cursor(DK_CURSOR_HAND);
  dk_text(2, r.x + 12, r.y + (r.h - theme_lineh(2)) / 2, live ? c : C_FAINT, label);
  if (live && dk_click(r)) {
    // Clears the recipient so that an address typed for an earlier transfer is not carried into
    // the batch.
    if (dialog == DLG_BATCH_TRANSFER) UI.xfer_to[0] = 0;
    UI.dialog = dialog, UI.popup = POPUP_NONE;
  }
}

void names_popup(float w, float h) {
  // The height is 4 + 34 for the first row, the rule at 39, the second row from 40 to 74, and 4
  // below.
  dk_rect b = popup_box(w, h, 156, 78);
  dk_card(b, 10, C_DEEP, C_STRONG);
  int n = batch_count();
  char t[48], r[48];
  snprintf(t, sizeof t, ui_str(64), n);
  snprintf(r, sizeof r, ui_str(65), n);
  batch_popup_row({b.x + 4, b.y + 4, b.w - 8, 34}, t, C_TEXT, n > 0, DLG_BATCH_TRANSFER);
  dk_hline(b.x + 10, b.x + b.w - 10, b.y + 39, C_RULE);
  batch_popup_row({b.x + 4, b.y + 40, b.w - 8, 34}, r, C_ORANGE, n > 0, DLG_BATCH_RELEASE);
  popup_close_outside(b);
}

void popups_draw(float w, float h) {
  if (UI.popup == POPUP_BALANCE) balance_popup(w, h);
  else if (UI.popup == POPUP_NAMES_BATCH) names_popup(w, h);
  else if (UI.popup != POPUP_NONE && dk_in()->pressed && !UI.popup_fresh) UI.popup = POPUP_NONE;
  // Cleared after drawing, since the outside-press tests above still need it in this frame.
  UI.popup_fresh = 0;
}

}  // namespace

// Draws from back to front, changing the input lock between layers so that a click reaches only
// the layers meant to take it. The popup and dialog states are read again after the screen has
// drawn, so one opened there shows in the same frame.
void ui_frame(float w, float h) {
  /* The guard's warning (at most once a day a name) holds the bar for
  ** about ten minutes of drawn frames. */
  static int guard_seen = 0;
  if (M.guard_warn_seq != guard_seen) {
    guard_seen = M.guard_warn_seq;
    ui_warning(M.guard_warn, 36000);
  }
  // The reminder waits until no dialog or popup is open, and its flag is cleared so that it opens
  // once per request.
  if (UI.backup_nag && UI.dialog == DLG_NONE && UI.popup == POPUP_NONE) {
    UI.backup_nag = 0;
    UI.dialog = DLG_BACKUP_NAG;
  }
  /* The window is cleared to the background colour before the frame. */
  header(w);
  if (UI.view >= 0 && UI.view <= 2) UI.last_tab = UI.view;
  dk_lock_input(UI.dialog != DLG_NONE || UI.popup != POPUP_NONE);
  tabs();
  if (balance_chip(w - 16, 59)) {
    dk_rect a = {UI.popup_at[0], UI.popup_at[1], UI.popup_at[2], UI.popup_at[3]};
    ui_popup_open(POPUP_BALANCE, a);
  }
  dk_hline(0, w, 81, C_LINE);
  // 82 for the header and tabs plus 24 for the status bar make the 106 taken off the height.
  dk_rect area = {0, 82, w, h - 106};
  dk_clip_push(area);
  screen_draw(area);
  dk_clip_pop();
  // The status bar is drawn unlocked, so its update link answers even with a popup or dialog open.
  dk_lock_input(0);
  status_bar(w, h);
  dk_lock_input(UI.dialog != DLG_NONE);
  popups_draw(w, h);
  dk_lock_input(0);
  if (UI.dialog != DLG_NONE) dialogs_draw(w, h);
  else g_dlg_last = 0;
}

// Waits for a running change to end, however long that takes. Destroying a std::thread that is
// still joinable would terminate the program, so this has to run before g_inst is destroyed.
void ui_stop(void) {
  if (g_inst.t.joinable()) g_inst.t.join();
}
