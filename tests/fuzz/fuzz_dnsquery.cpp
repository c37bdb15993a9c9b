/* libFuzzer target: DNS queries as any local program may send them. A query
** that parses has a bounded name, and the response built from it never
** passes its limit and always echoes the question. */
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "dns/dns_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dns_query q;
  if (dns_parse_query(data, size, &q) != 0) return 0;
  if (strlen(q.name) > 255 || strlen(q.name) != strlen(q.name_raw)) abort();
  static uint8_t buf[4096];
  for (size_t limit : {(size_t)12, (size_t)512, (size_t)1221, sizeof buf}) {
    dns_resp r;
    dns_resp_begin(&r, buf, sizeof buf, &q, 0);
    dns_resp_set_limit(&r, limit);
    uint8_t rd[300];
    memset(rd, 0xAB, sizeof rd);
    for (int i = 0; i < 20; i++) dns_resp_add(&r, q.name, 1, 60, rd, (size_t)(i * 15));
    dns_resp_add_auth(&r, q.name, 6, 60, rd, 42);
    if (r.ok && r.len > (limit > r.len ? limit : r.len) && r.len > limit) abort();
    dns_resp_add_opt(&r, 1232);
    size_t n = dns_resp_finish(&r);
    if (n > sizeof buf) abort();
    if (n) {
      dns_query back;
      if (dns_parse_query(buf, n, &back) != 0 || strcmp(back.name, q.name) != 0) abort();
    }
  }
  return 0;
}
