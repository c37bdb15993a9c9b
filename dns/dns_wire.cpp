/*
** DNS message codec: query reading with bounded pointer chasing, name
** encoding, and response assembly under a size limit.
*/
#include "dns/dns_wire.h"

#include <cctype>
#include <cstring>

namespace {

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

/* Reads the name at *pos; *pos ends after it (or two bytes after the first
** pointer). Text is dotted; a label holding '.' or a zero byte would make
** the text ambiguous, so such a name is refused. 1, or 0. */
int read_name(const uint8_t *m, size_t len, size_t *pos, char *lower, char *raw) {
  // wire is the encoded length and starts at 1 for the closing zero byte; o is the length of the
  // text. On failure *pos is left unchanged.
  size_t p = *pos, end = 0, wire = 1, o = 0;
  int ptrs = 0, jumped = 0;
  for (;;) {
    if (p >= len) return 0;
    uint8_t n = m[p];
    if (n >= 0xC0) {
      // The cap on pointers is what ends a loop of pointers that lead to each other.
      if (p + 1 >= len || ++ptrs > DNS_PTR_MAX) return 0;
      // The low 14 bits are an offset from the start of the message: C0 0C leads to byte 12, just
      // after the header.
      size_t to = (size_t)(n & 0x3F) << 8 | m[p + 1];
      if (to >= len) return 0;
      // Only the first pointer fixes where the caller goes on; later ones lie elsewhere in the
      // message.
      if (!jumped) end = p + 2;
      jumped = 1;
      p = to;
      continue;
    }
    // Lengths from 0x40 to 0xBF are neither plain labels nor pointers.
    if (n >= 64) return 0;
    p++;
    if (n == 0) break;
    wire += n + 1u;
    // A name may take 255 bytes on the wire. The count runs across pointers, so compression cannot
    // make the text longer than that.
    if (wire >= 256 || p + n > len) return 0;
    if (o) {
      lower[o] = raw[o] = '.';
      o++;
    }
    for (size_t i = 0; i < n; i++) {
      uint8_t c = m[p + i];
      if (c == 0 || c == '.') return 0;
      raw[o] = (char)c;
      lower[o] = (char)tolower(c);
      o++;
    }
    p += n;
  }
  lower[o] = raw[o] = 0;
  *pos = jumped ? end : p;
  return 1;
}

int skip_name(const uint8_t *m, size_t len, size_t *pos) {
  char a[DNS_NAME_TEXT], b[DNS_NAME_TEXT];
  return read_name(m, len, pos, a, b);
}

}  // namespace

int dns_parse_query(const uint8_t *m, size_t len, dns_query *q) {
  if (!m || len < DNS_HDR) return -1;
  memset(q, 0, sizeof *q);
  q->id = be16(m);
  q->flags = be16(m + 2);
  unsigned qd = be16(m + 4), an = be16(m + 6), ns = be16(m + 8), ar = be16(m + 10);
  // -1 is kept for a message whose header or first question cannot be read, as there is then
  // nothing to answer.
  if (qd == 0) return -1;
  size_t p = DNS_HDR;
  if (!read_name(m, len, &p, q->name, q->name_raw) || p + 4 > len) return -1;
  q->qtype = be16(m + p);
  q->qclass = be16(m + p + 2);
  p += 4;
  /* From here on a fault only ends the walk: the question is what counts. */
  for (unsigned i = 1; i < qd; i++)
    if (!skip_name(m, len, &p) || (p += 4) > len) return 0;
  for (unsigned i = 0; i < an + ns; i++) {
    // Ten fixed bytes follow a record's name: type, class, TTL and the RDATA length, which is at
    // offset 8.
    if (!skip_name(m, len, &p) || p + 10 > len) return 0;
    p += 10 + be16(m + p + 8);
    if (p > len) return 0;
  }
  for (unsigned i = 0; i < ar; i++) {
    if (!skip_name(m, len, &p) || p + 10 > len) return 0;
    if (be16(m + p) == DNS_T_OPT) {
      q->edns = 1;
      // OPT reuses the class field for the sender's UDP size and the second TTL byte for the EDNS
      // version. If there are several, the last one wins.
      q->udp_size = be16(m + p + 2);
      q->edns_version = m[p + 5];
    }
    p += 10 + be16(m + p + 8);
    if (p > len) return 0;
  }
  return 0;
}

int dns_encode_name(uint8_t *buf, size_t cap, const char *text) {
  if (!buf || !text) return -1;
  size_t len = strlen(text);
  if (len == 1 && text[0] == '.') len = 0;
  else if (len && text[len - 1] == '.') len--;
  size_t n = 0, start = 0;
  if (len) {
    for (size_t i = 0; i <= len; i++) {
      if (i < len && text[i] != '.') continue;
      size_t part = i - start;
      // An empty part catches "a..b". The extra 1 in both sums reserves the closing zero byte.
      if (part == 0 || part > 63 || n + 1 + part + 1 > 255 || n + 1 + part + 1 > cap) return -1;
      buf[n++] = (uint8_t)part;
      memcpy(buf + n, text + start, part);
      n += part;
      start = i + 1;
    }
  }
  if (n + 1 > cap) return -1;
  buf[n++] = 0;
  return (int)n;
}

void dns_resp_begin(dns_resp *r, uint8_t *buf, size_t cap, const dns_query *q, int rcode) {
  memset(r, 0, sizeof *r);
  r->buf = buf;
  r->cap = r->limit = cap;
  // The header holds four bits of the code and OPT the rest: 16 puts 1 here and 0 in the header.
  r->ext_rcode = (rcode >> 4) & 0xFF;
  if (!buf || cap < DNS_HDR) return;
  put16(buf, q->id);
  // Keeps the query's opcode and recursion-desired bit and sets the response and authoritative
  // bits: flags 0x0120 with code 3 give 0x8503.
  put16(buf + 2, (uint16_t)((q->flags & 0x7900) | 0x8400 | (rcode & 0xF)));
  put16(buf + 4, 1);
  memset(buf + 6, 0, 6);
  // Uses the name as it was sent, so the asker gets its own letter case back.
  int n = dns_encode_name(buf + DNS_HDR, cap - DNS_HDR, q->name_raw);
  if (n < 0 || DNS_HDR + (size_t)n + 4 > cap) return;
  size_t p = DNS_HDR + (size_t)n;
  put16(buf + p, q->qtype);
  put16(buf + p + 2, q->qclass);
  r->len = p + 4;
  // Until the question is in place ok stays 0, which makes the add calls fail and dns_resp_finish
  // return 0.
  r->ok = 1;
}

void dns_resp_set_limit(dns_resp *r, size_t limit) {
  // The limit cannot cut off what is already written, nor go beyond the buffer.
  if (limit < r->len) limit = r->len;
  r->limit = limit < r->cap ? limit : r->cap;
}

static int add_rr(dns_resp *r, int *count, const char *owner, uint16_t type, uint32_t ttl, const uint8_t *rdata,
                  size_t rdata_len) {
  // After one record did not fit, later ones are refused too, even if they are small enough.
  if (!r->ok || r->truncated || rdata_len > 0xFFFF) return -1;
  uint8_t name[256];
  int n = dns_encode_name(name, sizeof name, owner);
  if (n < 0) {
    r->ok = 0;
    return -1;
  }
  if (r->len + (size_t)n + 10 + rdata_len > r->limit) {
    r->truncated = 1;
    return -1;
  }
  uint8_t *p = r->buf + r->len;
  memcpy(p, name, (size_t)n);
  p += n;
  put16(p, type);
  put16(p + 2, DNS_C_IN);
  p[4] = (uint8_t)(ttl >> 24), p[5] = (uint8_t)(ttl >> 16), p[6] = (uint8_t)(ttl >> 8), p[7] = (uint8_t)ttl;
  put16(p + 8, (uint16_t)rdata_len);
  if (rdata_len) memcpy(p + 10, rdata, rdata_len);
  r->len += (size_t)n + 10 + rdata_len;
  ++*count;
  return 0;
}

int dns_resp_add(dns_resp *r, const char *owner, uint16_t type, uint32_t ttl, const uint8_t *rdata, size_t rdata_len) {
  return add_rr(r, &r->ancount, owner, type, ttl, rdata, rdata_len);
}

int dns_resp_add_auth(dns_resp *r, const char *owner, uint16_t type, uint32_t ttl, const uint8_t *rdata,
                      size_t rdata_len) {
  // Records are appended in call order and sections are told apart by their counts alone, so
  // answers must come first, then authority, then OPT.
  return add_rr(r, &r->nscount, owner, type, ttl, rdata, rdata_len);
}

int dns_resp_add_opt(dns_resp *r, uint16_t udp_size) {
  // Tests the buffer size, not the limit, and ignores truncated, so a cut response can still carry
  // its OPT.
  if (!r->ok || r->len + 11 > r->cap) return -1;
  uint8_t *p = r->buf + r->len;
  p[0] = 0;
  put16(p + 1, DNS_T_OPT);
  put16(p + 3, udp_size);
  memset(p + 5, 0, 6);
  p[5] = (uint8_t)r->ext_rcode; /* version 0, no flags */
  r->len += 11;
  r->arcount++;
  return 0;
}

size_t dns_resp_finish(dns_resp *r) {
  if (!r->ok) return 0;
  // The counts reach the header only here, so the buffer is not a complete message before this
  // call.
  put16(r->buf + 6, (uint16_t)r->ancount);
  put16(r->buf + 8, (uint16_t)r->nscount);
  put16(r->buf + 10, (uint16_t)r->arcount);
  if (r->truncated) r->buf[2] |= 0x02;
  return r->len;
}
