/*
** The index database as the wallet reads it: one connection per thread,
** kept between operations, and inside one operation a single snapshot.
**
** Nothing here writes. A build reads the name rows, the commitments and the
** unspent outputs several times; they must agree with each other even
** while the node commits blocks, and opening the file (schema checks and
** migrations) costs more than all of those reads.
*/
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "core/sql.h"
#include "indexer/coins.h"
#include "names/oracle.h"
#include "wallet/wallet_parts.h"

namespace {

/*
** The index database, opened once per thread and kept between operations:
** opening it (schema checks and migrations) costs more than everything one
** build reads, and a build reads it several times. Each use checks that the
** path still names the same file (device, inode and change time: a new file
** may get a freed inode number), so a database replaced under the same path
** is opened afresh. Nothing here writes, and no statement outlives its
** call, so the kept connection always reads the newest committed state.
*/
struct cached_db {
  std::string path;
  struct stat id = {};
  idx_db *d = nullptr;
  ~cached_db() {
    if (d) idx_db_close(d);
  }
};
thread_local cached_db g_db;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/*
** Within one operation the file is checked once, and every check and the
** coin selection read one snapshot (a single read transaction): the name
** rows, the commitment and the unspent outputs agree with each other even
** while the node commits blocks. The snapshot ends before the broadcast,
** which may wait on the network for seconds.
*/
enum { OP_NONE = 0, OP_READING = 1, OP_SENDING = 2 };
thread_local int g_db_op = OP_NONE, g_db_checked = 0, g_db_snap = 0;

}  // namespace

void swl_db_end_snapshot(void) {
  if (g_db_snap && g_db.d) sqlite3_exec(g_db.d->db, "COMMIT", nullptr, nullptr, nullptr);
  g_db_snap = 0;
  if (g_db_op == OP_READING) g_db_op = OP_SENDING;
}

swl_db_scope::swl_db_scope() { g_db_op = OP_READING, g_db_checked = 0, g_db_snap = 0; }
swl_db_scope::~swl_db_scope() {
  swl_db_end_snapshot();
  g_db_op = OP_NONE, g_db_checked = 0;
}

namespace {

idx_db *open_checked(const char *path) {
  struct stat st;
  if (g_db.d && g_db.path == path && g_db_op != OP_NONE && g_db_checked) return g_db.d;
  g_db_checked = g_db_op != OP_NONE;
  if (g_db.d && g_db.path == path && stat(path, &st) == 0 && same_file(st, g_db.id)) return g_db.d;
  if (g_db.d) idx_db_close(g_db.d);
  g_db_snap = 0;
  g_db.d = idx_db_open(path);
  g_db.path = path;
  memset(&g_db.id, 0, sizeof g_db.id);
  if (g_db.d && stat(path, &st) == 0) g_db.id = st;
  return g_db.d;
}

}  // namespace

idx_db *swl_db(const char *path) {
  idx_db *d = open_checked(path);
  if (d && g_db_op == OP_READING && !g_db_snap && sqlite3_exec(d->db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK)
    g_db_snap = 1;
  return d;
}

int swl_outpoint_value(idx_db *d, const swl_ctx *w, const swl_outpoint *o, int64_t *v) {
  int found = 0;
  {
    sql_owned q(d->db, "SELECT value FROM utxos WHERE txid=? AND vout=? AND h160=? AND spent_height IS NULL");
    q.blob(1, o->txid, 32).i64(2, o->vout).blob(3, w->h160, 20);
    if (q.row()) {
      *v = q.col_i64(0);
      found = 1;
    }
  }
  return found;
}

/* The row lookup every market and name check starts with. */
int swl_row_lookup(const swl_req *req, const char *name, idx_name_row *row, swl_out *out) {
  idx_db *d = swl_db(req->db_path);
  if (!d) {
    fprintf(stderr, "cannot open db %s\n", req->db_path);
  } else if (idx_db_name_row(d, name, row)) {
    return 1;
  } else {
    fprintf(stderr, "'%s' not in the names projection (unowned, or re-run `lumanet-indexer sync`)\n", name);
  }
  swl_fail(out, "'%s' is not in the names projection \xe2\x80\x94 sync first", name);
  return 0;
}

int swl_owner_checks(const swl_ctx *w, const idx_name_row *row, const char *name, int strict, swl_out *out) {
  if (row->owner_type != 0 || memcmp(row->owner, w->h160, 20) != 0) {
    swl_fail(out, "this wallet does not own '%s'", name);
    return 0;
  }
  if (strict && row->st != SM_OWNED) {
    swl_fail(out, "'%s' is movement-locked \xe2\x80\x94 only renew works right now", name);
    return 0;
  }
  return 1;
}

int64_t db_mtp(idx_db *d) {
  std::vector<int64_t> t;
  {
    sql_owned q(d->db, "SELECT time FROM blocks ORDER BY height DESC LIMIT 11");
    while (q.row()) t.push_back(q.col_i64(0));
  }
  if (t.empty()) return 0;
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int64_t db_tip_mtp(const char *db_path) {
  struct stat st;
  if (stat(db_path, &st) != 0) return 0; /* never creates a database */
  idx_db *d = swl_db(db_path);
  return d ? db_mtp(d) : 0;
}


int64_t swl_next_rate(idx_db *d, const char *coin, int64_t tip) {
  const idx_coin *c = idx_coin_find(coin);
  rent_oracle_ptr o(oracle_new());
  oracle_set_subsidy(o.get(), (uint64_t)idx_db_get_subsidy(d, c ? c->subsidy : (int64_t)ORACLE_DEFAULT_SUBSIDY));
  idx_db_oracle_warm_for(d, o.get(), tip + 1);
  int64_t now = 0, rate = 0;
  oracle_for_height(o.get(), tip + 1, &now, &rate);
  return rate;
}
