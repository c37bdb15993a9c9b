/*
** Text for numbers: amounts in coins from koinu, counts, times, sizes, and
** the parse of an amount the user typed. Buffer and size first, then the
** value; every result is cut to the buffer and NUL-terminated (a size of 0
** writes nothing). Pure functions: no state, any thread.
*/
#ifndef LUMANET_GUI_FMT_H
#define LUMANET_GUI_FMT_H

#include <cstddef>
#include <cstdint>

/* "%lld" with "," before every group of three digits from the right, never
** after a leading "-"; empty when size is 2 or less. Returns buf. */
char *fmt_thousands(char *buf, size_t size, long long v);
/* Whole coins with thousands separators, then "." and the fraction digits
** with trailing zeros removed when there is a fraction: 1240100000 ->
** "12.401". Negative amounts get a leading "-". */
char *fmt_amount(char *buf, size_t size, int64_t koinu);
char *fmt_amount_p(char *buf, size_t size, int64_t koinu);   /* "¤ 12.401" */
char *fmt_amount_sp(char *buf, size_t size, int64_t koinu);  /* "12.401 ¤" */
char *fmt_amount4_sp(char *buf, size_t size, int64_t koinu); /* rounded to 4 decimals, then as _sp */
/* The address when shorter than 14 characters, else the first 6 and the
** last 5 around "…". */
char *fmt_addr_short(char *buf, size_t size, const char *addr);
/* 999 -> "999", 1000 -> "1k", 1500 -> "1.5k", 12345 -> "12k". */
char *fmt_kcount(char *buf, size_t size, long long n);
/* Negative -> "0m"; whole days from a day, whole hours from an hour, else
** whole minutes: "23h", "59m". */
char *fmt_days_left(char *buf, size_t size, long long seconds);
char *fmt_hms(char *buf, size_t size, long long seconds); /* "01:02:03"; negative as 0 */
char *fmt_time_hm(char *buf, size_t size, long long unix_time);    /* local "14:05" */
char *fmt_date_short(char *buf, size_t size, long long unix_time); /* local "apr 2" */
char *fmt_date_long(char *buf, size_t size, long long unix_time);  /* local "apr 2, 2027" */
char *fmt_bytes_kb(char *buf, size_t size, long long bytes);       /* "999 KB", "1.5 MB" */
/* Digits with an optional "." and at most 8 fraction digits, or "." and at
** least one digit; the result must fit a signed 64-bit koinu count. 1 and
** *koinu on success; 0 (and *koinu untouched) for anything else. */
int fmt_parse_amount(const char *text, int64_t *koinu);

#endif
