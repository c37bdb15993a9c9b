/*
** Text for numbers: amounts, counts, times and sizes as the screens show
** them, and the parse of a typed amount. Every function builds its text in
** a small local buffer and then copies what fits, so no caller's buffer is
** ever overrun and a cut never leaves half a UTF-8 character (the coin
** sign and the ellipsis are two and three bytes).
*/
#include "gui/fmt.h"

#include <cstdio>
#include <cstring>
#include <ctime>

enum { FMT_TMP = 64 };
static const uint64_t FMT_COIN = 100000000; /* koinu in one coin */
/* The largest whole-coin count whose koinu still fit a signed 64 bits. */
static const uint64_t FMT_MAX_WHOLE = (uint64_t)INT64_MAX / FMT_COIN;

/* Copies text into buf, cut to size - 1 bytes at a character boundary. */
static char *fmt_put(char *buf, size_t size, const char *text) {
  if (!size) return buf;
  size_t n = strlen(text);
  if (n >= size) {
    n = size - 1;
    /* Back over a split sequence's continuation bytes, then drop its lead. */
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
  }
  memcpy(buf, text, n);
  buf[n] = 0;
  return buf;
}

/* The magnitude of v without overflow, INT64_MIN included. */
static uint64_t fmt_magnitude(long long v) { return v < 0 ? 0 - (uint64_t)v : (uint64_t)v; }

/* Decimal digits of m with "," before every group of three from the
** right, into tmp (FMT_TMP bytes: 20 digits and 6 commas fit). */
static void fmt_grouped(char *tmp, uint64_t m) {
  char digits[24];
  int nd = snprintf(digits, sizeof digits, "%llu", (unsigned long long)m);
  int o = 0;
  for (int i = 0; i < nd; i++) {
    if (i > 0 && (nd - i) % 3 == 0) tmp[o++] = ',';
    tmp[o++] = digits[i];
  }
  tmp[o] = 0;
}

char *fmt_thousands(char *buf, size_t size, long long v) {
  if (size <= 2) return fmt_put(buf, size, "");
  char tmp[FMT_TMP];
  tmp[0] = '-';
  fmt_grouped(tmp + (v < 0), fmt_magnitude(v));
  return fmt_put(buf, size, tmp);
}

/* An amount from its sign and koinu magnitude: rounding for display may
** step just past INT64_MAX, which the magnitude still holds. */
static void fmt_amount_text(char *tmp, int negative, uint64_t m) {
  int o = 0;
  if (negative && m) tmp[o++] = '-';
  fmt_grouped(tmp + o, m / FMT_COIN);
  uint64_t frac = m % FMT_COIN;
  if (!frac) return;
  o = (int)strlen(tmp);
  int n = snprintf(tmp + o, FMT_TMP - o, ".%08llu", (unsigned long long)frac);
  while (n > 1 && tmp[o + n - 1] == '0') tmp[o + --n] = 0;
}

char *fmt_amount(char *buf, size_t size, int64_t koinu) {
  char tmp[FMT_TMP];
  fmt_amount_text(tmp, koinu < 0, fmt_magnitude(koinu));
  return fmt_put(buf, size, tmp);
}

char *fmt_amount_p(char *buf, size_t size, int64_t koinu) {
  char amount[FMT_TMP], tmp[FMT_TMP + 8];
  fmt_amount_text(amount, koinu < 0, fmt_magnitude(koinu));
  snprintf(tmp, sizeof tmp, "¤ %s", amount);
  return fmt_put(buf, size, tmp);
}

static char *fmt_amount_sp_of(char *buf, size_t size, int negative, uint64_t m) {
  char amount[FMT_TMP], tmp[FMT_TMP + 8];
  fmt_amount_text(amount, negative, m);
  snprintf(tmp, sizeof tmp, "%s ¤", amount);
  return fmt_put(buf, size, tmp);
}

char *fmt_amount_sp(char *buf, size_t size, int64_t koinu) {
  return fmt_amount_sp_of(buf, size, koinu < 0, fmt_magnitude(koinu));
}

/* Rounds the magnitude half away from zero, so -0.00005 and 0.00005 show
** the same digits; at most 2^63 + 5000, well inside 64 unsigned bits. */
char *fmt_amount4_sp(char *buf, size_t size, int64_t koinu) {
  uint64_t m = (fmt_magnitude(koinu) + 5000) / 10000 * 10000;
  return fmt_amount_sp_of(buf, size, koinu < 0, m);
}

char *fmt_addr_short(char *buf, size_t size, const char *addr) {
  if (!addr) return fmt_put(buf, size, "");
  size_t n = strlen(addr);
  if (n < 14) return fmt_put(buf, size, addr);
  char tmp[FMT_TMP];
  snprintf(tmp, sizeof tmp, "%.6s…%s", addr, addr + n - 5);
  return fmt_put(buf, size, tmp);
}

char *fmt_kcount(char *buf, size_t size, long long n) {
  char tmp[FMT_TMP];
  long long hundreds = n / 100 % 10;
  if (n < 1000)
    snprintf(tmp, sizeof tmp, "%lld", n);
  else if (n >= 10000 || hundreds == 0)
    snprintf(tmp, sizeof tmp, "%lldk", n / 1000);
  else
    snprintf(tmp, sizeof tmp, "%lld.%lldk", n / 1000, hundreds);
  return fmt_put(buf, size, tmp);
}

char *fmt_days_left(char *buf, size_t size, long long seconds) {
  char tmp[FMT_TMP];
  if (seconds < 0)
    snprintf(tmp, sizeof tmp, "0m");
  else if (seconds >= 86400)
    snprintf(tmp, sizeof tmp, "%lldd", seconds / 86400);
  else if (seconds >= 3600)
    snprintf(tmp, sizeof tmp, "%lldh", seconds / 3600);
  else
    snprintf(tmp, sizeof tmp, "%lldm", seconds / 60);
  return fmt_put(buf, size, tmp);
}

char *fmt_hms(char *buf, size_t size, long long seconds) {
  char tmp[FMT_TMP];
  if (seconds < 0) seconds = 0;
  snprintf(tmp, sizeof tmp, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt_put(buf, size, tmp);
}

/* Local broken-down time; 0 for a time the C library cannot represent. */
static int fmt_local(long long unix_time, struct tm *out) {
  time_t t = (time_t)unix_time;
  return (long long)t == unix_time && localtime_r(&t, out) != nullptr;
}

/* The abbreviated month name in lower case (ASCII letters only, so a
** UTF-8 month name of another locale stays intact). */
static void fmt_month(char *out, size_t size, const struct tm *tm) {
  if (!strftime(out, size, "%b", tm)) out[0] = 0;
  for (char *p = out; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
}

char *fmt_time_hm(char *buf, size_t size, long long unix_time) {
  struct tm tm;
  char tmp[FMT_TMP] = "";
  if (fmt_local(unix_time, &tm)) snprintf(tmp, sizeof tmp, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return fmt_put(buf, size, tmp);
}

char *fmt_date_short(char *buf, size_t size, long long unix_time) {
  struct tm tm;
  char month[32], tmp[FMT_TMP] = "";
  if (fmt_local(unix_time, &tm)) {
    fmt_month(month, sizeof month, &tm);
    snprintf(tmp, sizeof tmp, "%s %d", month, tm.tm_mday);
  }
  return fmt_put(buf, size, tmp);
}

char *fmt_date_long(char *buf, size_t size, long long unix_time) {
  struct tm tm;
  char month[32], tmp[FMT_TMP] = "";
  if (fmt_local(unix_time, &tm)) {
    fmt_month(month, sizeof month, &tm);
    snprintf(tmp, sizeof tmp, "%s %d, %lld", month, tm.tm_mday, (long long)tm.tm_year + 1900);
  }
  return fmt_put(buf, size, tmp);
}

char *fmt_bytes_kb(char *buf, size_t size, long long bytes) {
  char tmp[FMT_TMP];
  if (bytes < 1000000)
    snprintf(tmp, sizeof tmp, "%lld KB", bytes / 1000);
  else
    snprintf(tmp, sizeof tmp, "%.1f MB", (double)bytes / 1000000.0);
  return fmt_put(buf, size, tmp);
}

/* Decimal digits at *p into *value while it stays at most max; returns how
** many were read, -1 when the value would pass max. */
static int fmt_digits(const char **p, uint64_t max, uint64_t *value) {
  int n = 0;
  for (; **p >= '0' && **p <= '9'; (*p)++, n++) {
    uint64_t d = (uint64_t)(**p - '0');
    if (*value > (max - d) / 10) return -1;
    *value = *value * 10 + d;
  }
  return n;
}

int fmt_parse_amount(const char *text, int64_t *koinu) {
  if (!text || !koinu) return 0;
  const char *p = text;
  uint64_t whole = 0, frac = 0;
  int nw = fmt_digits(&p, FMT_MAX_WHOLE, &whole);
  if (nw < 0) return 0;
  int nf = 0;
  if (*p == '.') {
    p++;
    const char *start = p;
    nf = fmt_digits(&p, FMT_COIN - 1, &frac);
    if (nf < 0 || p - start > 8) return 0;
  }
  if (*p || (nw == 0 && nf == 0)) return 0;
  for (int i = nf; i < 8; i++) frac *= 10;
  /* whole <= FMT_MAX_WHOLE, so whole * FMT_COIN fits; the fraction may not. */
  uint64_t total = whole * FMT_COIN;
  if (frac > (uint64_t)INT64_MAX - total) return 0;
  *koinu = (int64_t)(total + frac);
  return 1;
}
