/*
** Record types, the record text syntax, RDATA rules and printing, and the
** zone file loader. The RDATA rule of a type is what build_rdata must
** produce, what admission requires of every peer's row, and what reading a
** zone requires before it serves a row: one function decides all three.
*/
#include "dns/zone.h"
#include "dns/dns_wire.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/bytes.h"

// Turns record text into RDATA bytes and back, and loads a text zone file into a fixed array of
// records. Text goes through type lookup and owner check, is encoded by fill_rdata and then has to
// pass zone_rdata_check; printing runs the same check first, so the printers can index the bytes
// without tests of their own. Return values come in two styles: checks and printers give 1 or 0,
// while the builders and the loader give 0 or -1. A record's type must be set before its RDATA is
// built.
struct type_entry {
  const char *text;
  uint16_t code;
};

// Read in both directions, name to code and code to name. A type listed here but given no case in
// the check, build and print switches is handled as opaque hex, as OPENPGPKEY is.
static const type_entry TYPES[] = {
    {"A", ZONE_T_A},       {"NS", ZONE_T_NS},       {"CNAME", ZONE_T_CNAME}, {"PTR", ZONE_T_PTR},
    {"MX", ZONE_T_MX},     {"TXT", ZONE_T_TXT},     {"AAAA", ZONE_T_AAAA},   {"SRV", ZONE_T_SRV},
    {"SSHFP", ZONE_T_SSHFP}, {"TLSA", ZONE_T_TLSA}, {"OPENPGPKEY", ZONE_T_OPENPGPKEY},
};

// 0 means unknown, and "TYPE0" gives it too. "TYPE1" and "A" yield the same code.
uint16_t type_code(const char *text) {
  if (!text) return 0;
  for (const type_entry &t : TYPES)
    if (strcasecmp(text, t.text) == 0) return t.code;
  if (strncasecmp(text, "TYPE", 4) != 0 || !isdigit((unsigned char)text[4])) return 0;
  unsigned long v = 0;
  for (const char *p = text + 4; *p; p++) {
    if (!isdigit((unsigned char)*p)) return 0;
    v = v * 10 + (unsigned long)(*p - '0');
    // Tested after each digit, so v cannot overflow however long the text is: TYPE65536 is refused
    // at its last digit.
    if (v > 0xFFFF) return 0;
  }
  return (uint16_t)v;
}

// The result points either into the static table or into buf, so buf has to live as long as the
// result is used.
const char *zone_type_name(uint16_t type, char *buf, size_t buf_size) {
  for (const type_entry &t : TYPES)
    if (t.code == type) return t.text;
  snprintf(buf, buf_size, "TYPE%u", (unsigned)type);
  return buf;
}

int zone_type_publishable(uint16_t type) { return type != 0 && type != 41 && !(type >= 128 && type <= 255); }

static int label_char(char c) { return isalnum((unsigned char)c) || c == '-' || c == '_'; }

int zone_label_valid(const char *label, size_t len, int lower_only) {
  if (!label || len > ZONE_LABEL_MAX) return 0;
  size_t part = 0;
  // Runs one step past the last character, so the end closes the final part just as a dot does.
  // That refuses an empty label, "a..b", ".a" and "a." through the same test.
  for (size_t i = 0; i <= len; i++) {
    if (i == len || label[i] == '.') {
      if (part == 0 || part > 63) return 0;
      part = 0;
      continue;
    }
    char c = label[i];
    // The star must be the whole first part: "*" and "*.www" pass, "*a" and "a.*" do not. The
    // length is tested first so that label[1] is not read for a lone star.
    int wildcard = c == '*' && i == 0 && (len == 1 || label[1] == '.');
    if (!wildcard && !label_char(c)) return 0;
    if (lower_only && c >= 'A' && c <= 'Z') return 0;
    part++;
  }
  return 1;
}

/* ---- Domain names ------------------------------------------------------- */

/* Record names take the zone's label characters; the wire form itself is
** the resolver codec's. */
int zone_name_to_wire(const char *text, uint8_t *out, size_t cap) {
  if (!text || !*text) return -1;
  for (size_t i = 0; text[i]; i++)
    if (text[i] != '.' && !label_char(text[i]) && !(text[i] == '*' && i == 0)) return -1;
  return dns_encode_name(out, cap, text);
}

static int wire_char(uint8_t c) { return isalnum(c) || c == '-' || c == '_' || c == '*'; }

int zone_name_from_wire(const uint8_t *data, size_t len, size_t *used, char *out, size_t out_size) {
  size_t p = 0, o = 0;
  if (!data || !out || out_size < 2) return 0;
  for (;;) {
    if (p >= len) return 0;
    uint8_t n = data[p++];
    if (n == 0) break;
    // p already stands after the length byte, so p + n is where the next length byte goes. Keeping
    // it at 254 or less leaves room for the closing zero within 255 bytes.
    if (n > 63 || p + n > len || p + n > 254) return 0; /* also refuses compression pointers */
    // Room for the label, its dot and the terminator.
    if (o + n + 2 > out_size) return 0;
    for (uint8_t i = 0; i < n; i++) {
      if (!wire_char(data[p + i])) return 0;
      out[o++] = (char)data[p + i];
    }
    out[o++] = '.';
    p += n;
  }
  if (o == 0) out[o++] = '.';
  out[o] = 0;
  if (used) *used = p;
  return 1;
}

/* ---- RDATA rules ---------------------------------------------------------- */

/* A name that fills data[off..len) exactly. */
static int name_fills(const uint8_t *d, size_t len, size_t off) {
  // A name of at most 255 wire bytes needs at most 255 characters with the terminator, so this
  // size is never the reason for a refusal.
  char tmp[300];
  size_t used;
  return off < len && zone_name_from_wire(d + off, len - off, &used, tmp, sizeof tmp) && off + used == len;
}

int zone_rdata_check(uint16_t type, const uint8_t *d, size_t len, const char **why) {
  const char *unused;
  // Gives the returns below a place to write when the caller wants no reason. The reasons are
  // string literals, so the caller does not free them.
  if (!why) why = &unused;
  *why = "ok";
  if (!zone_type_publishable(type)) return *why = "type cannot be published", 0;
  if (!d || len < 1 || len > ZONE_RDATA_MAX) return *why = "rdata must be 1-512 bytes", 0;
  switch (type) {
    case ZONE_T_A: return len == 4 ? 1 : (*why = "A rdata must be 4 bytes", 0);
    case ZONE_T_AAAA: return len == 16 ? 1 : (*why = "AAAA rdata must be 16 bytes", 0);
    case ZONE_T_NS:
    case ZONE_T_CNAME:
    case ZONE_T_PTR: return name_fills(d, len, 0) ? 1 : (*why = "rdata is not one domain name", 0);
    case ZONE_T_MX: return len > 2 && name_fills(d, len, 2) ? 1 : (*why = "MX needs a preference and a name", 0);
    case ZONE_T_SRV:
      return len > 6 && name_fills(d, len, 6) ? 1 : (*why = "SRV needs priority, weight, port and a name", 0);
    case ZONE_T_TXT: {
      size_t p = 0;
      // Each step skips one length byte and its string, so the strings must end exactly at len. 02
      // 68 69 passes; 03 68 69 claims one byte too many and is refused. A zero-length string is
      // allowed.
      while (p < len) {
        if (p + 1 + d[p] > len) return *why = "TXT character-string runs past the rdata", 0;
        p += 1 + d[p];
      }
      return 1;
    }
    case ZONE_T_SSHFP: {
      if (len < 3) return *why = "SSHFP needs algorithm, type and a fingerprint", 0;
      size_t fp = len - 2;
      // Only types 1 and 2 have a fixed length; other types need just one byte or more.
      if ((d[1] == 1 && fp != 20) || (d[1] == 2 && fp != 32)) return *why = "SSHFP fingerprint length", 0;
      return 1;
    }
    case ZONE_T_TLSA: {
      if (len < 4) return *why = "TLSA needs usage, selector, matching type and data", 0;
      if (d[0] > 3) return *why = "TLSA usage above 3", 0;
      if (d[1] > 1) return *why = "TLSA selector above 1", 0;
      if (d[2] > 2) return *why = "TLSA matching type above 2", 0;
      size_t n = len - 3;
      // The three leading bytes are not part of the digest: matching type 1 needs 35 bytes in all,
      // type 2 needs 67, and type 0 takes one data byte or more.
      if ((d[2] == 1 && n != 32) || (d[2] == 2 && n != 64)) return *why = "TLSA digest length", 0;
      return 1;
    }
    default: return 1; /* opaque data */
  }
}

/* ---- Text to RDATA ------------------------------------------------------- */

static std::string first_word(const char *text, size_t cap) {
  while (isspace((unsigned char)*text)) text++;
  size_t n = 0;
  while (text[n] && !isspace((unsigned char)text[n]) && n < cap) n++;
  return std::string(text, n);
}

// A dotted IPv4 address consists of valid label characters and would pass as a name, so the
// callers ask here first. The buffer has the 16 bytes of the larger family.
static int is_ip(const char *w) {
  uint8_t b[16];
  return inet_pton(AF_INET, w, b) == 1 || inet_pton(AF_INET6, w, b) == 1;
}

/* Hex pairs, either case, at most cap bytes. */
static int hex_decode(const char *w, uint8_t *out, size_t cap, size_t *n) {
  size_t len = strlen(w);
  if (len == 0 || len % 2 || len / 2 > cap) return 0;
  for (size_t i = 0; i < len; i++)
    if (!isxdigit((unsigned char)w[i])) return 0;
  return idx_hex_to_bytes(w, out, cap, n) && *n == len / 2;
}

// Writes into r->rdata as it parses and sets rdata_len only at the end, so a failure can leave
// changed bytes under the old length.
static int fill_rdata(zone_rec *r, const char *text) {
  uint8_t *d = r->rdata;
  size_t n = 0;
  switch (r->type) {
    case ZONE_T_A:
      if (inet_pton(AF_INET, first_word(text, 63).c_str(), d) != 1) return 0;
      n = 4;
      break;
    case ZONE_T_AAAA:
      if (inet_pton(AF_INET6, first_word(text, 63).c_str(), d) != 1) return 0;
      n = 16;
      break;
    case ZONE_T_NS:
    case ZONE_T_CNAME:
    case ZONE_T_PTR: {
      std::string w = first_word(text, 255);
      if (r->type != ZONE_T_PTR && is_ip(w.c_str())) return 0;
      int k = zone_name_to_wire(w.c_str(), d, ZONE_RDATA_MAX);
      if (k < 0) return 0;
      n = (size_t)k;
      break;
    }
    case ZONE_T_MX: {
      unsigned pref;
      char name[256];
      // The preference is stored high byte first, so 10 becomes 00 0A. The name then has the 510
      // bytes left of 512.
      if (sscanf(text, "%u %255s", &pref, name) != 2 || pref > 65535 || is_ip(name)) return 0;
      d[0] = (uint8_t)(pref >> 8);
      d[1] = (uint8_t)pref;
      int k = zone_name_to_wire(name, d + 2, 510);
      if (k < 0) return 0;
      n = 2 + (size_t)k;
      break;
    }
    case ZONE_T_TXT: {
      size_t len = strlen(text);
      // Quotes are stripped only as a pair, so a lone quote stays as text, and an empty pair
      // leaves length 0 and is refused. Backslashes are kept as they are. "hi" becomes 02 68 69.
      if (len > 1 && text[0] == '"' && text[len - 1] == '"') text++, len -= 2;
      if (len < 1 || len > 255) return 0;
      d[0] = (uint8_t)len;
      memcpy(d + 1, text, len);
      n = 1 + len;
      break;
    }
    case ZONE_T_SSHFP: {
      unsigned alg, fpt;
      char hex[1024];
      size_t k;
      // A hex word beyond 1023 digits is cut to an odd count, which hex_decode refuses, so a long
      // fingerprint is never silently shortened.
      if (sscanf(text, "%u %u %1023s", &alg, &fpt, hex) != 3 || alg > 255 || fpt > 255) return 0;
      if (!hex_decode(hex, d + 2, 510, &k)) return 0;
      d[0] = (uint8_t)alg;
      d[1] = (uint8_t)fpt;
      n = 2 + k;
      break;
    }
    case ZONE_T_TLSA: {
      unsigned u, s, m;
      char hex[1024];
      size_t k;
      if (sscanf(text, "%u %u %u %1023s", &u, &s, &m, hex) != 4 || u > 255 || s > 255 || m > 255) return 0;
      if (!hex_decode(hex, d + 3, 509, &k)) return 0;
      d[0] = (uint8_t)u;
      d[1] = (uint8_t)s;
      d[2] = (uint8_t)m;
      n = 3 + k;
      break;
    }
    // Every type without a case above is given as hex, SRV included; zone_rdata_check then still
    // applies the rule of the type.
    default: {
      size_t k;
      if (!hex_decode(first_word(text, 1023).c_str(), d, ZONE_RDATA_MAX, &k)) return 0;
      n = k;
    }
  }
  r->rdata_len = (uint16_t)n;
  return 1;
}

int build_rdata(zone_rec *r, const char *text) {
  if (!r || !text) return -1;
  std::string t(text);
  while (!t.empty() && isspace((unsigned char)t.back())) t.pop_back();
  // Puts back the length on failure, not the bytes. Both callers here pass in a zeroed record, so
  // a failed one ends with length 0.
  uint16_t keep = r->rdata_len;
  if (!fill_rdata(r, t.c_str()) || !zone_rdata_check(r->type, r->rdata, r->rdata_len, nullptr)) {
    r->rdata_len = keep;
    return -1;
  }
  return 0;
}

static int owner_ok(const char *owner) {
  if (strcmp(owner, "@") == 0) return 1;
  size_t n = strlen(owner);
  // At most 63 characters for the whole owner, dots included. Owners are relative to the zone, so
  // one ending in ".luma" in any case is refused; the length test keeps the pointer from going
  // before the string.
  if (n >= 64 || (n >= 5 && strcasecmp(owner + n - 5, ".luma") == 0)) return 0;
  return zone_label_valid(owner, n, 0) && n > 0;
}

int zone_build_rec(const char *owner, const char *type_text, uint32_t ttl, const char *rdata_text, zone_rec *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!owner || !owner_ok(owner)) return -1;
  // The apex "@" is stored as the empty label left by the memset.
  if (strcmp(owner, "@") != 0) memcpy(out->label, owner, strlen(owner) + 1);
  out->type = type_code(type_text);
  if (!zone_type_publishable(out->type)) return -1;
  out->ttl = ttl;
  // A record without data succeeds with rdata_len 0; only label, type and ttl are set.
  if (!rdata_text || !*rdata_text) return 0;
  return build_rdata(out, rdata_text);
}

/* ---- RDATA to text -------------------------------------------------------- */

struct text_out {
  char *p;
  size_t cap, n;
  int ok;
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};


void text_out::add(const char *fmt, ...) {
  if (!ok) return;
  va_list ap;
  va_start(ap, fmt);
  int k = vsnprintf(p + n, cap - n, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, without the terminator. With 3 bytes left, 2
  // characters fit and 3 do not.
  if (k < 0 || (size_t)k >= cap - n) ok = 0;
  else n += (size_t)k;
}

static void add_hex(text_out *t, const uint8_t *d, size_t len) {
  for (size_t i = 0; i < len; i++) t->add("%02x", d[i]);
}

static void add_name(text_out *t, const uint8_t *d, size_t len) {
  char name[300];
  size_t used;
  if (!zone_name_from_wire(d, len, &used, name, sizeof name)) t->ok = 0;
  else t->add("%s", name);
}

int zone_rdata_text(uint16_t type, const uint8_t *d, size_t len, char *out, size_t out_size) {
  if (!out || out_size == 0) return 0;
  out[0] = 0;
  // The cases below rely on this: without it the TXT loop could follow a length byte past the end,
  // and the fixed offsets could lie outside the data.
  if (!zone_rdata_check(type, d, len, nullptr)) return 0;
  text_out t{out, out_size, 0, 1};
  char ip[64];
  switch (type) {
    case ZONE_T_A: t.add("%s", inet_ntop(AF_INET, d, ip, sizeof ip)); break;
    case ZONE_T_AAAA: t.add("%s", inet_ntop(AF_INET6, d, ip, sizeof ip)); break;
    case ZONE_T_NS:
    case ZONE_T_CNAME:
    case ZONE_T_PTR: add_name(&t, d, len); break;
    case ZONE_T_MX:
      t.add("%u ", (unsigned)(d[0] << 8 | d[1]));
      add_name(&t, d + 2, len - 2);
      break;
    case ZONE_T_TXT:
      /* Each character-string quoted; bytes outside printable ASCII and
      ** the quote and backslash are written as \DDD. */
      for (size_t p = 0; p < len; p += 1 + d[p]) {
        // Strings after the first get a space before their quote: 02 68 69 01 21 prints as "hi"
        // "!".
        t.add(p ? " \"" : "\"");
        for (size_t i = 1; i <= d[p]; i++) {
          uint8_t c = d[p + i];
          // The escape is decimal with three digits: a line feed prints as \010 and a quote as
          // \034.
          if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') t.add("%c", c);
          else t.add("\\%03u", c);
        }
        t.add("\"");
      }
      break;
    case ZONE_T_SSHFP:
      t.add("%u %u ", d[0], d[1]);
      add_hex(&t, d + 2, len - 2);
      break;
    case ZONE_T_TLSA:
      t.add("%u %u %u ", d[0], d[1], d[2]);
      add_hex(&t, d + 3, len - 3);
      break;
    default: add_hex(&t, d, len);
  }
  // Text that did not fit is cleared, so a caller never sees a cut record.
  if (!t.ok) out[0] = 0;
  return t.ok;
}

int zone_rec_text(const zone_rec *r, char *out, size_t out_size) {
  // Hex of the full 512 bytes takes 1024 characters and fits. A TXT record whose escaped text
  // needs more than 1199 makes the function return 0.
  char tbuf[16], rd[1200];
  const char *tn = zone_type_name(r->type, tbuf, sizeof tbuf);
  if (r->rdata_len && !zone_rdata_text(r->type, r->rdata, r->rdata_len, rd, sizeof rd)) return 0;
  if (!r->rdata_len) rd[0] = 0;
  int k = snprintf(out, out_size, "%s %s %u%s%s", r->label[0] ? r->label : "@", tn, (unsigned)r->ttl,
                   r->rdata_len ? " " : "", rd);
  return k > 0 && (size_t)k < out_size;
}

/* ---- Zone files ------------------------------------------------------------ */

/* One line of at most 2047 characters; *too_long when more followed. 0 at
** the end of the file. */
static int read_line(FILE *f, char *buf, size_t cap, int *too_long) {
  size_t n = 0;
  int c, any = 0;
  *too_long = 0;
  while ((c = getc(f)) != EOF) {
    any = 1;
    if (c == '\n') break;
    // Characters past the buffer are read and dropped up to the line's end, so the next call
    // starts on the next line and line numbers stay right.
    if (n + 1 < cap) buf[n++] = (char)c;
    else *too_long = 1;
  }
  buf[n] = 0;
  // An empty line still counts as a line, and so does a last line without a newline.
  return any;
}

static int same_owner(const zone_rec *a, const zone_rec *b) { return strcasecmp(a->label, b->label) == 0; }

// Stops at the first bad line. On -1 the zone keeps the records read before it, so its content is
// meant for use only after a 0.
int zone_load(zone_set *zone, const char *path, const char *name) {
  if (!zone || !path) return -1;
  memset(zone, 0, sizeof *zone);
  if (name) snprintf(zone->name, sizeof zone->name, "%s", name);
  FILE *f = fopen(path, "r");
  if (!f) {
    fprintf(stderr, "zone: cannot open %s\n", path);
    return -1;
  }
  char line[2048];
  int lineno = 0, too_long, rc = 0;
  while (rc == 0 && read_line(f, line, sizeof line, &too_long)) {
    lineno++;
    const char *p = line;
    while (isspace((unsigned char)*p)) p++;
    // Comes before the length test, so an overlong comment line is no error.
    if (!*p || *p == '#' || *p == ';') continue;
    if (too_long) {
      fprintf(stderr, "zone: %s:%d: line too long\n", path, lineno);
      rc = -1;
      break;
    }
    // The keyword must be followed by a blank and is case-sensitive. It is taken before record
    // parsing, so a record line cannot start with the lower-case owner "serial".
    if (strncmp(p, "serial", 6) == 0 && isspace((unsigned char)p[6])) {
      zone->serial = (uint32_t)strtoul(p + 6, nullptr, 10);
      continue;
    }
    char owner[64], type[16];
    unsigned ttl;
    int off = -1;
    if (sscanf(p, "%63s %15s %u %n", owner, type, &ttl, &off) < 3) {
      fprintf(stderr, "zone: %s:%d: malformed record\n", path, lineno);
      rc = -1;
      break;
    }
    std::string rd = off >= 0 ? std::string(p + off) : std::string();
    while (!rd.empty() && isspace((unsigned char)rd.back())) rd.pop_back();
    if (zone->count >= ZONE_RECS_MAX) {
      fprintf(stderr, "zone: %s: too many records\n", path);
      rc = -1;
      break;
    }
    zone_rec r;
    memset(&r, 0, sizeof r);
    r.type = type_code(type);
    if (r.type == 0) {
      fprintf(stderr, "zone: %s:%d: unknown type %s\n", path, lineno, type);
      rc = -1;
      break;
    }
    if (!owner_ok(owner)) {
      fprintf(stderr, "zone: %s:%d: bad owner %s\n", path, lineno, owner);
      rc = -1;
      break;
    }
    if (strcmp(owner, "@") != 0) snprintf(r.label, sizeof r.label, "%s", owner);
    r.ttl = ttl;
    if (!zone_type_publishable(r.type) || (!rd.empty() && build_rdata(&r, rd.c_str()) != 0)) {
      fprintf(stderr, "zone: %s:%d: bad rdata for %s\n", path, lineno, type);
      rc = -1;
      break;
    }
    int drop = 0;
    for (int i = 0; i < zone->count && rc == 0; i++) {
      const zone_rec *e = &zone->recs[i];
      if (!same_owner(e, &r)) continue;
      // An exact repeat is dropped, and the ttl is not compared, so the first line's ttl stays.
      // This comes before the conflict tests, so a repeated CNAME is no error. Stopping early
      // misses nothing, as the records already held do not conflict with each other.
      if (e->type == r.type && e->rdata_len == r.rdata_len && memcmp(e->rdata, r.rdata, r.rdata_len) == 0) {
        drop = 1;
        break;
      }
      const char *shown = r.label[0] ? r.label : "@";
      // Tested in both directions, so the order of the two lines in the file does not matter.
      if (e->type == ZONE_T_CNAME || r.type == ZONE_T_CNAME) {
        fprintf(stderr, "zone: %s:%d: CNAME at %s cannot coexist with other data\n", path, lineno, shown);
        rc = -1;
      } else if (e->type == r.type) {
        fprintf(stderr, "zone: %s:%d: second %s record at %s (one record per label and type)\n", path, lineno,
                type, shown);
        rc = -1;
      }
    }
    if (rc == 0 && !drop) zone->recs[zone->count++] = r;
  }
  fclose(f);
  return rc;
}
