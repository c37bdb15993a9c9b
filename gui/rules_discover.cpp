/*
** The Discover and Peers screens' rules (see rules_discover.h).
*/
#include "gui/rules_discover.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gui/strings.h"
#include "gui/textguard.h"

// Turns directory rows, the connection snapshot and crawl progress into grid sizes, card kinds,
// sort order and display text. Results go into the caller's buffers or come back as string table
// entries. disc_kind rests on disc_registered and disc_clickable on disc_kind, while peers_sort
// and peers_counts share peers_group, so changing one of these definitions shifts several answers
// together. Nothing is remembered between calls: the current time, the copy times and the state
// flags are all arguments.
int disc_columns(float width) {
  // Adding one gap makes n cards cost n times 212, since the last card has no gap after it: width
  // 836 gives 848 / 212 = 4, width 835 gives 3.
  int cols = (int)((width + (float)DISC_GAP) / 212);
  return std::clamp(cols, (int)DISC_COLS_MIN, (int)DISC_COLS_MAX);
}

float disc_card_w(float width, int cols) {
  // Keeps the division below from dividing by zero. Width 836 with 4 columns gives (836 - 36) / 4
  // = 200.
  if (cols < 1) cols = 1;
  return (width - DISC_GAP * (cols - 1)) / cols;
}

// A lease that ends exactly at now already counts as lapsed.
int disc_registered(const dir_row *r, int64_t now) { return r->lease_known && r->lease_expiry > now; }

int disc_kind(const dir_row *r, int64_t now) {
  if (!disc_registered(r, now)) return DISC_LAPSED;
  return r->has_web && r->has_pin ? DISC_SITE : DISC_REGISTERED;
}

int disc_clickable(const dir_row *r, int64_t now) {
  char url[64];
  // The address is built only to learn whether the name yields one; the text itself is dropped.
  return disc_kind(r, now) == DISC_SITE && text_site_url(r->name, url, sizeof url);
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

/* Whether needle is in the first n bytes of hay (n bounds a field that may
** lack its NUL), ASCII letters folded. */
int contains(const char *hay, size_t n, const char *needle) {
  size_t hn = strnlen(hay, n), nn = strlen(needle);
  if (nn > hn) return 0;
  // The bound is a sum because the sizes are unsigned, and it keeps hay[i + k] inside the measured
  // bytes.
  for (size_t i = 0; i + nn <= hn; i++) {
    size_t k = 0;
    while (k < nn && lower(hay[i + k]) == lower(needle[k])) k++;
    if (k == nn) return 1;
  }
  return 0;
}

} // namespace

int disc_match(const dir_row *r, const char *search) {
  if (!search || !*search) return 1;
  return contains(r->name, sizeof r->name, search) || contains(r->site, sizeof r->site, search);
}

int disc_snapshot_due(int64_t built_at, int64_t copied_built_at, int64_t copied_at, int64_t now) {
  if (built_at == 0) return 0;
  if (built_at != copied_built_at) return 1;
  // Built and copied at 100: not due at 100, due at 101. That copy is stamped after built_at, so
  // the extra copy happens once.
  return copied_at <= built_at && now > built_at;
}

int disc_web_usable(int proxy_running, const sysinstall_probe_t *p) {
  return proxy_running && p->ca && (p->pac || (p->resolver && p->pf));
}

const char *disc_box_text(int demo, int at_tip) { return ui_str(demo ? 42 : at_tip ? 43 : 44); }

const char *disc_empty_text(int searching) { return ui_str(searching ? 45 : 46); }

void disc_footer(char *out, size_t size, int sites, int64_t build_ms) {
  snprintf(out, size, ui_str(47), sites, sites == 1 ? "" : "s", (int)build_ms);
}

/* ---- Peers ---- */

int peers_group(const idx_conn_info *c) {
  // Tested first, so a handshaken flag left on a closed connection cannot put it in group 0.
  if (!c->connected) return 2;
  return c->handshaken ? 0 : 1;
}

void peers_text(const idx_conn_info *c, char *out, size_t size) {
  // A seat without a host text falls through to its address. The measured lengths stop the read at
  // the field's end when it has no NUL.
  if (c->is_seat && c->seat_host[0])
    snprintf(out, size, "%.*s:%u", (int)strnlen(c->seat_host, sizeof c->seat_host), c->seat_host,
             (unsigned)c->seat_port);
  else
    snprintf(out, size, "%.*s", (int)strnlen(c->addr, sizeof c->addr), c->addr);
}

void peers_sort(idx_conn_info *conns, int n) {
  if (n <= 1) return;
  // Compares the same text the row shows, so the order matches the screen; rows with equal text
  // keep their incoming order.
  std::stable_sort(conns, conns + n, [](const idx_conn_info &a, const idx_conn_info &b) {
    int ga = peers_group(&a), gb = peers_group(&b);
    if (ga != gb) return ga < gb;
    char ta[96], tb[96];
    peers_text(&a, ta, sizeof ta);
    peers_text(&b, tb, sizeof tb);
    return strcmp(ta, tb) < 0;
  });
}

const char *peers_agent(const idx_conn_info *c) {
  // Points into the record, so the result lives only as long as the record does.
  if (c->agent[0]) return c->agent;
  return c->connected ? ui_str(239) : "";
}

void peers_state(const idx_conn_info *c, char *out, size_t size) {
  if (c->connected) snprintf(out, size, "%s", ui_str(c->handshaken ? 233 : 234));
  else if (c->next_dial_in > 0) snprintf(out, size, ui_str(236), (long long)c->next_dial_in);
  else snprintf(out, size, "%s", ui_str(235));
}

void peers_counts(const idx_conn_info *conns, int n, char *out, size_t size) {
  int up = 0, mesh = 0;
  for (int i = 0; i < n; i++) {
    // Mesh links are counted on their own, whatever group the connection is in.
    up += peers_group(&conns[i]) == 0;
    mesh += conns[i].has_link != 0;
  }
  snprintf(out, size, ui_str(227), up, mesh);
}

/* ---- the chain walk ---- */

void walk_status(const idx_crawl_progress *p, int requested, int mesh_live, char *out, size_t size) {
  if (p->running) snprintf(out, size, ui_str(243), (int)p->dialed, (int)p->planned);
  else snprintf(out, size, "%s", ui_str(requested ? 256 : mesh_live ? 257 : p->passes > 0 ? 244 : 245));
}

void walk_this_pass(const idx_crawl_progress *p, char *out, size_t size) {
  snprintf(out, size, ui_str(247), (int)p->dialed, (int)p->up, (int)p->marked);
}

void walk_last_probe(const idx_crawl_progress *p, char *out, size_t size) {
  // An empty agent reads as no answer even when an address is recorded.
  if (!p->agent[0]) {
    snprintf(out, size, "%s", ui_str(249));
    return;
  }
  snprintf(out, size, "%.*s \xc2\xb7 %.*s", (int)strnlen(p->addr, sizeof p->addr), p->addr,
           (int)strnlen(p->agent, sizeof p->agent), p->agent);
}

void walk_age(int64_t seconds, char *out, size_t size) {
  // An end time later than now would give a negative age; it shows as 0s.
  long long s = seconds < 0 ? 0 : (long long)seconds;
  if (s < 60) snprintf(out, size, "%llds", s);
  else if (s < 3600) snprintf(out, size, "%lldm", s / 60);
  else if (s < 86400) snprintf(out, size, "%lldh", s / 3600);
  else snprintf(out, size, "%lldd", s / 86400);
}

int walk_last_pass(const idx_crawl_progress *p, int64_t now, char *out, size_t size) {
  // Leaves an empty string for a caller that ignores the return value, and writes nothing into a
  // zero-sized buffer.
  if (size) out[0] = 0;
  if (p->last_end <= 0) return 0;
  char age[32];
  walk_age(now - p->last_end, age, sizeof age);
  snprintf(out, size, ui_str(253), age, (long long)p->passes);
  return 1;
}

int walk_button(const idx_crawl_progress *p, int requested, int mesh_live) {
  // Comes before the mesh check, so a running walk can still be stopped after a mesh link comes
  // up.
  if (p->running || requested) return WALK_BTN_STOP;
  return mesh_live ? WALK_BTN_START_OFF : WALK_BTN_START;
}
