/* Action carriers: the name rule, payload layouts and the encoder. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "names/state.h"

// Feeds hand-built byte strings to sm_decode_payload and checks the carrier that comes back, then
// runs filled-in actions through sm_encode_action and the decoder again. payload() puts the four
// header bytes in front of a body, bytes() and cat() attach names and other tails, and decode()
// hands back the result. The table tests look at the verdict alone, the later ones at field
// values. The round trip is checked in both directions, fields first and then bytes, and a return
// of 0 is how the encoder reports a refusal.
static std::vector<uint8_t> payload(uint8_t op, std::vector<uint8_t> body = {}) {
  body.insert(body.begin(), {0xff, 'L', 'M', op});
  return body;
}

static std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

static std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Returns a copy of the one static carrier, so a result the caller keeps is not disturbed by the
// next call. The verdict is read from the carrier's invalid flag.
static sm_carrier decode(const std::vector<uint8_t> &p) {
  static sm_carrier c; /* large: keep it off the stack */
  sm_decode_payload(p.data(), p.size(), &c);
  return c;
}

TEST(Decode, NameRule) {
  // The length limit sits between the 32 and 33 character entries. A double hyphen is refused as
  // the third and fourth characters (ab--cd, xy--z) but accepted one place earlier or later (a--b,
  // abc--d).
  struct { const char *name; int ok; } cases[] = {
      {"a", 1}, {"0-9", 1}, {"a--b", 1}, {"abc--d", 1}, {"a-b", 1}, {"abc-d", 1},
      {"01234567890123456789012345678901", 1},
      {"ab--cd", 0}, {"xy--z", 0}, {"ab-c-", 0}, {"-ab", 0}, {"Ab", 0}, {"a.b", 0}, {"", 0},
      {"012345678901234567890123456789012", 0}, {"a_b", 0}, {"-", 0}, {"a b", 0},
  };
  for (auto &c : cases) EXPECT_EQ(sm_name_valid(c.name, strlen(c.name)), c.ok) << c.name;
}

TEST(Decode, LengthsAndLayouts) {
  std::vector<uint8_t> h20(20, 0x11), h32(32, 0x22), price1 = {1, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> anchor = {0x10, 0x27, 0, 0, 0};
  // Sizes in the notes count the four header bytes. A renew may be bare or carry a five-byte
  // anchor with no bitmap, 4 + 5 = 9, while a transfer of 4 + 20 + 5 = 29 is refused and needs one
  // more byte. The last two entries straddle the upper limit: 4 + 5 + 9987 = 9996 passes and 9997
  // does not.
  struct { std::vector<uint8_t> p; int ok; } cases[] = {
      {payload(5), 1},                                   /* bare renew */
      {payload(10), 0},                                  /* release has no bare form */
      {payload(5, {1, 2, 3, 4}), 0},                     /* renew of 8 bytes */
      {payload(5, anchor), 1},                           /* renew of 9 bytes */
      {cat(payload(6, h20), {1, 2, 3, 4, 5}), 0},        /* transfer of 29 bytes */
      {cat(payload(6, h20), {1, 2, 3, 4, 5, 6}), 1},
      {payload(6, h20), 1},
      {cat(payload(1), bytes(std::string(32, 'a'))), 1},
      {cat(payload(1), bytes(std::string(33, 'a'))), 0}, /* renewname of 37 bytes */
      {cat(payload(4, h32), bytes(std::string(33, 'a'))), 0},
      {payload(3, h32), 1},
      {cat(payload(3, h32), {0}), 0},
      {payload(14, {7}), 1},
      {payload(14, {7, 7}), 0},
      {cat(payload(15, {0, 1}), bytes("ab,cd")), 1},
      {cat(payload(15, {0, 1}), bytes("ab,ab")), 1},     /* the fold refuses it */
      {cat(payload(15, {0, 1}), bytes("ab,c,d")), 0},
      {cat(payload(15, {0, 1}), bytes("abcd")), 0},
      {cat(payload(15, {0, 1}), bytes(",abc")), 0},
      {cat(payload(15, {0, 1}), bytes("abc,")), 0},
      {{0xff, 'L', 'X', 5}, 0},
      {{0xfe, 'L', 'M', 5}, 0},
      {payload(0), 0},
      {payload(16), 0},
      {payload(255), 0},
      {{0xff, 'L', 'M'}, 0},
      {cat(cat(payload(10, anchor), std::vector<uint8_t>(9987, 1)), {}), 1},
      {cat(payload(10, anchor), std::vector<uint8_t>(9988, 1)), 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
    EXPECT_EQ(decode(cases[i].p).invalid, !cases[i].ok) << "case " << i;
}

TEST(Decode, FieldsAreLittleEndian) {
  // Eight bytes of price, then four of window: 0x50 0x46 0 0 reads as 0x4650, which is 18000. The
  // name takes whatever is left.
  std::vector<uint8_t> sell = payload(7, {1, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x46, 0, 0});
  sell = cat(sell, bytes("abc"));
  sm_carrier c = decode(sell);
  ASSERT_EQ(c.invalid, 0);
  EXPECT_EQ(c.a.price, 1u);
  EXPECT_EQ(c.a.window, 18000u);
  EXPECT_STREQ(c.a.name, "abc");
  EXPECT_EQ(c.a.name_len, 3);

  c = decode(cat(payload(10, {0x10, 0x27, 0, 0, 0}), {0x05}));
  ASSERT_EQ(c.invalid, 0);
  EXPECT_EQ(c.a.anchor, 10000u);
  EXPECT_EQ(c.a.has_anchor, 1);
  EXPECT_EQ(c.a.bitmap_len, 1);
  // The 1 is in the fifth anchor byte, so a reader that stopped at 32 bits would give 0 here.
  c = decode(cat(payload(10, {0, 0, 0, 0, 1}), {0x05}));
  EXPECT_EQ(c.a.anchor, 1ULL << 32);

  c = decode(payload(5, {0x10, 0x27, 0, 0, 0}));
  EXPECT_EQ(c.a.has_anchor, 1);
  EXPECT_EQ(c.a.bitmap_len, 0);
}

/* Every valid action the encoder writes decodes back to the same fields. */
TEST(Decode, EncodeDecodeRoundTrip) {
  static sm_action acts[16];
  // The round trip compares whole structs with memcmp, so unused fields and padding have to start
  // out as zero.
  memset(acts, 0, sizeof acts);
  for (int op = 1; op <= 15; op++) {
    sm_action &a = acts[op];
    a.op = (uint8_t)op;
    strcpy(a.name, "name-1");
    a.name_len = 6;
    if (op == SM_OP_TRADE) {
      strcpy(a.name2, "zz");
      a.name2_len = 2;
      a.trade_in_a = 3;
      a.trade_in_b = 9;
    }
    bool named = op != SM_OP_COMMIT && op != SM_OP_RENEW && op != SM_OP_TRANSFER && op != SM_OP_RELEASE && op != SM_OP_AS;
    if (!named) {
      // The name was set above for every op. Ops that carry no name must have it cleared, since
      // the decoder cannot bring it back and the struct comparison would fail.
      memset(a.name, 0, sizeof a.name);
      a.name_len = 0;
    }
    if (op == SM_OP_COMMIT) memset(a.commitment, 0xab, 32);
    if (op == SM_OP_CLAIM) memset(a.salt, 0xcd, 32);
    if (op == SM_OP_TRANSFER || op == SM_OP_TRANSFERNAME || op == SM_OP_SELLTO) memset(a.recipient, 0x42, 20);
    if (op == SM_OP_SELL || op == SM_OP_SELLTO) a.price = 0xfedcba9876543210ULL;
    if (op == SM_OP_SELL) a.window = 0x12345678;
    if (op == SM_OP_RENEW || op == SM_OP_TRANSFER || op == SM_OP_RELEASE) {
      a.has_anchor = 1;
      a.anchor = 0xffffffffffULL;
      // A transfer spends 20 bytes on the recipient, so its bitmap is that much shorter: 4 + 20 +
      // 5 + 9967 and 4 + 5 + 9987 both come to 9996.
      a.bitmap_len = op == SM_OP_TRANSFER ? 9967 : 9987;
      for (int i = 0; i < a.bitmap_len; i++) a.bitmap[i] = (uint8_t)(i * 7);
    }
    if (op == SM_OP_AS) a.as_index = 200;
  }
  static uint8_t buf[SM_PAYLOAD_MAX];
  // One carrier serves all ops in turn, so a decode must also wipe what the previous one left. A
  // sell, for instance, follows a transfer with a 9967-byte bitmap.
  static sm_carrier c;
  for (int op = 1; op <= 15; op++) {
    size_t n = sm_encode_action(&acts[op], buf);
    ASSERT_GT(n, 0u) << op;
    ASSERT_LE(n, (size_t)SM_PAYLOAD_MAX);
    sm_decode_payload(buf, n, &c);
    ASSERT_EQ(c.invalid, 0) << op;
    EXPECT_EQ(0, memcmp(&c.a, &acts[op], sizeof(sm_action))) << SM_OP_NAMES[op];
    /* and decode(encode(decode(p))) == p */
    static uint8_t again[SM_PAYLOAD_MAX];
    EXPECT_EQ(sm_encode_action(&c.a, again), n);
    EXPECT_EQ(0, memcmp(again, buf, n));
  }
}

TEST(Decode, EncoderRefusals) {
  // One action is altered step by step, so each check depends on the fields set before it;
  // reordering the steps changes what is tested.
  static sm_action a;
  memset(&a, 0, sizeof a);
  uint8_t buf[SM_PAYLOAD_MAX];
  a.op = 0;
  EXPECT_EQ(sm_encode_action(&a, buf), 0u);
  a.op = 16;
  EXPECT_EQ(sm_encode_action(&a, buf), 0u);
  a.op = SM_OP_RENEW;
  EXPECT_EQ(sm_encode_action(&a, buf), 4u);
  a.bitmap_len = 1;
  EXPECT_EQ(sm_encode_action(&a, buf), 0u); /* bitmap without anchor */
  a.has_anchor = 1;
  // Header 4, anchor 5 and one bitmap byte make 10; dropping the bitmap byte leaves the 9 expected
  // next.
  EXPECT_EQ(sm_encode_action(&a, buf), 10u);
  a.bitmap_len = 0;
  EXPECT_EQ(sm_encode_action(&a, buf), 9u);
  a.op = SM_OP_RELEASE;
  // The anchor is still set and the bitmap empty: a form that renew accepts and release does not.
  EXPECT_EQ(sm_encode_action(&a, buf), 0u);
  a.op = SM_OP_TRANSFER;
  a.bitmap_len = 9968;
  EXPECT_EQ(sm_encode_action(&a, buf), 0u);
  a.op = SM_OP_RENEWNAME;
  a.name_len = 33;
  EXPECT_EQ(sm_encode_action(&a, buf), 0u);
  a.op = SM_OP_TRADE;
  a.name_len = 2;
  a.name2_len = 0;
  EXPECT_EQ(sm_encode_action(&a, buf), 0u);
}
