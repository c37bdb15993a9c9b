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
#include <sstream>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "dns/dns_chain.h"
#include "dns/dns_state.h"
#include "names/gen/gen.h"
#include "names/gen/gen_real.h"
#include "tests/support/fixtures.h"
#include "tests/support/need.h"
#include "tests/support/pinned_site.h"
#include "tests/support/process.h"
#include "tests/support/tls_origin.h"
#include "tls/dane.h"

#include <poll.h>
#include <sys/resource.h>

#include <openssl/ssl.h>

#include "tls/proxy.h"
#include "tls/webproxy.h"

namespace fs = std::filesystem;

namespace {

#define PAGE_MARK "served by the pinned origin behind the proxy"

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
        {"loop", "127.0.0.1", "3 1 1 " + W->good_pin},
        {"browser", "127.0.0.7", "3 1 1 " + W->good_pin},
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
    std::ofstream(www + "/index.html") << "<!doctype html><html><head><title>pinned origin</title></head><body "
                                          "style='font:32px sans-serif'><h1 id=m>" PAGE_MARK "</h1></body></html>\n";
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
    for (const char *addr : {"127.0.0.2", "127.0.0.3", "127.0.0.5"}) ASSERT_TRUE(wait_listening_on(addr, W->origin_port)) << addr;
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

/* The text between open and close in a page, "" when absent. */
std::string page_part(const std::string &page, const std::string &open, const std::string &close) {
  size_t a = page.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = page.find(close, a);
  return b == std::string::npos ? "" : page.substr(a, b - a);
}

TEST_F(WebProxy, ScenariosThroughConnectAndDirect) {
  /* Failures that share a status (a pin mismatch and a TLS failure are both
  ** 502) must still tell the user which one it was: each row names its
  ** page's title and a phrase of its reason. */
  const char *MISMATCH = "Origin key does not match its published pin",
             *MISMATCH_WHY = "the certificate it presented is not the one this name&#39;s owner published",
             *TLS = "TLS error talking to the origin",
             *TLS_WHY = "the TLS connection to it failed before its identity could be checked",
             *DOWN = "Origin unreachable", *DOWN_WHY = "nothing answered at the published address",
             *NONE = "No such name on the chain", *NONE_WHY = "Nothing is published for this name.",
             *REFUSED = "Origin address refused",
             *REFUSED_WHY = "published an address on a local, private or reserved network";
  struct scenario {
    const char *label;
    const char *code;      /* HTTP status the browser sees */
    const char *verdict;   /* text the page must carry, "" none */
    const char *title;     /* the page's title and heading */
    const char *reason;    /* a phrase of its explanation */
  } cases[] = {
      {"good", "200", "", "", ""},
      {"old", "200", "", "", ""}, /* DANE-EE ignores dates */
      {"wrong", "502", ("origin presented spki-sha256 "), MISMATCH, MISMATCH_WHY},
      {"closed", "504", "connect 127.0.0.4:", DOWN, DOWN_WHY},
      {"silent", "504", "did not answer in time", DOWN, DOWN_WHY},
      {"malformed", "502", "tlsa record unusable", TLS, TLS_WHY},
      {"notlsa", "404", "no zone published for this name", NONE, NONE_WHY},
      {"private", "403", "10.0.0.1 is a private address", REFUSED, REFUSED_WHY},
      {"cgnat", "403", "carrier-grade NAT", REFUSED, REFUSED_WHY},
      {"nosuch", "404", "no zone published for this name", NONE, NONE_WHY},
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
        std::string code3 = f.code.substr(0, 3);
        EXPECT_NE(f.body.find("<title>" + code3 + " " + c.title + "</title>"), std::string::npos)
            << "page title: " << page_part(f.body, "<title>", "</title>");
        EXPECT_NE(f.body.find(std::string("<h1>") + c.title + "</h1>"), std::string::npos)
            << "page heading: " << page_part(f.body, "<h1>", "</h1>");
        EXPECT_NE(page_part(f.body, "<p class=exp>", "</p>").find(c.reason), std::string::npos)
            << "page reason: " << page_part(f.body, "<p class=exp>", "</p>");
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
  /* A node cut off from the chain: the chain's clock (its tip, in 2023)
  ** still says the lease runs, the wall clock says it ended a minute ago. */
  set_lease("UPDATE names SET lease_expiry=CAST(strftime('%s','now') AS INTEGER)-60 WHERE name='" + W->name + "'");
  f = curl(url, true);
  EXPECT_EQ(f.code.substr(0, 3), "404");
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

/* Programs starting together on one folder with no root (the front door
** here, twenty of them, racing for the files) all come up, and what they leave is
** one matching pair. A pair that does not match, planted in a folder, is
** replaced at start (with its line on stderr) and the front door serves. */
TEST_F(WebProxy, TheRootPairIsMadeOnceAndAMismatchIsReplaced) {
  enum { DOORS = 20 };
  auto start = [&](const std::string &dir, const std::string &tag) {
    return std::unique_ptr<child>(new child({bin_path("tools/lumanet-webproxy"), "--data", dir, "--db", W->db},
                                            W->t / (tag + ".out"), W->t / (tag + ".err"),
                                            {{"LUMANET_PROXY_PORT", std::to_string(free_port())},
                                             {"LUMANET_PAC_PORT", std::to_string(free_port())},
                                             {"LUMANET_HTTPS_PORT", "0"}}));
  };
  auto pair_matches = [](const std::string &dir) {
    std::unique_ptr<X509, decltype(&X509_free)> c(nullptr, X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(nullptr, EVP_PKEY_free);
    if (FILE *f = fopen((dir + "/lumanet-root-luma.crt").c_str(), "r")) {
      c.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
      fclose(f);
    }
    if (FILE *f = fopen((dir + "/lumanet-root-luma.key").c_str(), "r")) {
      k.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
      fclose(f);
    }
    return c && k && X509_check_private_key(c.get(), k.get()) == 1;
  };
  std::string shared = W->t / "first-starts";
  fs::create_directories(shared);
  std::vector<std::unique_ptr<child>> doors;
  for (int i = 0; i < DOORS; i++) doors.push_back(start(shared, "first-" + std::to_string(i)));
  for (int i = 0; i < DOORS; i++) {
    std::string out = W->t / ("first-" + std::to_string(i) + ".out");
    EXPECT_TRUE(wait_until([&] { return slurp(out).find("pac_port") != std::string::npos || !doors[i]->running(); },
                           60000))
        << i;
    EXPECT_NE(slurp(out).find("pac_port"), std::string::npos)
        << "door " << i << " did not start: " << slurp(W->t / ("first-" + std::to_string(i) + ".err"));
  }
  EXPECT_TRUE(pair_matches(shared));
  /* Each door signs with the root on disk, not one of its own making: the
  ** leaf it hands out verifies against the file. */
  auto field = [](const std::string &text, const std::string &key) {
    size_t at = text.find(key + " ");
    if (at == std::string::npos) return std::string();
    std::string v = text.substr(at + key.size() + 1);
    return v.substr(0, v.find('\n'));
  };
  for (int i = 0; i < DOORS; i++) {
    std::string port = field(slurp(W->t / ("first-" + std::to_string(i) + ".out")), "proxy_port");
    run_result r = run_cmd("openssl s_client -connect 127.0.0.1:" + port + " -servername good." + W->name +
                           ".luma -verify_return_error -CAfile " + shared + "/lumanet-root-luma.crt </dev/null 2>&1");
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << "door " << i << ": " << r.out;
  }
  for (auto &d : doors) d->stop();

  /* This folder's key beside the main root's certificate. */
  std::string planted = W->t / "planted";
  fs::create_directories(planted);
  fs::copy_file(W->root, planted + "/lumanet-root-luma.crt");
  fs::copy_file(shared + "/lumanet-root-luma.key", planted + "/lumanet-root-luma.key");
  ASSERT_FALSE(pair_matches(planted));
  std::unique_ptr<child> door = start(planted, "planted");
  std::string out = W->t / "planted.out";
  ASSERT_TRUE(wait_until([&] { return slurp(out).find("pac_port") != std::string::npos || !door->running(); },
                         60000));
  ASSERT_NE(slurp(out).find("pac_port"), std::string::npos) << slurp(W->t / "planted.err");
  EXPECT_TRUE(pair_matches(planted));
  EXPECT_NE(slurp(W->t / "planted.err").find("does not match"), std::string::npos) << slurp(W->t / "planted.err");
  std::string port = field(slurp(out), "pac_port");
  run_result r = run_cmd("curl -s --max-time 30 --noproxy '' -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                         port + "/proxy.pac");
  EXPECT_EQ(r.out, "200");
  door->stop();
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

int connect_loopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, (sockaddr *)&a, sizeof a) != 0) {
    close(s);
    s = -1;
  }
  return s;
}

/* 1 when the peer has closed (or reset) the connection, without waiting. */
bool peer_closed(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char b[256];
  ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

/* More slow clients than the PAC door has slots, each trickling a byte a
** second (never a pause long enough for a per-read time-out): the head's
** one deadline frees every slot, and an honest request is served. */
TEST_F(WebProxy, SlowPacClientsLoseTheirSlotsAtTheHeadDeadline) {
  enum { SLOW = 130 };
  std::vector<int> fds;
  std::vector<std::chrono::steady_clock::time_point> opened;
  for (int i = 0; i < SLOW; i++) {
    int fd = connect_loopback(W->pac_port);
    ASSERT_GE(fd, 0);
    send(fd, "G", 1, MSG_NOSIGNAL);
    fds.push_back(fd);
    opened.push_back(std::chrono::steady_clock::now());
  }
  std::vector<double> held_s(SLOW, -1);
  int open_left = SLOW;
  auto start = std::chrono::steady_clock::now();
  /* One byte a second on every connection still open, until all are closed
  ** by the server (bounded). */
  bool all = wait_until(
      [&] {
        for (int i = 0; i < SLOW; i++) {
          if (held_s[i] >= 0) continue;
          if (peer_closed(fds[i])) {
            held_s[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened[i]).count();
            open_left--;
          }
        }
        static auto last = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(1)) {
          last = std::chrono::steady_clock::now();
          for (int i = 0; i < SLOW; i++)
            if (held_s[i] < 0) send(fds[i], "E", 1, MSG_NOSIGNAL);
        }
        return open_left == 0;
      },
      60000);
  double longest = 0;
  for (double h : held_s) longest = std::max(longest, h);
  printf("pac slow clients: %d closed by the server, the longest held %.1f s (deadline %d ms), all gone after %.1f s\n",
         SLOW - open_left, longest, WEBPROXY_HEAD_MS,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_TRUE(all) << open_left << " slow clients still held after 60 s";
  for (int fd : fds) close(fd);
  /* The door serves an honest request. */
  run_result r = run_cmd("curl -s --max-time 30 --noproxy '' http://127.0.0.1:" + std::to_string(W->pac_port) +
                         "/proxy.pac");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("FindProxyForURL"), std::string::npos) << r.out;
}

/* The head deadline itself, measured from the client's side: one client
** trickles a request head a byte every 100 ms (no per-read time-out would
** ever fire), another stalls half-way through its head. The door cuts both
** five seconds after they connect: not before, and not long after. The
** five seconds are written here, not read from the code under test. */
TEST_F(WebProxy, PacHeadDeadlineCutsATrickleAtFiveSeconds) {
  const double DEADLINE_S = 5.0, SLACK_S = 3.0;
  const std::string head = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(4000, 'a') + "\r\n\r\n";
  struct slow {
    const char *label;
    bool trickle;
    int fd = -1;
    size_t sent = 0;
    double held = -1;
    std::string got;
  } clients[] = {{"trickle", true, -1, 0, -1, ""}, {"stall", false, -1, 0, -1, ""}};
  auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  for (auto &c : clients) {
    c.fd = connect_loopback(W->pac_port);
    ASSERT_GE(c.fd, 0) << c.label;
    c.sent = c.trickle ? 1 : 26; /* the stalled one sends its request line and stops */
    ASSERT_EQ(send(c.fd, head.data(), c.sent, MSG_NOSIGNAL), (ssize_t)c.sent);
  }
  auto next_byte = std::chrono::steady_clock::now();
  while (since() < DEADLINE_S + 20) {
    int open_n = 0;
    for (auto &c : clients) {
      if (c.held >= 0) continue;
      char b[512];
      ssize_t n = recv(c.fd, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) c.got.append(b, (size_t)n);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.held = since();
        continue;
      }
      open_n++;
    }
    if (open_n == 0) break;
    if (std::chrono::steady_clock::now() >= next_byte) {
      next_byte += std::chrono::milliseconds(100);
      for (auto &c : clients)
        if (c.held < 0 && c.trickle && c.sent < head.size()) c.sent += send(c.fd, head.data() + c.sent, 1, MSG_NOSIGNAL) == 1;
    }
    pollfd p[2] = {{clients[0].fd, POLLIN, 0}, {clients[1].fd, POLLIN, 0}};
    poll(p, 2, 20);
  }
  for (auto &c : clients) {
    SCOPED_TRACE(c.label);
    printf("pac head deadline: %s client cut after %.2f s (%zu head bytes sent)\n", c.label, c.held, c.sent);
    if (c.held < 0) {
      ADD_FAILURE() << "still held after " << DEADLINE_S + 20 << " s";
    } else {
      EXPECT_GE(c.held, DEADLINE_S - 0.2) << "cut before the deadline";
      EXPECT_LE(c.held, DEADLINE_S + SLACK_S) << "held well past the deadline";
    }
    EXPECT_EQ(c.got, "") << "an unfinished head was answered";
    close(c.fd);
  }
  EXPECT_LT(clients[0].sent, head.size()) << "the trickled head completed: the test proves nothing";
}

long proc_fd_count(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    n++;
  return ec ? -1 : n;
}

/* utime + stime of a process, in seconds, from /proc/PID/stat. */
double proc_cpu_s(pid_t pid) {
  std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t rp = st.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream in(st.substr(rp + 2));
  std::string f;
  unsigned long long ut = 0, stime = 0;
  for (int i = 3; i <= 15 && (in >> f); i++) {
    if (i == 14) ut = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return (double)(ut + stime) / (double)sysconf(_SC_CLK_TCK);
}

/* A door with only a few descriptors to spare, flooded with silent
** connections until accept fails for want of one: the PAC thread backs off
** instead of spinning on its readable listener (its CPU time over a window
** stays low), and once the flood goes away an honest request is served. */
TEST_F(WebProxy, PacDoorOutOfDescriptorsBacksOffAndRecovers) {
  enum { FLOOD = 300, HEADROOM = 8 };
  const int port = free_port(), pac = free_port();
  child door({bin_path("tools/lumanet-webproxy"), "--data", W->data}, W->t / "wp-fd.out", W->t / "wp-fd.err",
             {{"LUMANET_PROXY_PORT", std::to_string(port)},
              {"LUMANET_PAC_PORT", std::to_string(pac)},
              {"LUMANET_HTTPS_PORT", "0"},
              {"LUMANET_ORIGIN_PORT", std::to_string(W->origin_port)}});
  ASSERT_TRUE(wait_listening((uint16_t)pac)) << slurp(W->t / "wp-fd.err");
  long base = 0;
  /* The door at rest: wait_listening's probe connection has gone. */
  /* the count unchanged for 100 ms of reads */
  long last = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        long n = proc_fd_count(door.pid);
        auto now = std::chrono::steady_clock::now();
        if (n != last) {
          last = n;
          since = now;
          return false;
        }
        if (n <= 0 || now - since < std::chrono::milliseconds(100)) return false;
        base = n;
        return true;
      },
      20000));
  rlimit lim = {(rlim_t)(base + HEADROOM), (rlim_t)(base + HEADROOM)};
  ASSERT_EQ(prlimit(door.pid, RLIMIT_NOFILE, &lim, nullptr), 0) << strerror(errno);
  rlimit own;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < FLOOD + 200 && own.rlim_max > own.rlim_cur) {
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
  }
  std::vector<int> flood;
  for (int i = 0; i < FLOOD; i++) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0) << "flood connection " << i;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)pac);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, (sockaddr *)&a, sizeof a);
    flood.push_back(s);
  }
  /* Every descriptor the door may have is taken. */
  ASSERT_TRUE(wait_until([&] { return proc_fd_count(door.pid) >= base + HEADROOM - 1; }, 20000))
      << proc_fd_count(door.pid) << " descriptors of " << base + HEADROOM;
  double cpu0 = proc_cpu_s(door.pid);
  auto w0 = std::chrono::steady_clock::now();
  /* The measuring window: long enough that a spinning thread shows. */
  while (std::chrono::steady_clock::now() - w0 < std::chrono::seconds(2)) poll(nullptr, 0, 50);
  double cpu = proc_cpu_s(door.pid) - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  long during = proc_fd_count(door.pid);
  /* The queue drains meanwhile: waiting connections are taken and closed,
  ** many more than the few the door could hold (and none of those held has
  ** reached its five-second head deadline yet on a machine of any speed
  ** that matters here). */
  int shed = 0;
  for (int s : flood) shed += peer_closed(s);
  printf("pac door out of descriptors: %.2f s CPU in %.2f s, %ld of %ld descriptors held, %d queued closed\n", cpu,
         wall, during, base + HEADROOM, shed);
  EXPECT_GE(cpu0, 0);
  EXPECT_LT(cpu, 0.25 * wall) << "the door spins while out of descriptors";
  EXPECT_GE(shed, 2 * HEADROOM) << "the queue does not drain while the door is out of descriptors";
  for (int s : flood) close(s);
  /* The flood gone, the door gives its descriptors back ... */
  EXPECT_TRUE(wait_until([&] { return proc_fd_count(door.pid) <= base + 1; }, 30000))
      << proc_fd_count(door.pid) << " descriptors still held, " << base << " at rest";
  /* ... and answers an honest request. */
  run_result r = run_cmd("curl -s --max-time 30 --noproxy '' http://127.0.0.1:" + std::to_string(pac) + "/proxy.pac");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("FindProxyForURL"), std::string::npos) << r.out;
  EXPECT_TRUE(door.running()) << slurp(W->t / "wp-fd.err");
}

/* A thousand idle connections to the proxy port (a browser's worth many
** times over) and a new client still completes its handshake; the idle
** ones are held, not dropped to make room. The proxy here is a door of its
** own whose handshake deadline (an hour) lies past this test's CTest
** time-out: however slow the machine, no idle connection reaches its own
** deadline while the test runs, so every one dropped was dropped for room. */
TEST_F(WebProxy, ThousandIdleConnectionsLeaveRoomForANewHandshake) {
  enum { IDLE = 1000, DEADLINE_MS = 3600000 };
  const int port = free_port(), pac = free_port();
  child door({bin_path("tools/lumanet-webproxy"), "--data", W->data}, W->t / "wp-idle.out", W->t / "wp-idle.err",
             {{"LUMANET_PROXY_PORT", std::to_string(port)},
              {"LUMANET_PAC_PORT", std::to_string(pac)},
              {"LUMANET_HTTPS_PORT", "0"},
              {"LUMANET_ORIGIN_PORT", std::to_string(W->origin_port)},
              {"LUMANET_TEST_HANDSHAKE_MS", std::to_string(DEADLINE_MS)}});
  ASSERT_TRUE(wait_listening((uint16_t)port)) << slurp(W->t / "wp-idle.err");
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < IDLE + 200 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_GE(rl.rlim_cur, (rlim_t)IDLE + 200) << "this test needs more descriptors";
  std::vector<int> idle;
  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < IDLE; i++) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  printf("%d idle connections opened in %.3f s\n", IDLE,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count());
  /* A real client: TCP connect, then the TLS handshake with a .luma name. */
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_TRUE(ctx);
  auto t0 = std::chrono::steady_clock::now();
  int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string host = "good." + W->name + ".luma";
  SSL_set_tlsext_host_name(ssl, host.c_str());
  int hs = dane_handshake(ssl, fd, 0, 30000);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto held_for = std::chrono::steady_clock::now() - first;
  int still_open = 0;
  for (int i : idle) still_open += !peer_closed(i);
  printf("%d idle connections (%d still held), a new handshake took %.3f s\n", IDLE, still_open, took);
  EXPECT_EQ(hs, 1) << "the new client's handshake did not complete";
  /* One second is the goal on a quiet machine; the bound leaves room for
  ** sanitizers on busy cores. */
  EXPECT_LT(took, 8.0);
  /* The idle ones are held, not dropped to make room: none of them has
  ** reached its own handshake deadline (the CTest time-out ends the test
  ** long before). */
  ASSERT_LT(held_for, std::chrono::milliseconds(DEADLINE_MS));
  EXPECT_EQ(still_open, IDLE);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  for (int i : idle) close(i);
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

} // namespace

namespace {

/* A second front door over the same data with its own ports; origin_port
** "" leaves the loopback test hook unset. */
struct other_door {
  int proxy_port = free_port(), pac_port = free_port();
  std::unique_ptr<child> proc;
  explicit other_door(const std::string &tag, const std::string &origin_port) {
    std::vector<std::pair<std::string, std::string>> env = {{"LUMANET_PROXY_PORT", std::to_string(proxy_port)},
                                                            {"LUMANET_PAC_PORT", std::to_string(pac_port)},
                                                            {"LUMANET_HTTPS_PORT", "0"}};
    if (origin_port == "self") env.push_back({"LUMANET_ORIGIN_PORT", std::to_string(proxy_port)});
    proc.reset(new child({bin_path("tools/lumanet-webproxy"), "--data", W->data}, W->t / (tag + ".out"),
                         W->t / (tag + ".err"), env));
  }
};

/* An owner's A record must never reach into this machine: without the test
** hook every loopback origin gets the refusal page, and even with it the
** proxy's own port is refused. */
TEST_F(WebProxy, LoopbackOriginsAreRefused) {
  unsetenv("LUMANET_ORIGIN_PORT"); /* the children inherit this process's environment */
  struct {
    const char *hook, *label, *verdict;
  } cases[] = {
      {"", "loop", "origin address 127.0.0.1 is a loopback address (refused)"},
      {"", "good", "origin address 127.0.0.2 is a loopback address (refused)"},
      {"self", "loop", "is this proxy&#39;s own port (refused)"},
  };
  std::unique_ptr<other_door> plain(new other_door("wp-plain", "")), self(new other_door("wp-self", "self"));
  ASSERT_TRUE(wait_listening((uint16_t)plain->pac_port)) << slurp(W->t / "wp-plain.err");
  ASSERT_TRUE(wait_listening((uint16_t)self->pac_port)) << slurp(W->t / "wp-self.err");
  for (const auto &c : cases) {
    int port = *c.hook ? self->proxy_port : plain->proxy_port;
    std::string host = std::string(c.label) + "." + W->name + ".luma";
    SCOPED_TRACE(host + " hook=" + c.hook);
    fetched f = curl("https://" + host + ":" + std::to_string(port) + "/page.bin", false,
                     "--resolve " + host + ":" + std::to_string(port) + ":127.0.0.1");
    EXPECT_EQ(f.code.substr(0, 3), "403");
    EXPECT_NE(f.body.find("Origin address refused"), std::string::npos);
    EXPECT_NE(f.body.find(c.verdict), std::string::npos)
        << f.body.substr(std::min(f.body.size(), f.body.find("DANE verdict")), 200);
  }
}

/* Headless Chromium in a group of its own: its standard output (the DOM
** with --dump-dom) is returned; the whole group is killed by its id when it
** ends or after limit_s. */
struct browser_run {
  int status = -1;
  std::string out, err;
};

browser_run run_chromium(const std::string &home, const std::vector<std::string> &args, int limit_s) {
  std::string out = home + "/chromium.out", err = home + "/chromium.err";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", home.c_str(), 1);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  browser_run r;
  if (pid < 0) return r;
  setpgid(pid, pid);
  int st = 0;
  bool done = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit_s * 1000);
  kill(-pid, SIGKILL); /* its helpers (zygote, renderer, crash handler) share the group */
  if (!done) {
    waitpid(pid, &st, 0);
    r.status = -2;
  } else {
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  r.out = slurp(out);
  /* Its complaints about the missing system bus say nothing about the page. */
  std::istringstream in(slurp(err));
  std::string line;
  while (std::getline(in, line))
    if (line.find("dbus") == std::string::npos) r.err += line + "\n";
  if (r.err.size() > 3000) r.err = r.err.substr(r.err.size() - 3000);
  return r;
}

/* A real browser, configured only with the PAC URL, loads a .luma page
** through the front door when our root is in its NSS database, and refuses
** it when it is not. The screenshot of the loaded page is kept. */
TEST_F(WebProxy, HeadlessChromiumLoadsThePinnedSite) {
  const char *bin = "/usr/bin/chromium";
  NEED_REAL_PART(access(bin, X_OK) == 0, "chromium is not installed (scripts/install-deps.sh installs it)");
  NEED_REAL_PART(run_cmd("command -v certutil").status == 0, "certutil (libnss3-tools) is not installed");
  /* The browser's origin takes connections in parallel (see tls_origin.h). */
  tls_origin origin;
  ASSERT_TRUE(origin.start("127.0.0.7", W->origin_port, W->t / "good.crt", W->t / "good.key", W->t / "www"));
  std::string url = "https://browser." + W->name + ".luma/index.html";
  std::string shot_dir = bin_path("Testing");
  fs::create_directories(shot_dir);
  std::string shot = shot_dir + "/webproxy-chromium.png";
  fs::remove(shot);
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "root in the NSS database" : "no root");
    std::string home = W->t / (trusted ? "home-trust" : "home-none");
    std::string db = "sql:" + home + "/.pki/nssdb";
    fs::create_directories(home + "/.pki/nssdb");
    run_result r = run_cmd("certutil -d " + db + " -N --empty-password");
    ASSERT_EQ(r.status, 0) << r.err;
    if (trusted) {
      r = run_cmd("certutil -d " + db + " -A -t 'C,,' -n 'lumanet .luma root CA' -i " + W->root);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> args = {
        bin, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--disable-breakpad",
        "--disable-extensions", "--no-pings", "--disable-features=Translate,MediaRouter,OptimizationHints",
        /* every name lookup fails: the page can come only through the PAC's proxy */
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--user-data-dir=" + home + "/profile",
        "--proxy-pac-url=http://127.0.0.1:" + std::to_string(W->pac_port) + "/proxy.pac", "--window-size=900,600"};
    if (trusted) args.push_back("--screenshot=" + shot);
    args.push_back("--dump-dom");
    args.push_back(url);
    browser_run b = run_chromium(home, args, 120);
    ASSERT_NE(b.status, -2) << "chromium did not finish in 120 s\n" << b.err;
    if (trusted) {
      EXPECT_NE(b.out.find(PAGE_MARK), std::string::npos)
          << b.out.substr(std::min(b.out.size(), b.out.find("DANE verdict")), 1500) << b.err;
      EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << b.err;
      printf("screenshot %s\n", shot.c_str());
    } else {
      /* Refused for its certificate, not for want of a route. */
      EXPECT_EQ(b.out.find(PAGE_MARK), std::string::npos) << b.out.substr(0, 3000);
      EXPECT_NE(b.err.find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos) << b.err;
    }
  }
}

/* Last: it stops the shared front door. */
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
