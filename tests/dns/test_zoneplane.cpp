/* The zone plane as a loopback network runs it: five `lumanet-web
** --console` processes, each on a loopback address of its own, linked in a
** line by their serve loops (node i dials node i-1), so gossip crosses four
** hops to reach the far end. Publishes, wipes and a transfer on the chain
** are handed to one node by `lumanet-zone` and checked on every node's
** store (its zone digest) and resolver (`dig`). Runs inside a private Secret
** Service (nodes sign with the wallet's key). Every wait is bounded. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/dns/zp_net.h"

namespace {

TEST(ZonePlane, GossipAcrossALineOfFiveNodes) {
  zp_net net(5);
  ASSERT_EQ(net.h160.size(), 40u) << "wallet init failed";
  ASSERT_EQ(net.h160b.size(), 40u) << "second wallet init failed";
  ASSERT_NE(net.h160, net.h160b);
  const int last = 4;

  /* Conflicting histories, written apart before the nodes start: two nodes
  ** hold different records for the same label (signed offline into their
  ** stores for the next start). */
  run_result o1 = net.zone(1, "add shop 'www A 300 192.0.2.1'", true);
  ASSERT_EQ(o1.status, 0) << o1.err;
  EXPECT_NE(o1.out.find("stored add shop www A 300 192.0.2.1"), std::string::npos) << o1.out;
  ASSERT_EQ(net.zone(3, "add shop 'www A 300 192.0.2.2'", true).status, 0);
  ASSERT_EQ(net.zone(3, "add shop 'mail A 300 192.0.2.3'", true).status, 0);
  std::string d1 = net.digest(1, true), d3 = net.digest(3, true);
  ASSERT_EQ(d1.size(), 64u) << net.zone(1, "show shop", true).out;
  ASSERT_NE(d1, d3);
  run_result st = net.zone(1, "status", true);
  EXPECT_EQ(st.status, 1);
  EXPECT_EQ(std::count(st.err.begin(), st.err.end(), '\n'), 1) << st.err;
  /* no node runs yet: a request names that, on one line */
  run_result none = net.zone(0, "status");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no running node"), std::string::npos) << none.err;

  for (int i = 0; i < 5; i++) net.start(i);
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(eventually([&] { return net.status(i, "state") == "mesh"; }, 90000)) << net.report(i);
  /* the line is up: every inner node has both neighbours */
  for (int i = 0; i < 5; i++) {
    int want = i == 0 || i == last ? 1 : 2;
    ASSERT_TRUE(eventually([&] { return atoi(net.status(i, "peers").c_str()) >= want; }, 90000)) << net.report(i);
  }
  /* the two histories became one */
  std::string seen; /* the digests of the last wait, for a failure's message */
  ASSERT_TRUE(net.converged(60000, &seen)) << seen << net.report(1) << net.report(3);
  EXPECT_NE(net.digest(0), d1);

  /* a publish on one end reaches the other end, store and resolver */
  auto t0 = std::chrono::steady_clock::now();
  run_result add = net.zone(0, "add shop 'web A 300 192.0.2.7'");
  ASSERT_EQ(add.status, 0) << add.err;
  ASSERT_NE(add.out.find("published PUT web A"), std::string::npos) << add.out << net.report(0);
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(eventually([&] { return net.dig(i, "web.shop.luma A") == "192.0.2.7\n"; }, 60000))
        << net.dig(i, "web.shop.luma A") << net.report(i);
  long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("publish_reach_all_ms", std::to_string(ms));
  EXPECT_EQ(net.dig(last, "mail.shop.luma A"), "192.0.2.3\n");

  /* load, delete: several records from a zone file, then one taken away */
  net.set_chain(net.h160, 101);
  std::ofstream(net.t / "shop.zone") << "@ TXT 300 \"hello\"\nftp A 300 192.0.2.9\n";
  run_result load = net.zone(2, "load shop " + net.t / "shop.zone");
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(std::count(load.out.begin(), load.out.end(), '\n'), 2) << load.out;
  run_result del = net.zone(2, "delete shop mail A");
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_NE(del.out.find("published DEL mail A"), std::string::npos) << del.out;
  ASSERT_TRUE(net.converged(60000, &seen)) << seen << net.report(2);
  EXPECT_EQ(net.dig(last, "shop.luma TXT"), "\"hello\"\n");
  EXPECT_EQ(net.dig(0, "ftp.shop.luma A"), "192.0.2.9\n");
  EXPECT_EQ(net.dig_status(0, "mail.shop.luma A"), "NXDOMAIN");

  /* refusals are one line and a non-zero exit */
  const char *bad[] = {"add shop 'www A 300 not-an-address'", "delete shop www BOGUS", "add shop 'www'",
                       "load shop /nonexistent/zone"};
  for (const char *b : bad) {
    run_result r = net.zone(1, b);
    EXPECT_EQ(r.status, 1) << b;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << b << ": " << r.err;
  }

  /* a wipe on a middle node empties the zone everywhere (it takes what
  ** was written before its block) */
  net.set_chain(net.h160, 102);
  run_result wipe = net.zone(2, "wipe shop");
  ASSERT_EQ(wipe.status, 0) << wipe.err;
  EXPECT_NE(wipe.out.find("published CLEAR shop"), std::string::npos) << wipe.out;
  ASSERT_TRUE(net.converged(60000, &seen)) << seen << net.report(2);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(field(net.zone(i, "show shop").out, "records"), "0") << net.report(i);
    EXPECT_EQ(net.dig_status(i, "www.shop.luma A"), "NXDOMAIN") << i;
  }

  /* the name changes hands on the chain: the old owner's records stop
  ** answering at once, and the new owner's first publish (on the far node,
  ** which holds the new owner's wallet) wipes them from every store. One
  ** edit of a name per block: the chain moves on first. */
  net.set_chain(net.h160, 103);
  run_result old = net.zone(1, "add shop 'old A 300 192.0.2.5'");
  ASSERT_EQ(old.status, 0) << old.err;
  ASSERT_TRUE(net.converged(60000, &seen)) << seen << net.report(1);
  net.set_chain(net.h160b, 110, 108);
  for (int i = 0; i < 5; i++)
    EXPECT_TRUE(eventually([&] { return net.dig_status(i, "old.shop.luma A") == "NXDOMAIN"; }, 20000)) << i;
  /* the last node becomes the new owner's node: restarted with its wallet */
  zp_node &far = net.nodes[last];
  kill(far.proc->pid, SIGTERM);
  ASSERT_EQ(far.proc->wait(60), 0) << slurp(far.dir + ".err");
  EXPECT_NE(slurp(far.dir + ".out").find("stopped 1"), std::string::npos);
  far.keychain += "-b";
  net.start(last);
  ASSERT_TRUE(eventually([&] { return atoi(net.status(last, "peers").c_str()) >= 1; }, 90000)) << net.report(last);
  run_result fresh = net.zone(last, "add shop '@ TXT 300 \"new owner\"'");
  ASSERT_EQ(fresh.status, 0) << fresh.err << net.report(last);
  ASSERT_TRUE(net.converged(60000, &seen)) << seen << net.report(last);
  for (int i = 0; i < 5; i++) {
    std::string show = net.zone(i, "show shop").out;
    EXPECT_EQ(show.find("192.0.2.5"), std::string::npos) << net.report(i);
    EXPECT_NE(show.find("\"new owner\""), std::string::npos) << net.report(i);
    EXPECT_TRUE(eventually([&] { return net.dig(i, "shop.luma TXT") == "\"new owner\"\n"; }, 20000)) << i;
  }
  /* the old owner can no longer publish */
  run_result stale = net.zone(0, "add shop 'www A 300 192.0.2.8'");
  EXPECT_EQ(std::count(stale.err.begin(), stale.err.end(), '\n'), 1) << stale.err;
  EXPECT_EQ(stale.status, 1) << stale.out;

  /* the control socket is the owner's alone */
  struct stat sb;
  ASSERT_EQ(stat((net.nodes[0].dir + "/zone-lum.sock").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 077, 0u);
  printf("publish_reach_all_ms %ld\n", ms);
}

}  // namespace
