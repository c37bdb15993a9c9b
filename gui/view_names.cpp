/*
** My Names and Name Market. My Names lists the wallet's names with their
** lease and market state and is the way into every name operation; Name
** Market shows direct offers to this wallet and every open listing with
** the buy-side actions. Both read only the view model and act by setting
** UI fields (a dialog and its reset inputs, or another screen); what a row
** says and which button is enabled come from the rules in rules_names.
*/
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "dns/dirscan.h"
#include "gui/app.h"
#include "gui/edit.h"
#include "gui/fmt.h"
#include "gui/model.h"
#include "gui/rules_names.h"
#include "gui/strings.h"
#include "gui/textguard.h"
#include "gui/ui.h"
#include "gui/views.h"
#include "gui/widgets.h"
#include "wallet/guard.h"
#include "wallet/ops.h"

namespace {

/* The name directory, re-read at most every 2 s of model time: enough to
** follow a publish, and the snapshot copy is not free. */
dir_row g_ndir[DIRSCAN_ROWS];
int g_ndirn = 0;
int64_t g_ndir_at = 0;
int g_ndir_read = 0;

const char *const DOTS = "\xc2\xb7\xc2\xb7\xc2\xb7";  /* ··· */
const char *const SEARCH_GLYPH = "\xe2\x8c\x95";       /* ⌕ */
const char *const CHECK_GLYPH = "\xe2\x9c\x93";        /* ✓ */
const char *const OPEN_GLYPH = "\xe2\x96\xb4";         /* ▴ */
const char *const CLOSED_GLYPH = "\xe2\x96\xbe";       /* ▾ */

/* The expanded row's buttons: label (string index), offset and width from
** the name's x. */
struct row_btn {
  int str;
  float off, w;
};
enum { RB_RENEW, RB_DNS, RB_SSL, RB_SELL, RB_OFFER, RB_TRANSFER, RB_RELEASE, RB_COUNT };
const row_btn ROW_BTNS[RB_COUNT] = {{88, 0, 62},   {112, 68, 52}, {111, 126, 48}, {89, 180, 52},
                                    {90, 238, 56}, {91, 300, 72}, {92, 378, 68}};

/* Where tests click the expanded row's buttons. */
const char *const ROW_MARKS[RB_COUNT] = {"row-renew", "row-dns",      "row-ssl",    "row-sell",
                                         "row-offer", "row-transfer", "row-release"};

const float NAME_ROW_H = 52, NAME_ROW_OPEN_H = 90, NAME_ROW_GAP = 8, SEL_BAR_H = 56;
const float OFFER_H = 52, OFFER_STEP = 60, LISTING_STEP = 50;

void ndir_refresh(void) {
  if (M.demo) return;
  if (g_ndir_read && M.now - g_ndir_at <= 1 && M.now >= g_ndir_at) return;
  g_ndirn = dirscan_snapshot(g_ndir, DIRSCAN_ROWS, nullptr, nullptr);
  g_ndir_at = M.now, g_ndir_read = 1;
}

/* In demo mode there is no directory: the first demo name stands in as a
** live site so the badge can be seen. */
int row_live(const model_name *n) {
  if (M.demo) return strcmp(n->name, MODEL_DEMO_NAME) == 0;
  return names_live(g_ndir, g_ndirn, n->name, M.now);
}

/* The header's live count: counted again only when the directory copy, the
** model's time or its rows changed (a frame must not compare every row
** with every directory entry). */
int live_count(int count) {
  static int64_t at = -1, now = -1;
  static int rows = -1, live = 0;
  if (at == g_ndir_at && now == M.now && rows == count) return live;
  at = g_ndir_at, now = M.now, rows = count, live = 0;
  for (int i = 0; i < count; i++)
    if (M.names[i].status != NS_CLAIMING && row_live(&M.names[i])) live++;
  return live;
}

/* 1 when a row from y of height h shows in the area (rows outside it are
** laid out but not drawn). */
int row_shows(dk_rect area, float y, float h) { return y + h >= area.y && y <= area.y + area.h; }

/* A box with the search glyph and a compact text field. */
void filter_box(dk_rect b, char *buf, int cap, const char *placeholder) {
  dk_card(b, 8, C_RAISED, C_LINE);
  dk_text(10, b.x + 9, b.y + (b.h - theme_lineh(10)) / 2, C_FAINT, SEARCH_GLYPH);
  float eh = ui_edit_h(10, 1);
  ui_edit({b.x + 22, b.y + (b.h - eh) / 2, b.w - 26, eh}, buf, nullptr, cap, placeholder, 10, 1);
}

/* A name from the chain followed by ".luma", cleaned, cut and clipped to
** its cell. */
void name_luma(float x, float y, float width, const char *name, theme_rgb nc, theme_rgb lc) {
  const char *luma = ".luma";
  char buf[256];
  text_clean(buf, sizeof buf, name);
  dk_cut_to_width(buf, 8, width - dk_w(8, luma));
  dk_clip_push({x, y - 2, std::max(0.f, width), theme_lineh(8) + 6});
  dk_text(8, x, y, nc, buf);
  dk_text(8, x + dk_w(8, buf), y, lc, luma);
  dk_clip_pop();
}

/* Text that is ours but may be long (formatted lines): cut and clipped. */
void text_fit(int slot, float x, float y, float width, theme_rgb c, const char *text) {
  ui_text_cell(slot, x, y, width, c, text);
}

void names_header(dk_rect r, int count, int live) {
  char h[96];
  snprintf(h, sizeof h, ui_str(95), count, count == 1 ? "" : "s", live);
  const char *reg = ui_str(96);
  float bw = dk_w(3, reg) + 28;
  dk_rect btn = {r.x + r.w - 16 - bw, r.y + 7, bw, 29};
  dk_rect fb = {btn.x - 10 - 150, r.y + 7, 150, 29};
  text_fit(10, r.x + 18, r.y + 15, fb.x - 12 - (r.x + 18), C_FAINT, h);
  if (dk_btn(btn, 3, reg, BTN_GREEN)) {
    UI.claim_name[0] = 0;
    UI.claim_days = 365;
    UI.dialog = DLG_CLAIM;
  }
  filter_box(fb, UI.name_filter, sizeof UI.name_filter, ui_str(97));
  dk_hline(r.x, r.x + r.w, r.y + 43, C_RULE);
}

void open_row_action(int i, int which) {
  const model_name *n = &M.names[i];
  UI.dlg_row = i;
  switch (which) {
  case RB_RENEW:
    UI.renew_days = names_renew_days(n, M.now);
    UI.dialog = DLG_RENEW;
    break;
  case RB_DNS:
  case RB_SSL:
    UI.site_row = i;
    UI.view = which == RB_DNS ? VIEW_DNS : VIEW_SSL;
    break;
  case RB_SELL:
    UI.sell_price[0] = 0;
    UI.sell_window = 30;
    UI.dialog = DLG_SELL;
    break;
  case RB_OFFER:
    UI.offer_to[0] = 0;
    UI.offer_price[0] = 0;
    UI.dialog = DLG_OFFER;
    break;
  case RB_TRANSFER:
    UI.xfer_to[0] = 0;
    UI.dialog = DLG_TRANSFER;
    break;
  default:
    UI.dialog = DLG_RELEASE;
    break;
  }
}

/* The never-lapse switch at the right of an expanded row (right edge x;
** the row's buttons end at x0):
** on, the queue renews the name to the cap once its lease has the guard's
** days left. Demo mode keeps the switch on the row only. */
void guard_toggle(const model_name *n, float x0, float x, float y) {
  static std::set<std::string> demo_on;
  int on = M.demo ? (int)demo_on.count(n->name) : guard_days(n->name) > 0;
  dk_rect t = {x - 40, y + 4, 40, 20};
  const char *label = "never lapse";
  /* the label only where it clears the row's buttons (narrow windows show the switch alone) */
  if (t.x - 8 - dk_w(11, label) > x0) dk_text_r(11, t.x - 8, y + 7, on ? C_LIME : C_FAINT, label);
  ui_mark("guard-toggle", t);
  if (!ui_toggle(t, on)) return;
  if (M.demo) {
    if (on) demo_on.erase(n->name);
    else demo_on.insert(n->name);
    return;
  }
  char why[160];
  if (!guard_set(n->name, on ? 0 : GUARD_DAYS_DEFAULT, why, sizeof why)) ui_warning(why, 300);
  else {
    char t2[160];
    snprintf(t2, sizeof t2, on ? "%s.luma: the guard is off" : "%s.luma renews itself once %d days are left", n->name,
             GUARD_DAYS_DEFAULT);
    ui_notice(t2, 300);
  }
}

/* One name row at y; returns its height. */
float name_row(dk_rect r, int i, float y) {
  const model_name *n = &M.names[i];
  int expandable = names_can_expand(n);
  int open = expandable && UI.name_open == i;
  int sel = names_sel_get(UI.name_sel, i);
  float cx = r.x + 12, cw = r.w - 24, right = cx + cw, nx = r.x + 54;
  float h = open ? NAME_ROW_OPEN_H : NAME_ROW_H;
  dk_card({cx, y, cw, h}, 10, sel || n->pending ? C_CARD : C_DEEP, open || sel ? C_LINE : C_RULE);

  if (names_has_check(n)) {
    dk_rect box = {r.x + 24, y + 17, 18, 18}, hit = {r.x + 16, y + 9, 34, 34};
    if (sel) {
      dk_fill(box, 5, C_GREEN);
      dk_text_c(11, box, C_BG, CHECK_GLYPH);
    } else {
      dk_line_rect(box, 5, dk_hot(hit) ? C_MUTED : C_FAINT);
    }
    if (dk_hot(hit)) dk_set_cursor(DK_CURSOR_HAND);
    if (dk_click(hit)) names_sel_set(UI.name_sel, i, !sel);
  }

  names_badge b = names_badge_of(n, row_live(n));
  float bx = right - 62 - dk_badge_w(b.text);
  dk_badge(bx, y + 18, b.text, b.kind);
  float cell = bx - 12 - nx;
  ui_text_cell(8, nx, y + 8, cell, C_TEXT, n->name);
  names_line line = names_line_of(n, M.now);
  text_fit(11, nx, y + 28, cell, line.orange ? C_ORANGE : C_FAINT, line.text);

  if (expandable) {
    dk_rect body = {r.x + 46, y, right - 120 - (r.x + 46), 48};
    dk_rect caret = {right - 50, y, 50, 48};
    int hot = dk_hot(body) || dk_hot(caret);
    dk_text_c(7, caret, hot ? C_MUTED : C_FAINT, open ? OPEN_GLYPH : CLOSED_GLYPH);
    if (hot) dk_set_cursor(DK_CURSOR_HAND);
    if (dk_click(body) || dk_click(caret)) UI.name_open = open ? -1 : i;
  }

  if (open) {
    for (int k = 0; k < RB_COUNT; k++) {
      int enabled = k == RB_RENEW ? names_can_renew(n, M.now) : k == RB_DNS || k == RB_SSL ? 1 : names_market_ok(n);
      dk_rect br = {nx + ROW_BTNS[k].off, y + 50, ROW_BTNS[k].w, 28};
      if (ui_btn_if(enabled, br, 3, ui_str(ROW_BTNS[k].str), BTN_OUTLINE)) open_row_action(i, k);
      ui_mark(ROW_MARKS[k], br);
    }
    guard_toggle(n, nx + ROW_BTNS[RB_COUNT - 1].off + ROW_BTNS[RB_COUNT - 1].w + 8, right - 16, y + 50);
  }
  return h;
}

void selection_bar(dk_rect r, const names_sel_sum &s) {
  dk_rect bar = {r.x, r.y + r.h - SEL_BAR_H, r.w, SEL_BAR_H};
  dk_fill(bar, 0, C_CARD);
  dk_hline(bar.x, bar.x + bar.w, bar.y, C_LINE);
  float by = bar.y + 12, ty = bar.y + (SEL_BAR_H - theme_lineh(2)) / 2;

  char t[48];
  snprintf(t, sizeof t, ui_str(115), s.selected);
  dk_text(2, r.x + 16, ty, C_TEXT, t);
  const char *clear = ui_str(116);
  dk_rect cl = {r.x + 16 + dk_w(2, t) + 8, by, dk_w(3, clear) + 16, 32};
  if (dk_btn(cl, 3, clear, BTN_LINK)) memset(UI.name_sel, 0, sizeof UI.name_sel);

  char rl[48];
  snprintf(rl, sizeof rl, ui_str(117), s.renewable);
  float rw = dk_w(2, rl) + 40;
  dk_rect rb = {r.x + r.w - 16 - rw, by, rw, 32};
  if (ui_btn_if(s.renewable > 0, rb, 2, rl, BTN_GREEN)) UI.dialog = DLG_BATCH_RENEW;
  dk_rect db = {rb.x - 8 - 46, by, 46, 32};
  if (dk_btn(db, 2, DOTS, BTN_OUTLINE)) ui_popup_open(POPUP_NAMES_BATCH, db);

  float ex = db.x - 14, room = ex - (cl.x + cl.w + 12);
  float ey = bar.y + (SEL_BAR_H - theme_lineh(10)) / 2;
  if (s.owned > 0 || s.renewable > 0) {
    char amt[48], est[64];
    snprintf(est, sizeof est, "~%s", fmt_amount4_sp(amt, sizeof amt, s.estimate));
    float w = std::min(room, dk_w(10, est) + 2);
    text_fit(10, ex - w, ey, w, C_MUTED, est);
  } else {
    const char *hint = ui_str(118);
    float w = std::min(room, dk_w(10, hint) + 2);
    text_fit(10, ex - w, ey, w, C_FAINT, hint);
  }
}

/* The offers to this wallet from y; returns the y below them. */
float offers_section(dk_rect r, float y) {
  char num[16];
  snprintf(num, sizeof num, "%d", M.offers_count);
  float hw = dk_text_sp(14, r.x + 18, y, C_MUTED, ui_str(119), 1);
  float pw = std::max(16.f, dk_w(13, num) + 12);
  dk_count_pill(r.x + 18 + hw + 8 + pw, y + theme_lineh(14) / 2, M.offers_count);
  y += 24;
  for (int k = 0; k < M.offers_count && k < MODEL_OFFERS; k++, y += OFFER_STEP) {
    const model_offer *o = &M.offers[k];
    float cx = r.x + 12, right = r.x + r.w - 12;
    dk_card({cx, y, right - cx, OFFER_H}, 10, C_CARD, C_GREEN_BORDER);
    char amt[48], pay[64], line[160], left[32], lt[48];
    snprintf(pay, sizeof pay, ui_str(122), fmt_amount(amt, sizeof amt, o->price));
    float bw = dk_w(3, pay) + 28;
    dk_rect pb = {right - 12 - bw, y + 12, bw, 28};
    if (ui_btn_if(market_offer_can_pay(o), pb, 3, pay, BTN_LIME)) UI.mkt_row = k, UI.dialog = DLG_PAY_OFFER;
    snprintf(lt, sizeof lt, ui_str(123), fmt_days_left(left, sizeof left, o->offer_expiry - M.now));
    float ltw = dk_w(11, lt);
    dk_text_r(11, pb.x - 12, y + (OFFER_H - theme_lineh(11)) / 2, C_MUTED, lt);
    float cell = pb.x - 12 - ltw - 16 - (cx + 12);
    ui_text_cell(8, cx + 12, y + 8, cell, C_TEXT, o->name);
    market_offer_line(o, line, sizeof line);
    text_fit(11, cx + 12, y + 28, cell, C_FAINT, line);
  }
  return y + 6;
}

/* One listing row at y. */
void listing_row(dk_rect r, int j, float y) {
  const model_listing *l = &M.listings[j];
  float lx = r.x + 18, right = r.x + r.w - 18, price_r = right - 74 - 16;
  int muted = market_muted(l);
  market_action a = market_action_of(l, M.now);
  dk_rect row = {r.x + 12, y, r.w - 24, LISTING_STEP};
  if (a.kind == MKT_RESERVED) {
    if (dk_hot(row)) dk_set_cursor(DK_CURSOR_HAND), dk_fill(row, 6, C_DEEP);
    if (dk_click(row)) UI.mkt_row = j, UI.dialog = DLG_BLOCKED;
  }

  char amt[48], price[64];
  snprintf(price, sizeof price, "%s \xc2\xa4", fmt_amount(amt, sizeof amt, l->price));
  float pw = dk_w(8, price);
  dk_text_r(8, price_r, y + 8, muted ? C_MUTED : C_TEXT, price);
  name_luma(lx, y + 8, price_r - pw - 16 - lx, l->name, muted ? C_MUTED : C_TEXT, muted ? C_DIM : C_GREEN);
  char line[160];
  market_line_of(l, M.now, line, sizeof line);
  text_fit(11, lx, y + 27, price_r - lx, C_FAINT, line);

  float by = y + 11;
  switch (a.kind) {
  case MKT_BID: {
    dk_rect b = {right - 56, by, 56, 28};
    if (ui_btn_if(a.enabled, b, 3, ui_str(142), BTN_OUTLINE)) UI.mkt_row = j, UI.dialog = a.dialog;
    break;
  }
  case MKT_SETTLE: {
    dk_rect b = {right - 66, by, 66, 28};
    if (ui_btn_if(a.enabled, b, 3, ui_str(140), BTN_GREEN)) UI.mkt_row = j, UI.dialog = a.dialog;
    break;
  }
  case MKT_RECLAIM: {
    dk_rect b = {right - 74, by, 74, 28};
    if (!a.enabled) ui_btn_disabled(b, 3, ui_str(129));
    else if (dk_btn_col(b, 3, ui_str(129), BTN_OUTLINE, C_GREEN)) UI.mkt_row = j, UI.dialog = a.dialog;
    break;
  }
  case MKT_RESERVED:
  case MKT_YOURS: {
    const char *t = ui_str(a.kind == MKT_RESERVED ? 94 : 141);
    dk_badge(right - dk_badge_w(t), y + 17, t, 2);
    break;
  }
  default:
    break;
  }
  dk_hline(r.x + 12, r.x + r.w - 12, y + LISTING_STEP - 1, C_RULE);
}

} // namespace

void view_names(dk_rect r) {
  ndir_refresh();
  int count = std::min(M.names_count, (int)MODEL_NAMES);
  names_header(r, count, live_count(count));

  names_sel_sum s = names_selection(M.names, count, UI.name_sel, M.now, M.rent_year, model_fee_k());
  float bar_h = s.selected > 0 ? SEL_BAR_H : 0;
  dk_rect area = {r.x, r.y + 44, r.w, std::max(0.f, r.h - 44 - bar_h)};

  if (count == 0) {
    ui_dashed_box({r.x + 50, r.y + 60, r.w - 100, 62}, ui_str(M.demo ? 113 : 114), nullptr);
  }
  dk_scroll_begin(&UI.names_scroll, area);
  float top = area.y - UI.names_scroll.off, y = top + 10;
  for (int i = 0; i < count; i++) {
    if (!names_filter_match(M.names[i].name, UI.name_filter)) continue;
    float h = names_can_expand(&M.names[i]) && UI.name_open == i ? NAME_ROW_OPEN_H : NAME_ROW_H;
    y += (row_shows(area, y, h) ? name_row(r, i, y) : h) + NAME_ROW_GAP;
  }
  if (M.names_capped) {
    char cap[160];
    snprintf(cap, sizeof cap, ui_str(336), ops_names_cap());
    text_fit(11, r.x + 18, y + 2, r.w - 36, C_FAINT, cap);
    y += theme_lineh(11) + 8;
  }
  dk_scroll_end(&UI.names_scroll, area, y - top + 4, 0);

  if (s.selected > 0) selection_bar(r, s);
}

void view_market(dk_rect r) {
  dk_scroll_begin(&UI.mkt_scroll, r);
  float top = r.y - UI.mkt_scroll.off, y = top + 16;
  if (M.offers_count > 0) y = offers_section(r, y) + 10;

  dk_text_sp(14, r.x + 18, y + 8, C_MUTED, ui_str(124), 1);
  filter_box({r.x + r.w - 16 - 200, y, 200, 29}, UI.mkt_search, sizeof UI.mkt_search, ui_str(126));
  y += 40;
  dk_text_r(11, r.x + r.w - 18 - 74 - 16, y, C_FAINT, ui_str(125));
  y += theme_lineh(11) + 4;
  dk_hline(r.x + 12, r.x + r.w - 12, y, C_RULE);
  y += 1;

  int shown = 0;
  for (int j = 0; j < M.listings_count && j < MODEL_LISTINGS; j++) {
    if (!market_search_match(M.listings[j].name, UI.mkt_search)) continue;
    if (row_shows(r, y, LISTING_STEP)) listing_row(r, j, y);
    y += LISTING_STEP;
    shown++;
  }
  if (!shown) {
    int str = UI.mkt_search[0] ? 143 : M.demo || M.at_tip ? 145 : 144;
    ui_dashed_box({r.x + 50, y + 16, r.w - 100, 62}, ui_str(str), nullptr);
    y += 16 + 62;
  }
  dk_scroll_end(&UI.mkt_scroll, r, y - top + 16, 0);
}
