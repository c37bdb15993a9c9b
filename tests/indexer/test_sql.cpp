/* The shared database opener: schema and migrations applied once, a
** migration that fails for any reason but "duplicate column" failing the
** open, and many handles opening one new file at the same moment (threads
** and processes) all succeeding. */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "indexer/db.h"
#include "indexer/serve_store.h"
#include "core/sql.h"
#include "tests/support/fixtures.h"

namespace {

const char SCHEMA[] = "CREATE TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY);";
const char *const MIGRATIONS[] = {"ALTER TABLE t ADD COLUMN b TEXT DEFAULT ''"};

std::string one_text(sqlite3 *db, const char *sql) {
  sql_owned q(db, sql);
  return q.row() ? q.col_text(0) : "";
}

TEST(Sql, OpenAppliesSchemaAndMigrationsOnce) {
  temp_dir t;
  std::string path = t / "a.db";
  for (int round = 0; round < 2; round++) { /* the second open meets "duplicate column" */
    sql_conn c;
    char why[256] = "";
    ASSERT_EQ(c.open(path.c_str(), "test", SCHEMA, MIGRATIONS, 1, 5000, why, sizeof why), 1) << why;
    EXPECT_EQ(one_text(c.db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(one_text(c.db, "SELECT COUNT(*) FROM pragma_table_info('t') WHERE name='b'"), "1");
    EXPECT_TRUE(sqlite3_get_autocommit(c.db)); /* no transaction left open */
  }
}

TEST(Sql, FailedMigrationFailsTheOpen) {
  temp_dir t;
  std::string path = t / "b.db";
  const char *const bad[] = {"ALTER TABLE t ADD COLUMN b TEXT", "ALTER TABLE missing ADD COLUMN c TEXT"};
  sqlite3 *db = reinterpret_cast<sqlite3 *>(1);
  char why[256] = "";
  EXPECT_EQ(sql_open(&db, path.c_str(), "test", SCHEMA, bad, 2, 5000, why, sizeof why), 0);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(std::string(why), "test: " + path + ": no such table: missing");
  /* Nothing of the failed set-up stayed: the schema rolled back with it. */
  sql_conn c;
  ASSERT_EQ(c.open(path.c_str(), "test", nullptr, nullptr, 0, 5000, why, sizeof why), 1) << why;
  EXPECT_EQ(one_text(c.db, "SELECT COUNT(*) FROM sqlite_master WHERE name='t'"), "0");
  sql_conn mem;
  EXPECT_EQ(mem.open(":memory:", "mem", SCHEMA, MIGRATIONS, 1, 100, why, sizeof why), 1) << why;
  EXPECT_EQ(sql_open(&db, (t / "no/dir.db").c_str(), "tag", SCHEMA, nullptr, 0, 100, why, sizeof why), 0);
  EXPECT_EQ(std::string(why), "tag: " + t / "no/dir.db" + ": unable to open database file");
}

/* Opens the index database and the header store of a fresh file pair. */
bool open_both(const std::string &dir) {
  idx_db *d = idx_db_open((dir + "/index.db").c_str());
  serve_store *s = serve_store_open((dir + "/serve-lum.db").c_str());
  bool ok = d && s;
  serve_store_close(s);
  idx_db_close(d);
  return ok;
}

/* Sixteen threads released together onto new files, round after round. */
TEST(Sql, ManyThreadsOpenOneNewFileAtOnce) {
  temp_dir t;
  const int THREADS = 16, ROUNDS = 40;
  for (int round = 0; round < ROUNDS; round++) {
    std::string dir = t / std::string("r").append(std::to_string(round));
    std::filesystem::create_directories(dir);
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<int> failures{0};
    std::vector<std::thread> th;
    for (int i = 0; i < THREADS; i++)
      th.emplace_back([&] {
        {
          std::unique_lock<std::mutex> hold(m);
          cv.wait(hold, [&] { return go; });
        }
        if (!open_both(dir)) failures++;
      });
    {
      std::lock_guard<std::mutex> hold(m);
      go = true;
    }
    cv.notify_all();
    for (std::thread &x : th) x.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
  }
}

/* Eight processes released together by closing one pipe. */
TEST(Sql, ManyProcessesOpenOneNewFileAtOnce) {
  temp_dir t;
  const int PROCS = 8, ROUNDS = 24;
  for (int round = 0; round < ROUNDS; round++) {
    std::string dir = t / std::string("p").append(std::to_string(round));
    std::filesystem::create_directories(dir);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < PROCS; i++) {
      pid_t pid = fork();
      if (pid == 0) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) > 0) {
        }
        _exit(open_both(dir) ? 0 : 1);
      }
      ASSERT_GT(pid, 0);
      kids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]); /* every child sees end of file at once */
    int failed = 0;
    for (pid_t k : kids) {
      int st = 0;
      waitpid(k, &st, 0);
      failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_EQ(failed, 0) << "round " << round;
  }
}

}  // namespace
