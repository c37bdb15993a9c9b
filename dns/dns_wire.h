/*
** The small DNS message codec of the local resolver: reading a query (its
** first question and whether it carries EDNS), writing domain names in wire
** form, and assembling a response within a size limit, truncating (TC) when
** records do not fit so the client retries over TCP. Responses are never
** compressed.
*/
#ifndef LUMANET_DNS_DNS_WIRE_H
#define LUMANET_DNS_DNS_WIRE_H

#include <cstddef>
#include <cstdint>

enum {
  DNS_HDR = 12,
  DNS_NAME_TEXT = 256,
  DNS_PTR_MAX = 128,
  DNS_T_OPT = 41,
  DNS_T_ANY = 255,
  DNS_C_IN = 1,
  DNS_RC_OK = 0, DNS_RC_FORMERR = 1, DNS_RC_SERVFAIL = 2, DNS_RC_NXDOMAIN = 3, DNS_RC_NOTIMP = 4, DNS_RC_REFUSED = 5,
  DNS_RC_BADVERS = 16, /* extended: 0 in the header, 1 in the OPT record */
  DNS_T_SOA = 6,
  DNS_EDNS_SIZE = 1232,
};

struct dns_query {
  uint16_t id, flags;
  char name[DNS_NAME_TEXT];     /* lower case, no trailing dot, "" = root */
  char name_raw[DNS_NAME_TEXT]; /* the same with the client's letter case */
  uint16_t qtype, qclass;
  int edns;
  uint16_t udp_size;
  uint8_t edns_version;
};

struct dns_resp {
  uint8_t *buf;
  size_t cap, limit, len;
  int ancount, nscount, arcount;
  int ext_rcode; /* the rcode's bits above the header's four, for the OPT record */
  int truncated, ok;
};

/* 0, or -1 for a message that is not a query we can read. An rcode above
** 15 given to dns_resp_begin goes out in the OPT record (the response
** needs EDNS for it). */
int dns_parse_query(const uint8_t *msg, size_t len, dns_query *out);
/* Text ("a.b", "a.b.", "" or "." = root) to uncompressed wire form: labels
** of 1-63 bytes, 255 bytes in all. Length, or -1. */
int dns_encode_name(uint8_t *buf, size_t cap, const char *text);

void dns_resp_begin(dns_resp *r, uint8_t *buf, size_t cap, const dns_query *q, int rcode);
void dns_resp_set_limit(dns_resp *r, size_t limit);
int dns_resp_add(dns_resp *r, const char *owner, uint16_t type, uint32_t ttl, const uint8_t *rdata, size_t rdata_len);
/* A record of the authority section; every answer must be added before. */
int dns_resp_add_auth(dns_resp *r, const char *owner, uint16_t type, uint32_t ttl, const uint8_t *rdata,
                      size_t rdata_len);
int dns_resp_add_opt(dns_resp *r, uint16_t udp_size);
/* Length of the finished response; 0 when it could not be built. */
size_t dns_resp_finish(dns_resp *r);

#endif
