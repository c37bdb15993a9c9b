/*
** Discover and Peers. Discover is the first tab: a searchable grid of the
** .luma names the directory scanner has seen, with each live site's icon,
** and a click that opens a site in the browser when web access works (the
** consent dialog otherwise). Peers shows the serve loop's connections and
** the chain walk, with the one button that starts or stops the walk.
**
** Names, descriptions, agents and peer hosts come from the network: they
** are drawn only through ui_text_cell, cleaned and kept in their cell.
** Window's thread only.
*/
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/engine.h"
#include "app/sysinstall.h"
#include "gui/app.h"
#include "gui/edit.h"
#include "gui/favicon.h"
#include "gui/rules_discover.h"
#include "gui/strings.h"
#include "gui/ui.h"
#include "gui/views.h"
#include "gui/widgets.h"
#include "platform/platform.h"
#include "tls/ca.h"

namespace {

const float PAD = 16;      /* the grid's margin left and right */
const float SEARCH_H = 54; /* the search box's band */
const float ICON = 52;     /* a card's icon square */

/* ---- the directory copy ---- */

dir_row g_rows[DIRSCAN_ROWS];
int g_nrows;
int64_t g_built_at, g_build_ms, g_copied_at;

/* Copies the snapshot only when the scanner rebuilt it: asking with no room
** returns just its build time. */
void rows_refresh(void) {
  int64_t at = 0;
  dirscan_snapshot(nullptr, 0, &at, nullptr);
  if (!disc_snapshot_due(at, g_built_at, g_copied_at, M.now)) return;
  g_nrows = dirscan_snapshot(g_rows, DIRSCAN_ROWS, &g_built_at, &g_build_ms);
  g_copied_at = M.now;
}

/* Demo mode shows the crowd's directory when it is loaded, else nothing. */
void demo_rows(void) {
  const dir_row *rows;
  int n = model_demo_dir(&rows);
  if (!n || g_built_at) return;
  memcpy(g_rows, rows, sizeof(dir_row) * (size_t)n);
  g_nrows = n, g_built_at = 1, g_build_ms = 12;
}

/* ---- site icons ---- */

/* Icons made images, one kit image each from DISC_ICON_ID on: the name,
** the fetcher's pixels it was made from, the frame it was last drawn. */
enum { DISC_ICON_ID = 0 };
struct icon_slot {
  char name[FAVICON_NAME_MAX + 1];
  const uint8_t *px;
  int w, h;
  long frame;
};
icon_slot g_ft[FAVICON_ENTRIES];
int g_nft;
long g_frame;
int64_t g_boot_tried = -1000; /* model time of the last refused boot */

/* The fetcher runs while web access works; a refused boot is tried again
** after a while, not every frame. */
void icons_boot(void) {
  if (g_boot_tried >= 0 && M.now - g_boot_tried < 5) return;
  g_boot_tried = favicon_boot(M.proxy.pac_port, ca_root_cert_path()) ? -1000 : M.now;
}

/* The kit image of a site's icon, -1 while the fetcher has none. The
** pixels become an image once; a full table gives up its least recently
** drawn slot. */
int icon_of(const char *name) {
  const uint8_t *px = nullptr;
  int w = 0, h = 0;
  if (favicon_query(name, &px, &w, &h) != FAVICON_READY || !px) return -1;
  int at = -1, oldest = 0;
  for (int i = 0; i < g_nft; i++) {
    if (!strcmp(g_ft[i].name, name)) at = i;
    if (g_ft[i].frame < g_ft[oldest].frame) oldest = i;
  }
  if (at < 0) at = g_nft < FAVICON_ENTRIES ? g_nft++ : oldest;
  icon_slot &s = g_ft[at];
  if (strcmp(s.name, name) != 0 || s.px != px) {
    if (!dk_image_put(DISC_ICON_ID + at, w, h, px, 0)) return -1;
    snprintf(s.name, sizeof s.name, "%s", name);
    s.px = px, s.w = w, s.h = h;
  }
  s.frame = g_frame;
  return DISC_ICON_ID + at;
}

/* The icon fitted into the square, keeping its shape. */
void icon_draw(int id, float x, float y) {
  const icon_slot &s = g_ft[id - DISC_ICON_ID];
  float k = ICON / (float)std::max(s.w, s.h), w = s.w * k, h = s.h * k;
  dk_image(id, {x + (ICON - w) / 2, y + (ICON - h) / 2, w, h});
}

/* ---- cards ---- */

void site_open(const char *name, int web) {
  char url[64];
  if (!text_site_url(name, url, sizeof url)) return;
  if (web) {
    platform_open_url(url);
    return;
  }
  UI.dialog = DLG_CONSENT;
  UI.consent_repair = sysinstall_web_wanted() == 1;
}

/* NAME.luma: the name cleaned and cut to leave room for the suffix. */
void card_name(float x, float y, float width, int lapsed, const char *name) {
  char buf[64];
  text_clean(buf, sizeof buf, name);
  float suffix = dk_w(9, ".luma");
  dk_cut_to_width(buf, 2, std::max(0.f, width - suffix));
  float nw = std::min(dk_w(2, buf), std::max(0.f, width - suffix));
  ui_text_cell(2, x, y, nw + 2, lapsed ? C_DIM : C_TEXT, buf);
  dk_text(9, x + nw + 1, y + theme_lineh(2) - theme_lineh(9) - 1, lapsed ? C_FAINT : C_GREEN, ".luma");
}

void card(dk_rect c, const dir_row *d, int kind, int clickable, int web) {
  int hot = clickable && dk_hot(c);
  dk_card(c, 10, hot ? C_RAISED : C_CARD, hot ? C_GREEN_BORDER : C_LINE);
  float ix = c.x + 12, iy = c.y + 16;
  int id = kind == DISC_SITE && !M.demo ? icon_of(d->name) : -1;
  if (id >= 0) icon_draw(id, ix, iy);
  else dk_identicon(ix + 3.5f, iy + 3.5f, 13, 3, d->name, kind == DISC_LAPSED);

  const char *badge = kind == DISC_REGISTERED ? ui_str(37) : kind == DISC_LAPSED ? ui_str(38) : nullptr;
  /* The badge sits on the card's last line, so the name keeps the width. */
  float tx = ix + ICON + 14, right = c.x + c.w - 12, lright = right;
  if (badge) {
    float bw = dk_badge_w(badge);
    dk_badge(right - bw, c.y + 58, badge, kind == DISC_LAPSED ? 3 : 2);
    lright = right - bw - 8;
  }
  card_name(tx, c.y + 13, right - tx, kind == DISC_LAPSED, d->name);
  if (d->site[0]) ui_text_cell(4, tx, c.y + 38, right - tx, kind == DISC_LAPSED ? C_DIM : C_MUTED, d->site);
  else dk_text(4, tx, c.y + 38, C_FAINT, ui_str(40));
  if (kind == DISC_REGISTERED) ui_text_cell(12, tx, c.y + 59, lright - tx, C_FAINT, ui_str(39));

  if (hot) dk_set_cursor(DK_CURSOR_HAND);
  if (clickable && dk_click(c)) site_open(d->name, web);
}

/* The grid under the search band; returns the content height. */
float grid(dk_rect area, int web) {
  float avail = area.w - 2 * PAD;
  int cols = disc_columns(avail);
  float cw = disc_card_w(avail, cols), top = area.y + 8 - UI.disc_scroll.off;
  int shown = 0, sites = 0;
  for (int i = 0; i < g_nrows; i++) {
    const dir_row *d = &g_rows[i];
    if (!disc_match(d, UI.disc_search)) continue;
    int kind = disc_kind(d, M.now);
    sites += kind == DISC_SITE;
    float gap = DISC_GAP, step = DISC_ROW_STEP;
    dk_rect c = {area.x + PAD + (float)(shown % cols) * (cw + gap), top + (float)(shown / cols) * step, cw,
                 (float)DISC_CARD_H};
    shown++;
    if (c.y + c.h < area.y || c.y > area.y + area.h) continue;
    card(c, d, kind, disc_clickable(d, M.now), web);
  }
  int lines = (shown + cols - 1) / cols;
  float y = top + (float)(lines * DISC_ROW_STEP);
  if (!shown) {
    dk_text_c(1, {area.x, top + 24, area.w, 40}, C_MUTED, disc_empty_text(UI.disc_search[0] != 0));
    y = top + 80;
  }
  char foot[96];
  disc_footer(foot, sizeof foot, sites, g_build_ms);
  dk_text(11, area.x + PAD, y, C_FAINT, foot);
  return y + theme_lineh(11) + 16 - top + 8;
}

/* ---- peers ---- */

idx_conn_info g_conns[PEERS_MAX];
int g_nconns, g_mesh_live;
long g_conns_frame = -1000;

/* The loop publishes its table once a second: a copy twice a second is
** fresh enough. */
void conns_refresh(void) {
  if (g_frame - g_conns_frame < 30) return;
  g_conns_frame = g_frame;
  g_nconns = std::max(0, idx_serve_conns(g_conns, PEERS_MAX));
  peers_sort(g_conns, g_nconns);
  g_mesh_live = mesh_links_live() > 0;
}

void col_head(float x, float y, const char *text) { dk_text_sp(12, x, y, C_FAINT, text, 1); }

/* The connection table; returns the y below it. */
float conn_table(float left, float right, float y) {
  char t[96];
  dk_text(2, left, y, C_TEXT, ui_str(226));
  peers_counts(g_conns, g_nconns, t, sizeof t);
  dk_text_r(11, right, y + theme_lineh(2) - theme_lineh(11), C_MUTED, t);
  y += 34;
  float w = right - left, ax = left + w * 0.34f, sx = left + w * 0.68f;
  col_head(left, y, ui_str(228));
  col_head(ax, y, ui_str(229));
  col_head(sx, y, ui_str(230));
  y += 20;
  dk_hline(left, right, y, C_RULE);
  if (!g_nconns) {
    dk_text(4, left, y + 12, C_FAINT, ui_str(240));
    return y + 40;
  }
  for (int i = 0; i < g_nconns; i++) {
    const idx_conn_info *c = &g_conns[i];
    float ty = y + (30 - theme_lineh(10)) / 2;
    int up = peers_group(c) == 0;
    peers_text(c, t, sizeof t);
    ui_text_cell(10, left, ty, ax - left - 12, up ? C_TEXT : C_MUTED, t);
    const char *agent = peers_agent(c);
    ui_text_cell(10, ax, ty, sx - ax - 12, c->agent[0] ? C_MUTED : C_FAINT, agent);
    float bx = sx, by = y + 7.5f;
    if (c->has_link) bx += dk_badge(bx, by, ui_str(237), 1) + 6;
    if (c->is_mesh_seat) bx += dk_badge(bx, by, ui_str(238), 2) + 6;
    peers_state(c, t, sizeof t);
    dk_text(10, bx, ty, up ? C_LIME : peers_group(c) == 1 ? C_MUTED : C_FAINT, t);
    y += 30;
    dk_hline(left, right, y, C_RULE);
  }
  return y + 8;
}

/* One line of the walk block: the key, then the value cleaned in its cell. */
void walk_row(float left, float right, float y, const char *key, const char *value) {
  dk_text(10, left, y, C_FAINT, key);
  ui_text_cell(10, left + 110, y, right - left - 110, C_MUTED, value);
}

float chain_walk(float left, float right, float y) {
  idx_crawl_progress p;
  idx_crawl_status(&p);
  int asked = engine_crawl_busy();
  dk_text(2, left, y, C_TEXT, ui_str(241));
  dk_rect b = {right - 120, y - 6, 120, 30};
  int btn = walk_button(&p, asked, g_mesh_live);
  if (btn == WALK_BTN_STOP) {
    if (dk_btn(b, 3, ui_str(255), BTN_OUTLINE)) engine_crawl_stop();
  } else if (ui_btn_if(btn == WALK_BTN_START, b, 3, ui_str(254), BTN_GREEN)) {
    engine_crawl_start();
  }
  y += 40;
  char t[256];
  walk_status(&p, asked, g_mesh_live, t, sizeof t);
  walk_row(left, right, y, ui_str(242), t);
  y += 24;
  walk_this_pass(&p, t, sizeof t);
  walk_row(left, right, y, ui_str(246), t);
  y += 24;
  walk_last_probe(&p, t, sizeof t);
  walk_row(left, right, y, ui_str(248), t);
  y += 24;
  if (walk_last_pass(&p, M.now, t, sizeof t)) {
    walk_row(left, right, y, ui_str(252), t);
    y += 24;
  }
  return y;
}

} // namespace

void view_discover(dk_rect r) {
  g_frame++;
  float eh = ui_edit_h(3, 0);
  dk_rect sr = {r.x + PAD, r.y + (SEARCH_H - eh) / 2, std::min(420.f, r.w - 2 * PAD), eh};
  ui_edit(sr, UI.disc_search, nullptr, (int)sizeof UI.disc_search, ui_str(41), 3, 0);
  dk_rect area = {r.x, r.y + SEARCH_H, r.w, r.h - SEARCH_H};
  if (!M.demo) rows_refresh();
  else demo_rows();
  if (!g_built_at) {
    ui_dashed_box({area.x + PAD, area.y + 8, area.w - 2 * PAD, 80}, disc_box_text(M.demo, M.at_tip), nullptr);
    return;
  }
  int web = disc_web_usable(M.proxy.running, ui_web_probe());
  if (web) icons_boot();
  dk_scroll_begin(&UI.disc_scroll, area);
  float h = grid(area, web);
  dk_scroll_end(&UI.disc_scroll, area, h, 0);
}

void view_peers(dk_rect r) {
  g_frame++;
  ui_screen_header(r, ui_str(224));
  dk_rect area = {r.x, r.y + 46, r.w, r.h - 46};
  float left = area.x + 24, right = area.x + area.w - 24;
  if (M.demo) {
    ui_dashed_box({left, area.y + 24, right - left, 80}, ui_str(225), nullptr);
    return;
  }
  conns_refresh();
  dk_scroll_begin(&UI.peers_scroll, area);
  float top = area.y + 20 - UI.peers_scroll.off;
  float y = conn_table(left, right, top);
  y = chain_walk(left, right, y + 28);
  dk_scroll_end(&UI.peers_scroll, area, y + 20 - top + 20, 0);
}
