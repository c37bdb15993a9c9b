/* Site certificates and the certificate probe: the pair on disk and its
** pin, checked against the openssl command line, and probes of real
** `openssl s_server` processes on loopback. */
#include <gtest/gtest.h>
#include <thread>
#include <poll.h>
#include <sys/un.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tls/sscert.h"
#include "tls/webproxy.h"

namespace fs = std::filesystem;

namespace {

std::string pin_hex(const uint8_t pin[32]) { return to_hex(pin, 32); }

/* The pin as the openssl command line computes it: SHA-256 of the DER
** SubjectPublicKeyInfo. */
std::string openssl_pin(const std::string &crt) {
  run_result r = run_cmd("openssl x509 -in " + crt + " -pubkey -noout | openssl pkey -pubin -outform DER | "
                         "openssl dgst -sha256 -r");
  return r.out.substr(0, 64);
}

std::string x509_text(const std::string &crt) { return run_cmd("openssl x509 -in " + crt + " -noout -text").out; }

/* A self-signed certificate with the given subjectAltName ("" none), made
** by the openssl command line. */
void openssl_cert(const std::string &stem, const std::string &san) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=t -keyout " +
                    stem + ".key -out " + stem + ".crt";
  if (!san.empty()) cmd += " -addext 'subjectAltName=" + san + "'";
  ASSERT_EQ(run_cmd(cmd).status, 0) << cmd;
}

struct pair_paths {
  temp_dir t;
  std::string crt = t / "site.crt", key = t / "site.key";
};

TEST(SiteCert, EnsureMakesTheProfileOnceAndKeepsIt) {
  pair_paths p;
  uint8_t pin[32], again[32];
  int created = -1;
  char why[256] = "";
  ASSERT_EQ(sscert_ensure("alpha.luma", p.crt.c_str(), p.key.c_str(), 0, pin, &created, why, sizeof why), 1) << why;
  EXPECT_EQ(created, 1);
  struct stat st;
  ASSERT_EQ(stat(p.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(slurp(p.key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos); /* PKCS #8, unencrypted */
  EXPECT_EQ(pin_hex(pin), openssl_pin(p.crt));

  std::string text = x509_text(p.crt);
  for (const char *want : {"Version: 3 (0x2)", "Issuer: CN = alpha.luma", "Subject: CN = alpha.luma",
                           "ASN1 OID: prime256v1", "Signature Algorithm: ecdsa-with-SHA256",
                           "X509v3 Basic Constraints: critical\n                CA:FALSE",
                           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
                           "X509v3 Subject Key Identifier", "DNS:alpha.luma\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find("*.alpha.luma"), std::string::npos);
  /* ten years from now, to the second the clock allows */
  run_result end = run_cmd("openssl x509 -in " + p.crt + " -noout -enddate -dateopt iso_8601");
  run_result serial = run_cmd("openssl x509 -in " + p.crt + " -noout -serial");
  EXPECT_EQ(run_cmd("openssl x509 -in " + p.crt + " -noout -checkend " + std::to_string(315360000 - 3600)).status, 0);
  EXPECT_NE(run_cmd("openssl x509 -in " + p.crt + " -noout -checkend " + std::to_string(315360000 + 3600)).status, 0)
      << end.out;
  /* a positive serial of at most 63 bits: 16 hex digits, the first below 8 */
  std::string hex = serial.out.substr(serial.out.find('=') + 1);
  hex.erase(hex.find_last_not_of("\n") + 1);
  EXPECT_LE(hex.size(), 16u) << hex;
  if (hex.size() == 16) {
    EXPECT_LT(hex[0], '8') << hex;
  }

  /* A second ensure keeps the pair, whatever it is asked for. */
  std::string before = slurp(p.crt);
  ASSERT_EQ(sscert_ensure("alpha.luma", p.crt.c_str(), p.key.c_str(), 1, again, &created), 1);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(pin_hex(again), pin_hex(pin));
  EXPECT_EQ(slurp(p.crt), before);
  EXPECT_EQ(sscert_wildcard(p.crt.c_str()), 0);
  ASSERT_EQ(sscert_spki(p.crt.c_str(), again), 1);
  EXPECT_EQ(pin_hex(again), pin_hex(pin));
}

TEST(SiteCert, AMissingFileIsMadeAgainKeepingWhatCanBeKept) {
  pair_paths p;
  uint8_t first[32], pin[32];
  int created = 0;
  ASSERT_EQ(sscert_ensure("alpha.luma", p.crt.c_str(), p.key.c_str(), 0, first, &created), 1);
  /* certificate there, key gone: a new pair, the certificate replaced */
  fs::remove(p.key);
  ASSERT_EQ(sscert_ensure("alpha.luma", p.crt.c_str(), p.key.c_str(), 0, pin, &created), 1);
  EXPECT_EQ(created, 1);
  EXPECT_NE(pin_hex(pin), pin_hex(first));
  EXPECT_EQ(openssl_pin(p.crt), pin_hex(pin));
  EXPECT_EQ(run_cmd("openssl pkey -in " + p.key + " -pubout").out, run_cmd("openssl x509 -in " + p.crt + " -noout -pubkey").out);
  /* key there, certificate gone: a new certificate for the same key, so
  ** the published pin stays right */
  memcpy(first, pin, 32);
  fs::remove(p.crt);
  ASSERT_EQ(sscert_ensure("alpha.luma", p.crt.c_str(), p.key.c_str(), 1, pin, &created), 1);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(pin_hex(pin), pin_hex(first));
  EXPECT_EQ(sscert_wildcard(p.crt.c_str()), 1);
  /* a certificate that does not parse counts as missing */
  std::ofstream(p.crt) << "not a certificate\n";
  ASSERT_EQ(sscert_ensure("alpha.luma", p.crt.c_str(), p.key.c_str(), 0, pin, &created), 1);
  EXPECT_EQ(pin_hex(pin), pin_hex(first));
}

TEST(SiteCert, RefusalsLeaveTheFilesAlone) {
  pair_paths p;
  uint8_t pin[32];
  int created = 0;
  char why[256];
  /* A key file that cannot be read may be the only copy of a published key. */
  std::ofstream(p.key) << "-----BEGIN ENCRYPTED PRIVATE KEY-----\nxx\n";
  EXPECT_EQ(sscert_ensure("alpha.luma", p.crt.c_str(), p.key.c_str(), 0, pin, &created, why, sizeof why), 0);
  EXPECT_NE(std::string(why).find("not replaced"), std::string::npos) << why;
  EXPECT_EQ(slurp(p.key), "-----BEGIN ENCRYPTED PRIVATE KEY-----\nxx\n");
  EXPECT_FALSE(fs::exists(p.crt));
  /* A certificate of another key. */
  fs::remove(p.key);
  openssl_cert(p.t / "other", "DNS:alpha.luma");
  ASSERT_EQ(sscert_ensure("alpha.luma", p.crt.c_str(), p.key.c_str(), 0, pin, &created), 1);
  fs::copy_file(p.t / "other.crt", p.crt, fs::copy_options::overwrite_existing);
  EXPECT_EQ(sscert_ensure("alpha.luma", p.crt.c_str(), p.key.c_str(), 0, pin, &created, why, sizeof why), 0);
  EXPECT_NE(std::string(why).find("does not belong"), std::string::npos) << why;
  EXPECT_EQ(slurp(p.crt), slurp(p.t / "other.crt"));

  struct bad {
    const char *host, *crt, *key;
  } cases[] = {
      {"", "a.crt", "a.key"},
      {"alpha", "a.crt", "a.key"},               /* one label */
      {"Alpha.luma", "a.crt", "a.key"},          /* upper case */
      {"a.luma,DNS:evil.luma", "a.crt", "a.key"}, /* would add a name to the SAN */
      {"../x.luma", "a.crt", "a.key"},
      {"-a.luma", "a.crt", "a.key"},
      {"a.luma", "", "a.key"},
      {"a.luma", "a.crt", ""},
      {"a.luma", "file/a.crt", "file/a.key"}, /* the folder cannot be made */
  };
  std::ofstream(p.t / "file") << "x";
  for (const bad &c : cases) {
    SCOPED_TRACE(c.host);
    std::string crt = *c.crt ? p.t / c.crt : "", key = *c.key ? p.t / c.key : "";
    EXPECT_EQ(sscert_ensure(c.host, crt.c_str(), key.c_str(), 0, pin, &created), 0);
    EXPECT_FALSE(fs::exists(p.t / "a.crt"));
    EXPECT_FALSE(fs::exists(p.t / "a.key"));
  }
  EXPECT_EQ(sscert_ensure(nullptr, p.crt.c_str(), p.key.c_str(), 0, pin, &created), 0);
  EXPECT_EQ(sscert_ensure("a.luma", p.crt.c_str(), p.key.c_str(), 0, pin, nullptr), 0);
  EXPECT_EQ(sscert_spki((p.t / "none.crt").c_str(), pin), 0);
  EXPECT_EQ(sscert_spki(p.key.c_str(), pin), 0);
}

TEST(SiteCert, WildcardNamesTheHostAndEveryNameBelowIt) {
  pair_paths p;
  uint8_t pin[32];
  int created = 0;
  ASSERT_EQ(sscert_ensure("alpha.luma", p.crt.c_str(), p.key.c_str(), 1, pin, &created), 1);
  run_result r = run_cmd("openssl x509 -in " + p.crt + " -noout -ext subjectAltName");
  EXPECT_NE(r.out.find("DNS:alpha.luma, DNS:*.alpha.luma\n"), std::string::npos) << r.out;
  EXPECT_EQ(sscert_wildcard(p.crt.c_str()), 1);

  /* The first DNS entry of more than one character that starts with '*'
  ** decides; other entries and other kinds of names are passed over. */
  struct wc {
    const char *san;
    int want;
  } cases[] = {
      {"DNS:a.luma,DNS:*.a.luma", 1},
      {"DNS:a.luma", 0},
      {"DNS:*,DNS:*.a.luma", 1},
      {"DNS:*x.a.luma,DNS:*.a.luma", 0},
      {"IP:127.0.0.1,email:x@a.luma,DNS:*.a.luma", 1},
      {"", 0},
  };
  for (const wc &c : cases) {
    SCOPED_TRACE(c.san);
    openssl_cert(p.t / "wc", c.san);
    EXPECT_EQ(sscert_wildcard((p.t / "wc.crt").c_str()), c.want);
    fs::remove(p.t / "wc.crt");
  }
  EXPECT_EQ(sscert_wildcard((p.t / "wc.crt").c_str()), 0);
  EXPECT_EQ(sscert_wildcard(nullptr), 0);
}

/* openssl s_server on 127.0.0.1: the default pair, and a second pair served
** to the SNI name "other.luma". */
struct tls_server {
  uint16_t port = free_port();
  std::unique_ptr<child> proc;
  tls_server(const temp_dir &t, const std::string &a, const std::string &b) {
    proc.reset(new child({"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                          "-cert", a + ".crt", "-key", a + ".key", "-servername", "other.luma", "-cert2", b + ".crt",
                          "-key2", b + ".key"},
                         t / "srv.out", t / "srv.err"));
    EXPECT_TRUE(wait_listening(port)) << slurp(t / "srv.err");
  }
};

TEST(SiteCertProbe, PinsWhatTheServerPresents) {
  temp_dir t;
  uint8_t site[32], other[32], got[32], saved[32];
  int created = 0;
  ASSERT_EQ(sscert_ensure("alpha.luma", (t / "a.crt").c_str(), (t / "a.key").c_str(), 0, site, &created), 1);
  ASSERT_EQ(sscert_ensure("other.luma", (t / "b.crt").c_str(), (t / "b.key").c_str(), 0, other, &created), 1);
  tls_server srv(t, t / "a", t / "b");
  char subject[256], err[256] = "";
  int64_t not_after = 0;
  std::string save = t / "probe/seen.crt";
  ASSERT_EQ(sscert_probe("127.0.0.1", srv.port, "", save.c_str(), got, subject, sizeof subject, &not_after, err,
                         sizeof err),
            1)
      << err;
  EXPECT_EQ(pin_hex(got), pin_hex(site));
  EXPECT_STREQ(subject, "CN=alpha.luma");
  int64_t want = (int64_t)time(nullptr) + 315360000;
  EXPECT_NEAR((double)not_after, (double)want, 3600.0);
  ASSERT_EQ(sscert_spki(save.c_str(), saved), 1);
  EXPECT_EQ(pin_hex(saved), pin_hex(site));
  /* by name through the system resolver, and with another SNI name */
  ASSERT_EQ(sscert_probe("localhost", srv.port, "other.luma", nullptr, got, nullptr, 0, nullptr, err, sizeof err), 1)
      << err;
  EXPECT_EQ(pin_hex(got), pin_hex(other));
  /* the host is the SNI name when none is given */
  ASSERT_EQ(sscert_probe("localhost", srv.port, nullptr, nullptr, got, subject, sizeof subject, nullptr, err,
                         sizeof err),
            1);
  EXPECT_EQ(pin_hex(got), pin_hex(site));
}

TEST(SiteCertProbe, FailuresAreNamed) {
  temp_dir t;
  uint8_t pin[32];
  int created = 0;
  ASSERT_EQ(sscert_ensure("alpha.luma", (t / "a.crt").c_str(), (t / "a.key").c_str(), 0, pin, &created), 1);
  ASSERT_EQ(sscert_ensure("other.luma", (t / "b.crt").c_str(), (t / "b.key").c_str(), 0, pin, &created), 1);
  tls_server srv(t, t / "a", t / "b");
  /* Something that accepts and speaks no TLS: a plain socket that closes
  ** whatever arrives. */
  int plain = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(plain, (sockaddr *)&a, len), 0);
  ASSERT_EQ(listen(plain, 4), 0);
  getsockname(plain, (sockaddr *)&a, &len);
  int plain_port = ntohs(a.sin_port);
  std::thread closer([plain] {
    int c = accept(plain, nullptr, nullptr);
    if (c >= 0) {
      char b[512];
      (void)!recv(c, b, sizeof b, 0);
      (void)!send(c, "HTTP/1.0 400 no\r\n\r\n", 19, 0);
      close(c);
    }
  });
  uint16_t closed = free_port();
  std::ofstream(t / "file") << "x";
  struct probe_case {
    const char *host;
    int port;
    std::string save, want;
  } cases[] = {
      {"", srv.port, "", "bad args"},
      {"127.0.0.1", 70000, "", "bad args"},
      {"127.0.0.1", closed, "", "cannot reach 127.0.0.1:" + std::to_string(closed)},
      {"127.0.0.1", plain_port, "", "TLS handshake to 127.0.0.1 failed"},
      {"127.0.0.1", srv.port, t / "file/seen.crt", "cannot save " + (t / "file/seen.crt")},
  };
  for (const probe_case &c : cases) {
    SCOPED_TRACE(c.want);
    char err[256] = "", subject[64] = "x";
    EXPECT_EQ(sscert_probe(c.host, c.port, nullptr, c.save.c_str(), pin, subject, sizeof subject, nullptr, err,
                           sizeof err),
              0);
    EXPECT_EQ(std::string(err), c.want);
  }
  closer.join();
  close(plain);
}

TEST(SiteCertFiles, OriginFilesLiveInTheDataFolder) {
  temp_dir t;
  webproxy_origin_set_dir(t.path.c_str());
  char crt[512], key[512];
  ASSERT_EQ(webproxy_origin_crt("alpha", crt, sizeof crt), 1);
  ASSERT_EQ(webproxy_origin_key("alpha", key, sizeof key), 1);
  EXPECT_EQ(std::string(crt), t / "origin-alpha.luma.crt");
  EXPECT_EQ(std::string(key), t / "origin-alpha.luma.key");
  for (const char *bad : {"", "../alpha", "a/b", "Alpha", "a b"}) EXPECT_EQ(webproxy_origin_crt(bad, crt, sizeof crt), 0) << bad;
  EXPECT_EQ(webproxy_origin_crt("alpha", crt, 8), 0); /* does not fit */

  uint8_t pin[32], probe[32];
  int created = 0;
  EXPECT_EQ(webproxy_origin_probe("alpha", probe), 0);
  ASSERT_EQ(webproxy_origin_ensure("alpha", 1, pin, &created), 1);
  EXPECT_EQ(created, 1);
  ASSERT_EQ(webproxy_origin_probe("alpha", probe), 1);
  EXPECT_EQ(pin_hex(probe), pin_hex(pin));
  EXPECT_EQ(webproxy_origin_wildcard("alpha"), 1);
  EXPECT_NE(x509_text(t / "origin-alpha.luma.crt").find("Subject: CN = alpha.luma"), std::string::npos);
  /* deleting and ensuring again makes a new key: the owner publishes anew */
  EXPECT_EQ(webproxy_origin_delete("alpha"), 1);
  EXPECT_EQ(webproxy_origin_delete("alpha"), 0);
  ASSERT_EQ(webproxy_origin_ensure("alpha", 0, probe, &created), 1);
  EXPECT_EQ(created, 1);
  EXPECT_NE(pin_hex(probe), pin_hex(pin));
  EXPECT_EQ(webproxy_origin_wildcard("alpha"), 0);
}

TEST(SiteCertTool, CertAndProbeLines) {
  temp_dir t;
  std::string tool = bin_path("tools/lumanet-webproxy");
  run_result a = run_cmd(tool + " cert alpha --wildcard --data " + (t / "data"));
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_NE(a.out.find("created 1\n"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("wildcard 1\n"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("cert " + (t / "data/origin-alpha.luma.crt") + "\n"), std::string::npos) << a.out;
  std::string pin = openssl_pin(t / "data/origin-alpha.luma.crt");
  EXPECT_NE(a.out.find("pin " + pin + "\n"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("tlsa 3 1 1 " + pin + "\n"), std::string::npos) << a.out;
  run_result b = run_cmd(tool + " cert alpha --data " + (t / "data"));
  EXPECT_NE(b.out.find("created 0\n"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("pin " + pin + "\n"), std::string::npos) << b.out;

  uint16_t port = free_port();
  std::string stem = t / "data/origin-alpha.luma";
  child srv({"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
             stem + ".crt", "-key", stem + ".key"},
            t / "srv.out", t / "srv.err");
  ASSERT_TRUE(wait_listening(port));
  run_result p = run_cmd(tool + " probe 127.0.0.1 " + std::to_string(port) + " alpha.luma");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("pin " + pin + "\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("subject CN=alpha.luma\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("not_after "), std::string::npos) << p.out;
  /* Publishing the probed pin: shown and refused without a confirmation
  ** (no terminal here), sent to the node's control socket with --yes. */
  {
    std::string sock = t / "zone-lum.sock";
    int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un ua = {};
    ua.sun_family = AF_UNIX;
    snprintf(ua.sun_path, sizeof ua.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(ls, (sockaddr *)&ua, sizeof ua), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    std::string got_line;
    std::thread node([&] {
      pollfd pf = {ls, POLLIN, 0};
      if (poll(&pf, 1, 60000) != 1) return;
      int c = accept(ls, nullptr, nullptr);
      char b[512];
      ssize_t n = read(c, b, sizeof b);
      if (n > 0) got_line.assign(b, (size_t)n);
      const char ok[] = "ok\nstored 1\n";
      if (write(c, ok, sizeof ok - 1) < 0) {}
      close(c);
    });
    std::string probe = tool + " probe 127.0.0.1 " + std::to_string(port) + " shop.alpha.luma --publish --control " +
                        sock + " </dev/null";
    run_result no = run_cmd(probe);
    EXPECT_EQ(no.status, 1);
    EXPECT_NE(no.out.find("publish alpha _443._tcp.shop TLSA 3 1 1 " + pin + "\n"), std::string::npos) << no.out;
    EXPECT_NE(no.err.find("not published: compare the pin above"), std::string::npos) << no.err;
    EXPECT_EQ(no.out.find("published 1"), std::string::npos);
    run_result yes = run_cmd(probe + " --yes");
    node.join();
    close(ls);
    EXPECT_EQ(yes.status, 0) << yes.err;
    EXPECT_NE(yes.out.find("published 1\n"), std::string::npos) << yes.out;
    EXPECT_EQ(got_line, "add alpha _443._tcp.shop TLSA 300 3 1 1 " + pin + "\n");
    EXPECT_EQ(run_cmd(tool + " probe 127.0.0.1 " + std::to_string(port) + " --yes").status, 2);
  }
  run_result bad = run_cmd(tool + " probe 127.0.0.1 " + std::to_string(free_port()));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("webproxy: cannot reach 127.0.0.1:"), std::string::npos) << bad.err;
  EXPECT_EQ(run_cmd(tool + " cert ../x --data " + (t / "data")).status, 1);
  EXPECT_EQ(run_cmd(tool + " probe").status, 2);
  run_result d = run_cmd(tool + " cert-delete alpha --data " + (t / "data"));
  EXPECT_EQ(d.out, "deleted 1\n");
}

}  // namespace
