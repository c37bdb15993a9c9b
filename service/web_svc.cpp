/*
** lumanet-web: the windowless host of the chain engine and the zone plane
** (and, later, web access). The console form runs in the foreground on a
** data folder until SIGINT or SIGTERM and stops everything in the reverse
** order of its start.
*/
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/engine.h"
#include "app/platform.h"
#include "dns/dnsnet.h"
#include "dns/zonectl.h"
#include "tls/src/webproxy.h"
#include "wallet/signer.h"

namespace {

std::atomic<int> g_quit{0};

void on_signal(int) { g_quit.store(1); }

const char USAGE[] = "usage: lumanet-web --console [--data DIR] [--coin C] [--peers HOST:PORT,...]\n";

struct args {
  int console = 0;
  std::string data, coin = "lum", peers;
};

int parse(int argc, char **argv, args *a) {
  for (int i = 1; i < argc; i++) {
    std::string k = argv[i];
    if (k == "--console") a->console = 1;
    else if ((k == "--data" || k == "--coin" || k == "--peers") && i + 1 < argc) {
      std::string v = argv[++i];
      (k == "--data" ? a->data : k == "--coin" ? a->coin : a->peers) = v;
    } else return 0;
  }
  return a->console;
}

}  // namespace

int main(int argc, char **argv) {
  args a;
  if (!parse(argc, argv, &a)) {
    fputs(USAGE, stderr);
    return 2;
  }
  if (a.data.empty()) {
    char dir[1024];
    if (!platform_data_dir(dir, sizeof dir)) {
      fprintf(stderr, "web: no data folder\n");
      return 1;
    }
    a.data = dir;
  }
  mkdir(a.data.c_str(), 0700);
  std::string db = a.data + "/" + a.coin + ".db";

  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  /* 1. the chain engine */
  if (!engine_start(a.coin.c_str(), db.c_str(), a.peers.c_str())) {
    fprintf(stderr, "web: engine did not start on %s\n", db.c_str());
    return 1;
  }
  /* 2. the wallet, when this user has one (never created here): the zone
  ** key's certificates need its owner key */
  int wallet = wallet_open(a.coin.c_str(), db.c_str(), 0);
  if (wallet) zonekey_boot(a.coin.c_str(), db.c_str());
  /* 3. the zone plane and its control socket */
  dnsnet_boot(a.coin.c_str(), db.c_str());
  if (!a.peers.empty() && !dnsnet_set_peers(a.peers.c_str())) fprintf(stderr, "web: ignoring a malformed peer in %s\n", a.peers.c_str());
  if (!dnsnet_start()) {
    fprintf(stderr, "web: zone plane did not start (zone store %s)\n", dnsnet_store_path());
    engine_stop();
    return 1;
  }
  std::string ctl = zonectl_path(a.data.c_str(), a.coin.c_str());
  int ctl_ok = zonectl_start(ctl.c_str());
  /* 4. web access: the proxy reads the zone store and the chain through
  ** connections of its own. A port taken by another program is named, and
  ** what already runs is stopped again, in reverse order. */
  char why[256] = "";
  if (!webproxy_start(dnsnet_store_path(), dnsnet_chain_path(), a.data.c_str(), why, sizeof why)) {
    fprintf(stderr, "web: web proxy did not start: %s\n", why);
    if (ctl_ok) zonectl_stop();
    dnsnet_stop();
    engine_stop();
    return 1;
  }

  dnsnet_conf conf;
  dnsnet_conf_get(&conf);
  printf("data %s\ncoin %s\ndns_port %d\nlisten %u\nwallet %d\ncontrol %s\n", a.data.c_str(), a.coin.c_str(), conf.dns_port,
         (unsigned)conf.listen, wallet, ctl_ok ? ctl.c_str() : "none");
  fflush(stdout);
  while (!g_quit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  webproxy_stop();
  if (ctl_ok) zonectl_stop();
  dnsnet_stop();
  engine_stop();
  printf("stopped 1\n");
  return 0;
}
