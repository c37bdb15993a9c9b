/*
** Text that comes from outside (a peer, a record, a directory row, the
** clipboard) made safe before it is drawn or used: UTF-8 decoding that
** refuses what is not text, the cleaning of control and bidirectional
** characters, the paste rule, and the only form a site address may take.
** Pure functions: no state, any thread.
*/
#include "gui/textguard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "names/state.h"

uint32_t text_utf8_next(const char *s, int n, int *len) {
  const unsigned char *u = (const unsigned char *)s;
  *len = 1;
  if (n <= 0) return 0xFFFD;
  unsigned c = u[0];
  if (c < 0x80) return c;
  int need = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? (c <= 0xEF ? 2 : -1) : c >= 0xC2 && c <= 0xDF ? 1 : -1;
  if (need < 0 || need >= n) return 0xFFFD;
  uint32_t cp = c & (0x3F >> need);
  for (int i = 1; i <= need; i++) {
    if ((u[i] & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (u[i] & 0x3F);
  }
  /* Overlong forms, surrogates and values past U+10FFFF are not text. */
  static const uint32_t MIN[4] = {0, 0x80, 0x800, 0x10000};
  if (cp < MIN[need] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0xFFFD;
  *len = need + 1;
  return cp;
}

namespace {

/* Code points that must not reach the screen from outside text: they
** move or hide other text (bidi controls) or break lines. */
int cp_unsafe(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 1;
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return 1;
  if (cp >= 0x202A && cp <= 0x202E) return 1;
  if (cp >= 0x2066 && cp <= 0x2069) return 1;
  if (cp == 0x2028 || cp == 0x2029) return 1;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return 1;
  return 0;
}

const char REPLACEMENT[] = "\xef\xbf\xbd";

}  // namespace

char *text_clean(char *out, size_t size, const char *in) {
  if (!size) return out;
  size_t o = 0;
  int n = in ? (int)strlen(in) : 0;
  for (int i = 0; i < n;) {
    int len = 1;
    uint32_t cp = text_utf8_next(in + i, n - i, &len);
    const char *piece = in + i;
    size_t plen = (size_t)len;
    if (cp == 0xFFFD || cp_unsafe(cp)) piece = REPLACEMENT, plen = 3;
    if (o + plen + 1 > size) break;
    memcpy(out + o, piece, plen);
    o += plen;
    i += len;
  }
  out[o] = 0;
  return out;
}

size_t text_clean_paste(char *out, size_t size, const char *in, size_t max) {
  if (!size) return 0;
  size_t o = 0, cap = std::min(max, size - 1);
  int n = in ? (int)strnlen(in, 1 << 16) : 0;
  for (int i = 0; i < n;) {
    int len = 1;
    uint32_t cp = text_utf8_next(in + i, n - i, &len);
    if (cp == '\n' || cp == '\r') break;
    /* White space and anything unsafe never reaches the field. */
    int skip = cp == 0xFFFD || cp_unsafe(cp) || cp == ' ' || cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200B) ||
               cp == 0x3000;
    if (!skip) {
      if (o + (size_t)len > cap) break;
      memcpy(out + o, in + i, (size_t)len);
      o += (size_t)len;
    }
    i += len;
  }
  out[o] = 0;
  return o;
}

int text_site_url(const char *name, char *out, size_t size) {
  if (!name || !sm_name_valid(name, strlen(name))) return 0;
  int n = snprintf(out, size, "https://%s.luma/", name);
  if (n < 0 || (size_t)n >= size) {
    if (size) out[0] = 0;
    return 0;
  }
  return 1;
}

