/*
** The desktop program's view model and icon fetcher, without a window.
**
** model_tick against an index of 100,000 names (500 on the market), 10,000
** unspent outputs of 16 watched keys and 20,000 blocks, for a wallet that
** owns 500 names (more than the 408 the model shows), a few listed, offered
** or reserved, 6 offers made to it and 300 outputs:
**   - a tick on a new tip (status with the rent oracle warmed again, the
**     balance, and the names, listings and offers reloaded) at p50 and p99,
**     as a ratio to one 60 Hz frame (16.7 ms): the tick runs on the
**     window's thread, so a tick longer than that drops frames; and the
**     same with a year of one-minute blocks in the index, since the status
**     warms the rent oracle from every block row on each new tip;
**   - ticks between tips, against the same ticks on an index that holds
**     only this wallet's own rows, measured interleaved in the same run:
**     between tips nothing the tick reads should grow with the index (and
**     the demo tick returns before reading anything, so it would measure
**     nothing); also as a ratio to the frame.
** The index is made by the indexer's own schema code with rows inserted
** directly, in one transaction: synthetic rows in the real tables, enough
** for a cost figure. The queries run through engine_use (no sync thread, so
** no peer is ever dialled) and the operation queue on its real poll path.
**
** The icon fetcher's resident memory: 128 sites' icons fetched through a
** stand-in web door on 127.0.0.1 (CONNECT, then plain HTTP inside, as the
** fetcher's tests do), with 64 x 64 PNG icons and with 512 x 512 ones (the
** largest kept), as VmRSS growth against the cache's bound of 128 x 1 MiB of
** pixels; then 200 sites asked, the last 72 after the first ones went idle,
** and the cache must still hold 128. Each size runs in a child process of
** its own so one's heap does not carry into the other's figure.
*/
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <stb_image_write.h>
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
#include <string>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "bench/spawn.h"
#include "gui/favicon.h"
#include "gui/favicon_decode.h"
#include "gui/model.h"
#include "indexer/db.h"
#include "tests/support/loopback_http.h"
#include "wallet/ops.h"
#include "wallet/signer.h"

namespace {

using steady = std::chrono::steady_clock;

const double FRAME_US = 16667.0;
const int64_t NOW = 1790000000; /* the wall clock the ticks are given */
const int64_t DAY = 86400;

/* ---- The index ------------------------------------------------------------- */

/* Block rows: a fortnight of one-minute blocks, and a year's, since the
** status reads every row the index holds on each new tip. */
const int N_NAMES = 100000, N_LISTINGS = 500, N_UTXOS = 10000, N_BLOCKS = 20000, N_BLOCKS_YEAR = 525600;
const int MY_UTXOS = 300, OFFERS_TO_ME = 6, CROWD_OFFERS = 300, WATCHED = 16;

struct index_spec {
  const char *file;
  int crowd; /* 0: only the wallet's own rows (its names, offers to it, its outputs) */
  int blocks;
};

void key_of(int k, uint8_t out[20]) {
  for (int i = 0; i < 20; i++) out[i] = (uint8_t)(k * 131 + i * 17 + (k >> 8) + 3);
}

/* A crowd owner: people hold a couple of names each. */
void crowd_owner(int i, uint8_t out[20]) {
  uint32_t v = (uint32_t)(i / 2) * 2654435761u;
  for (int k = 0; k < 20; k++) out[k] = (uint8_t)(v >> (8 * (k % 4))) ^ (uint8_t)(k * 29);
}

struct name_row {
  const uint8_t *owner;
  int st;
  int64_t price, offer_expiry, reserve_expiry;
  const uint8_t *buyer; /* null: none */
};

/* The role of name i of N_NAMES: every 200th name is the wallet's; offers
** to the wallet, the crowd's listings and the crowd's offers to each other
** sit at fixed places between. False when the row belongs to the crowd and
** the index has none. */
bool role_of(int i, int crowd, const uint8_t mine[20], const uint8_t *other, uint8_t *owner_buf, name_row *r) {
  *r = name_row{};
  int k = i / 200, at = i % 200;
  int64_t price = 100000000LL * (1 + (i * 31) % 977);
  if (at == 0) { /* the wallet's 500 */
    r->owner = mine;
    if (k % 25 == 1) r->st = 1, r->price = price, r->offer_expiry = NOW + (1 + k % 7) * DAY;
    if (k % 50 == 2) r->st = 2, r->price = price, r->offer_expiry = NOW + 6480, r->buyer = other;
    if (k % 100 == 3) r->st = 3, r->price = price, r->offer_expiry = NOW + DAY, r->reserve_expiry = NOW + 2400,
                       r->buyer = other;
    return true;
  }
  crowd_owner(i, owner_buf);
  r->owner = owner_buf;
  /* Offers made to the wallet. Reservations by the wallet are left out:
  ** the queue would start settling them on its first poll. */
  if (at == 100 && k < OFFERS_TO_ME) {
    r->st = 2, r->price = price, r->offer_expiry = NOW + 5220, r->buyer = mine;
    return true;
  }
  if (!crowd) return false;
  if (at == 50 && k < N_LISTINGS - 25) { /* the wallet lists 20 and has 5 reserved: 500 in all */
    r->st = 1, r->price = price, r->offer_expiry = NOW + (1 + k % 7) * DAY;
    if (k % 20 == 7) r->st = 3, r->reserve_expiry = NOW + 2400, r->buyer = other;
  } else if (at == 150 && k < CROWD_OFFERS) {
    r->st = 2, r->price = price, r->offer_expiry = NOW + 6480, r->buyer = other;
  }
  return true;
}

sqlite3_stmt *prep(sqlite3 *s, const char *sql) {
  sqlite3_stmt *q = nullptr;
  if (sqlite3_prepare_v2(s, sql, -1, &q, nullptr) != SQLITE_OK) {
    fprintf(stderr, "bench_model: %s: %s\n", sql, sqlite3_errmsg(s));
    exit(1);
  }
  return q;
}

void step(sqlite3 *s, sqlite3_stmt *q) {
  if (sqlite3_step(q) != SQLITE_DONE) {
    fprintf(stderr, "bench_model: insert: %s\n", sqlite3_errmsg(s));
    exit(1);
  }
  sqlite3_reset(q);
}

void build_index(const index_spec &spec, const uint8_t mine[20]) {
  idx_db *d = idx_db_open(spec.file);
  if (!d) exit(1);
  sqlite3 *s = d->db;
  sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *q = prep(s,
                         "INSERT INTO names(name,owner,owner_type,lease_expiry,st,seller,seller_type,price,offer_expiry,"
                         "buyer,burn_leg,pay_leg,reserve_expiry) VALUES(?,?,0,?,?,?,0,?,?,?,0,0,?)");
  uint8_t other[20], owner[20];
  key_of(999, other);
  for (int i = 0; i < N_NAMES; i++) {
    name_row r;
    if (!role_of(i, spec.crowd, mine, other, owner, &r)) continue;
    char name[33];
    snprintf(name, sizeof name, "site-%05d", (int)((int64_t)i * 7919 % N_NAMES)); /* name order is not insert order */
    sqlite3_bind_text(q, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(q, 2, r.owner, 20, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 3, NOW + (10 + i % 700) * DAY);
    sqlite3_bind_int(q, 4, r.st);
    sqlite3_bind_blob(q, 5, r.owner, 20, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 6, r.price);
    sqlite3_bind_int64(q, 7, r.offer_expiry);
    if (r.buyer) sqlite3_bind_blob(q, 8, r.buyer, 20, SQLITE_TRANSIENT);
    else sqlite3_bind_null(q, 8);
    sqlite3_bind_int64(q, 9, r.reserve_expiry);
    step(s, q);
  }
  sqlite3_finalize(q);
  /* Unspent outputs of the watched keys: the wallet's 300, the rest spread
  ** over the 15 other keys this index watches. */
  q = prep(s, "INSERT INTO utxos(txid,vout,h160,value,height,spent_height,coinbase) VALUES(?,?,?,?,?,NULL,0)");
  for (int i = 0; i < N_UTXOS; i++) {
    bool own = i % (N_UTXOS / MY_UTXOS) == 0 && i / (N_UTXOS / MY_UTXOS) < MY_UTXOS;
    if (!own && !spec.crowd) continue;
    uint8_t txid[32], h[20];
    for (int k = 0; k < 32; k++) txid[k] = (uint8_t)(i * 131 + k * 7 + (i >> 8));
    memcpy(txid, &i, sizeof i); /* distinct outpoints */
    if (own) memcpy(h, mine, 20);
    else key_of(1 + i % (WATCHED - 1), h);
    sqlite3_bind_blob(q, 1, txid, 32, SQLITE_TRANSIENT);
    sqlite3_bind_int(q, 2, i % 3);
    sqlite3_bind_blob(q, 3, h, 20, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 4, 1000000 + (int64_t)(i * 7919 % 10007) * 1000);
    sqlite3_bind_int64(q, 5, 1 + i % spec.blocks);
    step(s, q);
  }
  sqlite3_finalize(q);
  q = prep(s, "INSERT INTO blocks(height,hash,time,coinbase,bytes,bits) VALUES(?,?,?,?,?,0)");
  for (int h = 1; h <= spec.blocks; h++) {
    uint8_t hash[32] = {};
    memcpy(hash, &h, sizeof h);
    sqlite3_bind_int64(q, 1, h);
    sqlite3_bind_blob(q, 2, hash, 32, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 3, NOW - 60LL * (spec.blocks - h));
    sqlite3_bind_int64(q, 4, 1000000000000LL + 100000LL * (h % 13));
    sqlite3_bind_int64(q, 5, 250 + h % 4000);
    step(s, q);
  }
  sqlite3_finalize(q);
  int ok = sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && idx_db_watch_add(d, mine);
  for (int k = 1; k < WATCHED; k++) {
    uint8_t h[20];
    key_of(k, h);
    ok = ok && idx_db_watch_add(d, h);
  }
  uint8_t tip[32] = {1};
  if (!ok || !idx_db_save_sync(d, spec.blocks, tip) || !idx_db_set_activation(d, 100)) {
    fprintf(stderr, "bench_model: cannot write the fixture index %s\n", spec.file);
    exit(1);
  }
  idx_db_close(d);
}

/* ---- Ticks ------------------------------------------------------------------ */

std::string g_dir; /* the fixture indexes' folder while it exists */

void remove_dir(void) {
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
  g_dir.clear();
}

/* Sends standard error to /dev/null while it lives: the model says its
** sync state again after every switch of index, which is no figure. */
struct quiet_stderr {
  int saved = dup(2);
  quiet_stderr() {
    fflush(stderr);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 2), close(null);
  }
  ~quiet_stderr() {
    fflush(stderr);
    if (saved >= 0) dup2(saved, 2), close(saved);
  }
};

double tick_us(void) {
  auto t0 = steady::now();
  model_tick(NOW);
  return std::chrono::duration<double, std::micro>(steady::now() - t0).count();
}

/* Points the engine, the queue and the model at an index, and ticks once
** so the reload that follows a switch is not counted. */
void switch_to(const std::string &db) {
  engine_use("lum", db.c_str());
  /* A loopback port nothing listens on: the queue has nothing to send,
  ** and if it had it could reach no one. */
  ops_init("lum", db.c_str(), "127.0.0.1:1", WLT.h160, 0);
  ops_set_caught_up(1); /* the index was synced just now */
  model_init(0, NOW);
  model_tick(NOW);
}

/* Ticks on a new tip: before each, the tip moves between two heights as
** the sync thread's write would move it, on a handle of its own and not
** counted. Empty when the tip could not be moved or the tick missed it. */
std::vector<double> reload_ticks(const std::string &db, int blocks, int count) {
  std::vector<double> out;
  switch_to(db);
  idx_db *w = idx_db_open(db.c_str());
  uint8_t tip[32] = {2};
  int64_t h = blocks;
  for (int i = 0; i < count && w; i++) {
    h = h == blocks ? blocks - 1 : blocks;
    if (!idx_db_save_sync(w, h, tip)) return {};
    out.push_back(tick_us());
    if (M.height != h) return {};
  }
  idx_db_close(w);
  return out;
}

struct pct {
  double p50, p99;
};

pct percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0};
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

void print_frame(const char *what, pct p, const char *note) {
  printf("%-66s p50 %7.2fx  p99 %7.2fx  (%.3f / %.3f ms; %s)\n", what, FRAME_US / std::max(1.0, p.p50),
         FRAME_US / std::max(1.0, p.p99), p.p50 / 1000, p.p99 / 1000, note);
}

/* The wallet's identity from a fixed key: the model reads only its hash
** and address, so no key store is involved. */
bool fixed_wallet(void) {
  const wallet_coin_params &coin = WCOINS[1];
  memset(&WLT, 0, sizeof WLT);
  for (int i = 0; i < 32; i++) WLT.privkey[i] = (uint8_t)(i + 1);
  WLT.version = coin.version;
  snprintf(WLT.coin, sizeof WLT.coin, "%s", coin.code);
  WLT.ready = wallet_identity(WLT.privkey, WLT.version, WLT.pubkey, WLT.h160, WLT.addr, sizeof WLT.addr);
  return WLT.ready != 0;
}

int model_figures(void) {
  if (!fixed_wallet()) {
    fprintf(stderr, "bench_model: no identity for the fixed key\n");
    return 1;
  }
  char tmpl[] = "/tmp/lumanet-bench-model-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = g_dir = tmpl;
  atexit(remove_dir); /* also when a fixture write fails and exits */
  std::string big_db = dir + "/large.db", small_db = dir + "/wallet-only.db", year_db = dir + "/year.db";
  build_index(index_spec{big_db.c_str(), 1, N_BLOCKS}, WLT.h160);
  build_index(index_spec{small_db.c_str(), 0, N_BLOCKS}, WLT.h160);
  build_index(index_spec{year_db.c_str(), 1, N_BLOCKS_YEAR}, WLT.h160);

  std::vector<double> between_big, between_small, reload, reload_year;
  int shown, listed, offers, capped;
  {
    quiet_stderr quiet;
    /* Between tips, interleaved in rounds so a burst of load from
    ** elsewhere falls on both indexes. */
    const int ROUNDS = 10, PER_ROUND = 200;
    for (int r = 0; r < ROUNDS; r++) {
      switch_to(big_db);
      for (int i = 0; i < PER_ROUND; i++) between_big.push_back(tick_us());
      switch_to(small_db);
      for (int i = 0; i < PER_ROUND; i++) between_small.push_back(tick_us());
    }
    reload = reload_ticks(big_db, N_BLOCKS, 200);
    shown = M.names_count, listed = M.listings_count, offers = M.offers_count, capped = M.names_capped;
    reload_year = reload_ticks(year_db, N_BLOCKS_YEAR, 30);
    ops_shutdown();
    engine_stop();
  }
  remove_dir();
  if (reload.empty() || reload_year.empty()) {
    fprintf(stderr, "bench_model: cannot move the fixture's tip, or the tick did not see it\n");
    return 1;
  }
  if (shown != 408 || !capped || listed != 408 || offers != MODEL_OFFERS) {
    fprintf(stderr, "bench_model: the model read %d names (capped %d), %d listings, %d offers\n", shown, capped, listed,
            offers);
    return 1;
  }
  print_frame("model_tick on a new tip (reload), 100k-name index vs 16.7 ms", percentiles(reload),
              "above 1: within a 60 Hz frame");
  print_frame("model_tick on a new tip, same with a year of blocks vs 16.7 ms", percentiles(reload_year),
              "525,600 block rows");
  pct bb = percentiles(between_big), bs = percentiles(between_small);
  print_frame("model_tick between tips, 100k-name index vs 16.7 ms", bb, "above 1: within a 60 Hz frame");
  printf("%-66s p50 %7.2fx  p99 %7.2fx  (%.3f / %.3f ms vs %.3f / %.3f ms; near 1: the index's size costs nothing)\n",
         "model_tick between tips: wallet's rows only vs 100k-name index", bs.p50 / std::max(1.0, bb.p50),
         bs.p99 / std::max(1.0, bb.p99), bs.p50 / 1000, bs.p99 / 1000, bb.p50 / 1000, bb.p99 / 1000);
  return 0;
}

/* ---- The icon fetcher --------------------------------------------------------- */

long rss_kib(void) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return 0;
}

void sink(void *ctx, void *data, int size) {
  auto *b = (std::string *)ctx;
  b->append((const char *)data, (size_t)size);
}

/* A site's icon: a soft two-way gradient with a diagonal stripe, as drawn
** icons are (compressible, not noise); the 512 x 512 one still fits the
** fetcher's 256 KiB body cap. */
std::string icon_png(int side) {
  std::vector<uint8_t> px((size_t)side * side * 4);
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) {
      uint8_t *p = &px[((size_t)y * side + x) * 4];
      p[0] = (uint8_t)(x * 255 / side), p[1] = (uint8_t)(y * 255 / side);
      p[2] = (uint8_t)(((x + y) / (side / 8 + 1)) % 2 ? 200 : 60), p[3] = 255;
    }
  std::string out;
  if (!stbi_write_png_to_func(sink, &out, side, side, 4, px.data(), side * 4)) out.clear();
  return out;
}

/* The web door as the fetcher meets it: CONNECT to NAME.luma:80, then the
** site's plain HTTP answer inside the tunnel. Every site serves the same
** icon at /favicon.ico. */
struct icon_door {
  std::string answer;
  std::atomic<int> served{0};
  explicit icon_door(const std::string &png)
      : answer("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(png.size()) +
               "\r\nConnection: close\r\n\r\n" + png) {}
  void serve(int c) {
    std::string head = loopback_read_head(c);
    if (head.rfind("CONNECT ", 0) != 0 || head.find(".luma:") == std::string::npos) return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!loopback_send_all(c, ok)) return;
    head = loopback_read_head(c);
    if (head.rfind("GET /favicon.ico ", 0) == 0) {
      if (loopback_send_all(c, answer)) served++;
    } else {
      loopback_send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }
  /* Last, so its thread starts once the answer exists. */
  loopback_listener srv{[this](int c) { serve(c); }};
};

std::atomic<int64_t> g_fake_now{1000};
int64_t fake_now(void) { return g_fake_now.load(); }

/* Site i's name; -1 is the warm-up site. */
std::string site(int i) { return i < 0 ? std::string("warm-up") : "site-" + std::to_string(i); }

/* Asks names [from, to) until each is READY, within 60 s; false when one
** is not. */
bool fetch_all(int from, int to) {
  auto end = steady::now() + std::chrono::seconds(60);
  for (int i = from; i < to; i++) {
    int st;
    while ((st = favicon_query(site(i).c_str(), nullptr, nullptr, nullptr)) == FAVICON_QUEUED && steady::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (st != FAVICON_READY) {
      fprintf(stderr, "bench_model: %s ended in state %d\n", site(i).c_str(), st);
      return false;
    }
  }
  return true;
}

/* One icon size, in the child: prints "png_bytes rss128_kib rss200_kib
** count200" to fd, or nothing on failure. */
int favicon_child(int side, int fd) {
  alarm(150); /* a backstop: every wait below is bounded already */
  std::string png = icon_png(side);
  if (png.empty() || png.size() > (size_t)FAVICON_MAX_BYTES) {
    fprintf(stderr, "bench_model: the %dx%d icon is %zu bytes\n", side, side, png.size());
    return 1;
  }
  icon_door door(png);
  if (!door.srv.ok()) return 1;
  favicon_set_plain_for_tests(1);
  favicon_set_clock(fake_now);
  /* A first fetch so curl's global state, the worker's stack and the
  ** door's thread exist before the baseline. */
  if (!favicon_boot(door.srv.port, "/nonexistent/root.pem") || !fetch_all(-1, 0)) return 1;
  favicon_stop();
  long base = rss_kib();
  if (!favicon_boot(door.srv.port, "/nonexistent/root.pem") || !fetch_all(0, FAVICON_ENTRIES)) return 1;
  long at128 = rss_kib();
  /* A minute on, 72 more sites: each takes the place of an idle one. */
  g_fake_now += FAVICON_IDLE_EVICT;
  if (!fetch_all(FAVICON_ENTRIES, 200)) return 1;
  int count = favicon_count();
  long at200 = rss_kib();
  favicon_stop();
  if (door.served.load() < 201) {
    fprintf(stderr, "bench_model: the door served %d icons\n", door.served.load());
    return 1;
  }
  char line[128];
  int n = snprintf(line, sizeof line, "%zu %ld %ld %d\n", png.size(), at128 - base, at200 - base, count);
  return write(fd, line, (size_t)n) == n ? 0 : 1;
}

/* Runs one size in a child of its own; false when it gave no figures. */
bool favicon_case(int side, size_t *png_bytes, long *kib128, long *kib200, int *count) {
  int p[2];
  if (pipe(p) != 0) return false;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    _exit(favicon_child(side, p[1]));
  }
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return false;
  }
  std::string got;
  auto end = steady::now() + std::chrono::seconds(180);
  for (;;) {
    pollfd q{p[0], POLLIN, 0};
    if (poll(&q, 1, 100) > 0) {
      char buf[256];
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, (size_t)n);
    } else if (steady::now() > end) {
      break;
    }
  }
  close(p[0]);
  bench_stop(pid, 0); /* exited already, or past its time */
  return sscanf(got.c_str(), "%zu %ld %ld %d", png_bytes, kib128, kib200, count) == 4;
}

int favicon_figures(void) {
  const double bound_kib = (double)FAVICON_ENTRIES * (double)FAVICON_PIXELS_MAX / 1024;
  for (int side : {64, 512}) {
    size_t bytes = 0;
    long k128 = 0, k200 = 0;
    int count = 0;
    if (!favicon_case(side, &bytes, &k128, &k200, &count)) {
      fprintf(stderr, "bench_model: no icon figures for %dx%d\n", side, side);
      return 1;
    }
    char what[96];
    snprintf(what, sizeof what, "icon cache, 128 sites' %dx%d PNG: 128 x 1 MiB bound vs VmRSS growth", side, side);
    printf("%-66s %7.2fx  (%.1f MiB grown of %.0f MiB; pixels %.1f MiB; %zu-byte PNG; above 1: within the bound)\n",
           what, bound_kib / (double)std::max(1L, k128), k128 / 1024.0, bound_kib / 1024,
           128.0 * side * side * 4 / 1048576, bytes);
    snprintf(what, sizeof what, "icon cache, 200 sites' %dx%d PNG (72 replacing idle ones) vs bound", side, side);
    printf("%-66s %7.2fx  (%.1f MiB grown; %d entries, cap %d: %s)\n", what, bound_kib / (double)std::max(1L, k200),
           k200 / 1024.0, count, FAVICON_ENTRIES, count <= FAVICON_ENTRIES ? "held" : "NOT held");
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  (void)argc, (void)argv; /* run-bench.sh passes Google Benchmark's flags; none apply */
  /* The icon children first, while this process has no threads to fork. */
  if (favicon_figures() != 0) return 1;
  return model_figures();
}
