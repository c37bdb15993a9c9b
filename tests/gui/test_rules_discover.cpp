/* The Discover and Peers screens' rules as tables of cases, without a window. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gui/rules_discover.h"

namespace {

// Checks the display rules with plain structs and fixed timestamps, so no test reads a real clock.
// Small builders zero a record and fill in just the fields a rule looks at, and two wrappers turn
// buffer-filling calls into strings that can be compared. Most tests then loop over a table of
// inputs and expected results. EXPECT checks carry on after a mismatch, so one run reports every
// bad row, and many stream the row's inputs to identify it.
const int64_t NOW = 1767268800; /* 2026-01-01 12:00 UTC */

// lease_left is in seconds relative to NOW: 86400 expires a day later, 0 exactly at NOW, negative
// in the past. It is ignored when lease_known is 0, and the expiry then stays 0. snprintf cuts a
// name or site too long for its field.
dir_row row(const char *name, int lease_known, int64_t lease_left, int web, int pin, const char *site = "") {
  dir_row r = {};
  snprintf(r.name, sizeof r.name, "%s", name);
  r.lease_known = lease_known;
  r.lease_expiry = lease_known ? NOW + lease_left : 0;
  r.has_web = web;
  r.has_pin = pin;
  snprintf(r.site, sizeof r.site, "%s", site);
  return r;
}

// Leaves the seat fields zero, so the record counts as an ordinary connection and its text comes
// from addr.
idx_conn_info conn(const char *addr, int connected, int handshaken, const char *agent = "") {
  idx_conn_info c = {};
  snprintf(c.addr, sizeof c.addr, "%s", addr);
  snprintf(c.agent, sizeof c.agent, "%s", agent);
  c.connected = connected;
  c.handshaken = handshaken;
  return c;
}

// Leaves connected and handshaken at 0, so a seat built here is always one still waiting to be
// dialed. next_dial_in is in seconds, and 0 means the dial is due now.
idx_conn_info seat(const char *host, uint16_t port, int64_t next_dial_in) {
  idx_conn_info c = {};
  snprintf(c.seat_host, sizeof c.seat_host, "%s", host);
  c.seat_port = port;
  c.is_seat = 1;
  c.next_dial_in = next_dial_in;
  return c;
}

// Returning std::string copies the text out before the local buffer goes away.
std::string text_of(const idx_conn_info &c) {
  char t[96];
  peers_text(&c, t, sizeof t);
  return t;
}

std::string state_of(const idx_conn_info &c) {
  char t[64];
  peers_state(&c, t, sizeof t);
  return t;
}

} // namespace

// The rows on both sides of each step pin the exact thresholds: 623 gives 2 columns and 624 gives
// 3, 835 gives 3 and 836 gives 4. Width 0 must still give 2, and 4000 no more than 4.
TEST(DiscoverGrid, ColumnsFromWidthKeptToTwoToFour) {
  struct {
    float width;
    int cols;
  } cases[] = {
      {0, 2},   {300, 2}, {500, 2}, {623, 2}, {624, 3}, {835, 3},
      {836, 4}, {900, 4}, {1600, 4}, {4000, 4},
  };
  for (auto &c : cases) EXPECT_EQ(disc_columns(c.width), c.cols) << c.width;
}

TEST(DiscoverGrid, CardsAndGapsFillTheWidth) {
  // The widths cover all three column counts: 500 gives 2, 700 gives 3, and 900 and 1234 give 4.
  // Gaps lie only between cards, so 4 columns have 3 gaps.
  for (float w : {500.f, 700.f, 900.f, 1234.f}) {
    int cols = disc_columns(w);
    float cw = disc_card_w(w, cols);
    EXPECT_FLOAT_EQ(cw * cols + DISC_GAP * (cols - 1), w) << w;
  }
}

// A lease is live only if it is known and expires strictly after NOW. A live row needs both an
// address and a pin to be a site. Clicking asks for more: a site whose name is invalid keeps its
// kind but can't be opened.
TEST(DiscoverRows, KindAndClickFromLeaseAndRecords) {
  // The bidi name is split into two literals because a hex escape takes in every hex digit that
  // follows, and "b" is one.
  struct {
    dir_row r;
    int kind, clickable;
  } cases[] = {
      {row("shop", 1, 86400, 1, 1), DISC_SITE, 1},
      {row("shop", 1, 86400, 1, 0), DISC_REGISTERED, 0},  /* address, no pin */
      {row("shop", 1, 86400, 0, 1), DISC_REGISTERED, 0},  /* pin, no address */
      {row("shop", 1, 86400, 0, 0), DISC_REGISTERED, 0},
      {row("shop", 1, 0, 1, 1), DISC_LAPSED, 0},          /* the lease ends now */
      {row("shop", 1, -86400, 1, 1), DISC_LAPSED, 0},     /* lost its registration */
      {row("shop", 0, 0, 1, 1), DISC_LAPSED, 0},          /* the chain has no row */
      {row("Shop", 1, 86400, 1, 1), DISC_SITE, 0},        /* not a valid site name */
      {row("a\xe2\x80\xae" "b", 1, 86400, 1, 1), DISC_SITE, 0}, /* a bidi override */
  };
  for (auto &c : cases) {
    EXPECT_EQ(disc_kind(&c.r, NOW), c.kind) << c.r.name << " " << c.r.lease_known;
    EXPECT_EQ(disc_clickable(&c.r, NOW), c.clickable) << c.r.name << " " << c.r.lease_known;
  }
}

// The search ignores case and looks for one unbroken piece of text within a single field. "shop
// fresh" fails because its words sit in different fields, and "coffee-shop.luma" because the
// stored name has no suffix.
TEST(DiscoverRows, SearchKeepsNameOrDescriptionMatches) {
  dir_row r = row("coffee-shop", 1, 86400, 1, 1, "Fresh Beans daily");
  struct {
    const char *search;
    int kept;
  } cases[] = {
      {"", 1},       {"coffee", 1}, {"SHOP", 1}, {"beans", 1}, {"daily", 1},
      {"tea", 0},    {"shop fresh", 0},           {"coffee-shop.luma", 0},
  };
  for (auto &c : cases) EXPECT_EQ(disc_match(&r, c.search), c.kept) << c.search;
  // With an empty description, words that merely say so must not match.
  dir_row bare = row("abc", 1, 86400, 0, 0);
  EXPECT_FALSE(disc_match(&bare, "no description"));
}

// Times are whole seconds, so a copy made in the same second as the build may have missed later
// changes. It is repeated once the clock moves on: built and copied at B, nothing is due at B, but
// a copy is due at B + 1. That copy is stamped after the build, which ends the repeats.
TEST(DiscoverRows, SnapshotCopiedOnlyWhenRebuilt) {
  const int64_t B = NOW - 10;
  struct {
    int64_t built_at, copied_built_at, copied_at, now;
    int due;
  } cases[] = {
      {0, 0, 0, NOW, 0},          /* nothing built yet */
      {B, 0, 0, NOW, 1},          /* the first build */
      {B, B, NOW - 5, NOW, 0},    /* copied after the build: keep the rows */
      {B + 3, B, NOW - 5, NOW, 1}, /* rebuilt since */
      {B, B, B, B, 0},            /* copied in the build's second: wait for the next one */
      {B, B, B, B + 1, 1},        /* then copy once more */
  };
  for (auto &c : cases)
    EXPECT_EQ(disc_snapshot_due(c.built_at, c.copied_built_at, c.copied_at, c.now), c.due)
        << c.built_at - B << " " << c.copied_at - B << " " << c.now - B;
}

// The last two rows switch on everything except the certificate or the proxy, showing that neither
// can be made up for by the rest.
TEST(DiscoverWeb, UsableNeedsProxyCertificateAndPacOrResolverWithRedirect) {
  struct {
    int proxy, ca, resolver, pf, pac, usable;
  } cases[] = {
      {1, 1, 0, 0, 1, 1}, {1, 1, 1, 1, 0, 1}, {1, 1, 1, 0, 0, 0}, {1, 1, 0, 1, 0, 0},
      {1, 0, 1, 1, 1, 0}, {0, 1, 1, 1, 1, 0},
  };
  for (auto &c : cases) {
    sysinstall_probe_t p = {};
    p.ca = c.ca, p.resolver = c.resolver, p.pf = c.pf, p.pac = c.pac;
    EXPECT_EQ(disc_web_usable(c.proxy, &p), c.usable)
        << c.proxy << c.ca << c.resolver << c.pf << c.pac;
  }
}

// Only a count of exactly 1 takes the singular, so 0 reads "0 sites".
TEST(DiscoverTexts, FooterAndEmptyTexts) {
  char t[96];
  disc_footer(t, sizeof t, 1, 7);
  EXPECT_STREQ(t, "1 site \xc2\xb7 directory rebuilt in 7 ms");
  disc_footer(t, sizeof t, 0, 12);
  EXPECT_STREQ(t, "0 sites \xc2\xb7 directory rebuilt in 12 ms");
  EXPECT_STREQ(disc_empty_text(1), "no match");
  EXPECT_STREQ(disc_empty_text(0), "no .luma zones seen yet");
  EXPECT_STREQ(disc_box_text(1, 1), "the .luma directory is live data (demo has none)");
  EXPECT_STREQ(disc_box_text(0, 1), "scanning the namespace\xe2\x80\xa6");
}

TEST(Peers, SortedUpFirstThenHandshakingThenTheRestEachByText) {
  // The input is deliberately out of order within each group. Seats without a connection share the
  // last group with unconnected peers and sort by text alone: seed.example redials in 5 and
  // a.example in 0, yet the time plays no part.
  std::vector<idx_conn_info> v = {
      seat("seed.example", 22556, 5),
      conn("10.0.0.9:22556", 1, 0),
      conn("10.0.0.2:22556", 1, 1, "/lumanet-0.3/"),
      conn("10.0.0.7:22556", 0, 0),
      conn("10.0.0.1:22556", 1, 0),
      conn("10.0.0.8:22556", 1, 1, "/Shibetoshi:1.14/"),
      seat("a.example", 22556, 0),
  };
  peers_sort(v.data(), (int)v.size());
  std::vector<std::string> got;
  for (auto &c : v) got.push_back(text_of(c));
  std::vector<std::string> want = {"10.0.0.2:22556", "10.0.0.8:22556", "10.0.0.1:22556", "10.0.0.9:22556",
                                   "10.0.0.7:22556", "a.example:22556", "seed.example:22556"};
  EXPECT_EQ(got, want);
}

// A missing agent gets the placeholder only while connected; an unconnected peer shows an empty
// string. A seat counts down while next_dial_in is above 0, then reads as dialing.
TEST(Peers, StatesAndAgents) {
  struct {
    idx_conn_info c;
    const char *state, *agent;
  } cases[] = {
      {conn("10.0.0.1:22556", 1, 1, "/lumanet-0.3/"), "up", "/lumanet-0.3/"},
      {conn("10.0.0.1:22556", 1, 1), "up", "(no agent yet)"},
      {conn("10.0.0.1:22556", 1, 0), "handshaking\xe2\x80\xa6", "(no agent yet)"},
      {conn("10.0.0.1:22556", 0, 0), "dialing\xe2\x80\xa6", ""},
      {seat("seed.example", 22556, 5), "redial in 5s", ""},
      {seat("seed.example", 22556, 0), "dialing\xe2\x80\xa6", ""},
  };
  for (auto &c : cases) {
    EXPECT_EQ(state_of(c.c), c.state) << text_of(c.c);
    // STREQ compares characters, where EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(peers_agent(&c.c), c.agent) << text_of(c.c);
  }
}

TEST(Peers, CountsHandshakenAndMeshLinks) {
  // Three entries are connected but only two are handshaken, so the expected "2 up" proves that a
  // bare connection doesn't count.
  std::vector<idx_conn_info> v = {conn("a:1", 1, 1), conn("b:1", 1, 1), conn("c:1", 1, 0), seat("d", 1, 9)};
  v[0].has_link = 1;
  char t[64];
  peers_counts(v.data(), (int)v.size(), t, sizeof t);
  EXPECT_STREQ(t, "2 up \xc2\xb7 1 mesh");
}

// Units round down and never carry over: 3599 seconds is 59m, and 86399 is 23h. A negative age, as
// from a clock that stepped back, is shown as 0s.
TEST(ChainWalk, AgeInItsLargestWholeUnit) {
  struct {
    int64_t secs;
    const char *text;
  } cases[] = {
      {-5, "0s"},   {0, "0s"},     {59, "59s"}, {60, "1m"},      {3599, "59m"},
      {3600, "1h"}, {86399, "23h"}, {86400, "1d"}, {172800, "2d"},
  };
  char t[32];
  for (auto &c : cases) {
    walk_age(c.secs, t, sizeof t);
    EXPECT_STREQ(t, c.text) << c.secs;
  }
}

// A running walk wins over the mesh flag, and a queued request already offers Stop. With neither,
// a mesh link disables Start; otherwise the text depends on whether a pass has ever finished.
TEST(ChainWalk, StatusLinesAndButton) {
  // addr stays empty here although up is 5, so the last probe must read "no answer" whatever the
  // counters say.
  idx_crawl_progress run = {};
  run.running = 1, run.dialed = 12, run.planned = 64, run.up = 5, run.marked = 1;
  idx_crawl_progress done = {};
  done.passes = 3, done.last_end = NOW - 3600, done.dialed = 64, done.up = 9;
  snprintf(done.addr, sizeof done.addr, "203.0.113.5:22556");
  snprintf(done.agent, sizeof done.agent, "/lumanet-0.3/");
  idx_crawl_progress never = {};
  struct {
    const idx_crawl_progress *p;
    int requested, mesh;
    const char *status;
    int button;
  } cases[] = {
      {&run, 1, 0, "walking \xc2\xb7 dial 12 / 64", WALK_BTN_STOP},
      {&run, 0, 1, "walking \xc2\xb7 dial 12 / 64", WALK_BTN_STOP},
      {&never, 1, 0, "queued \xe2\x80\xa6", WALK_BTN_STOP},
      {&done, 0, 1, "connected to a lumanet peer \xe2\x80\x94 nothing to hunt", WALK_BTN_START_OFF},
      {&done, 0, 0, "idle", WALK_BTN_START},
      {&never, 0, 0, "hasn't run yet", WALK_BTN_START},
  };
  char t[160];
  for (auto &c : cases) {
    walk_status(c.p, c.requested, c.mesh, t, sizeof t);
    EXPECT_STREQ(t, c.status);
    EXPECT_EQ(walk_button(c.p, c.requested, c.mesh), c.button) << c.status;
  }
  walk_this_pass(&run, t, sizeof t);
  EXPECT_STREQ(t, "12 dialed \xc2\xb7 5 answered \xc2\xb7 1 lumanet");
  walk_last_probe(&done, t, sizeof t);
  EXPECT_STREQ(t, "203.0.113.5:22556 \xc2\xb7 /lumanet-0.3/");
  walk_last_probe(&run, t, sizeof t);
  EXPECT_STREQ(t, "no answer");
  EXPECT_TRUE(walk_last_pass(&done, NOW, t, sizeof t));
  EXPECT_STREQ(t, "1h ago \xc2\xb7 3 total");
  // With no finished pass the call returns false and also clears the buffer, which still held "1h
  // ago" text from the call before.
  EXPECT_FALSE(walk_last_pass(&never, NOW, t, sizeof t));
  EXPECT_STREQ(t, "");
}
