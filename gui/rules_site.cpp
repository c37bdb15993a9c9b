/*
** The DNS and SSL screens' rules (see rules_site.h).
*/
#include "gui/rules_site.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gui/model.h"
#include "gui/strings.h"

namespace {

// PIN_LABEL_LEN leaves out the terminating zero, so the one constant serves both for matching a
// prefix and for building longer labels such as "_443._tcp.www".
const char PIN_LABEL[] = "_443._tcp";
const size_t PIN_LABEL_LEN = sizeof PIN_LABEL - 1;
const char CERT_PREFIX[] = "origin-";
const char CERT_SUFFIX[] = ".luma.crt";
// The prefix takes 7 characters and the suffix 9, so 17 leaves one for the host and 79 leaves 63,
// which with the terminating zero just fill SITE_HOST_MAX.
const size_t CERT_FILE_MIN = 17, CERT_FILE_MAX = 79;

/* An output buffer that remembers whether anything did not fit. */
struct out_buf {
  // The caller owns p; len leaves out the terminating zero and stays at or below size - 1.
  char *p;
  size_t size, len;
  int cut;
};

// Copies what fits and keeps the text terminated. After a cut, later calls add nothing, so a short
// piece can't slip in behind a missing one. The size must be at least 1, or the room would wrap
// around.
void put_bytes(out_buf *o, const void *data, size_t n) {
  if (o->cut) return;
  size_t room = o->size - 1 - o->len;
  if (n > room) n = room, o->cut = 1;
  memcpy(o->p + o->len, data, n);
  o->len += n;
  o->p[o->len] = 0;
}

void put_str(out_buf *o, const char *s) { put_bytes(o, s, strlen(s)); }

// Goes digit by digit through put_bytes, so a cut may fall between the two digits of a byte: a
// buffer of 4 holds "abc" of "abcd".
void put_hex(out_buf *o, const uint8_t *data, size_t n) {
  static const char HEX[] = "0123456789abcdef";
  for (size_t i = 0; i < n && !o->cut; i++) {
    char two[2] = {HEX[data[i] >> 4], HEX[data[i] & 15]};
    put_bytes(o, two, 2);
  }
}

/* A cut may leave the start of a character at the end: drop it. */
void trim_partial(out_buf *o) {
  size_t back = 0;
  while (back < 4 && back < o->len && (((uint8_t)o->p[o->len - 1 - back]) & 0xC0) == 0x80) back++;
  // Nothing but continuation bytes, or no text at all: there is no lead byte to look at, and the
  // index below would wrap.
  if (back == o->len) return;
  uint8_t lead = (uint8_t)o->p[o->len - 1 - back];
  // The lead byte tells how long the character should be. With E2 80 at the end, back is 1 and
  // need is 3, more than the 2 bytes present, so both go; a complete character stays.
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (need > back + 1) o->len -= back + 1, o->p[o->len] = 0;
}

/* Length-prefixed labels joined with "."; 0 when they run past the data or
** use a compression pointer. */
int put_labels(out_buf *o, const uint8_t *d, size_t n) {
  size_t at = 0;
  int first = 1;
  // A zero length byte ends the name, and so does the end of the data. An empty name gives an
  // empty text and counts as success.
  while (at < n && d[at]) {
    size_t l = d[at];
    // A compression pointer has its two top bits set and so reads as more than 63. The second test
    // keeps the copy inside the data.
    if (l > 63 || at + 1 + l > n) return 0;
    if (!first) put_str(o, ".");
    put_bytes(o, d + at + 1, l);
    first = 0;
    at += 1 + l;
  }
  return 1;
}

/* The typed form; 0 when the data does not have the type's shape. */
int put_typed(out_buf *o, const zone_rec &r) {
  const uint8_t *d = r.rdata;
  size_t n = std::min<size_t>(r.rdata_len, ZONE_RDATA_MAX);
  char tmp[64];
  switch (r.type) {
    case ZONE_T_A:
      if (n != 4) return 0;
      snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
      return put_str(o, tmp), 1;
    case ZONE_T_NS:
    case ZONE_T_CNAME:
    case ZONE_T_PTR:
      return put_labels(o, d, n);
    case ZONE_T_MX:
      if (n < 3) return 0;
      // The preference is big-endian: 00 0A gives "10 ". It is already written if the labels then
      // fail, so the caller has to clear the buffer.
      snprintf(tmp, sizeof tmp, "%u ", (unsigned)(d[0] << 8 | d[1]));
      put_str(o, tmp);
      return put_labels(o, d + 2, n - 2);
    case ZONE_T_TXT:
      // One string whose length byte covers exactly the rest is shown without that byte: 05
      // "hello" gives "hello". Other shapes, such as several strings in a row, are copied with
      // their length bytes.
      if (n >= 1 && d[0] == n - 1) put_bytes(o, d + 1, n - 1);
      else put_bytes(o, d, n);
      return 1;
    case ZONE_T_AAAA:
      if (n != 16 || !inet_ntop(AF_INET6, d, tmp, sizeof tmp)) return 0;
      return put_str(o, tmp), 1;
    case ZONE_T_SSHFP:
      if (n < 2) return 0;
      snprintf(tmp, sizeof tmp, "%u %u ", d[0], d[1]);
      put_str(o, tmp);
      return put_hex(o, d + 2, n - 2), 1;
    case ZONE_T_TLSA:
      if (n <= 2) return 0;
      snprintf(tmp, sizeof tmp, "%u %u %u ", d[0], d[1], d[2]);
      put_str(o, tmp);
      return put_hex(o, d + 3, n - 3), 1;
    default:
      return 0;
  }
}

int host_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

/* Dot-separated parts of letters, digits, '-' and '_', none empty. */
int host_ok(const char *s, size_t n) {
  if (!n || s[0] == '.' || s[n - 1] == '.') return 0;
  for (size_t i = 0; i < n; i++) {
    // Looking one character ahead stays inside the n characters, because the last one is known not
    // to be a dot.
    if (s[i] == '.' ? s[i + 1] == '.' : !host_char_ok(s[i])) return 0;
  }
  return 1;
}

/* The SUB of "SUB." name, or nullptr when host is not below the name. */
const char *sub_of(const char *host, const char *name, size_t *sub_len) {
  size_t hl = strlen(host), nl = strlen(name);
  if (!nl || hl < nl + 2 || host[hl - nl - 1] != '.' || strcmp(host + hl - nl, name) != 0) return nullptr;
  *sub_len = hl - nl - 1;
  // SUB is not terminated; callers must stop at sub_len.
  return host;
}

}  // namespace

char *site_rdata_str(const zone_rec &rec, char *out, size_t size) {
  if (!out || !size) return out;
  out_buf o = {out, size, 0, 0};
  out[0] = 0;
  if (!put_typed(&o, rec)) {
    // A failed typed form may have left text behind, so the hex dump starts from an empty buffer
    // with the cut forgotten.
    o.len = 0, o.cut = 0, out[0] = 0;
    put_hex(&o, rec.rdata, std::min<size_t>(rec.rdata_len, ZONE_RDATA_MAX));
  }
  if (o.cut) trim_partial(&o);
  return out;
}

int site_pick_row(const int *status, int count, int stored) {
  if (stored >= 0 && stored < count && status[stored] != NS_CLAIMING) return stored;
  for (int i = 0; i < count; i++)
    if (status[i] != NS_CLAIMING) return i;
  return -1;
}

int site_rec_managed(const zone_rec &rec) {
  return rec.type == ZONE_T_TLSA && strncasecmp(rec.label, PIN_LABEL, PIN_LABEL_LEN) == 0;
}

int site_rec_listed(const zone_set &zone, int *index, int max, int *managed) {
  // The count is held to the array's bounds before it drives the loop.
  int n = 0, m = 0, count = std::clamp(zone.count, 0, (int)ZONE_RECS_MAX);
  for (int i = 0; i < count; i++) {
    // The loop goes on when index is full, so the managed count still covers the whole zone.
    if (site_rec_managed(zone.recs[i])) m++;
    else if (n < max) index[n++] = i;
  }
  if (managed) *managed = m;
  return n;
}

char *site_rec_count_str(int count, char *out, size_t size) {
  snprintf(out, size, ui_str(14), count, count == 1 ? "" : "s");
  return out;
}

site_bar site_storage_bar(long long used) {
  site_bar b;
  // Of 8192 bytes, 24 used give 0.0029 and no bar, 25 give the first visible one, and orange
  // starts at 6964. Use beyond the cap stays at 1.
  b.frac = used <= 0 ? 0.f : std::min(1.f, (float)((double)used / (double)SITE_ZONE_CAP));
  b.shown = b.frac > 0.003f;
  b.orange = b.frac > 0.85f;
  return b;
}

int site_cert_file(const char *file, const char *name, char *host, size_t size) {
  size_t fl = strlen(file), pl = sizeof CERT_PREFIX - 1, sl = sizeof CERT_SUFFIX - 1;
  // This comes first: it keeps the suffix pointer inside the string and the host length from
  // wrapping.
  if (fl < CERT_FILE_MIN || fl > CERT_FILE_MAX) return 0;
  if (strncmp(file, CERT_PREFIX, pl) != 0 || strcmp(file + fl - sl, CERT_SUFFIX) != 0) return 0;
  const char *h = file + pl;
  size_t hl = fl - pl - sl;
  if (!host_ok(h, hl) || hl + 1 > size || hl + 1 > SITE_HOST_MAX) return 0;
  // The host inside the file name is not terminated, so the comparisons need a copy. The caller's
  // buffer is written only on success.
  char buf[SITE_HOST_MAX];
  memcpy(buf, h, hl);
  buf[hl] = 0;
  size_t sub_len;
  if (strcmp(buf, name) != 0 && !sub_of(buf, name, &sub_len)) return 0;
  memcpy(host, buf, hl + 1);
  return 1;
}

int site_cert_collect(const char *const *files, int nfiles, const char *name, site_cert *out, int max) {
  int n = 0;
  for (int i = 0; i < nfiles && n < max; i++) {
    // The key hash, time and wildcard flag stay zero here.
    site_cert c = {};
    if (!site_cert_file(files[i], name, c.host, sizeof c.host)) continue;
    c.apex = strcmp(c.host, name) == 0;
    out[n++] = c;
  }
  return n;
}

void site_cert_sort(site_cert *certs, int n) {
  std::sort(certs, certs + n, [](const site_cert &a, const site_cert &b) {
    if (a.apex != b.apex) return a.apex > b.apex;
    return strcmp(a.host, b.host) < 0;
  });
}

// The wildcard flag counts only for the apex.
const char *site_cert_chip(const site_cert &c) { return ui_str(c.apex ? (c.wildcard ? 261 : 262) : 263); }

int site_pin_label(const char *host, const char *name, char *out, size_t size) {
  if (!size) return 0;
  out[0] = 0;
  size_t sub_len;
  int n;
  // Without the test for an empty name, an empty host would equal it and get the apex label.
  if (*name && strcmp(host, name) == 0) n = snprintf(out, size, "%s", PIN_LABEL);
  else if (sub_of(host, name, &sub_len)) n = snprintf(out, size, "%s.%.*s", PIN_LABEL, (int)sub_len, host);
  else return 0;
  // A shortened label would name a different record, so the result is emptied instead.
  if (n < 0 || (size_t)n >= size) return out[0] = 0, 0;
  return 1;
}

int site_pin_host(const char *label, const char *name, char *out, size_t size) {
  if (!size || !*name) return 0;
  out[0] = 0;
  int n;
  if (strcasecmp(label, PIN_LABEL) == 0) n = snprintf(out, size, "%s", name);
  else if (strncasecmp(label, PIN_LABEL, PIN_LABEL_LEN) == 0 && label[PIN_LABEL_LEN] == '.' &&
           label[PIN_LABEL_LEN + 1])
    n = snprintf(out, size, "%s.%s", label + PIN_LABEL_LEN + 1, name);
  else return 0;
  if (n < 0 || (size_t)n >= size) return out[0] = 0, 0;
  return 1;
}

// The first match wins. The result points into the zone and lasts no longer than it does.
const zone_rec *site_pin_find(const zone_set &zone, const char *label) {
  int count = std::clamp(zone.count, 0, (int)ZONE_RECS_MAX);
  for (int i = 0; i < count; i++)
    if (zone.recs[i].type == ZONE_T_TLSA && strcasecmp(zone.recs[i].label, label) == 0) return &zone.recs[i];
  return nullptr;
}

int site_pin_status(const zone_rec *pin, const uint8_t spki[32]) {
  if (!pin || !pin->rdata_len) return SITE_PIN_NONE;
  const uint8_t *d = pin->rdata;
  // 35 is the three parameter bytes plus the 32-byte hash; testing it first keeps the reads inside
  // the record's data.
  int same = pin->rdata_len == 35 && d[0] == 3 && d[1] == 1 && d[2] == 1 && memcmp(d + 3, spki, 32) == 0;
  return same ? SITE_PIN_OK : SITE_PIN_OTHER;
}

// The whole text needs 71 bytes: 6, 64 and the terminating zero. A smaller buffer gets its
// beginning.
char *site_pin_text(const uint8_t spki[32], char *out, size_t size) {
  if (!size) return out;
  out_buf o = {out, size, 0, 0};
  out[0] = 0;
  put_str(&o, "3 1 1 ");
  put_hex(&o, spki, 32);
  return out;
}
