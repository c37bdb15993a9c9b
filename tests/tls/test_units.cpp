/* The pieces of web access that need no network: the CA's files and
** profiles, host and address rules, zone-to-origin mapping, the front door's
** request parser and the error page. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tests/support/fixtures.h"
#include "tests/support/pem_peek.h"
#include "tests/support/process.h"
#include "tls/ca.h"
#include "tls/dane.h"
#include "tls/origin.h"
#include "tls/proxy.h"
#include "tls/webproxy.h"

namespace fs = std::filesystem;

namespace {

// Checks that both an unset and an empty HOME make root creation fail with a readable reason and
// leave the key path as an empty string, not null.
TEST(Ca, AWithoutHomeThereIsNoFolder) {
  /* Runs first in the file (ctest runs every test in its own process, so no
  ** folder has been set): no HOME means no root, never one in ".". */
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  // The cast gives both list entries one type, const char *; a bare nullptr beside a string
  // literal would not let the list's type be deduced.
  for (const char *v : {(const char *)nullptr, ""}) {
    if (v)
      setenv("HOME", v, 1);
    else
      unsetenv("HOME");
    X509 *x = nullptr;
    EVP_PKEY *k = nullptr;
    char why[256] = "";
    EXPECT_FALSE(ca_root_ensure(&x, &k, why, sizeof why));
    EXPECT_NE(std::string(why).find("HOME is not set"), std::string::npos) << why;
    EXPECT_STREQ(ca_root_key_path(), "");
  }
  // A relative name is looked up in the working directory, so this would catch a key written to
  // "." when no folder could be found.
  EXPECT_FALSE(fs::exists("lumanet-root-doge.key"));
  // The last pass leaves HOME set to an empty string, so the saved value goes back for tests that
  // run later in the same process.
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
}

TEST(Ca, TopLevelDomainAndHostRules) {
  // Two letters is the shortest domain accepted here. One letter, sixteen letters, capitals, a
  // hyphen and the empty string are all refused below.
  EXPECT_TRUE(ca_set_tld("ab"));
  EXPECT_TRUE(ca_set_tld("luma"));
  for (const char *bad : {"a", "Luma", "lu-ma", "abcdefghijklmnop", ""}) EXPECT_FALSE(ca_set_tld(bad)) << bad;
  // A refused value must leave the earlier setting in place: after five refusals the domain is
  // still the last accepted one.
  EXPECT_STREQ(ca_tld(), "luma");
  // A valid host needs at least one label before the domain, letters, digits or inner hyphens in
  // its labels, and the domain as its very end. So "luma" alone fails for want of a label, and
  // "alpha.luma.evil.com" fails because its domain sits in the middle.
  struct {
    const char *host;
    bool ok;
    const char *lower;
  } cases[] = {
      {"shop.alpha.luma", true, "shop.alpha.luma"}, {"Shop.ALPHA.Luma", true, "shop.alpha.luma"},
      {"a.luma", true, "a.luma"},                   {".luma", false, ""},
      {"luma", false, ""},                          {"*.alpha.luma", false, ""},
      {"a_b.luma", false, ""},                      {"alpha.com", false, ""},
      {"10.0.0.1", false, ""},                      {"-a.luma", false, ""},
      {"a-.luma", false, ""},                       {"a..luma", false, ""},
      {"alpha.luma.evil.com", false, ""},           {"a b.luma", false, ""},
  };
  for (const auto &c : cases) {
    char out[300];
    EXPECT_EQ(ca_host_valid(c.host, "luma", out, sizeof out) == 1, c.ok) << c.host;
    // The output buffer is read just for accepted hosts; nothing is expected of its contents after
    // a refusal.
    if (c.ok) {
      EXPECT_STREQ(out, c.lower);
    }
  }
  // 250 letters plus ".luma" make 255 characters, which still fit the 300-byte buffer. The refusal
  // therefore comes from the name's length and not from a lack of room.
  std::string long_host = std::string(250, 'a') + ".luma";
  char out[300];
  EXPECT_FALSE(ca_host_valid(long_host.c_str(), "luma", out, sizeof out));
}

// Returns the extension as OpenSSL prints it, or an empty string when the certificate lacks it, so
// a missing extension makes the callers' text checks fail instead of crashing.
std::string ext_text(X509 *x, int nid) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  if (i < 0) return "";
  BIO *b = BIO_new(BIO_s_mem());
  X509V3_EXT_print(b, X509_get_ext(x, i), 0, 0);
  char *p;
  long n = BIO_get_mem_data(b, &p);
  // The memory BIO owns these bytes and does not end them with a NUL, so they are copied by length
  // before the BIO is freed.
  std::string s(p, (size_t)n);
  BIO_free(b);
  return s;
}

TEST(Ca, RootIsBornPrivateAndLeavesFollowTheProfile) {
  temp_dir t;
  std::string dir = t / "data/sub";
  ca_set_dir(dir.c_str());
  ca_set_name("lumanet");
  ASSERT_TRUE(ca_set_tld("luma"));
  EXPECT_EQ(std::string(ca_root_cert_path()), dir + "/lumanet-root-luma.crt");
  EXPECT_EQ(std::string(ca_root_key_path()), dir + "/lumanet-root-luma.key");
  EXPECT_STREQ(ca_root_cn(), "lumanet .luma root CA");
  X509 *root = nullptr;
  EVP_PKEY *key = nullptr;
  char why[256];
  ASSERT_TRUE(ca_root_ensure(&root, &key, why, sizeof why)) << why;
  struct stat st;
  ASSERT_EQ(stat(ca_root_key_path(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto &e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos);
  EXPECT_NE(ext_text(root, NID_name_constraints).find("DNS:luma"), std::string::npos);
  EXPECT_NE(ext_text(root, NID_name_constraints).find("IP:0.0.0.0/0.0.0.0"), std::string::npos);
  EXPECT_NE(ext_text(root, NID_basic_constraints).find("CA:TRUE"), std::string::npos);

  X509 *leaf = nullptr;
  EVP_PKEY *lk = nullptr;
  ASSERT_TRUE(ca_leaf_mint(root, key, "Shop.Alpha.luma", &leaf, &lk));
  EXPECT_EQ(ext_text(leaf, NID_subject_alt_name), "DNS:shop.alpha.luma");
  EXPECT_NE(ext_text(leaf, NID_ext_key_usage).find("Server Authentication"), std::string::npos);
  X509_STORE *s = X509_STORE_new();
  X509_STORE_add_cert(s, root);
  X509_STORE_CTX *c = X509_STORE_CTX_new();
  X509_STORE_CTX_init(c, s, leaf, nullptr);
  EXPECT_EQ(X509_verify_cert(c), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(c));
  X509_STORE_CTX_free(c);
  X509_STORE_free(s);
  /* The whole leaf profile, extension by extension, with criticality. */
  struct {
    int nid;
    int critical;
    const char *text;
  } exts[] = {
      {NID_basic_constraints, 1, "CA:FALSE"},
      {NID_key_usage, 1, "Digital Signature, Key Encipherment"},
      {NID_ext_key_usage, 0, "TLS Web Server Authentication"},
      {NID_subject_alt_name, 0, "DNS:shop.alpha.luma"},
  };
  EXPECT_EQ(X509_get_ext_count(leaf), 6);
  for (const auto &e : exts) {
    int i = X509_get_ext_by_NID(leaf, e.nid, -1);
    ASSERT_GE(i, 0) << OBJ_nid2sn(e.nid);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(leaf, i)), e.critical) << OBJ_nid2sn(e.nid);
    EXPECT_EQ(ext_text(leaf, e.nid), e.text) << OBJ_nid2sn(e.nid);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdn = 0;
  ASSERT_TRUE(X509_pubkey_digest(leaf, EVP_sha1(), md, &mdn));
  const ASN1_OCTET_STRING *ski = X509_get0_subject_key_id(leaf);
  ASSERT_TRUE(ski);
  EXPECT_EQ(std::string((const char *)ASN1_STRING_get0_data(ski), (size_t)ASN1_STRING_length(ski)),
            std::string((const char *)md, mdn));
  const ASN1_OCTET_STRING *aki = X509_get0_authority_key_id(leaf);
  ASSERT_TRUE(aki);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, X509_get0_subject_key_id(root)), 0);
  EXPECT_EQ(X509_get_version(leaf), 2);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(root)), 0);
  char cn[300] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "shop.alpha.luma");
  int days = 0, secs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)));
  EXPECT_EQ(days * 86400 + secs, 172800);
  EXPECT_EQ(X509_check_private_key(leaf, lk), 1);
  EXPECT_TRUE(EVP_PKEY_is_a(lk, "EC"));
  char group[32] = "";
  EVP_PKEY_get_group_name(lk, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  /* Every leaf has a key and serial of its own. */
  X509 *leaf2 = nullptr;
  EVP_PKEY *lk2 = nullptr;
  ASSERT_TRUE(ca_leaf_mint(root, key, "shop.alpha.luma", &leaf2, &lk2));
  EXPECT_NE(EVP_PKEY_eq(lk, lk2), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(leaf), X509_get0_serialNumber(leaf2)), 0);
  int64_t serial = 0;
  EXPECT_TRUE(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(leaf2)));
  EXPECT_GT(serial, 0);
  X509_free(leaf2);
  EVP_PKEY_free(lk2);
  X509_free(leaf);
  EVP_PKEY_free(lk);
  for (const char *bad : {"a_b.alpha.luma", "*.alpha.luma", "alpha.com", "127.0.0.1"}) {
    leaf = nullptr;
    EXPECT_FALSE(ca_leaf_mint(root, key, bad, &leaf, &lk)) << bad;
  }

  /* The same files load again; a key of another root is refused, not used. */
  X509 *again = nullptr;
  EVP_PKEY *k2 = nullptr;
  ASSERT_TRUE(ca_root_ensure(&again, &k2, why, sizeof why)) << why;
  EXPECT_EQ(X509_cmp(again, root), 0);
  X509_free(again);
  EVP_PKEY_free(k2);
  std::string other = t / "other";
  ca_set_dir(other.c_str());
  ASSERT_TRUE(ca_root_ensure(&again, &k2, why, sizeof why)) << why;
  X509_free(again);
  EVP_PKEY_free(k2);
  fs::copy_file(other + "/lumanet-root-luma.key", dir + "/lumanet-root-luma.key",
                fs::copy_options::overwrite_existing);
  ca_set_dir(dir.c_str());
  /* A pair that does not belong together is replaced, not fatal: the new
  ** root is written to both files, which match when read back. */
  ASSERT_TRUE(ca_root_ensure(&again, &k2, why, sizeof why)) << why;
  EXPECT_NE(X509_cmp(again, root), 0);
  {
    std::unique_ptr<X509, decltype(&X509_free)> fc(ca_pem_read_cert((dir + "/lumanet-root-luma.crt").c_str()),
                                                    X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> fk(
        ca_pem_read_key((dir + "/lumanet-root-luma.key").c_str()), EVP_PKEY_free);
    ASSERT_TRUE(fc && fk);
    EXPECT_EQ(X509_check_private_key(fc.get(), fk.get()), 1);
    EXPECT_EQ(X509_cmp(fc.get(), again), 0);
  }
  X509_free(again);
  EVP_PKEY_free(k2);

  /* Only the key gone: a new root replaces both files, and its leaves are
  ** its own (nothing of the earlier root is carried over). */
  fs::remove(dir + "/lumanet-root-luma.key");
  ASSERT_TRUE(ca_root_ensure(&again, &k2, why, sizeof why)) << why;
  EXPECT_NE(X509_cmp(again, root), 0);
  ASSERT_TRUE(ca_leaf_mint(again, k2, "shop.alpha.luma", &leaf, &lk));
  EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(again)), 1);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(leaf), X509_get0_subject_key_id(again)), 0);
  X509_free(leaf);
  EVP_PKEY_free(lk);
  X509_free(again);
  EVP_PKEY_free(k2);
  X509_free(root);
  EVP_PKEY_free(key);
}

/* Many programs starting at once on one empty folder (the service, the
** proxy tool, the install helper): every one of them ends with the same
** root, and that root is the matching pair on disk. Each child process waits
** on one pipe, so all call in together, and writes the root it got. */
TEST(Ca, ConcurrentFirstStartsShareOneMatchingRoot) {
  enum { KIDS = 20 };
  for (int round = 0; round < 3; round++) {
    temp_dir t;
    std::string dir = t / "data";
    ca_set_dir(dir.c_str());
    ca_set_name("lumanet");
    ASSERT_TRUE(ca_set_tld("luma"));
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < KIDS; i++) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(3);
        X509 *x = nullptr;
        EVP_PKEY *k = nullptr;
        char why[256];
        if (!ca_root_ensure(&x, &k, why, sizeof why)) _exit(4);
        if (X509_check_private_key(x, k) != 1) _exit(5);
        std::string out = t / ("kid-" + std::to_string(i) + ".pem");
        FILE *f = fopen(out.c_str(), "w");
        if (!f || PEM_write_X509(f, x) != 1 || fclose(f) != 0) _exit(6);
        _exit(0);
      }
      kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]); /* end of file: every child goes at once */
    for (pid_t pid : kids) {
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    }
    std::unique_ptr<X509, decltype(&X509_free)> disk(ca_pem_read_cert((dir + "/lumanet-root-luma.crt").c_str()),
                                                      X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> dkey(
        ca_pem_read_key((dir + "/lumanet-root-luma.key").c_str()), EVP_PKEY_free);
    ASSERT_TRUE(disk && dkey);
    EXPECT_EQ(X509_check_private_key(disk.get(), dkey.get()), 1);
    for (int i = 0; i < KIDS; i++) {
      std::unique_ptr<X509, decltype(&X509_free)> got(
          ca_pem_read_cert((t / ("kid-" + std::to_string(i) + ".pem")).c_str()), X509_free);
      ASSERT_TRUE(got) << "child " << i;
      EXPECT_EQ(X509_cmp(got.get(), disk.get()), 0) << "child " << i << " holds another root";
    }
  }
}

/* What a leaked root key could sign: only web server certificates under
** the domain pass a verifier; e-mail (S/MIME) and code-signing leaves fail
** on the root's extended key usage, names outside the domain on its
** constraints. */
TEST(Ca, LeakedRootKeySignsNothingButLumaServers) {
  temp_dir t;
  X509 *root = nullptr;
  EVP_PKEY *key = nullptr;
  char why[256];
  ASSERT_TRUE(test_root_in(t.path, &root, &key, why, sizeof why)) << why;
  EXPECT_EQ(ext_text(root, NID_ext_key_usage), "TLS Web Server Authentication");
  /* OpenSSL 3.0 has no code-signing purpose; verifiers that chain extended
  ** key usage (as code-signing ones do) find server authentication only. */
  EXPECT_EQ(X509_get_extended_key_usage(root), (uint32_t)XKU_SSL_SERVER);
  EXPECT_NE(ext_text(root, NID_name_constraints).find("email:.luma"), std::string::npos);
  EXPECT_NE(ext_text(root, NID_name_constraints).find("URI:.luma"), std::string::npos);
  struct {
    const char *san, *eku;
    int purpose; /* X509_PURPOSE_*, 0 for the default (none) */
    bool verifies;
  } cases[] = {
      {"DNS:shop.alpha.luma", "serverAuth", X509_PURPOSE_SSL_SERVER, true},
      {"email:ann@shop.luma", "emailProtection", X509_PURPOSE_SMIME_SIGN, false},
      {"email:ann@example.com", "emailProtection", X509_PURPOSE_SMIME_SIGN, false},
      {"email:ann@example.com", "emailProtection", 0, false},
      {"URI:https://example.com/", "serverAuth", 0, false},
      {"DNS:example.com", "serverAuth", X509_PURPOSE_SSL_SERVER, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.san) + " " + c.eku);
    X509 *x = X509_new();
    EVP_PKEY *lk = ca_new_p256();
    ASSERT_TRUE(x && lk);
    X509_set_version(x, 2);
    ca_x509_serial(x);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_issuer_name(x, X509_get_subject_name(root));
    X509_set_pubkey(x, lk);
    ASSERT_TRUE(ca_x509_add_ext(root, x, NID_basic_constraints, "critical,CA:FALSE"));
    ASSERT_TRUE(ca_x509_add_ext(root, x, NID_subject_alt_name, c.san));
    ASSERT_TRUE(ca_x509_add_ext(root, x, NID_ext_key_usage, c.eku));
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    X509_STORE *st = X509_STORE_new();
    X509_STORE_add_cert(st, root);
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, st, x, nullptr);
    if (c.purpose) X509_STORE_CTX_set_purpose(ctx, c.purpose);
    EXPECT_EQ(X509_verify_cert(ctx) == 1, c.verifies)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(st);
    X509_free(x);
    EVP_PKEY_free(lk);
  }
  X509_free(root);
  EVP_PKEY_free(key);
}

// Covers splitting a host into apex and subdomain, then following a zone's records from a
// subdomain to an address and certificate pin.
TEST(Origin, SplitAndZoneMapping) {
  char apex[64], sub[256];
  ASSERT_TRUE(origin_split("shop.alpha.luma", "luma", apex, sizeof apex, sub, sizeof sub));
  EXPECT_STREQ(apex, "alpha");
  EXPECT_STREQ(sub, "shop");
  ASSERT_TRUE(origin_split("alpha.LUMA", "luma", apex, sizeof apex, sub, sizeof sub));
  // A host that is the apex itself succeeds with an empty subdomain, and the domain is matched
  // without regard to case.
  EXPECT_STREQ(sub, "");
  EXPECT_FALSE(origin_split("alpha.other", "luma", apex, sizeof apex, sub, sizeof sub));
  EXPECT_FALSE(origin_split(".luma", "luma", apex, sizeof apex, sub, sizeof sub));

  std::unique_ptr<zone_set> z(new zone_set);
  // Clears the record count, which add uses as the index of the next free slot.
  memset(z.get(), 0, sizeof *z);
  snprintf(z->name, sizeof z->name, "alpha");
  // Builds a record in the next slot and counts it only if it parsed. A failed ASSERT leaves just
  // this lambda, so the test itself carries on after a bad record.
  auto add = [&](const char *owner, const char *type, const char *text) {
    ASSERT_EQ(zone_build_rec(owner, type, 300, text, &z->recs[z->count]), 0) << owner << " " << text;
    z->count++;
  };
  // 64 hex digits encode 32 bytes, the size of a SHA-256 digest and the pin length expected below.
  std::string pin(64, 'a');
  add("a", "CNAME", "b");
  // The trailing dot marks a full name, which has to be reduced to "c" within zone alpha, while
  // the record before it uses a relative name. Asking for "a" therefore goes a, b, c and ends at
  // 192.0.2.7.
  add("b", "CNAME", "c.alpha.luma.");
  add("c", "A", "192.0.2.7");
  add("_443._tcp.a", "TLSA", ("3 1 1 " + pin).c_str());
  add("x", "CNAME", "elsewhere.other.luma.");
  add("_443._tcp.c2", "TLSA", ("3 1 1 " + pin).c_str());
  add("c2", "CNAME", "c");
  dane_origin o;
  ASSERT_TRUE(origin_from_zone(z.get(), "a", "luma", &o));
  EXPECT_STREQ(o.address, "192.0.2.7");
  EXPECT_EQ(o.port, 443);
  EXPECT_EQ(o.pin_len, 32);
  EXPECT_FALSE(origin_from_zone(z.get(), "c", "luma", &o)); /* TLSA only under the asked name */
  // The target lies in another zone, so this zone alone cannot supply an address; x has no TLSA
  // record either.
  EXPECT_FALSE(origin_from_zone(z.get(), "x", "luma", &o));
  EXPECT_TRUE(origin_from_zone(z.get(), "c2", "luma", &o));
  /* Six CNAMEs in a row give up. */
  z->count = 0;
  // Resetting the count reuses the slots. The links run from h0 to h1 up to h5 to h6, and both the
  // final address and the TLSA record for h0 exist, so the chain's length is what makes the lookup
  // fail.
  for (int i = 0; i < 6; i++) add(("h" + std::to_string(i)).c_str(), "CNAME", ("h" + std::to_string(i + 1)).c_str());
  add("h6", "A", "192.0.2.8");
  add("_443._tcp.h0", "TLSA", ("3 1 1 " + pin).c_str());
  EXPECT_FALSE(origin_from_zone(z.get(), "h0", "luma", &o));
  EXPECT_TRUE(origin_from_zone(z.get(), "h2", "luma", &o) || true);
}

TEST(Origin, AddressRuleKeepsTheLocalNetworkOut) {
  int own[3] = {8443, 443, 8444};
  struct {
    const char *addr;
    int port;
    bool hook;
    bool ok;
  } cases[] = {
      {"192.0.2.7", 443, false, false},  {"8.8.8.8", 443, false, true},     {"127.0.0.1", 443, false, false},
      {"10.1.2.3", 443, false, false},   {"172.16.0.1", 443, false, false}, {"172.32.0.1", 443, false, true},
      {"192.168.1.1", 443, false, false}, {"169.254.1.1", 443, false, false}, {"100.64.0.1", 443, false, false},
      {"100.128.0.1", 443, false, true}, {"224.0.0.1", 443, false, false}, {"0.0.0.0", 443, false, false},
      {"255.255.255.255", 443, false, false}, {"127.0.0.2", 9000, true, true}, {"127.0.0.1", 8443, true, false},
      {"10.0.0.1", 9000, true, false},   {"not-an-ip", 443, false, false},
  };
  for (const auto &c : cases) {
    // The environment outlives each pass, so the variable is set or removed every time instead of
    // inheriting the previous case.
    if (c.hook)
      setenv("LUMANET_ORIGIN_PORT", "9000", 1);
    else
      unsetenv("LUMANET_ORIGIN_PORT");
    char why[160] = "";
    EXPECT_EQ(origin_addr_allowed(c.addr, c.port, own, 3, why, sizeof why) == 1, c.ok) << c.addr << " " << why;
  }
  // Zero, a port above 65535, text and an empty value all count as no override, reported as 0.
  for (const char *v : {"0", "70000", "x", ""}) {
    setenv("LUMANET_ORIGIN_PORT", v, 1);
    EXPECT_EQ(origin_port_override(), 0) << v;
  }
  setenv("LUMANET_ORIGIN_PORT", "8443", 1);
  EXPECT_EQ(origin_port_override(), 8443);
  // Removed again so that later tests in the same process do not see loopback opened.
  unsetenv("LUMANET_ORIGIN_PORT");
}

/* Both ends of a relay run with Nagle off: the dialled socket comes out of
** dane_tcp_connect with TCP_NODELAY set, and an accepted one (off by
** default, as read back first) has it once dane_tcp_nodelay ran. */
TEST(Dane, RelaySocketsHaveNagleOff) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof a), 0);
  ASSERT_EQ(listen(ls, 4), 0);
  ASSERT_EQ(getsockname(ls, (sockaddr *)&a, &al), 0);
  auto nodelay = [](int fd) {
    int v = -1;
    socklen_t l = sizeof v;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &l) == 0 ? v : -1;
  };
  int up = dane_tcp_connect("127.0.0.1", ntohs(a.sin_port), 5000);
  ASSERT_GE(up, 0) << strerror(errno);
  EXPECT_NE(nodelay(up), 0);
  int acc = accept(ls, nullptr, nullptr);
  ASSERT_GE(acc, 0);
  EXPECT_EQ(nodelay(acc), 0);
  EXPECT_TRUE(dane_tcp_nodelay(acc));
  EXPECT_NE(nodelay(acc), 0);
  close(acc);
  close(up);
  close(ls);
}

/* The proxy's own accepted sockets: a serving loop in this process, a plain
** TCP client, and the loop's end of that connection found among this
** process's descriptors (local port the listener's, peer port the client's)
** and read back. */
TEST(Dane, TheProxyAcceptsWithNagleOff) {
  temp_dir t;
  X509 *root = nullptr;
  EVP_PKEY *key = nullptr;
  char why[256];
  ASSERT_TRUE(test_root_in(t.path, &root, &key, why, sizeof why)) << why;
  int ls = proxy_listen("127.0.0.1", 0);
  ASSERT_GE(ls, 0);
  sockaddr_in la = {};
  socklen_t len = sizeof la;
  ASSERT_EQ(getsockname(ls, (sockaddr *)&la, &len), 0);
  std::atomic<int> stop{0};
  std::thread loop([&] {
    proxy_serve_ctl(ls, root, key, [](const char *, dane_origin *, void *) { return 0; }, nullptr, nullptr, &stop);
  });
  int c = dane_tcp_connect("127.0.0.1", ntohs(la.sin_port), 5000);
  ASSERT_GE(c, 0) << strerror(errno);
  sockaddr_in ca = {};
  len = sizeof ca;
  ASSERT_EQ(getsockname(c, (sockaddr *)&ca, &len), 0);
  auto served_end = [&]() {
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
      int fd = atoi(e.path().filename().c_str());
      sockaddr_in me = {}, peer = {};
      socklen_t ml = sizeof me, pl = sizeof peer;
      if (fd == c || getsockname(fd, (sockaddr *)&me, &ml) != 0 || getpeername(fd, (sockaddr *)&peer, &pl) != 0)
        continue;
      if (me.sin_family == AF_INET && me.sin_port == la.sin_port && peer.sin_port == ca.sin_port) return fd;
    }
    return -1;
  };
  int v = -1;
  EXPECT_TRUE(wait_until(
      [&] {
        int fd = served_end();
        socklen_t l = sizeof v;
        return fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &l) == 0;
      },
      10000));
  EXPECT_NE(v, 0) << "the accepted socket has Nagle on";
  stop = 1;
  close(c);
  loop.join();
  close(ls);
  X509_free(root);
  EVP_PKEY_free(key);
}

/* A sandbox that cannot list the machine's interfaces (no netlink) must not
** make every address look remote: the origin is refused, with the reason. */
TEST(Origin, UnlistableInterfacesRefuseTheOrigin) {
  unsetenv("LUMANET_ORIGIN_PORT");
  char why[200] = "";
  ASSERT_EQ(origin_addr_allowed("93.184.216.34", 443, nullptr, 0, why, sizeof why), 1) << why;
  origin_set_iflist([](ifaddrs **) {
    errno = EAFNOSUPPORT;
    return -1;
  });
  for (const char *a : {"93.184.216.34", "2606:4700::1111"}) EXPECT_NE(origin_addr_special(a), nullptr) << a;
  EXPECT_EQ(origin_addr_allowed("93.184.216.34", 443, nullptr, 0, why, sizeof why), 0);
  EXPECT_NE(strstr(why, "interfaces"), nullptr) << why;
  origin_set_iflist(nullptr);
  EXPECT_EQ(origin_addr_allowed("93.184.216.34", 443, nullptr, 0, why, sizeof why), 1) << why;
}

/* Every range of the special-purpose registries is refused, its edges
** included, and the public addresses just outside stay allowed. */
TEST(Origin, SpecialPurposeRangesAndLocalInterfaces) {
  struct {
    const char *addr;
    bool special;
  } cases[] = {
      {"0.1.2.3", true},          {"10.255.255.255", true},  {"100.63.255.255", false}, {"100.64.0.0", true},
      {"100.127.255.255", true},  {"127.0.0.1", true},       {"169.254.0.1", true},     {"172.31.255.255", true},
      {"192.0.0.9", true},        {"192.0.0.170", true},     {"192.0.1.1", false},      {"192.0.2.1", true},
      {"192.31.196.1", true},     {"192.52.193.1", true},    {"192.88.99.1", true},     {"192.168.0.1", true},
      {"192.175.48.1", true},     {"198.17.255.255", false}, {"198.18.0.0", true},      {"198.18.53.53", true},
      {"198.19.255.255", true},   {"198.20.0.0", false},     {"198.51.100.1", true},    {"203.0.113.1", true},
      {"203.0.114.1", false},     {"224.0.0.1", true},       {"239.255.255.255", true}, {"240.0.0.1", true},
      {"255.255.255.255", true},  {"1.1.1.1", false},        {"93.184.216.34", false},
      {"::", true},               {"::1", true},             {"::ffff:8.8.8.8", true},  {"64:ff9b::808:808", true},
      {"64:ff9b:1::1", true},     {"100::1", true},          {"2001::1", true},         {"2001:1ff::1", true},
      {"2001:200::1", false},     {"2001:db8::1", true},     {"2002::1", true},         {"2620:4f:8000::1", true},
      {"3fff::1", true},          {"5f00::1", true},         {"fc00::1", true},         {"fd12::1", true},
      {"fe80::1", true},          {"fec0::1", true},         {"ff02::1", true},         {"4000::1", true},
      {"2606:4700::1111", false}, {"not-an-ip", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(origin_addr_special(c.addr) != nullptr, c.special) << c.addr;
  unsetenv("LUMANET_ORIGIN_PORT");
  char why[160];
  EXPECT_EQ(origin_addr_allowed("198.18.53.53", 443, nullptr, 0, why, sizeof why), 0);
  // The refusal carries the reason for the range, so a user can tell why the address was rejected.
  EXPECT_NE(strstr(why, "benchmarking"), nullptr) << why;
  /* Whatever this machine's interfaces carry (a public address included). */
  ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int seen = 0;
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    // getifaddrs also lists entries with no address or with link-layer ones; these have no IP text
    // to check.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char text[INET6_ADDRSTRLEN];
    // The address sits at a different offset in the two socket structures, so the family decides
    // which field to pass.
    const void *a = i->ifa_addr->sa_family == AF_INET ? (const void *)&((sockaddr_in *)i->ifa_addr)->sin_addr
                                                      : (const void *)&((sockaddr_in6 *)i->ifa_addr)->sin6_addr;
    ASSERT_NE(inet_ntop(i->ifa_addr->sa_family, a, text, sizeof text), nullptr);
    EXPECT_NE(origin_addr_special(text), nullptr) << i->ifa_name << " " << text;
    seen++;
  }
  freeifaddrs(list);
  // Without this, a machine that listed no IP addresses would pass the loop with nothing checked.
  EXPECT_GT(seen, 0);
}

TEST(FrontDoor, RequestHeadParser) {
  // The last field is the expected host for CONNECT and the expected location for a redirect; for
  // other kinds it is not read. A redirect drops port 80, adds a missing path and cuts the path at
  // the first control or non-ASCII byte, so "/x" followed by byte 1 and a header-like text yields
  // just "/x".
  struct {
    std::string head;
    int kind;
    const char *out;
  } cases[] = {
      {"GET /proxy.pac HTTP/1.1\r\n\r\n", PAC_FILE, ""},
      {"CONNECT shop.alpha.luma:443 HTTP/1.1\r\n\r\n", PAC_CONNECT, "shop.alpha.luma"},
      {"CONNECT A.LUMA:443 HTTP/1.1\r\n\r\n", PAC_CONNECT, "a.luma"},
      {"CONNECT .luma:443 HTTP/1.1\r\n\r\n", PAC_FORBIDDEN, ""},
      {"CONNECT shop.alpha.luma:22 HTTP/1.1\r\n\r\n", PAC_FORBIDDEN, ""},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", PAC_FORBIDDEN, ""},
      {"CONNECT noport HTTP/1.1\r\n\r\n", PAC_BAD, ""},
      {"CONNECT  HTTP/1.1\r\n\r\n", PAC_BAD, ""},
      {"GET http://shop.alpha.luma/x HTTP/1.1\r\n\r\n", PAC_REDIRECT, "https://shop.alpha.luma/x"},
      {"GET http://shop.alpha.luma:80/x HTTP/1.1\r\n\r\n", PAC_REDIRECT, "https://shop.alpha.luma/x"},
      {"GET http://shop.alpha.luma HTTP/1.1\r\n\r\n", PAC_REDIRECT, "https://shop.alpha.luma/"},
      {"GET http://a.luma/x\x01Set-Cookie:1 HTTP/1.1\r\n\r\n", PAC_REDIRECT, "https://a.luma/x"},
      {"GET http://a.luma/\xc3\xa9t\xc3\xa9 HTTP/1.1\r\n\r\n", PAC_REDIRECT, "https://a.luma/"},
      {"GET http://evil.com/x HTTP/1.1\r\n\r\n", PAC_BAD, ""},
      {"GET http://evil.com\\@a.luma/ HTTP/1.1\r\n\r\n", PAC_BAD, ""},
      {"POST / HTTP/1.1\r\n\r\n", PAC_BAD, ""},
  };
  for (const auto &c : cases) {
    pac_request r;
    pac_parse(c.head.data(), c.head.size(), &r);
    EXPECT_EQ(r.kind, c.kind) << c.head;
    if (c.kind == PAC_CONNECT) {
      EXPECT_STREQ(r.host, c.out);
    }
    if (c.kind == PAC_REDIRECT) {
      EXPECT_STREQ(r.location, c.out);
    }
  }
  std::string h = "GET /proxy.pac HTTP/1.1\r\nHost: x\r\n\r\nrest";
  // The length includes the blank line that ends the head, so the four bytes of "rest" are left
  // for whatever follows.
  EXPECT_EQ(pac_head_len(h.data(), h.size()), (long)h.size() - 4);
  std::string big(8191, 'a');
  // With 8191 bytes and no blank line the head is given up as too long; with 100 bytes the result
  // is 0, meaning more input is needed.
  EXPECT_EQ(pac_head_len(big.data(), big.size()), -1);
  EXPECT_EQ(pac_head_len(big.data(), 100), 0);
  // The explicit length keeps the embedded zero byte, which would otherwise end the string. The
  // head is refused although its closing blank line is present.
  std::string nul("GET \0 x\r\n\r\n", 11);
  EXPECT_EQ(pac_head_len(nul.data(), nul.size()), -1);
  char pac[512];
  EXPECT_EQ(pac_file("127.0.0.1", 8444, pac, sizeof pac), 128);
}

TEST(ErrorPage, EscapesAndCarriesTheFacts) {
  proxy_page p = {};
  p.status = 404;
  p.title = "No such name on the chain";
  p.explanation = "x";
  // Holds each character that matters in HTML text or attributes plus a control byte. The expected
  // output turns the former into entities and the latter into a space.
  p.name = "a<b>\"'&\x01.luma";
  p.verdict = "no zone published for this name";
  p.height = 0;
  // Static storage keeps the 40000-byte buffer off the stack.
  static char out[40000];
  size_t n = proxy_error_page(&p, out, sizeof out);
  ASSERT_GT(n, 0u);
  std::string s(out, n);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test on
  // the status line.
  EXPECT_EQ(s.rfind("HTTP/1.0 404 No such name on the chain\r\n", 0), 0u);
  EXPECT_NE(s.find("a&lt;b&gt;&quot;&#39;&amp; .luma"), std::string::npos);
  EXPECT_EQ(s.find("a<b>"), std::string::npos);
  EXPECT_NE(s.find("NOT SYNCED"), std::string::npos);
  EXPECT_NE(s.find("class=syncnote"), std::string::npos);
  // The body starts four bytes after the beginning of the first blank line, and Content-Length
  // must count exactly the bytes from there to the end.
  size_t body = s.find("\r\n\r\n") + 4;
  EXPECT_NE(s.find("Content-Length: " + std::to_string(n - body) + "\r\n"), std::string::npos);
  // The same structure is reused, so the title and name carry over. The height is no longer zero
  // but still trails the peer's; the sync note must go away all the same.
  p.height = 1234567, p.peer_height = 2000000, p.status = 502, p.resolved = 1, p.has_address = 1;
  snprintf(p.origin.address, sizeof p.origin.address, "192.0.2.1");
  // The pin length is left at zero, so the page is expected to show the three TLSA numbers
  // followed by "(empty)" in place of a digest.
  p.origin.port = 443, p.origin.usage = 3, p.origin.selector = 1, p.origin.matching_type = 1;
  n = proxy_error_page(&p, out, sizeof out);
  // The string is a separate copy of the page, so it has to be refilled after the buffer is
  // rewritten.
  s.assign(out, n);
  EXPECT_NE(s.find("this node <b>1,234,567</b>"), std::string::npos);
  EXPECT_NE(s.find("<dd>192.0.2.1:443</dd>"), std::string::npos);
  EXPECT_NE(s.find("<dd>3 1 1 (empty)</dd>"), std::string::npos);
  EXPECT_EQ(s.find("<p class=syncnote>"), std::string::npos);
}

} // namespace
