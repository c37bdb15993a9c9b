/*
** Send's rules: the recipient line with every lookup outcome, the amount
** messages in their order, the "max" amount and the sweep flag; and
** Settings' web-access notes and repair button.
*/
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gui/rules_wallet.h"

namespace {

const int64_t COIN = 100000000;
const char *const ADDR = "PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFL";
// Long enough to be shortened: the expected lines keep its first six and last five characters.
const char *const OWNER = "PmXk4aR7tq2LwzB8cVn3yHs5Jd6Ke9qWdE";

/* A send that goes through: a valid address, 5 coins of 12.401. */
send_in base(void) {
  send_in in = {};
  in.to = ADDR;
  // Whether the text is an address is decided by the caller and handed in. send_eval works from
  // this flag.
  in.to_is_addr = 1;
  in.coin = "lum";
  in.amount = "5";
  in.balance = 1240100000;
  in.fee = 100000;
  // An empty gate means nothing blocks sending. Any other text serves as the message shown to the
  // user.
  in.gate = "";
  return in;
}

// line is the text under the recipient field, state its colour class, and by_name tells whether
// the payee was reached through a name.
struct recipient_case {
  const char *to;
  int is_addr, lookup, demo;
  const char *owner;
  const char *line;
  int state, payee, by_name;
};

// Amount, balance and gate stay at the good values from base(), so whether sending is allowed
// depends on the recipient alone and can_send must equal payee_ok. A 13-character owner is shown
// whole. A trailing ".luma" makes no difference to the result.
TEST(SendRecipient, LineAndPayeeByLookup) {
  const recipient_case CASES[] = {
      /* An address wins even when a name of the same text exists. */
      {ADDR, 1, SEND_LOOKUP_FOUND, 0, OWNER, "✓ valid address", SEND_TO_OK, 1, 0},
      {"doge-p2p", 0, SEND_LOOKUP_FOUND, 0, OWNER, "✓ name → PmXk4a…9qWdE", SEND_TO_OK, 1, 1},
      {"doge-p2p.luma", 0, SEND_LOOKUP_FOUND, 0, OWNER, "✓ name → PmXk4a…9qWdE", SEND_TO_OK, 1, 1},
      {"short", 0, SEND_LOOKUP_FOUND, 0, "Pu1234567890a", "✓ name → Pu1234567890a", SEND_TO_OK, 1, 1},
      {"vault", 0, SEND_LOOKUP_NOT_PLAIN, 0, "", "that name's owner isn't a plain address", SEND_TO_BAD, 0, 0},
      {"nobody", 0, SEND_LOOKUP_MISSING, 0, "", "no such name on-chain", SEND_TO_BAD, 0, 0},
      /* Text that is no name is never looked up, whatever the caller says. */
      {"Pu-not-an-addr!", 0, SEND_LOOKUP_FOUND, 0, OWNER, "not a valid lum address or name", SEND_TO_BAD, 0, 0},
      {"-dash", 0, SEND_LOOKUP_NONE, 1, "", "not a valid lum address or name", SEND_TO_BAD, 0, 0},
      /* Demo mode pays every name to the fixed owner. */
      {"satoshi", 0, SEND_LOOKUP_NONE, 1, "", "✓ name → PmXk4a…9qWdE", SEND_TO_OK, 1, 1},
      {"", 0, SEND_LOOKUP_NONE, 0, "", "", SEND_TO_EMPTY, 0, 0},
  };
  for (const recipient_case &c : CASES) {
    send_in in = base();
    in.to = c.to, in.to_is_addr = c.is_addr, in.lookup = c.lookup, in.demo = c.demo, in.owner_addr = c.owner;
    send_out out = send_eval(&in);
    EXPECT_STREQ(out.to_line, c.line) << c.to;
    EXPECT_EQ(out.to_state, c.state) << c.to;
    EXPECT_EQ(out.payee_ok, c.payee) << c.to;
    EXPECT_EQ(out.payee_is_name, c.by_name) << c.to;
    EXPECT_EQ(out.can_send, c.payee) << c.to;
  }
}

// gate is the reason the caller gives for not sending now, and msg is the one message the amount
// field may show.
struct amount_case {
  const char *amount;
  int64_t balance;
  const char *gate;
  const char *msg;
  int can_send;
};

// The checks run in a fixed order: parse, dust, balance, gate. The first that fails gives the
// message. The fee counts toward the balance: 20 + 0.001 - 12.401 is 7.6 short, and 12.401 alone
// is short by the fee. For the largest amount the expected shortfall contains no fee, because
// amount plus fee stops at the 64-bit limit instead of wrapping to a negative total.
TEST(SendAmount, FirstMatchingMessage) {
  const amount_case CASES[] = {
      {"5", 1240100000, "", "", 1},
      {"abc", 1240100000, "", "not a valid amount", 0},
      {"1,5", 1240100000, "", "not a valid amount", 0},
      {"0.005", 1240100000, "", "below the 0.01 dust minimum", 0},
      {"0.01", 1240100000, "", "", 1},
      /* Dust comes before a shortfall, a shortfall before the queue. */
      {"0.005", 0, "the op queue is full", "below the 0.01 dust minimum", 0},
      {"20", 1240100000, "the op queue is full", "insufficient balance — short 7.6 ¤", 0},
      {"12.401", 1240100000, "", "insufficient balance — short 0.001 ¤", 0},
      {"92233720368.54775807", 1240100000, "", "insufficient balance — short 92,233,720,356.1468 ¤", 0},
      {"5", 1240100000, "the op queue is full — wait for the next block", "the op queue is full — wait for the next block", 0},
      /* Nothing typed: no message, and nothing to send. */
      {"", 1240100000, "the op queue is full", "", 0},
  };
  for (const amount_case &c : CASES) {
    send_in in = base();
    in.amount = c.amount, in.balance = c.balance, in.gate = c.gate;
    send_out out = send_eval(&in);
    EXPECT_STREQ(out.msg, c.msg) << c.amount;
    EXPECT_EQ(out.can_send, c.can_send) << c.amount;
  }
}

TEST(SendAmount, TotalIsAmountPlusFee) {
  send_in in = base();
  in.amount = "0.5";
  send_out out = send_eval(&in);
  EXPECT_TRUE(out.amount_ok);
  EXPECT_EQ(out.amount, COIN / 2);
  // 50000000 for the amount and 100000 for the fee give 50100000.
  EXPECT_EQ(out.total, COIN / 2 + 100000);
}

struct max_case {
  int64_t balance, fee;
  const char *text;
};

// The text is the balance less the fee, without trailing zeros. A balance smaller than the fee
// gives "0" and not a negative amount.
TEST(SendMax, FillsBalanceLessFee) {
  const max_case CASES[] = {
      {COIN, 100000, "0.999"},
      {1240100000, 100000, "12.4"},
      {3 * COIN + 100000, 100000, "3"},
      {COIN + 100001, 100000, "1.00000001"},
      {50000, 100000, "0"},
  };
  char buf[32];
  for (const max_case &c : CASES) EXPECT_STREQ(send_max_text(buf, sizeof buf, c.balance, c.fee), c.text);
}

struct sweep_case {
  const char *amount;
  int sweep;
};

/* Balance 1.0, fee 0.001: the change left must be 0.01 or more, or the
** payment takes everything. */
TEST(SendMax, MaxAmountSweeps) {
  // 0.98900001 plus the fee leaves 0.00999999, just under the dust minimum, so the payment sweeps.
  // 0.989 leaves exactly 0.01, which is kept as change.
  const sweep_case CASES[] = {
      {"0.999", 1},
      {"0.98900001", 1},
      {"0.989", 0},
      {"0.5", 0},
  };
  for (const sweep_case &c : CASES) {
    send_in in = base();
    in.balance = COIN;
    in.amount = c.amount;
    send_out out = send_eval(&in);
    EXPECT_TRUE(out.can_send) << c.amount;
    EXPECT_EQ(out.sweep, c.sweep) << c.amount;
  }
  char max[32];
  send_in in = base();
  in.balance = COIN;
  // Feeds the filled-in text back as if it had been typed, so the formatter and the parser must
  // agree to the last unit. in.amount points into max, which has to live until send_eval has run.
  in.amount = send_max_text(max, sizeof max, in.balance, in.fee);
  send_out out = send_eval(&in);
  EXPECT_EQ(out.amount, in.balance - in.fee);
  EXPECT_TRUE(out.can_send);
  EXPECT_TRUE(out.sweep);
}

// One ".luma" is taken off and the rest must be a valid name. "wow.luma.luma" leaves "wow.luma",
// whose dot is not allowed. Upper case is refused here and not lowered, and so are names starting
// with "xn--".
TEST(SendName, OnlyValidNamesAreLookedUp) {
  const struct {
    const char *to, *name;
  } CASES[] = {
      {"doge-p2p", "doge-p2p"}, {"wow.luma", "wow"}, {"Wow", nullptr}, {".luma", nullptr},
      {"a b", nullptr},         {"xn--abc", nullptr}, {"wow.luma.luma", nullptr},
  };
  for (const auto &c : CASES) {
    char out[64] = "";
    EXPECT_EQ(send_name_of(c.to, out, sizeof out), c.name ? 1 : 0) << c.to;
    if (c.name) {
      EXPECT_STREQ(out, c.name);
    }
  }
}

// The first argument of settings_web_note is what the user wants and the second is whether that
// state was reached, which gives four texts.
TEST(Settings, WebAccessNotesAndRepair) {
  EXPECT_STREQ(settings_web_note(1, 1), "enabled ✓");
  EXPECT_STREQ(settings_web_note(1, 0), "install incomplete");
  EXPECT_STREQ(settings_web_note(0, 1), "removed ✓");
  EXPECT_STREQ(settings_web_note(0, 0), "uninstall incomplete");
  /* wanted, works, note frames, busy */
  const int CASES[][5] = {
      {1, 0, 0, 0, 1}, {1, 1, 0, 0, 0}, {0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {1, 0, 12, 0, 0}, {1, 0, 0, 1, 0},
  };
  for (const auto &c : CASES) EXPECT_EQ(settings_show_repair(c[0], c[1], c[2], c[3]), c[4]);
}

}  // namespace
