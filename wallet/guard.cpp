/*
** The never-lapse guard (see guard.h): its file, its notices, and the pass
** the queue's poller runs over the guarded names.
**
** One mutex guards this file's state. guard_poll is called outside the
** queue's lock and queues through the queue's public pushes, which take
** that lock: the order is always this mutex, then the queue's.
*/
#include "wallet/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/sql.h"
#include "core/win_compat.h"
#include "indexer/coins.h"
#include "indexer/db.h"
#include "names/oracle.h"
#include "names/state.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"
#include "wallet/wallet_parts.h"

namespace {

/* A pass over the names at most this often while the tip stands still. */
const int64_t PASS_EVERY = 60;
/* A renew the guard queued is not queued again for this long: it confirms
** (and takes the lease out of the window) well before, or it failed and
** said why in the queue's status. */
const int64_t RETRY_AFTER = 3600;
/* A warning about one name at most this often. */
const int64_t WARN_EVERY = 86400;
/* The file is never larger than GUARD_CAP lines of GUARD_LINE_MAX bytes. */
const size_t FILE_MAX = 64 * 1024;
const size_t NOTICES_KEPT = 64;

struct file_id {
  int exists;
  ino_t ino;
  off_t size;
  int64_t mtime_s, mtime_ns;
  bool operator==(const file_id &o) const {
    return exists == o.exists && ino == o.ino && size == o.size && mtime_s == o.mtime_s && mtime_ns == o.mtime_ns;
  }
};

struct name_run {
  int64_t queued_at = 0; /* when the guard last queued its renew */
  int64_t warned_at = 0; /* when it last warned about it */
};

struct notice {
  uint64_t seq;
  int warning;
  std::string text;
};

struct guard_state {
  std::mutex mu;
  std::string coin, db, path;
  std::map<std::string, int> names;
  file_id seen = {};
  int dirty = 1;    /* re-read the file at the next look */
  int pass_due = 1; /* the list changed: pass at the next poll */
  int64_t pass_tip = -1, pass_at = 0;
  uint8_t h160[20] = {};
  std::map<std::string, name_run> runs;
  uint8_t runs_key[20] = {}; /* the key the runs are this wallet's for */
  int has_runs_key = 0;
  int64_t rate_tip = -1, rate = 0;
  std::deque<notice> notices;
  uint64_t seq = 0, warning_taken = 0, notice_taken = 0;
};

guard_state g_guard;

/* ---- the file ------------------------------------------------------------------ */

int days_of(const char *p, size_t n, int *days) {
  if (n < 1 || n > 3 || p[0] == '0') return 0;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return 0;
    v = v * 10 + (p[i] - '0');
  }
  if (v < 1 || v > GUARD_DAYS_MAX) return 0;
  *days = v;
  return 1;
}

/* One line, without its newline; 1 with name and days when it is good. */
int line_of(const char *p, size_t n, char name[33], int *days) {
  if (n > GUARD_LINE_MAX) return 0;
  const char *sp = (const char *)memchr(p, ' ', n);
  if (!sp) return 0;
  size_t nl = (size_t)(sp - p);
  if (nl < 1 || nl > 32 || !sm_name_valid(p, nl)) return 0;
  if (!days_of(sp + 1, n - nl - 1, days)) return 0;
  memcpy(name, p, nl);
  name[nl] = 0;
  return 1;
}

file_id identity(const std::string &path) {
  file_id id = {};
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return id;
  id.exists = 1;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_s = (int64_t)st.st_mtim.tv_sec;
  id.mtime_ns = (int64_t)st.st_mtim.tv_nsec;
  return id;
}

/* The file's names into *m (none when it is absent); bad lines are
** skipped, with one line on standard error. 0 when the file is there but
** cannot be read: nothing may then be written over it. */
int read_names(const std::string &path, std::map<std::string, int> *m) {
  m->clear();
  FILE *f = fopen(path.c_str(), "rb");
  if (!f && errno == ENOENT) return 1;
  std::string text(FILE_MAX + 1, '\0');
  size_t n = f ? fread(text.data(), 1, text.size(), f) : 0;
  int failed = !f || ferror(f);
  if (f) fclose(f);
  if (failed) {
    fprintf(stderr, "guard: cannot read %s\n", path.c_str());
    return 0;
  }
  int cut = n > FILE_MAX;
  text.resize(std::min(n, FILE_MAX));
  int bad = 0;
  guard_parse(text.data(), text.size(), [](void *ctx, const char *name, int days) {
    (*(std::map<std::string, int> *)ctx)[name] = days;
  }, m, &bad);
  while (m->size() > GUARD_CAP) {
    m->erase(std::prev(m->end()));
    bad++;
  }
  if (bad || cut)
    fprintf(stderr, "guard: %s: skipped %d malformed line%s%s\n", path.c_str(), bad, bad == 1 ? "" : "s",
            cut ? " and everything past 64 KiB" : "");
  return 1;
}


/* Re-reads the file when it changed (or a change of this process asks);
** 1 when it was read. */
int refresh_locked(guard_state *g) {
  if (g->path.empty()) return 0;
  file_id id = identity(g->path);
  if (!g->dirty && id == g->seen) return 0;
  size_t before = g->names.size();
  /* a file that cannot be read keeps the list last read: a guard must not
  ** stop because of a passing error */
  std::map<std::string, int> m;
  if (read_names(g->path, &m)) g->names.swap(m);
  g->seen = id;
  g->dirty = 0;
  g->pass_due = 1;
  for (auto it = g->runs.begin(); it != g->runs.end();)
    it = g->names.count(it->first) ? std::next(it) : g->runs.erase(it);
  if (id.exists || before) {
    char t[64];
    snprintf(t, sizeof t, "guard: watching %zu name%s", g->names.size(), g->names.size() == 1 ? "" : "s");
    g->notices.push_back({++g->seq, 0, t});
    if (g->notices.size() > NOTICES_KEPT) g->notices.pop_front();
  }
  return 1;
}

/* When the guard last queued each name's renew, kept beside the list so
** that a restart does not send a second renew within the hour: "NAME
** TIME" lines, rewritten whole. */
std::string runs_path(const guard_state *g) { return g->path.substr(0, g->path.size() - 4) + "-runs.txt"; }

void load_runs_locked(guard_state *g) {
  FILE *f = fopen(runs_path(g).c_str(), "rb");
  if (!f) return;
  char line[96], hex[41];
  size_t kn = 0;
  if (!fgets(line, sizeof line, f) || sscanf(line, "key %40s", hex) != 1 ||
      !idx_hex_to_bytes(hex, g->runs_key, 20, &kn) || kn != 20) {
    fclose(f);
    return;
  }
  g->has_runs_key = 1;
  for (int i = 0; i < (int)GUARD_CAP && fgets(line, sizeof line, f); i++) {
    char name[33];
    long long at = 0;
    if (sscanf(line, "%32s %lld", name, &at) == 2 && sm_name_valid(name, strlen(name)) && at > 0)
      g->runs[name].queued_at = at;
  }
  fclose(f);
}

void save_runs_locked(const guard_state *g) {
  char hex[41];
  idx_bytes_to_hex(g->runs_key, 20, hex);
  std::string text = std::string("key ") + hex + "\n";
  for (const auto &r : g->runs)
    if (r.second.queued_at > 0) text += r.first + " " + std::to_string((long long)r.second.queued_at) + "\n";
  if (!ops_write_whole(runs_path(g), text)) fprintf(stderr, "guard: cannot write %s\n", runs_path(g).c_str());
}

void use_locked(guard_state *g, const char *coin, const char *db) {
  if (g->coin == coin && g->db == db) return;
  g->coin = coin;
  g->db = db;
  const char *slash = strrchr(db, '/');
  std::string name = "guard-" + g->coin + ".txt";
  g->path = slash ? std::string(db, (size_t)(slash - db)) + "/" + name : name;
  g->names.clear();
  g->runs.clear();
  g->seen = {};
  g->dirty = 1;
  g->pass_due = 1;
  g->rate_tip = -1;
  g->has_runs_key = 0;
  load_runs_locked(g);
}

void say_locked(guard_state *g, int warning, const char *text) {
  g->notices.push_back({++g->seq, warning, text});
  if (g->notices.size() > NOTICES_KEPT) g->notices.pop_front();
}

/* ---- the pass ------------------------------------------------------------------ */

struct owned_row {
  std::string name;
  int owner_type, st;
  int64_t lease, offer_expiry;
};

/* The days and rent of one renew. A listed or offered name goes to a buyer
** with its lease as it stands: it is renewed only as far as the listing
** can still run (its window and the reorganisation margin the fold keeps),
** never to the cap the seller would pay for and the buyer take; 0 days
** when its lease already outlives the listing. Any other name is topped
** up to the fold's room. */
int64_t renew_days(const owned_row &r, int64_t mtp, int64_t rate, int64_t *rent) {
  *rent = 0;
  if (r.st != SM_LISTED && r.st != SM_OFFERED) return guard_topup(r.lease, mtp, rate, rent);
  int64_t until = r.offer_expiry + SM_REORG_BUFFER;
  if (r.lease >= until) return 0;
  uint64_t need = (uint64_t)((until - r.lease + SM_DAY - 1) / SM_DAY), room = sm_lease_room(r.lease, mtp);
  uint64_t pay = sm_rent_within(need, room, rate);
  if (pay == 0) return 0;
  *rent = pay > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)pay;
  return (int64_t)std::min<uint64_t>(sm_days_bought(pay, rate), room);
}

struct candidate {
  const owned_row *row;
  int pos; /* its bit in a selective renew's bitmap */
  int64_t left;
};


/* The rent rate the next block folds with, read once per tip (it reads
** about a week of stored blocks). */
int64_t rate_at(guard_state *g, idx_db *d, int64_t tip) {
  if (g->rate_tip == tip) return g->rate;
  const idx_coin *c = idx_coin_find(g->coin.c_str());
  rent_oracle_ptr o(oracle_new());
  oracle_set_subsidy(o.get(), (uint64_t)idx_db_get_subsidy(d, c ? c->subsidy : (int64_t)ORACLE_DEFAULT_SUBSIDY));
  idx_db_oracle_warm_for(d, o.get(), tip + 1);
  int64_t now = 0, rate = 0;
  oracle_for_height(o.get(), tip + 1, &now, &rate);
  g->rate_tip = tip;
  g->rate = std::max<int64_t>(rate, 1);
  return g->rate;
}

void lapse_date(int64_t t, char out[16]) {
  time_t tt = (time_t)t;
  struct tm tm;
  if (!gmtime_r(&tt, &tm) || !strftime(out, 16, "%Y-%m-%d", &tm)) snprintf(out, 16, "?");
}

void warn_locked(guard_state *g, name_run *r, int64_t now, const char *text) {
  if (r->warned_at && now - r->warned_at < WARN_EVERY) return;
  r->warned_at = now;
  say_locked(g, 1, text);
  fprintf(stderr, "%s\n", text);
}

/* One pass: every guarded name inside its window is renewed or warned about. */
void pass_locked(guard_state *g, idx_db *d, int64_t fee, int64_t now) {
  if (ops_gate()[0]) return; /* no key, or the queue is full: the next pass tries */
  int64_t tip = -1;
  uint8_t hash[32];
  int64_t mtp = db_mtp(d);
  if (!idx_db_load_sync(d, &tip, hash) || mtp <= 0) return;
  std::vector<owned_row> rows;
  {
    sql_owned q(d->db, "SELECT name,owner_type,lease_expiry,st,offer_expiry FROM names WHERE owner=? ORDER BY name");
    q.blob(1, g->h160, 20);
    while (q.row())
      rows.push_back({q.col_text(0), (int)q.col_i64(1), (int)q.col_i64(3), q.col_i64(2), q.col_i64(4)});
  }
  std::vector<candidate> due;
  for (size_t i = 0; i < rows.size(); i++) {
    const owned_row &r = rows[i];
    auto it = g->names.find(r.name);
    if (it == g->names.end()) continue;
    /* another kind of owner, a buyer's reservation or a lapsed lease: not
    ** a renew this wallet may send */
    if (r.owner_type != 0 || r.st == SM_RESERVED || r.lease <= mtp) continue;
    int64_t left = (r.lease - mtp) / SM_DAY;
    if (left > it->second || left >= GUARD_DAYS_MAX) continue;
    due.push_back({&r, (int)i, left});
  }
  if (due.empty()) return;
  /* the soonest to lapse first: a short balance goes where it matters most */
  std::sort(due.begin(), due.end(), [](const candidate &a, const candidate &b) {
    return a.row->lease < b.row->lease || (a.row->lease == b.row->lease && a.row->name < b.row->name);
  });
  int64_t rate = 0; /* read when a renew or a warning needs it */
  int64_t have = 0;
  if (!idx_db_utxos_spendable_sum(d, g->h160, tip, &have)) return;
  have += ops_balance_delta();
  fee = std::max<int64_t>(fee, SWL_FEE_FLOOR);
  int reach = ops_reach_renew();
  for (const candidate &c : due) {
    const char *name = c.row->name.c_str();
    name_run &run = g->runs[c.row->name];
    if (ops_pending_buckets(name)) continue; /* queued, running, in flight or parked */
    if (run.queued_at && now - run.queued_at < RETRY_AFTER) continue;
    char date[16], text[GUARD_TEXT_CAP];
    lapse_date(c.row->lease, date);
    if (c.pos >= reach) {
      snprintf(text, sizeof text,
               "guard: cannot renew %s \xe2\x80\x94 past the %d names one renew reaches; it lapses on %s", name, reach,
               date);
      warn_locked(g, &run, now, text);
      continue;
    }
    if (!rate) rate = rate_at(g, d, tip);
    int64_t rent = 0, add = renew_days(*c.row, mtp, rate, &rent);
    if (add <= 0) continue; /* at the cap, no rent buys a day within its room yet, or its listing needs none */
    /* what the renew spends, and what it must leave behind as change (as
    ** the coin choice asks of every transaction with a change buffer) */
    int64_t spend = rent + fee, need = spend + SWL_CHANGE_BUFFER;
    if (have < need) {
      char shortfall[40];
      swl_amt_text(need - std::max<int64_t>(have, 0), shortfall, sizeof shortfall);
      snprintf(text, sizeof text, "guard: cannot renew %s \xe2\x80\x94 short %s; it lapses on %s", name, shortfall,
               date);
      warn_locked(g, &run, now, text);
      continue;
    }
    char one[1][33];
    snprintf(one[0], sizeof one[0], "%s", name);
    if (!ops_renew_sel(one, 1, rent)) return; /* the gate closed meanwhile */
    have -= spend;
    run.queued_at = now;
    run.warned_at = 0;
    char rent_s[40];
    swl_amt_text(rent, rent_s, sizeof rent_s);
    snprintf(text, sizeof text, "guard: renewing %s \xe2\x80\x94 %lld day%s left; adds %lld days for %s", name,
             (long long)c.left, c.left == 1 ? "" : "s", (long long)add, rent_s);
    say_locked(g, 0, text);
  }
}

}  // namespace

/* ---- public ---------------------------------------------------------------------- */

int guard_days_arg(const char *text, int *days) { return text && days_of(text, strlen(text), days); }

int guard_parse(const char *text, size_t len, guard_line_cb cb, void *ctx, int *bad) {
  int n = 0, b = 0;
  for (size_t at = 0; at < len;) {
    const char *nl = (const char *)memchr(text + at, '\n', len - at);
    size_t end = nl ? (size_t)(nl - text) : len;
    char name[33];
    int days = 0;
    if (end > at) {
      if (line_of(text + at, end - at, name, &days)) {
        cb(ctx, name, days);
        n++;
      } else {
        b++;
      }
    }
    at = end + 1;
  }
  if (bad) *bad = b;
  return n;
}

int64_t guard_topup(int64_t lease_expiry, int64_t now, int64_t rate, int64_t *rent) {
  /* the days the fold grants, not 365 less whole days left: a day bought
  ** past its room would only be kept */
  uint64_t room = sm_lease_room(lease_expiry, now);
  uint64_t r = sm_rent_within(room, room, rate);
  *rent = r > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)r;
  return (int64_t)std::min<uint64_t>(sm_days_bought((uint64_t)*rent, rate), room);
}

void guard_use(const char *coin, const char *db_path) {
  std::lock_guard<std::mutex> lk(g_guard.mu);
  use_locked(&g_guard, coin, db_path);
}

int guard_set(const char *name, int days, char *why, size_t cap) {
  if (!name || strlen(name) > 32 || !sm_name_valid(name, strlen(name))) {
    snprintf(why, cap, "names are a-z 0-9 - and at most 32 bytes");
    return 0;
  }
  if (days < 0 || days > GUARD_DAYS_MAX) {
    snprintf(why, cap, "the guard's window is 1 to %d days", (int)GUARD_DAYS_MAX);
    return 0;
  }
  guard_state *g = &g_guard;
  std::lock_guard<std::mutex> lk(g->mu);
  if (g->path.empty()) {
    snprintf(why, cap, "no data folder chosen for the guard");
    return 0;
  }
  /* Another process (the desktop program, a second lumanet-wallet) may
  ** change the file at the same moment: the read and the write happen
  ** under its lock, so neither change is lost. */
  int fd = dnet_lock_open((g->path + ".lock").c_str());
  if (fd < 0 || dnet_flock(fd, DNET_LOCK_EX) != 0) {
    dnet_lock_close(fd);
    snprintf(why, cap, "cannot lock %s.lock", g->path.c_str());
    return 0;
  }
  std::map<std::string, int> m;
  int ok = read_names(g->path, &m);
  auto it = m.find(name);
  if (!ok) {
    snprintf(why, cap, "cannot read %s", g->path.c_str());
  } else if (days == 0 && it != m.end()) {
    m.erase(it);
  } else if (days > 0 && it == m.end() && m.size() >= GUARD_CAP) {
    snprintf(why, cap, "at most %d names can be guarded", (int)GUARD_CAP);
    ok = 0;
  } else if (days > 0) {
    m[name] = days;
  }
  if (ok) {
    std::string text;
    for (const auto &e : m) text += e.first + " " + std::to_string(e.second) + "\n";
    if (!ops_write_whole(g->path, text)) {
      snprintf(why, cap, "cannot write %s", g->path.c_str());
      ok = 0;
    }
  }
  dnet_lock_close(fd);
  if (ok && days == 0) g->runs.erase(name);
  g->dirty = 1;
  return ok;
}

int guard_list(guard_entry *out, int cap) {
  std::lock_guard<std::mutex> lk(g_guard.mu);
  refresh_locked(&g_guard);
  int n = 0;
  for (const auto &e : g_guard.names) {
    if (n < cap) {
      snprintf(out[n].name, sizeof out[n].name, "%s", e.first.c_str());
      out[n].days = e.second;
    }
    n++;
  }
  return n;
}

int guard_days(const char *name) {
  std::lock_guard<std::mutex> lk(g_guard.mu);
  /* asked for every row of a screen: the poller notices other processes'
  ** changes on its ticks, this only what this process changed */
  if (g_guard.dirty) refresh_locked(&g_guard);
  auto it = g_guard.names.find(name ? name : "");
  return it == g_guard.names.end() ? 0 : it->second;
}

int guard_warning(char *buf, size_t cap) {
  std::lock_guard<std::mutex> lk(g_guard.mu);
  for (auto it = g_guard.notices.rbegin(); it != g_guard.notices.rend(); ++it) {
    if (it->seq <= g_guard.warning_taken) break;
    if (!it->warning) continue;
    g_guard.warning_taken = it->seq;
    snprintf(buf, cap, "%s", it->text.c_str());
    return 1;
  }
  return 0;
}

int guard_notice(char *buf, size_t cap) {
  std::lock_guard<std::mutex> lk(g_guard.mu);
  for (const notice &n : g_guard.notices) {
    if (n.seq <= g_guard.notice_taken) continue;
    g_guard.notice_taken = n.seq;
    snprintf(buf, cap, "%s", n.text.c_str());
    return 1;
  }
  return 0;
}

void guard_poll(const char *coin, const char *db_path, idx_db *d, const uint8_t h160[20], int64_t fee, int64_t tip,
                int64_t now) {
  guard_state *g = &g_guard;
  std::lock_guard<std::mutex> lk(g->mu);
  use_locked(g, coin, db_path);
  if (memcmp(g->h160, h160, 20) != 0) {
    memcpy(g->h160, h160, 20);
    g->pass_due = 1;
  }
  if (!g->has_runs_key || memcmp(g->runs_key, h160, 20) != 0) {
    g->runs.clear(); /* another wallet: nothing it queued is this one's */
    memcpy(g->runs_key, h160, 20);
    g->has_runs_key = 1;
  }
  refresh_locked(g);
  if (g->names.empty()) return;
  if (!g->pass_due && tip == g->pass_tip && now - g->pass_at < PASS_EVERY && now >= g->pass_at) return;
  g->pass_due = 0;
  g->pass_tip = tip;
  g->pass_at = now;
  std::map<std::string, int64_t> before;
  for (const auto &r : g->runs) before[r.first] = r.second.queued_at;
  pass_locked(g, d, fee, now);
  for (const auto &r : g->runs)
    if (r.second.queued_at && (!before.count(r.first) || before[r.first] != r.second.queued_at)) {
      save_runs_locked(g);
      break;
    }
}
