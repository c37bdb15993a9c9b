/*
** The name directory scanner (see dirscan.h). It rebuilds from scratch: at
** most 512 zones are read, and the chain database's data version lets it
** skip work while nothing changed.
*/
#include "dns/dirscan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_chain.h"
#include "dns/dns_state.h"
#include "dns/sp/state.h"

namespace {

struct dir_state {
  std::mutex mu; /* the snapshot */
  std::vector<dir_row> rows;
  int64_t built_at = 0, build_ms = 0;

  std::mutex life;
  std::thread thr;
  bool running = false;
  std::atomic<int> stop{0}, kick{0};
  std::string store, chain;
  int wall_clock = 1; /* set before the thread starts */
};
dir_state g_dir;

int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sort rank: an address with a pin first, then an address alone, then the rest, including a pin
// without an address.
int group(const dir_row &r) { return r.has_web && r.has_pin ? 0 : r.has_web ? 1 : 2; }

// Only sets what it finds, so r must come in zeroed. When several records match, the last one's
// address or text stays.
void row_from_zone(const zone_set *z, dir_row *r) {
  for (int i = 0; i < z->count; i++) {
    const zone_rec &rec = z->recs[i];
    if (rec.type == ZONE_T_A && rec.label[0] == 0 && rec.rdata_len == 4) {
      r->has_web = 1;
      snprintf(r->address, sizeof r->address, "%u.%u.%u.%u", rec.rdata[0], rec.rdata[1], rec.rdata[2],
               rec.rdata[3]);
    } else if (rec.type == ZONE_T_TLSA && strncmp(rec.label, "_443._tcp", 9) == 0) {
      // The comparison covers the first 9 characters only, so a longer label such as
      // "_443._tcp.www" counts too.
      r->has_pin = 1;
    } else if (rec.type == ZONE_T_TXT && strcmp(rec.label, "_site") == 0 && rec.rdata_len > 0) {
      const uint8_t *d = rec.rdata;
      size_t n = rec.rdata_len;
      // For "hello" the data is a 5 and five letters, n = 6, and 5 + 1 == 6 drops the first byte.
      // Data whose first byte does not span the rest is copied as it stands.
      if ((size_t)d[0] + 1 == n) d++, n--; /* one character-string: drop its length byte */
      if (n > sizeof r->site - 1) n = sizeof r->site - 1;
      memcpy(r->site, d, n);
      r->site[n] = 0;
    }
  }
}

/* The directory anew from the store; 0 (the last one kept) when the store
** could not be read: a passing error is no reason to show no sites. A name
** makes a row only when the resolver would answer it: the zone is read
** through the same owner check, with the oracle answers use. */
int rebuild(sp_state *st, dns_chain *chain, const sp_oracle *o) {
  std::vector<std::string> names;
  int listed = sp_state_names(
      st,
      [](void *u, const char *n) {
        ((std::vector<std::string> *)u)->push_back(n);
        return 1;
      },
      &names);
  if (listed < 0) return 0;
  std::vector<dir_row> rows;
  std::unique_ptr<zone_set> z(new zone_set);
  for (const std::string &n : names) {
    if ((int)rows.size() >= DIRSCAN_ROWS) break;
    if (dns_state_zone(st, o, n.c_str(), z.get()) <= 0) continue;
    dir_row r = {};
    snprintf(r.name, sizeof r.name, "%s", n.c_str());
    r.records = z->count;
    r.lease_known = dns_chain_lease_end(chain, n.c_str(), &r.lease_expiry);
    row_from_zone(z.get(), &r);
    rows.push_back(r);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const dir_row &a, const dir_row &b) {
    if (group(a) != group(b)) return group(a) < group(b);
    return strcmp(a.name, b.name) < 0;
  });
  std::lock_guard<std::mutex> l(g_dir.mu);
  g_dir.rows.swap(rows);
  return 1;
}

/* Opens the zone store and the chain database; on a fresh install the
** chain database appears only once the first sync writes it, so the
** scanner tries again every second (saying so once) instead of giving up. */
bool open_both(const std::string &store, const std::string &chain_path, sp_state **st, dns_chain **chain) {
  bool said = false;
  int waited = 0;
  while (!g_dir.stop.load()) {
    if (waited-- <= 0) {
      char err[256] = "";
      if (!*st) *st = dns_state_open(store.c_str());
      if (*st && !*chain) *chain = dns_chain_open(chain_path.c_str(), err, sizeof err);
      if (*st && *chain) return true;
      if (!said) fprintf(stderr, "dirscan: cannot open %s yet: %s (trying every second)\n",
                         *st ? chain_path.c_str() : store.c_str(), err);
      said = true;
      waited = 1000 / DIRSCAN_PASS_MS - 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(DIRSCAN_PASS_MS));
  }
  return false;
}

void scanner(std::string store, std::string chain_path, int wall_clock) {
  sp_state *st = nullptr;
  dns_chain *chain = nullptr;
  if (!open_both(store, chain_path, &st, &chain)) {
    if (st) sp_state_close(st);
    dns_chain_close(chain);
    return;
  }
  sp_oracle o;
  dns_chain_answer_oracle(&o, chain, wall_clock);
  int64_t last = -2;
  int passes = 0;
  while (!g_dir.stop.load()) {
    int64_t v = dns_chain_data_version(chain);
    bool kicked = g_dir.kick.exchange(0) != 0;
    if (kicked || v != last || ++passes >= DIRSCAN_REBUILD_PASSES) {
      auto t0 = std::chrono::steady_clock::now();
      rebuild(st, chain, &o);
      int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      {
        std::lock_guard<std::mutex> l(g_dir.mu);
        g_dir.built_at = now_s();
        g_dir.build_ms = ms;
      }
      last = v;
      passes = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(DIRSCAN_PASS_MS));
  }
  sp_state_close(st);
  dns_chain_close(chain);
}

} // namespace

void dirscan_set_coin(const char *coin) {
  std::lock_guard<std::mutex> l(g_dir.life);
  if (coin && *coin) g_dir.wall_clock = dns_chain_wall_clock(coin);
}

int dirscan_start(const char *store_path, const char *chain_path) {
  std::lock_guard<std::mutex> l(g_dir.life);
  if (g_dir.running) return 1;
  g_dir.stop = 0;
  g_dir.kick = 0;
  {
    /* a new scanner (another store) never shows the last one's rows */
    std::lock_guard<std::mutex> m(g_dir.mu);
    g_dir.rows.clear();
    g_dir.built_at = 0;
    g_dir.build_ms = 0;
  }
  try {
    g_dir.thr = std::thread(scanner, std::string(store_path), std::string(chain_path), g_dir.wall_clock);
  } catch (...) {
    return 0;
  }
  g_dir.running = true;
  return 1;
}

void dirscan_stop(void) {
  std::lock_guard<std::mutex> l(g_dir.life);
  if (!g_dir.running) return;
  g_dir.stop = 1;
  // Waits until the scanner notices stop, which it checks between passes, so a rebuild under way
  // is finished first.
  if (g_dir.thr.joinable()) g_dir.thr.join();
  g_dir.running = false;
}

// Does not wait for the rebuild. Several kicks before the next pass lead to a single one.
void dirscan_kick(void) { g_dir.kick = 1; }

// Copies at most max_rows rows in sorted order and returns their number. With max_rows at 0 only
// the times are filled in; built_at is 0 until the first build after a start.
int dirscan_snapshot(dir_row *rows_out, int max_rows, int64_t *built_at, int64_t *build_ms) {
  std::lock_guard<std::mutex> l(g_dir.mu);
  int n = std::min(max_rows, (int)g_dir.rows.size());
  if (n > 0) memcpy(rows_out, g_dir.rows.data(), sizeof(dir_row) * (size_t)n);
  if (built_at) *built_at = g_dir.built_at;
  if (build_ms) *build_ms = g_dir.build_ms;
  return n < 0 ? 0 : n;
}
