/*
** lumanet-web's footprint as a service: its resident set after its chain
** engine synced a 20,000-block local chain from a loopback archive peer and
** its resolver answered queries for 1,000 names, against the 64 MB goal;
** and its start-up on that data until it tells the service manager READY
** (through a real notification socket), against a bare
** `lumanet-indexer serve` start on the same database until its port
** accepts. Prints ratios (with the figures they come from in parentheses).
*/
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "bench/spawn.h"
#include "dns/dns_wire.h"
#include "names/gen/gen.h"

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

// Builds a chain on disk, lets an archive peer serve it to lumanet-web, and measures that process
// once it has synced and answered DNS queries. The same data directory then feeds five restarts of
// lumanet-web alternating with five of the bare indexer, so the sync must finish before the timing
// begins. Progress is observed from outside: the peer's port from its log, the height from the
// database, readiness from a datagram socket. Any failed step ends the run through die.
std::string g_bin;
const double GOAL_MIB = 64.0;
const int NAMES = 1000;

// Passed to emit as its context. tip ends up as the last height written, and main waits for the
// database to reach it.
struct chain_dir {
  std::string dir;
  int64_t tip = -1;
};

// Stores one raw block per file, named by its padded height, so height 42 becomes 000042.blk.
int emit(void *ctx, int64_t h, const uint8_t *raw, size_t len) {
  auto *c = (chain_dir *)ctx;
  char name[32];
  snprintf(name, sizeof name, "/%06lld.blk", (long long)h);
  std::ofstream(c->dir + name, std::ios::binary).write((const char *)raw, (std::streamsize)len);
  c->tip = h;
  return 1;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning so that the child can bind the port itself.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, (sockaddr *)&a, len);
  getsockname(s, (sockaddr *)&a, &len);
  close(s);
  return ntohs(a.sin_port);
}

// A single connection attempt, closed at once. With no listener on a loopback port the attempt is
// refused immediately, which lets main poll it every millisecond.
bool accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
  close(s);
  return ok;
}

// The third stream argument is out with .err added, which is why the failure paths in main print
// that file rather than the plain log.
pid_t spawn(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env,
            const std::string &out) {
  return bench_spawn(args, out, out + ".err", env);
}

void stop(pid_t pid) { bench_stop(pid, 30000); }

// exit does not unwind main, so the final cleanup is skipped and the work directory, with its
// logs, stays on disk.
[[noreturn]] void die(const std::string &why, const std::string &log = "") {
  fprintf(stderr, "bench_service: %s\n", why.c_str());
  if (!log.empty()) {
    std::ifstream f(log);
    fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(f), {}).c_str());
  }
  exit(1);
}

// Gives -1 when the file, the table or the row is not there yet. That is below every real tip, so
// main's wait simply goes on while the engine is still creating its database.
int64_t db_height(const std::string &db) {
  sqlite3 *h = nullptr;
  int64_t height = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *q = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT v FROM meta WHERE k='height'", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      height = atoll((const char *)sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
  }
  sqlite3_close(h);
  return height;
}

// Returns at most n names, fewer on a small chain and none if the query cannot be prepared; main
// treats an empty list as fatal.
std::vector<std::string> db_names(const std::string &db, int n) {
  std::vector<std::string> out;
  sqlite3 *h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *q = nullptr;
  std::string sql = "SELECT name FROM names ORDER BY name LIMIT " + std::to_string(n);
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &q, nullptr) == SQLITE_OK)
    while (sqlite3_step(q) == SQLITE_ROW) out.push_back((const char *)sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(h);
  return out;
}

/* Asks the resolver for each name (a label under it, and the apex); the
** number of answers that came back. */
int ask_names(int port, const std::vector<std::string> &names) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int answered = 0;
  uint16_t id = 1;
  for (const std::string &n : names) {
    for (const char *prefix : {"www.", ""}) {
      uint8_t q[512] = {0};
      q[0] = (uint8_t)(id >> 8), q[1] = (uint8_t)id, q[5] = 1; /* one question */
      int len = dns_encode_name(q + 12, sizeof q - 16, (prefix + n + ".luma").c_str());
      if (len <= 0) continue;
      size_t at = 12 + (size_t)len;
      q[at + 1] = 1, q[at + 3] = 1; /* A, IN */
      sendto(s, q, at + 4, 0, (sockaddr *)&a, sizeof a);
      pollfd p = {s, POLLIN, 0};
      uint8_t r[1500];
      // Queries go out one at a time, each with up to 2 s for its reply. A datagram counts once it
      // holds a full 12-byte header, whatever result code it carries.
      if (poll(&p, 1, 2000) == 1 && recv(s, r, sizeof r, 0) >= 12) answered++;
      id++;
    }
  }
  close(s);
  return answered;
}

/* VmHWM and VmRSS of a process, in KiB. */
void mem_of(pid_t pid, long *hwm, long *rss) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind with position 0 tests for a prefix. atol skips the padding and stops at the unit. If
    // the process is gone nothing is written, so the caller has to initialise both values.
    if (line.rfind("VmHWM:", 0) == 0) *hwm = atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) *rss = atol(line.c_str() + 6);
  }
}

// Plays the service manager's end of the READY protocol. It must exist before the service is
// spawned, so that the message has somewhere to go, and its path must match NOTIFY_SOCKET in the
// child's environment.
struct notify_sock {
  int fd;
  std::string path;
  explicit notify_sock(const std::string &p) : path(p) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) die("cannot bind the notification socket " + p);
  }
  ~notify_sock() {
    close(fd);
    // Closing a Unix socket leaves its file behind, and binding to an existing path fails; without
    // this the next notify_sock on the same path would die.
    unlink(path.c_str());
  }
  // Polls in slices of 100 ms so that the deadline is checked even when nothing arrives. A
  // datagram may carry several assignments, hence the substring search; those without READY=1 are
  // read and dropped.
  bool ready(int limit_ms) {
    auto end = steady::now() + std::chrono::milliseconds(limit_ms);
    while (steady::now() < end) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[1024];
      ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      if (n > 0 && std::string(buf, (size_t)n).find("READY=1") != std::string::npos) return true;
    }
    return false;
  }
};

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value; with five it
// picks the third smallest, so {5,1,4,2,3} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  (void)argc;
  g_bin = fs::canonical(fs::path(argv[0])).parent_path().parent_path().string();
  char tmpl[] = "/tmp/lumanet-bench-service-XXXXXX";
  std::string work = mkdtemp(tmpl);
  std::string chain = work + "/chain", data = work + "/data", db = data + "/regtest.db";
  fs::create_directories(chain);
  fs::create_directories(data);
  const int64_t blocks = 20000;
  sm_chain_opts o;
  o.txs_per_block = 1;
  o.pad_to = 10;
  chain_dir c{chain};
  sm_generate_chain(3, (uint64_t)(blocks - 11), o, emit, &c, nullptr);

  /* The archive peer. */
  std::string serve_log = work + "/serve.log";
  // Port 0 leaves the choice to the peer, so its real port has to be read from its log.
  pid_t peer = spawn({g_bin + "/tools/lumanet-chaingen", "serve", chain, "0"}, {}, serve_log);
  int peer_port = 0;
  // Up to 600 tries of 50 ms, about 30 s. The log is reopened on each try because it is still
  // growing, and the digits after the last colon of a "serving" line are the port.
  for (int i = 0; i < 600 && !peer_port; i++) {
    usleep(50000);
    std::ifstream f(serve_log);
    std::string line;
    while (std::getline(f, line)) {
      size_t p = line.rfind(':');
      if (line.find("serving") != std::string::npos && p != std::string::npos) peer_port = atoi(line.c_str() + p + 1);
    }
  }
  if (!peer_port) die("the archive peer did not start", serve_log);

  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", work},
      {"LUMANET_DNS_PORT", std::to_string(free_port())},
      {"LUMANET_DNS_LISTEN", "0"},
      {"LUMANET_PROXY_PORT", std::to_string(free_port())},
      {"LUMANET_PAC_PORT", std::to_string(free_port())},
      {"LUMANET_HTTPS_PORT", "0"},
      {"NOTIFY_SOCKET", work + "/notify.sock"},
  };
  // Reads the DNS port by position, so LUMANET_DNS_PORT must remain the second entry of env.
  int dns_port = atoi(env[1].second.c_str());
  // Removed from this process so that the children started below cannot inherit a desktop session.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  std::vector<std::string> web = {g_bin + "/service/lumanet-web", "--coin", "regtest", "--data", data, "--peers",
                                  "127.0.0.1:" + std::to_string(peer_port)};

  /* 1. Memory: sync the whole chain, then answer for 1,000 names. */
  long hwm = 0, rss = 0;
  {
    // The enclosing block destroys this socket before the start-up rounds bind the same path
    // again.
    notify_sock ns(work + "/notify.sock");
    std::string log = work + "/web.log";
    pid_t pid = spawn(web, env, log);
    if (!ns.ready(60000)) die("lumanet-web did not report READY", log + ".err");
    auto end = steady::now() + std::chrono::minutes(10);
    while (db_height(db) < c.tip && steady::now() < end) usleep(200000);
    // The wait also ends at its ten-minute limit, so the height is read again to tell a finished
    // sync from a timeout.
    if (db_height(db) < c.tip) die("the engine did not sync to the tip " + std::to_string(c.tip), log + ".err");
    std::vector<std::string> names = db_names(db, NAMES);
    if (names.empty()) die("no names on the chain");
    while ((int)names.size() < NAMES) names.push_back(names[names.size() % names.size()]);
    // Two queries per name make up to 2,000; fewer than 1,000 replies ends the run.
    int answered = ask_names(dns_port, names);
    if (answered < NAMES) die("the resolver answered " + std::to_string(answered) + " of " + std::to_string(2 * NAMES));
    // Has to come before stop, since the figures under /proc vanish with the process.
    mem_of(pid, &hwm, &rss);
    stop(pid);
  }
  stop(peer);

  /* 2. Start-up on the synced data: lumanet-web to READY, the bare node to
  ** an accepting port; the median of five each. */
  std::vector<double> t_web, t_idx;
  for (int i = 0; i < 5; i++) {
    {
      notify_sock ns(work + "/notify.sock");
      auto t0 = steady::now();
      // Started without --peers, as the archive peer has been stopped by now and the data is
      // already synced.
      pid_t pid = spawn({g_bin + "/service/lumanet-web", "--coin", "regtest", "--data", data}, env, work + "/web2.log");
      if (!ns.ready(60000)) die("lumanet-web did not report READY on restart", work + "/web2.log.err");
      t_web.push_back(std::chrono::duration<double>(steady::now() - t0).count());
      stop(pid);
    }
    int port = free_port();
    auto t0 = steady::now();
    // Gets only HOME and no notification socket, so its start is judged by the first accepted
    // connection instead.
    pid_t pid = spawn({g_bin + "/indexer/lumanet-indexer", "serve", "regtest", db, std::to_string(port)}, {{"HOME", work}},
                      work + "/idx.log");
    auto end = t0 + std::chrono::seconds(60);
    while (!accepts(port) && steady::now() < end) usleep(1000);
    if (!accepts(port)) die("lumanet-indexer serve did not listen", work + "/idx.log.err");
    t_idx.push_back(std::chrono::duration<double>(steady::now() - t0).count());
    stop(pid);
  }

  // /proc reports KiB. A peak of 51,200 becomes 50.0 MiB and prints 64 / 50 = 1.28x; the peak, not
  // the current size, decides whether the goal is met.
  double hwm_mib = (double)hwm / 1024.0, rss_mib = (double)rss / 1024.0;
  printf("%-52s %6.2fx  (peak %.1f MiB, now %.1f MiB; goal 64 MiB: %s)\n",
         "lumanet-web memory after 20k-block sync + 1,000 names vs 64 MB goal", GOAL_MIB / hwm_mib, hwm_mib, rss_mib,
         hwm_mib <= GOAL_MIB ? "met" : "NOT met");
  // The indexer's time is divided by the service's: 300 ms against 200 ms prints 1.50x.
  double w = median(t_web), x = median(t_idx);
  printf("%-52s %6.2fx  (%.0f ms vs %.0f ms; above 1: READY comes sooner)\n",
         "lumanet-web start to READY vs bare indexer serve start", x / w, w * 1000, x * 1000);
  /* LUMANET_BENCH_KEEP keeps the synced data for a closer look. */
  if (getenv("LUMANET_BENCH_KEEP")) fprintf(stderr, "bench_service: kept %s\n", work.c_str());
  else fs::remove_all(work);
  return 0;
}
