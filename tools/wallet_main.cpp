/*
** lumanet-wallet: the wallet's keys from the command line, for operators
** and tests that drive the wallet without a window.
**
**   lumanet-wallet [--coin C] [--db PATH] VERB
**     init                      create the wallet (or load it) and watch its key
**     address                   the wallet's address
**     restore [--from HEIGHT]   make the phrase on standard input the wallet
**     phrase --yes-show-secret  show the recovery phrase
**     balance | names | status  what the index knows
**
** Results are "key value" lines on standard output; a refusal is one line
** on standard error and a non-zero exit status (2 for bad arguments).
*/
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/engine.h"
#include "app/platform.h"
#include "indexer/bytes.h"
#include "indexer/win_compat.h"
#include "wallet/signer.h"

static const char USAGE[] =
    "usage: lumanet-wallet [--coin C] [--db PATH] init|address|restore [--from HEIGHT]|phrase --yes-show-secret|"
    "balance|names|status\n";

namespace {

struct args {
  const char *coin = "lum";
  std::string db;
  const char *verb = nullptr;
  int64_t from = -1;
  bool show_secret = false;
};

bool parse(int argc, char **argv, args *a) {
  for (int i = 1; i < argc; i++) {
    const char *s = argv[i];
    if (strcmp(s, "--coin") == 0 && i + 1 < argc) a->coin = argv[++i];
    else if (strcmp(s, "--db") == 0 && i + 1 < argc) a->db = argv[++i];
    else if (strcmp(s, "--from") == 0 && i + 1 < argc) {
      char *end = nullptr;
      const char *v = argv[++i];
      errno = 0;
      long long h = strtoll(v, &end, 10);
      if (!*v || *end || errno || h < 0) return false;
      a->from = h;
    } else if (strcmp(s, "--yes-show-secret") == 0) a->show_secret = true;
    else if (s[0] != '-' && !a->verb) a->verb = s;
    else return false;
  }
  return a->verb != nullptr;
}

int refuse(const char *fmt, const char *arg = "") {
  fprintf(stderr, fmt, arg);
  return 1;
}

/* Holds the node's per-database lock while the wallet changes the index. */
struct db_lock {
  int fd = -1;
  explicit db_lock(const std::string &db) {
    fd = open((db + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && dnet_flock(fd, DNET_LOCK_EX | DNET_LOCK_NB) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~db_lock() {
    if (fd >= 0) close(fd);
  }
};

void print_identity() {
  char hex[41];
  idx_bytes_to_hex(WLT.h160, 20, hex);
  printf("coin %s\naddress %s\nhash160 %s\n", WLT.coin, WLT.addr, hex);
}

void print_walk(int64_t from, int64_t to) {
  if (from > 0 || to > 0) printf("rewalk_from %lld\nrewalk_to %lld\n", (long long)from, (long long)to);
}

/* The phrase from standard input: one line on a terminal, else everything. */
bool read_phrase(char *buf, size_t cap) {
  size_t n = 0;
  if (isatty(0)) {
    fputs("wallet: type the 12 words, then Enter\n", stderr);
    if (!fgets(buf, (int)cap, stdin)) return false;
    n = strlen(buf);
    return n + 1 < cap || buf[n - 1] == '\n';
  }
  for (;;) {
    ssize_t r = read(0, buf + n, cap - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += (size_t)r;
    if (n == cap - 1) {
      char extra;
      if (read(0, &extra, 1) > 0) return false; /* longer than any phrase */
      break;
    }
  }
  buf[n] = 0;
  return true;
}

int verb_init(const args &a) {
  db_lock lock(a.db);
  if (lock.fd < 0) return refuse("wallet: %s is in use by a running node \xe2\x80\x94 stop it first\n", a.db.c_str());
  if (!wallet_boot(a.coin, a.db.c_str())) return 1;
  int64_t from = 0, to = 0;
  /* A key this run did not create may already hold coins on the chain. */
  if (!engine_watch_key(WLT.coin, a.db.c_str(), WLT.h160, !WLT.fresh, -1, &from, &to))
    return refuse("wallet: cannot open the index %s\n", a.db.c_str());
  print_identity();
  printf("fresh %d\n", WLT.fresh);
  print_walk(from, to);
  return 0;
}

int verb_restore(const args &a) {
  db_lock lock(a.db);
  if (lock.fd < 0) return refuse("wallet: %s is in use by a running node \xe2\x80\x94 stop it first\n", a.db.c_str());
  if (!wallet_open(a.coin, a.db.c_str(), 0) && WLT.keystore_refused) return 1;
  if (!WLT.coin[0]) return 1;
  char phrase[1024];
  bool got = read_phrase(phrase, sizeof phrase);
  int ok = got && wallet_restore(phrase);
  OPENSSL_cleanse(phrase, sizeof phrase);
  if (!got) return refuse("wallet: the phrase is too long\n");
  if (!ok) return 1;
  int64_t from = 0, to = 0;
  if (!engine_watch_key(WLT.coin, a.db.c_str(), WLT.h160, 1, a.from, &from, &to))
    return refuse("wallet: cannot open the index %s\n", a.db.c_str());
  print_identity();
  if (wallet_restore_kept()[0]) printf("kept %s\n", wallet_restore_kept());
  print_walk(from, to);
  return 0;
}

int verb_phrase(const args &a) {
  if (!a.show_secret) return refuse("wallet: the phrase is shown only with --yes-show-secret\n");
  if (!wallet_open(a.coin, a.db.c_str(), 0)) return 1;
  char phrase[256];
  wallet_phrase(phrase, sizeof phrase);
  printf("phrase %s\n", phrase);
  fflush(stdout);
  OPENSSL_cleanse(phrase, sizeof phrase);
  return 0;
}

void count_utxo(void *ctx, const uint8_t *, uint32_t, int64_t, int64_t) { ++*(int *)ctx; }

int verb_balance(const args &a) {
  if (!wallet_open(a.coin, a.db.c_str(), 0)) return 1;
  engine_use(WLT.coin, a.db.c_str());
  int n = 0;
  int64_t balance = engine_balance(WLT.h160);
  engine_utxos(WLT.h160, count_utxo, &n);
  printf("address %s\nbalance %lld\nutxos %d\n", WLT.addr, (long long)balance, n);
  return 0;
}

int verb_names(const args &a) {
  if (!wallet_open(a.coin, a.db.c_str(), 0)) return 1;
  engine_use(WLT.coin, a.db.c_str());
  enum { CAP = 4096 };
  static engine_name names[CAP];
  int n = engine_my_names(WLT.h160, names, CAP);
  for (int i = 0; i < n; i++)
    printf("name %s st %d lease_expiry %lld\n", names[i].name, names[i].st, (long long)names[i].lease_expiry);
  printf("names %d\n", n);
  return 0;
}

int verb_status(const args &a) {
  engine_use(a.coin, a.db.c_str());
  engine_status_t s;
  engine_status(&s);
  printf("height %lld\nactivation %lld\nrent_rate %lld\nrent_year %lld\nfee %lld\nrunning %d\nsyncing %d\n"
         "last_rc %d\npasses %lld\npeer_height %lld\nrewalk_to %lld\n",
         (long long)s.height, (long long)s.activation, (long long)s.rent_rate, (long long)s.rent_year,
         (long long)s.fee, s.running, s.syncing, s.last_rc, (long long)s.passes, (long long)s.peer_height,
         (long long)s.rewalk_to);
  engine_stop();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  args a;
  if (!parse(argc, argv, &a)) {
    fputs(USAGE, stderr);
    return 2;
  }
  if (a.db.empty()) {
    char path[1024];
    a.db = platform_data_path((std::string(a.coin) + ".db").c_str(), path, sizeof path);
  }
  std::string v = a.verb;
  if (v == "init") return verb_init(a);
  if (v == "address") {
    if (!wallet_open(a.coin, a.db.c_str(), 0)) return 1;
    print_identity();
    return 0;
  }
  if (v == "restore") return verb_restore(a);
  if (v == "phrase") return verb_phrase(a);
  if (v == "balance") return verb_balance(a);
  if (v == "names") return verb_names(a);
  if (v == "status") return verb_status(a);
  fputs(USAGE, stderr);
  return 2;
}
