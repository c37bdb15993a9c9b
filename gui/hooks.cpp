/*
** Test hooks run from the frame loop: the name directory's snapshot, a site
** certificate and its pin published and found again, the zone key's
** delegation, the secret store's round trip, and the tray's close and quit
** paths. Each prints one-line results to the log for a test to read.
*/
#include "gui/hooks.h"

#include <SDL.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "dns/dirscan.h"
#include "dns/dns_state.h"
#include "dns/dnsnet.h"
#include "dns/sp/crypto.h"
#include "dns/sp/op.h"
#include "dns/zone.h"
#include "gui/app.h"
#include "gui/favicon.h"
#include "gui/fmt.h"
#include "gui/model.h"
#include "gui/rules_discover.h"
#include "gui/rules_names.h"
#include "gui/rules_site.h"
#include "gui/textguard.h"
#include "gui/widgets.h"
#include "indexer/serve.h"
#include "gui/strings.h"
#include "gui/tray.h"
#include "platform/platform.h"
#include "tls/webproxy.h"
#include "wallet/signer.h"

namespace {

void hex(const uint8_t *b, size_t n, char *out) {
  for (size_t i = 0; i < n; i++) snprintf(out + 2 * i, 3, "%02x", b[i]);
}

void dir_dump(void) {
  static dir_row rows[DIRSCAN_ROWS];
  int64_t built = 0, ms = 0;
  int n = dirscan_snapshot(rows, DIRSCAN_ROWS, &built, &ms);
  fprintf(stderr, "DIRDUMP built_at=%lld ms=%d rows=%d\n", (long long)built, (int)ms, n);
  for (int i = 0; i < n; i++)
    fprintf(stderr, "DIRROW %-16s A=%d TLSA=%d reg=%d nrec=%d ip=%s\n", rows[i].name, rows[i].has_web,
            rows[i].has_pin, rows[i].lease_known, rows[i].records, rows[i].address);
  hook_exit(0);
}

void cert_publish(const char *name) {
  uint8_t pin[32];
  int created = 0;
  char why[256] = "";
  if (!webproxy_origin_ensure(name, 0, pin, &created, why, sizeof why)) {
    fprintf(stderr, "CERTDUMP ensure FAILED\n");
    hook_exit(1);
  }
  char crt[512] = "";
  webproxy_origin_crt(name, crt, sizeof crt);
  fprintf(stderr, "CERTDUMP ensured created=%d crt=%s\n", created, crt);
  char text[80] = "3 1 1 ";
  hex(pin, 32, text + 6);
  zone_rec rec;
  if (zone_build_rec("_443._tcp", "TLSA", 3600, text, &rec) != 0) {
    fprintf(stderr, "CERTDUMP build_rec FAILED\n");
    hook_exit(1);
  }
  dnsnet_publish(name, &rec);
  fprintf(stderr, "CERTDUMP published %s\n", text);
}

void cert_check(const char *name) {
  uint8_t pin[32];
  int present = webproxy_origin_probe(name, pin);
  static zone_set zs;
  int n = dnsnet_zone(name, &zs) ? zs.count : 0;
  int match = 0;
  for (int i = 0; i < n && present; i++) {
    const zone_rec &r = zs.recs[i];
    if (r.type == 52 && !strcmp(r.label, "_443._tcp") && r.rdata_len == 35 && !memcmp(r.rdata + 3, pin, 32))
      match = 1;
  }
  fprintf(stderr, "CERTDUMP present=%d zonerecs=%d match=%d\n", present, n, match);
  hook_exit(match ? 0 : 1);
}

void zone_dump(const char *name) {
  uint8_t hot[33] = {0}, sec[32];
  int wallet_ok = WLT.ready, zk_ok = zonekey_loaded() && zonekey_pubkey(hot);
  int distinct = wallet_ok && zk_ok && memcmp(hot, WLT.pubkey, 33) != 0;
  fprintf(stderr, "ZONEDUMP wallet_ok=%d zonekey_ok=%d distinct_hot_key=%d\n", wallet_ok, zk_ok, distinct);
  int64_t tip = M.height > 0 ? M.height : 1107268;
  uint8_t cert[512];
  int len = zonekey_cert(name, tip, cert, sizeof cert);
  sp_cert c = {};
  int parsed = len > 0 && sp_cert_parse(SP_CERT_OWNER_KEY, cert, (size_t)len, &c);
  int to_hot = parsed && !memcmp(c.delegate, hot, 33);
  int verify = parsed && sp_cert_verify(&c, name, strlen(name), hot, (uint32_t)tip, WLT.h160);
  int scope = parsed && (c.scope & SP_SCOPE_DNS);
  fprintf(stderr, "ZONEDUMP cert_len=%d deleg_to_hot=%d dns_scope=%d not_after=%u verify=%d\n", len, to_hot, scope,
          parsed ? c.not_after : 0u, verify);
  zone_rec rec;
  int signed_ok = 0, under_owner = 0;
  uint8_t key[SP_KEY_MAX], val[1024], op[SP_OP_MAX], anchor[32] = {0};
  int kn = dns_key_pack("www", 1, key, sizeof key);
  if (zk_ok && parsed && zonekey_secret(sec) && zone_build_rec("www", "A", 3600, "5.6.7.8", &rec) == 0 && kn > 0) {
    int vn = dns_payload_pack(rec.ttl, rec.rdata, rec.rdata_len, val, sizeof val);
    long n = vn < 0 ? -1
                    : sp_state_op_build(SP_OP_PUT, name, key, (size_t)kn, val, (size_t)vn, (uint32_t)tip - 1, anchor,
                                        sec, hot, SP_CERT_OWNER_KEY, cert, (size_t)len, op, sizeof op);
    sp_op o;
    signed_ok = n > 0 && sp_state_op_parse(op, (size_t)n, &o);
    /* The operation's own signature by the zone key, and the certificate
    ** that lets that key sign for the owner. */
    under_owner = signed_ok && !memcmp(o.signer, hot, 33) && sp_ecdsa_verify(o.id, o.sig, o.signer, 33) &&
                  sp_cert_verify(&o.cert, name, strlen(name), o.signer, o.anchor_height, WLT.h160);
  }
  memset(sec, 0, sizeof sec);
  fprintf(stderr, "ZONEDUMP hot_signed_record=%d verifies_under_owner=%d\n", signed_ok, under_owner);
  fprintf(stderr, "ZONEDUMP zonekey_file=%s\n", zonekey_path());
  hook_exit(distinct && to_hot && verify && scope && under_owner ? 0 : 1);
}

void secret_test(void) {
  unsigned char pat[32], back[32];
  for (int i = 0; i < 32; i++) pat[i] = (unsigned char)(0xA5 ^ (i * 7));
  int set = platform_secret_set("selftest-tmp", pat, 32);
  int got = (int)platform_secret_get("selftest-tmp", back, sizeof back);
  int match = got == 32 && !memcmp(pat, back, 32);
  int del = platform_secret_del("selftest-tmp");
  int gone = platform_secret_get("selftest-tmp", back, sizeof back) == 0;
  fprintf(stderr, "SECRETTEST roundtrip set=%d get=%d match=%d del=%d gone=%d\n", set, got, match, del, gone);
  char item[64];
  snprintf(item, sizeof item, "wallet-%s", S.coin);
  unsigned char w[32];
  int wn = (int)platform_secret_get(item, w, sizeof w);
  memset(w, 0, sizeof w);
  int in_store = wn == 16 || wn == 32;
  int legacy = WLT.key_path[0] && access(WLT.key_path, R_OK) == 0;
  fprintf(stderr, "SECRETTEST wallet_in_keystore=%d legacy_file_present=%d wallet_ok=%d addr=%s\n", in_store, legacy,
          WLT.ready, WLT.addr);
  hook_exit(match && gone && in_store && !legacy && WLT.ready ? 0 : 1);
}

/* 1 when frame f was reached in this step (hidden windows step several
** frames at once). */
int due(int prev, int now, int f) { return prev < f && f <= now; }

void close_quit_tests(int prev, int frame) {
  const char *ct = getenv("LUMANET_CLOSE_TEST");
  int at = ct ? atoi(ct) : 0;
  if (ct && at <= 120) at = 300;
  if (ct && due(prev, frame, 120)) {
    SDL_Event e = {};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
  }
  int quit = getenv("LUMANET_QUIT_TEST") != nullptr;
  if (ct && due(prev, frame, at)) {
    fprintf(stderr, "CLOSETEST alive visible=%d\n", platform_window_visible());
    hooks_tray_dump();
    if (!quit) hook_exit(0);
  }
  if (quit && due(prev, frame, ct ? at + 120 : 420)) {
    app_really_quit();
    SDL_Event e = {};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
  }
}

}  // namespace

void status_lines(char out[5][64]) {
  int web = M.proxy.running && M.dns.resolver_running;
  snprintf(out[0], 64, "%s", web ? "Web: on \xe2\x80\x94 .luma resolving" : "Web: off");
  char h[32], a[48];
  fmt_thousands(h, sizeof h, M.height);
  if (M.unreachable) snprintf(out[1], 64, "%s", "Chain: peer unreachable");
  else if (M.running) snprintf(out[1], 64, "Chain: %s \xc2\xb7 block %s", M.at_tip ? "synced" : "syncing\xe2\x80\xa6", h);
  else snprintf(out[1], 64, "%s", "Chain: starting\xe2\x80\xa6");
  snprintf(out[2], 64, "Fee: %s \xc2\xa4 / tx", fmt_amount(a, sizeof a, model_fee_k()));
  snprintf(out[3], 64, "Rent: %s \xc2\xa4 / name\xc2\xb7yr", fmt_amount(a, sizeof a, M.rent_year));
  if (M.dns.mesh_running) snprintf(out[4], 64, "Mesh: %d peer%s", M.dns.peers, M.dns.peers == 1 ? "" : "s");
  else snprintf(out[4], 64, "%s", "Mesh: starting\xe2\x80\xa6");
  /* The guard's warning takes the last line for a day, cut at a
  ** character boundary. */
  if (M.guard_warn[0] && M.now - M.guard_warn_at < 86400) text_clean(out[4], 64, M.guard_warn);
}

void hooks_tray_dump(void) {
  char lines[5][64];
  status_lines(lines);
  for (auto &l : lines) fprintf(stderr, "TRAYROW %s\n", l);
}

/* ---- LUMANET_SCREEN_LOG: what the screens show, as lines a test reads ---- */

namespace {

std::set<std::string> g_shown;

/* Prints a line the first time it is seen (a screen shows the same rows
** frame after frame; the log keeps each state once). */
void shown(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void shown(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (g_shown.size() > 4096 || !g_shown.insert(line).second) return;
  fprintf(stderr, "SCREEN %s\n", line);
}

void log_names(void) {
  static dir_row dir[DIRSCAN_ROWS];
  int nd = dirscan_snapshot(dir, DIRSCAN_ROWS, nullptr, nullptr);
  for (int i = 0; i < M.names_count && i < MODEL_NAMES; i++) {
    const model_name &n = M.names[i];
    names_line l = names_line_of(&n, M.now);
    names_badge b = names_badge_of(&n, names_live(dir, nd, n.name, M.now));
    shown("names %s badge=%s pending=%d line=%s", n.name, b.text ? b.text : "", n.pending, l.text);
  }
}

/* DNS: the listed records of the name the screen shows. */
void log_dns(void) {
  int status[MODEL_NAMES];
  for (int i = 0; i < M.names_count && i < MODEL_NAMES; i++) status[i] = M.names[i].status;
  int row = site_pick_row(status, M.names_count, UI.site_row);
  if (row < 0) return shown("dns none");
  static zone_set z;
  if (!dnsnet_zone(M.names[row].name, &z)) return;
  int idx[ZONE_RECS_MAX], managed = 0;
  int n = site_rec_listed(z, idx, ZONE_RECS_MAX, &managed);
  for (int i = 0; i < n; i++) {
    const zone_rec &r = z.recs[idx[i]];
    char type[16], value[300], clean[400];
    site_rdata_str(r, value, sizeof value);
    shown("dns %s %s host=%s value=%s ttl=%u", M.names[row].name, zone_type_name(r.type, type, sizeof type), r.label[0] ? r.label : "@",
          text_clean(clean, sizeof clean, value), (unsigned)r.ttl);
  }
}

/* Peers: each connection as the table shows it, its agent cleaned. */
void log_peers(void) {
  idx_conn_info c[SERVE_SLOTS];
  int n = idx_serve_conns(c, SERVE_SLOTS);
  peers_sort(c, n);
  for (int i = 0; i < n; i++) {
    char peer[128], state[64], agent[256];
    peers_text(&c[i], peer, sizeof peer);
    peers_state(&c[i], state, sizeof state);
    text_clean(agent, sizeof agent, peers_agent(&c[i]));
    shown("peers %s agent=%s state=%s", peer, agent, state);
  }
}

/* Discover: each directory row's card kind and description, and for each
** site card the screen shows its icon's state. Asking queues a fetch, so
** only the cards the screen asks about itself are asked about (sites that
** match the search, outside demo mode); a stopped fetcher queues nothing
** and reads "none". */
void log_discover(void) {
  static dir_row dir[DIRSCAN_ROWS];
  int n = dirscan_snapshot(dir, DIRSCAN_ROWS, nullptr, nullptr);
  for (int i = 0; i < n; i++) {
    char name[128], site[400];
    int kind = disc_kind(&dir[i], M.now);
    text_clean(name, sizeof name, dir[i].name);
    shown("discover %s kind=%d click=%d site=%s", name, kind, disc_clickable(&dir[i], M.now),
          text_clean(site, sizeof site, dir[i].site));
    if (kind != DISC_SITE || M.demo || !disc_match(&dir[i], UI.disc_search)) continue;
    int w = 0, h = 0, st = favicon_query(dir[i].name, nullptr, &w, &h);
    if (st == FAVICON_READY) shown("discover %s icon=ready %dx%d", name, w, h);
    else
      shown("discover %s icon=%s", name, st == FAVICON_QUEUED ? "pending" : st == FAVICON_FAILED ? "failed" : "none");
  }
}

/* The places screens marked for tests, centre in window pixels, and the
** send screen's own evaluation (so a test can wait for it before clicking). */
void log_marks(void) {
  /* Each mark whenever it moved since it was last printed (a dialog's
  ** buttons move back when its message goes), so the newest line of a
  ** mark is where it is now. */
  static std::map<std::string, std::pair<int, int>> last;
  float px = app_px_scale();
  for (int i = 0; i < UI_MARKS_MAX; i++) {
    const char *name;
    dk_rect r;
    if (!ui_mark_at(i, &name, &r)) continue;
    std::pair<int, int> at((int)((r.x + r.w / 2) * px), (int)((r.y + r.h / 2) * px));
    auto it = last.find(name);
    if (it != last.end() && it->second == at) continue;
    last[name] = at;
    fprintf(stderr, "SCREEN mark %s %d %d\n", name, at.first, at.second);
  }
}

void screen_log(void) {
  log_marks();
  if (UI.view == VIEW_NAMES) log_names();
  else if (UI.view == VIEW_DNS) log_dns();
  else if (UI.view == VIEW_PEERS) log_peers();
  else if (UI.view == VIEW_DISCOVER) log_discover();
}

}  // namespace

void hooks_frame(int prev, int frame) {
  /* Twice a second: the screens read the engines at about that pace too. */
  if (getenv("LUMANET_SCREEN_LOG") && (prev == 0 || prev / 30 != frame / 30)) screen_log();
  const char *cert = getenv("LUMANET_CERT_DUMP"), *zone = getenv("LUMANET_ZONE_DUMP");
  if (getenv("LUMANET_DIR_DUMP") && due(prev, frame, 480)) dir_dump();
  if (cert && *cert && due(prev, frame, 480)) cert_publish(cert);
  if (cert && *cert && due(prev, frame, 960)) cert_check(cert);
  if (zone && *zone && due(prev, frame, 60)) zone_dump(zone);
  if (getenv("LUMANET_SECRET_TEST") && due(prev, frame, 60)) secret_test();
  close_quit_tests(prev, frame);
}
