/*
** The DNS and SSL screens' rules: which name they show, a record's data as
** text, which records the DNS table lists, the storage bar, which files in
** the data folder are a name's site certificates, and where a host's key
** pin lives in the zone and whether it matches. Pure functions over
** records and values, so the tests reach them without a window.
*/
#ifndef LUMANET_GUI_RULES_SITE_H
#define LUMANET_GUI_RULES_SITE_H

#include <cstddef>
#include <cstdint>

#include "dns/zone.h"

/* A zone holds 8192 bytes; more than 16 certificate files of one name are
** not shown. */
enum { SITE_ZONE_CAP = 8192, SITE_CERTS_MAX = 16, SITE_HOST_MAX = 64 };

/* The record's data as text by its type; cut to the buffer (never inside
** a character of text taken from the record). Returns out. */
char *site_rdata_str(const zone_rec &rec, char *out, size_t size);

/* The row the DNS and SSL screens show: the stored row when it is one and
** not a claim (NS_CLAIMING), else the first row that is not a claim; -1
** when there is none. status: the rows' statuses. */
int site_pick_row(const int *status, int count, int stored);

/* 1 for a TLSA record at "_443._tcp…": the SSL screen's, not listed in
** the DNS table. */
int site_rec_managed(const zone_rec &rec);
/* The records the DNS table lists (their indexes into the zone, in order,
** at most max) and how many managed ones it leaves out. Returns the listed
** count. */
int site_rec_listed(const zone_set &zone, int *index, int max, int *managed);
/* "%d record%s" of a count. Returns out. */
char *site_rec_count_str(int count, char *out, size_t size);

/* The storage line's bar: the fraction of the zone used (0..1), whether
** it is drawn at all, and whether in warning orange rather than lime. */
struct site_bar {
  float frac;
  int shown;
  int orange;
};
site_bar site_storage_bar(long long used);

/* One certificate of a name: its host (the name, or sub.name), the pin of
** its key, its file's time, apex and wildcard flags. */
struct site_cert {
  char host[SITE_HOST_MAX];
  uint8_t spki[32];
  int64_t mtime;
  int apex, wildcard;
};

/* 1 when the file name is "origin-" HOST ".luma.crt" (17..79 characters)
** with HOST the name or "SUB." the name; the host goes to host. */
int site_cert_file(const char *file, const char *name, char *host, size_t size);
/* The name's certificate files among files (in their order), their hosts
** and apex flags into out, stopping at max. Returns how many. */
int site_cert_collect(const char *const *files, int nfiles, const char *name, site_cert *out, int max);
/* Apex first, then by host. */
void site_cert_sort(site_cert *certs, int n);
/* The chip of a certificate: "DEFAULT · COVERS ALL", "APEX ONLY" or
** "SUBDOMAIN · SEPARATE KEY". */
const char *site_cert_chip(const site_cert &c);

/* The label of a host's pin under the name: "_443._tcp" for the name,
** "_443._tcp." SUB for SUB.name. 1, or 0 when the host is neither or the
** label does not fit. */
int site_pin_label(const char *host, const char *name, char *out, size_t size);
/* The other way: the host a TLSA pin label stands for. 1, or 0 when the
** label is not a pin label. */
int site_pin_host(const char *label, const char *name, char *out, size_t size);
/* The TLSA record at a label, nullptr when none. */
const zone_rec *site_pin_find(const zone_set &zone, const char *label);

enum { SITE_PIN_NONE = 0, SITE_PIN_OK = 1, SITE_PIN_OTHER = 2 };
/* A key's pin state from its TLSA record (nullptr: none): OK when the
** data is 3 1 1 and exactly the key's 32-byte hash. */
int site_pin_status(const zone_rec *pin, const uint8_t spki[32]);
/* "3 1 1 " and the hash in 64 lower-case hex digits. Returns out. */
char *site_pin_text(const uint8_t spki[32], char *out, size_t size);

#endif
