/*
** What a wallet transaction costs and may cost, against a real index
** database: the fee held against the engine's quote and grown with the
** transaction's size, the rent held to the days the fold grants, a
** reserve refused unless the settle after it can be paid, and a market leg
** refused when the price moved after the user confirmed it.
*/
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "names/state.h"
#include "support/wallet_fixture.h"
#include "wallet/wallet.h"

namespace {

/*
** The quote is for 480 bytes of transaction: a transaction of sixteen
** inputs pays it once per 480 bytes begun (its size estimated from its
** inputs and outputs before signing), or the fee chosen when that is more.
*/
TEST(WalletSelect, FeeGrowsWithTheSize) {
  struct row {
    int coins; /* of one coin each */
    int64_t amount, fee, quote, paid;
  };
  const row ROWS[] = {
      {1, COIN / 2, 100000, 100000, 100000},
      {16, 15 * COIN + COIN / 2, 100000, 100000, 600000}, /* about 2,440 bytes: six quotes */
      {16, 15 * COIN + COIN / 2, 100000, 200000, 1200000},
      {16, 15 * COIN + COIN / 2, 1000000, 100000, 1000000}, /* the fee chosen is more */
      {16, 15 * COIN + COIN / 2, 100000, 0, 600000},        /* no quote: the relay floor's */
  };
  for (const row &c : ROWS) {
    wallet_fixture f;
    for (int i = 0; i < c.coins; i++) f.utxo(COIN, (uint8_t)(i + 1));
    f.req.type = SWL_SEND;
    memcpy(f.req.recipient, f.other, 20);
    f.req.amount = c.amount;
    f.req.fee = c.fee;
    f.req.fee_quote = c.quote;
    swl_out o;
    ASSERT_EQ(swl_run(&f.req, &o), 1) << c.coins << ": " << o.msg;
    EXPECT_EQ(o.n_ins, c.coins);
    EXPECT_EQ(o.fee, c.paid) << c.coins << " at " << c.quote;
    EXPECT_EQ(sum_outputs(o) + o.fee, o.in_total);
    int64_t units = (int64_t)(o.raw_len + 479) / 480;
    EXPECT_GE(o.fee, std::max<int64_t>(c.quote, 100000) * units) << o.raw_len << " bytes";
  }
}

/*
** A rent is refused when it buys more days than the names have room for,
** at the next block's rate and clock: a claim has a year, a renew what
** brings each name to a year (365 less its days left, rounded up). The
** refusal names the most useful rent. At 2,800,000 koinu a quantum a day
** costs 0.001; at the rate floor a koinu buys 28 days.
*/
TEST(WalletOps, RentWithinTheRoom) {
  const int64_t T = 1700000000, DAY = 86400, MILLI = 100000;
  const char *KEEPS = " \xe2\x80\x94 the fold would keep the rest; the most useful rent is ";
  struct row {
    int64_t per_byte; /* 0: the rate floor */
    int type;
    std::vector<std::string> names; /* a renew's; empty: every name held */
    int64_t rent;
    std::string refusal; /* empty: built */
  };
  const row ROWS[] = {
      {14000, SWL_CLAIM, {}, 365 * MILLI, ""},
      {14000, SWL_CLAIM, {}, 366 * MILLI,
       std::string("a rent of 0.36600000 buys 366 days but a claim has room for 365") + KEEPS + "0.36500000"},
      {14000, SWL_RENEW, {"x"}, 337 * MILLI, ""},
      {14000, SWL_RENEW, {"x"}, 480 * MILLI,
       std::string("a rent of 0.48000000 buys 480 days but 'x' has room for 337") + KEEPS + "0.33700000"},
      {14000, SWL_RENEW, {"x", "y"}, 402 * MILLI, ""},
      {14000, SWL_RENEW, {"x", "y"}, 403 * MILLI,
       std::string("a rent of 0.40300000 buys 403 days but the 2 names have room for 402 in all") + KEEPS +
           "0.40200000"},
      {14000, SWL_RENEW, {}, 403 * MILLI,
       std::string("a rent of 0.40300000 buys 403 days but the 3 names have room for 402 in all") + KEEPS +
           "0.40200000"},
      {14000, SWL_RENEW, {"capped"}, MILLI,
       "a rent of 0.00100000 buys 1 day but 'capped' has room for 0 \xe2\x80\x94 the fold would keep all of it"},
      {14000, SWL_RENEW, {"gone"}, MILLI,
       "'gone' lapses before the next block \xe2\x80\x94 a renew would burn the rent for nothing"},
      {0, SWL_CLAIM, {}, 13, ""},
      {0, SWL_CLAIM, {}, 14, std::string("a rent of 0.00000014 buys 392 days but a claim has room for 365") + KEEPS +
                                 "0.00000013"},
      {0, SWL_RENEW, {"x"}, 12, ""},
      {0, SWL_RENEW, {"x"}, 13, std::string("a rent of 0.00000013 buys 364 days but 'x' has room for 337") + KEEPS +
                                    "0.00000012"},
  };
  for (const row &c : ROWS) {
    wallet_fixture f;
    if (c.per_byte) f.priced(c.per_byte);
    f.utxo(100 * COIN, 1);
    f.row("x", "me", SM_OWNED, T + 27 * DAY + 4 * DAY / 10); /* 27.4 days left: room for 337 */
    f.row("y", "me", SM_OWNED, T + 300 * DAY);                /* room for 65 */
    f.row("capped", "me", SM_OWNED, T + 365 * DAY);
    f.row("gone", "me", SM_OWNED, T);
    swl_req r = f.req;
    r.type = c.type;
    r.amount = c.rent;
    snprintf(r.name, SWL_NAME_CAP, "fresh");
    for (const std::string &n : c.names) snprintf(r.names[r.n_names++], SWL_NAME_CAP, "%s", n.c_str());
    swl_out o;
    int ok = swl_run(&r, &o);
    std::string what = std::to_string(c.rent) + " for " + (c.names.empty() ? "*" : c.names[0]);
    if (c.refusal.empty()) {
      EXPECT_EQ(ok, 1) << what << ": " << o.msg;
    } else {
      EXPECT_EQ(ok, 0) << what;
      EXPECT_EQ(o.msg, c.refusal) << what;
    }
  }
}

/*
** A reserve is refused unless the spendable balance also pays the settle
** after it: the deposit, as much again burnt, the remainder, two fees and
** the change buffer, or the settle is refused and the deposit lost. The
** balance is the coin choice's: pending spends leave it, the pending
** output joins it.
*/
TEST(WalletOps, ReserveNeedsTheSettle) {
  const int64_t t = 1700000000, FEE = 100000;
  const int64_t NEED = 4 * COIN + 2 * FEE + SWL_CHANGE_BUFFER; /* 4.012 for a 4-coin listing */
  struct row {
    const char *what;
    int64_t coin;     /* the one unspent output */
    int spent;        /* a pending transaction spends it */
    int64_t pending;  /* the pending output's value (0: none) */
    const char *name; /* "theirs" or "mine" */
    const char *refusal;
  };
  const row ROWS[] = {
      {"exactly enough", NEED, 0, 0, "theirs", nullptr},
      {"a koinu short", NEED - 1, 0, 0, "theirs",
       "a bid needs 4.01200000 to reserve and settle (you have 4.01199999) \xe2\x80\x94 the deposit would be lost"},
      {"reclaiming one's own listing", 5 * COIN, 0, 0, "mine", nullptr},
      {"reclaiming short", 3 * COIN, 0, 0, "mine",
       "a reclaim needs 4.01200000 to reserve and settle (you have 3.00000000) \xe2\x80\x94 the deposit would be lost"},
      {"the coin a pending spend takes", 10 * COIN, 1, 0, "theirs",
       "a bid needs 4.01200000 to reserve and settle (you have 0.00000000) \xe2\x80\x94 the deposit would be lost"},
      {"the pending change pays", 10 * COIN, 1, NEED, "theirs", nullptr},
  };
  for (const row &c : ROWS) {
    wallet_fixture f;
    f.utxo(c.coin, 1);
    f.row("theirs", "other", SM_LISTED, t + 400 * 86400, 4 * COIN, t + 18000);
    f.row("mine", "me", SM_LISTED, t + 400 * 86400, 4 * COIN, t + 18000);
    swl_req r = f.req;
    r.type = SWL_RESERVE;
    r.fee = FEE;
    snprintf(r.name, SWL_NAME_CAP, "%s", c.name);
    if (c.spent) {
      r.n_pending_spends = 1;
      memset(r.pending_spends[0].txid, 0, 32);
      r.pending_spends[0].txid[0] = 1;
      r.pending_spends[0].vout = 1;
    }
    if (c.pending) {
      r.has_pending_out = 1;
      memset(r.pending_out.txid, 0x77, 32);
      r.pending_out.vout = 1;
      r.pending_value = c.pending;
      memcpy(r.pending_owner, f.ctx.h160, 20);
    }
    swl_out o;
    int ok = swl_run(&r, &o);
    if (!c.refusal) {
      EXPECT_EQ(ok, 1) << c.what << ": " << o.msg;
      EXPECT_EQ(verify_action(&f.ctx, o.raw, o.raw_len, SM_OP_RESERVE), 1) << c.what;
    } else {
      EXPECT_EQ(ok, 0) << c.what;
      EXPECT_STREQ(o.msg, c.refusal) << c.what;
    }
  }
}

/* A reserve or a payment queued at the price the user confirmed is refused
** when the row holds another price by the time it is built. */
TEST(WalletOps, ConfirmedPriceHolds) {
  const int64_t t = 1700000000;
  struct row {
    int type;
    const char *name;
    uint64_t confirmed;
    const char *refusal;
  };
  const row ROWS[] = {
      {SWL_RESERVE, "list", 0, nullptr}, /* none confirmed: the row's */
      {SWL_RESERVE, "list", 5 * COIN, nullptr},
      {SWL_RESERVE, "list", 4 * COIN, "the price changed to 5.00000000 since you confirmed 4.00000000"},
      {SWL_PAY, "offr", 3 * COIN, nullptr},
      {SWL_PAY, "offr", 3 * COIN - 1, "the price changed to 3.00000000 since you confirmed 2.99999999"},
  };
  for (const row &c : ROWS) {
    wallet_fixture f;
    f.utxo(100 * COIN, 1);
    f.row("list", "other", SM_LISTED, t + 400 * 86400, 5 * COIN, t + 18000);
    f.row("offr", "other", SM_OFFERED, t + 400 * 86400, 3 * COIN, t + 7200 * 2, "me");
    swl_req r = f.req;
    r.type = c.type;
    r.confirmed_price = c.confirmed;
    snprintf(r.name, SWL_NAME_CAP, "%s", c.name);
    swl_out o;
    int ok = swl_run(&r, &o);
    if (!c.refusal) {
      EXPECT_EQ(ok, 1) << c.name << " " << c.confirmed << ": " << o.msg;
    } else {
      EXPECT_EQ(ok, 0) << c.name << " " << c.confirmed;
      EXPECT_STREQ(o.msg, c.refusal);
    }
  }
}

/*
** The fee chosen is held against the engine's quote beside it, never
** against itself: up to a hundred times the quote is a choice, past it a
** mistake, and so is any fee past a coin however large the quote (the
** quote counts for no more than the engine's own ceiling of 0.1).
*/
TEST(WalletCheck, FeeHeldAgainstTheQuote) {
  wallet_fixture f;
  f.utxo(100 * COIN, 1);
  const std::string REFUSED = "self-check refused the tx \xe2\x80\x94 ";
  struct row {
    int64_t quote, fee;
    const char *refusal; /* nullptr: built */
  };
  const row ROWS[] = {
      {100000, 100000, nullptr},        /* 1x */
      {100000, 10000000, nullptr},      /* 100x */
      {100000, 10000001, "a fee of 0.10000001 is absurd (over 100 times the quote of 0.00100000)"},
      {0, 10000000, nullptr},           /* no quote: the relay floor */
      {0, 10100000, "a fee of 0.10100000 is absurd (over 100 times the quote of 0.00100000)"},
      {5000000, COIN, nullptr},         /* 20x, at the ceiling */
      {5000000, COIN + 1, "a fee of 1.00000001 is over the 1.00000000 a transaction may pay (the quote is 0.05000000)"},
      /* the fee taken for its own quote */
      {9 * COIN, 9 * COIN,
       "a fee of 9.00000000 is over the 1.00000000 a transaction may pay (the quote is 0.10000000)"},
  };
  for (const row &c : ROWS) {
    swl_req r = f.req;
    r.type = SWL_SEND;
    memcpy(r.recipient, f.other, 20);
    r.amount = COIN;
    r.fee = c.fee;
    r.fee_quote = c.quote;
    swl_out o;
    int ok = swl_run(&r, &o);
    std::string what = std::to_string(c.fee) + " against " + std::to_string(c.quote);
    if (!c.refusal) {
      EXPECT_EQ(ok, 1) << what << ": " << o.msg;
      EXPECT_EQ(o.fee, c.fee) << what;
    } else {
      EXPECT_EQ(ok, 0) << what;
      EXPECT_EQ(o.msg, REFUSED + c.refusal) << what;
    }
  }
}

}  // namespace
