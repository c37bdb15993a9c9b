/* Five `lumanet-web --console` nodes in a line on loopback, taken through
** what a real network does to them: a reorganisation of their chain (the
** test view's "fork" lines) that removes a block a record was anchored on
** and mines the name's claim two blocks earlier (a lower floor), a wall
** clock stepped back an hour on two nodes while they run (libfaketime),
** and a node killed with SIGKILL at a point chosen by what it holds, the
** chain reorganised again while it is down, and restarted. After each step
** every node must hold the same zone and answer the same records: the
** records each node's store lists and `dig` on each node's resolver, not
** only the digests. Runs inside a private Secret Service. */
#include <gtest/gtest.h>

#include "tests/dns/zp_net.h"
#include "tests/support/need.h"

namespace {

const char FAKETIME_LIB[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

/* The "record ..." lines of a node's store, in key order. */
std::vector<std::string> records(zp_net &net, int i) {
  std::vector<std::string> out;
  std::string show = net.zone(i, "show shop").out;
  size_t p = 0;
  while ((p = show.find("record ", p)) != std::string::npos) {
    size_t e = show.find('\n', p);
    out.push_back(show.substr(p + 7, e - p - 7));
    p = e;
  }
  return out;
}

std::string lines(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &l : v) s += l + "\n";
  return s;
}

struct expect {
  const char *query;
  const char *answer; /* dig +short, or "NXDOMAIN" */
};

/* Every running node holds exactly `want` (its store's record lines) and
** answers the queries as told. */
void check_all(zp_net &net, const std::vector<std::string> &want, const std::vector<expect> &answers,
               const char *step) {
  SCOPED_TRACE(step);
  for (size_t i = 0; i < net.nodes.size(); i++) {
    if (!net.nodes[i].up()) continue;
    /* a step's news takes a tick or two to reach each node: the digests
    ** may agree on what was held before it */
    EXPECT_TRUE(eventually([&] { return lines(records(net, (int)i)) == lines(want); }, 20000))
        << "node " << i << " holds\n" << lines(records(net, (int)i)) << "wants\n" << lines(want) << net.report((int)i);
    for (const expect &a : answers) {
      bool nx = std::string(a.answer) == "NXDOMAIN";
      EXPECT_TRUE(eventually(
          [&] {
            return nx ? net.dig_status((int)i, a.query) == "NXDOMAIN" : net.dig((int)i, a.query) == a.answer;
          },
          10000))
          << "node " << i << " " << a.query << ": " << net.dig((int)i, a.query);
    }
  }
  std::string seen;
  EXPECT_TRUE(net.converged(20000, &seen)) << seen;
}

TEST(ZoneConverge, ReorganisationClockStepAndKilledNode) {
  NEED_REAL_PART(access(FAKETIME_LIB, R_OK) == 0, "libfaketime is missing (package faketime)");
  zp_net net(5);
  ASSERT_EQ(net.h160.size(), 40u) << "wallet init failed";
  const std::string A = net.h160;
  /* nodes 1 and 3 run on a wall clock the test can step */
  std::string asan = env_or("ASAN_OPTIONS", "");
  for (int i : {1, 3}) {
    std::string clock = net.t / ("clock-" + std::to_string(i));
    std::ofstream(clock) << "+0\n";
    net.nodes[(size_t)i].env = {{"LD_PRELOAD", FAKETIME_LIB},
                                {"FAKETIME_TIMESTAMP_FILE", clock},
                                {"FAKETIME_NO_CACHE", "1"},
                                {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}};
  }
  std::string seen;
  auto publish = [&](int i, const std::string &verb, const char *line) {
    run_result r = net.zone(i, verb);
    EXPECT_EQ(r.status, 0) << verb << ": " << r.err << net.report(i);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  };

  /* The claim in block 50 (floor 44). Node 4 starts only after the
  ** reorganisation. */
  net.set_chain(A, 52, 50);
  for (int i = 0; i < 4; i++) net.start(i);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(eventually([&] { return net.status(i, "state") == "mesh"; }, 60000)) << net.report(i);
    int want = i == 0 || i == 3 ? 1 : 2;
    ASSERT_TRUE(eventually([&] { return atoi(net.status(i, "peers").c_str()) >= want; }, 60000)) << net.report(i);
  }
  for (int i : {1, 3}) /* the faked clock is really in the node */
    EXPECT_NE(slurp("/proc/" + std::to_string(net.nodes[(size_t)i].proc->pid) + "/maps").find("libfaketime"),
              std::string::npos);
  publish(0, "add shop 'keep A 300 192.0.2.1'", "published PUT keep A"); /* anchored at 46 */
  ASSERT_TRUE(net.converged(30000, &seen)) << seen;
  check_all(net, {"keep A 300 192.0.2.1"}, {{"keep.shop.luma A", "192.0.2.1\n"}}, "before the reorganisations");

  /* A reorganisation mines the claim two blocks earlier (floor 42); node 4
  ** saw only that chain, and holds a record anchored at 43, below the
  ** floor the others held, signed into its store. */
  const std::string b = "fork 48 b\n", c = "fork 52 c\n";
  net.set_chain(A, 49, 48, b, "pub.txt");
  run_result mid = net.zone(4, "add shop 'mid TXT 300 \"between floors\"'", true, "pub.txt");
  ASSERT_EQ(mid.status, 0) << mid.err;
  net.set_chain(A, 56, 48, b);
  net.start(4);
  ASSERT_TRUE(eventually([&] { return atoi(net.status(4, "peers").c_str()) >= 1; }, 60000)) << net.report(4);
  ASSERT_TRUE(net.converged(40000, &seen)) << seen << net.report(3) << net.report(4);
  check_all(net, {"keep A 300 192.0.2.1", "mid TXT 300 \"between floors\""},
            {{"keep.shop.luma A", "192.0.2.1\n"}, {"mid.shop.luma TXT", "\"between floors\"\n"}},
            "after the claim moved down");

  /* Another takes the block a record was anchored on. */
  net.set_chain(A, 60, 48, b);
  publish(1, "add shop 'gone A 300 192.0.2.2'", "published PUT gone A"); /* at 54 */
  ASSERT_TRUE(net.converged(30000, &seen)) << seen;
  check_all(net, {"gone A 300 192.0.2.2", "keep A 300 192.0.2.1", "mid TXT 300 \"between floors\""},
            {{"gone.shop.luma A", "192.0.2.2\n"}}, "before the block went");
  net.set_chain(A, 61, 48, b + c);
  ASSERT_TRUE(net.converged(40000, &seen)) << seen;
  check_all(net, {"keep A 300 192.0.2.1", "mid TXT 300 \"between floors\""},
            {{"keep.shop.luma A", "192.0.2.1\n"},
             {"gone.shop.luma A", "NXDOMAIN"},
             {"mid.shop.luma TXT", "\"between floors\"\n"}},
            "after the block went");

  /* The wall clock of nodes 1 and 3 goes back an hour while they run; they
  ** publish, and what they publish reaches everyone. */
  for (int i : {1, 3}) {
    std::string clock = net.t / ("clock-" + std::to_string(i));
    std::string tmp = clock + ".tmp";
    std::ofstream(tmp) << "-3600\n";
    rename(tmp.c_str(), clock.c_str());
  }
  net.set_chain(A, 62, 48, b + c);
  publish(3, "add shop 'step A 300 192.0.2.3'", "published PUT step A"); /* at 56 */
  net.set_chain(A, 63, 48, b + c);
  publish(1, "delete shop keep A", "published DEL keep A"); /* at 57 */
  ASSERT_TRUE(net.converged(40000, &seen)) << seen << net.report(1) << net.report(3);
  check_all(net, {"mid TXT 300 \"between floors\"", "step A 300 192.0.2.3"},
            {{"step.shop.luma A", "192.0.2.3\n"}, {"keep.shop.luma A", "NXDOMAIN"}}, "after the clock step");

  /* Node 2 is killed the moment its store holds a new record; the chain
  ** then drops that record's block while the node is down, and the node
  ** comes back with it still in its store. */
  net.set_chain(A, 66, 48, b + c);
  publish(0, "add shop 'late A 300 192.0.2.4'", "published PUT late A"); /* at 60 */
  zp_node &mid_node = net.nodes[2];
  ASSERT_TRUE(eventually(
      [&] {
        std::vector<std::string> r = records(net, 2);
        return std::find(r.begin(), r.end(), "late A 300 192.0.2.4") != r.end();
      },
      30000))
      << net.report(2);
  ASSERT_TRUE(mid_node.proc->kill_now());
  net.set_chain(A, 67, 48, b + c + "fork 58 d\n");
  ASSERT_TRUE(eventually([&] { return net.dig_status(0, "late.shop.luma A") == "NXDOMAIN"; }, 20000));
  net.start(2);
  ASSERT_TRUE(eventually([&] { return atoi(net.status(2, "peers").c_str()) >= 1; }, 60000)) << net.report(2);
  ASSERT_TRUE(net.converged(40000, &seen)) << seen << net.report(2);
  check_all(net, {"mid TXT 300 \"between floors\"", "step A 300 192.0.2.3"},
            {{"late.shop.luma A", "NXDOMAIN"}, {"step.shop.luma A", "192.0.2.3\n"}}, "after the restart");
}

}  // namespace

/* A name that changed hands while the node was closed: its former owner's
** rows leave the store as the node starts, not a day later (a desktop may
** never stay up a day). The store is read offline, beside a node that
** never held the name: both must hold the same empty zone. */
TEST(ZoneConverge, ATransferWhileClosedLeavesTheStoreAtStart) {
  zp_net net(2);
  ASSERT_EQ(net.h160.size(), 40u) << "wallet init failed";
  net.start(0);
  ASSERT_TRUE(eventually([&] { return net.status(0, "state") == "mesh"; }, 60000)) << net.report(0);
  run_result add = net.zone(0, "add shop 'www A 300 192.0.2.1'");
  ASSERT_EQ(add.status, 0) << add.err << net.report(0);
  ASSERT_EQ(lines(records(net, 0)), "www A 300 192.0.2.1\n");
  kill(net.nodes[0].proc->pid, SIGTERM);
  ASSERT_EQ(net.nodes[0].proc->wait(30), 0) << net.report(0);
  const std::string empty = net.digest(1, true);
  ASSERT_EQ(empty.size(), 64u);
  ASSERT_NE(net.digest(0, true), empty);

  net.set_chain(net.h160b, 101); /* the transfer, and one block on */
  net.start(0);
  ASSERT_TRUE(eventually([&] { return net.status(0, "state") == "mesh"; }, 60000)) << net.report(0);
  EXPECT_TRUE(eventually([&] { return net.digest(0, true) == empty; }, 20000))
      << net.zone(0, "show shop", true).out << net.report(0);
}
