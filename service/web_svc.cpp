/*
** lumanet-web: the windowless host of the chain engine, the zone plane and
** web access. Under systemd (a Type=notify unit) it tells the manager when
** the engines are up, when it stops and why a start failed; with --console,
** or when started by hand outside the service manager, it runs in the
** foreground. Either way SIGINT or SIGTERM ends it, and everything it started
** is stopped in the reverse order of its start, also when a start fails
** half-way.
*/
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/engine.h"
#include "platform/platform.h"
#include "platform/platform_service.h"
#include "dns/dnsnet.h"
#include "dns/zonectl.h"
#include "core/reason.h"
#include "tls/ca.h"
#include "tls/webproxy.h"
#include "wallet/signer.h"

namespace {

/* 1 while the program should run. The signal handlers only clear it; the
** main loop sees it and does the stopping. */
std::atomic<int> g_run{1};

void on_signal(int) { g_run.store(0); }

/* 1 when the service manager started us and listens for news (set once,
** before any thread starts). In console mode nothing is sent. */
int g_managed = 0;

void tell_manager(const char *state) {
  if (g_managed) platform_service_notify(state);
}

const char USAGE[] = "usage: lumanet-web [--console] [--data DIR] [--coin C] [--peers HOST:PORT,...]\n";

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
  return 1;
}

/* The data folder: --data, else the state folder systemd made for the
** service, else the user's data folder. */
int data_folder(args *a) {
  char dir[1024];
  if (a->data.empty() && platform_service_state_dir(dir, sizeof dir)) a->data = dir;
  if (a->data.empty() && platform_data_dir(dir, sizeof dir)) a->data = dir;
  if (a->data.empty()) return 0;
  mkdir(a->data.c_str(), 0700);
  return 1;
}

/* The listeners systemd's socket units hand over (FileDescriptorName
** "proxy" and "pac"): installed system-wide, web access listens on loopback
** ports below 1024 that the socket units hold even while the service is
** down, so no local user can take them and serve browsers a PAC file of
** their own. Any other descriptor handed over is closed. 1 when there were
** none or they were taken; 0 with the reason. */
int adopt_socket_units(char *why, size_t why_size) {
  platform_listen_fd fds[8];
  int n = platform_service_listen_fds(fds, 8);
  if (n <= 0) return 1;
  int proxy = -1, pac = -1;
  for (int i = 0; i < n; i++) {
    const char *name = fds[i].name;
    if (!strcmp(name, "proxy") && proxy < 0) proxy = fds[i].fd;
    else if (!strcmp(name, "pac") && pac < 0) pac = fds[i].fd;
    else {
      fprintf(stderr, "lumanet-web: closing the unexpected socket \"%s\" handed over\n", name);
      close(fds[i].fd);
    }
  }
  if (proxy < 0 && pac < 0) return 1;
  if (!webproxy_adopt_listeners(proxy, pac, why, why_size)) return 0;
  fprintf(stderr, "lumanet-web: web access listens on the sockets systemd holds (%s%s%s)\n", proxy >= 0 ? "proxy" : "",
          proxy >= 0 && pac >= 0 ? ", " : "", pac >= 0 ? "pac" : "");
  return 1;
}

/* What is running, so that a stop, or a start that fails half-way, undoes
** exactly that, newest first. */
struct running {
  int engine = 0, wallet = 0, plane = 0, control = 0, proxy = 0;
  std::string control_path;
};

void stop_all(running *r) {
  /* Every engine's threads poll their stop flag on their own clock: raising
  ** all flags first lets them wind down together, so a stop takes the
  ** longest of those waits rather than their sum. */
  if (r->proxy) webproxy_stop_request();
  if (r->control) zonectl_stop_request();
  if (r->plane) dnsnet_stop_request();
  if (r->proxy) webproxy_stop();
  if (r->control) zonectl_stop();
  if (r->plane) dnsnet_stop();
  if (r->engine) engine_stop();
  r->proxy = r->control = r->plane = r->engine = 0;
}

/* A start that failed: the reason, the failing engine's line, the manager
** told (the errno says whether a port was taken), and what did start is
** stopped again. */
int boot_failed(running *r, const char *engine, const char *why) {
  if (why && *why) fprintf(stderr, "lumanet-web: %s\n", why);
  fprintf(stderr, "lumanet-web: %s failed\n", engine);
  char note[512];
  snprintf(note, sizeof note, "STATUS=%s failed: %s\nERRNO=%d", engine, why && *why ? why : "see the log",
           why_port_in_use(why) ? EADDRINUSE : EIO);
  tell_manager(note);
  stop_all(r);
  return 0;
}

/*
** Starts the engines: the chain engine, the wallet (console only: the zone
** key's certificates need its owner key; the service has none), the zone
** plane and its control socket, then web access, which reads the zone store
** and the chain through connections of its own. 1 when all run.
*/
int boot_engines(const args &a, int with_wallet, running *r) {
  std::string db = a.data + "/" + a.coin + ".db";
  char why[512] = "";
  if (!engine_start(a.coin.c_str(), db.c_str(), a.peers.c_str())) {
    snprintf(why, sizeof why, "the chain engine did not start on %s", db.c_str());
    return boot_failed(r, "engine_start", why);
  }
  r->engine = 1;
  if (with_wallet) {
    r->wallet = wallet_open(a.coin.c_str(), db.c_str(), 0);
    if (r->wallet) zonekey_boot(a.coin.c_str(), db.c_str());
  }
  dnsnet_boot(a.coin.c_str(), db.c_str());
  if (!a.peers.empty() && !dnsnet_set_peers(a.peers.c_str()))
    fprintf(stderr, "lumanet-web: ignoring a malformed peer in %s\n", a.peers.c_str());
  if (!dnsnet_start(why, sizeof why)) return boot_failed(r, "dnsnet_start", why);
  r->plane = 1;
  r->control_path = zonectl_path(a.data.c_str(), a.coin.c_str());
  r->control = zonectl_start(r->control_path.c_str());
  webproxy_set_coin(a.coin.c_str());
  if (!adopt_socket_units(why, sizeof why) ||
      !webproxy_start(dnsnet_store_path(), dnsnet_chain_path(), a.data.c_str(), why, sizeof why))
    return boot_failed(r, "webproxy_start", why);
  r->proxy = 1;
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  args a;
  if (!parse(argc, argv, &a)) {
    fputs(USAGE, stderr);
    return 2;
  }
  /* Without --console the service manager runs us; started by hand outside
  ** it, the program runs in the foreground all the same. */
  int managed = g_managed = !a.console && platform_service_managed();
  if (!data_folder(&a)) {
    fprintf(stderr, "lumanet-web: no data folder\n");
    tell_manager("STATUS=no data folder\nERRNO=2");
    return 1;
  }

  platform_stop_signals(on_signal);

  running r;
  if (!boot_engines(a, !managed, &r)) return 1;

  dnsnet_conf conf;
  dnsnet_conf_get(&conf);
  webproxy_status_t wp;
  webproxy_status(&wp);
  std::string db = a.data + "/" + a.coin + ".db";
  fprintf(stderr, "lumanet-web: resolver :%d  proxy :%d  db %s  ca %s\n", conf.dns_port, wp.port, db.c_str(),
          ca_root_cert_path());
  printf("mode %s\ndata %s\ncoin %s\ndns_port %d\nlisten %u\nproxy_port %d\npac_port %d\nhttps_port %d\nwallet %d\n"
         "control %s\n",
         managed ? "systemd" : "console", a.data.c_str(), a.coin.c_str(), conf.dns_port, (unsigned)conf.listen, wp.port,
         wp.pac_port, wp.https_port, r.wallet, r.control ? r.control_path.c_str() : "none");
  fflush(stdout);
  if (managed) {
    char note[256];
    snprintf(note, sizeof note, "READY=1\nSTATUS=resolver :%d  proxy :%d", conf.dns_port, wp.port);
    tell_manager(note);
  } else {
    fputs("lumanet-web: console (Ctrl+C to stop)\n", stderr);
  }

  while (g_run.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  tell_manager("STOPPING=1");
  stop_all(&r);
  printf("stopped 1\n");
  return 0;
}
