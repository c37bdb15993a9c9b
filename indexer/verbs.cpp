/*
** The indexer's tool verbs over the index database: index, resolve, owned,
** digest, refold and watch (weigh, sync, crawl and serve live with the
** parts they drive). Results go to standard output, diagnostics and usage
** texts to standard error.
*/
#include "indexer/verbs.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base58.h"
#include "core/bytes.h"
#include "indexer/connect.h"
#include "indexer/db.h"
#include "indexer/coins.h"
#include "core/fileio.h"
#include "core/par.h"
#include "indexer/pow.h"
#include "names/oracle.h"
#include "names/state.h"

static const int64_t DEFAULT_SUBSIDY = 1000000000000LL;
/* Blocks folded per database transaction: a kill loses at most one batch,
** and the database stays at a batch boundary with its projection. */
static const int INDEX_BATCH = 256;

namespace {

struct db_closer {
  void operator()(idx_db *d) const { idx_db_close(d); }
};
typedef std::unique_ptr<idx_db, db_closer> db_ptr;
struct state_freer {
  void operator()(sm_state *s) const { sm_free(s); }
};
typedef std::unique_ptr<sm_state, state_freer> state_ptr;

int usage(const char *text) {
  fputs(text, stderr);
  return 2;
}

db_ptr open_db(const char *path) {
  db_ptr d(idx_db_open(path));
  if (!d) fprintf(stderr, "cannot open %s\n", path);
  return d;
}

/* A rent oracle rebuilt from the block rows, with the stored subsidy. */
rent_oracle_ptr warm_oracle(idx_db *d) {
  rent_oracle_ptr o(oracle_new());
  idx_db_oracle_warm(d, o.get());
  oracle_set_subsidy(o.get(), (uint64_t)idx_db_get_subsidy(d, DEFAULT_SUBSIDY));
  return o;
}

void fmt_time(int64_t t, char out[32]) {
  out[0] = 0;
  if (t <= 0) return;
  time_t tt = (time_t)t;
  struct tm tm;
  if (gmtime_r(&tt, &tm)) strftime(out, 32, "%Y-%m-%d %H:%M", &tm);
}

/* Saves the projection with the batch and commits it. */
bool commit_batch(idx_db *d, sm_state *s) {
  if (!idx_db_project(d, s) || !idx_db_commit(d)) {
    idx_db_rollback(d);
    return false;
  }
  return true;
}

/* One block file of the index verb, read and prepared ahead of its fold. */
struct prep_deleter {
  void operator()(connect_prep *p) const { connect_prep_free(p); }
};
struct prepared_file {
  const char *path = nullptr;
  bool read = false;
  std::unique_ptr<connect_prep, prep_deleter> prep{connect_prep_new()};
};

/*
** Block files in windows: while the caller folds the current window, the
** next is read and prepared on a thread of its own that spreads the blocks
** over the worker pool. A window holds at most WINDOW_BLOCKS blocks and,
** past its first, WINDOW_BYTES of files, so two windows bound memory.
*/
class read_ahead {
 public:
  read_ahead(char **paths, int n) : paths_(paths), n_(n) { start(); }
  ~read_ahead() {
    if (worker_.joinable()) worker_.join();
  }
  /* Makes the prepared next window current; false when none is left. */
  bool next_window() {
    if (worker_.joinable()) worker_.join();
    cur.swap(next_);
    next_.clear();
    if (cur.empty()) return false;
    start();
    return true;
  }
  std::vector<prepared_file> cur;

 private:
  static const size_t WINDOW_BLOCKS = 64;
  static const uint64_t WINDOW_BYTES = 32u << 20;
  void start() {
    next_.clear();
    uint64_t bytes = 0;
    while (at_ < n_ && next_.size() < WINDOW_BLOCKS && (next_.empty() || bytes < WINDOW_BYTES)) {
      struct stat st;
      if (stat(paths_[at_], &st) == 0) bytes += (uint64_t)st.st_size;
      next_.emplace_back();
      next_.back().path = paths_[at_++];
    }
    if (next_.empty()) return;
    worker_ = std::thread([this] {
      idx_par_for(next_.size(), [this](size_t i) {
        prepared_file &f = next_[i];
        std::vector<uint8_t> raw;
        f.read = idx_read_bytes_file(f.path, &raw);
        if (f.read) connect_prep_fill(f.prep.get(), raw.data(), raw.size());
      });
    });
  }
  char **paths_;
  int n_, at_ = 0;
  std::vector<prepared_file> next_;
  std::thread worker_;
};

}  // namespace

int idx_verb_index(int argc, char **argv) {
  if (argc < 5) return usage("usage: index <db> <activation_height> <blockfile> [more...]\n");
  int64_t activation = strtoll(argv[3], nullptr, 10);
  db_ptr d = open_db(argv[2]);
  if (!d) return 1;
  if (!idx_db_set_activation(d.get(), activation)) {
    fprintf(stderr, "cannot write %s: %s\n", argv[2], idx_db_errmsg(d.get()));
    return 1;
  }
  state_ptr s(sm_new(activation));
  idx_db_load_state(d.get(), s.get());
  rent_oracle_ptr o = warm_oracle(d.get());

  int64_t height;
  uint8_t tip[32];
  if (idx_db_load_sync(d.get(), &height, tip)) {
    height++;
  } else {
    height = 0;
    if (!idx_db_epochs_mark(d.get(), 0)) {
      fprintf(stderr, "cannot write %s: %s\n", argv[2], idx_db_errmsg(d.get()));
      return 1;
    }
  }
  connect_ctx c;
  memset(&c, 0, sizeof c);
  c.state = s.get();
  c.db = d.get();
  c.oracle = o.get();
  c.n_watch = idx_db_watch_list(d.get(), c.watch, IDX_DB_WATCH_MAX);

  int status = 0, in_batch = 0;
  if (!idx_db_begin(d.get())) {
    fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  /* The next window is read and prepared (signatures checked) on the
  ** other cores while this one folds here, in height order. */
  read_ahead ahead(argv + 4, argc - 4);
  while (!status && ahead.next_window()) {
    for (size_t k = 0; k < ahead.cur.size(); k++) {
      prepared_file &f = ahead.cur[k];
      if (!f.read) {
        fprintf(stderr, "cannot read block %s\n", f.path);
        status = 1;
        break;
      }
      if (!connect_prepared(&c, height, f.prep.get())) {
        if (c.db_failed) { /* the batch holds a half-written block: none of it stays */
          idx_db_rollback(d.get());
          return 1;
        }
        status = 1;
        break;
      }
      height++;
      if (++in_batch == INDEX_BATCH) {
        if (!commit_batch(d.get(), s.get()) || !idx_db_begin(d.get())) return 1;
        in_batch = 0;
      }
    }
  }
  /* Whatever connected before a bad file is kept, with its projection. */
  if (!commit_batch(d.get(), s.get())) return 1;
  if (status) return status;
  printf("indexed to height %lld (%d action-txs folded)\n", (long long)(height - 1), c.actions);
  print_digest(s.get());
  return 0;
}

static const char *state_word(int st) {
  static const char *const WORDS[] = {"OWNED", "LISTED", "OFFERED", "RESERVED"};
  return st >= 0 && st <= 3 ? WORDS[st] : "?";
}

int idx_verb_resolve(int argc, char **argv) {
  if (argc < 4) return usage("usage: resolve <db> <name>\n");
  db_ptr d = open_db(argv[2]);
  if (!d) return 1;
  idx_name_row r;
  if (!idx_db_name_row(d.get(), argv[3], &r)) {
    printf("%s  (unowned)\n", argv[3]);
    return 0;
  }
  char hex[41], t[32];
  idx_bytes_to_hex(r.owner, 20, hex);
  printf("%s  state=%s\n  %-15s %s (type %u)\n", argv[3], state_word(r.st), "owner", hex, (unsigned)r.owner_type);
  fmt_time(r.lease_expiry, t);
  printf("  %-15s %lld  (%s)\n", "lease_expiry", (long long)r.lease_expiry, t);
  if (r.st != 0) {
    idx_bytes_to_hex(r.seller, 20, hex);
    printf("  %-15s %s (type %u)\n", "seller", hex, (unsigned)r.seller_type);
    printf("  %-15s %llu koinu\n", "price", (unsigned long long)r.price);
    fmt_time(r.offer_expiry, t);
    printf("  %-15s %lld  (%s)\n", "offer_expiry", (long long)r.offer_expiry, t);
  }
  if (r.st == 2 || r.st == 3) {
    idx_bytes_to_hex(r.buyer, 20, hex);
    printf("  %-15s %s\n", r.st == 2 ? "buyer (SELL_TO)" : "reserver", hex);
  }
  if (r.st == 3) {
    uint64_t price = (uint64_t)r.price, burn = (uint64_t)r.burn_leg, pay = (uint64_t)r.pay_leg;
    printf("  %-15s burn=%llu pay=%llu (credited at settle)\n", "deposit legs", (unsigned long long)burn,
           (unsigned long long)pay);
    printf("  %-15s %llu koinu\n", "remainder", (unsigned long long)(price - pay - burn));
    fmt_time(r.reserve_expiry, t);
    printf("  %-15s %lld  (%s)\n", "reserve_expiry", (long long)r.reserve_expiry, t);
  }
  return 0;
}

static void print_owned(void *ctx, const char *name, int64_t lease_expiry, int) {
  printf("  %-20s lease_expiry=%lld\n", name, (long long)lease_expiry);
  ++*(int *)ctx;
}

int idx_verb_owned(int argc, char **argv) {
  if (argc < 4) return usage("usage: owned <db> <hash160hex>\n");
  db_ptr d = open_db(argv[2]);
  if (!d) return 1;
  int printed = 0;
  idx_db_owned(d.get(), argv[3], print_owned, &printed);
  if (!printed) printf("  (no names)\n");
  return 0;
}

/* The saved name state of a database, for its stored activation. */
static state_ptr load_saved(idx_db *d) {
  state_ptr s(sm_new(idx_db_get_activation(d, 0)));
  idx_db_load_state(d, s.get());
  return s;
}

int idx_verb_digest(int argc, char **argv) {
  if (argc < 3) return usage("usage: digest <db>\n");
  db_ptr d = open_db(argv[2]);
  if (!d) return 1;
  state_ptr s = load_saved(d.get());
  int64_t height;
  uint8_t tip[32];
  if (idx_db_load_sync(d.get(), &height, tip)) {
    printf("height %lld\n", (long long)height);
    rent_oracle_ptr o = warm_oracle(d.get());
    int64_t now, rate;
    oracle_for_height(o.get(), height + 1, &now, &rate);
    printf("rate   %llu koinu/name-quantum (%lld koinu buys 1 name-year)\n", (unsigned long long)rate,
           (long long)(13 * rate));
  }
  print_digest(s.get());
  return 0;
}

int idx_verb_refold(int argc, char **argv) {
  if (argc < 3) return usage("usage: refold <db>\n");
  db_ptr d = open_db(argv[2]);
  if (!d) return 1;
  int64_t height;
  uint8_t tip[32];
  if (!idx_db_load_sync(d.get(), &height, tip)) {
    fprintf(stderr, "db has no sync state\n");
    return 1;
  }
  int64_t activation = idx_db_get_activation(d.get(), 0);
  sm_state *s = sm_new(activation);
  rent_oracle_ptr o = warm_oracle(d.get());
  /* The history is rebuilt by the replay, inside its transaction. */
  bool ok = idx_db_begin(d.get());
  if (ok) {
    ok = idx_db_epochs_wipe(d.get()) && idx_db_epochs_mark(d.get(), 0) &&
         idx_sync_rollback(&s, d.get(), o.get(), activation, height, tip);
    ok = ok ? idx_db_commit(d.get()) : (idx_db_rollback(d.get()), false);
  }
  state_ptr held(s);
  if (!ok) {
    fprintf(stderr, "refold failed\n");
    return 1;
  }
  printf("refolded to height %lld (activation %lld)\n", (long long)height, (long long)activation);
  print_digest(s);
  return 0;
}

int idx_verb_watch(int argc, char **argv) {
  if (argc < 4) return usage("usage: watch <db> <address|hash160hex>\n");
  const char *arg = argv[3];
  uint8_t h[20];
  if (strlen(arg) == 40) {
    size_t n = 0;
    if (!idx_hex_to_bytes(arg, h, sizeof h, &n) || n != 20) {
      fprintf(stderr, "bad hash160 hex\n");
      return 1;
    }
  } else {
    uint8_t version, payload[64];
    size_t n = 0;
    if (!idx_b58check_decode(arg, &version, payload, sizeof payload, &n) || n != 20) {
      fprintf(stderr, "bad address (base58check)\n");
      return 1;
    }
    memcpy(h, payload, 20);
  }
  db_ptr d = open_db(argv[2]);
  if (!d) return 1;
  if (!idx_db_watch_add(d.get(), h)) {
    fprintf(stderr, "cannot write %s: %s\n", argv[2], idx_db_errmsg(d.get()));
    return 1;
  }
  char hex[41];
  idx_bytes_to_hex(h, 20, hex);
  printf("watching %s (hash160 %s) \xe2\x80\x94 utxos recorded from the next synced block\n", arg, hex);
  return 0;
}

int idx_verb_weigh(int argc, char **argv) {
  if (argc < 4) return usage("usage: weigh <coin> <headers-file>\n");
  const idx_coin *coin = idx_coin_find(argv[2]);
  if (!coin) {
    fprintf(stderr, "unknown coin %s\n", argv[2]);
    return 2;
  }
  if (coin->pow_limit_bits == 0) {
    fprintf(stderr, "coin %s has PoW validation off\n", coin->name);
    return 2;
  }
  size_t len = 0;
  std::unique_ptr<uint8_t, void (*)(void *)> buf(read_file(argv[3], &len), free);
  if (!buf) {
    fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  idx_branch b;
  branch_seed(&b, coin, nullptr, coin->checkpoint_height, coin->checkpoint_hash);
  char err[160] = "";
  int got = branch_weigh(&b, coin, buf.get(), len, err);
  if (got < 0) {
    printf("REJECTED after %d accepted (at height %lld): %s\n", b.accepted, (long long)(b.height + 1), err);
    return 1;
  }
  char work[65];
  for (int i = 0; i < 32; i++) snprintf(work + 2 * i, 3, "%02x", b.work[31 - i]);
  printf("accepted %d headers off %s checkpoint %lld, cumulative work 0x%s\n", got, coin->name,
         (long long)coin->checkpoint_height, work);
  bool zero = true;
  for (uint8_t x : b.work) zero = zero && x == 0;
  return zero ? 1 : 0;
}

/*
** checkpoint <coin> <db> <height> <hash>: a test network's genesis differs
** between node families (every regtest node mines its own), so a database
** may be told, before its first sync, which block to follow the chain from.
** Coins that check proof of work keep their built-in checkpoint: its
** difficulty and times are what their first blocks are checked against.
*/
int idx_verb_checkpoint(int argc, char **argv) {
  if (argc < 6) return usage("usage: checkpoint <testnet|regtest> <db> <height> <hash>\n");
  const idx_coin *coin = idx_coin_find(argv[2]);
  if (!coin) {
    fprintf(stderr, "unknown coin %s\n", argv[2]);
    return 2;
  }
  if (coin->pow_limit_bits != 0) {
    fprintf(stderr, "coin %s checks proof of work: its checkpoint is built in\n", coin->name);
    return 2;
  }
  char *end = nullptr;
  errno = 0;
  long long height = strtoll(argv[4], &end, 10);
  uint8_t hash[32];
  if (errno || end == argv[4] || *end || height < 0 || !isdigit((unsigned char)argv[4][0])) {
    fprintf(stderr, "bad height %s\n", argv[4]);
    return 2;
  }
  if (!idx_hex_to_hash(argv[5], hash)) {
    fprintf(stderr, "bad block hash %s (64 hex digits)\n", argv[5]);
    return 2;
  }
  db_ptr d = open_db(argv[3]);
  if (!d) return 1;
  int64_t h0, at;
  uint8_t tip[32], old[32];
  if (idx_db_get_checkpoint(d.get(), &h0, old)) {
    if (h0 == height && memcmp(old, hash, 32) == 0) {
      printf("checkpoint %lld %s\n", height, argv[5]);
      return 0;
    }
    fprintf(stderr, "%s already follows another checkpoint\n", argv[3]);
    return 1;
  }
  if (idx_db_load_sync(d.get(), &at, tip)) {
    fprintf(stderr, "%s has synced already: a checkpoint is stated before the first sync\n", argv[3]);
    return 1;
  }
  if (!idx_db_set_checkpoint(d.get(), height, hash)) {
    fprintf(stderr, "cannot write %s: %s\n", argv[3], idx_db_errmsg(d.get()));
    return 1;
  }
  printf("checkpoint %lld %s\n", height, argv[5]);
  return 0;
}
