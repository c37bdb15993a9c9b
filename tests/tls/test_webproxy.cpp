/* The web proxy end to end: a generated chain indexed by the indexer, one
** owned name with records published into a real zone store, real origins
** (openssl s_server on loopback addresses), lumanet-webproxy as its own
** process, and curl as the browser, through the PAC listener's CONNECT and
** straight to the proxy port. */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "dns/dns_chain.h"
#include "dns/dns_state.h"
#include "names/gen.h"
#include "names/gen_real.h"
#include "tests/support/fixtures.h"
#include "tests/support/pinned_site.h"
#include "tests/support/process.h"
#include "tls/src/dane.h"

#include <poll.h>

namespace fs = std::filesystem;

namespace {

struct world {
  temp_dir t;
  std::string data, db, store, name, lapsed, root;
  int origin_port = 0, proxy_port = 0, pac_port = 0;
  std::string good_pin, other_pin;
  std::vector<std::unique_ptr<child>> kids;
  int silent_fd = -1;
  std::string body; /* the page the good origin serves */
};
world *W = nullptr;

/* Waits (bounded) until something accepts on addr:port. */
bool wait_on(const char *addr, int port) {
  for (int i = 0; i < 400; i++) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

site_chain *S = nullptr;

void publish(sp_state *st, const char *owner, const char *type, const std::string &text) {
  std::string err = site_publish(*S, st, owner, type, text);
  ASSERT_EQ(err, "") << owner << " " << text;
}

class WebProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    W = new world;
    W->data = W->t / "data";
    fs::create_directories(W->data);
    W->db = W->data + "/lum.db";
    W->store = W->data + "/dns-lum.db";
    S = new site_chain(make_site_chain(W->t.path.string(), W->db, 3, 600));
    ASSERT_EQ(S->error, "");
    W->name = S->name;
    W->lapsed = S->lapsed;

    W->good_pin = make_cert(W->t / "good.crt", W->t / "good.key", false);
    W->other_pin = make_cert(W->t / "other.crt", W->t / "other.key", false);
    std::string expired_pin = make_cert(W->t / "old.crt", W->t / "old.key", true);

    sp_state *st = dns_state_open(W->store.c_str());
    ASSERT_TRUE(st);
    /* label, address, TLSA text ("" none) */
    struct site {
      const char *label;
      const char *addr;
      std::string tlsa;
    } sites[] = {
        {"good", "127.0.0.2", "3 1 1 " + W->good_pin},
        {"wrong", "127.0.0.3", "3 1 1 " + W->good_pin},
        {"closed", "127.0.0.4", "3 1 1 " + W->good_pin},
        {"old", "127.0.0.5", "3 1 1 " + expired_pin},
        {"silent", "127.0.0.6", "3 1 1 " + W->good_pin},
        {"malformed", "127.0.0.2", "3 0 1 " + W->good_pin},
        {"notlsa", "127.0.0.2", ""},
        {"private", "10.0.0.1", "3 1 1 " + W->good_pin},
        {"cgnat", "100.64.0.9", "3 1 1 " + W->good_pin},
    };
    for (auto &s : sites) {
      publish(st, s.label, "A", s.addr);
      if (!s.tlsa.empty()) publish(st, (std::string("_443._tcp.") + s.label).c_str(), "TLSA", s.tlsa);
    }
    sp_state_close(st);

    /* The origins: one port, several loopback addresses. */
    W->origin_port = free_port();
    std::string www = W->t / "www";
    fs::create_directories(www);
    for (int i = 0; i < 3000; i++) W->body += "line " + std::to_string(i) + " \x01\xff binary ok\n";
    std::ofstream(www + "/page.bin", std::ios::binary) << W->body;
    auto server = [&](const char *addr, const char *stem) {
      std::string p = std::to_string(W->origin_port);
      std::string sh = "cd " + www + " && exec openssl s_server -quiet -WWW -accept " + addr + ":" + p + " -cert " +
                       (W->t / stem) + ".crt -key " + (W->t / stem) + ".key";
      W->kids.emplace_back(new child({"/bin/sh", "-c", sh}, W->t / (std::string(stem) + ".out"),
                                     W->t / (std::string(stem) + ".err")));
    };
    server("127.0.0.2", "good");
    server("127.0.0.3", "other");
    server("127.0.0.5", "old");
    for (const char *addr : {"127.0.0.2", "127.0.0.3", "127.0.0.5"}) ASSERT_TRUE(wait_on(addr, W->origin_port)) << addr;
    /* A silent origin: the kernel completes the TCP handshake, nobody speaks. */
    W->silent_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)W->origin_port);
    inet_pton(AF_INET, "127.0.0.6", &a.sin_addr);
    ASSERT_EQ(bind(W->silent_fd, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(W->silent_fd, 8), 0);

    W->proxy_port = free_port();
    W->pac_port = free_port();
    std::string pp = std::to_string(W->proxy_port), pc = std::to_string(W->pac_port);
    W->kids.emplace_back(new child({bin_path("tools/lumanet-webproxy"), "--data", W->data}, W->t / "wp.out",
                                   W->t / "wp.err",
                                   {{"LUMANET_PROXY_PORT", pp},
                                    {"LUMANET_PAC_PORT", pc},
                                    {"LUMANET_HTTPS_PORT", "0"},
                                    {"LUMANET_ORIGIN_PORT", std::to_string(W->origin_port)}}));
    ASSERT_TRUE(wait_listening((uint16_t)W->pac_port)) << slurp(W->t / "wp.err");
    W->root = W->data + "/lumanet-root-luma.crt";
    ASSERT_TRUE(fs::exists(W->root));
  }
  static void TearDownTestSuite() {
    if (!W) return;
    for (auto &k : W->kids) k->stop();
    if (W->silent_fd >= 0) close(W->silent_fd);
    delete W;
    W = nullptr;
    delete S;
    S = nullptr;
  }
};

struct fetched {
  int status;
  std::string code, body, headers;
};

/* curl through the PAC listener (CONNECT) or straight at the proxy port. */
fetched curl(const std::string &url, bool via_pac, const std::string &extra = "") {
  std::string out = W->t / "curl.body", hdr = W->t / "curl.hdr";
  fs::remove(out), fs::remove(hdr);
  std::string cmd = "curl -s --max-time 60 --noproxy '' -o " + out + " -D " + hdr + " -w '%{http_code} %{http_connect}' --cacert " +
                    W->root + " " + extra + " ";
  if (via_pac) cmd += "--proxy http://127.0.0.1:" + std::to_string(W->pac_port) + " ";
  cmd += "'" + url + "'";
  run_result r = run_cmd(cmd);
  return fetched{r.status, r.out, slurp(out), slurp(hdr)};
}

std::string via_resolve(const std::string &host) {
  return "--resolve " + host + ":" + std::to_string(W->proxy_port) + ":127.0.0.1";
}

TEST_F(WebProxy, ScenariosThroughConnectAndDirect) {
  struct scenario {
    const char *label;
    const char *code;      /* HTTP status the browser sees */
    const char *verdict;   /* text the page must carry, "" none */
  } cases[] = {
      {"good", "200", ""},
      {"old", "200", ""}, /* DANE-EE ignores dates */
      {"wrong", "502", ("origin presented spki-sha256 ")},
      {"closed", "504", "connect 127.0.0.4:"},
      {"silent", "504", "did not answer in time"},
      {"malformed", "502", "tlsa record unusable"},
      {"notlsa", "404", "no zone published for this name"},
      {"private", "403", "10.0.0.1 is a private address"},
      {"cgnat", "403", "carrier-grade NAT"},
      {"nosuch", "404", "no zone published for this name"},
  };
  for (const auto &c : cases) {
    std::string host = std::string(c.label) + "." + W->name + ".luma";
    for (bool pac : {true, false}) {
      SCOPED_TRACE(host + (pac ? " via CONNECT" : " direct"));
      fetched f = pac ? curl("https://" + host + "/page.bin", true)
                      : curl("https://" + host + ":" + std::to_string(W->proxy_port) + "/page.bin", false,
                             via_resolve(host));
      EXPECT_EQ(f.status, 0);
      EXPECT_EQ(f.code.substr(0, 3), c.code) << f.code << " "
                                                << f.body.substr(std::min(f.body.size(), f.body.find("DANE verdict")), 200);
      if (std::string(c.code) == "200") {
        EXPECT_TRUE(f.body == W->body) << "body of " << f.body.size() << " bytes differs";
      } else {
        EXPECT_NE(f.body.find(c.verdict), std::string::npos) << f.body.substr(0, 200);
        EXPECT_NE(f.body.find("<dt>DANE verdict</dt>"), std::string::npos);
      }
      if (std::string(c.label) == "wrong") {
        EXPECT_NE(f.body.find(W->other_pin), std::string::npos);
      }
      if (std::string(c.label) == "silent") break; /* ten seconds each way is enough once */
    }
  }
}

/* The lease runs out (the projection row as a later sync would leave it):
** the same records stop answering at once, and answer again when renewed. */
TEST_F(WebProxy, LapsedOwnershipAnswers404) {
  auto set_lease = [](const std::string &sql) {
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(W->db.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  };
  std::string url = "https://good." + W->name + ".luma/page.bin";
  set_lease("CREATE TABLE IF NOT EXISTS lease_keep(name TEXT, v INT); DELETE FROM lease_keep;"
            "INSERT INTO lease_keep SELECT name, lease_expiry FROM names WHERE name='" + W->name + "';"
            "UPDATE names SET lease_expiry=1 WHERE name='" + W->name + "'");
  fetched f = curl(url, true);
  EXPECT_EQ(f.code.substr(0, 3), "404");
  EXPECT_NE(f.body.find("no zone published for this name"), std::string::npos);
  set_lease("UPDATE names SET lease_expiry=(SELECT v FROM lease_keep) WHERE name='" + W->name + "'");
  f = curl(url, true);
  EXPECT_EQ(f.code.substr(0, 3), "200");
}

TEST_F(WebProxy, FrontDoorRefusesWhatIsNotLuma) {
  /* CONNECT outside .luma, and to another port of a .luma host. */
  fetched f = curl("https://example.com/", true);
  EXPECT_NE(f.status, 0);
  EXPECT_EQ(f.code, "000 403");
  f = curl("https://good." + W->name + ".luma:8443/", true);
  EXPECT_EQ(f.code, "000 403");
  /* Plain HTTP: a redirect for a .luma host, the path cut at a control byte. */
  f = curl("http://good." + W->name + ".luma/x?y=1", true);
  EXPECT_EQ(f.code.substr(0, 3), "301");
  EXPECT_NE(f.headers.find("Location: https://good." + W->name + ".luma/x?y=1\r\n"), std::string::npos) << f.headers;
  f = curl("http://example.com/x", true);
  EXPECT_EQ(f.code.substr(0, 3), "400");
  /* The PAC file. */
  f = curl("http://127.0.0.1:" + std::to_string(W->pac_port) + "/proxy.pac", false);
  EXPECT_EQ(f.code.substr(0, 3), "200");
  EXPECT_NE(f.body.find("PROXY 127.0.0.1:" + std::to_string(W->pac_port)), std::string::npos);
}

TEST_F(WebProxy, HandshakeWithoutALumaNameIsRefused) {
  std::string p = std::to_string(W->proxy_port);
  fetched f = curl("https://example.com:" + p + "/", false, "--resolve example.com:" + p + ":127.0.0.1");
  EXPECT_EQ(f.status, 35) << f.code; /* TLS handshake failure */
  run_result r = run_cmd("openssl s_client -connect 127.0.0.1:" + p + " -noservername </dev/null");
  EXPECT_EQ(r.out.find("BEGIN CERTIFICATE"), std::string::npos);
  r = run_cmd("openssl s_client -connect 127.0.0.1:" + p + " -servername '*.x.luma' </dev/null");
  EXPECT_EQ(r.out.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(WebProxy, APortInUseIsNamed) {
  child second({bin_path("tools/lumanet-webproxy"), "--data", W->data}, W->t / "wp2.out", W->t / "wp2.err",
               {{"LUMANET_PROXY_PORT", std::to_string(W->proxy_port)},
                {"LUMANET_PAC_PORT", std::to_string(free_port())},
                {"LUMANET_HTTPS_PORT", "0"}});
  EXPECT_EQ(second.wait(60), 1);
  EXPECT_NE(slurp(W->t / "wp2.err").find("port " + std::to_string(W->proxy_port) +
                                         " (LUMANET_PROXY_PORT) is in use by another program"),
            std::string::npos)
      << slurp(W->t / "wp2.err");
}

TEST_F(WebProxy, ASilentBrowserIsDroppedAfterTheHandshakeDeadline) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)W->proxy_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, (sockaddr *)&a, sizeof a), 0);
  send(s, "\x16\x03", 2, 0); /* a ClientHello that never finishes */
  pollfd p = {s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1) << "the proxy still holds a silent connection after 60 s";
  char b[64];
  EXPECT_LE(recv(s, b, sizeof b, 0), 0);
  close(s);
}

TEST_F(WebProxy, StopsCleanlyOnSigterm) {
  fetched f = curl("https://good." + W->name + ".luma/page.bin", true);
  EXPECT_EQ(f.code.substr(0, 3), "200");
  child &wp = *W->kids.back();
  ASSERT_EQ(kill(wp.pid, SIGTERM), 0);
  EXPECT_EQ(wp.wait(60), 0) << slurp(W->t / "wp.err");
  std::string out = slurp(W->t / "wp.out");
  EXPECT_NE(out.find("proxy_port " + std::to_string(W->proxy_port) + "\n"), std::string::npos) << out;
  /* Counters as key value lines; this test's own fetch counts at least once. */
  for (const char *key : {"\nminted ", "\nauthenticated "}) {
    size_t at = out.find(key);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GE(atoi(out.c_str() + at + strlen(key)), 1) << out;
  }
}

} // namespace
