/*
** Chain and test views. The chain view never writes the index database: it
** opens it read-only, so a missing file stays missing. A test view is read
** again when its file changes, so a test can move its chain (a transfer, a
** new tip written as a "tip N" line) under running nodes.
*/
#include "dns/sp/view.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "dns/sp/wire.h"
#include "core/bytes.h"
#include "core/reason.h"
#include "core/sql.h"

// Answers an oracle's questions about a chain (owner, tip, start of tenure, block hash) from one
// of two sources behind one handle: an SQLite database queried on demand, or a small text file
// parsed into memory. A handle without a database is the file kind, and the readers branch on
// that. In the file case, asking for the tip or for an owner first reloads a changed file. The
// oracle only borrows the handle, so the view must stay open for as long as the oracle is used.
struct sp_view_entry {
  char name[33];
  uint8_t owner[20];
  int64_t since = -1; /* test view: the tenure's first block, -1 unknown */
};

struct sp_view {
  sqlite3 *db = nullptr; /* chain view */
  int has_epochs = 0;
  int64_t tip = 0;       /* test view */
  std::vector<sp_view_entry> entries;
  /* test view: "fork N TAG" lines in file order; each replaced the blocks
  ** from N up, so the last one at or below a height names its block */
  std::vector<std::pair<int64_t, std::string>> forks;
  std::string path; /* test view: its file, and what was read of it */
  // fixed_tip is the tip given at open, used when the file has no tip line. mtime_ns and size
  // identify the content last read, and checked_ms is steady-clock time.
  int64_t fixed_tip = 0, mtime_ns = 0, size = -1, checked_ms = 0;
};

namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/* Reads the test view's file: "name owner-hex" pairs, "tip N",
** "since:name N" (the block that began the owner's tenure; after the
** name's pair) and "fork N TAG" (a reorganisation: every block from N up
** is another one, named by the tag). */
int test_view_read(sp_view *v) {
  FILE *f = fopen(v->path.c_str(), "r");
  if (!f) return 0;
  struct stat sb;
  if (fstat(fileno(f), &sb) == 0) {
    v->mtime_ns = (int64_t)sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
    v->size = (int64_t)sb.st_size;
  }
  v->entries.clear();
  v->forks.clear();
  v->tip = v->fixed_tip;
  char name[64], hex[64];
  while (fscanf(f, "%63s %63s", name, hex) == 2) {
    sp_view_entry e{};
    size_t n = strlen(name), got = 0;
    if (!strcmp(name, "tip")) {
      char *end;
      long long t = strtoll(hex, &end, 10);
      if (!*end && t >= 0) v->tip = t;
      continue;
    }
    if (!strcmp(name, "fork")) {
      char tag[64], *end;
      long long h = strtoll(hex, &end, 10);
      if (fscanf(f, "%63s", tag) != 1) break;
      if (!*end && h >= 0) v->forks.emplace_back((int64_t)h, tag);
      continue;
    }
    if (!strncmp(name, "since:", 6)) {
      char *end;
      long long h = strtoll(hex, &end, 10);
      for (sp_view_entry &x : v->entries)
        if (!*end && h >= 0 && !strcmp(x.name, name + 6)) x.since = h;
      continue;
    }
    if (!sp_name_valid(name, n) || strlen(hex) != 40) continue;
    if (!idx_hex_to_bytes(hex, e.owner, 20, &got) || got != 20) continue;
    memcpy(e.name, name, n + 1);
    v->entries.push_back(e);
  }
  fclose(f);
  return 1;
}

/* A changed file is read again; looked at no more than every 100 ms. */
void test_view_refresh(sp_view *v) {
  int64_t now = steady_ms();
  if (now - v->checked_ms < 100) return;
  // Set before the stat, so a missing file is also tried at most once per interval; until it
  // returns, the last read stays in force.
  v->checked_ms = now;
  struct stat sb;
  if (stat(v->path.c_str(), &sb) != 0) return;
  int64_t m = (int64_t)sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
  if (m != v->mtime_ns || (int64_t)sb.st_size != v->size) test_view_read(v);
}

}  // namespace

sp_view *sp_view_open_chain(const char *path) {
  char why[256];
  sqlite3 *db = nullptr;
  if (!sql_open_readonly(&db, path, "view", SP_BUSY_MS, why, sizeof why)) {
    fprintf(stderr, "%s\n", why);
    return nullptr;
  }
  sp_view *v = new sp_view();
  v->db = db;
  sql_owned q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='epochs'");
  v->has_epochs = q.row();
  return v;
}

sp_view *sp_view_open_test(const char *path, int64_t tip) {
  sp_view *v = new sp_view();
  v->db = nullptr;
  v->tip = tip;
  v->path = path ? path : "";
  v->fixed_tip = tip;
  if (!test_view_read(v)) {
    fprintf(stderr, "view: cannot open %s\n", path);
    delete v;
    return nullptr;
  }
  v->checked_ms = steady_ms();
  return v;
}

void sp_view_close(sp_view *v) {
  if (!v) return;
  sqlite3_close(v->db);
  delete v;
}

// *found tells a stored 0 from a missing or NULL value, as both return 0.
static int64_t meta_i64(sqlite3 *db, const char *key, int *found) {
  sql_owned q(db, "SELECT v FROM meta WHERE k=?");
  q.text(1, key);
  *found = q.row() && !q.col_null(0);
  return *found ? strtoll(q.col_text(0), nullptr, 10) : 0;
}

int64_t sp_view_tip(sp_view *v) {
  if (!v) return 0;
  if (!v->db) {
    test_view_refresh(v);
    return v->tip;
  }
  int found;
  // The second key is asked only when the first is missing or 0.
  for (const char *k : {"proj_height", "height"}) {
    int64_t h = meta_i64(v->db, k, &found);
    if (h != 0) return h;
  }
  return 0;
}

static int owner_blob(sql_stmt &q, int col, uint8_t out20[20]) {
  size_t n;
  const uint8_t *o = q.col_blob(col, &n);
  if (!o || n != 20) return 0;
  memcpy(out20, o, 20);
  return 1;
}

int sp_view_owner_of(sp_view *v, const char *name, size_t len, int64_t height, uint8_t out20[20]) {
  if (!v || !name || !sp_name_valid(name, len)) return 0;
  if (!v->db) {
    test_view_refresh(v);
    for (const sp_view_entry &e : v->entries)
      if (strlen(e.name) == len && memcmp(e.name, name, len) == 0) return memcpy(out20, e.owner, 20), 1;
    return 0;
  }
  if (v->has_epochs) {
    // The latest start at or below the height wins: with starts at 100 and 250, height 249 gives
    // the owner from 100 and height 250 the one from 250.
    sql_owned q(v->db, "SELECT owner FROM epochs WHERE name=? AND start_height<=? ORDER BY start_height DESC LIMIT 1");
    q.text(1, name, (int)len).i64(2, height);
    if (q.row()) return owner_blob(q, 0, out20);
    int found;
    // No start was early enough. With epochs_from 500 and a first start at 700, height 600 is
    // inside the recorded range, so the name had no owner. Height 400 lies before that range, and
    // a name without epochs gives a NULL minimum; both fall through to the names table.
    int64_t from = meta_i64(v->db, "epochs_from", &found);
    if (found && from >= 0 && from <= height) {
      sql_owned m(v->db, "SELECT MIN(start_height) FROM epochs WHERE name=?");
      m.text(1, name, (int)len);
      /* History is recorded for this name, and none of it began by then. */
      if (m.row() && !m.col_null(0) && m.col_i64(0) != from) return 0;
    }
  }
  sql_owned q(v->db, "SELECT owner FROM names WHERE name=?");
  q.text(1, name, (int)len);
  return q.row() && owner_blob(q, 0, out20);
}

int64_t sp_view_since(sp_view *v, const char *name) {
  if (!v || !name || !sp_name_valid(name, strlen(name))) return -1;
  // Must come before the walk over entries, since it is also what reloads a changed test file. A
  // start above the tip counts as unknown.
  int64_t tip = sp_view_tip(v);
  if (!v->db) {
    for (const sp_view_entry &e : v->entries)
      if (!strcmp(e.name, name)) return e.since <= tip ? e.since : -1;
    return -1;
  }
  if (!v->has_epochs) return -1;
  sql_owned q(v->db, "SELECT start_height,owner FROM epochs WHERE name=? AND start_height<=? ORDER BY start_height DESC LIMIT 1");
  q.text(1, name).i64(2, tip);
  uint8_t owner[20];
  return q.row() && owner_blob(q, 1, owner) ? q.col_i64(0) : -1;
}

int sp_view_owner_now(sp_view *v, const char *name, uint8_t out20[20]) {
  return name && sp_view_owner_of(v, name, strlen(name), sp_view_tip(v), out20);
}

int sp_view_addr_owns_name(sp_view *v, const uint8_t owner20[20]) {
  if (!v || !owner20) return 0;
  if (!v->db) {
    for (const sp_view_entry &e : v->entries)
      if (memcmp(e.owner, owner20, 20) == 0) return 1;
    return 0;
  }
  sql_owned q(v->db, "SELECT 1 FROM names WHERE owner=? LIMIT 1");
  q.blob(1, owner20, 20);
  return q.row();
}

void sp_view_test_hash(int64_t height, uint8_t out32[32]) {
  uint8_t b[8] = {0x74, 0x73, 0x74, 0x00};
  // The height fills the last four bytes, low byte first: 258 becomes 02 01 00 00. Only its low 32
  // bits count.
  sp_wle32(b + 4, (uint32_t)height);
  sp_sha256(b, 8, out32);
}

/* A test view's block hash: the plain one below every fork; from a fork up,
** SHA-256("tst\0" || le32 height || tag) of the last fork that covers it. */
static void view_test_hash(const sp_view *v, int64_t height, uint8_t out32[32]) {
  const std::string *tag = nullptr;
  for (const auto &f : v->forks)
    if (f.first <= height) tag = &f.second;
  if (!tag) return sp_view_test_hash(height, out32);
  std::vector<uint8_t> b = {0x74, 0x73, 0x74, 0x00, 0, 0, 0, 0};
  sp_wle32(b.data() + 4, (uint32_t)height);
  b.insert(b.end(), tag->begin(), tag->end());
  sp_sha256(b.data(), b.size(), out32);
}

static int view_owner(void *ctx, const char *name, uint8_t out20[20]) {
  return sp_view_owner_now((sp_view *)ctx, name, out20);
}

static int64_t view_tip(void *ctx) { return sp_view_tip((sp_view *)ctx); }

static int64_t view_since(void *ctx, const char *name) { return sp_view_since((sp_view *)ctx, name); }

static int view_header(void *ctx, int64_t height, uint8_t out32[32]) {
  sp_view *v = (sp_view *)ctx;
  if (height > sp_view_tip(v)) return 0;
  if (!v->db) return view_test_hash(v, height, out32), 1;
  sql_owned q(v->db, "SELECT hash FROM blocks WHERE height=?");
  q.i64(1, height);
  size_t n;
  if (!q.row()) return -1;
  const uint8_t *h = q.col_blob(0, &n);
  if (!h || n != 32) return -1;
  memcpy(out32, h, 32);
  return 1;
}

// The initialiser is positional and must follow the field order of sp_oracle; header comes before
// tip.
void sp_view_oracle(sp_view *v, sp_oracle *out) { *out = sp_oracle{v, view_owner, view_header, view_tip, view_since}; }
