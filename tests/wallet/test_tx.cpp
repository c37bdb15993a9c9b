/*
** Wallet transactions against a real index database and a real loopback
** peer: amounts, coin selection, the self-check, every refusal, the
** watched broadcast.
*/
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/bytes.h"
#include "indexer/db.h"
#include "indexer/mempool.h"
#include "indexer/net.h"
#include "indexer/serve.h"
#include "core/sha256.h"
#include "core/sql.h"
#include "core/win_compat.h"
#include "names/attrib.h"
#include "names/state.h"
#include "support/fixtures.h"
#include "support/wallet_fixture.h"
#include "support/process.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

/* wallet_fixture, p2pkh_out and sum_outputs: support/wallet_fixture.h */

TEST(WalletAmount, ParseTable) {
  struct {
    const char *text;
    int ok;
    int64_t koinu;
  } CASES[] = {
      {"1", 1, 100000000},
      {"0.01", 1, 1000000},
      {"1650.00000001", 1, 165000000001},
      {".5", 1, 50000000},
      {"5.", 1, 500000000},
      {"0", 1, 0},
      {"92233720368", 1, 9223372036800000000},
      {"92233720368.54775807", 1, INT64_MAX},
      {"92233720368.54775808", 0, 0},
      {"92233720368.99999999", 0, 0},
      {"92233720369", 0, 0},
      {"99999999999999999999999", 0, 0},
      {"1.234567890", 0, 0},
      {"x", 0, 0},
      {"", 0, 0},
      {".", 0, 0},
      {"-1", 0, 0},
      {"+1", 0, 0},
      {"1..2", 0, 0},
      {"1.2.3", 0, 0},
      {" 1", 0, 0},
      {"1e8", 0, 0},
  };
  for (const auto &c : CASES) {
    // No accepted text can give a negative amount, so a parse that reported success without
    // storing a value would fail the comparison.
    int64_t v = -7;
    EXPECT_EQ(parse_amt(c.text, &v), c.ok) << c.text;
    // Only accepted texts have their value compared. What a refused parse leaves in v is not part
    // of the contract tested here.
    if (c.ok) {
      EXPECT_EQ(v, c.koinu) << c.text;
    }
  }
}

// Success is 0 here, unlike the wallet calls below that return 1.
TEST(WalletSelftest, EveryCheckPasses) { EXPECT_EQ(swl_selftest(), 0); }

TEST(WalletCarrier, SizeClampsToRelayPolicy) {
  struct {
    // The script overhead comes off the carrier size: two bytes for a short push (40 gives 38),
    // three once the push exceeds 75 bytes (83 gives 80). Larger sizes stay at 80. Renew then
    // leaves 9 bytes fewer and transfer 29 fewer, so 38 gives 29 and 9, while a payload of 5 gives
    // 0 rather than a negative budget.
    int size, payload, renew, xfer;
  } CASES[] = {{83, 80, 71, 51}, {40, 38, 29, 9}, {7, 5, 0, 0}, {259, 80, 71, 51}, {100000, 80, 71, 51}};
  for (const auto &c : CASES) {
    // The size is a process-wide setting, not part of a context or request.
    swl_set_datacarriersize(c.size);
    EXPECT_EQ(swl_payload_max(), c.payload) << c.size;
    EXPECT_EQ(swl_flags_budget_renew(), c.renew) << c.size;
    EXPECT_EQ(swl_flags_budget_xfer(), c.xfer) << c.size;
  }
  // Leaves 83 in force, so tests that run later in this process do not inherit the last size of
  // the table.
  swl_set_datacarriersize(83);
  // The deposit is 50 parts in 10000, or 0.5%: 500000000 * 50 / 10000 = 2500000.
  EXPECT_EQ(swl_deposit(5 * COIN), 2500000u);
  // Multiplying the largest amount by 50 overflows 64 bits, so the expected value is computed in
  // 128 bits. After the division it fits again.
  EXPECT_EQ(swl_deposit(UINT64_MAX), (uint64_t)((unsigned __int128)UINT64_MAX * 50 / 10000));
}

TEST(WalletSelect, PaysFromLargestAndChecksWholeTx) {
  wallet_fixture f;
  f.utxo(5 * COIN, 1);
  f.utxo(3 * COIN, 2);
  f.utxo(1 * COIN, 3);
  f.req.type = SWL_SEND;
  memcpy(f.req.recipient, f.other, 20);
  f.req.amount = 4 * COIN;
  swl_out o;
  ASSERT_EQ(swl_run(&f.req, &o), 1) << o.msg;
  EXPECT_EQ(o.status, SWL_SENT);
  // The largest coin is taken first. It covers 4 + 0.001 fee + 0.01 buffer = 4.011 on its own, so
  // the two smaller coins stay untouched.
  EXPECT_EQ(o.n_ins, 1);
  EXPECT_EQ(o.in_total, 5 * COIN);
  // 500000000 - 400000000 - 100000. The buffer is only required to be there; it comes back as part
  // of the change.
  EXPECT_EQ(o.change, 99900000);
  EXPECT_EQ(o.has_change, 1);
  // Whatever the outputs do not pay is the fee, so this catches any koinu lost or created between
  // selection and serialization.
  EXPECT_EQ(sum_outputs(o) + f.req.fee, o.in_total);
  char why[128];
  EXPECT_EQ(txcheck_stateless(o.raw, o.raw_len, why, sizeof why), 1) << why;
  idx_attrib a;
  // The indexer must recover the signer from the raw bytes alone, and it must be this wallet's key
  // hash.
  EXPECT_EQ(idx_attribute(o.raw, o.raw_len, 0, &a), IDX_ATTRIB_OK);
  EXPECT_EQ(memcmp(a.hash160, f.ctx.h160, 20), 0);
  /* deterministic nonce: the same request signs to the same bytes */
  swl_out o2;
  ASSERT_EQ(swl_run(&f.req, &o2), 1);
  EXPECT_EQ(std::string(o.txid_hex), std::string(o2.txid_hex));
  /* an outpoint a pending transaction spends is never selected */
  f.req.n_pending_spends = 1;
  // The 5-coin output is now taken by the first transaction. The next largest, 3 coins, covers 2 +
  // 0.001 + 0.01 and is chosen instead.
  f.req.pending_spends[0] = o.ins[0];
  f.req.amount = 2 * COIN;
  ASSERT_EQ(swl_run(&f.req, &o2), 1) << o2.msg;
  EXPECT_EQ(o2.in_total, 3 * COIN);
}

TEST(WalletSelect, SweepAndShortfallTexts) {
  wallet_fixture f;
  f.utxo(2 * COIN, 1);
  f.utxo(2 * COIN, 2);
  f.req.type = SWL_SEND;
  memcpy(f.req.recipient, f.other, 20);
  f.req.amount = 3 * COIN;
  // In a sweep the requested 3 coins do not limit the payment: both coins are spent and the
  // recipient gets 4 - 0.001 = 3.999, with no change output.
  f.req.sweep = 1;
  f.req.change_buffer = 0;
  swl_out o;
  ASSERT_EQ(swl_run(&f.req, &o), 1) << o.msg;
  EXPECT_EQ(o.n_ins, 2);
  EXPECT_EQ(o.has_change, 0);
  /* the recipient gets everything the fee does not take */
  EXPECT_EQ(4 * COIN - sum_outputs(o), 100000);
  EXPECT_EQ(o.fee, 100000);

  wallet_fixture g;
  // Twenty equal coins put the balance above what one transaction can reach: 16 inputs carry only
  // 16 coins. The refusal must name both figures, since the remedy is to consolidate, not to add
  // funds.
  for (int i = 0; i < 20; i++) g.utxo(COIN, (uint8_t)(i + 1));
  g.req.type = SWL_SEND;
  memcpy(g.req.recipient, g.other, 20);
  g.req.amount = 17 * COIN;
  ASSERT_EQ(swl_run(&g.req, &o), 0);
  EXPECT_STREQ(o.msg,
               "insufficient spendable balance \xe2\x80\x94 need 17.01100000 (incl. the 0.01 change buffer), have "
               "16.00000000 reachable (one tx spends at most 16 inputs; your full balance is 20.00000000 \xe2\x80\x94 "
               "consolidate first)");
  g.req.amount = 30 * COIN;
  // Only tags 1 to 3 remain. Now the balance itself is short, not the input limit, so the
  // consolidation hint must be gone from the message.
  g.exec("DELETE FROM utxos WHERE vout>3");
  ASSERT_EQ(swl_run(&g.req, &o), 0);
  EXPECT_STREQ(o.msg,
               "insufficient spendable balance \xe2\x80\x94 need 30.01100000 (incl. the 0.01 change buffer), have 3.00000000");
}

TEST(WalletSelect, CoinbaseSpendsOnlyWhenMature) {
  wallet_fixture f; /* tip 500 */
  // The tip's own block counts as one confirmation: 500 - 402 + 1 = 99.
  f.utxo(50 * COIN, 1, 1, 402); /* 99 confirmations */
  f.utxo(2 * COIN, 2);
  f.req.type = SWL_SEND;
  memcpy(f.req.recipient, f.other, 20);
  f.req.amount = 10 * COIN;
  swl_out o;
  ASSERT_EQ(swl_run(&f.req, &o), 0);
  // The immature 50 coins must be left out of the reported balance too, not merely out of the
  // selection.
  EXPECT_NE(std::string(o.msg).find("have 2.00000000"), std::string::npos) << o.msg;
  f.exec("UPDATE utxos SET height=401 WHERE vout=1"); /* 100 confirmations */
  ASSERT_EQ(swl_run(&f.req, &o), 1) << o.msg;
  EXPECT_EQ(o.in_total, 50 * COIN);
}

/* Every operation builds a carrier the fold decodes and attributes to us. */
TEST(WalletOps, EveryTypeBuildsWhatTheFoldAccepts) {
  wallet_fixture f;
  f.utxo(100 * COIN, 1);
  /* 300 days left: room for 65 more, of which two koinu buy 56 at the rate floor */
  const int64_t far = 1700000000 + 300 * 86400, RENT = 2;
  f.row("mine", "me", SM_OWNED, far);
  f.row("list", "other", SM_LISTED, far, 5 * COIN, 1700000000 + 18000);
  f.row("resv", "other", SM_RESERVED, far, 5 * COIN, 0, "me", 2500000, 2500000, 1700000000 + 18000);
  f.row("offr", "other", SM_OFFERED, far, 3 * COIN, 1700000000 + 7200 * 2, "me");
  struct {
    int type;
    const char *name;
    int op;
    int64_t debit;
  } CASES[] = {
      {SWL_CLAIM, "fresh", SM_OP_COMMIT, 0},      {SWL_RENEW, "", SM_OP_RENEW, RENT},
      {SWL_RENEW, "mine", SM_OP_RENEW, RENT},     {SWL_TRANSFER, "mine", SM_OP_TRANSFER, 0},
      {SWL_SELL, "mine", SM_OP_SELL, 0},          {SWL_RELEASE, "mine", SM_OP_RELEASE, 0},
      {SWL_RESERVE, "list", SM_OP_RESERVE, 5000000}, {SWL_SETTLE, "resv", SM_OP_SETTLE, 5 * COIN - 5000000},
      {SWL_PAY, "offr", SM_OP_PAY, 3 * COIN},     {SWL_OFFER, "mine", SM_OP_SELLTO, 0},
  };
  for (const auto &c : CASES) {
    swl_req r = f.req;
    r.type = c.type;
    r.amount = RENT;
    memcpy(r.recipient, f.other, 20);
    r.price = 3 * COIN;
    if ((c.type == SWL_RENEW || c.type == SWL_TRANSFER || c.type == SWL_RELEASE) && c.name[0]) {
      snprintf(r.names[0], SWL_NAME_CAP, "%s", c.name);
      r.n_names = 1;
    } else {
      snprintf(r.name, SWL_NAME_CAP, "%s", c.name);
    }
    swl_out o;
    ASSERT_EQ(swl_run(&r, &o), 1) << c.type << " " << o.msg;
    EXPECT_EQ(verify_action(&f.ctx, o.raw, o.raw_len, c.op), 1) << c.type;
    for (int i = 0; i < o.n_ins; i++) {
      idx_attrib a;
      EXPECT_EQ(idx_attribute(o.raw, o.raw_len, (uint32_t)i, &a), IDX_ATTRIB_OK);
    }
    /* the balance moves by exactly the debit and the fee */
    EXPECT_EQ(o.in_total - o.change, c.debit + r.fee) << c.type;
    char why[128];
    EXPECT_EQ(txcheck_stateless(o.raw, o.raw_len, why, sizeof why), 1) << c.type << why;
  }
}

TEST(WalletOps, RefusalsTable) {
  wallet_fixture f;
  f.utxo(100 * COIN, 1);
  // Rows below are placed around t, the tip time, so that each one trips a single rule. Rows with
  // the far lease rule out the lease as the cause.
  const int64_t t = 1700000000, far = t + 400 * 86400;
  f.row("mine", "me", SM_OWNED, far);
  f.row("short", "me", SM_OWNED, t + 18000);
  // The wallet owns this one, but its state is LISTED, so the refusal has to come from the lock
  // and not from ownership.
  f.row("lockd", "me", SM_LISTED, far, 5 * COIN, t + 18000);
  f.row("shorter", "me", SM_OWNED, t + 14000);
  f.row("theirs", "other", SM_OWNED, far);
  f.row("list", "other", SM_LISTED, far, 5 * COIN, t + 18000);
  f.row("listlate", "other", SM_LISTED, far, 5 * COIN, t + 1800);
  // One koinu under 2 coins. 199999999 * 50 / 10000 rounds down to 999999, one below the 1000000
  // dust floor.
  f.row("listcheap", "other", SM_LISTED, far, 199999999, t + 18000);
  f.row("resv", "other", SM_RESERVED, far, 5 * COIN, 0, "me", 2500000, 2500000, t + 18000);
  f.row("resvlate", "other", SM_RESERVED, far, 5 * COIN, 0, "me", 2500000, 2500000, t + 600);
  // Already over by one second, while resvlate above has ten minutes left. The two must give
  // different reasons: forfeited, and too close to risk a payment.
  f.row("resvgone", "other", SM_RESERVED, far, 5 * COIN, 0, "me", 2500000, 2500000, t - 1);
  f.row("resvother", "other", SM_RESERVED, far, 5 * COIN, 0, "other", 2500000, 2500000, t + 18000);
  // The legs add up to 6 coins against a price of 5, so the amount left to settle would be
  // negative.
  f.row("resvbad", "other", SM_RESERVED, far, 5 * COIN, 0, "me", 4 * COIN, 2 * COIN, t + 18000);
  f.row("offr", "other", SM_OFFERED, far, 3 * COIN, t + 14400, "other");
  f.row("offrlate", "other", SM_OFFERED, far, 3 * COIN, t + 100, "me");
  // One byte over the 32-byte limit. The table keeps only a pointer into this string, so it has to
  // live as long as the table does.
  std::string longname(33, 'a');
  struct {
    int type;
    const char *name;
    const char *msg;
    // One column feeds both the amount and the price of the request; each operation uses the one
    // that applies to it.
    int64_t price_or_amount;
  } CASES[] = {
      {SWL_SEND, "", "amount below the 0.01 dust minimum", 999999},
      {SWL_CLAIM, "Bad_Name", "names are a-z 0-9 - and at most 32 bytes", COIN},
      {SWL_CLAIM, "x", "rent must be at least 1 koinu", 0},
      {SWL_RENEW, "", "rent must be at least 1 koinu", 0},
      {SWL_SELL, "mine", "price below the 3-koinu SELL floor", 2},
      {SWL_SELL, "theirs", "this wallet does not own 'theirs'", 3 * COIN},
      {SWL_SELL, "lockd", "'lockd' is movement-locked \xe2\x80\x94 only renew works right now", 3 * COIN},
      {SWL_SELL, "mine",
       "price below 2.0 \xe2\x80\x94 the 0.5% pay-leg would be dust; nobody (you included) could ever reserve or "
       "reclaim it",
       199999999},
      {SWL_SELL, "short", "lease shorter than the window \xe2\x80\x94 renew first", 3 * COIN},
      {SWL_SELL, "nosuch", "'nosuch' is not in the names projection \xe2\x80\x94 sync first", 3 * COIN},
      {SWL_OFFER, "mine", "price must be at least 1 koinu", 0},
      {SWL_OFFER, "mine", "price below the 0.01 dust floor \xe2\x80\x94 the buyer's payment output could never relay",
       999999},
      {SWL_OFFER, "shorter", "lease shorter than the offer window \xe2\x80\x94 renew first", 3 * COIN},
      {SWL_RESERVE, "resv", "someone already reserved this name \xe2\x80\x94 a second reserve loses its whole deposit", 0},
      {SWL_RESERVE, "mine", "'mine' is not an open listing", 0},
      {SWL_RESERVE, "listlate",
       "the listing window closes within the hour \xe2\x80\x94 a reserve that lands late forfeits its deposit", 0},
      {SWL_RESERVE, "listcheap",
       "un-executable listing \xe2\x80\x94 its 0.5% pay-leg is below the 0.01 dust floor; it unlists when the window "
       "closes",
       0},
      {SWL_SETTLE, "mine", "'mine' is not reserved", 0},
      {SWL_SETTLE, "resvother", "this wallet is not the reserver \xe2\x80\x94 a settle would pay the seller for nothing",
       0},
      {SWL_SETTLE, "resvgone", "the settle window expired \xe2\x80\x94 the deposit is forfeit", 0},
      {SWL_SETTLE, "resvlate",
       "the settle window closes within the hour \xe2\x80\x94 a payment that lands late would be lost", 0},
      {SWL_SETTLE, "resvbad", "projection row looks corrupt (legs exceed price)", 0},
      {SWL_PAY, "mine", "'mine' has no live directed offer", 0},
      {SWL_PAY, "offr", "this offer is directed at a different wallet", 0},
      {SWL_PAY, "offrlate",
       "the offer window closes within the hour \xe2\x80\x94 a payment that lands late would be lost", 0},
      {SWL_RELEASE, "", "1..64 names per batch", 0},
      {SWL_CLAIM, longname.c_str(), "name longer than the 32-byte protocol limit", COIN},
      {42, "", "unknown wallet op", 0},
  };
  for (const auto &c : CASES) {
    swl_req r = f.req;
    r.type = c.type;
    memcpy(r.recipient, f.other, 20);
    // SWL_NAME_CAP must hold more than the 33 letters of the long name. Cut to 32, the name would
    // be valid and the length refusal would not appear. The batch list stays empty here, which is
    // what the release case relies on.
    snprintf(r.name, SWL_NAME_CAP, "%s", c.name);
    r.amount = c.price_or_amount;
    r.price = (uint64_t)c.price_or_amount;
    swl_out o;
    EXPECT_EQ(swl_run(&r, &o), 0) << c.msg;
    EXPECT_EQ(o.status, SWL_FAILED);
    // The whole text is compared, so a case refused earlier for some other reason also fails.
    EXPECT_STREQ(o.msg, c.msg);
  }
  /* offer to this wallet's own address */
  swl_req r = f.req;
  r.type = SWL_OFFER;
  snprintf(r.name, SWL_NAME_CAP, "mine");
  r.price = 3 * COIN;
  memcpy(r.recipient, f.ctx.h160, 20);
  swl_out o;
  EXPECT_EQ(swl_run(&r, &o), 0);
  EXPECT_STREQ(o.msg, "that's this wallet's own address");
  r = f.req;
  // One koinu under the floor of 100000.
  r.fee = 99999;
  EXPECT_EQ(swl_run(&r, &o), 0);
  EXPECT_STREQ(o.msg, "fee below the 0.001 relay floor");
  // Starting again from the fixture's request drops the previous change, which would otherwise be
  // refused first and hide this one.
  r = f.req;
  snprintf(r.key.coin, sizeof r.key.coin, "btc");
  EXPECT_EQ(swl_run(&r, &o), 0);
  EXPECT_STREQ(o.msg, "unknown coin 'btc'");
  r = f.req;
  memset(r.key.privkey, 0, 32);
  EXPECT_EQ(swl_run(&r, &o), 0);
  EXPECT_STREQ(o.msg, "the wallet's secret key is invalid");
}

/*
** The last check before anything leaves, fed bad transactions: each is
** signed with the wallet's key (so only the fault itself is wrong) and
** each is refused with its own reason. The good one passes, so a check
** that refused everything would show too.
*/
TEST(WalletCheck, RefusesMutatedTransactions) {
  wallet_fixture f;
  const int64_t fee = 100000;
  f.req.fee = fee;
  // These coins exist only here and are not put in the index; the signer and the checker receive
  // them as arguments.
  swl_coin mine = {}, theirs = {};
  memset(mine.at.txid, 0x21, 32);
  mine.value = 5 * COIN;
  memcpy(mine.owner, f.ctx.h160, 20);
  // Same outpoint and value as the good coin, so the owner is the only difference the check can
  // object to.
  theirs = mine;
  memcpy(theirs.owner, f.other, 20); /* a previous wallet's change, say */
  sm_action a = {};
  a.op = SM_OP_COMMIT;
  memset(a.commitment, 0x5a, 32);
  // Builds the data output by hand: the RETURN opcode, one push-length byte, then the encoded
  // action, with a value of 0. A single length byte works as a direct push only for 1 to 75 bytes,
  // so the payload must stay in that range. The drop variant alters a byte without changing the
  // length, so the script is still well formed and only the decoding fails.
  auto carrier = [&](bool drop) {
    uint8_t payload[SM_PAYLOAD_MAX];
    size_t n = sm_encode_action(&a, payload);
    if (drop) payload[1] ^= 0xff; /* not this protocol's carrier: the fold passes it by */
    swl_txout o = {};
    o.script[0] = 0x6a;
    o.script[1] = (uint8_t)n;
    memcpy(o.script + 2, payload, n);
    o.script_len = n + 2;
    return o;
  };
  auto pay = p2pkh_out;
  swl_txout odd = {};
  odd.script[0] = 0x51; /* OP_TRUE: no relay policy carries it */
  odd.script_len = 1;
  // The value is set at the dust limit so that the script, not the amount, is what breaks relay
  // policy. Its case takes the same sum off the change to keep the transaction balanced.
  odd.value = SWL_DUST;
  const int64_t change = 5 * COIN - fee;
  struct mutation {
    const char *what;
    std::vector<swl_txout> outs;
    swl_coin in;
    // What the checker is told the fee is. In the absurd case it matches the real one, 500000000 -
    // 389900000 = 110100000, so the balance check passes and only the limit of 100 times the quote
    // can refuse it.
    int64_t expect_fee;
    const char *refusal; /* start of the message; nullptr: it passes */
  };
  const mutation CASES[] = {
      {"the good one", {carrier(false), pay(f.ctx.h160, change)}, mine, fee, nullptr},
      {"fee not balancing", {carrier(false), pay(f.ctx.h160, change - 1)}, mine, fee,
       "self-check refused the tx \xe2\x80\x94 inputs do not equal outputs plus the fee"},
      {"an absurd fee", {carrier(false), pay(f.ctx.h160, 4 * COIN - 101 * fee)}, mine, COIN + 101 * fee,
       "self-check refused the tx \xe2\x80\x94 a fee of 1.10100000 is absurd (over 100 times the quote of 0.00100000)"},
      {"change to another key", {carrier(false), pay(f.other, change)}, mine, fee,
       "self-check refused the tx \xe2\x80\x94 the change does not pay this wallet"},
      {"a foreign input", {carrier(false), pay(f.ctx.h160, change)}, theirs, fee,
       "self-check refused the tx \xe2\x80\x94 input 0 is not this wallet's coin"},
      {"a non-standard output", {carrier(false), odd, pay(f.ctx.h160, change - SWL_DUST)}, mine, fee,
       "self-check refused the tx \xe2\x80\x94 relay policy: "},
      {"a carrier the fold would drop", {carrier(true), pay(f.ctx.h160, change)}, mine, fee,
       "self-check refused the tx \xe2\x80\x94 the fold would not decode op 0x03"},
  };
  for (const mutation &m : CASES) {
    uint8_t raw[SWL_RAW_CAP];
    size_t len = 0;
    ASSERT_EQ(swl_sign(&f.ctx, &m.in, 1, m.outs.data(), (int)m.outs.size(), raw, sizeof raw, &len), 1) << m.what;
    // The expectation points at the coin without copying it, so the case must stay alive until the
    // check returns.
    swl_expect e = {&m.in, 1, m.expect_fee, 1, SM_OP_COMMIT};
    swl_out o = {};
    int ok = swl_check_tx(&f.ctx, &f.req, raw, len, &e, &o);
    if (!m.refusal) {
      EXPECT_EQ(ok, 1) << m.what << ": " << o.msg;
    } else {
      EXPECT_EQ(ok, 0) << m.what;
      // Matches the start of the message only, since the relay policy refusal goes on with its own
      // detail.
      EXPECT_EQ(std::string(o.msg).rfind(m.refusal, 0), 0u) << m.what << ": " << o.msg;
    }
  }
  /* the same transaction, checked against other coins than it spends */
  uint8_t raw[SWL_RAW_CAP];
  size_t len = 0;
  const mutation &good = CASES[0];
  ASSERT_EQ(swl_sign(&f.ctx, &good.in, 1, good.outs.data(), 2, raw, sizeof raw, &len), 1);
  swl_coin other = mine;
  // Same txid, value and owner, but output 1 instead of 0. Sums and ownership still agree, so only
  // comparing outpoints can catch it.
  other.at.vout = 1;
  swl_expect e = {&other, 1, fee, 1, SM_OP_COMMIT};
  swl_out o = {};
  EXPECT_EQ(swl_check_tx(&f.ctx, &f.req, raw, len, &e, &o), 0);
  EXPECT_STREQ(o.msg, "self-check refused the tx \xe2\x80\x94 it does not spend the coins it was built from");
}

/* In-flight lines in both forms: an older line without a key belongs to the
** key its input is signed by; a keyed line joins only its own key's chain,
** and a line of no key joins none (it is kept, never spent). */
TEST(WalletQueue, InflightLinesByKey) {
  wallet_fixture f;
  swl_coin in = {};
  memset(in.at.txid, 0x31, 32);
  in.value = 2 * COIN;
  memcpy(in.owner, f.ctx.h160, 20);
  swl_txout pay = p2pkh_out(f.other, COIN);
  uint8_t raw[SWL_RAW_CAP];
  size_t len = 0;
  ASSERT_EQ(swl_sign(&f.ctx, &in, 1, &pay, 1, raw, sizeof raw, &len), 1);
  std::string hex = to_hex(raw, len), txid(64, '0'), mine = to_hex(f.ctx.h160, 20), theirs = to_hex(f.other, 20);
  const std::string tail_fields = " 0 0 0 -" + std::to_string(COIN + 100000) + " 0 1700000000 - " + hex + " send\n";
  const std::string text = "t " + txid + tail_fields +                 /* older form: signed by this key */
                           "f " + theirs + " 0 " + txid + tail_fields + /* another key's, unsent */
                           "f - 1 " + txid + tail_fields +             /* nobody's */
                           "f zz 1 " + txid + tail_fields;              /* not a key: skipped */
  std::vector<std::tuple<int, std::string, int>> got;
  EXPECT_EQ(ops_inflight_parse(
                text.data(), text.size(),
                [](void *c, const ops_inflight_rec *r) {
                  ((std::vector<std::tuple<int, std::string, int>> *)c)
                      ->push_back({r->has_key, r->has_key ? to_hex(r->key, 20) : "", r->sent});
                },
                &got),
            3);
  std::vector<std::tuple<int, std::string, int>> want = {{1, mine, 1}, {1, theirs, 0}, {0, "", 1}};
  EXPECT_EQ(got, want);

  /* each key's queue takes its own line only */
  {
    FILE *w = fopen((f.dir / "ops-inflight-regtest.txt").c_str(), "w");
    fwrite(text.data(), 1, text.size(), w);
    fclose(w);
  }
  for (const uint8_t *key : {(const uint8_t *)f.ctx.h160, (const uint8_t *)f.other}) {
    ASSERT_EQ(ops_init("regtest", f.db.c_str(), "", key, 0), 1);
    ops_set_caught_up(1); /* the index was synced just now */
    ops_status_t st;
    ops_status(&st);
    EXPECT_EQ(st.chain_len, 1);
    ops_shutdown();
  }
}

TEST(WalletOps, ClaimWaitsThenClaimsFromTheSidecar) {
  wallet_fixture f;
  f.utxo(100 * COIN, 1);
  swl_req r = f.req;
  r.type = SWL_CLAIM;
  r.amount = 13; /* 364 days at the rate floor */
  r.dry_run = 0;
  snprintf(r.name, SWL_NAME_CAP, "fresh");
  snprintf(r.peer, sizeof r.peer, "127.0.0.1:1"); /* nothing listens: the commit cannot leave */
  swl_out o;
  EXPECT_EQ(swl_run(&r, &o), 0);
  EXPECT_EQ(o.broadcast_failed, 1);
  /* the salt was kept before sending: a retry that knows the commit is in
  ** flight finds it and waits; one that does not commits afresh */
  std::string side = slurp(f.dir / "regtest.key.commits");
  ASSERT_EQ(side.rfind("name=fresh salt=", 0), 0u) << side;
  std::string commitment = side.substr(side.find("commitment=") + 11, 64);
  r.dry_run = 1;
  ASSERT_EQ(swl_run(&r, &o), 1);
  EXPECT_EQ(o.status, SWL_COMMIT_SENT);
  size_t n = 0;
  ASSERT_TRUE(idx_hex_to_bytes(commitment.c_str(), r.inflight_commits[0], 32, &n));
  r.n_inflight_commits = 1;
  ASSERT_EQ(swl_run(&r, &o), 1);
  EXPECT_EQ(o.status, SWL_WAITING);
  EXPECT_EQ(slurp(f.dir / "regtest.key.commits"), side) << "a dry run keeps no salt";
  /* the commitment lands: the claim is built from the kept salt */
  f.exec("INSERT INTO commits VALUES(x'" + commitment + "',400,1,1700000000)");
  ASSERT_EQ(swl_run(&r, &o), 1) << o.msg;
  EXPECT_EQ(o.status, SWL_SENT);
  EXPECT_EQ(verify_action(&f.ctx, o.raw, o.raw_len, SM_OP_CLAIM), 1);
  /* a commitment with too little life left is committed again */
  f.exec("UPDATE commits SET commit_time=1700000000-18000+1800");
  ASSERT_EQ(swl_run(&r, &o), 1) << o.msg;
  EXPECT_EQ(o.status, SWL_COMMIT_SENT);
  /* a held name is refused even with a valid salt */
  f.exec("UPDATE commits SET commit_time=1700000000");
  f.row("fresh", "other", SM_OWNED, 1800000000);
  ASSERT_EQ(swl_run(&r, &o), 0);
  EXPECT_STREQ(o.msg, "'fresh' is owned right now \xe2\x80\x94 a claim would burn the rent for nothing");
}

/* What a loopback peer does with an announced transaction. */
enum {
  PEER_ECHO = 0,          /* asks for it, echoes it when probed */
  PEER_REJECT_INV,        /* answers the inv with a reject naming it: the bytes never leave */
  PEER_REJECT_OTHER,      /* takes it, rejects another hash, then echoes it */
  PEER_REJECT_OURS,       /* takes it, then rejects it by its hash */
  PEER_REJECT_NO_HASH,    /* takes it, rejects with a reason that runs past the message, then echoes it */
};

/* A reject of a transaction: "tx", a code, the reason, then the hash. */
std::vector<uint8_t> reject_of(const char *reason, const uint8_t *hash) {
  size_t n = strlen(reason);
  std::vector<uint8_t> m(5 + n + (hash ? 32 : 0)); /* sized first: g++ 12 misreads an insert after a list */
  const uint8_t head[5] = {2, 't', 'x', 0x40, (uint8_t)n};
  memcpy(m.data(), head, 5);
  memcpy(m.data() + 5, reason, n);
  if (hash) memcpy(m.data() + 5 + n, hash, 32);
  return m;
}

/* A loopback peer speaking the chain's wire protocol, one of the modes above. */
struct fake_peer {
  int ls = -1;
  uint16_t port = 0;
  std::thread th;
  std::atomic<int> got_tx{0};
  int conns = 1;
  std::vector<std::vector<uint8_t>> txs;
  std::mutex mu;
  explicit fake_peer(int mode, int n_conns = 1) : conns(n_conns) {
    ls = dnet_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(ls, (sockaddr *)&a, sizeof a), 0);
    EXPECT_EQ(listen(ls, 4), 0);
    socklen_t len = sizeof a;
    getsockname(ls, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    th = std::thread([this, mode] { serve(mode); });
  }
  void serve(int mode) {
    for (int c = 0; c < conns; c++) serve_one(mode);
  }
  void serve_one(int mode) {
    int s = dnet_accept(ls, nullptr, nullptr);
    if (s < 0) return;
    const uint8_t *magic = WCOINS[3].magic;
    for (int i = 0; i < 20; i++) {
      net_header h;
      uint8_t *p = nullptr;
      uint32_t n = 0;
      if (net_recv(s, magic, &h, &p, &n, 10000) != 1) break;
      std::string cmd = h.command;
      if (cmd == "version") {
        net_send(s, magic, "version", p, n);
        net_send(s, magic, "verack", nullptr, 0);
      } else if (cmd == "inv" && mode == PEER_REJECT_INV && n >= 37) {
        std::vector<uint8_t> rej = reject_of("dust", p + 5);
        net_send(s, magic, "reject", rej.data(), rej.size());
      } else if (cmd == "inv") {
        net_send(s, magic, "getdata", p, n);
      } else if (cmd == "getdata") {
        std::lock_guard<std::mutex> lk(mu);
        if (!txs.empty()) net_send(s, magic, "tx", txs.back().data(), txs.back().size());
      } else if (cmd == "tx") {
        {
          std::lock_guard<std::mutex> lk(mu);
          txs.emplace_back(p, p + n);
        }
        got_tx++;
        uint8_t hash[32];
        idx_sha256d(p, n, hash);
        std::vector<uint8_t> rej;
        if (mode == PEER_REJECT_OURS) rej = reject_of("dust", hash);
        if (mode == PEER_REJECT_OTHER) {
          hash[0] ^= 1;
          rej = reject_of("txn-mempool-conflict", hash);
        }
        if (mode == PEER_REJECT_NO_HASH) rej = {2, 't', 'x', 0x40, 200, 'd', 'u', 's', 't'};
        if (!rej.empty()) net_send(s, magic, "reject", rej.data(), rej.size());
      }
      free(p);
    }
    dnet_close(s);
  }
  ~fake_peer() {
    if (th.joinable()) th.join();
    dnet_close(ls);
  }
};

/*
** A reject counts only when it names our transaction: before its bytes
** left it refuses the send; after, the transaction may already be relayed,
** so it stays sent (and in flight in the queue) with the peer's reason.
** A reject of another hash, or one that names none, is read past.
*/
TEST(WalletBroadcast, EchoedAndRejected) {
  struct row {
    const char *what;
    int mode;
    int ok, broadcast, rejected, after_send;
    const char *msg, *reason, *said;
  };
  const row ROWS[] = {
      {"echoed", PEER_ECHO, 1, 1, 0, 0, "", "", nullptr},
      {"refused before the bytes left", PEER_REJECT_INV, 0, 0, 1, 0,
       "broadcast refused \xe2\x80\x94 the peer rejected the tx: dust", "", nullptr},
      {"another hash rejected, then the echo", PEER_REJECT_OTHER, 1, 1, 0, 0, "", "",
       "peer REJECTED tx: code 0x40 reason \"txn-mempool-conflict\"\n"},
      {"ours rejected after getdata", PEER_REJECT_OURS, 1, -1, 0, 1, "", "dust", nullptr},
      /* the reason stops where the message ends, and names no transaction */
      {"a reject naming no transaction", PEER_REJECT_NO_HASH, 1, 1, 0, 0, "", "",
       "peer REJECTED tx: code 0x40 reason \"dust\" (names no transaction)\n"},
  };
  for (const row &c : ROWS) {
    wallet_fixture f;
    f.utxo(10 * COIN, 1);
    const int through_queue = c.after_send;
    fake_peer peer(c.mode, through_queue ? 2 : 1);
    swl_req r = f.req;
    r.type = SWL_SEND;
    r.dry_run = 0;
    memcpy(r.recipient, f.other, 20);
    r.amount = COIN;
    snprintf(r.peer, sizeof r.peer, "127.0.0.1:%u", peer.port);
    swl_out o;
    testing::internal::CaptureStderr();
    int ok = swl_run(&r, &o);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(peer.got_tx.load(), c.mode == PEER_REJECT_INV ? 0 : 1) << c.what;
    EXPECT_EQ(ok, c.ok) << c.what << ": " << o.msg;
    EXPECT_EQ(o.broadcast, c.broadcast) << c.what;
    EXPECT_EQ(o.broadcast_failed, !c.ok) << c.what;
    EXPECT_EQ(o.rejected, c.rejected) << c.what << (c.rejected ? ": a refusal is final, sending again won't help" : "");
    EXPECT_EQ(o.refused_after_send, c.after_send) << c.what;
    EXPECT_STREQ(o.msg, c.msg) << c.what;
    EXPECT_STREQ(o.peer_reason, c.reason) << c.what;
    if (c.said) {
      EXPECT_NE(err.find(c.said), std::string::npos) << c.what << "\n" << err;
    }
    if (!through_queue) continue;
    /* the queue keeps it in flight and says what the peer said */
    WLT.ready = 1;
    memcpy(WLT.privkey, f.req.key.privkey, 32);
    snprintf(WLT.coin, sizeof WLT.coin, "regtest");
    snprintf(WLT.key_path, sizeof WLT.key_path, "%s", f.req.key.key_path);
    std::string addr = "127.0.0.1:" + std::to_string(peer.port);
    ASSERT_EQ(ops_init("regtest", f.db.c_str(), addr.c_str(), f.ctx.h160, 0), 1);
    ASSERT_EQ(ops_send(f.other, COIN, 0), 1);
    ASSERT_TRUE(wait_until(
        [] {
          ops_status_t st;
          ops_status(&st);
          return !ops_busy() && st.kind != OPS_WORKING;
        },
        60000));
    ops_status_t st;
    ops_status(&st);
    EXPECT_EQ(st.kind, OPS_DONE) << st.msg;
    EXPECT_STREQ(st.msg, "sent; the peer later refused it: dust");
    EXPECT_EQ(st.broadcast, -1);
    EXPECT_EQ(st.chain_len, 1) << "still in flight: a retry would pay twice";
    ops_shutdown();
    memset(&WLT, 0, sizeof WLT);
  }
}

/* A candidate the node's serve plane is connected to is skipped on the
** first pass; when every candidate is held the second pass dials it anyway,
** says so, and the transaction still leaves. */
TEST(WalletBroadcast, HeldPeersAreDialedOnTheSecondPass) {
  wallet_fixture f;
  f.utxo(10 * COIN, 1);
  fake_peer peer(0);
  std::atomic<int> stop{0};
  uint16_t sport = free_port();
  std::string sdb = f.dir / "serve.db";
  net_set_bind("127.0.0.1"); /* the plane listens on loopback only */
  // The thread borrows stop, sdb and sport by reference. All of them must outlive it, which the
  // join below ensures.
  std::thread plane([&] { idx_serve("regtest", sdb.c_str(), sport, nullptr, &stop, nullptr); });
  ASSERT_TRUE(wait_listening(sport));
  int s = dnet_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(sport);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(dnet_connect(s, (sockaddr *)&a, sizeof a), 0);
  // Kept in a variable and asserted only after the cleanup. Returning here would destroy a thread
  // that is still running, which ends the whole process.
  bool held = wait_until([] { return idx_serve_peer_held("127.0.0.1") == 1; }, 30000);
  swl_req r = f.req;
  r.type = SWL_SEND;
  r.dry_run = 0;
  memcpy(r.recipient, f.other, 20);
  r.amount = COIN;
  snprintf(r.peer, sizeof r.peer, "127.0.0.1:%u", peer.port);
  // The notice about dialing a held peer goes to stderr, so capturing has to begin before the run.
  testing::internal::CaptureStderr();
  swl_out o;
  int ok = held ? swl_run(&r, &o) : 0;
  std::string err = testing::internal::GetCapturedStderr();
  dnet_close(s);
  // The plane must be told to stop before the join, which would otherwise wait forever. The bind
  // address is process-wide and is reset once the plane is gone.
  stop = 1;
  plane.join();
  net_set_bind("");
  ASSERT_TRUE(held);
  EXPECT_EQ(ok, 1) << o.msg;
  EXPECT_EQ(o.broadcast, 1);
  EXPECT_EQ(peer.got_tx.load(), 1);
  EXPECT_NE(err.find("  every candidate is held by the serve plane \xe2\x80\x94 dialing 127.0.0.1:" +
                     std::to_string(peer.port) + " anyway (tx must leave)\n"),
            std::string::npos)
      << err;
}

/* The poller on an in-flight transaction the chain dropped: it stays in
** flight and goes out again byte for byte; an unreadable index changes
** nothing; an input really spent elsewhere holds the chain instead of
** building anything again. */
TEST(WalletQueue, DroppedTxIsReannouncedNotRebuilt) {
  wallet_fixture f;
  f.utxo(10 * COIN, 1);
  fake_peer peer(0, 2);
  WLT.ready = 1;
  memcpy(WLT.privkey, f.req.key.privkey, 32);
  snprintf(WLT.coin, sizeof WLT.coin, "regtest");
  snprintf(WLT.key_path, sizeof WLT.key_path, "%s", f.req.key.key_path);
  std::string addr = "127.0.0.1:" + std::to_string(peer.port);
  ASSERT_EQ(ops_init("regtest", f.db.c_str(), addr.c_str(), f.ctx.h160, 0), 1);
  ops_set_caught_up(1); /* the index was synced just now */
  ASSERT_EQ(ops_send(f.other, COIN, 0), 1);
  auto idle = [] {
    ops_status_t st;
    ops_status(&st);
    return !ops_busy() && st.kind != OPS_WORKING;
  };
  ASSERT_TRUE(wait_until(idle, 60000));
  ops_status_t st;
  ops_status(&st);
  ASSERT_EQ(st.kind, OPS_DONE) << st.msg;
  ASSERT_EQ(st.chain_len, 1);
  EXPECT_EQ(ops_balance_delta(), -(COIN + 100000));

  /* a new tip without the transaction: its input is still unspent */
  const int64_t t0 = 1800000000;
  ops_poll(501, t0);
  ops_poll(502, t0 + 91);
  ASSERT_TRUE(wait_until([] { return !ops_busy(); }, 60000));
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 1);
  EXPECT_EQ(st.queue_len, 0);
  ASSERT_EQ(peer.got_tx.load(), 2);
  EXPECT_EQ(peer.txs[0], peer.txs[1]);

  /* an index that cannot be read is skipped, not taken for "spent" */
  std::string saved = slurp(f.db);
  f.exec("UPDATE utxos SET spent_height=502");
  {
    FILE *junk = fopen(f.db.c_str(), "r+b");
    ASSERT_TRUE(junk);
    fwrite("garbage garbage garbage", 1, 23, junk);
    fclose(junk);
  }
  ops_poll(503, t0 + 100);
  ops_status(&st);
  EXPECT_EQ(st.chain_len, 1);
  EXPECT_EQ(st.kind, OPS_DONE);

  /* readable again, the input spent by something else: held, nothing rebuilt */
  {
    FILE *w = fopen(f.db.c_str(), "wb");
    fwrite(saved.data(), 1, saved.size(), w);
    fclose(w);
  }
  f.exec("UPDATE utxos SET spent_height=503");
  ops_poll(504, t0 + 110);
  ops_status(&st);
  EXPECT_EQ(st.queue_len, 0);
  EXPECT_EQ(st.kind, OPS_ERROR);
  EXPECT_STREQ(st.msg, "the tx chain diverged from the chain db \xe2\x80\x94 holding; restart the app if this persists");
  ops_shutdown();
  memset(&WLT, 0, sizeof WLT);
}

}  // namespace
