/*
** DNS records as the zone data plane keeps them: the record (`zone_rec`) and
** the zone (`zone_set`), record types by text, the record text syntax that
** the interface and the zone file loader take (owner, type, TTL, RDATA
** text), printing a record back, and the RDATA rules every record must meet
** before it is stored or served.
**
** Rules of the format:
**  - One record per label and type. A row of the zone store is keyed by
**    label and type and holds one TTL and one RDATA, so a zone publishes at
**    most one A record (one AAAA, one MX, ...) per label; the loader refuses
**    a second, different record of the same label and type instead of letting
**    the later one silently replace the earlier.
**  - Labels are relative owners below the name: dot-separated parts of
**    1-63 bytes of letters, digits, '-' and '_' (a leading "*" part is a
**    wildcard), 63 bytes at most in all; stored lower-case.
**  - Types 0, 41 (OPT) and 128-255 (meta and query types) are never records.
*/
#ifndef LUMANET_DNS_ZONE_H
#define LUMANET_DNS_ZONE_H

#include <cstddef>
#include <cstdint>

enum {
  ZONE_LABEL_MAX = 63,
  ZONE_RDATA_MAX = 512,
  ZONE_RECS_MAX = 512,
  ZONE_T_A = 1, ZONE_T_NS = 2, ZONE_T_CNAME = 5, ZONE_T_PTR = 12, ZONE_T_MX = 15, ZONE_T_TXT = 16,
  ZONE_T_AAAA = 28, ZONE_T_SRV = 33, ZONE_T_SSHFP = 44, ZONE_T_TLSA = 52, ZONE_T_OPENPGPKEY = 61,
};

struct zone_rec {
  char label[ZONE_LABEL_MAX + 1]; /* empty: the apex */
  uint16_t type;
  uint32_t ttl;
  uint16_t rdata_len; /* 0: no data (a publish becomes a delete) */
  uint8_t rdata[ZONE_RDATA_MAX];
};

struct zone_set {
  char name[64];
  int count;
  zone_rec recs[ZONE_RECS_MAX];
  uint32_t serial;
};

/* "A", "tlsa", "TYPE99" -> code; 0 for anything else. */
uint16_t type_code(const char *text);
/* Code -> "A" ... or "TYPE%u" in buf. */
const char *zone_type_name(uint16_t type, char *buf, size_t buf_size);
/* 1 when records of that type may be published at all. */
int zone_type_publishable(uint16_t type);
/* 1 for "" (apex) or a label by the rule above; `lower_only` refuses upper case. */
int zone_label_valid(const char *label, size_t len, int lower_only);

/* Fills a record from text. owner "@" is the apex. 0, or -1. */
int zone_build_rec(const char *owner, const char *type_text, uint32_t ttl, const char *rdata_text, zone_rec *out);
/* RDATA from text by the record's type; the result must pass the type's
** rule. 0, or -1. */
int build_rdata(zone_rec *rec, const char *text);
/* 1 when rdata meets the type's rule; else 0 with a reason. */
int zone_rdata_check(uint16_t type, const uint8_t *rdata, size_t len, const char **why);
/* RDATA as text (what build_rdata reads back to the same bytes). 1, or 0
** when it does not fit or does not meet its rule. */
int zone_rdata_text(uint16_t type, const uint8_t *rdata, size_t len, char *out, size_t out_size);
/* "owner TYPE ttl rdata" on one line (no newline). */
int zone_rec_text(const zone_rec *rec, char *out, size_t out_size);
/* Reads a zone file. 0, or -1 with a message on standard error. */
int zone_load(zone_set *zone, const char *path, const char *name);

/* Domain names: text (trailing dot optional, "." the root) <-> uncompressed
** wire form. Length written, or -1. */
int zone_name_to_wire(const char *text, uint8_t *out, size_t cap);
/* Reads a name at data[0..len); *used gets its wire length. 1, or 0. */
int zone_name_from_wire(const uint8_t *data, size_t len, size_t *used, char *out, size_t out_size);

#endif
