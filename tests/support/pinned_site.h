/* A pinned .luma site for tests of the web path: a generated chain indexed
** by the indexer, a name on it owned by a single-key identity, records
** signed with that owner's real key into a zone store, and self-signed
** origin certificates with their TLSA 3 1 1 pins. Used by the web proxy's
** and the service's end-to-end tests. */
#ifndef LUMANET_TESTS_PINNED_SITE_H
#define LUMANET_TESTS_PINNED_SITE_H

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "dns/dns_chain.h"
#include "dns/dns_state.h"
#include "names/gen/gen.h"
#include "names/gen/gen_real.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tls/dane.h"

/* A self-signed P-256 certificate; `expired` puts both dates in the past.
** Returns the hex SHA-256 of its SubjectPublicKeyInfo (the 3 1 1 pin). */
inline std::string make_cert(const std::string &crt, const std::string &key, bool expired) {
  EVP_PKEY *k = EVP_EC_gen("P-256");
  X509 *x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), expired ? -3 * 86400 : 0);
  X509_gmtime_adj(X509_getm_notAfter(x), expired ? -2 * 86400 : 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, (const unsigned char *)"origin", -1, -1,
                             0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  FILE *f = fopen(crt.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  uint8_t h[32];
  dane_spki_sha256(x, h);
  X509_free(x);
  EVP_PKEY_free(k);
  return to_hex(h, 32);
}

/* Writes the generator's chain for (seed, txs) as DIR/NNNNNN.blk; the files in height order. */
inline std::vector<std::string> gen_blocks(const std::string &dir, uint64_t seed, uint64_t txs) {
  std::filesystem::create_directories(dir);
  struct ctx_t {
    std::string dir;
    std::vector<std::string> files;
  } c{dir, {}};
  sm_chain_opts opts;
  sm_generate_chain(
      seed, txs, opts,
      [](void *p, int64_t height, const uint8_t *raw, size_t len) {
        auto *c = (ctx_t *)p;
        char n[32];
        snprintf(n, sizeof n, "/%06lld.blk", (long long)height);
        std::ofstream(c->dir + n, std::ios::binary).write((const char *)raw, (std::streamsize)len);
        c->files.push_back(c->dir + n);
        return 1;
      },
      &c, nullptr);
  return c.files;
}

/* The chain indexed into a database, and a name on it that one of the
** generator's single-key identities owns at the tip (with the key), plus a
** name whose lease has lapsed. */
struct site_chain {
  std::string db;
  std::string name, lapsed;
  int key = -1;
  /* A second name a single-key identity owns at the tip, whose lease the
  ** chain's clock (it starts in 2023) says runs but the wall clock says
  ** ended: what a node whose chain stalled would see. */
  std::string stale;
  int stale_key = -1;
  sm_real_ids ids;
  std::string error; /* why the chain could not be made, empty when it was */
};

/* Generates (seed, txs) under dir/chain and indexes it into db. */
inline site_chain make_site_chain(const std::string &dir, const std::string &db, uint64_t seed, uint64_t txs) {
  site_chain s;
  s.db = db;
  sm_real_ids_init(&s.ids);
  std::vector<std::string> files = gen_blocks(dir + "/chain", seed, txs);
  std::string cmd = bin_path("indexer/lumanet-indexer") + " index " + db + " 0";
  for (auto &f : files) cmd += " " + f;
  run_result r = run_cmd(cmd);
  if (r.status != 0) {
    s.error = "index: " + r.err;
    return s;
  }
  char err[192];
  dns_chain *chain = dns_chain_open(db.c_str(), err, sizeof err);
  if (!chain) {
    s.error = err;
    return s;
  }
  sp_oracle o;
  dns_chain_oracle(&o, chain);
  sqlite3 *h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *q = nullptr;
  sqlite3_prepare_v2(h, "SELECT name FROM names ORDER BY name", -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) {
    std::string n = (const char *)sqlite3_column_text(q, 0);
    uint8_t owner[20];
    if (o.owner(o.ctx, n.c_str(), owner) != 1) {
      if (s.lapsed.empty()) s.lapsed = n;
      continue;
    }
    for (int k = 0; k < 16; k++) {
      if (sm_identity_type(k) != 0 || memcmp(s.ids.hash160[k], owner, 20) != 0) continue;
      if (s.key < 0) s.key = k, s.name = n;
      else if (s.stale_key < 0 && n != s.name) s.stale_key = k, s.stale = n;
      break;
    }
  }
  sqlite3_finalize(q);
  sqlite3_close(h);
  dns_chain_close(chain);
  if (s.key < 0) s.error = "no name owned by a single-key identity at the tip";
  /* The generated chain's clock starts in 2023; the proxy also holds a lease
  ** against the wall clock, so the owned name's lease runs a year past today
  ** (as on a chain that is current). The lapsed name stays lapsed. */
  if (s.key >= 0 && sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    std::string sql = "UPDATE names SET lease_expiry=max(lease_expiry, CAST(strftime('%s','now') AS INTEGER)+31536000)"
                      " WHERE name='" + s.name + "'";
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) s.error = sqlite3_errmsg(h);
    sqlite3_close(h);
  }
  return s;
}

/* One record under the owned name (or under `name`, signed with key
** number `key`), signed with its owner's key into the zone store; "" when
** admitted, else why not. */
inline std::string site_publish(const site_chain &s, sp_state *st, const char *owner, const char *type,
                                const std::string &text, const std::string &name = "", int key = -1) {
  const std::string &n = name.empty() ? s.name : name;
  int k = key < 0 ? s.key : key;
  zone_rec rec;
  if (zone_build_rec(owner, type, 300, text.c_str(), &rec) != 0) return "bad record " + text;
  char err[192];
  dns_chain *chain = dns_chain_open(s.db.c_str(), err, sizeof err);
  if (!chain) return err;
  sp_oracle o;
  dns_chain_oracle(&o, chain);
  int ok = dns_state_put(st, &o, n.c_str(), &rec, s.ids.seckey[k], s.ids.pubkey[k], 0, nullptr, 0, err, sizeof err);
  dns_chain_close(chain);
  return ok == 1 ? "" : std::string(err);
}

#endif
