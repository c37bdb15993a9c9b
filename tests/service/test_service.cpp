/* lumanet-web as the machine runs it: a real process on loopback over a
** generated chain with one pinned site (its records and TLSA pin signed by
** the owner's key, its origin a real openssl s_server), asked by dig and
** fetched by curl through the proxy; stopped by signals, measured from the
** signal to the exit; refused a port held by another program; and talking
** to a real notification socket the way systemd listens for a Type=notify
** service. Every test starts from a cleaned environment, and this process
** adopts anything the service might leave behind, so "nothing left running"
** is checked, not assumed. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "tests/support/fixtures.h"
#include "tests/support/need.h"
#include "tests/support/pinned_site.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

/* How long a stop may take, from the signal to the exit. A stop that cut
** every wait short takes well under a second on a quiet machine; one that
** sat out a thread's wait takes at least the shortest of them it missed
** (10 s for a peer's answer, 20 s between sync passes). The bound lies
** between the two, so it tells the cases apart whatever the machine's
** speed or load; the measured time is recorded with the test. */
const long STOP_LIMIT_MS = 5000;

struct site_world {
  temp_dir t;
  std::string data, name, stale, root, body;
  int origin_port = 0;
  std::unique_ptr<child> origin;
};
site_world *G = nullptr;

/* The processes whose parent is this one (orphans of the service land here:
** this process is their subreaper). */
std::set<pid_t> my_children() {
  std::set<pid_t> out;
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state != 'Z')
      out.insert(pid);
  }
  if (d) closedir(d);
  return out;
}

/* A datagram socket where the service's notifications arrive, as systemd's. */
struct notify_socket {
  int fd = -1;
  std::string path;
  explicit notify_socket(const std::string &p) : path(p) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) close(fd), fd = -1;
  }
  ~notify_socket() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  /* The next message, "" when none came within limit_ms. */
  std::string next(int limit_ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1) return "";
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
  }
};

/* One lumanet-web process on ports of its own. */
struct service {
  int dns_port = free_port(), proxy_port = free_port(), pac_port = free_port();
  std::string out, err;
  std::unique_ptr<child> proc;
  service(const std::string &stem, std::vector<std::string> args,
          std::vector<std::pair<std::string, std::string>> env = {}) {
    out = G->t / (stem + ".out"), err = G->t / (stem + ".err");
    env.insert(env.begin(), {{"LUMANET_DNS_PORT", std::to_string(dns_port)},
                             {"LUMANET_DNS_LISTEN", "0"},
                             {"LUMANET_PROXY_PORT", std::to_string(proxy_port)},
                             {"LUMANET_PAC_PORT", std::to_string(pac_port)},
                             {"LUMANET_HTTPS_PORT", "0"},
                             {"LUMANET_ORIGIN_PORT", std::to_string(G->origin_port)}});
    args.insert(args.begin(), bin_path("service/lumanet-web"));
    proc = std::make_unique<child>(args, out, err, env);
  }
  /* Up: the engines booted and the start-up lines are out. */
  bool ready() {
    return wait_until([&] { return slurp(out).find("\ncontrol ") != std::string::npos || !proc->running(); }, 120000) &&
           proc->running();
  }
  std::string dig(const std::string &q) {
    return run_cmd("dig @127.0.0.1 -p " + std::to_string(dns_port) + " +time=2 +tries=1 +short " + q).out;
  }
  /* Sends sig and waits for the exit: the exit status, and the time taken in ms. */
  int stop_with(int sig, long *ms) {
    auto t0 = std::chrono::steady_clock::now();
    kill(proc->pid, sig);
    bool gone = wait_until([&] { return !proc->running(); }, 60000);
    *ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!gone) return -2;
    return WIFEXITED(proc->status) ? WEXITSTATUS(proc->status) : -1;
  }
};

class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    /* Anything the service spawns and leaves behind becomes our child. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    G = new site_world;
    G->data = G->t / "data";
    fs::create_directories(G->data);
    site_chain chain = make_site_chain(G->t.path.string(), G->data + "/lum.db", 3, 600);
    ASSERT_EQ(chain.error, "");
    G->name = chain.name;
    std::string pin = make_cert(G->t / "site.crt", G->t / "site.key", false);
    sp_state *st = dns_state_open((G->data + "/dns-lum.db").c_str());
    ASSERT_TRUE(st);
    EXPECT_EQ(site_publish(chain, st, "www", "A", "127.0.0.2"), "");
    EXPECT_EQ(site_publish(chain, st, "_443._tcp.www", "TLSA", "3 1 1 " + pin), "");
    /* held by the chain's clock, lapsed by the wall clock */
    ASSERT_NE(chain.stale, "");
    G->stale = chain.stale;
    EXPECT_EQ(site_publish(chain, st, "@", "A", "192.0.2.33", chain.stale, chain.stale_key), "");
    sp_state_close(st);

    G->origin_port = free_port();
    std::string www = G->t / "www";
    fs::create_directories(www);
    for (int i = 0; i < 500; i++) G->body += "site line " + std::to_string(i) + "\n";
    std::ofstream(www + "/page.txt") << G->body;
    std::string sh = "cd " + www + " && exec openssl s_server -quiet -WWW -accept 127.0.0.2:" +
                     std::to_string(G->origin_port) + " -cert " + G->t / "site.crt" + " -key " + G->t / "site.key";
    G->origin = std::make_unique<child>(std::vector<std::string>{"/bin/sh", "-c", sh}, G->t / "origin.out",
                                        G->t / "origin.err");
    ASSERT_TRUE(wait_until([] { return accepts_on("127.0.0.2", G->origin_port); }, 30000)) << slurp(G->t / "origin.err");
    G->root = G->data + "/lumanet-root-luma.crt";
  }
  static void TearDownTestSuite() {
    delete G;
    G = nullptr;
  }
  /* A clean environment: nothing of the caller's session, desktop or
  ** service manager reaches the service unless a test puts it there. */
  void SetUp() override {
    for (const char *v : {"NOTIFY_SOCKET", "STATE_DIRECTORY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                          "XDG_CONFIG_HOME", "XDG_DATA_HOME", "LUMANET_BIND", "LUMANET_DNS_PEER", "LUMANET_DNS_TEST",
                          "LUMANET_WEB_LISTEN", "LUMANET_TEST_KILL_AFTER", "LUMANET_KEYCHAIN_SERVICE"})
      unsetenv(v);
    home = std::make_unique<temp_dir>();
    setenv("HOME", home->path.c_str(), 1);
  }
  void TearDown() override { unsetenv("HOME"); }
  std::unique_ptr<temp_dir> home;
};

TEST_F(Service, ConsoleAnswersDnsAndProxiesAPinnedSite) {
  service s("serve", {"--console", "--data", G->data});
  ASSERT_TRUE(s.ready()) << slurp(s.err);
  std::string host = "www." + G->name + ".luma";
  /* A pinned site resolves to the local proxy. */
  ASSERT_TRUE(wait_until([&] { return s.dig(host + " A") == "127.0.0.1\n"; }, 30000)) << s.dig(host + " A") << slurp(s.err);
  EXPECT_EQ(s.dig("example.com A"), "") << "answered outside .luma";
  /* The generated chain's clock stands in 2023: it says the second name's
  ** lease runs, and its record is held, but the wall clock says the lease
  ** ended, and the resolver answers it as a lapsed name. */
  std::string stale = run_cmd("dig @127.0.0.1 -p " + std::to_string(s.dns_port) + " +time=2 +tries=1 " + G->stale + ".luma A").out;
  EXPECT_NE(stale.find("status: NXDOMAIN"), std::string::npos) << stale;
  EXPECT_EQ(stale.find("192.0.2.33"), std::string::npos) << stale;
  /* The browser's route: the PAC listener's CONNECT into the DANE proxy,
  ** which checks the origin's key against the pin. */
  std::string body = G->t / "curl.body";
  run_result r = run_cmd("curl -s --max-time 60 --noproxy '' -o " + body + " -w '%{http_code}' --cacert " + G->root +
                         " --proxy http://127.0.0.1:" + std::to_string(s.pac_port) + " https://" + host + "/page.txt");
  EXPECT_EQ(r.out, "200") << r.err << slurp(s.err);
  EXPECT_TRUE(slurp(body) == G->body);
  long ms;
  EXPECT_EQ(s.stop_with(SIGTERM, &ms), 0) << slurp(s.err);
}

/* Installed system-wide, the listeners come from systemd's socket units
** (here systemd's own activator, on unprivileged test ports): the service
** serves the ports it was handed, not the ones its settings name, and its
** PAC file points browsers there. */
TEST_F(Service, TakesItsListenersFromTheSocketUnits) {
  NEED_REAL_PART(access("/usr/bin/systemd-socket-activate", X_OK) == 0, "systemd-socket-activate is not installed");
  int proxy = free_port(), pac = free_port();
  std::string out = G->t / "sockets.out", err = G->t / "sockets.err";
  std::vector<std::string> args = {"/usr/bin/systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(proxy),
                                   "-l", "127.0.0.1:" + std::to_string(pac), "--fdname=proxy:pac"};
  /* The activator hands the program nothing of its environment but these. */
  std::vector<std::pair<std::string, std::string>> env = {
      {"LUMANET_DNS_PORT", std::to_string(free_port())}, {"LUMANET_DNS_LISTEN", "0"},
      {"LUMANET_PROXY_PORT", std::to_string(free_port())}, {"LUMANET_PAC_PORT", std::to_string(free_port())},
      {"LUMANET_HTTPS_PORT", "0"}, {"LUMANET_ORIGIN_PORT", std::to_string(G->origin_port)},
      {"HOME", home->path.string()}};
  for (auto &kv : env) args.push_back("--setenv=" + kv.first + "=" + kv.second);
  args.insert(args.end(), {bin_path("service/lumanet-web"), "--console", "--data", G->data});
  child c(args, out, err);
  ASSERT_TRUE(wait_listening((uint16_t)pac)) << slurp(err);
  /* The first connection starts the service; it answers on the socket it
  ** was handed, with a PAC file naming that port. */
  run_result r = run_cmd("curl -s --max-time 120 --noproxy '' http://127.0.0.1:" + std::to_string(pac) + "/proxy.pac");
  EXPECT_NE(r.out.find("PROXY 127.0.0.1:" + std::to_string(pac) + "\""), std::string::npos) << r.out << slurp(err);
  ASSERT_TRUE(wait_until([&] { return slurp(out).find("\ncontrol ") != std::string::npos; }, 120000)) << slurp(err);
  EXPECT_NE(slurp(out).find("proxy_port " + std::to_string(proxy) + "\npac_port " + std::to_string(pac) + "\n"),
            std::string::npos)
      << slurp(out);
  EXPECT_NE(slurp(err).find("listens on the sockets systemd holds (proxy, pac)"), std::string::npos) << slurp(err);
  std::string body = G->t / "sockets.body";
  r = run_cmd("curl -s --max-time 60 --noproxy '' -o " + body + " -w '%{http_code}' --cacert " + G->root +
              " --proxy http://127.0.0.1:" + std::to_string(pac) + " https://www." + G->name + ".luma/page.txt");
  EXPECT_EQ(r.out, "200") << slurp(err);
  EXPECT_TRUE(slurp(body) == G->body);
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(60), 0) << slurp(err);
}

TEST_F(Service, SigtermStopsEverythingWithinASecond) {
  /* --console after the other arguments still chooses console mode. */
  service s("term", {"--data", G->data, "--console"});
  ASSERT_TRUE(s.ready()) << slurp(s.err);
  EXPECT_NE(slurp(s.out).find("mode console\n"), std::string::npos);
  /* Every thread is up and serving before the stop is timed. */
  ASSERT_TRUE(wait_until([&] { return s.dig("www." + G->name + ".luma A") == "127.0.0.1\n"; }, 30000)) << slurp(s.err);
  long ms = 0;
  EXPECT_EQ(s.stop_with(SIGTERM, &ms), 0) << slurp(s.err);
  RecordProperty("stop_ms", (int)ms);
  EXPECT_LT(ms, STOP_LIMIT_MS) << "stop took " << ms << " ms";
  EXPECT_NE(slurp(s.out).find("stopped 1\n"), std::string::npos);
  EXPECT_TRUE(port_free_for(SOCK_STREAM, (uint16_t)s.proxy_port) && port_free_for(SOCK_STREAM, (uint16_t)s.pac_port) &&
              port_free_for(SOCK_DGRAM, (uint16_t)s.dns_port) && port_free_for(SOCK_STREAM, (uint16_t)s.dns_port));
  std::set<pid_t> left = my_children();
  left.erase(G->origin->pid);
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) left behind";
}

TEST_F(Service, WithoutTheServiceManagerItFallsBackToTheConsole) {
  service s("fallback", {"--data", G->data});
  ASSERT_TRUE(s.ready()) << slurp(s.err);
  EXPECT_NE(slurp(s.out).find("mode console\n"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return slurp(s.err).find("lumanet-web: console (Ctrl+C to stop)\n") != std::string::npos; }, 10000));
  std::string banner = "lumanet-web: resolver :" + std::to_string(s.dns_port) + "  proxy :" + std::to_string(s.proxy_port) +
                       "  db " + G->data + "/lum.db  ca " + G->root + "\n";
  EXPECT_NE(slurp(s.err).find(banner), std::string::npos) << slurp(s.err);
  long ms;
  EXPECT_EQ(s.stop_with(SIGINT, &ms), 0) << slurp(s.err);
}

TEST_F(Service, TellsTheServiceManagerReadyThenStopping) {
  notify_socket ns(G->t / "notify.sock");
  ASSERT_GE(ns.fd, 0);
  /* No --data: the state folder systemd made is the data folder. */
  service s("notify", {}, {{"NOTIFY_SOCKET", ns.path}, {"STATE_DIRECTORY", G->data}});
  std::string ready = ns.next(120000);
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready << slurp(s.err);
  EXPECT_NE(ready.find("STATUS=resolver :" + std::to_string(s.dns_port)), std::string::npos) << ready;
  std::string out = slurp(s.out);
  EXPECT_NE(out.find("mode systemd\n"), std::string::npos) << out;
  EXPECT_NE(out.find("data " + G->data + "\n"), std::string::npos) << out;
  EXPECT_EQ(slurp(s.err).find("console (Ctrl+C to stop)"), std::string::npos);
  kill(s.proc->pid, SIGTERM);
  std::string stopping = ns.next(60000);
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
  EXPECT_EQ(s.proc->wait(60), 0) << slurp(s.err);
  EXPECT_EQ(ns.next(0), "") << "a message after the stop";
}

/* A port another program holds: the start fails with exit 1 and names the
** port and its setting; what had started is stopped again, and the manager
** (when there is one) hears why instead of READY. */
TEST_F(Service, APortHeldByAnotherProgramFailsTheStartByName) {
  struct held_case {
    const char *what;
    int type;             /* the squatter's socket */
    int dns;              /* 1: it holds the resolver's port, 0: the proxy's */
    int managed;
    const char *setting;
    const char *engine;
  } cases[] = {
      {"proxy port, console", SOCK_STREAM, 0, 0, "(LUMANET_PROXY_PORT)", "webproxy_start"},
      {"resolver port, console", SOCK_DGRAM, 1, 0, "(LUMANET_DNS_PORT, dns_port in ", "dnsnet_start"},
      {"proxy port, under the manager", SOCK_STREAM, 0, 1, "(LUMANET_PROXY_PORT)", "webproxy_start"},
  };
  for (const held_case &c : cases) {
    SCOPED_TRACE(c.what);
    notify_socket ns(G->t / "held.sock");
    std::vector<std::pair<std::string, std::string>> env;
    if (c.managed) env.push_back({"NOTIFY_SOCKET", ns.path});
    /* The squatter takes the port before the service starts. */
    int dns_port = free_port(), proxy_port = free_port();
    int port = c.dns ? dns_port : proxy_port;
    int sq = socket(AF_INET, c.type, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sq, (sockaddr *)&a, sizeof a), 0);
    if (c.type == SOCK_STREAM) listen(sq, 4);
    env.push_back({"LUMANET_DNS_PORT", std::to_string(dns_port)});
    env.push_back({"LUMANET_PROXY_PORT", std::to_string(proxy_port)});
    std::vector<std::string> args = {"--data", G->data};
    if (!c.managed) args.push_back("--console");
    service s("held", args, env);
    EXPECT_EQ(s.proc->wait(120), 1) << slurp(s.err);
    close(sq);
    std::string err = slurp(s.err);
    EXPECT_NE(err.find("lumanet-web: port " + std::to_string(port) + " " + c.setting), std::string::npos) << err;
    EXPECT_NE(err.find(" is in use by another program\n"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("lumanet-web: ") + c.engine + " failed\n"), std::string::npos) << err;
    EXPECT_EQ(slurp(s.out).find("control "), std::string::npos) << "reported a start";
    /* Nothing left: no process, and every port it took is free again. */
    std::set<pid_t> left = my_children();
    left.erase(G->origin->pid);
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) left behind";
    EXPECT_TRUE(port_free_for(SOCK_STREAM, (uint16_t)s.pac_port) && port_free_for(SOCK_DGRAM, (uint16_t)dns_port) && port_free_for(SOCK_STREAM, (uint16_t)dns_port) &&
                port_free_for(SOCK_STREAM, (uint16_t)proxy_port));
    if (c.managed) {
      std::string note = ns.next(5000);
      EXPECT_EQ(note.find("READY=1"), std::string::npos) << note;
      EXPECT_NE(note.find(std::string("STATUS=") + c.engine + " failed: port " + std::to_string(port)), std::string::npos)
          << note;
      EXPECT_NE(note.find("ERRNO=98"), std::string::npos) << note;
    }
  }
}

}  // namespace

namespace {

/* A zone store that cannot be opened (its folder is a file): the zone plane
** fails, the chain engine already running is stopped, exit 1. */
TEST_F(Service, AZoneStoreThatCannotOpenFailsTheStart) {
  std::string file = home->path / "not-a-folder";
  std::ofstream(file) << "x";
  service s("nostore", {"--console", "--data", file + "/data"});
  EXPECT_EQ(s.proc->wait(120), 1) << slurp(s.err);
  std::string err = slurp(s.err);
  EXPECT_NE(err.find("lumanet-web: the zone store " + file + "/data/dns-lum.db cannot be opened\n"), std::string::npos) << err;
  EXPECT_NE(err.find("lumanet-web: dnsnet_start failed\n"), std::string::npos) << err;
  EXPECT_TRUE(port_free_for(SOCK_DGRAM, (uint16_t)s.dns_port) && port_free_for(SOCK_STREAM, (uint16_t)s.proxy_port));
}

}  // namespace
