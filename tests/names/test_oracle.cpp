/*
** Rent oracle and fee quote: the three order statistics, the window and
** threshold edges, hostile amounts, and the oracle record against a
** straightforward rebuild of every query from its entries.
*/
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "names/oracle.h"

namespace {

// Checks the integer arithmetic that turns block rewards into a rent rate and a fee quote, and the
// stateful record that answers the same questions for a given height. The first tests feed plain
// arrays to the pure functions through a small block builder, so thresholds, medians and caps can
// be worked out by hand. The later ones drive a recorded oracle by height, where recording,
// rolling back and querying share one entry list kept in height order. A deliberately slow
// recomputation from that list then serves as the expected answer for thousands of random entries.
const uint64_t SUB = ORACLE_DEFAULT_SUBSIDY;

/* Blocks of 1,000 bytes whose coinbase pays exactly pb koinu per byte. */
struct blocks {
  // Three parallel arrays: index i in each describes the same block, and both add methods push to
  // all three so that the lengths stay equal.
  std::vector<uint64_t> coinbase, subsidy, bytes;
  void add(uint64_t pb, size_t n = 1) {
    for (size_t i = 0; i < n; i++) {
      coinbase.push_back(SUB + pb * 1000);
      subsidy.push_back(SUB);
      bytes.push_back(1000);
    }
  }
  // Takes the three amounts as they are, for cases add cannot express: zero bytes, a coinbase
  // below its subsidy, or sums near 2^64.
  void add_raw(uint64_t cb, uint64_t sub, uint64_t by) {
    coinbase.push_back(cb);
    subsidy.push_back(sub);
    bytes.push_back(by);
  }
  int64_t rate() const { return sm_oracle_rate(coinbase.data(), subsidy.data(), bytes.data(), coinbase.size()); }
  // Passes SUB for the whole run and ignores the subsidy array, so a subsidy given to add_raw
  // affects rate() but not this quote.
  uint64_t fee() const { return fee_estimate(coinbase.data(), bytes.data(), coinbase.size(), SUB); }
};

TEST(OracleFeed, PerByteFee) {
  EXPECT_EQ(oracle_per_byte(SUB + 7000, SUB, 1000), 7u);
  EXPECT_EQ(oracle_per_byte(SUB + 7, SUB, 0), 7u);        /* bytes 0 divides by 1 */
  EXPECT_EQ(oracle_per_byte(SUB + 999, SUB, 1000), 0u);   /* under a koinu a byte */
  EXPECT_EQ(oracle_per_byte(SUB - 1, SUB, 1), 0u);        /* below the subsidy */
  EXPECT_EQ(oracle_per_byte(0, UINT64_MAX, 0), 0u);
  EXPECT_EQ(oracle_per_byte(UINT64_MAX, 0, 0), UINT64_MAX);
  // The surplus is one less than the divisor, so the division rounds down to 0.
  EXPECT_EQ(oracle_per_byte(UINT64_MAX, 1, UINT64_MAX), 0u);
}

TEST(OracleFeed, RateTable) {
  struct tc {
    const char *what;
    blocks b;
    int64_t rate;
  };
  std::vector<tc> cases;
  // Each fill is a lambda of its own type, hence the auto parameter. It fills the case's own
  // blocks before the case is copied into the table; nothing is evaluated until the loop at the
  // end.
  auto with = [&](const char *what, int64_t rate, auto fill) {
    tc c{what, {}, rate};
    fill(c.b);
    cases.push_back(c);
  };
  with("no blocks", 1, [](blocks &) {});
  // One sample short of the 1,000 needed, so the rate falls back to 1 whatever the blocks paid.
  with("999 fee-paying blocks", 1, [](blocks &b) { b.add(5, 999); });
  with("1000 fee-paying blocks", 1000, [](blocks &b) { b.add(5, 1000); });
  with("only four values", 1, [](blocks &b) { b.add(1), b.add(2), b.add(3), b.add(4); });
  // Sorted, the 2s fill indexes 0 to 499 and the lower median is index 499, so 2 * 200 = 400. The
  // upper middle would give 600. The 3s go in first, so an unsorted pick would also show.
  with("500 x 2 + 500 x 3: lower median", 400, [](blocks &b) { b.add(3, 500), b.add(2, 500); });
  with("1..1000: index 499", 100000, [](blocks &b) {
    for (uint64_t v = 1000; v >= 1; v--) b.add(v);
  });
  with("median 500,000 is exactly the ceiling", 100000000, [](blocks &b) { b.add(500000, 1000); });
  with("10,000,000 a byte capped", 100000000, [](blocks &b) { b.add(10000000, 1000); });
  // 999 samples plus two blocks that come to 0 a byte: counting either one would reach 1,000 and
  // lift the rate off 1.
  with("below-subsidy blocks do not count", 1, [](blocks &b) {
    b.add(9, 999);
    b.add_raw(SUB - 1, SUB, 1000);
    b.add_raw(SUB + 500, SUB, 1000); /* rounds to 0 a byte */
  });
  with("zero-byte block counts with bytes 1", 7 * 200, [](blocks &b) {
    b.add(7, 999);
    b.add_raw(SUB + 7, SUB, 0);
  });
  with("hostile coinbase near 2^64, subsidy 0", 100000000, [](blocks &b) {
    // Byte counts cycle through 0, 1 and 2, so per-byte values stay near 2^63 or 2^64. Multiplying
    // by 200 does not fit 64 bits; the cap has to hold regardless.
    for (int i = 0; i < 1000; i++) b.add_raw(UINT64_MAX - (uint64_t)i, 0, (uint64_t)i % 3);
  });
  with("hostile subsidy above every coinbase", 1, [](blocks &b) {
    // The coinbase is one below the subsidy. A plain unsigned subtraction would wrap to 2^64 - 1
    // and report the ceiling instead of 1.
    for (int i = 0; i < 1000; i++) b.add_raw(UINT64_MAX - 1, UINT64_MAX, 0);
  });
  for (const tc &c : cases) EXPECT_EQ(c.b.rate(), c.rate) << c.what;
}

TEST(OracleFeed, MedianTimePast) {
  struct tc {
    std::vector<int64_t> times;
    int64_t mtp;
  } cases[] = {
      {{}, 0},
      {{100}, 100},
      {{100, 200}, 200}, /* even count: the upper middle */
      {{100, 300, 200}, 200},
      {{5, 1, 4, 2, 3, 11, 10, 9, 8, 7, 6}, 6}, /* eleven: the sixth smallest */
      {{-5, -1, -3, INT64_MIN, INT64_MAX}, -3},
      {{7, 7, 7, 1}, 7},
  };
  for (const tc &c : cases) {
    std::vector<int64_t> before = c.times;
    EXPECT_EQ(sm_mtp(c.times.data(), c.times.size()), c.mtp) << ::testing::PrintToString(c.times);
    EXPECT_EQ(c.times, before) << "sm_mtp must leave its input alone";
  }
  std::vector<int64_t> many(1001);
  // 389 shares no factor with 1001 (7 * 11 * 13), so this visits each of 0 to 1000 once in
  // scrambled order, and the middle value is 500.
  for (size_t i = 0; i < many.size(); i++) many[i] = (int64_t)((i * 389) % 1001);
  EXPECT_EQ(sm_mtp(many.data(), many.size()), 500);
}

TEST(Fee, EstimateTable) {
  struct tc {
    const char *what;
    blocks b;
    uint64_t fee;
  };
  std::vector<tc> cases;
  auto with = [&](const char *what, uint64_t fee, auto fill) {
    tc c{what, {}, fee};
    fill(c.b);
    cases.push_back(c);
  };
  with("no blocks", 100000, [](blocks &) {});
  // Even the lowest value would quote 5000 * 480 = 2,400,000, so getting 100,000 shows that three
  // samples are too few to estimate from.
  with("three values", 100000, [](blocks &b) { b.add(5000), b.add(6000), b.add(7000); });
  with("1..8: index 5, 2,880 raised to the floor", 100000, [](blocks &b) {
    for (uint64_t v = 8; v >= 1; v--) b.add(v);
  });
  with("four values: index 2", 3000 * 480, [](blocks &b) { b.add(4000), b.add(1000), b.add(3000), b.add(2000); });
  with("zero-fee blocks are not samples", 100000, [](blocks &b) {
    b.add(5000, 3);
    b.add(0, 100);
  });
  // The later blocks pay twenty times as much, so letting them in could push the chosen rank up to
  // 20,000 a byte.
  with("only the first 144 blocks", 1000 * 480, [](blocks &b) {
    b.add(1000, 144);
    b.add(20000, 100);
  });
  // 20834 * 480 = 10,000,320, just over the 10,000,000 cap; 20833 * 480 = 9,999,840 in the next
  // case stays below it.
  with("ceiling", 10000000, [](blocks &b) { b.add(20834, 10); });
  with("just under the ceiling", 20833 * 480, [](blocks &b) { b.add(20833, 10); });
  with("hostile coinbase near 2^64", 10000000, [](blocks &b) {
    for (int i = 0; i < 10; i++) b.add_raw(UINT64_MAX, SUB, (uint64_t)i % 2);
  });
  for (const tc &c : cases) EXPECT_EQ(c.b.fee(), c.fee) << c.what;

  // Calls the function directly because the builder's fee() fixes the subsidy at SUB; with subsidy
  // 0 and no bytes the per-byte value is the full 2^64 - 1.
  const uint64_t cb[4] = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}, by[4] = {0, 0, 0, 0};
  EXPECT_EQ(fee_estimate(cb, by, 4, 0), 10000000u);
}

/* ---- The oracle record ---------------------------------------------------- */

rent_oracle_ptr make_oracle() { return rent_oracle_ptr(oracle_new()); }

std::vector<int64_t> heights(const rent_oracle *o) {
  std::vector<int64_t> h;
  for (const oracle_entry &e : o->entries) h.push_back(e.height);
  return h;
}

TEST(Oracle, RecordReplacesAndRollsBack) {
  auto o = make_oracle();
  for (int64_t h = 498; h <= 502; h++) oracle_record(o.get(), h, 1000 + h, 0, 0);
  // Recording at a height already held drops that entry and the ones above it before appending, as
  // a chain reorganisation needs: 501 and 502 go too.
  oracle_record(o.get(), 500, 7, 8, 9);
  EXPECT_EQ(heights(o.get()), (std::vector<int64_t>{498, 499, 500}));
  EXPECT_EQ(o->entries.back().time, 7);
  EXPECT_EQ(o->entries.back().coinbase, 8u);
  EXPECT_EQ(o->entries.back().bytes, 9u);

  // The height given is itself removed, so 499 leaves 498 as the tip.
  oracle_rollback(o.get(), 499);
  EXPECT_EQ(heights(o.get()), (std::vector<int64_t>{498}));
  oracle_rollback(o.get(), 1000);
  EXPECT_EQ(heights(o.get()), (std::vector<int64_t>{498}));
  oracle_rollback(o.get(), INT64_MIN);
  EXPECT_TRUE(o->entries.empty());
}

TEST(Oracle, Subsidy) {
  auto o = make_oracle();
  EXPECT_EQ(o->subsidy, 1000000000000u);
  // Zero is ignored and the previous subsidy stays in force.
  oracle_set_subsidy(o.get(), 0);
  EXPECT_EQ(o->subsidy, 1000000000000u);
  oracle_set_subsidy(o.get(), 5);
  EXPECT_EQ(o->subsidy, 5u);
}

TEST(Oracle, NowFromBlocksBelow) {
  auto o = make_oracle();
  // Starts at -1, which neither answer can be, so an output left unwritten would fail.
  int64_t now = -1, rate = -1;
  oracle_for_height(o.get(), 1, &now, &rate);
  EXPECT_EQ(now, 0);
  EXPECT_EQ(rate, 1);

  oracle_record(o.get(), 1, 100, 0, 0);
  oracle_record(o.get(), 2, 200, 0, 0);
  oracle_for_height(o.get(), 3, &now, nullptr);
  EXPECT_EQ(now, 200);
  oracle_for_height(o.get(), 2, &now, nullptr);
  EXPECT_EQ(now, 100); /* its own block and later ones never count */
  // Replaces height 2, so the times below 4 become 100, 300, 200 and the sorted middle is 200.
  oracle_record(o.get(), 2, 300, 0, 0);
  oracle_record(o.get(), 3, 200, 0, 0);
  oracle_for_height(o.get(), 4, &now, nullptr);
  EXPECT_EQ(now, 200);

  /* Only the newest eleven below the height: times 1..20 at heights 1..20. */
  for (int64_t h = 1; h <= 20; h++) oracle_record(o.get(), h, h, 0, 0);
  oracle_for_height(o.get(), 21, &now, nullptr);
  EXPECT_EQ(now, 15); /* 10..20 */
  oracle_for_height(o.get(), 12, &now, nullptr);
  EXPECT_EQ(now, 6); /* 1..11 */
}

TEST(Oracle, RateWindowEdges) {
  const int64_t H = 20000;
  struct tc {
    const char *what;
    int64_t lowest; /* one block at this height and 999 just below H */
    int64_t rate;
  } cases[] = {
      {"oldest block at H - 10,081 counts", H - ORACLE_RATE_WINDOW, 600},
      {"oldest block at H - 10,082 is outside", H - ORACLE_RATE_WINDOW - 1, 1},
  };
  for (const tc &c : cases) {
    auto o = make_oracle();
    // Pays 3 a byte, like the 999 below, and is the thousandth sample if the window reaches it: 3
    // * 200 = 600, otherwise 1. It must be recorded first, since recording a lower height later
    // would discard the higher ones.
    oracle_record(o.get(), c.lowest, 0, SUB + 3, 1);
    for (int64_t h = H - 999; h < H; h++) oracle_record(o.get(), h, 0, SUB + 3000, 1000);
    // In the second case this would be the thousandth sample if it counted, turning the expected 1
    // into 600.
    oracle_record(o.get(), H, 0, SUB + 1000000, 1); /* at H: never its own input */
    int64_t rate = 0;
    oracle_for_height(o.get(), H, nullptr, &rate);
    EXPECT_EQ(rate, c.rate) << c.what;
  }
  /* Heights near the bottom of the range must not overflow the window. */
  auto o = make_oracle();
  oracle_record(o.get(), INT64_MIN, 5, SUB + 1, 1);
  int64_t now = 0, rate = 0;
  oracle_for_height(o.get(), INT64_MIN + 1, &now, &rate);
  EXPECT_EQ(now, 5);
  EXPECT_EQ(rate, 1);
}

/* Every query rebuilt from scratch as the chain rules state it: walk back
** from the newest entry, full sorts, three arrays. */
void reference_for_height(const rent_oracle *o, int64_t H, int64_t *now, int64_t *rate) {
  std::vector<int64_t> times;
  for (size_t i = o->entries.size(); i-- > 0 && times.size() < 11;)
    if (o->entries[i].height < H) times.push_back(o->entries[i].time);
  std::sort(times.begin(), times.end());
  *now = times.empty() ? 0 : times[times.size() / 2];

  std::vector<uint64_t> per_byte;
  for (const oracle_entry &e : o->entries) {
    // Widened to 128 bits so that H - 10081 cannot overflow for heights near INT64_MIN.
    if (e.height >= H || (__int128)e.height < (__int128)H - 10081) continue;
    uint64_t fee = e.coinbase > o->subsidy ? e.coinbase - o->subsidy : 0;
    uint64_t pb = fee / (e.bytes ? e.bytes : 1);
    if (pb > 0) per_byte.push_back(pb);
  }
  if (per_byte.size() < 1000) {
    *rate = 1;
    return;
  }
  std::sort(per_byte.begin(), per_byte.end());
  // Lower middle: 1,000 samples pick index 499. The product is taken in 128 bits because a
  // per-byte value near 2^64 times 200 would wrap and could slip under the cap.
  unsigned __int128 r = (unsigned __int128)per_byte[(per_byte.size() - 1) / 2] * 200;
  *rate = r > 100000000 ? 100000000 : (int64_t)r;
}

TEST(Oracle, MatchesRebuildFromEntries) {
  // A fixed seed gives the same sequence on each run, so a failing height can be reproduced.
  std::mt19937_64 rng(20240601);
  auto o = make_oracle();
  oracle_set_subsidy(o.get(), 50000);
  int64_t h = 100, t = 1600000000;
  for (int i = 0; i < 14000; i++) {
    h += (rng() % 50 == 0) ? 1 + (int64_t)(rng() % 30) : 1; /* gaps, as after a partial warm-up */
    t += (int64_t)(rng() % 1200) - 300;                     /* times need not increase */
    uint64_t bytes = rng() % 20 == 0 ? 0 : 200 + rng() % 50000;
    // About a quarter of the blocks stay under the 50,000 subsidy and yield no sample, so the
    // sample count differs from the entry count.
    uint64_t coinbase = rng() % 4 == 0 ? rng() % 50000 : 50000 + rng() % 400000000;
    if (rng() % 500 == 0) coinbase = UINT64_MAX - rng() % 1000;
    oracle_record(o.get(), h, t, coinbase, bytes);
  }
  // Covers both ends: 0 lies below the first entry, while h + 20000 is so far past the tip that
  // the rate window is empty although the median time still has its eleven entries.
  std::vector<int64_t> queries = {0, 101, 102, 150, 1100, 1200, 5000, h - 10081, h - 5, h, h + 1, h + 9000, h + 20000};
  for (int i = 0; i < 40; i++) queries.push_back(100 + (int64_t)(rng() % (uint64_t)(h + 12000 - 100)));
  for (int64_t q : queries) {
    int64_t now = 0, rate = 0, ref_now = 0, ref_rate = 0;
    oracle_for_height(o.get(), q, &now, &rate);
    reference_for_height(o.get(), q, &ref_now, &ref_rate);
    EXPECT_EQ(now, ref_now) << "height " << q;
    EXPECT_EQ(rate, ref_rate) << "height " << q;
  }
  /* The fold's window moves on after a replacement at the tip. */
  oracle_record(o.get(), h - 3, t, UINT64_MAX, 1);
  int64_t now = 0, rate = 0, ref_now = 0, ref_rate = 0;
  // h - 2 is the lowest height that can see the block just recorded at h - 3.
  oracle_for_height(o.get(), h - 2, &now, &rate);
  reference_for_height(o.get(), h - 2, &ref_now, &ref_rate);
  EXPECT_EQ(now, ref_now);
  EXPECT_EQ(rate, ref_rate);
}

TEST(Oracle, QueriesReuseScratch) {
  auto o = make_oracle();
  for (int64_t h = 1; h <= 12000; h++) oracle_record(o.get(), h, h, SUB + (uint64_t)h * 10, 10);
  int64_t rate = 0;
  // The window below 12,001 holds heights 1,920 to 12,000, a full 10,081 entries, so this query
  // brings the scratch buffers to the largest size the later ones need.
  oracle_for_height(o.get(), 12001, nullptr, &rate);
  const void *times = o->times_scratch.data(), *per_byte = o->per_byte_scratch.data();
  for (int64_t q = 11000; q <= 12001; q += 7) oracle_for_height(o.get(), q, nullptr, &rate);
  // An unchanged data pointer means the vector was not reallocated between queries.
  EXPECT_EQ(o->times_scratch.data(), times);
  EXPECT_EQ(o->per_byte_scratch.data(), per_byte);
}

}  // namespace
