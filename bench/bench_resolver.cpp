/*
** The local resolver and the zone mesh, measured against references run in
** the same pass.
**
** 1. dnsperf over UDP on loopback, one client thread, against our resolver
**    (one endpoint, one thread, the zone store of 1,001 names of four
**    records) and against unbound (an auth-zone) and nsd (one server
**    process), both serving the same records from a zone file, as our own
**    processes on high ports with configuration files in a temporary
**    folder. Ratios of queries per second: ours/unbound (target >= 1) and
**    ours/nsd.
** 2. Five `lumanet-web --console` nodes in a line on loopback addresses of
**    their own: the time for one publish (handed to the first node by
**    `lumanet-zone`) until every node's resolver answers it, against the
**    5-second goal. Nodes sign with a wallet: the program runs itself
**    inside a private Secret Service (tests/support/with-secret-service.sh).
*/
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/spawn.h"
#include "dns/dns_state.h"
#include "dns/dns_wire.h"
#include "dns/dnsd.h"
#include "dns/sp/crypto.h"
#include "dns/sp/view.h"
#include "dns/sp/wire.h"
#include "dns/zone.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

// Runs two measurements in one temporary folder: query rates of three servers holding the same
// zone, then the spread of one publish along a line of nodes. main first re-executes itself inside
// the keyring wrapper, then sets g_bin and g_work, which both measurements build their paths from.
// In the first, one loop writes each record to our store and to the zone file, so the servers
// answer from equal data. ask_a serves both parts, as the check that a server is ready and as the
// sign that a publish has arrived.
std::string g_bin, g_work;
const int N_NAMES = 1000;

/* One UDP query for an A record; the answer's first address, or "". */
std::string ask_a(uint16_t port, const char *name) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Waits at most 300 ms for a reply. A lost packet then gives "", and the callers' retry loops
  // ask again.
  timeval tv{0, 300000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The header carries id 0x4242, the recursion-desired flag and a question count of 1. The name
  // starts after these 12 bytes, and the size passed for it keeps 4 bytes back for the type and
  // class.
  uint8_t q[300] = {0x42, 0x42, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  int n = dns_encode_name(q + 12, sizeof q - 16, name);
  size_t len = 12 + (size_t)n;
  q[len++] = 0, q[len++] = 1, q[len++] = 0, q[len++] = 1;
  sendto(s, q, len, 0, (sockaddr *)&a, sizeof a);
  uint8_t r[1500];
  long got = recv(s, r, sizeof r, 0);
  close(s);
  // 16 bytes is the smallest A answer: a 2-byte name pointer, 10 fixed bytes and the address. For
  // shop.luma the query is 12 + 11 + 4 = 27 bytes, so a shorter reply than 43 is refused. An error
  // code or an answer count of 0 also gives "".
  if (got < (long)len + 16 || (r[3] & 0xF) != 0 || r[7] == 0) return "";
  /* the first answer: its owner name (a pointer or labels), then 10 bytes */
  size_t at = len;
  while (at < (size_t)got && r[at] && r[at] < 0xC0) at += 1 + r[at];
  // A pointer takes 2 bytes and ends the name; otherwise the closing zero label takes 1.
  // Afterwards the type is at offset 0, the data length at 8 and the data at 10, and the next line
  // checks the low bytes of the first two.
  at += at < (size_t)got && r[at] >= 0xC0 ? 2 : 1;
  if (at + 14 > (size_t)got || r[at + 1] != 1 || r[at + 9] != 4) return "";
  const uint8_t *ip = r + at + 10;
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return text;
}

/* ---- 1. queries per second ------------------------------------------------ */

struct key {
  // The three belong together: pub is computed from sec, and owner is the hash160 of pub.
  uint8_t sec[32], pub[33], owner[20];
};

// What the oracle reports in place of a real chain: one owner for every name, and a fixed tip.
struct chain {
  uint8_t owner[20];
  int64_t tip = 100;
};

// Lambdas without captures convert to plain function pointers, so the state travels as the void
// pointer. The oracle keeps that pointer, so c must outlive each use of it, including use by the
// resolver thread. Heights up to the tip, here 100, get a test hash; a higher one returns 0.
sp_oracle oracle_of(chain *c) {
  return sp_oracle{c, [](void *x, const char *, uint8_t out[20]) { return memcpy(out, ((chain *)x)->owner, 20), 1; },
                   [](void *x, int64_t h, uint8_t out[32]) {
                     if (h > ((chain *)x)->tip) return 0;
                     sp_view_test_hash(h, out);
                     return 1;
                   },
                   [](void *x) { return ((chain *)x)->tip; }, nullptr};
}

// Zone and queries both take their names from here, so they match: 42 gives n0042.
std::string name_of(int i) {
  char b[16];
  snprintf(b, sizeof b, "n%04d", i);
  return b;
}

/* The same records in our store and in a zone file for the references. */
void build_zone(sp_state *st, const sp_oracle *o, const key &k, const std::string &zonefile) {
  std::ofstream z(zonefile);
  // The references need a complete zone, so the file opens with an SOA and an NS record. Later
  // names have no final dot and are therefore relative to luma.
  z << "$ORIGIN luma.\n$TTL 300\n@ IN SOA ns.luma. admin.luma. 1 3600 600 86400 300\n@ IN NS ns.luma.\n"
       "ns IN A 127.0.0.1\n";
  for (int i = 0; i <= N_NAMES; i++) {
    std::string name = i == N_NAMES ? "shop" : name_of(i);
    char a[32], www[32], v6[48];
    snprintf(a, sizeof a, "192.0.%d.%d", 2 + i / 250, 1 + i % 250);
    snprintf(www, sizeof www, "198.51.%d.%d", i / 250, 1 + i % 250);
    snprintf(v6, sizeof v6, "2001:db8::%x", i + 1);
    const char *recs[][3] = {{"@", "A", a}, {"www", "A", www}, {"@", "AAAA", v6}, {"@", "TXT", "\"v=spf1 -all\""}};
    for (auto &r : recs) {
      zone_rec rec;
      char err[192];
      // One record that cannot be published ends the program, since the rates would otherwise
      // compare unequal zones.
      if (zone_build_rec(r[0], r[1], 300, r[2], &rec) != 0 ||
          dns_state_put(st, o, name.c_str(), &rec, k.sec, k.pub, 0, nullptr, 0, err, sizeof err) != 1) {
        fprintf(stderr, "bench_resolver: cannot publish %s %s: %s\n", name.c_str(), r[1], err);
        exit(1);
      }
      std::string owner = !strcmp(r[0], "@") ? name : std::string(r[0]) + "." + name;
      z << owner << " 300 IN " << r[1] << " " << r[2] << "\n";
    }
  }
}

/* Queries as a resolver's clients send them: mostly addresses, some text,
** some names that do not exist. */
void build_queries(const std::string &path) {
  std::ofstream q(path);
  for (int i = 0; i < 4000; i++) {
    // 7919 shares no factor with 1000, so each run of 1000 steps visits every name once in
    // scattered order: 0, 919, 838 and so on. Neighbouring queries thus rarely ask for
    // neighbouring names.
    int n = (i * 7919) % N_NAMES;
    // Of each 8 queries, 5 ask for A records that exist, 1 for AAAA, 1 for TXT and 1 for a missing
    // name, which makes 500 missing names in 4000.
    switch (i % 8) {
      case 0: case 1: case 2: q << name_of(n) << ".luma A\n"; break;
      case 3: case 4: q << "www." << name_of(n) << ".luma A\n"; break;
      case 5: q << name_of(n) << ".luma AAAA\n"; break;
      case 6: q << name_of(n) << ".luma TXT\n"; break;
      default: q << "nothing." << name_of(n) << ".luma A\n"; break;
    }
  }
}

double dnsperf(uint16_t port, const std::string &queries) {
  // One client on one thread keeps up to 64 queries in flight for 3 seconds. These settings are
  // the same for each server, which is what makes the ratios comparable.
  std::string out = bench_capture("dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + queries +
                            " -l 3 -c 1 -T 1 -q 64 -t 2 2>&1");
  size_t p = out.find("Queries per second:");
  if (p == std::string::npos) {
    fprintf(stderr, "bench_resolver: dnsperf said:\n%s\n", out.c_str());
    return 0;
  }
  // Skips the 19 characters of the label; atof then passes over the blanks before the number. The
  // 0 returned above for a missing label counts as no result in the caller.
  return atof(out.c_str() + p + 19);
}

// Up to 100 tries with 100 ms between them leave a server time to load its zone. shop is the last
// name in the file.
bool answers(uint16_t port) {
  for (int i = 0; i < 100; i++) {
    if (ask_a(port, "shop.luma") == "192.0.6.1") return true;
    usleep(100000);
  }
  return false;
}

pid_t start_unbound(const std::string &dir, uint16_t port, const std::string &zonefile) {
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before unbound starts and reads it.
  std::ofstream(dir + "/unbound.conf")
      << "server:\n  interface: 127.0.0.1\n  port: " << port
      << "\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << dir
      << "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  num-threads: 1\n  do-ip6: no\n"
         "  access-control: 127.0.0.0/8 allow\n  verbosity: 0\n  module-config: \"iterator\"\n"
         "auth-zone:\n  name: \"luma.\"\n  zonefile: \""
      << zonefile << "\"\n  for-downstream: yes\n  for-upstream: no\nremote-control:\n  control-enable: no\n";
  // -d keeps the server in the foreground, so the pid returned is the server's own and bench_stop
  // can end it.
  return bench_spawn({"unbound", "-d", "-c", dir + "/unbound.conf"}, dir + "/unbound.out", dir + "/unbound.err");
}

pid_t start_nsd(const std::string &dir, uint16_t port, const std::string &zonefile) {
  // Rate limiting is switched off with 0, because nsd would otherwise hold back replies to a
  // single client sending this fast. The state files go to the benchmark's folder, away from any
  // installed nsd.
  std::ofstream(dir + "/nsd.conf") << "server:\n  ip-address: 127.0.0.1\n  port: " << port
                                   << "\n  server-count: 1\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" << dir
                                   << "\"\n  database: \"\"\n  pidfile: \"" << dir << "/nsd.pid\"\n  xfrdfile: \"" << dir
                                   << "/xfrd.state\"\n  zonelistfile: \"" << dir << "/zone.list\"\n  logfile: \"" << dir
                                   << "/nsd.log\"\n  do-ip6: no\n  verbosity: 0\n  rrl-ratelimit: 0\n  rrl-whitelist-ratelimit: 0\nremote-control:\n  control-enable: no\n"
                                      "zone:\n  name: luma\n  zonefile: \""
                                   << zonefile << "\"\n";
  return bench_spawn({"nsd", "-d", "-c", dir + "/nsd.conf"}, dir + "/nsd.out", dir + "/nsd.err");
}

void queries_per_second() {
  std::string dir = g_work + "/qps";
  fs::create_directories(dir);
  key k;
  for (int i = 0; i < 32; i++) k.sec[i] = (uint8_t)(i * 7 + 3);
  sp_pubkey(k.sec, k.pub);
  sp_hash160(k.pub, 33, k.owner);
  chain c;
  memcpy(c.owner, k.owner, 20);
  sp_oracle o = oracle_of(&c);
  sp_state *st = dns_state_open((dir + "/dns.db").c_str());
  std::string zonefile = dir + "/luma.zone", queries = dir + "/queries.txt";
  // Both builders close their files on return, so the zone and the queries are complete on disk
  // before any server or dnsperf opens them.
  build_zone(st, &o, k, zonefile);
  build_queries(queries);

  /* ours, in this process on its own thread, with its own store connection */
  sp_state *rst = dns_state_open((dir + "/dns.db").c_str());
  dnsd_core core;
  dnsd_core_init(&core, rst, &o, "luma");
  core.redirect = 1;
  if (dnsd_core_bind(&core, "127.0.0.1", 0) != 0) exit(1);
  std::atomic<int> halt{0};
  // The thread uses core, o and halt by reference, so it has to be joined before any of them goes
  // away. Each poll is given 100 as its limit, after which halt is looked at again.
  std::thread th([&] {
    dnsd_core *cs[1] = {&core};
    while (!halt.load()) dnsd_poll_all(cs, 1, 100);
  });
  uint16_t up = free_port(), np = free_port();
  pid_t ub = start_unbound(dir, up, zonefile);
  pid_t ns = start_nsd(dir, np, zonefile);
  bool ok_ours = answers((uint16_t)core.port), ok_ub = answers(up), ok_ns = answers(np);
  /* Two rounds, each server in turn, the best of each: a busy machine
  ** slows a round, not a server. */
  double ours = 0, unbound = 0, nsd = 0;
  // The servers alternate within a round, and a server that never answered is skipped and keeps
  // its 0, which later suppresses its ratio.
  for (int round = 0; round < 2; round++) {
    if (ok_ours) ours = std::max(ours, dnsperf((uint16_t)core.port, queries));
    if (ok_ub) unbound = std::max(unbound, dnsperf(up, queries));
    if (ok_ns) nsd = std::max(nsd, dnsperf(np, queries));
  }
  bench_stop(ub);
  bench_stop(ns);
  // The order matters: halt ends the loop, join waits for the last poll, and only then are the
  // sockets and the store connection that the thread was using closed.
  halt = 1;
  th.join();
  dnsd_core_close(&core);
  sp_state_close(rst);
  sp_state_close(st);
  if (!unbound) fprintf(stderr, "bench_resolver: unbound did not answer:\n%s", bench_read_file(dir + "/unbound.err").c_str());
  if (!nsd) fprintf(stderr, "bench_resolver: nsd did not answer:\n%s", bench_read_file(dir + "/nsd.err").c_str());
  if (ours > 0 && unbound > 0)
    printf("%-44s %6.2fx  (target >= 1.00x: %s; %.0f vs %.0f q/s)\n", "resolver udp qps: ours/unbound auth-zone",
           ours / unbound, ours >= unbound ? "met" : "NOT met", ours, unbound);
  if (ours > 0 && nsd > 0)
    printf("%-44s %6.2fx  (%.0f vs %.0f q/s)\n", "resolver udp qps: ours/nsd", ours / nsd, ours, nsd);
  if (!ours) printf("%-44s  our resolver did not answer\n", "resolver udp qps");
}

/* ---- 2. one publish across five nodes ------------------------------------ */

std::string field(const std::string &out, const std::string &key) {
  // Takes the rest of the line after "key ": in "hash160 ab12\n" the newline is at 12, so 12 - 0 -
  // 7 - 1 = 4 characters are taken. Without a newline the count becomes huge and substr stops at
  // the end of the text.
  size_t p = out.find(key + " ");
  if (p == std::string::npos) return "";
  return out.substr(p + key.size() + 1, out.find('\n', p) - p - key.size() - 1);
}

void gossip_line() {
  const int N = 5;
  std::string dir = g_work + "/line";
  fs::create_directories(dir);
  std::string h160 = field(bench_capture(g_bin + "/tools/lumanet-wallet --db " + dir + "/w.db init 2>/dev/null"), "hash160");
  // A hash160 is 20 bytes, so 40 hex digits. Any other length means the wallet was not made, and
  // without it no node could sign.
  if (h160.size() != 40) {
    printf("%-44s  no wallet (Secret Service?)\n", "zone publish across 5 nodes");
    return;
  }
  // Gives shop to the wallet's key in the view that all the nodes read, so that a publish signed
  // by this wallet comes from the name's owner.
  std::ofstream(dir + "/view.txt") << "shop " << h160 << "\n";
  std::vector<pid_t> pids;
  std::vector<uint16_t> dns(N), chain(N);
  std::vector<std::string> addr(N);
  for (int i = 0; i < N; i++) {
    dns[i] = free_port(), chain[i] = free_port();
    addr[i] = "127.0.77." + std::to_string(10 + i);
    std::string d = dir + "/n" + std::to_string(i);
    fs::create_directories(d);
    std::vector<std::pair<std::string, std::string>> env = {
        {"LUMANET_DNS_TEST", dir + "/view.txt:100"},    {"LUMANET_DNS_PORT", std::to_string(dns[i])},
        {"LUMANET_DNS_SYSTEM_PORT", "0"},               {"LUMANET_DNS_LISTEN", std::to_string(chain[i])},
        {"LUMANET_BIND", addr[i]},                      {"LUMANET_PROXY_PORT", std::to_string(free_port())},
        {"LUMANET_PAC_PORT", std::to_string(free_port())}, {"LUMANET_HTTPS_PORT", "0"}};
    // Each node but the first dials the one before it, which makes the line: a publish at node 0
    // has to pass 4 links to reach node 4.
    if (i) env.push_back({"LUMANET_DNS_PEER", addr[i - 1] + ":" + std::to_string(chain[i - 1])});
    pids.push_back(bench_spawn({g_bin + "/service/lumanet-web", "--console", "--data", d}, d + ".out", d + ".err", env));
  }
  auto status = [&](int i, const char *k) {
    return field(bench_capture(g_bin + "/tools/lumanet-zone --db " + dir + "/n" + std::to_string(i) + "/lum.db status 2>/dev/null"), k);
  };
  bool up = true;
  for (int i = 0; i < N && up; i++) {
    // The end nodes have one neighbour and the others two. Waiting for these counts makes sure the
    // whole line is linked before the clock starts, so connection time is not measured.
    int want = i == 0 || i == N - 1 ? 1 : 2;
    up = wait_until([&] { return atoi(status(i, "peers").c_str()) >= want; }, 60000);
  }
  double took = -1;
  if (up) {
    // Read before the tool starts, so the time includes running lumanet-zone and its hand-over to
    // the first node.
    auto t0 = steady::now();
    std::string r = bench_capture(g_bin + "/tools/lumanet-zone --db " + dir + "/n0/lum.db add shop 'www A 300 192.0.2.77' 2>&1");
    std::vector<bool> got(N, false);
    bool all = wait_until([&] {
      int n = 0;
      // An answer once seen stays recorded, and the || then skips the query, so later passes ask
      // only the nodes still missing.
      for (int i = 0; i < N; i++) n += got[i] = got[i] || ask_a(dns[i], "www.shop.luma") == "192.0.2.77";
      return n == N;
    }, 30000);
    if (all) took = std::chrono::duration<double>(steady::now() - t0).count();
    else fprintf(stderr, "bench_resolver: publish said %s", r.c_str());
  }
  for (pid_t p : pids) bench_stop(p);
  // took is still -1 both when the line never linked up and when the 30000 limit passed. Otherwise
  // the goal is divided by the time: 0.8 s prints as 6.25x.
  if (took < 0) printf("%-44s  did not reach every node\n", "zone publish across 5 nodes");
  else
    printf("%-44s %6.2fx  (target >= 1.00x: %s; %.2f s for 4 hops)\n", "zone publish, 5 nodes: 5 s goal vs took",
           5.0 / took, took <= 5.0 ? "met" : "NOT met", took);
}

}  // namespace

int main(int argc, char **argv) {
  /* The nodes sign with a wallet of their own: run inside a private Secret
  ** Service unless already in one. */
  if (!getenv("LUMANET_BENCH_IN_KEYRING")) {
    // The mark is inherited through execv, so the second run skips this branch instead of wrapping
    // itself again.
    setenv("LUMANET_BENCH_IN_KEYRING", "1", 1);
    std::string self = fs::canonical("/proc/self/exe").string();
    std::vector<char *> args = {(char *)LUMANET_KEYRING_WRAPPER, (char *)self.c_str()};
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    // execv needs a null pointer to end the argument list, and it returns only when it fails.
    args.push_back(nullptr);
    execv(LUMANET_KEYRING_WRAPPER, args.data());
    perror("bench_resolver: with-secret-service");
    return 1;
  }
  // Writing to a connection whose other end has closed then returns an error instead of ending the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  g_bin = fs::canonical("/proc/self/exe").parent_path().parent_path().string();
  char tmpl[] = "/tmp/lumanet-bench-resolver-XXXXXX";
  g_work = mkdtemp(tmpl);
  queries_per_second();
  gossip_line();
  fs::remove_all(g_work);
  return 0;
}
