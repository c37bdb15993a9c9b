/*
** The operation dialogs' rules as tables of cases, without a window: each
** dialog's checks in their order, its amounts and roundings, the steppers'
** limits, the DNS record form, the subdomain host, the restore
** confirmation, the confirm latch and the row guard.
*/
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/base58.h"
#include "dns/dns_state.h"
#include "gui/rules_dialogs.h"
#include "gui/rules_names.h"

namespace {

// Row builders store expiries as offsets from NOW and ctx() passes the same value as the current
// time, so no result here depends on the wall clock.
const int64_t NOW = 1767268800; /* 2026-01-01 12:00 UTC */
const int64_t DAY = 86400, HOUR = 3600;
const int64_t COIN = 100000000;
// Amounts are in koinu, 100000000 to a coin. RATE is the live price of 28 days, so 65 days cost 65
// × 239230 / 28. YEAR is what the demo charges for 365 days, and FEE is the charge for one
// transaction.
const int64_t RATE = 239230, YEAR = 3110000, FEE = 100000;

// The last word carries the checksum. Both phrases use twelve words from the list and differ only
// in that word, so a check of the words alone would accept the second one too.
const char *const PHRASE_OK =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const char *const PHRASE_BAD_SUM =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon";

/* An address of a version byte for a key hash of one repeated byte. */
std::string addr_of(uint8_t fill, uint8_t version = 56) {
  // The hash is one byte repeated twenty times, which lets a test rebuild the expected key hash
  // with memset instead of decoding the address again.
  uint8_t h[20];
  memset(h, fill, sizeof h);
  char out[64];
  // An EXPECT is needed because gtest's ASSERT macros return nothing from the enclosing function,
  // and this one has to return a string.
  EXPECT_TRUE(idx_b58check_encode(version, h, 20, out, sizeof out));
  return out;
}

// TESTNET has the same key hash as OTHER and differs only in its version byte, so a refusal of
// TESTNET proves that the version is checked. OWN has another hash, for the rule against a
// wallet's own address.
const std::string OWN = addr_of(0x11), OTHER = addr_of(0x22), TESTNET = addr_of(0x22, 113);

/* A live context with plenty of coins: every check passes unless a case
** changes it. */
dlg_ctx ctx(void) {
  // The empty initialiser zeroes what is not set below, so demo is off and no operation is in
  // flight. Height is far above activation, and an empty gate text means that nothing blocks new
  // operations.
  dlg_ctx c = {};
  c.now = NOW;
  c.rate = RATE;
  c.rent_year = YEAR;
  c.fee = FEE;
  c.balance = 1000 * COIN;
  c.height = 4213882;
  c.activation = 100;
  c.gate = "";
  // The context keeps a plain pointer, so the string behind it has to outlive the context. OWN
  // lives as long as the program, which a temporary from addr_of() would not.
  c.own_addr = OWN.c_str();
  c.coin = "lum";
  return c;
}

// lease_left counts seconds from NOW, and a negative value makes a lease that has already ended. A
// pending value other than zero marks an operation already queued for the name; fields not set
// here stay zero.
model_name name_row(const char *name, int status, int64_t lease_left, int pending = 0) {
  model_name n = {};
  snprintf(n.name, sizeof n.name, "%s", name);
  n.status = status;
  n.lease_expiry = NOW + lease_left;
  n.pending = pending;
  return n;
}

// The reserved and pending fields stay zero, so a listing starts out free to bid on. Tests that
// need a reservation set those fields after the call.
model_listing listing(const char *name, int64_t price, int64_t window_left, int mine = 0) {
  model_listing l = {};
  snprintf(l.name, sizeof l.name, "%s", name);
  l.price = price;
  l.offer_expiry = NOW + window_left;
  l.mine = mine;
  return l;
}

/* The context changes the common-check cases apply. */
enum { C_NONE, C_GATE, C_GATE_DEMO, C_POOR, C_NO_RATE, C_FIVE };
// C_GATE_DEMO sets the same gate text as C_GATE and adds the demo flag, so a pair of rows shows
// that the demo ignores the gate. C_POOR empties the balance, which makes the reported shortfall
// equal to the whole total. C_FIVE leaves enough for a small deposit but not for a large price.
dlg_ctx ctx_with(int change) {
  dlg_ctx c = ctx();
  if (change == C_GATE || change == C_GATE_DEMO) c.gate = "the op queue is full — wait for the next block";
  if (change == C_GATE_DEMO) c.demo = 1;
  if (change == C_POOR) c.balance = 0;
  if (change == C_NO_RATE) c.rate = 0;
  if (change == C_FIVE) c.balance = 5 * COIN;
  return c;
}

} // namespace

/* ---- Steppers ---- */

TEST(DialogSteppers, LimitsOfEachStepper) {
  // Renew and claim move by 30 days and sell by 5, and the result is then held between 1 and the
  // maximum: 350 + 30 gives 365, and 20 − 30 gives 1. With a maximum of 0 the lower limit wins and
  // the answer is 1. The last row starts at the largest int, where a plain addition of 30 would
  // overflow.
  struct {
    const char *what;
    int got, want;
  } cases[] = {
      {"renew up from 40, max 65", dlg_renew_step(40, 1, 65), 65},
      {"renew up from 1, max 65", dlg_renew_step(1, 1, 65), 31},
      {"renew down from 40", dlg_renew_step(40, -1, 65), 10},
      {"renew down from 10", dlg_renew_step(10, -1, 65), 1},
      {"renew above a lowered max", dlg_renew_step(100, 1, 65), 65},
      {"renew at the cap", dlg_renew_step(1, 1, 0), 1},
      {"claim up from 350", dlg_claim_step(350, 1), 365},
      {"claim up from 1", dlg_claim_step(1, 1), 31},
      {"claim down from 20", dlg_claim_step(20, -1), 1},
      {"claim down from 365", dlg_claim_step(365, -1), 335},
      {"sell up from 28", dlg_sell_step(28, 1), 30},
      {"sell up from 30", dlg_sell_step(30, 1), 30},
      {"sell up from 1", dlg_sell_step(1, 1), 6},
      {"sell down from 30", dlg_sell_step(30, -1), 25},
      {"sell down from 5", dlg_sell_step(5, -1), 1},
      {"sell down from 3", dlg_sell_step(3, -1), 1},
      {"no direction", dlg_sell_step(12, 0), 12},
      {"overflowing value", dlg_step(2147483647, 30, 1, 365), 365},
  };
  // The steppers already ran while the table was being filled, so the loop only compares. The text
  // names the row that failed.
  for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

/* ---- Renew ---- */

TEST(DialogRenew, MaxAndHintByLeaseLeft) {
  // Days left are rounded up before they are taken from 365. A lease of 27.4 days counts as 28 and
  // leaves 337, while exactly 27 days leave 338. With 364 days and 23 hours left the count is 365
  // and no room remains. A lease over the cap gives 0 and not a negative number, and one that has
  // run out gives the full 365.
  struct {
    int64_t lease_left;
    int max_add, orange;
    const char *hint;
  } cases[] = {
      /* the fold's room: 365 less the days left rounded up */
      {300 * DAY + 5 * HOUR, 64, 0, "you can add at most 64d"},
      {300 * DAY, 65, 0, "you can add at most 65d"},
      {27 * DAY + 4 * DAY / 10, 337, 0, "you can add at most 337d"},
      {27 * DAY, 338, 0, "you can add at most 338d"},
      {364 * DAY, 1, 0, "you can add at most 1d"},
      {364 * DAY + 23 * HOUR, 0, 1, "at the 365-day cap — nothing to add"},
      {365 * DAY, 0, 1, "at the 365-day cap — nothing to add"},
      {400 * DAY, 0, 1, "at the 365-day cap — nothing to add"},
      {-DAY, 365, 0, "you can add at most 365d"},
  };
  dlg_ctx c = ctx();
  for (const auto &k : cases) {
    model_name n = name_row("wow", NS_OWNED, k.lease_left);
    dlg_renew_out o;
    // Asking for 365 days, the most a lease can hold, makes the returned days equal to the room
    // left. One call therefore checks both the limit and the clamping.
    dlg_renew_eval(&n, 365, &c, &o);
    EXPECT_EQ(o.max_add, k.max_add) << k.hint;
    EXPECT_EQ(o.hint_orange, k.orange) << k.hint;
    EXPECT_STREQ(o.hint, k.hint);
    /* "max" sets the stepper to max_add; the days are held to it */
    EXPECT_EQ(o.days, k.max_add) << k.hint;
    /* at the cap the confirm is off without a message */
    if (k.max_add == 0) {
      EXPECT_EQ(o.ok, 0);
      EXPECT_STREQ(o.msg, "");
    }
  }
}

// The live cost is days × rate / 28 rounded up, while the demo takes a share of the yearly price
// rounded down. The two formulas give different amounts for the same 65 days, 555356 and 553835,
// so the cases below cannot pass with the wrong one.
TEST(DialogRenew, CostRoundsUpPerQuantumDemoUsesTheYear) {
  model_name n = name_row("wow", NS_OWNED, 300 * DAY);
  dlg_ctx c = ctx();
  dlg_renew_out o;
  dlg_renew_eval(&n, 65, &c, &o);
  EXPECT_EQ(o.cost, 555356); /* ⌈65 × 239230 / 28⌉ = ⌈555355.36⌉ */
  EXPECT_EQ(o.fee, FEE);
  EXPECT_EQ(o.total, 655356);
  EXPECT_EQ(o.ok, 1);
  // A rate of 28 makes a day cost exactly one koinu. The division leaves no remainder, so this
  // catches a rounding that adds a koinu when none is due.
  c.rate = 28;
  dlg_renew_eval(&n, 28, &c, &o);
  EXPECT_EQ(o.cost, 28);
  dlg_renew_eval(&n, 1, &c, &o);
  EXPECT_EQ(o.cost, 1);
  c.rate = 100;
  dlg_renew_eval(&n, 1, &c, &o);
  EXPECT_EQ(o.cost, 4); /* ⌈100 / 28⌉ */
  /* at the rate floor a koinu buys 28 days: 337 days of room take 12
  ** koinu (336 days), not 13 (364, of which the fold would keep 27) */
  c.rate = 1;
  model_name near = name_row("wow", NS_OWNED, 27 * DAY + 4 * DAY / 10);
  dlg_renew_eval(&near, 337, &c, &o);
  EXPECT_EQ(o.cost, 12);
  dlg_renew_eval(&near, 28, &c, &o);
  EXPECT_EQ(o.cost, 1);
  c = ctx();
  // The live rate is still set here, so the result shows that demo mode takes its price from the
  // year even when a rate is known.
  c.demo = 1;
  dlg_renew_eval(&n, 65, &c, &o);
  EXPECT_EQ(o.cost, 553835); /* 65 × 3110000 / 365, rounded down */
  /* a stepper left above a cap that fell under it pays for the cap only */
  c = ctx();
  dlg_renew_eval(&n, 100, &c, &o);
  EXPECT_EQ(o.days, 65);
  EXPECT_EQ(o.cost, 555356);
}

// Several rows break two rules at once, and the expected text shows which one is reported. A
// queued operation and a buyer's reservation both come before the empty balance. At the cap a
// missing rate is not mentioned, because there is nothing to pay for.
TEST(DialogRenew, FirstFailingCheck) {
  struct {
    int status, pending, change;
    int64_t lease_left;
    const char *msg;
  } cases[] = {
      {NS_OWNED, 0, C_NONE, 300 * DAY, ""},
      /* renew is the one operation a listed or offered name allows */
      {NS_LISTED, 0, C_NONE, 300 * DAY, ""},
      {NS_OFFERED, 0, C_NONE, 300 * DAY, ""},
      {NS_OWNED, 1, C_POOR, 300 * DAY, "an op for this name is already queued — wait for the next block"},
      {NS_RESERVED, 0, C_POOR, 300 * DAY, "a buyer reserved this name — wait out the window"},
      {NS_OWNED, 0, C_NO_RATE, 365 * DAY, ""},
      {NS_OWNED, 0, C_NO_RATE, 300 * DAY, "still syncing — the live rate isn't known yet"},
      {NS_OWNED, 0, C_GATE, 300 * DAY, "the op queue is full — wait for the next block"},
      {NS_OWNED, 0, C_GATE_DEMO, 300 * DAY, ""},
      {NS_OWNED, 0, C_POOR, 300 * DAY, "insufficient balance — short 0.0066 ¤"},
  };
  for (const auto &k : cases) {
    // With 65 days on a 300-day lease the total is 555356 + 100000 = 655356 koinu. An empty
    // balance is short by all of it, which the message shows as 0.0066 after rounding to four
    // decimals.
    model_name n = name_row("wow", k.status, k.lease_left, k.pending);
    dlg_ctx c = ctx_with(k.change);
    dlg_renew_out o;
    dlg_renew_eval(&n, 65, &c, &o);
    EXPECT_STREQ(o.msg, k.msg) << k.status << "/" << k.pending << "/" << k.change;
    // An empty message does not always mean that the confirm is on. The row at 365 days has no
    // message and still must not be confirmed, hence the second condition.
    EXPECT_EQ(o.ok, k.msg[0] == 0 && k.lease_left < 365 * DAY) << k.msg;
  }
}

// The total is 655356. With 600000 in the wallet 55356 is missing, and the message names that part
// instead of the total. A balance equal to the total passes, so the comparison must not demand
// anything left over.
TEST(DialogRenew, ShortfallIsTheMissingPart) {
  model_name n = name_row("wow", NS_OWNED, 300 * DAY);
  dlg_ctx c = ctx();
  c.balance = 600000;
  dlg_renew_out o;
  dlg_renew_eval(&n, 65, &c, &o);
  EXPECT_EQ(o.shortfall, 55356);
  EXPECT_STREQ(o.msg, "insufficient balance — short 0.0006 ¤");
  c.balance = 655356; /* exactly enough */
  dlg_renew_eval(&n, 65, &c, &o);
  EXPECT_EQ(o.shortfall, 0);
  EXPECT_EQ(o.ok, 1);
}

/* ---- Batch renew ---- */

namespace {

// Rows and selection share an index: add() stores row n and sets bit n of the bitmap. Only the
// first n rows hold data, and there is room for eight, which add() does not check, so a test must
// not add more.
struct batch_rows {
  model_name rows[8];
  uint8_t sel[MODEL_NAMES / 8] = {};
  int n = 0;
  void add(model_name r, int selected) {
    rows[n] = r;
    names_sel_set(sel, n, selected);
    n++;
  }
};

// Rows 0 and 1 are the only selected ones that can be renewed; the others each show a reason to be
// left out. The batch renew tests rely on those two positions when they switch selections off, so
// new rows belong at the end.
batch_rows renew_rows(void) {
  batch_rows b;
  b.add(name_row("a", NS_OWNED, 300 * DAY + HOUR), 1);     /* +64: 300.04 days left round up */
  b.add(name_row("b", NS_LISTED, 100 * DAY), 1);           /* +265 */
  b.add(name_row("c", NS_RESERVED, 100 * DAY), 1);         /* reserved */
  b.add(name_row("d", NS_CLAIMING, 0, 6), 1);              /* claiming */
  b.add(name_row("e", NS_OWNED, 100 * DAY, 5), 1);         /* pending */
  b.add(name_row("f", NS_OWNED, 364 * DAY + HOUR), 1);     /* at the cap: no whole day of room */
  b.add(name_row("g", NS_OWNED, 10 * DAY), 0);             /* not selected */
  return b;
}

} // namespace

// Each line's cost is rounded up for display, but the rent is worked out once from the sum of the
// days, 64 + 265 = 329. Adding up the lines instead would give 2810954, one koinu more than is
// charged.
TEST(DialogBatchRenew, RowsDaysAndOneRoundingForTheRent) {
  batch_rows b = renew_rows();
  dlg_ctx c = ctx();
  dlg_batch_out o;
  dlg_batch_renew_eval(b.rows, b.n, b.sel, 40, &c, &o);
  // The check has to stop the test, since the lines below read two items and a smaller count would
  // leave them unfilled.
  ASSERT_EQ(o.count, 2);
  // An item's row is its index in the full table, not its place among the selected names, so the
  // caller can find the name again.
  EXPECT_EQ(o.items[0].row, 0);
  EXPECT_EQ(o.items[0].days, 64);
  EXPECT_EQ(o.items[0].cost, 546812); /* ⌈546811.43⌉ */
  EXPECT_EQ(o.items[1].row, 1);
  EXPECT_EQ(o.items[1].days, 265);
  EXPECT_EQ(o.items[1].cost, 2264142); /* ⌈2264141.07⌉ */
  /* one transaction: ⌈329 × rate / 28⌉, one koinu under the lines' sum */
  EXPECT_EQ(o.rent, 2810953);
  EXPECT_EQ(o.fee, FEE);
  EXPECT_EQ(o.total, 2810953 + FEE);
  EXPECT_STREQ(o.fee_label, "network fee (one tx)");
  EXPECT_STREQ(o.title, "renew 2 names");
  EXPECT_STREQ(o.total_label, "total · 2 names");
  EXPECT_STREQ(o.confirm, "Renew all 2");
  // The 40 in this text is the number handed to the call. It does not limit the two names here.
  EXPECT_STREQ(o.reach, "one tx reaches your first 40 names · 80-byte relay limit");
  EXPECT_EQ(o.ok, 1);
}

// The demo charges a fee per name, so two names pay 2 × FEE and the label drops its mention of one
// transaction. The rent is the sum of the rounded lines here, unlike the live rent, which is
// rounded once.
TEST(DialogBatchRenew, DemoChargesEachNameItsOwnFee) {
  batch_rows b = renew_rows();
  dlg_ctx c = ctx();
  c.demo = 1;
  dlg_batch_out o;
  dlg_batch_renew_eval(b.rows, b.n, b.sel, 40, &c, &o);
  ASSERT_EQ(o.count, 2);
  EXPECT_EQ(o.items[0].cost, 545315);  /* 64 × 3110000 / 365 rounded down */
  EXPECT_EQ(o.items[1].cost, 2257945); /* 265 × 3110000 / 365 rounded down */
  EXPECT_EQ(o.rent, 545315 + 2257945);
  EXPECT_EQ(o.fee, 2 * FEE);
  EXPECT_EQ(o.total, 545315 + 2257945 + 2 * FEE);
  EXPECT_STREQ(o.fee_label, "network fee");
  /* one name: one fee, and the one-tx label */
  names_sel_set(b.sel, 1, 0);
  // With row 1 switched off a single name is left. One fee is then the same as one transaction, so
  // the label goes back to the live wording and the title to the singular.
  dlg_batch_renew_eval(b.rows, b.n, b.sel, 40, &c, &o);
  EXPECT_EQ(o.count, 1);
  EXPECT_EQ(o.fee, FEE);
  EXPECT_STREQ(o.fee_label, "network fee (one tx)");
  EXPECT_STREQ(o.title, "renew 1 name");
}

// An empty batch is reported even while the queue gate is set, so that check comes before the
// gate. With an empty balance the shortfall is 2810953 + 100000 = 2910953 koinu, shown as 0.0291.
TEST(DialogBatchRenew, FirstFailingCheck) {
  struct {
    int keep_renewable, change;
    const char *msg;
  } cases[] = {
      {0, C_GATE, "nothing renewable in the selection"},
      {1, C_NO_RATE, "still syncing — the live rate isn't known yet"},
      {1, C_GATE, "the op queue is full — wait for the next block"},
      {1, C_POOR, "insufficient balance — short 0.0291 ¤"},
      {1, C_NONE, ""},
  };
  for (const auto &k : cases) {
    batch_rows b = renew_rows();
    // Clearing the two renewable rows leaves names that are selected but cannot be renewed. The
    // message must come from that and not from an empty selection.
    if (!k.keep_renewable) names_sel_set(b.sel, 0, 0), names_sel_set(b.sel, 1, 0);
    dlg_ctx c = ctx_with(k.change);
    dlg_batch_out o;
    dlg_batch_renew_eval(b.rows, b.n, b.sel, 40, &c, &o);
    EXPECT_STREQ(o.msg, k.msg);
    EXPECT_EQ(o.ok, k.msg[0] == 0);
  }
}

/* ---- Sell ---- */

TEST(DialogSell, FirstFailingCheck) {
  // The price floor follows from the pay-leg: 0.5% of 2 coins is 0.01, the dust floor, and one
  // koinu less falls under it. A 30-day window is refused with one hour of lease to spare and
  // accepted with two, so the lease must outlast the window by a margin. The price is looked at
  // before the lease: an empty or unreadable price on a one-day lease never brings up the lease
  // message.
  struct {
    int status, pending, change;
    const char *price;
    int window;
    int64_t lease_left;
    const char *msg;
  } cases[] = {
      {NS_OWNED, 0, C_NONE, "2", 30, 30 * DAY + 2 * HOUR, ""},
      {NS_OWNED, 0, C_NONE, "2", 30, 30 * DAY + HOUR, "lease shorter than the window — renew first"},
      {NS_OWNED, 0, C_NONE, "2", 29, 30 * DAY + HOUR, ""},
      {NS_OWNED, 0, C_NONE, "1.99999999", 30, 300 * DAY, "price below 2.0 — its 0.5% pay-leg would be dust"},
      {NS_OWNED, 0, C_NONE, "", 30, DAY, ""},
      {NS_OWNED, 0, C_NONE, "abc", 30, DAY, "not a valid price"},
      {NS_OWNED, 0, C_NONE, "-2", 30, DAY, "not a valid price"},
      {NS_OWNED, 1, C_NONE, "2", 30, 300 * DAY, "an op for this name is already queued — wait for the next block"},
      {NS_LISTED, 0, C_NONE, "2", 30, 300 * DAY, "movement-locked — only renew works right now"},
      {NS_OFFERED, 0, C_NONE, "2", 30, 300 * DAY, "movement-locked — only renew works right now"},
      {NS_OWNED, 0, C_GATE, "2", 30, 300 * DAY, "the op queue is full — wait for the next block"},
      {NS_OWNED, 0, C_POOR, "2", 30, 300 * DAY, "insufficient balance — short 0.001 ¤"},
  };
  for (const auto &k : cases) {
    model_name n = name_row("wow", k.status, k.lease_left, k.pending);
    dlg_ctx c = ctx_with(k.change);
    dlg_sell_out o;
    dlg_sell_eval(&n, k.price, k.window, &c, &o);
    EXPECT_STREQ(o.msg, k.msg) << k.price << " " << k.window;
    // An empty price gives no message but keeps the confirm off, so the row's price has to be part
    // of the expected value.
    EXPECT_EQ(o.ok, k.msg[0] == 0 && k.price[0] != 0) << k.price;
  }
}

// The dialog hands over whole koinu and seconds: 40 becomes 40 × 100000000, and 30 days become 30
// × 86400 = 2592000. Listing costs only the network fee, so the total does not depend on the
// price.
TEST(DialogSell, PriceAndWindowHanded) {
  model_name n = name_row("wow", NS_OWNED, 300 * DAY);
  dlg_ctx c = ctx();
  dlg_sell_out o;
  dlg_sell_eval(&n, "40", 30, &c, &o);
  EXPECT_EQ(o.price, 40 * COIN);
  EXPECT_EQ(o.window_secs, 2592000u);
  EXPECT_EQ(o.total, FEE);
  /* a window outside the stepper's range is held to it */
  dlg_sell_eval(&n, "40", 99, &c, &o);
  EXPECT_EQ(o.window_days, 30);
  dlg_sell_eval(&n, "40", 0, &c, &o);
  EXPECT_EQ(o.window_days, 1);
}

/* ---- Offer and transfer ---- */

TEST(DialogOffer, FirstFailingCheck) {
  // A lease of exactly four hours is enough for an offer and one second less is not, so no margin
  // is added here as there is for a listing. The price floor is the dust floor itself, 0.01,
  // because the buyer pays the price in full. An empty address or price switches the confirm off
  // without a message.
  struct {
    int status, pending, change;
    std::string addr;
    const char *price;
    int64_t lease_left;
    const char *msg;
  } cases[] = {
      {NS_OWNED, 0, C_NONE, OTHER, "0.01", 4 * HOUR, ""},
      {NS_OWNED, 0, C_NONE, OTHER, "0.01", 4 * HOUR - 1, "lease shorter than the offer window — renew first"},
      {NS_OWNED, 0, C_NONE, OWN, "5", DAY, "that's this wallet's own address"},
      {NS_OWNED, 0, C_NONE, OTHER, "0.00999999", DAY, "price below the 0.01 dust floor — the buyer couldn't pay"},
      {NS_OWNED, 0, C_NONE, "Pu-not-an-address", "5", DAY, "not a valid lum address"},
      {NS_OWNED, 0, C_NONE, TESTNET, "5", DAY, "not a valid lum address"},
      {NS_OWNED, 0, C_NONE, "", "5", DAY, ""},
      {NS_OWNED, 0, C_NONE, OTHER, "", DAY, ""},
      {NS_OWNED, 0, C_NONE, OTHER, "five", DAY, "not a valid price"},
      {NS_OWNED, 2, C_NONE, OTHER, "5", DAY, "an op for this name is already queued — wait for the next block"},
      {NS_LISTED, 0, C_NONE, OTHER, "5", DAY, "movement-locked — only renew works right now"},
      {NS_OWNED, 0, C_GATE, OTHER, "5", DAY, "the op queue is full — wait for the next block"},
      {NS_OWNED, 0, C_POOR, OTHER, "5", DAY, "insufficient balance — short 0.001 ¤"},
  };
  for (const auto &k : cases) {
    model_name n = name_row("wow", k.status, k.lease_left, k.pending);
    dlg_ctx c = ctx_with(k.change);
    dlg_addr_out o;
    dlg_offer_eval(&n, k.addr.c_str(), k.price, &c, &o);
    EXPECT_STREQ(o.msg, k.msg) << k.addr << " " << k.price;
    EXPECT_EQ(o.ok, k.msg[0] == 0 && !k.addr.empty() && k.price[0]) << k.addr << " " << k.price;
  }
}

// What is handed on is the 20-byte key hash taken out of the address, not its text. OTHER was
// built from the byte 0x22, so the decoded hash must be that byte twenty times.
TEST(DialogOffer, BuyerKeyHashAndPrice) {
  model_name n = name_row("wow", NS_OWNED, DAY);
  dlg_ctx c = ctx();
  dlg_addr_out o;
  dlg_offer_eval(&n, OTHER.c_str(), "12", &c, &o);
  ASSERT_EQ(o.ok, 1);
  uint8_t want[20];
  memset(want, 0x22, sizeof want);
  EXPECT_EQ(memcmp(o.h160, want, 20), 0);
  EXPECT_EQ(o.price, 12 * COIN);
}

TEST(DialogTransfer, FirstFailingCheck) {
  // A transfer has no price and no window, so only the address, the state of the name, the gate
  // and the balance can stop it. A reserved name gets the general lock message here, whereas renew
  // has its own text for a reservation.
  struct {
    int status, pending, change;
    std::string addr;
    const char *msg;
  } cases[] = {
      {NS_OWNED, 0, C_NONE, OTHER, ""},
      {NS_OWNED, 0, C_NONE, "", ""},
      {NS_OWNED, 0, C_NONE, "PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFX", "not a valid lum address"},
      {NS_OWNED, 0, C_NONE, OWN, "that's this wallet's own address"},
      {NS_OWNED, 4, C_NONE, OTHER, "an op for this name is already queued — wait for the next block"},
      {NS_RESERVED, 0, C_NONE, OTHER, "movement-locked — only renew works right now"},
      {NS_OWNED, 0, C_GATE, OTHER, "the op queue is full — wait for the next block"},
      {NS_OWNED, 0, C_GATE_DEMO, OTHER, ""},
      {NS_OWNED, 0, C_POOR, OTHER, "insufficient balance — short 0.001 ¤"},
  };
  for (const auto &k : cases) {
    model_name n = name_row("wow", k.status, DAY, k.pending);
    dlg_ctx c = ctx_with(k.change);
    dlg_addr_out o;
    dlg_transfer_eval(&n, k.addr.c_str(), &c, &o);
    EXPECT_STREQ(o.msg, k.msg) << k.addr;
    EXPECT_EQ(o.ok, k.msg[0] == 0 && !k.addr.empty()) << k.addr;
  }
}

TEST(DialogRelease, FirstFailingCheck) {
  // Two rows set the gate together with another fault. The queued operation and the movement lock
  // are both reported ahead of the gate, because they concern the name itself. Release costs only
  // the fee, so an empty wallet is short by 0.001.
  struct {
    int status, pending, change;
    const char *msg;
  } cases[] = {
      {NS_OWNED, 0, C_NONE, ""},
      {NS_OWNED, 1, C_GATE, "an op for this name is already queued — wait for the next block"},
      {NS_OFFERED, 0, C_GATE, "movement-locked — only renew works right now"},
      {NS_OWNED, 0, C_GATE, "the op queue is full — wait for the next block"},
      {NS_OWNED, 0, C_POOR, "insufficient balance — short 0.001 ¤"},
  };
  for (const auto &k : cases) {
    model_name n = name_row("wow", k.status, DAY, k.pending);
    dlg_ctx c = ctx_with(k.change);
    dlg_out o;
    dlg_release_eval(&n, &c, &o);
    EXPECT_STREQ(o.msg, k.msg);
    EXPECT_EQ(o.ok, k.msg[0] == 0);
  }
}

/* ---- Batch release and transfer ---- */

TEST(DialogBatchMove, OwnedRowsWithNothingPending) {
  // Only selected names that are plainly owned and have nothing queued can move. The listed row is
  // dropped, although a batch renew would take it. Rows 0 and 4 remain, and the items must keep
  // those table positions instead of being renumbered 0 and 1.
  batch_rows b;
  b.add(name_row("a", NS_OWNED, DAY), 1);
  b.add(name_row("b", NS_LISTED, DAY), 1);
  b.add(name_row("c", NS_OWNED, DAY, 1), 1);
  b.add(name_row("d", NS_OWNED, DAY), 0);
  b.add(name_row("e", NS_OWNED, DAY), 1);
  dlg_ctx c = ctx();
  dlg_batch_out o;
  dlg_batch_release_eval(b.rows, b.n, b.sel, &c, &o);
  ASSERT_EQ(o.count, 2);
  EXPECT_EQ(o.items[0].row, 0);
  EXPECT_EQ(o.items[1].row, 4);
  EXPECT_STREQ(o.title, "release 2 names?");
  EXPECT_STREQ(o.confirm, "Release all 2");
  EXPECT_STREQ(o.fee_label, "network fee (one tx)");
  EXPECT_EQ(o.total, FEE);
  EXPECT_EQ(o.ok, 1);
  // The result of the release is reused on purpose. The transfer has to replace every field
  // checked below, or the old title and button text would show through.
  dlg_batch_transfer_eval(b.rows, b.n, b.sel, OTHER.c_str(), 24, &c, &o);
  ASSERT_EQ(o.count, 2);
  EXPECT_STREQ(o.title, "transfer 2 names");
  EXPECT_STREQ(o.confirm, "Transfer all 2");
  EXPECT_STREQ(o.reach, "one tx reaches your first 24 names · 80-byte relay limit");
  EXPECT_EQ(o.h160[0], 0x22);
  EXPECT_EQ(o.ok, 1);
}

TEST(DialogBatchMove, FirstFailingCheck) {
  // The message field of a batch transfer also carries this standing warning. With a valid address
  // and no name to move, the text is there while ok is 0, so a message in this dialog is not
  // always the name of a failed check.
  const char *const WARNING = "they move immediately and irreversibly — there is no acceptance step and no "
                              "claw-back. the remaining lease conveys.";
  // The field any decides whether the only row is selected. No case here may be confirmed; the
  // accepted ones are covered by the previous test.
  struct {
    int transfer, any, change;
    std::string addr;
    const char *msg;
  } cases[] = {
      {0, 0, C_NONE, "", ""},
      {0, 1, C_GATE, "", "the op queue is full — wait for the next block"},
      {0, 1, C_POOR, "", "insufficient balance — short 0.001 ¤"},
      {1, 0, C_NONE, OTHER, WARNING},
      {1, 1, C_NONE, "", ""},
      {1, 1, C_NONE, "nope", "not a valid lum address"},
      {1, 1, C_NONE, OWN, "that's this wallet's own address"},
      {1, 1, C_GATE, OTHER, "the op queue is full — wait for the next block"},
      {1, 1, C_POOR, OTHER, "insufficient balance — short 0.001 ¤"},
  };
  for (const auto &k : cases) {
    batch_rows b;
    b.add(name_row("a", NS_OWNED, DAY), k.any);
    dlg_ctx c = ctx_with(k.change);
    dlg_batch_out o;
    if (k.transfer) dlg_batch_transfer_eval(b.rows, b.n, b.sel, k.addr.c_str(), 24, &c, &o);
    else dlg_batch_release_eval(b.rows, b.n, b.sel, &c, &o);
    EXPECT_STREQ(o.msg, k.msg) << k.transfer << " " << k.addr;
    EXPECT_EQ(o.ok, 0) << k.msg;
  }
}

/* ---- Claim ---- */

namespace {

// The probe answers that exactly one name is taken and records each question as its own copy.
// Tests can then check both the answer and whether a lookup took place at all.
struct taken_probe {
  std::vector<std::string> asked;
  const char *taken;
};

int probe_taken(void *arg, const char *name) {
  taken_probe *p = (taken_probe *)arg;
  p->asked.push_back(name);
  return strcmp(name, p->taken) == 0;
}

} // namespace

TEST(DialogClaim, FirstFailingCheck) {
  // Activation is checked first, even for an empty name and an empty wallet: 1000000 − 999880 =
  // 120 blocks, reckoned at a minute each. After that comes the form of the name, where 32 bytes
  // pass and 33 do not. A taken name is reported before a lack of funds. The last row is short by
  // 3118534 + 200000 koinu, shown as 0.0332.
  struct {
    const char *name;
    int change;
    int64_t height, activation;
    const char *msg;
  } cases[] = {
      {"doge-p2p", C_NONE, 4213882, 100, ""},
      {"doge-p2p", C_NONE, 999880, 1000000, "names activate at block 1,000,000 — ~120 min to go"},
      {"", C_POOR, 999880, 1000000, "names activate at block 1,000,000 — ~120 min to go"},
      {"", C_NONE, 4213882, 100, ""},
      {"Much Wow!", C_NONE, 4213882, 100, "names are a-z 0-9 - and at most 32 bytes"},
      {"abcdefghijklmnopqrstuvwxyz0123456", C_NONE, 4213882, 100, "names are a-z 0-9 - and at most 32 bytes"},
      {"abcdefghijklmnopqrstuvwxyz012345", C_NONE, 4213882, 100, ""},
      {"-wow", C_NONE, 4213882, 100, "names are a-z 0-9 - and at most 32 bytes"},
      {"wow.luma", C_NONE, 4213882, 100, "names are a-z 0-9 - and at most 32 bytes"},
      {"taken", C_POOR, 4213882, 100, "that name is taken"},
      {"doge-p2p", C_NO_RATE, 4213882, 100, "still syncing — the live rate isn't known yet"},
      {"doge-p2p", C_GATE, 4213882, 100, "the op queue is full — wait for the next block"},
      {"doge-p2p", C_POOR, 4213882, 100, "insufficient balance — short 0.0332 ¤"},
  };
  for (const auto &k : cases) {
    dlg_ctx c = ctx_with(k.change);
    c.height = k.height, c.activation = k.activation;
    taken_probe p = {{}, "taken"};
    dlg_claim_out o;
    dlg_claim_eval(k.name, 365, probe_taken, &p, &c, &o);
    EXPECT_STREQ(o.msg, k.msg) << k.name;
    EXPECT_EQ(o.ok, k.msg[0] == 0 && k.name[0] != 0) << k.name;
  }
}

// One probe serves the first three calls. It is still empty after the malformed and the empty
// name, which shows that neither was looked up, and it then holds exactly the one valid name.
TEST(DialogClaim, LooksUpOnlyValidNames) {
  dlg_ctx c = ctx();
  taken_probe p = {{}, "taken"};
  dlg_claim_out o;
  dlg_claim_eval("Much Wow!", 365, probe_taken, &p, &c, &o);
  dlg_claim_eval("", 365, probe_taken, &p, &c, &o);
  EXPECT_TRUE(p.asked.empty());
  dlg_claim_eval("wow", 365, probe_taken, &p, &c, &o);
  ASSERT_EQ(p.asked.size(), 1u);
  EXPECT_EQ(p.asked[0], "wow");
  /* no lookup at all: nothing is taken */
  dlg_claim_eval("wow", 365, nullptr, nullptr, &c, &o);
  EXPECT_EQ(o.ok, 1);
}

// A claim pays two network fees on top of its rent, in live and in demo mode alike in the code's
// sums, where renewing one name pays a single fee.
TEST(DialogClaim, BurnAndTwoFees) {
  dlg_ctx c = ctx();
  dlg_claim_out o;
  dlg_claim_eval("wow", 365, nullptr, nullptr, &c, &o);
  EXPECT_EQ(o.days, 365);
  EXPECT_EQ(o.cost, 3118534); /* ⌈365 × 239230 / 28⌉ = ⌈3118533.93⌉ */
  EXPECT_EQ(o.fee, 2 * FEE);
  EXPECT_EQ(o.total, 3118534 + 2 * FEE);
  c.demo = 1;
  dlg_claim_eval("wow", 365, nullptr, nullptr, &c, &o);
  EXPECT_EQ(o.cost, YEAR);
  // A stepper value above the year is held to 365 before pricing, so 999 days cannot be bought.
  dlg_claim_eval("wow", 999, nullptr, nullptr, &c, &o);
  EXPECT_EQ(o.days, 365);
}

// An owned row and a listing both make a name taken. A name still being claimed does not, and
// neither does one that is only the beginning of a longer name, so "doge" stays free beside
// "doge-p2p".
TEST(DialogClaim, DemoTakenByRowsAndListings) {
  model_name rows[2] = {name_row("doge-p2p", NS_OWNED, DAY), name_row("fresh", NS_CLAIMING, 0, 6)};
  model_listing ls[1] = {listing("satoshi", 1200 * COIN, DAY)};
  EXPECT_EQ(dlg_demo_taken(rows, 2, ls, 1, "doge-p2p"), 1);
  EXPECT_EQ(dlg_demo_taken(rows, 2, ls, 1, "satoshi"), 1);
  EXPECT_EQ(dlg_demo_taken(rows, 2, ls, 1, "fresh"), 0);
  EXPECT_EQ(dlg_demo_taken(rows, 2, ls, 1, "doge"), 0);
}

/* ---- Bid, settle, pay ---- */

TEST(DialogBid, DepositLegsOnOddPrices) {
  // A leg is 0.5% of the price, that is price / 200 rounded down, but never under 1 koinu: 199 /
  // 200 gives 0 and is raised to 1. The largest price guards against working out price × 5 before
  // dividing, which would wrap around.
  struct {
    int64_t price, leg;
  } cases[] = {
      {3, 1},           /* 0.015 rounds down to 0, raised to 1 */
      {199, 1},         /* 0.995 */
      {200, 1},
      {201, 1},         /* 1.005 */
      {10000, 50},
      {200000001, 1000000},
      {333333333, 1666666},
      {500000000, 2500000},
      {INT64_MAX, 46116860184273879}, /* no wrap in the product */
  };
  for (const auto &k : cases) {
    EXPECT_EQ(dlg_deposit_leg(k.price), k.leg) << k.price;
    // Prices under the listing minimum are refused by the dialog, so the expectation of ok below
    // would not hold for them. The largest price is left out as well, because adding fees to it
    // would overflow. Both have had their leg checked above.
    if (k.price < DLG_LIST_MIN || k.price == INT64_MAX) continue;
    model_listing l = listing("gm", k.price, DAY);
    dlg_ctx c = ctx();
    dlg_bid_out o;
    dlg_bid_eval(&l, &c, &o);
    EXPECT_EQ(o.leg, k.leg);
    EXPECT_EQ(o.deposit, 2 * k.leg);
    // What rounding takes off the legs stays in the remainder: 200000001 has two legs of 1000000
    // and leaves 198000001. Deposit and remainder therefore always add up to the price.
    EXPECT_EQ(o.remainder, k.price - 2 * k.leg);
    EXPECT_EQ(o.cost, 2 * k.leg);
    EXPECT_EQ(o.fee, 2 * FEE);
    EXPECT_EQ(o.total, 2 * k.leg + 2 * FEE);
    /* the reserve and its settle: the whole price, two fees, the change buffer */
    EXPECT_EQ(o.need, k.price + 2 * FEE + DLG_CHANGE_BUFFER);
    EXPECT_EQ(o.ok, 1);
  }
}

TEST(DialogBid, FirstFailingCheckAndTexts) {
  // An existing reservation, by someone else or by this wallet, is reported before a closed
  // window. For 200 coins the reserve costs 2.002, which a balance of 5 covers, but the settle
  // would not be. The bid is refused then, since the deposit could not be recovered. The last two
  // rows lie on either side of the limit, 0.0001 coin apart, the smallest step the message can
  // show.
  struct {
    int mine, reserved_other, reserved_mine, pending, change;
    int64_t price, window_left;
    const char *msg;
  } cases[] = {
      {0, 0, 0, 0, C_NONE, 2 * COIN, DAY, ""},
      {0, 0, 0, 1, C_NONE, 2 * COIN, DAY, "an op for this name is already queued — wait for the next block"},
      {0, 1, 0, 0, C_NONE, 2 * COIN, 0, "someone already reserved this name"},
      {1, 0, 1, 0, C_NONE, 2 * COIN, DAY, "someone already reserved this name"},
      {0, 0, 0, 0, C_NONE, 2 * COIN, 0, "the listing window closed"},
      {0, 0, 0, 0, C_NONE, 2 * COIN - 1, DAY, "priced under 2.0 — its 0.5% pay-leg is dust, un-executable"},
      {1, 0, 0, 0, C_NONE, 2 * COIN - 1, DAY, "priced under 2.0 — un-executable; it unlists when the window closes"},
      {0, 0, 0, 0, C_GATE, 2 * COIN, DAY, "the op queue is full — wait for the next block"},
      /* the reserve alone is affordable; the settle after it is not */
      {0, 0, 0, 0, C_POOR, 2 * COIN, DAY,
       "a bid needs 2.012 ¤ to reserve and settle (you have 0 ¤) — the deposit would be lost"},
      {0, 0, 0, 0, C_FIVE, 200 * COIN, DAY,
       "a bid needs 200.012 ¤ to reserve and settle (you have 5 ¤) — the deposit would be lost"},
      {1, 0, 0, 0, C_FIVE, 200 * COIN, DAY,
       "a reclaim needs 200.012 ¤ to reserve and settle (you have 5 ¤) — the deposit would be lost"},
      {0, 0, 0, 0, C_FIVE, 5 * COIN - 2 * FEE - DLG_CHANGE_BUFFER, DAY, ""}, /* exactly enough */
      {0, 0, 0, 0, C_FIVE, 5 * COIN - 2 * FEE - DLG_CHANGE_BUFFER + 10000, DAY,
       "a bid needs 5.0001 ¤ to reserve and settle (you have 5 ¤) — the deposit would be lost"},
  };
  for (const auto &k : cases) {
    model_listing l = listing("gm", k.price, k.window_left, k.mine);
    l.reserved_other = k.reserved_other, l.reserved_mine = k.reserved_mine, l.pending = k.pending;
    dlg_ctx c = ctx_with(k.change);
    dlg_bid_out o;
    dlg_bid_eval(&l, &c, &o);
    EXPECT_STREQ(o.msg, k.msg);
    EXPECT_EQ(o.ok, k.msg[0] == 0);
  }
  // Both listings have the same price and window, so the difference in the texts can come only
  // from the mine flag.
  model_listing mine = listing("wow", 40 * COIN, DAY, 1), theirs = listing("gm", 40 * COIN, DAY);
  dlg_ctx c = ctx();
  dlg_bid_out a, b;
  dlg_bid_eval(&mine, &c, &a);
  dlg_bid_eval(&theirs, &c, &b);
  EXPECT_STREQ(a.title, "reclaim");
  EXPECT_STREQ(a.deposit_label, "deposit (1%) — non-refundable");
  EXPECT_STREQ(a.confirm, "Reclaim");
  EXPECT_STREQ(a.note, "settles by itself · 99.5% returns · nets ~0.5% + fees");
  EXPECT_STREQ(b.title, "buy");
  EXPECT_STREQ(b.deposit_label, "deposit (1%) — 0.5% burns");
  EXPECT_STREQ(b.confirm, "Place bid");
  EXPECT_STREQ(b.note, "the 1% deposit is spent even if another bid wins.");
}

TEST(DialogSettle, FirstFailingCheckAndRemainderDust) {
  // The remainder is the price less two legs. For 1010101 each leg is 5050 after rounding down,
  // which leaves 1000001, just over the dust floor of 1000000. An expired window is reported
  // before a queued operation, and a window with 0 seconds left has already expired.
  struct {
    int mine, pending, change;
    int64_t price, reserve_left;
    int64_t remainder;
    const char *msg;
  } cases[] = {
      {0, 0, C_NONE, 40 * COIN, HOUR, 40 * COIN - 40000000, ""},
      /* 1010000: legs of 5050, remainder 999900 — under the dust floor */
      {0, 0, C_NONE, 1010000, HOUR, 999900, "un-executable — the remainder is below the 0.01 dust floor"},
      /* 1010101: legs of 5050 still, remainder 1000001 */
      {0, 0, C_NONE, 1010101, HOUR, 1000001, ""},
      {0, 1, C_NONE, 40 * COIN, 0, 40 * COIN - 40000000, "the settle window expired — the deposit is forfeit"},
      {0, 1, C_NONE, 40 * COIN, HOUR, 40 * COIN - 40000000,
       "an op for this name is already queued — wait for the next block"},
      {1, 0, C_GATE, 40 * COIN, HOUR, 40 * COIN - 40000000, "the op queue is full — wait for the next block"},
      {1, 0, C_POOR, 40 * COIN, HOUR, 40 * COIN - 40000000, "insufficient balance — short 39.601 ¤"},
  };
  for (const auto &k : cases) {
    model_listing l = listing("gm", k.price, DAY, k.mine);
    l.reserved_mine = 1, l.reserve_expiry = NOW + k.reserve_left, l.pending = k.pending;
    dlg_ctx c = ctx_with(k.change);
    dlg_settle_out o;
    dlg_settle_eval(&l, &c, &o);
    EXPECT_STREQ(o.msg, k.msg) << k.price;
    EXPECT_EQ(o.ok, k.msg[0] == 0) << k.price;
    // The remainder, total and time left are expected on refused rows too, so the dialog can go on
    // showing its figures beside the message. The total has one fee and no deposit, because the
    // deposit was spent on the reserve.
    EXPECT_EQ(o.remainder, k.remainder) << k.price;
    EXPECT_EQ(o.total, k.remainder + FEE) << k.price;
    EXPECT_EQ(o.time_left, k.reserve_left);
    EXPECT_STREQ(o.title, k.mine ? "reclaim" : "buy");
    EXPECT_STREQ(o.remain_label, k.mine ? "remainder (self-paid)" : "remaining");
    EXPECT_STREQ(o.confirm, k.mine ? "Finish" : "Buy");
  }
}

TEST(DialogPayOffer, FirstFailingCheck) {
  // The second row breaks three rules and reports the closed window; the third breaks two and
  // reports the dust floor; the fourth sits exactly on the floor and gets as far as the queued
  // operation. Paying an offer involves no deposit, so the total is the price plus one fee.
  struct {
    int64_t price, window_left;
    int pending, change;
    const char *msg;
  } cases[] = {
      {88 * COIN, HOUR, 0, C_NONE, ""},
      {999999, 0, 1, C_NONE, "the offer window closed"},
      {999999, HOUR, 1, C_NONE, "un-executable offer — its price is below the 0.01 dust floor"},
      {1000000, HOUR, 1, C_NONE, "an op for this name is already queued — wait for the next block"},
      {88 * COIN, HOUR, 0, C_GATE, "the op queue is full — wait for the next block"},
      {88 * COIN, HOUR, 0, C_POOR, "insufficient balance — short 88.001 ¤"},
  };
  for (const auto &k : cases) {
    model_offer of = {};
    snprintf(of.name, sizeof of.name, "lucky-number");
    of.price = k.price, of.offer_expiry = NOW + k.window_left, of.pending = k.pending;
    dlg_ctx c = ctx_with(k.change);
    dlg_pay_out o;
    dlg_pay_eval(&of, &c, &o);
    EXPECT_STREQ(o.msg, k.msg);
    EXPECT_EQ(o.ok, k.msg[0] == 0);
    EXPECT_EQ(o.total, k.price + FEE);
  }
}

/* ---- DNS record ---- */

namespace {

// The form stores pointers, not copies, so the host, value and TTL strings must still exist when
// the form is evaluated. The edit flag stays 0, which means a new record, until a test sets it.
dlg_dns_in dns_in(const char *type, const char *host, const char *value, const char *ttl = "") {
  dlg_dns_in in = {};
  in.name = "mysite";
  // The form identifies its type by position in the table, so the name is turned into a DNS code
  // first and the code into that position.
  in.type_index = dlg_dnsm_type_from_code(type_code(type));
  in.host = host;
  in.value = value;
  in.ttl = ttl;
  return in;
}

} // namespace

TEST(DialogDns, TypeTable) {
  // The order of the table matters as well as its content, since forms refer to a type by index.
  // Both arrays here must grow with the table, because the loop runs to its count. TLSA is a real
  // type but is not offered, so looking it up gives -1.
  const char *const names[] = {"A", "AAAA", "CNAME", "TXT", "MX", "SRV", "NS", "SSHFP", "OPENPGPKEY"};
  const uint16_t codes[] = {1, 28, 5, 16, 15, 33, 2, 44, 61};
  for (int i = 0; i < DLG_DNSM_COUNT; i++) {
    EXPECT_STREQ(DLG_DNSM_TYPES[i].name, names[i]);
    EXPECT_EQ(DLG_DNSM_TYPES[i].code, codes[i]);
    EXPECT_EQ(dlg_dnsm_type_from_code(codes[i]), i);
  }
  EXPECT_EQ(dlg_dnsm_type_from_code(ZONE_T_TLSA), -1);
  EXPECT_EQ(dlg_dnsm_type_from_code(0), -1);
}

TEST(DialogDns, ValueChecksPerType) {
  // Quotes around a TXT value are not counted: 255 characters pass with or without them, and 256
  // fail. An SSHFP digest must fit its type, 40 hex digits for type 1 and 64 for type 2. For SRV,
  // valid hex is not enough, since the second row is hex and is still refused. An IP address gets
  // its own advice for CNAME but counts as a plain bad host for NS and MX.
  const std::string TXT255(255, 'x'), TXT256(256, 'x');
  const std::string SHA1(40, 'a'), SHA256(64, 'b');
  struct {
    const char *type;
    std::string value;
    const char *msg;
  } cases[] = {
      {"A", "192.0.2.10", ""},
      {"A", "0.0.0.0", ""},
      {"A", "256.1.1.1", "not a valid IPv4 address — each octet is 0–255"},
      {"A", "1.2.3", "not a valid IPv4 address — each octet is 0–255"},
      {"A", "1.2.3.4 5", "not a valid IPv4 address — each octet is 0–255"},
      {"A", "::1", "not a valid IPv4 address — each octet is 0–255"},
      {"AAAA", "2001:db8::1", ""},
      {"AAAA", "2001:db8::g", "not a valid IPv6 address"},
      {"AAAA", "192.0.2.1", "not a valid IPv6 address"},
      {"CNAME", "www.example.com", ""},
      {"CNAME", "host.", ""},
      {"CNAME", "192.0.2.1", "that's an IP address — use an A record instead"},
      {"CNAME", "2001:db8::1", "that's an IP address — use an A record instead"},
      {"CNAME", "bad host", "not a valid hostname"},
      {"CNAME", "-bad.example", "not a valid hostname"},
      {"CNAME", "a..b", "not a valid hostname"},
      {"CNAME", std::string(64, 'a') + ".example", "not a valid hostname"},
      {"NS", "ns1.example", ""},
      {"NS", "192.0.2.1", "not a valid hostname"},
      {"MX", "10 mail.example", ""},
      {"MX", "65535 mail.example", ""},
      {"MX", "65536 mail.example", "use: <priority> <host> — e.g. 10 mail.example"},
      {"MX", "mail.example", "use: <priority> <host> — e.g. 10 mail.example"},
      {"MX", "10 mail.example extra", "use: <priority> <host> — e.g. 10 mail.example"},
      {"MX", "-1 mail.example", "use: <priority> <host> — e.g. 10 mail.example"},
      {"MX", "10 192.0.2.1", "use: <priority> <host> — e.g. 10 mail.example"},
      {"TXT", "hello world", ""},
      {"TXT", "\"quoted text\"", ""},
      {"TXT", TXT255, ""},
      {"TXT", "\"" + TXT255 + "\"", ""},
      {"TXT", TXT256, "text is over 255 bytes"},
      {"SRV", "000a0005005003777777076578616d706c6500", ""},
      {"SRV", "000a000500500377777707", "SRV rdata is raw hex here (wire format)"},
      {"SRV", "10 5 80 www.example", "SRV rdata is raw hex here (wire format)"},
      {"SRV", "abc", "SRV rdata is raw hex here (wire format)"},
      {"SSHFP", "1 1 " + SHA1, ""},
      {"SSHFP", "4 2 " + SHA256, ""},
      {"SSHFP", "1 2 " + SHA1, "use: <algo> <fptype> <hex>"},
      {"SSHFP", "1 1", "use: <algo> <fptype> <hex>"},
      {"SSHFP", "256 1 " + SHA1, "use: <algo> <fptype> <hex>"},
      {"SSHFP", "1 1 xyz", "use: <algo> <fptype> <hex>"},
      {"OPENPGPKEY", "99010d04", ""},
      {"OPENPGPKEY", "99010d0", "expects hex rdata"},
      {"OPENPGPKEY", "mQENBF", "expects hex rdata"},
  };
  for (const auto &k : cases) {
    dlg_dns_in in = dns_in(k.type, "www", k.value.c_str());
    dlg_dns_out o;
    dlg_dns_eval(&in, &o);
    EXPECT_STREQ(o.msg, k.msg) << k.type << " " << k.value;
    EXPECT_EQ(o.ok, k.msg[0] == 0) << k.type << " " << k.value;
    if (o.ok) {
      // A new record gives a plan of one step. The test stops here if that fails, because the next
      // lines read that step.
      ASSERT_EQ(o.nplan, 1);
      EXPECT_EQ(o.plan[0].type, type_code(k.type));
      EXPECT_GT(o.plan[0].rdata_len, 0);
    }
  }
}

TEST(DialogDns, EmptyValueDisablesWithoutText) {
  // Spaces alone and an empty pair of quotes count as nothing typed yet. The confirm goes off, but
  // no error appears while the user has not really entered a value.
  for (const char *v : {"", "   ", "\"\""}) {
    dlg_dns_in in = dns_in("TXT", "www", v);
    dlg_dns_out o;
    dlg_dns_eval(&in, &o);
    EXPECT_EQ(o.ok, 0) << v;
    EXPECT_STREQ(o.msg, "") << v;
  }
}

TEST(DialogDns, HostRule) {
  // An empty host and @ both mean the name itself and give an empty label. Capitals are turned
  // into small letters, so the same host cannot end up under two spellings. The ".luma" ending is
  // caught in either case and gets its own advice, as the host is relative to the name.
  struct {
    const char *host;
    const char *label, *msg;
  } cases[] = {
      {"", "", ""},
      {"@", "", ""},
      {"www", "www", ""},
      {"WWW.Api", "www.api", ""},
      {"_site", "_site", ""},
      {"a.b.c", "a.b.c", ""},
      {"shop.mysite.luma", "", "hosts are relative — drop the \".luma\" (@ is mysite.luma itself)"},
      {"x.LUMA", "", "hosts are relative — drop the \".luma\" (@ is mysite.luma itself)"},
      {"a b", "", "hosts are letters, digits, - and _ in dot-separated labels"},
      {"a..b", "", "hosts are letters, digits, - and _ in dot-separated labels"},
      {"www.", "", "hosts are letters, digits, - and _ in dot-separated labels"},
  };
  for (const auto &k : cases) {
    dlg_dns_in in = dns_in("A", k.host, "192.0.2.1");
    dlg_dns_out o;
    dlg_dns_eval(&in, &o);
    EXPECT_STREQ(o.msg, k.msg) << k.host;
    // On a refused host there is no promise about the label or the plan, so they are compared only
    // when the message is empty.
    if (!k.msg[0]) {
      EXPECT_STREQ(o.label, k.label) << k.host;
      EXPECT_STREQ(o.plan[0].label, k.label) << k.host;
    }
  }
}

TEST(DialogDns, TtlIsWholeSecondsInRange) {
  // Only digits are accepted, so signs, spaces and units fail, while an empty field means the
  // default of 3600. The value 4294967297 is 2^32 + 1, which would turn into a valid 1 if it were
  // cut to 32 bits before the range check. The twenty nines are too large even for 64 bits.
  struct {
    const char *ttl;
    int ok;
    uint32_t value;
  } cases[] = {
      {"", 1, 3600},        {"1", 1, 1},    {"2147483647", 1, 2147483647u}, {"300", 1, 300},
      {"0", 0, 0},          {"-1", 0, 0},   {"+5", 0, 0},                   {" 5", 0, 0},
      {"5 ", 0, 0},         {"2147483648", 0, 0}, {"4294967297", 0, 0},     {"99999999999999999999", 0, 0},
      {"5s", 0, 0},         {"0x10", 0, 0}, {" ", 0, 0},
  };
  for (const auto &k : cases) {
    // The starting value 7 is not expected by any row, so a parser that reports success without
    // writing a result is caught.
    uint32_t v = 7;
    EXPECT_EQ(dlg_ttl_parse(k.ttl, &v), k.ok) << "'" << k.ttl << "'";
    if (k.ok) {
      EXPECT_EQ(v, k.value) << k.ttl;
    }
    dlg_dns_in in = dns_in("A", "www", "192.0.2.1", k.ttl);
    dlg_dns_out o;
    dlg_dns_eval(&in, &o);
    EXPECT_EQ(o.ok, k.ok) << "'" << k.ttl << "'";
    EXPECT_STREQ(o.msg, k.ok ? "" : "TTL is whole seconds from 1 to 2147483647") << k.ttl;
    if (k.ok) {
      EXPECT_EQ(o.plan[0].ttl, k.value);
    }
  }
  uint32_t v = 0;
  EXPECT_EQ(dlg_ttl_parse(nullptr, &v), 1);
  EXPECT_EQ(v, 3600u);
}

TEST(DialogDns, PreviewAndSize) {
  dlg_dns_in in = dns_in("A", "www", "192.0.2.10", "300");
  dlg_dns_out o;
  dlg_dns_eval(&in, &o);
  ASSERT_EQ(o.ok, 1);
  EXPECT_STREQ(o.preview, "www A 300 192.0.2.10");
  // Calling the encoder without a buffer only measures, so the displayed size is compared with the
  // length the encoder itself reports and not with a figure typed in by hand.
  EXPECT_EQ(o.size, dns_rec_encode(&o.plan[0], nullptr, 0));
  EXPECT_LE(o.size, 80);
  EXPECT_EQ(std::string(o.size_msg), "record is ~" + std::to_string(o.size) + " bytes");

  /* a record whose on-chain form passes 80 bytes still publishes */
  const std::string long_txt(100, 't');
  in = dns_in("TXT", "_site", long_txt.c_str());
  dlg_dns_eval(&in, &o);
  ASSERT_EQ(o.ok, 1);
  EXPECT_GT(o.size, 80);
  EXPECT_EQ(std::string(o.size_msg), "record is ~" + std::to_string(o.size) +
                                          " bytes · over 80 gossips fine, only the on-chain fallback is skipped");
  /* the boundary: the largest carrier-sized TXT and one byte more */
  for (int n = 1; n < 100; n++) {
    // The text must stay alive until the evaluation below, since the form only points at it. The
    // loop runs the length through the 80-byte limit and requires the displayed size and the
    // encoder's own verdict to change at the same length.
    std::string t(n, 'q');
    in = dns_in("TXT", "", t.c_str());
    dlg_dns_eval(&in, &o);
    ASSERT_EQ(o.ok, 1);
    EXPECT_EQ(o.size > 80, dns_rec_escape_hatchable(&o.plan[0]) == 0) << n;
  }
}

TEST(DialogDns, EditPublishesTheOldDeleteFirstWhenTheKeyChanges) {
  // A record is keyed by host and type. When either changes, a plan of two steps removes the old
  // key before the new record goes out; otherwise the old one would stay published. A change of
  // capitals or from @ to an empty host is the same key and needs just one step.
  struct {
    const char *old_host, *old_type, *host, *type;
    int nplan;
  } cases[] = {
      {"api", "A", "www", "A", 2},
      {"api", "A", "api", "AAAA", 2},
      {"api", "A", "API", "A", 1},
      {"@", "A", "", "A", 1},
      {"", "A", "@", "A", 1},
      {"", "TXT", "_site", "TXT", 2},
  };
  for (const auto &k : cases) {
    dlg_dns_in in = dns_in(k.type, k.host, strcmp(k.type, "AAAA") ? "192.0.2.1" : "2001:db8::1");
    if (!strcmp(k.type, "TXT")) in.value = "hello";
    in.edit = 1;
    in.old_host = k.old_host;
    in.old_type = type_code(k.old_type);
    dlg_dns_out o;
    dlg_dns_eval(&in, &o);
    ASSERT_EQ(o.ok, 1) << o.msg;
    ASSERT_EQ(o.nplan, k.nplan) << k.old_host << "→" << k.host;
    if (k.nplan == 2) {
      /* the delete of the old key: its host and type, no data */
      EXPECT_STREQ(o.plan[0].label, strcmp(k.old_host, "@") ? k.old_host : "");
      EXPECT_EQ(o.plan[0].type, type_code(k.old_type));
      EXPECT_EQ(o.plan[0].rdata_len, 0);
    }
    // The new record is the last step of the plan whether or not a delete comes first, so indexing
    // from the end works for both lengths.
    const zone_rec &r = o.plan[o.nplan - 1];
    EXPECT_STREQ(r.label, o.label);
    EXPECT_EQ(r.type, type_code(k.type));
    EXPECT_GT(r.rdata_len, 0);
  }
}

TEST(DialogDns, DeleteTakesWhatTheRecordHeld) {
  // While editing, the delete must aim at the key the record was opened with, not at what has been
  // typed since: the form says www and A, but api and AAAA are removed. Without an edit the typed
  // host and type are used, and a host that breaks the rules gives 0.
  dlg_dns_in in = dns_in("A", "www", "192.0.2.1");
  in.edit = 1;
  in.old_host = "api";
  in.old_type = ZONE_T_AAAA;
  zone_rec r;
  ASSERT_EQ(dlg_dns_delete(&in, &r), 1);
  EXPECT_STREQ(r.label, "api");
  EXPECT_EQ(r.type, ZONE_T_AAAA);
  EXPECT_EQ(r.rdata_len, 0);
  in.edit = 0;
  in.host = "@";
  ASSERT_EQ(dlg_dns_delete(&in, &r), 1);
  EXPECT_STREQ(r.label, "");
  EXPECT_EQ(r.type, ZONE_T_A);
  in.host = "x.luma";
  EXPECT_EQ(dlg_dns_delete(&in, &r), 0);
}

TEST(DialogDns, AutomaticPin) {
  // The pin goes under "_443._tcp" in front of the host, or alone for the name itself.
  struct {
    const char *host, *label;
  } labels[] = {
      {"shop", "_443._tcp.shop"}, {"", "_443._tcp"}, {"@", "_443._tcp"}, {"a.b", "_443._tcp.a.b"},
  };
  for (const auto &k : labels) {
    char out[64];
    ASSERT_EQ(dlg_pin_label(k.host, out, sizeof out), 1);
    EXPECT_STREQ(out, k.label);
  }
  char out[64];
  std::string long_host(54, 'h');
  // The prefix with its dot takes 10 characters, so a host of 53 makes a label of 63 and passes,
  // while 54 makes 64 and is refused.
  EXPECT_EQ(dlg_pin_label(long_host.c_str(), out, sizeof out), 0);
  EXPECT_EQ(dlg_pin_label(std::string(53, 'h').c_str(), out, sizeof out), 1);

  // The zone is cleared explicitly so that it starts with no records. Pins are added further down,
  // and each one changes the answers that follow.
  static zone_set zone;
  memset(&zone, 0, sizeof zone);
  uint8_t spki[32];
  memset(spki, 0xab, sizeof spki);
  /* no pin yet: A, AAAA and CNAME want one, other types not */
  EXPECT_EQ(dlg_dns_pin_wanted(ZONE_T_A, "shop", &zone), 1);
  EXPECT_EQ(dlg_dns_pin_wanted(ZONE_T_AAAA, "", &zone), 1);
  EXPECT_EQ(dlg_dns_pin_wanted(ZONE_T_CNAME, "@", &zone), 1);
  EXPECT_EQ(dlg_dns_pin_wanted(ZONE_T_TXT, "shop", &zone), 0);
  EXPECT_EQ(dlg_dns_pin_wanted(ZONE_T_MX, "", &zone), 0);
  /* the pin for shop */
  zone_rec pin;
  ASSERT_EQ(dlg_pin_rec("_443._tcp.shop", spki, &pin), 1);
  EXPECT_STREQ(pin.label, "_443._tcp.shop");
  EXPECT_EQ(pin.type, ZONE_T_TLSA);
  EXPECT_EQ(pin.ttl, 3600u);
  // Three leading bytes plus the 32-byte hash make 35. The TLSA values 3, 1, 1 tell a client to
  // match the server's own certificate by the SHA-256 of its public key.
  ASSERT_EQ(pin.rdata_len, 35);
  EXPECT_EQ(pin.rdata[0], 3);
  EXPECT_EQ(pin.rdata[1], 1);
  EXPECT_EQ(pin.rdata[2], 1);
  EXPECT_EQ(memcmp(pin.rdata + 3, spki, 32), 0);
  zone.recs[zone.count++] = pin;
  // A pin answers only for its own host. With the one for shop in the zone, shop wants no more,
  // but the name itself still does until its own pin is added below.
  EXPECT_EQ(dlg_dns_pin_wanted(ZONE_T_A, "shop", &zone), 0);
  EXPECT_EQ(dlg_dns_pin_wanted(ZONE_T_A, "", &zone), 1);
  ASSERT_EQ(dlg_pin_rec("_443._tcp", spki, &pin), 1);
  EXPECT_STREQ(pin.label, "_443._tcp");
  zone.recs[zone.count++] = pin;
  EXPECT_EQ(dlg_dns_pin_wanted(ZONE_T_A, "@", &zone), 0);
}

/* ---- Certificate for a subdomain ---- */

TEST(DialogSubdomain, HostRules) {
  // The rules overlap, so order shows. Four labels of 63 characters are each allowed, and the
  // total length is what is reported, although they would not fit the pin label either. One label
  // of 63 passes the first two limits and fails only the pin's 53. Capitals are refused here,
  // whereas the record form lowers them.
  const std::string L63(63, 'a'), L64(64, 'a');
  /* four 63-byte labels: 255 bytes before the name */
  const std::string OVER = L63 + "." + L63 + "." + L63 + "." + L63;
  const char *const CHARS = "lowercase letters, digits, - and . only";
  const char *const EMPTY = "no empty labels — no leading, trailing or double dots";
  struct {
    std::string sub;
    const char *msg;
  } cases[] = {
      {"shop", ""},
      {"a.b", ""},
      {"api-2", ""},
      {"", ""},
      {".", EMPTY},
      {"..", EMPTY},
      {"a..b", EMPTY},
      {".a", EMPTY},
      {"a.", EMPTY},
      {"UPPER", CHARS},
      {"a_b", CHARS},
      {"a b", CHARS},
      {"shop.mysite.luma!", CHARS},
      {L64, "each label is at most 63 characters"},
      {"x." + L64, "each label is at most 63 characters"},
      {OVER, "the full host would pass 253 characters"},
      {L63, "too long for its pin label — at most 53 characters"},
      {std::string(53, 'b'), ""},
  };
  for (const auto &k : cases) {
    dlg_sub_out o;
    dlg_sub_eval(k.sub.c_str(), "mysite", &o);
    EXPECT_STREQ(o.msg, k.msg) << k.sub;
    EXPECT_EQ(o.ok, k.msg[0] == 0 && !k.sub.empty()) << k.sub;
  }
  /* 253 bytes in all passes the host rule (the pin label refuses it later): 241 + "." + "mysite" + ".luma" */
  std::string sub = std::string(60, 'c') + "." + std::string(60, 'c') + "." + std::string(60, 'c') + "." +
                    std::string(58, 'c');
  // The sum is checked so that the boundary stays right if the strings above are edited: 3 × 60 +
  // 58 letters and 3 dots are 241, and the name, its ending and a dot bring it to 253.
  ASSERT_EQ(sub.size() + 1 + 6 + 5, 253u);
  dlg_sub_out o;
  dlg_sub_eval(sub.c_str(), "mysite", &o);
  // This host is still refused, but by the limit on the pin label, so the test can only say which
  // message must not appear. One letter more gives 254 and brings up the full-host message.
  EXPECT_STRNE(o.msg, "the full host would pass 253 characters");
  sub += "c";
  dlg_sub_eval(sub.c_str(), "mysite", &o);
  EXPECT_STREQ(o.msg, "the full host would pass 253 characters");
}

TEST(DialogSubdomain, HostLabelAndTexts) {
  // The host handed on leaves out the ".luma" ending, and the shown form adds it. With nothing
  // typed, a placeholder stands in for the subdomain so that the user sees the shape of the
  // result.
  dlg_sub_out o;
  dlg_sub_eval("shop", "mysite", &o);
  ASSERT_EQ(o.ok, 1);
  EXPECT_STREQ(o.host, "shop.mysite");
  EXPECT_STREQ(o.shown, "shop.mysite.luma");
  EXPECT_STREQ(o.label, "_443._tcp.shop");
  EXPECT_STREQ(o.note, "its pin publishes at _443._tcp.shop.mysite.luma automatically");
  dlg_sub_eval("", "mysite", &o);
  EXPECT_STREQ(o.shown, "<sub>.mysite.luma");
}

/* ---- Restore ---- */

TEST(DialogRestore, PhraseConfirmationAndQueue) {
  // The phrase is judged first, then the typed word, then operations in flight. The last row has
  // both of the latter faults and asks for the word. The line about the phrase is separate from
  // the message and stays positive while another check fails. Spaces around the word are ignored,
  // but capitals and extra letters are not.
  const char *const CONFIRM = "type \"restore\" to replace this wallet's key";
  const char *const INFLIGHT = "operations are still in flight — restore once they have confirmed";
  struct {
    const char *phrase, *confirm;
    int inflight;
    const char *line, *msg;
    int ok;
  } cases[] = {
      {PHRASE_OK, "restore", 0, "valid recovery phrase ✓", "", 1},
      {PHRASE_OK, " restore ", 0, "valid recovery phrase ✓", "", 1},
      {"", "restore", 0, "", "", 0},
      {"   ", "restore", 0, "", "", 0},
      {PHRASE_BAD_SUM, "restore", 0, "not a valid 12-word phrase yet", "not a valid 12-word phrase yet", 0},
      {"abandon abandon", "restore", 0, "not a valid 12-word phrase yet", "not a valid 12-word phrase yet", 0},
      {PHRASE_OK, "", 0, "valid recovery phrase ✓", CONFIRM, 0},
      {PHRASE_OK, "Restore", 0, "valid recovery phrase ✓", CONFIRM, 0},
      {PHRASE_OK, "restored", 0, "valid recovery phrase ✓", CONFIRM, 0},
      {PHRASE_OK, "yes", 0, "valid recovery phrase ✓", CONFIRM, 0},
      {PHRASE_OK, "restore", 1, "valid recovery phrase ✓", INFLIGHT, 0},
      {PHRASE_OK, "", 1, "valid recovery phrase ✓", CONFIRM, 0},
  };
  for (const auto &k : cases) {
    dlg_ctx c = ctx();
    c.ops_inflight = k.inflight;
    dlg_restore_out o;
    dlg_restore_eval(k.phrase, k.confirm, &c, &o);
    EXPECT_STREQ(o.phrase_line, k.line) << k.phrase << " / " << k.confirm;
    EXPECT_STREQ(o.msg, k.msg) << k.phrase << " / " << k.confirm;
    EXPECT_EQ(o.ok, k.ok) << k.phrase << " / " << k.confirm;
  }
}

/* ---- Guards ---- */

TEST(DialogGuards, LatchFiresOncePerOpening) {
  // The first call wins and later ones fail whatever their frame number, until a reset. This keeps
  // one opening of a dialog from sending its operation twice.
  dlg_latch l;
  dlg_latch_reset(&l);
  EXPECT_EQ(dlg_latch_fire(&l, 100), 1);
  /* the same frame (a double click) and later frames (a held Enter) */
  EXPECT_EQ(dlg_latch_fire(&l, 100), 0);
  EXPECT_EQ(dlg_latch_fire(&l, 101), 0);
  EXPECT_EQ(dlg_latch_fire(&l, 500), 0);
  // Refused calls leave the stored frame alone, so it still names the moment of the one that
  // fired.
  EXPECT_EQ(l.frame, 100);
  dlg_latch_reset(&l);
  EXPECT_EQ(dlg_latch_fire(&l, 501), 1);
  EXPECT_EQ(dlg_latch_fire(&l, 502), 0);
}

TEST(DialogGuards, RowStillHoldsTheOpenedName) {
  // The whole name is compared, so "wowza" does not pass for "wow". Two empty names do not match
  // either: an unused row must not be taken for the one the dialog was opened on. A null on either
  // side gives 0.
  EXPECT_EQ(dlg_same_row("wow", "wow"), 1);
  EXPECT_EQ(dlg_same_row("wow", "wowza"), 0);
  EXPECT_EQ(dlg_same_row("wow", ""), 0);
  EXPECT_EQ(dlg_same_row("", ""), 0);
  EXPECT_EQ(dlg_same_row(nullptr, "wow"), 0);
  EXPECT_EQ(dlg_same_row("wow", nullptr), 0);
  model_name rows[3] = {name_row("a", NS_OWNED, DAY), name_row("wow", NS_OWNED, DAY), name_row("b", NS_OWNED, DAY)};
  // The finders return the current index of a name, or -1 when it is gone or empty, so a caller
  // has to test for -1 before using the result as an index.
  EXPECT_EQ(dlg_find_name(rows, 3, "wow"), 1);
  EXPECT_EQ(dlg_find_name(rows, 3, "gone"), -1);
  EXPECT_EQ(dlg_find_name(rows, 3, ""), -1);
  model_listing ls[2] = {listing("gm", COIN, DAY), listing("satoshi", COIN, DAY)};
  EXPECT_EQ(dlg_find_listing(ls, 2, "satoshi"), 1);
  model_offer of[1] = {};
  snprintf(of[0].name, sizeof of[0].name, "lucky");
  EXPECT_EQ(dlg_find_offer(of, 1, "lucky"), 0);
  EXPECT_EQ(dlg_find_offer(of, 1, "luck"), -1);
}
