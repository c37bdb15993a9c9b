/*
** lumanet-webproxy: runs the web proxy front door (the DANE proxy, the 443
** path and the PAC listener) over an existing zone store and index database
** until SIGINT or SIGTERM, then prints its counters as `key value` lines.
*/
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tls/src/ca.h"
#include "tls/src/webproxy.h"

namespace {

std::atomic<int> g_quit{0};

void on_signal(int) { g_quit = 1; }

int usage() {
  fprintf(stderr, "usage: lumanet-webproxy --data DIR [--coin C] [--db PATH]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::string dir, coin = "lum", db;
  for (int i = 1; i < argc; i++) {
    if (i + 1 < argc && strcmp(argv[i], "--data") == 0)
      dir = argv[++i];
    else if (i + 1 < argc && strcmp(argv[i], "--coin") == 0)
      coin = argv[++i];
    else if (i + 1 < argc && strcmp(argv[i], "--db") == 0)
      db = argv[++i];
    else
      return usage();
  }
  if (dir.empty()) return usage();
  if (db.empty()) db = dir + "/" + coin + ".db";
  std::string store = dir + "/dns-" + coin + ".db";
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  char why[256] = "";
  if (!webproxy_start(store.c_str(), db.c_str(), dir.c_str(), why, sizeof why)) {
    fprintf(stderr, "webproxy: %s\n", why);
    return 1;
  }
  webproxy_status_t st;
  webproxy_status(&st);
  printf("root %s\nproxy_port %d\nhttps_port %d\npac_port %d\n", ca_root_cert_path(), st.port, st.https_port,
         st.pac_port);
  fflush(stdout);
  while (!g_quit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  webproxy_status(&st);
  webproxy_stop();
  printf("minted %llu\nauthenticated %llu\nfailed %llu\n", (unsigned long long)st.minted,
         (unsigned long long)st.authenticated, (unsigned long long)st.failed);
  return 0;
}
