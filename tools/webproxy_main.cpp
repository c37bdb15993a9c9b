/*
** lumanet-webproxy: runs the web proxy front door (the DANE proxy, the 443
** path and the PAC listener) over an existing zone store and index database
** until SIGINT or SIGTERM, then prints its counters as `key value` lines.
**
** It also makes a name owner's site certificate ("cert": the pair in the
** data folder and the TLSA 3 1 1 pin to publish; kept when it exists),
** forgets it ("cert-delete"), and pins what a running server presents
** ("probe"), publishing that pin through the running node only after the
** hash was shown and confirmed (on the terminal, or --yes).
*/
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "dns/zonectl.h"
#include "core/bytes.h"
#include "tls/ca.h"
#include "tls/origin.h"
#include "tls/sscert.h"
#include "tls/webproxy.h"

namespace {

std::atomic<int> g_quit{0};

void on_signal(int) { g_quit = 1; }

int usage() {
  fprintf(stderr, "usage: lumanet-webproxy --data DIR [--coin C] [--db PATH]\n"
                  "       lumanet-webproxy cert NAME [--wildcard] [--data DIR]\n"
                  "       lumanet-webproxy cert-delete NAME [--data DIR]\n"
                  "       lumanet-webproxy probe HOST [PORT [SNI]] [--save PATH]\n"
                  "                        [--publish [--yes] [--control SOCKET | --data DIR]]\n");
  return 2;
}

std::string hex32(const uint8_t pin[32]) {
  char h[65];
  idx_bytes_to_hex(pin, 32, h);
  return h;
}

/* The data folder: --data, else the program's own. */
std::string data_dir(const std::string &given) {
  if (!given.empty()) return given;
  char dir[1024];
  return platform_data_dir(dir, sizeof dir) ? dir : "";
}

/* cert NAME [--wildcard] [--data DIR] | cert-delete NAME [--data DIR] */
int verb_cert(int argc, char **argv) {
  std::string name, dir;
  int wildcard = 0;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--wildcard") == 0 && argv[1][4] == 0) wildcard = 1;
    else if (strcmp(argv[i], "--data") == 0 && i + 1 < argc) dir = argv[++i];
    else if (argv[i][0] != '-' && name.empty()) name = argv[i];
    else return usage();
  }
  if (name.empty()) return usage();
  dir = data_dir(dir);
  webproxy_origin_set_dir(dir.c_str());
  char crt[4096], key[4096];
  if (!webproxy_origin_crt(name.c_str(), crt, sizeof crt) || !webproxy_origin_key(name.c_str(), key, sizeof key)) {
    fprintf(stderr, "webproxy: '%s' makes no origin file name in '%s'\n", name.c_str(), dir.c_str());
    return 1;
  }
  if (strcmp(argv[1], "cert-delete") == 0) {
    printf("deleted %d\n", webproxy_origin_delete(name.c_str()));
    return 0;
  }
  uint8_t pin[32];
  int created = 0;
  char why[512] = "";
  if (!webproxy_origin_ensure(name.c_str(), wildcard, pin, &created, why, sizeof why)) {
    fprintf(stderr, "webproxy: %s\n", why);
    return 1;
  }
  printf("host %s.luma\ncert %s\nkey %s\ncreated %d\nwildcard %d\npin %s\ntlsa 3 1 1 %s\n", name.c_str(), crt, key,
         created, webproxy_origin_wildcard(name.c_str()), hex32(pin).c_str(), hex32(pin).c_str());
  return 0;
}

/* Publishes the pin as the name's TLSA 3 1 1 record through the running
** node's control socket, but only once a person has seen the hash: a probe
** trusts whatever key the server (or anyone in the path to it) showed, so
** the hash is printed and confirmed first, on the terminal or by --yes. */
int publish_pin(const std::string &host, const uint8_t pin[32], const std::string &control, int yes) {
  char apex[64], sub[256];
  if (!origin_split(host.c_str(), "luma", apex, sizeof apex, sub, sizeof sub)) {
    fprintf(stderr, "webproxy: %s is not a name under .luma: nothing to publish\n", host.c_str());
    return 1;
  }
  std::string label = sub[0] ? std::string("_443._tcp.") + sub : "_443._tcp";
  std::string line = "add " + std::string(apex) + " " + label + " TLSA 300 3 1 1 " + hex32(pin);
  printf("publish %s %s TLSA 3 1 1 %s\n", apex, label.c_str(), hex32(pin).c_str());
  fflush(stdout);
  if (!yes) {
    if (!isatty(0)) {
      fprintf(stderr, "webproxy: not published: compare the pin above with the site's own key, then run again "
                      "with --yes\n");
      return 1;
    }
    fprintf(stderr, "Publish spki-sha256 %s as the key of %s? Compare it with the site's own key. [y/N] ",
            hex32(pin).c_str(), host.c_str());
    char answer[16] = "";
    if (!fgets(answer, sizeof answer, stdin) || (strcmp(answer, "y\n") != 0 && strcmp(answer, "yes\n") != 0)) {
      fprintf(stderr, "webproxy: not published\n");
      return 1;
    }
  }
  std::string reply, why;
  if (!zonectl_call(control.c_str(), line, &reply, &why)) {
    fprintf(stderr, "webproxy: not published: %s\n", why.c_str());
    return 1;
  }
  if (reply.rfind("ok", 0) != 0) {
    fprintf(stderr, "webproxy: not published: %s", reply.c_str());
    return 1;
  }
  printf("published 1\n");
  return 0;
}

/* probe HOST [PORT [SNI]] [--save PATH] [--publish [--yes] [--control SOCKET | --data DIR]] */
int verb_probe(int argc, char **argv) {
  std::vector<std::string> pos;
  std::string save, control, dir;
  int publish = 0, yes = 0;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--save") == 0 && i + 1 < argc) save = argv[++i];
    else if (strcmp(argv[i], "--publish") == 0) publish = 1;
    else if (strcmp(argv[i], "--yes") == 0) yes = 1;
    else if (strcmp(argv[i], "--control") == 0 && i + 1 < argc) control = argv[++i];
    else if (strcmp(argv[i], "--data") == 0 && i + 1 < argc) dir = argv[++i];
    else if (argv[i][0] != '-' || !argv[i][1]) pos.push_back(argv[i]);
    else return usage();
  }
  if ((yes || !control.empty() || !dir.empty()) && !publish) return usage();
  if (pos.empty() || pos.size() > 3) return usage();
  int port = 443;
  if (pos.size() > 1) {
    char *end = nullptr;
    long v = strtol(pos[1].c_str(), &end, 10);
    if (pos[1].empty() || *end || v < 1 || v > 65535) return usage();
    port = (int)v;
  }
  std::string sni = pos.size() > 2 ? pos[2] : "";
  uint8_t pin[32];
  char subject[512], err[512];
  int64_t not_after = 0;
  if (!sscert_probe(pos[0].c_str(), port, sni.c_str(), save.c_str(), pin, subject, sizeof subject, &not_after, err,
                    sizeof err)) {
    fprintf(stderr, "webproxy: %s\n", err);
    return 1;
  }
  printf("host %s\nport %d\nsni %s\npin %s\nsubject %s\nnot_after %lld\n", pos[0].c_str(), port,
         sni.empty() ? pos[0].c_str() : sni.c_str(), hex32(pin).c_str(), subject, (long long)not_after);
  if (!save.empty()) printf("saved %s\n", save.c_str());
  if (!publish) return 0;
  if (control.empty()) control = zonectl_path(data_dir(dir).c_str(), "lum");
  return publish_pin(sni.empty() ? pos[0] : sni, pin, control, yes);
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (strcmp(argv[1], "cert") == 0 || strcmp(argv[1], "cert-delete") == 0)) return verb_cert(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "probe") == 0) return verb_probe(argc, argv);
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
  webproxy_set_coin(coin.c_str());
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
