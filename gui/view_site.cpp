/*
** The per-name DNS and SSL screens. DNS lists the records the zone plane
** holds for the name and leads to the record dialogs; SSL keeps the
** name's site certificates (files in the data folder) and their TLSA pins.
** Both read the zone through a short-lived cache and the certificate files
** through a scan at most every 4 seconds, so no frame waits on the store
** or the disk; only a click may (key generation).
*/
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "dns/dnsnet.h"
#include "gui/app.h"
#include "gui/fmt.h"
#include "gui/model.h"
#include "gui/rules_site.h"
#include "gui/strings.h"
#include "gui/ui.h"
#include "gui/views.h"
#include "gui/widgets.h"
#include "platform/platform.h"
#include "tls/webproxy.h"

namespace {

// Draws two scrolling screens for the selected name, one for its DNS records and one for its
// certificates with their pins, and acts on clicks while drawing. Each view settles the row, draws
// the header, refreshes the file-level caches and then draws from them, so the helpers read g_zone
// and g_ce without checking their age. The helpers mostly take a y and return the y below what
// they drew; the sum of those steps becomes the scroll height. Creating a certificate or changing
// a pin marks a cache stale instead of editing it, so the result appears on a later frame.
const float PAD = 24, ROW_H = 34, CARD_H = 176;
/* The zone is re-read this often (frames) while a screen shows it. */
const int ZONE_EVERY = 30;
const theme_rgb TRACK = {35, 38, 29, 255};

/* The shown name's zone, as last read. */
zone_set g_zone;
// Together with g_zone_frame this decides whether g_zone can be reused: another name forces a read
// whatever the age.
char g_zone_for[64];
// Far enough back that the first check finds the zone stale, yet halved so that S.frames minus
// this value stays within int: at frame 0 the difference is 1073741824.
int g_zone_frame = INT_MIN / 2;
long long g_zone_bytes;

/* The shown name's certificates, as last scanned. */
site_cert g_ce[SITE_CERTS_MAX];
// Entries 0 to g_nce - 1 of g_ce are valid; anything beyond is left from earlier scans.
int g_nce;
char g_ce_apex[64];
int64_t g_ce_at = INT64_MIN / 2;
// Set when a certificate may have changed, cleared by cert_scan; it overrides the 4-second wait.
int g_ce_dirty = 1;

/* SSL's create step: unfolded, and whether it covers subdomains. */
int g_create_open;
int g_create_wild = 1;
// The name the two choices above belong to; no_cert resets them when another name is shown.
char g_create_for[64];

/* ---- shared ---- */

/* The row shown, validated and stored back; -1 when there is none. */
int pick_row(void) {
  static int status[MODEL_NAMES];
  // The count is clamped because it bounds both the copy into status and the reads of M.names.
  int n = std::clamp(M.names_count, 0, (int)MODEL_NAMES);
  for (int i = 0; i < n; i++) status[i] = M.names[i].status;
  int row = site_pick_row(status, n, UI.site_row);
  // With no row to show, the stored selection is left as it was.
  if (row >= 0) UI.site_row = row;
  return row;
}

// Makes g_zone and g_zone_bytes describe this name, reading the store only when the name changed
// or ZONE_EVERY frames have passed. A zone read at frame 100 serves through frame 129 and is read
// again at 130. Demo mode empties both and never reads.
void zone_refresh(const char *name) {
  if (M.demo) {
    g_zone.count = 0, g_zone_bytes = 0;
    return;
  }
  // The second test covers a frame counter that moved backwards, where the difference would be
  // negative and the zone would otherwise look fresh for a long time.
  int stale = S.frames - g_zone_frame >= ZONE_EVERY || S.frames < g_zone_frame;
  if (!stale && strcmp(name, g_zone_for) == 0) return;
  // Name and frame are stored before the read, so a failing read also waits its 30 frames instead
  // of being repeated on every one.
  snprintf(g_zone_for, sizeof g_zone_for, "%s", name);
  g_zone_frame = S.frames;
  if (dnsnet_zone(name, &g_zone) < 0) g_zone.count = 0;
  // Later loops index recs by this count, so it must stay within the array even if the read
  // reports something else.
  g_zone.count = std::clamp(g_zone.count, 0, (int)ZONE_RECS_MAX);
  g_zone_bytes = std::max<long long>(0, dnsnet_zone_bytes(name));
}

/* Top of a screen: the name header (or a plain one without a name) and,
** without a name, the dashed box. Returns the y below the header, or -1
** when there is nothing more to draw. */
float site_top(dk_rect r, int row, int subtitle, int link, int link_view, int empty_text) {
  if (row < 0) {
    ui_screen_header(r, ui_str(subtitle));
    ui_dashed_box({r.x + 40, r.y + 60, r.w - 80, 62}, ui_str(empty_text), nullptr);
    return -1;
  }
  return ui_name_header(r, M.names[row].name, ui_str(subtitle), ui_str(link), link_view);
}

/* A link-sized text button; 1 on a click. */
int text_link(float right, float y, int slot, const char *label, theme_rgb idle, theme_rgb hot_c) {
  float w = dk_w(slot, label);
  // The hit box reaches 4 units past the label at both sides and 3 above and below: a label 30
  // wide ending at 500 reacts from 466 to 504.
  dk_rect hit = {right - w - 4, y - 3, w + 8, theme_lineh(slot) + 6};
  int hot = dk_hot(hit);
  dk_text_r(slot, right, y, hot ? hot_c : idle, label);
  if (hot) dk_set_cursor(DK_CURSOR_HAND);
  return dk_click(hit);
}

/* Wrapped text from the engines, cleaned first. Returns the y below it. */
float wrap_clean(int slot, float x, float y, float w, theme_rgb c, const char *text) {
  char buf[512];
  text_clean(buf, sizeof buf, text);
  return dk_wrap(1, slot, x, y, w, c, buf, 1.35f);
}

/* ---- DNS ---- */

void open_record(int index) {
  // Index is a position in g_zone.recs, or -1 for a new record. The defaults set first stay for a
  // new record and are overwritten for an existing one, so nothing from the previous dialog
  // remains in the fields.
  UI.rec_index = index;
  UI.rec_type = 1;
  UI.rec_host[0] = UI.rec_value[0] = 0;
  snprintf(UI.rec_ttl, sizeof UI.rec_ttl, "%s", "3600");
  if (index >= 0) {
    const zone_rec &z = g_zone.recs[index];
    UI.rec_type = z.type;
    snprintf(UI.rec_host, sizeof UI.rec_host, "%s", z.label);
    snprintf(UI.rec_ttl, sizeof UI.rec_ttl, "%u", (unsigned)z.ttl);
    /* The form the dialog reads back to the same bytes; the display form
    ** when the data has none. */
    if (!zone_rdata_text(z.type, z.rdata, z.rdata_len, UI.rec_value, sizeof UI.rec_value))
      site_rdata_str(z, UI.rec_value, sizeof UI.rec_value);
  }
  UI.dialog = DLG_DNS_RECORD;
}

/* Column lefts of the record table within [x0, x1). */
struct dns_cols {
  float type, host, value, ttl_r, edit_r, host_w, value_w;
};

// Works from both edges inwards, and the value column takes what is left. For x0 = 0 and x1 = 600
// outside demo mode: host at 78, value at 78 + 120 = 198, TTL ending at 544, so host_w is 110 and
// value_w is 544 - 50 - 198 = 296. Below a width of 350 the host column stops shrinking at 70.
dns_cols dns_columns(float x0, float x1) {
  dns_cols c;
  c.type = x0 + 12;
  c.host = x0 + 78;
  float w = x1 - x0;
  c.value = c.host + std::max(70.f, w * 0.2f);
  c.edit_r = x1 - 12;
  // The 44 units hold the edit link, which demo mode doesn't draw, so there the TTL moves to the
  // right edge.
  c.ttl_r = x1 - 12 - (M.demo ? 0 : 44);
  c.host_w = c.value - c.host - 10;
  c.value_w = c.ttl_r - 50 - c.value;
  return c;
}

float dns_heading(float x0, float x1, float y, int listed) {
  const char *title = ui_str(13);
  dk_text(2, x0, y + 4, C_TEXT, title);
  char count[32];
  site_rec_count_str(listed, count, sizeof count);
  // The smaller count is lowered by the difference in line heights so that its line ends level
  // with the title's.
  dk_text(11, x0 + dk_w(2, title) + 10, y + 4 + theme_lineh(2) - theme_lineh(11), C_FAINT, count);
  const char *add = ui_str(15);
  float bw = dk_w(11, add) + 26;
  if (ui_btn_if(!M.demo, {x1 - bw, y, bw, 28}, 11, add, BTN_GREEN)) open_record(-1);
  ui_mark("dns-add", {x1 - bw, y, bw, 28});
  return y + 44;
}

// Draws the rows named by idx, which holds positions in g_zone.recs, so the edit link passes
// idx[i] and not i to open_record. An empty list still gets a body 64 high for its message.
float dns_table(dk_rect area, float x0, float x1, float y, const int *idx, int listed) {
  dns_cols c = dns_columns(x0, x1);
  float head = 30, body = listed ? listed * ROW_H : 64;
  dk_card({x0, y, x1 - x0, head + body}, 10, C_CARD, C_LINE);
  float hy = y + (head - theme_lineh(12)) / 2;
  dk_text_sp(12, c.type, hy, C_FAINT, ui_str(16), 1);
  dk_text_sp(12, c.host, hy, C_FAINT, ui_str(17), 1);
  dk_text_sp(12, c.value, hy, C_FAINT, ui_str(18), 1);
  const char *ttl = ui_str(19);
  dk_text_sp(12, c.ttl_r - dk_w_sp(12, ttl, 1), hy, C_FAINT, ttl, 1);
  dk_hline(x0, x1, y + head, C_RULE);
  y += head;
  if (!listed) {
    dk_text_c(4, {x0, y, x1 - x0, body}, C_FAINT, ui_str(M.demo ? 20 : 21));
    return y + body;
  }
  for (int i = 0; i < listed; i++, y += ROW_H) {
    // Rows outside the visible area are skipped, but the loop header still advances y, so the
    // returned height doesn't depend on the scroll position.
    if (y + ROW_H < area.y || y > area.y + area.h) continue;
    const zone_rec &z = g_zone.recs[idx[i]];
    if (i) dk_hline(x0 + 1, x1 - 1, y, C_RULE);
    float ty = y + (ROW_H - theme_lineh(10)) / 2;
    // One buffer serves type, value and TTL in turn, so each text has to be drawn before the next
    // one is formatted.
    char buf[1100];
    dk_text(13, c.type, ty, C_GREEN, zone_type_name(z.type, buf, sizeof buf));
    // An empty label is the name itself, written "@" as in zone files.
    ui_text_cell(10, c.host, ty, c.host_w, C_TEXT, z.label[0] ? z.label : "@");
    ui_text_cell(10, c.value, ty, c.value_w, C_MUTED, site_rdata_str(z, buf, sizeof buf));
    snprintf(buf, sizeof buf, "%u", (unsigned)z.ttl);
    dk_text_r(11, c.ttl_r, ty, C_FAINT, buf);
    if (!M.demo && text_link(c.edit_r, ty, 11, ui_str(4), C_MUTED, C_GREEN)) open_record(idx[i]);
  }
  return y;
}

float dns_storage(float x0, float x1, float y) {
  char line[96];
  snprintf(line, sizeof line, ui_str(27), g_zone_bytes, (int)SITE_ZONE_CAP);
  dk_text(11, x0, y, C_FAINT, line);
  const char *clear = ui_str(29);
  // With nothing stored the label is still drawn, but as plain text in the line colour that takes
  // no click.
  if (g_zone_bytes >= 1) {
    if (text_link(x1, y, 11, clear, C_MUTED, C_ORANGE)) UI.dialog = DLG_CLEAR_ZONE;
  } else {
    dk_text_r(11, x1, y, C_LINE, clear);
  }
  y += theme_lineh(11) + 8;
  site_bar b = site_storage_bar(g_zone_bytes);
  dk_fill({x0, y, x1 - x0, 5}, 2.5f, TRACK);
  // The fill is at least as wide as its height of 5, so a tiny share stays visible with its
  // rounded ends: 0.1% of a 500-wide track would otherwise be half a unit.
  if (b.shown) dk_fill({x0, y, std::max(5.f, (x1 - x0) * b.frac), 5}, 2.5f, b.orange ? C_ORANGE : C_LIME);
  y += 5 + 8;
  return dk_wrap(1, 12, x0, y, x1 - x0, C_FAINT, ui_str(28), 1.35f);
}

// Shows at most one of the first two lines: a mesh that isn't running hides the queue line, and
// its own line already carries the state. The last publish is shown independently and turns orange
// when a refusal text is present.
float dns_engine_lines(float x0, float x1, float y) {
  char line[320];
  const dnsnet_status_t &d = M.dns;
  if (!d.mesh_running) {
    snprintf(line, sizeof line, ui_str(24), d.state);
    y = wrap_clean(11, x0, y, x1 - x0, C_ORANGE, line) + 4;
  } else if (d.queue_len >= 1) {
    snprintf(line, sizeof line, ui_str(25), d.queue_len, d.queue_len == 1 ? "" : "s", d.state);
    y = wrap_clean(11, x0, y, x1 - x0, C_ORANGE, line) + 4;
  }
  if (d.last_publish[0]) {
    snprintf(line, sizeof line, ui_str(23), d.last_publish);
    y = wrap_clean(11, x0, y, x1 - x0, d.last_refusal[0] ? C_ORANGE : C_LIME, line) + 4;
  }
  return y;
}

/* ---- SSL: the certificate cache ---- */

/* The folder the front door keeps the name's certificate in: the data
** folder, unless the program was started on a database elsewhere (the
** front door then uses that database's folder). */
const char *cert_dir(const char *name, char *dir, size_t size) {
  if (webproxy_origin_crt(name, dir, size)) {
    char *slash = strrchr(dir, '/');
    // Cutting at the last slash turns "/a/b/x" into "/a/b". A file directly under the root would
    // leave an empty path, so that case falls through to the data folder, which overwrites dir.
    if (slash && slash != dir) return *slash = 0, dir;
  }
  return platform_data_dir(dir, size);
}

// Rebuilds g_ce in two passes: first it collects hosts from the file names, then, with the folder
// closed, it probes each one and keeps those that have a readable key and a path. The result is
// sorted at the end.
void cert_scan(const char *name) {
  char dir[512];
  snprintf(g_ce_apex, sizeof g_ce_apex, "%s", name);
  // The time, name and flag are set before the folder is opened, so a folder that can't be opened
  // gives an empty list and is tried again after the wait, not on the next frame.
  g_ce_at = M.now;
  g_ce_dirty = 0;
  g_nce = 0;
  DIR *d = opendir(cert_dir(name, dir, sizeof dir));
  if (!d) return;
  site_cert found[SITE_CERTS_MAX];
  int n = 0;
  // The capacity test comes first, so a full array ends the loop before another entry is read or
  // found[n] is addressed past its end.
  for (struct dirent *e; n < SITE_CERTS_MAX && (e = readdir(d));) {
    const char *file = e->d_name;
    // Files are handed over one at a time; the return value is the number of entries added at
    // found[n], so a file that doesn't belong to the name adds 0.
    n += site_cert_collect(&file, 1, name, &found[n], SITE_CERTS_MAX - n);
  }
  closedir(d);
  for (int i = 0; i < n; i++) {
    site_cert c = found[i];
    char path[600];
    if (!webproxy_origin_probe(c.host, c.spki) || !webproxy_origin_crt(c.host, path, sizeof path)) continue;
    struct stat st;
    c.mtime = stat(path, &st) == 0 ? (int64_t)st.st_mtime : 0;
    c.wildcard = webproxy_origin_wildcard(c.host);
    // g_nce can't pass n here, because each found entry adds at most one, so g_ce needs no bounds
    // check of its own.
    g_ce[g_nce++] = c;
  }
  site_cert_sort(g_ce, g_nce);
}

void cert_refresh(const char *name) {
  // A scan made at time 100 is reused through 104 and repeated at 105. A clock set back also
  // triggers a scan, since the age would otherwise be negative.
  if (g_ce_dirty || strcmp(name, g_ce_apex) != 0 || M.now - g_ce_at > 4 || M.now < g_ce_at) cert_scan(name);
}

// Compares with the certificates of the last scan, so cert_refresh must have run for the same
// name; orphan_pins relies on this to tell which pins have no card.
int cert_known(const char *host) {
  for (int i = 0; i < g_nce; i++)
    if (strcmp(g_ce[i].host, host) == 0) return 1;
  return 0;
}

void pin_publish(const char *host, const uint8_t spki[32]) {
  dnsnet_publish_tlsa(host, spki);
  // Makes the next zone_refresh read the store again. The rest of this frame still draws the old
  // g_zone.
  g_zone_frame = INT_MIN / 2;
}

/* ---- SSL: drawing ---- */

float ssl_heading(float x0, float y) {
  const char *title = ui_str(292);
  dk_text(2, x0, y + 4, C_TEXT, title);
  char sub[64];
  snprintf(sub, sizeof sub, ui_str(293), g_nce);
  dk_text(11, x0 + dk_w(2, title) + 10, y + 4 + theme_lineh(2) - theme_lineh(11), C_FAINT, sub);
  return y + 40;
}

/* The pin state line and its button. */
void card_pin_state(const site_cert &c, const char *name, float x, float right, float y) {
  char label[96], line[200];
  // A host that yields no label under this name leaves pin null, the same as a label with no TLSA
  // record in the zone.
  const zone_rec *pin = site_pin_label(c.host, name, label, sizeof label) ? site_pin_find(g_zone, label) : nullptr;
  int st = site_pin_status(pin, c.spki);
  theme_rgb col = st == SITE_PIN_OK ? C_LIME : st == SITE_PIN_OTHER ? C_ORANGE : C_MUTED;
  dk_dot(x + 4, y + theme_lineh(11) / 2, 7, st == SITE_PIN_NONE ? C_FAINT : col);
  if (st == SITE_PIN_NONE) snprintf(line, sizeof line, ui_str(275), c.host);
  else snprintf(line, sizeof line, "%s", ui_str(st == SITE_PIN_OK ? 273 : 274));
  // The text may run to the right edge unless a button is drawn, which moves the limit to 10 units
  // before it. With right = 500 and a button 100 wide the limit is 390, so at x = 40 the line is
  // cut to 390 - 40 - 14 = 336.
  float text_r = right;
  if (st != SITE_PIN_OK) {
    const char *btn = ui_str(st == SITE_PIN_OTHER ? 276 : 277);
    float bw = dk_w(11, btn) + 22;
    if (dk_btn({right - bw, y - 5, bw, 24}, 11, btn, st == SITE_PIN_OTHER ? BTN_ORANGE : BTN_GREEN))
      pin_publish(c.host, c.spki);
    text_r = right - bw - 10;
  }
  dk_cut_to_width(line, 11, text_r - x - 14);
  dk_text(11, x + 14, y, col, line);
}

void card_facts(const site_cert &c, float x, float right, float y) {
  char created[64], date[32];
  snprintf(created, sizeof created, ui_str(282), fmt_date_long(date, sizeof date, c.mtime));
  const char *facts[4] = {ui_str(280), ui_str(281), created, ui_str(283)};
  float col = x + std::max(200.f, (right - x) / 2);
  // Fills a two by two grid: i % 2 picks the column and i / 2 the row, so fact 3 lands in the
  // right column, 16 lower.
  for (int i = 0; i < 4; i++) dk_text(12, i % 2 ? col : x, y + (i / 2) * 16, C_DIM, facts[i]);
}

// The vertical offsets here are fixed and have to fit in CARD_H, which view_ssl also uses to step
// to the next card. The last line of facts starts at 140 + 16 = 156 of 176.
void cert_card(const site_cert &c, const char *name, float x0, float x1, float y) {
  dk_card({x0, y, x1 - x0, CARD_H}, 12, C_CARD, C_LINE);
  float x = x0 + 16, right = x1 - 16;
  ui_chip(x, y + 14, site_cert_chip(c));
  const char *del = ui_str(265), *exp = ui_str(264);
  float dw = dk_w(11, del) + 22, ew = dk_w(11, exp) + 22;
  if (dk_btn({right - dw, y + 12, dw, 26}, 11, del, BTN_GHOST)) {
    // The host is copied into UI because the dialog outlives this frame and a rescan may refill
    // g_ce meanwhile.
    snprintf(UI.cert_host, sizeof UI.cert_host, "%s", c.host);
    UI.dialog = DLG_DELETE_CERT;
  }
  if (dk_btn({right - dw - 8 - ew, y + 12, ew, 26}, 11, exp, BTN_OUTLINE)) {
    char path[600];
    if (webproxy_origin_crt(c.host, path, sizeof path)) platform_reveal_file(path);
  }
  char host[SITE_HOST_MAX];
  snprintf(host, sizeof host, "%s", c.host);
  // The cut shortens the text in place, hence the local copy, and it reserves the width of the
  // suffix so ".luma" stays visible after a long host.
  dk_cut_to_width(host, 1, right - x - dk_w(7, ".luma"));
  dk_text(1, x, y + 48, C_TEXT, host);
  dk_text(7, x + dk_w(1, host), y + 48 + theme_lineh(1) - theme_lineh(7), C_GREEN, ".luma");
  card_pin_state(c, name, x, right, y + 80);
  char pin[80];
  site_pin_text(c.spki, pin, sizeof pin);
  dk_text_sp(12, x, y + 104, C_FAINT, ui_str(278), 1);
  // The copy must come before the cut below, which shortens the same buffer; otherwise the
  // clipboard would get the abbreviated pin.
  if (text_link(right, y + 104, 12, ui_str(279), C_MUTED, C_GREEN)) ui_clipboard_set(pin);
  dk_cut_to_width(pin, 12, right - x);
  dk_text(12, x, y + 120, C_TEXT2, pin);
  card_facts(c, x, right, y + 140);
}

/* TLSA pins of the name with no certificate here. */
float orphan_pins(const char *name, float x0, float x1, float y) {
  for (int i = 0; i < g_zone.count; i++) {
    const zone_rec &z = g_zone.recs[i];
    char host[128], line[240];
    // Passes over records of other types, labels that don't map to a host of this name, and hosts
    // that already have a card.
    if (z.type != ZONE_T_TLSA || !site_pin_host(z.label, name, host, sizeof host) || cert_known(host)) continue;
    dk_card({x0, y, x1 - x0, 44}, 10, C_DEEP, C_LINE);
    const char *btn = ui_str(272);
    float bw = dk_w(11, btn) + 22;
    if (dk_btn({x1 - 12 - bw, y + 10, bw, 24}, 11, btn, BTN_GHOST)) {
      dnsnet_unpublish_tlsa(host);
      // Only the cache's age is reset; g_zone itself stays unchanged, so the loop can carry on and
      // the row disappears after a later read.
      g_zone_frame = INT_MIN / 2;
    }
    snprintf(line, sizeof line, ui_str(271), host);
    ui_text_cell(11, x0 + 14, y + (44 - theme_lineh(11)) / 2, x1 - 12 - bw - 12 - x0 - 14, C_ORANGE, line);
    y += 52;
  }
  return y;
}

float sub_block(float x0, float x1, float y) {
  const char *add = ui_str(296);
  float bw = dk_w(11, add) + 28, tw = x1 - x0 - 32 - bw - 16;
  // Measured with the same slot, width and line factor as the drawing below, so the box fits the
  // text: 36 above it and 8 under it, but never less than 64 in all.
  float h = std::max(64.f, dk_wrap(0, 12, 0, 0, tw, C_FAINT, ui_str(295), 1.35f) + 44);
  dk_rect_dashed({x0, y, x1 - x0, h}, C_LINE);
  dk_text(3, x0 + 16, y + 14, C_TEXT, ui_str(294));
  dk_wrap(1, 12, x0 + 16, y + 36, tw, C_FAINT, ui_str(295), 1.35f);
  if (dk_btn({x1 - 16 - bw, y + (h - 28) / 2, bw, 28}, 11, add, BTN_OUTLINE)) {
    UI.ssl_sub[0] = 0;
    UI.dialog = DLG_SSL_SUB;
  }
  return y + h;
}

// The dot colours repeat those of card_pin_state (lime for a matching pin, faint for none, orange
// for a different one), so a change there has to be made here too.
float legend(float x0, float y) {
  dk_text_sp(12, x0, y, C_FAINT, ui_str(297), 1);
  y += 22;
  const int TEXT[3] = {298, 299, 300};
  const theme_rgb DOT[3] = {C_LIME, C_FAINT, C_ORANGE};
  float x = x0;
  for (int i = 0; i < 3; i++) {
    dk_dot(x + 4, y + theme_lineh(11) / 2, 7, DOT[i]);
    dk_text(11, x + 14, y, C_MUTED, ui_str(TEXT[i]));
    x += 14 + dk_w(11, ui_str(TEXT[i])) + 22;
  }
  return y + theme_lineh(11);
}

// Runs inside the frame of the click. On failure it shows a notice and leaves the step open with
// its choice. On success it publishes the pin, folds the step and marks the scan stale, so the
// next frame can show the new card.
void create_cert(const char *name) {
  uint8_t pin[32];
  int created = 0;
  char why[160];
  if (!webproxy_origin_ensure(name, g_create_wild, pin, &created, why, sizeof why)) {
    ui_notice(ui_str(291), 240);
    return;
  }
  pin_publish(name, pin);
  g_create_open = 0;
  g_ce_dirty = 1;
}

/* The create step's unfolded part, drawn (draw 1) or only measured.
** Returns the y below it. */
float create_step(int draw, const char *name, float x, float right, float y) {
  char buf[200];
  float w = right - x;
  // Each advance of y stands outside the draw tests, so measuring and drawing return the same
  // height. A new element needs its step there as well, or the card no longer fits its content.
  y = dk_wrap(draw, 4, x, y, w, C_MUTED, ui_str(287), 1.35f) + 12;
  if (draw) {
    dk_text_sp(12, x, y, C_FAINT, ui_str(288), 1);
    float cx = x + dk_w_sp(12, ui_str(288), 1) + 14;
    snprintf(buf, sizeof buf, "%s.luma", name);
    dk_text(10, cx, y, C_TEXT, buf);
    cx += dk_w(10, buf) + 16;
    snprintf(buf, sizeof buf, "*.%s.luma", name);
    if (g_create_wild) dk_text(10, cx, y, C_TEXT, buf);
  }
  y += 28;
  if (draw) {
    // The names above are already drawn when the toggle is read, so the wildcard name appears or
    // disappears on the next frame.
    if (ui_toggle({x, y, 36, 20}, g_create_wild)) g_create_wild = !g_create_wild;
    snprintf(buf, sizeof buf, ui_str(266), name);
    dk_text(11, x + 46, y + (20 - theme_lineh(11)) / 2, C_TEXT2, buf);
  }
  y += 32;
  y = dk_wrap(draw, 12, x, y, w, C_FAINT, ui_str(289), 1.35f) + 14;
  const char *go = ui_str(290);
  if (draw && dk_btn({x, y, dk_w(3, go) + 40, 34}, 3, go, BTN_GREEN)) create_cert(name);
  return y + 34;
}

/* "no certificate yet", the button that unfolds the create step, and the
** step. Returns the y below the card. */
float no_cert(const char *name, float x0, float x1, float y) {
  if (strcmp(g_create_for, name) != 0) {
    snprintf(g_create_for, sizeof g_create_for, "%s", name);
    g_create_open = 0, g_create_wild = 1;
  }
  char buf[200];
  float x = x0 + 20, right = x1 - 20, w = right - x;
  snprintf(buf, sizeof buf, ui_str(285), name);
  float text_h = 20 + theme_lineh(1) + 8 + dk_wrap(0, 4, 0, 0, w, C_MUTED, buf, 1.35f) + 16;
  // Measured from y = 0, the returned y is the height itself. The 34 for the folded state is the
  // height of the button that opens the step.
  float step_h = g_create_open ? create_step(0, name, x, right, 0) : 34;
  // The card is painted before its content, which is why both heights have to be known by now.
  dk_card({x0, y, x1 - x0, text_h + step_h + 20}, 12, C_CARD, C_LINE);
  dk_text(1, x, y + 20, C_TEXT, ui_str(284));
  float sy = dk_wrap(1, 4, x, y + 20 + theme_lineh(1) + 8, w, C_MUTED, buf, 1.35f) + 16;
  if (g_create_open) {
    create_step(1, name, x, right, sy);
  } else {
    const char *open = ui_str(286);
    if (dk_btn({x, sy, dk_w(3, open) + 40, 34}, 3, open, BTN_GREEN)) g_create_open = 1;
  }
  // Uses the height measured before the clicks were handled, so folding or unfolding the step
  // doesn't disturb the layout of the current frame.
  return y + text_h + step_h + 20;
}

}  // namespace

// Lets code outside this file request a rescan; nothing is read until view_ssl next runs outside
// demo mode.
void ui_ssl_dirty(void) { g_ce_dirty = 1; }

void view_dns(dk_rect r) {
  int row = pick_row();
  float top = site_top(r, row, 10, 11, VIEW_SSL, 12);
  if (top < 0) return;
  const char *name = M.names[row].name;
  zone_refresh(name);
  static int idx[ZONE_RECS_MAX];
  // listed counts the positions written to idx, while managed is counted separately and only adds
  // one note line each below the table.
  int managed = 0, listed = site_rec_listed(g_zone, idx, ZONE_RECS_MAX, &managed);

  dk_rect area = {r.x, top, r.w, r.y + r.h - top};
  dk_scroll_begin(&UI.dns_scroll, area);
  // base is the content's top after scrolling, so y - base gives the height whatever the offset.
  // With area.y = 100 and an offset of 50, base is 50, and content ending at 650 is 600 high.
  float base = area.y - UI.dns_scroll.off, y = base + 18;
  float x0 = r.x + PAD, x1 = r.x + r.w - PAD;
  y = dns_heading(x0, x1, y, listed);
  y = dns_table(area, x0, x1, y, idx, listed) + 10;
  for (int i = 0; i < managed; i++, y += 20) dk_text(11, x0 + 4, y, C_FAINT, ui_str(22));
  y += 14;
  if (!M.demo) {
    y = dns_storage(x0, x1, y) + 16;
    y = dns_engine_lines(x0, x1, y) + 6;
  }
  dk_hline(x0, x1, y, C_RULE);
  y = dk_wrap(1, 12, x0, y + 12, x1 - x0, C_FAINT, ui_str(26), 1.35f) + 20;
  dk_scroll_end(&UI.dns_scroll, area, y - base, 0);
}

void view_ssl(dk_rect r) {
  int row = pick_row();
  float top = site_top(r, row, 258, 259, VIEW_DNS, 260);
  if (top < 0) return;
  const char *name = M.names[row].name;
  float x0 = r.x + PAD, x1 = r.x + r.w - PAD;
  // Demo mode leaves before either refresh, so it touches neither the store nor the certificate
  // folder.
  if (M.demo) {
    dk_text_c(4, {x0, top + 40, x1 - x0, 24}, C_FAINT, ui_str(301));
    return;
  }
  // Both refreshes must come before the drawing: the cards look for their pins in g_zone, and
  // orphan_pins compares the zone with g_ce.
  zone_refresh(name);
  cert_refresh(name);

  dk_rect area = {r.x, top, r.w, r.y + r.h - top};
  dk_scroll_begin(&UI.ssl_scroll, area);
  float base = area.y - UI.ssl_scroll.off, y = base + 18;
  if (g_nce) {
    y = ssl_heading(x0, y);
    for (int i = 0; i < g_nce; i++, y += CARD_H + 12) cert_card(g_ce[i], name, x0, x1, y);
    y = orphan_pins(name, x0, x1, y) + 6;
    y = sub_block(x0, x1, y) + 22;
    y = legend(x0, y) + 20;
  } else {
    y = no_cert(name, x0, x1, y) + 12;
    // Pins are listed without any certificate too, so a leftover one can still be removed from
    // here.
    y = orphan_pins(name, x0, x1, y) + 10;
  }
  dk_scroll_end(&UI.ssl_scroll, area, y - base, 0);
}
