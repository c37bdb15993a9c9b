/* The names screens' rules as tables of cases, without a window. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gui/rules_names.h"

namespace {

// A fixed clock: the time-dependent rules take the time as an argument, so day counts and "left"
// texts come out the same whenever the tests run. Rows store absolute times built as NOW plus an
// offset, and a negative offset means the lease or window is already over.
const int64_t NOW = 1767268800; /* 2026-01-01 12:00 UTC */
const int64_t DAY = 86400, HOUR = 3600;
// Prices are whole numbers of the smallest unit, 100000000 to one ¤, so 40 * COIN prints as "40
// ¤".
const int64_t COIN = 100000000;

// Zeroes the row first, so the price, offer and listing fields stay 0 or empty until a test fills
// them in. snprintf cuts a name that is too long and still ends it with a NUL.
model_name name_row(const char *name, int status, int64_t lease_left, int pending = 0) {
  model_name n = {};
  snprintf(n.name, sizeof n.name, "%s", name);
  n.status = status;
  n.lease_expiry = NOW + lease_left;
  n.pending = pending;
  return n;
}

// With the mine, reserved and pending fields left at 0, this is an open listing held by another
// wallet; a test sets those fields itself to get any other case.
model_listing listing(const char *name, int64_t price, int64_t window_left) {
  model_listing l = {};
  snprintf(l.name, sizeof l.name, "%s", name);
  l.price = price;
  l.offer_expiry = NOW + window_left;
  return l;
}

// Returns a std::string so that EXPECT_EQ compares the characters; two char pointers would be
// compared by address.
std::string line_of(const model_listing &l) {
  char buf[160];
  market_line_of(&l, NOW, buf, sizeof buf);
  return buf;
}

} // namespace

// The two results are checked separately because they can disagree. The day count depends on the
// lease alone: 27.4 days left round up to 28, and 365 - 28 gives 337. Status and pending only
// decide can_renew, so a reserved row with 100 days left still reports 265 days while renewing is
// refused. At 364 days exactly one day of room is left; five hours more round up to 365 and leave
// none.
TEST(NamesRenew, RoomForADayRenewsAtTheCapDoesNot) {
  struct {
    int64_t lease_left;
    int status, pending;
    int can_renew, days;
  } cases[] = {
      /* the fold's room: 365 less the days left rounded up */
      {364 * DAY + 5 * HOUR, NS_OWNED, 0, 0, 0},
      {364 * DAY, NS_OWNED, 0, 1, 1},
      {27 * DAY + 4 * DAY / 10, NS_OWNED, 0, 1, 337},
      {27 * DAY, NS_OWNED, 0, 1, 338},
      {365 * DAY, NS_OWNED, 0, 0, 0},
      {365 * DAY + 5 * HOUR, NS_OWNED, 0, 0, 0},
      {400 * DAY, NS_OWNED, 0, 0, 0},
      {100 * DAY, NS_OWNED, 0, 1, 265},
      {100 * DAY, NS_LISTED, 0, 1, 265},
      {100 * DAY, NS_OFFERED, 0, 1, 265},
      {100 * DAY, NS_RESERVED, 0, 0, 265},
      {100 * DAY, NS_CLAIMING, 6, 0, 265},
      /* a pending sell or offer still lets a renew through; the rest not */
      {100 * DAY, NS_OWNED, 2, 1, 265},
      {100 * DAY, NS_OWNED, 3, 1, 265},
      {100 * DAY, NS_OWNED, 1, 0, 265},
      {100 * DAY, NS_OWNED, 4, 0, 265},
      {100 * DAY, NS_OWNED, 5, 0, 265},
      {100 * DAY, NS_OWNED, 6, 0, 265},
      {100 * DAY, NS_OWNED, 7, 0, 265},
      /* an ended lease counts as 0 days left */
      {-3 * DAY, NS_OWNED, 0, 1, 365},
  };
  for (auto &c : cases) {
    model_name n = name_row("x", c.status, c.lease_left, c.pending);
    // All the cases share the same two checks, so the trace is what tells which row of the table
    // failed.
    SCOPED_TRACE(testing::Message() << "left " << c.lease_left << " status " << c.status << " pending " << c.pending);
    EXPECT_EQ(names_can_renew(&n, NOW), c.can_renew);
    EXPECT_EQ(names_renew_days(&n, NOW), c.days);
  }
}

// One row taken through all the row rules, to show that a pending transfer affects them together:
// the line, the badge, the checkbox, the market and renewing.
TEST(NamesRow, PendingTransferQueuedNoBoxMarketDisabled) {
  model_name n = name_row("doge-p2p", NS_OWNED, 200 * DAY, 4);
  names_line l = names_line_of(&n, NOW);
  EXPECT_STREQ(l.text, "transfer queued \xc2\xb7 confirms next block");
  EXPECT_EQ(l.orange, 0);
  // The row is passed as live, yet the badge reads QUEUED: pending wins over live.
  names_badge b = names_badge_of(&n, 1);
  EXPECT_STREQ(b.text, "QUEUED");
  EXPECT_EQ(b.kind, 1);
  EXPECT_EQ(names_has_check(&n), 0);
  EXPECT_EQ(names_market_ok(&n), 0);
  EXPECT_EQ(names_can_renew(&n, NOW), 0);
  // Pending takes away the actions but not the view, so the row can still be opened.
  EXPECT_EQ(names_can_expand(&n), 1);
}

// Pending is looked at before the status, so a listed row with pending 2 shows the queued sell and
// not its price. Claim rows are the exception. The last three cases fix the orange limit: exactly
// 30 days left is still plain, one second less is orange.
TEST(NamesRow, LinesFirstMatchWins) {
  struct {
    int status, pending;
    int64_t lease_left;
    const char *text; /* the whole line, or its start when prefix is set */
    int prefix, orange;
  } cases[] = {
      {NS_OWNED, 1, 200 * DAY, "renew queued \xc2\xb7 confirms next block", 0, 0},
      {NS_LISTED, 2, 200 * DAY, "sell queued \xc2\xb7 confirms next block", 0, 0},
      {NS_OWNED, 3, 200 * DAY, "offer queued \xc2\xb7 confirms next block", 0, 0},
      {NS_OWNED, 5, 200 * DAY, "release queued \xc2\xb7 confirms next block", 0, 0},
      {NS_OWNED, 7, 200 * DAY, "market op queued \xc2\xb7 confirms next block", 0, 0},
      {NS_RESERVED, 0, 200 * DAY, "buyer reserved \xc2\xb7 can't renew now", 0, 0},
      /* claim rows always carry 6 and show their own line */
      {NS_CLAIMING, 6, 0, "commit \xe2\x86\x92 claim in flight \xc2\xb7 owned once it folds", 0, 0},
      {NS_OFFERED, 0, 200 * DAY, "offered to Pk9wZa\xe2\x80\xa6" "4mQrT \xc2\xb7 120 \xc2\xa4", 0, 0},
      {NS_LISTED, 0, 200 * DAY, "listed 40 \xc2\xa4 \xc2\xb7 window 5d left", 0, 0},
      {NS_OWNED, 0, 30 * DAY, "expires ", 1, 0},
      {NS_OWNED, 0, 30 * DAY - 1, "expires ", 1, 1},
      {NS_OWNED, 0, 3 * DAY, "expires ", 1, 1},
  };
  for (auto &c : cases) {
    model_name n = name_row("moon", c.status, c.lease_left, c.pending);
    // The literal is split after the ellipsis because a hex escape takes in every hex digit that
    // follows; joined up, the 4 would become part of \xa6.
    snprintf(n.offer_to, sizeof n.offer_to, "Pk9wZa\xe2\x80\xa6" "4mQrT");
    // Offer and listing fields are filled for every case, whatever its status, so the text can
    // only come out right if the rule chooses by status and pending and not by which fields hold
    // data.
    n.offer_price = 120 * COIN;
    n.list_price = 40 * COIN;
    n.list_expiry = NOW + 5 * DAY;
    names_line l = names_line_of(&n, NOW);
    SCOPED_TRACE(c.text);
    // rfind with position 0 can only match at the very start, so this is a "starts with" check.
    // The rest of an expiry line is left open, and the full line is printed on failure.
    if (c.prefix) EXPECT_EQ(std::string(l.text).rfind(c.text, 0), 0u) << l.text;
    else EXPECT_STREQ(l.text, c.text);
    EXPECT_EQ(l.orange, c.orange);
    /* only the orange line says "renew soon" */
    EXPECT_EQ(strstr(l.text, "renew soon") != nullptr, c.orange == 1);
  }
}

// Live only changes the badge of an owned row with nothing pending: a listed row stays LISTED with
// live set, and an owned one with pending 1 is QUEUED. Claim rows read CLAIMING with or without
// pending 6, and reserved and offered rows share one badge.
TEST(NamesRow, Badges) {
  struct {
    int status, pending, live;
    const char *text;
    int kind;
  } cases[] = {
      {NS_OWNED, 0, 1, "LIVE", 0},      {NS_OWNED, 0, 0, "OWNED", 2},       {NS_OWNED, 1, 1, "QUEUED", 1},
      {NS_LISTED, 0, 1, "LISTED", 2},   {NS_CLAIMING, 6, 0, "CLAIMING", 2},  {NS_CLAIMING, 0, 0, "CLAIMING", 2},
      {NS_RESERVED, 0, 0, "OFFERED", 3}, {NS_OFFERED, 0, 0, "OFFERED", 3},
  };
  for (auto &c : cases) {
    model_name n = name_row("moon", c.status, 200 * DAY, c.pending);
    names_badge b = names_badge_of(&n, c.live);
    EXPECT_STREQ(b.text, c.text);
    EXPECT_EQ(b.kind, c.kind);
  }
}

// The checkbox and opening the row are separate rules. Pending removes only the checkbox, while a
// reserved or claiming row loses both.
TEST(NamesSelection, ReservedAndClaimRowsCannotBeSelected) {
  struct {
    int status, pending, check, expand;
  } cases[] = {
      {NS_OWNED, 0, 1, 1},    {NS_LISTED, 0, 1, 1},  {NS_OFFERED, 0, 1, 1}, {NS_RESERVED, 0, 0, 0},
      {NS_CLAIMING, 6, 0, 0}, {NS_OWNED, 1, 0, 1},   {NS_LISTED, 7, 0, 1},
  };
  for (auto &c : cases) {
    model_name n = name_row("moon", c.status, 200 * DAY, c.pending);
    EXPECT_EQ(names_has_check(&n), c.check) << c.status << " " << c.pending;
    EXPECT_EQ(names_can_expand(&n), c.expand) << c.status << " " << c.pending;
  }
  /* a stale bit on a reserved row does not count as renewable */
  model_name rows[1] = {name_row("rare-luma", NS_RESERVED, 203 * DAY)};
  // The bit is set by hand, since has_check would not offer a checkbox on this row. It stands for
  // a selection made before the row became reserved.
  uint8_t sel[1] = {1};
  // The last two arguments are the price of a year and the fee for each renewal. The selected
  // count follows the bits alone, so it is 1 here, while the other sums look at the row as well
  // and stay 0.
  names_sel_sum s = names_selection(rows, 1, sel, NOW, 3110000, 100000);
  EXPECT_EQ(s.selected, 1);
  EXPECT_EQ(s.renewable, 0);
  EXPECT_EQ(s.owned, 0);
  EXPECT_EQ(s.estimate, 0);
}

// Row c is selected and owned but already at the cap, so it counts in the first two sums and adds
// nothing to the estimate. Row d could take 355 days, which would show in the estimate if
// unselected rows were counted.
TEST(NamesSelection, ThreeOwnedRowsRenewTwo) {
  model_name rows[4] = {
      name_row("a", NS_OWNED, 100 * DAY + HOUR),
      name_row("b", NS_OWNED, 200 * DAY + HOUR),
      name_row("c", NS_OWNED, 365 * DAY + HOUR),
      name_row("d", NS_OWNED, 10 * DAY), /* not selected */
  };
  uint8_t sel[1] = {};
  for (int i = 0; i < 3; i++) names_sel_set(sel, i, 1);
  EXPECT_EQ(sel[0], 0x07);
  const int64_t year = 3110000, fee = 100000;
  names_sel_sum s = names_selection(rows, 4, sel, NOW, year, fee);
  EXPECT_EQ(s.selected, 3);
  EXPECT_EQ(s.owned, 3);
  EXPECT_EQ(s.renewable, 2);
  /* 100 and 200 days and an hour left take 264 and 164 more:
  ** 264 x 3110000 / 365 = 2249424, 164 x ... = 1397369, one fee each */
  EXPECT_EQ(s.estimate, 2249424 + 1397369 + 2 * fee);
  // Each row is divided and rounded down by itself before adding. Dividing the 428 days together
  // would give 3646794, one more than 2249424 + 1397369. Multiplying before dividing matters too:
  // 3110000 / 365 cut to 8520 first would make the 264 days cost only 2249280.
  EXPECT_EQ(s.estimate, 264 * year / 365 + fee + 164 * year / 365 + fee);

  /* bits beyond the first byte: row i is bit i % 8 of byte i / 8 */
  uint8_t big[3] = {};
  // Row 9 lands in byte 1, bit 1, and row 17 in byte 2, bit 1, so both bytes read 0x02.
  names_sel_set(big, 9, 1);
  names_sel_set(big, 17, 1);
  EXPECT_EQ(big[1], 0x02);
  EXPECT_EQ(big[2], 0x02);
  EXPECT_EQ(names_sel_get(big, 9), 1);
  // Row 8 shares its byte with row 9, so this fails if a lookup tests the whole byte and not the
  // single bit.
  EXPECT_EQ(names_sel_get(big, 8), 0);
  names_sel_set(big, 9, 0);
  EXPECT_EQ(big[1], 0);

  /* a pending row leaves the renewable selection */
  rows[0].pending = 2;
  // The selection is stricter than names_can_renew, which accepts pending 2 in the renew table
  // above. Row a drops out here, c is still at the cap, and only b remains.
  s = names_selection(rows, 4, sel, NOW, year, fee);
  EXPECT_EQ(s.renewable, 1);
}

// A name is live when its own directory row has a pin and a known lease that ends after NOW. The
// first row meets all of this; each of the others lacks one thing.
TEST(NamesDirectory, LiveNeedsPinAndRegistration) {
  dir_row dir[3] = {};
  snprintf(dir[0].name, sizeof dir[0].name, "doge-p2p");
  dir[0].has_pin = 1, dir[0].lease_known = 1, dir[0].lease_expiry = NOW + DAY;
  snprintf(dir[1].name, sizeof dir[1].name, "wow");
  // A web record does not make up for the missing pin.
  dir[1].has_pin = 0, dir[1].has_web = 1, dir[1].lease_known = 1, dir[1].lease_expiry = NOW + DAY;
  snprintf(dir[2].name, sizeof dir[2].name, "moon");
  dir[2].has_pin = 1, dir[2].lease_known = 1, dir[2].lease_expiry = NOW - 1;
  EXPECT_EQ(names_live(dir, 3, "doge-p2p", NOW), 1);
  EXPECT_EQ(names_live(dir, 3, "wow", NOW), 0);  /* no TLSA record */
  EXPECT_EQ(names_live(dir, 3, "moon", NOW), 0); /* lease over */
  // "doge" is the start of "doge-p2p", so the lookup has to compare whole names.
  EXPECT_EQ(names_live(dir, 3, "doge", NOW), 0); /* not in the directory */
  // The expiry still lies a day ahead, but it does not count while the lease is not known.
  dir[0].lease_known = 0;
  EXPECT_EQ(names_live(dir, 3, "doge-p2p", NOW), 0);
  EXPECT_EQ(names_live(dir, 0, "doge-p2p", NOW), 0);
}

// Matches anywhere in the name and ignores case. An empty filter keeps every name, and a filter
// longer than the name matches nothing.
TEST(NamesFilter, Substring) {
  EXPECT_EQ(names_filter_match("doge-p2p", ""), 1);
  EXPECT_EQ(names_filter_match("doge-p2p", "p2"), 1);
  EXPECT_EQ(names_filter_match("doge-p2p", "DOGE"), 1);
  EXPECT_EQ(names_filter_match("doge-p2p", "p3"), 0);
  EXPECT_EQ(names_filter_match("wow", "wowow"), 0);
}

// 199000000 is 1.99 ¤ and is refused; 2 ¤ is accepted. The action stays a bid in both cases and
// only its enabled flag changes, so a caller must check the flag and not just the kind.
TEST(MarketListing, SubDustPriceByAnotherWallet) {
  model_listing l = listing("cheap", 199000000, 5 * DAY);
  EXPECT_EQ(line_of(l), "un-executable \xc2\xb7 pay-leg below the dust floor");
  market_action a = market_action_of(&l, NOW);
  EXPECT_EQ(a.kind, MKT_BID);
  EXPECT_EQ(a.enabled, 0);
  l.price = 2 * COIN;
  a = market_action_of(&l, NOW);
  EXPECT_EQ(a.kind, MKT_BID);
  EXPECT_EQ(a.enabled, 1);
  EXPECT_EQ(a.dialog, 10);
}

// Units are cut, not rounded: 2 days 23 hours 59 minutes reads "2d 23h". Hours appear beside one
// or two days but are gone at three, so 3 days 5 hours reads "3d left". Under a day only the hours
// show, under an hour only the minutes, and 0 already counts as closed.
TEST(MarketListing, TimeRules) {
  struct {
    int64_t left;
    const char *text;
  } cases[] = {
      {52 * HOUR, "2d 4h left"},
      {2 * DAY + 23 * HOUR + 59 * 60, "2d 23h left"},
      {DAY + HOUR + 1, "1d 1h left"},
      {DAY + HOUR, "1d left"}, /* not more than an hour over the day */
      {DAY + 30 * 60, "1d left"},
      {DAY, "1d left"},
      {3 * DAY + 5 * HOUR, "3d left"},
      {5 * DAY, "5d left"},
      {6 * HOUR, "6h left"},
      {DAY - 1, "23h left"},
      {59 * 60, "59m left"},
      {0, "window closed"},
      {-HOUR, "window closed"},
  };
  for (auto &c : cases) EXPECT_EQ(line_of(listing("satoshi", 1200 * COIN, c.left)), c.text) << c.left;
}

// Pending comes first, then who holds or reserved the listing, then price and window. Pending 7
// has no text of its own: it reads as settle, reclaim or reserve depending on the holder. A
// listing that is both mine and reserved by me is being reclaimed and needs a settle to finish.
TEST(MarketListing, LinesAndActions) {
  struct {
    int mine, reserved_mine, reserved_other, pending;
    int64_t price, window_left;
    const char *text;
    // The dialog number is filled in even when the action is disabled, so it must not be read as
    // permission to open it. Muted is set only for another wallet's listing with a foreign
    // reservation, not for my own listing that a buyer reserved.
    int kind, enabled, dialog, muted;
  } cases[] = {
      /* pending labels: the known ones, then by who holds the listing */
      {0, 0, 0, 4, 40 * COIN, DAY, "transfer queued \xc2\xb7 confirms next block", MKT_BID, 0, 10, 0},
      {0, 1, 0, 7, 40 * COIN, DAY, "settle queued \xc2\xb7 confirms next block", MKT_SETTLE, 0, 11, 0},
      {1, 0, 0, 7, 40 * COIN, DAY, "reclaim queued \xc2\xb7 confirms next block", MKT_RECLAIM, 0, 10, 0},
      {0, 0, 0, 7, 40 * COIN, DAY, "reserve queued \xc2\xb7 confirms next block", MKT_BID, 0, 10, 0},
      {1, 1, 0, 0, 40 * COIN, DAY, "reclaiming \xc2\xb7 settle to finish", MKT_SETTLE, 1, 11, 0},
      {1, 0, 1, 0, 40 * COIN, DAY, "your listing \xc2\xb7 a buyer reserved it", MKT_YOURS, 0, 0, 0},
      {1, 0, 0, 0, 199000000, 6 * HOUR, "your listing \xc2\xb7 sub-dust price \xe2\x80\x94 unlists in 6h", MKT_RECLAIM, 0,
       10, 0},
      {1, 0, 0, 0, 40 * COIN, 5 * DAY, "your listing \xc2\xb7 5d left", MKT_RECLAIM, 1, 10, 0},
      {1, 0, 0, 0, 40 * COIN, -1, "your listing \xc2\xb7 window closed", MKT_RECLAIM, 0, 10, 0},
      {0, 0, 1, 0, 300 * COIN, DAY, "reserved by another \xc2\xb7 40m left", MKT_RESERVED, 1, 12, 1},
      {0, 1, 0, 0, 300 * COIN, DAY, "reserved by you \xc2\xb7 settle within 40m", MKT_SETTLE, 1, 11, 0},
      {0, 0, 0, 0, 300 * COIN, -1, "window closed", MKT_BID, 0, 10, 0},
  };
  for (auto &c : cases) {
    model_listing l = listing("based", c.price, c.window_left);
    l.mine = c.mine, l.reserved_mine = c.reserved_mine, l.reserved_other = c.reserved_other, l.pending = c.pending;
    // 2400 seconds are the 40 minutes in the reserved texts. The listing window in those cases is
    // a full day, so a rule that read the wrong clock would print "1d left".
    if (c.reserved_mine || c.reserved_other) l.reserve_expiry = NOW + 2400;
    SCOPED_TRACE(c.text);
    EXPECT_EQ(line_of(l), c.text);
    market_action a = market_action_of(&l, NOW);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.enabled, c.enabled);
    EXPECT_EQ(a.dialog, c.dialog);
    EXPECT_EQ(market_muted(&l), c.muted);
  }
}

// Unlike the names filter, a search must match from the start of the name or of the part after a
// hyphen. That is why "gm" does not bring up "wagmi", which contains it, and why "club" finds
// "gm-club" while "lub" does not.
TEST(MarketSearch, GmOnTheDemoListings) {
  /* the demo program's listings, as plain records */
  const char *demo[] = {"satoshi", "gm", "based", "wagmi", "wow"};
  struct {
    const char *search;
    const char *shown;
  } cases[] = {
      {"gm", "gm"}, {"GM", "gm"}, {"", "satoshi gm based wagmi wow"}, {"w", "wagmi wow"}, {"wa", "wagmi"},
      {"zz", ""},   {"gmx", ""},
  };
  for (auto &c : cases) {
    std::string shown;
    for (const char *n : demo) {
      model_listing l = listing(n, 40 * COIN, DAY);
      if (!market_search_match(l.name, c.search)) continue;
      // Joins the hits with single spaces in listing order, so one string checks which names are
      // shown and in what order.
      shown += (shown.empty() ? "" : " ") + std::string(l.name);
    }
    EXPECT_EQ(shown, c.shown) << "search \"" << c.search << "\"";
  }
  EXPECT_EQ(market_search_match("gm-club", "club"), 1);
  EXPECT_EQ(market_search_match("gm-club", "lub"), 0);
}

TEST(MarketOffers, LineAndPay) {
  model_offer o = {};
  snprintf(o.name, sizeof o.name, "lucky-number");
  o.price = 8800000000;
  o.offer_expiry = NOW + 5220;
  char buf[160];
  market_offer_line(&o, buf, sizeof buf);
  EXPECT_STREQ(buf, "sold to you at 88 \xc2\xa4 \xc2\xb7 pay to settle");
  EXPECT_EQ(market_offer_can_pay(&o), 1);
  // The same pending 7 that a listing shows as settle, reclaim or reserve reads as "pay queued" on
  // an offer, and it blocks a second payment.
  o.pending = 7;
  market_offer_line(&o, buf, sizeof buf);
  EXPECT_STREQ(buf, "pay queued \xc2\xb7 confirms next block");
  EXPECT_EQ(market_offer_can_pay(&o), 0);
}
