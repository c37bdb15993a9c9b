/* Shared pieces of the zone tests: keys, a chain oracle held in memory, and
** building operations. */
#ifndef LUMANET_TESTS_DNS_ZONE_SUPPORT_H
#define LUMANET_TESTS_DNS_ZONE_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dns/sp/crypto.h"
#include "dns/sp/op.h"
#include "dns/sp/state.h"
#include "dns/sp/view.h"
#include "dns/sp/wire.h"

using bytes = std::vector<uint8_t>;

struct test_key {
  uint8_t sec[32];
  uint8_t pub[33];
  uint8_t owner[20];
};

/* Key number k (1..): the secret is 32 bytes of k mixed, always valid. */
inline test_key make_key(int k) {
  test_key t;
  for (int i = 0; i < 32; i++) t.sec[i] = (uint8_t)(k * 37 + i * 11 + 1);
  t.sec[0] = 0x11;
  sp_pubkey(t.sec, t.pub);
  sp_hash160(t.pub, 33, t.owner);
  return t;
}

/* A chain in memory: owners by name (and when their tenure began), a tip,
** test-view block hashes. */
struct mem_chain {
  std::map<std::string, bytes> owners;
  int64_t tip = 100;
  int hash_unknown_below = -1; /* heights below answer -1 (no hash known) */
  std::map<std::string, int64_t> since; /* tenure starts; absent: unknown */
  int64_t fork_from = -1;               /* a reorganisation: blocks from here up are others */
  uint8_t fork_tag = 0;

  void own(const std::string &name, const uint8_t owner[20]) { owners[name] = bytes(owner, owner + 20); }
  sp_oracle oracle() {
    return sp_oracle{this,
                     [](void *c, const char *name, uint8_t out[20]) {
                       auto *m = (mem_chain *)c;
                       auto it = m->owners.find(name);
                       if (it == m->owners.end()) return 0;
                       memcpy(out, it->second.data(), 20);
                       return 1;
                     },
                     [](void *c, int64_t h, uint8_t out[32]) {
                       auto *m = (mem_chain *)c;
                       if (h > m->tip) return 0;
                       if (h < m->hash_unknown_below) return -1;
                       sp_view_test_hash(h, out);
                       if (m->fork_from >= 0 && h >= m->fork_from) out[0] ^= (uint8_t)(m->fork_tag | 1);
                       return 1;
                     },
                     [](void *c) { return ((mem_chain *)c)->tip; },
                     [](void *c, const char *name) -> int64_t {
                       auto *m = (mem_chain *)c;
                       auto it = m->since.find(name);
                       return it == m->since.end() ? -1 : it->second;
                     }};
  }
};

inline bytes anchor_hash(int64_t h) {
  bytes out(32);
  sp_view_test_hash(h, out.data());
  return out;
}

/* An operation signed by `signer`, anchored at h on the test chain. */
inline bytes make_op(int kind, const char *name, const bytes &key, const bytes &value, uint32_t h,
                     const test_key &signer, int cert_kind = 0, const bytes &cert = {}) {
  bytes buf(SP_OP_MAX);
  bytes ah = anchor_hash(h);
  long n = sp_state_op_build(kind, name, key.empty() ? nullptr : key.data(), key.size(),
                             value.empty() ? nullptr : value.data(), value.size(), h, ah.data(), signer.sec,
                             signer.pub, cert_kind, cert.empty() ? nullptr : cert.data(), cert.size(), buf.data(),
                             buf.size());
  if (n < 0) return {};
  buf.resize((size_t)n);
  return buf;
}

inline bytes str_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

#endif
