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
**     send ADDRESS AMOUNT | claim NAME | renew [NAME...] | transfer NAME ADDRESS |
**     release NAME... | sell NAME PRICE [WINDOW] | offer NAME ADDRESS PRICE |
**     reserve NAME [PRICE] | settle NAME | pay NAME [PRICE] | queue | run | selftest
**                               build, sign, self-check and broadcast one operation
**                               (a PRICE given is the price the buyer agreed to:
**                               a listing or offer at another one is refused)
**     abandon TXID              replace an in-flight transaction that never
**                               reached the network by one spending the same
**                               inputs back to the wallet
**     guard on NAME [--days N] | guard off NAME | guard list
**                               the never-lapse guard: `run` (and the desktop
**                               program) renew a guarded name to the 365-day
**                               cap once N or fewer whole days are left (30)
**       --dry-run               build, sign and check only
**       --peer HOST:PORT        the peer to hand it to (default: the index's best peers)
**       --fee AMOUNT, --rent AMOUNT, --sweep   fee, rent (claim, renew), spend everything (send)
**
** Amounts are coins ("1.5").
**
** Results are "key value" lines on standard output; a refusal is one line
** on standard error and a non-zero exit status (2 for bad arguments).
*/
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <vector>

#include "app/engine.h"
#include "platform/platform.h"
#include "core/bytes.h"
#include "core/win_compat.h"
#include "names/state.h"
#include "wallet/guard.h"
#include "wallet/signer.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

static const char USAGE[] =
    "usage: lumanet-wallet [--coin C] [--db PATH] init|address|restore [--from HEIGHT]|phrase --yes-show-secret|"
    "balance|names|status\n"
    "       lumanet-wallet [--coin C] [--db PATH] guard on NAME [--days N]|guard off NAME|guard list\n"
    "       lumanet-wallet [--coin C] [--db PATH] [--dry-run] [--peer HOST:PORT] [--fee AMOUNT] [--rent AMOUNT] "
    "[--sweep] send ADDRESS AMOUNT|claim NAME|renew [NAME...]|transfer NAME|- ADDRESS|release NAME...|"
    "sell NAME PRICE [WINDOW]|offer NAME ADDRESS PRICE|reserve NAME [PRICE]|settle NAME|pay NAME [PRICE]|"
    "abandon TXID|queue|run|"
    "selftest\n";

namespace {

struct args {
  const char *coin = "lum";
  std::string db;
  const char *verb = nullptr;
  int64_t from = -1;
  bool show_secret = false;
  bool dry_run = false, sweep = false;
  std::string peer, fee, rent, days;
  std::vector<std::string> rest; /* operands after the verb */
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
    else if (strcmp(s, "--dry-run") == 0) a->dry_run = true;
    else if (strcmp(s, "--sweep") == 0) a->sweep = true;
    else if (strcmp(s, "--peer") == 0 && i + 1 < argc) a->peer = argv[++i];
    else if (strcmp(s, "--fee") == 0 && i + 1 < argc) a->fee = argv[++i];
    else if (strcmp(s, "--rent") == 0 && i + 1 < argc) a->rent = argv[++i];
    else if (strcmp(s, "--days") == 0 && i + 1 < argc) a->days = argv[++i];
    else if (s[0] != '-' && !a->verb) a->verb = s;
    else if ((s[0] != '-' || strcmp(s, "-") == 0) && a->verb) a->rest.push_back(s);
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
    fd = dnet_lock_open((db + ".lock").c_str());
    if (fd >= 0 && dnet_flock(fd, DNET_LOCK_EX | DNET_LOCK_NB) != 0) {
      dnet_lock_close(fd);
      fd = -1;
    }
  }
  ~db_lock() {
    dnet_lock_close(fd);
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

/* A keyring that cannot be reached refuses before anything is created
** (not even the lock file): 1 when it answers. */
bool keyring_answers(const char *coin) {
  char item[64];
  snprintf(item, sizeof item, "wallet-%s", coin);
  uint8_t buf[64];
  size_t stored = 0;
  int n = platform_secret_get_sized(item, buf, sizeof buf, &stored);
  OPENSSL_cleanse(buf, sizeof buf);
  if (n < 0) fputs("wallet: the keychain cannot be reached \xe2\x80\x94 nothing created\n", stderr);
  return n >= 0;
}

int verb_init(const args &a) {
  if (!keyring_answers(a.coin)) return 1;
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
  if (!keyring_answers(a.coin)) return 1;
  db_lock lock(a.db);
  if (lock.fd < 0) return refuse("wallet: %s is in use by a running node \xe2\x80\x94 stop it first\n", a.db.c_str());
  if (!wallet_open(a.coin, a.db.c_str(), 0) && WLT.keystore_refused) return 1;
  if (!WLT.coin[0]) return 1;
  if (WLT.ready) {
    /* the queue's files are the current key's: a restore waits until its
    ** transactions confirmed and its parked claims and settles finished */
    ops_init(WLT.coin, a.db.c_str(), "", WLT.h160, 0);
    ops_status_t st;
    ops_status(&st);
    ops_shutdown();
    if (st.chain_len || st.claim_parked || st.settle_parked)
      return refuse("wallet: a restore waits until nothing is pending (%s) \xe2\x80\x94 see `queue`\n",
                    st.chain_len ? "transactions in flight" : "claims or settles parked");
  }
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

struct op_verb {
  const char *name;
  int type;
  int min_args, max_args;
};
const op_verb OP_VERBS[] = {
    {"send", SWL_SEND, 2, 2},     {"claim", SWL_CLAIM, 1, 1},   {"renew", SWL_RENEW, 0, SWL_MAX_NAMES},
    {"transfer", SWL_TRANSFER, 2, 2}, {"release", SWL_RELEASE, 1, SWL_MAX_NAMES}, {"sell", SWL_SELL, 2, 3},
    {"offer", SWL_OFFER, 3, 3},   {"reserve", SWL_RESERVE, 1, 2}, {"settle", SWL_SETTLE, 1, 1},
    {"pay", SWL_PAY, 1, 2},
};

int amount_arg(const std::string &text, int64_t *v) {
  if (!parse_amt(text.c_str(), v)) {
    fprintf(stderr, "wallet: '%s' is not an amount in coins\n", text.c_str());
    return 0;
  }
  return 1;
}

int address_arg(const std::string &text, uint8_t h160[20]) {
  if (!wallet_addr_decode(text.c_str(), h160)) {
    fprintf(stderr, "wallet: '%s' is not an address of this coin\n", text.c_str());
    return 0;
  }
  return 1;
}

void name_copy(char *dst, const std::string &src) { snprintf(dst, SWL_NAME_CAP, "%s", src.c_str()); }

/* Fills the request's operands from the command line; 2 for bad arguments. */
int fill_request(const op_verb &v, const args &a, swl_req *r) {
  const std::vector<std::string> &x = a.rest;
  int64_t amt = 0;
  switch (v.type) {
    case SWL_SEND:
      if (!address_arg(x[0], r->recipient) || !amount_arg(x[1], &r->amount)) return 2;
      r->sweep = a.sweep;
      r->change_buffer = !a.sweep;
      break;
    case SWL_CLAIM: name_copy(r->name, x[0]); break;
    case SWL_RENEW:
    case SWL_RELEASE:
      for (const std::string &n : x) name_copy(r->names[r->n_names++], n);
      break;
    case SWL_TRANSFER:
      if (x[0] != "-") name_copy(r->names[r->n_names++], x[0]);
      if (!address_arg(x[1], r->recipient)) return 2;
      break;
    case SWL_SELL:
      name_copy(r->name, x[0]);
      if (!amount_arg(x[1], &amt)) return 2;
      r->price = (uint64_t)amt;
      if (x.size() > 2) {
        char *end = nullptr;
        unsigned long w = strtoul(x[2].c_str(), &end, 10);
        if (!*x[2].c_str() || *end || w > 0xffffffffUL) return 2;
        r->window = (uint32_t)w;
      }
      break;
    case SWL_OFFER:
      name_copy(r->name, x[0]);
      if (!address_arg(x[1], r->recipient) || !amount_arg(x[2], &amt)) return 2;
      r->price = (uint64_t)amt;
      break;
    case SWL_RESERVE:
    case SWL_PAY:
      name_copy(r->name, x[0]);
      if (x.size() > 1 && !amount_arg(x[1], &amt)) return 2;
      r->confirmed_price = (uint64_t)amt;
      break;
    default: name_copy(r->name, x[0]); break;
  }
  return 0;
}

/* Waits for the queue to finish what was pushed and prints the outcome;
** the fee printed is what the transaction really pays. */
int finish(const char *op, int64_t quoted_fee) {
  for (int i = 0; i < 6000; i++) { /* bounded: a broadcast gives up after 20 s a try */
    ops_status_t now;
    ops_status(&now);
    if (!ops_busy() && now.kind != OPS_WORKING) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ops_status_t st;
  ops_status(&st);
  static const char *KIND[] = {"idle", "working", "done", "error"};
  printf("op %s\nstatus %s\nlabel %s\n", op, KIND[st.kind & 3], st.label);
  if (st.txid[0]) printf("txid %s\ndry_run %d\nbroadcast %d\n", st.txid, st.dry_run, st.broadcast);
  std::vector<uint8_t> raw;
  if (st.dry_run && ops_dry_run_raw(&raw)) {
    std::string hex(raw.size() * 2, '\0');
    idx_bytes_to_hex(raw.data(), raw.size(), hex.data());
    printf("raw %s\n", hex.c_str());
  }
  if (st.msg[0]) printf("message %s\n", st.msg);
  if (st.hold[0]) printf("hold %s\n", st.hold);
  printf("fee %lld\n", (long long)(st.txid[0] ? st.fee : quoted_fee));
  ops_dump(stdout);
  ops_shutdown();
  if (st.kind == OPS_ERROR) {
    fprintf(stderr, "wallet: %s\n", st.msg);
    return 1;
  }
  /* still queued when this process ends: it is not kept, and nothing of it left */
  if (st.kind != OPS_DONE && st.queue_len > 0) {
    fprintf(stderr, "wallet: nothing was sent \xe2\x80\x94 %s\n", st.hold[0] ? st.hold : "the operation is still queued");
    return 1;
  }
  return 0;
}

/* Opens the wallet and reads what the engine quotes (fee, rent rate) from
** its index; 0 when the wallet does not open (it said why). */
int open_for_spend(const args &a, engine_status_t *es) {
  if (!wallet_open(a.coin, a.db.c_str(), 0)) return 0;
  engine_use(WLT.coin, a.db.c_str());
  engine_status(es);
  return 1;
}

/* A name action is built only on an index caught up with its peers: one
** sync pass first (unless a running node keeps the index, whose last sync
** is then what the peers' height is known from). 1 when caught up; else 0
** with the reason in why. */
int catch_up_first(const args &a, engine_status_t *es, char *why, size_t cap) {
  {
    db_lock lock(a.db);
    if (lock.fd >= 0) {
      fprintf(stderr, "wallet: syncing with %s before building\n", a.peer.empty() ? "the network" : a.peer.c_str());
      /* the pass's own lines go to standard error: standard output is ours */
      fflush(stdout);
      int out = dup(1);
      if (out >= 0) dup2(2, 1);
      engine_sync_once(WLT.coin, a.db.c_str(), a.peer.empty() ? "auto" : a.peer.c_str());
      fflush(stdout);
      if (out >= 0) {
        dup2(out, 1);
        close(out);
      }
      engine_status(es);
    } else {
      /* the running node's own sync keeps the index and the peers' height */
      engine_status(es);
      es->good_passes = 1;
      int64_t stored = engine_stored_peer_height();
      if (stored > es->peer_height) es->peer_height = stored;
    }
  }
  return engine_caught_up(es, why, cap);
}

int verb_op(const op_verb &v, const args &a) {
  if ((int)a.rest.size() < v.min_args || (int)a.rest.size() > v.max_args) {
    fputs(USAGE, stderr);
    return 2;
  }
  engine_status_t es;
  if (!open_for_spend(a, &es)) return 1;
  int dry = a.dry_run || getenv("LUMANET_DRYRUN") != nullptr;
  char behind[128] = "";
  int caught_up = !dry && catch_up_first(a, &es, behind, sizeof behind);
  if (!dry && !caught_up && ops_needs_caught_up(v.type)) {
    engine_stop();
    return refuse("wallet: " OPS_HOLD_CATCHUP " \xe2\x80\x94 %s; nothing was sent\n", behind);
  }
  static swl_req r;
  memset(&r, 0, sizeof r);
  r.type = v.type;
  snprintf(r.db_path, sizeof r.db_path, "%s", a.db.c_str());
  snprintf(r.peer, sizeof r.peer, "%s", a.peer.c_str());
  r.dry_run = a.dry_run || getenv("LUMANET_DRYRUN") != nullptr;
  r.change_buffer = 1;
  r.fee = es.fee > SWL_FEE_FLOOR ? es.fee : SWL_FEE_FLOOR;
  if (!a.fee.empty() && !amount_arg(a.fee, &r.fee)) return 2;
  /* The queue would raise a low fee to the floor on its own; a fee the
  ** user named is either used as named or refused, never changed. */
  if (r.fee < SWL_FEE_FLOOR) {
    engine_stop();
    return refuse("wallet: fee below the 0.001 relay floor\n");
  }
  /* The queue's fee is the one chosen here; the engine's quote goes beside
  ** it, and a fee that is a slip rather than a choice is refused before
  ** anything is queued (a claim is queued by name and rent alone, so this
  ** is where its fee meets the quote). */
  r.fee_quote = es.fee;
  char fee_why[160];
  if (!swl_fee_sane(r.fee, r.fee_quote, 0, fee_why, sizeof fee_why)) {
    engine_stop();
    return refuse("wallet: %s\n", fee_why);
  }
  r.amount = es.rent_rate > 0 ? es.rent_rate : 1;
  if (!a.rent.empty() && (v.type == SWL_CLAIM || v.type == SWL_RENEW) && !amount_arg(a.rent, &r.amount)) return 2;
  int bad = fill_request(v, a, &r);
  engine_stop();
  if (bad) return bad;
  /* Through the queue, as the desktop program does: a commit parks its
  ** claim in the pending file, and `run` finishes it after the next block. */
  ops_init(WLT.coin, a.db.c_str(), a.peer.c_str(), WLT.h160, 0);
  ops_set_fee(r.fee);
  /* a payment goes either way; what parks left waits unless caught up */
  ops_set_caught_up(caught_up || dry);
  if (r.dry_run) setenv("LUMANET_DRYRUN", "1", 1);
  char label[48];
  snprintf(label, sizeof label, r.name[0] ? "%s '%.32s'" : "%s", v.name, r.name);
  /* What earlier runs left: confirmations retire, parked claims go out. */
  ops_poll(es.height, (int64_t)time(nullptr));
  int queued = v.type == SWL_CLAIM ? ops_claim(r.name, r.amount) : ops_submit(&r, label);
  if (!queued) {
    ops_shutdown();
    return refuse("wallet: %s\n", ops_gate()[0] ? ops_gate() : "the queue refused the operation");
  }
  return finish(v.name, r.fee);
}

/* Abandons one in-flight transaction (TXID as shown, 64 hex digits). */
int verb_abandon(const args &a) {
  uint8_t txid[32];
  if (a.rest.size() != 1 || !idx_hex_to_hash(a.rest[0].c_str(), txid)) {
    fputs(USAGE, stderr);
    return 2;
  }
  engine_status_t es;
  if (!open_for_spend(a, &es)) return 1;
  engine_stop();
  int64_t fee = es.fee > SWL_FEE_FLOOR ? es.fee : SWL_FEE_FLOOR;
  if (!a.fee.empty() && !amount_arg(a.fee, &fee)) return 2;
  if (fee < SWL_FEE_FLOOR) return refuse("wallet: fee below the 0.001 relay floor\n");
  char fee_why[160];
  if (!swl_fee_sane(fee, es.fee, 0, fee_why, sizeof fee_why)) return refuse("wallet: %s\n", fee_why);
  ops_init(WLT.coin, a.db.c_str(), a.peer.c_str(), WLT.h160, 0);
  ops_set_fee(fee);
  if (a.dry_run) setenv("LUMANET_DRYRUN", "1", 1);
  char why[192];
  if (!ops_abandon(txid, why, sizeof why)) {
    ops_shutdown();
    return refuse("wallet: %s\n", why);
  }
  return finish("abandon", fee);
}

/* The never-lapse guard's list: it needs the data folder, not the key. */
int verb_guard(const args &a) {
  const std::vector<std::string> &x = a.rest;
  std::string sub = x.empty() ? "" : x[0];
  if (!((sub == "on" || sub == "off") && x.size() == 2) && !(sub == "list" && x.size() == 1)) {
    fputs(USAGE, stderr);
    return 2;
  }
  guard_use(a.coin, a.db.c_str());
  if (sub == "list") {
    std::vector<guard_entry> all(GUARD_CAP);
    int n = std::min(guard_list(all.data(), GUARD_CAP), (int)GUARD_CAP);
    for (int i = 0; i < n; i++) printf("name %s days %d\n", all[i].name, all[i].days);
    printf("guarded %d\n", n);
    return 0;
  }
  if (x[1].size() > 32 || !sm_name_valid(x[1].c_str(), x[1].size())) {
    fprintf(stderr, "wallet: names are a-z 0-9 - and at most 32 bytes\n");
    return 2;
  }
  int days = 0;
  if (sub == "on") {
    days = GUARD_DAYS_DEFAULT;
    if (!a.days.empty() && !guard_days_arg(a.days.c_str(), &days)) {
      fprintf(stderr, "wallet: --days takes a whole number of days from 1 to %d, not '%s'\n", (int)GUARD_DAYS_MAX,
              a.days.c_str());
      return 2;
    }
  }
  char why[256];
  if (!guard_set(x[1].c_str(), days, why, sizeof why)) {
    fprintf(stderr, "wallet: %s\n", why);
    return 1;
  }
  printf("name %s\nguarded %d\n", x[1].c_str(), days > 0);
  if (days > 0) printf("days %d\n", days);
  return 0;
}

std::atomic<int> g_stop{0};
void on_sigint(int) { g_stop = 1; }

/* What is queued, in flight and parked. */
int verb_queue(const args &a) {
  if (!wallet_open(a.coin, a.db.c_str(), 0)) return 1;
  ops_init(WLT.coin, a.db.c_str(), a.peer.c_str(), WLT.h160, 0);
  ops_dump(stdout);
  ops_status_t st;
  ops_status(&st);
  printf("queue %d\ninflight %d\n", st.queue_len, st.chain_len);
  ops_shutdown();
  return 0;
}

/* The engine and the queue's poller until SIGINT, one line per change. */
int verb_run(const args &a) {
  if (!wallet_open(a.coin, a.db.c_str(), 0)) return 1;
  /* a node of its own: one-shot verbs on this folder then read its sync */
  db_lock lock(a.db);
  if (lock.fd < 0) return refuse("wallet: %s is in use by a running node \xe2\x80\x94 stop it first\n", a.db.c_str());
  signal(SIGINT, on_sigint);
  signal(SIGTERM, on_sigint);
  if (!engine_start(WLT.coin, a.db.c_str(), a.peer.empty() ? "auto" : a.peer.c_str()))
    return refuse("wallet: cannot start the engine on %s\n", a.db.c_str());
  ops_init(WLT.coin, a.db.c_str(), a.peer.c_str(), WLT.h160, 0);
  if (a.dry_run) setenv("LUMANET_DRYRUN", "1", 1);
  std::string last;
  int announced = 0;
  while (!g_stop.load()) {
    engine_status_t es;
    engine_status(&es);
    /* A restart announces what is still in flight once the index has caught
    ** up (what confirmed meanwhile retires first): the last run may have
    ** died before a peer kept it. */
    if (!announced && es.passes > 0) {
      ops_announce_inflight();
      announced = 1;
    }
    ops_set_fee(es.fee > SWL_FEE_FLOOR ? es.fee : SWL_FEE_FLOOR);
    char behind[128];
    ops_set_caught_up(engine_caught_up(&es, behind, sizeof behind));
    ops_poll(es.height, (int64_t)time(nullptr));
    char said[GUARD_TEXT_CAP];
    while (guard_notice(said, sizeof said)) {
      printf("%s\n", said);
      fflush(stdout);
    }
    ops_status_t st;
    ops_status(&st);
    char line[600];
    snprintf(line, sizeof line, "height %lld status %d label %s txid %s msg %s hold %s queue %d inflight %d",
             (long long)es.height, st.kind, st.label, st.txid, st.msg, st.hold, st.queue_len, st.chain_len);
    if (line != last) {
      printf("%s\n", line);
      fflush(stdout);
      last = line;
    }
    if (st.kind == OPS_DONE || st.kind == OPS_ERROR) ops_ack();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ops_shutdown();
  engine_stop();
  printf("stopped 1\n");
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
  if (v == "queue") return verb_queue(a);
  if (v == "selftest") return swl_selftest();
  if (v == "run") return verb_run(a);
  if (v == "abandon") return verb_abandon(a);
  if (v == "guard") return verb_guard(a);
  for (const op_verb &o : OP_VERBS)
    if (v == o.name) return verb_op(o, a);
  fputs(USAGE, stderr);
  return 2;
}
