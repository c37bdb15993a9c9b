/*
** State digest and multiset hash: the pinned empty state, the record layout
** against a byte-by-byte rebuild hashed with OpenSSL, order independence,
** what is and is not covered, the point arithmetic around the identity, the
** hash to curve against an independent big-number check, and the published
** ECMH vectors against the golden file.
*/
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/secp_shim.h"
#include "names/digest.h"

namespace {

// Builds small states and compares their two hashes with results reached another way: fixed hex, a
// preimage assembled by hand, or the same content inserted in a different order. build() takes
// index lists so that order can vary while content stays put, and state_ptr frees the state at the
// end of its scope. The point tests work on 33-byte strings in which all zeros is the identity,
// and send the same lists through one_at_a_time() and batched(), which must agree. Binary results
// mostly go through hex() so that a mismatch prints readably.
std::string hex(const uint8_t *p, size_t n) {
  std::string s(2 * n + 1, '\0');
  idx_bytes_to_hex(p, n, s.data());
  s.resize(2 * n);
  return s;
}

std::vector<uint8_t> ossl_sha256(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(32);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Makes unique_ptr release a state through sm_free instead of delete.
struct state_deleter {
  void operator()(sm_state *s) const { sm_free(s); }
};
typedef std::unique_ptr<sm_state, state_deleter> state_ptr;

std::string digest_of(const sm_state *s) {
  uint8_t d[32];
  sm_state_digest(s, d);
  return hex(d, 32);
}

std::string ecmh_of(const sm_state *s) {
  uint8_t d[32];
  sm_state_ecmh(s, d);
  return hex(d, 32);
}

void fill(uint8_t *p, size_t n, uint8_t v) { memset(p, v, n); }

struct row_def {
  const char *name;
  uint8_t owner;
  int32_t st;
  int64_t lease;
};

/* Rows, commitments and mutations added in the order of the index lists. */
state_ptr build(const std::vector<row_def> &rows, const std::vector<int> &row_order,
                const std::vector<int> &commit_order, const std::vector<int> &mut_order) {
  state_ptr s(sm_new(0));
  for (int i : row_order) {
    const row_def &rs = rows[(size_t)i];
    sm_row *r = sm_add_name(s.get(), rs.name, strlen(rs.name));
    fill(r->owner, 20, rs.owner);
    r->owner_type = rs.owner & 1;
    r->st = rs.st;
    r->lease_expiry = rs.lease;
    if (rs.st != SM_OWNED) {
      fill(r->seller, 20, rs.owner);
      // Values depend on the row's index in the table, not on when it is inserted, so two builds
      // with different orders hold the same content.
      r->price = 1000 + (uint64_t)i;
      r->offer_expiry = rs.lease - 8000;
    }
    // The fields are written straight through the pointer, so the change is announced after the
    // last of them is set.
    sm_row_changed(s.get(), r);
  }
  for (int i : commit_order) {
    uint8_t c[32];
    fill(c, 32, (uint8_t)(0x40 + i / 2)); /* pairs of equal commitments */
    // Height, index and time differ inside a pair: entries 0 and 1 share the bytes 0x40 but have
    // heights 100 and 101. Sorting on the bytes alone would therefore leave their order open.
    sm_commit_add(s.get(), c, 100 + i, (uint32_t)i, 5000 + i);
  }
  for (int i : mut_order) {
    uint8_t o[20];
    fill(o, 20, (uint8_t)(0x90 + i));
    sm_bump_mutation(s.get(), o, 7 + i);
  }
  return s;
}

// The list is deliberately unsorted and covers four row states. It also has a name that is a
// prefix of another (alp, alpha) and one that starts with a digit, the places where a name
// ordering can slip.
const std::vector<row_def> ROWS = {
    {"alpha", 1, SM_OWNED, 90000}, {"alp", 2, SM_LISTED, 95000}, {"b", 3, SM_OWNED, 91000},
    {"zz-top", 4, SM_RESERVED, 99000}, {"0day", 5, SM_OFFERED, 97000},
};

TEST(Digest, EmptyStatePinned) {
  state_ptr s(sm_new(42));
  /* SHA-256("SMv1" + 12 zero bytes) and SHA-256("ECMHtop1" + 99 zero bytes),
  ** computed outside this code base. */
  EXPECT_EQ(digest_of(s.get()), "0967073bc100b3e1e16833c03f3277dcd7d5076c77a98d6b3ce9ce4aae8ec298");
  // The 99 zero bytes are as long as three identity points of 33 bytes.
  EXPECT_EQ(ecmh_of(s.get()), "3ecfc3d7fa5be56fc513dde926bdf105c92accbf07088e702f85856fa69d10e0");
}

TEST(Digest, RecordLayoutByHand) {
  state_ptr s(sm_new(0));
  sm_row *r = sm_add_name(s.get(), "abc", 3);
  fill(r->owner, 20, 0x11);
  r->owner_type = 1;
  r->st = 0x1203; /* only the low byte is recorded */
  r->lease_expiry = 0x0102030405060708;
  fill(r->seller, 20, 0x22);
  r->seller_type = 1;
  r->price = 0xa1a2a3a4a5a6a7a8;
  // A negative time goes into the record as eight bytes of two's complement, fe followed by seven
  // ff.
  r->offer_expiry = -2;
  fill(r->buyer, 20, 0x33);
  r->burn_leg = 5;
  r->pay_leg = 6;
  r->reserve_expiry = 7;
  uint8_t cm[32];
  fill(cm, 32, 0xcc);
  sm_commit_add(s.get(), cm, 300, 9, 1234);
  sm_commit_add(s.get(), cm, 200, 9, 1234); /* same bytes, lower height: first */
  uint8_t owner[20];
  fill(owner, 20, 0x44);
  sm_bump_mutation(s.get(), owner, 77);

  // A width of 4 writes four bytes; any other width writes eight.
  auto le = [](std::vector<uint8_t> &v, uint64_t x, int n) { n == 4 ? vec_le32(&v, (uint32_t)x) : vec_le64(&v, x); };
  auto rep = [](std::vector<uint8_t> &v, uint8_t b, int n) { v.insert(v.end(), (size_t)n, b); };
  std::vector<uint8_t> row = {3, 'a', 'b', 'c'};
  rep(row, 0x11, 20);
  // The state byte follows the owner directly. owner_type, though set to 1 above, has no place in
  // the record, whereas seller_type does.
  row.push_back(0x03);
  le(row, 0x0102030405060708, 8);
  rep(row, 0x22, 20);
  row.push_back(1);
  le(row, 0xa1a2a3a4a5a6a7a8, 8);
  le(row, (uint64_t)-2, 8);
  rep(row, 0x33, 20);
  le(row, 5, 8);
  le(row, 6, 8);
  le(row, 7, 8);
  // 111 is the fixed part: 1 length byte, two type or state bytes, three 20-byte identities and
  // six 8-byte numbers. The name adds 3.
  ASSERT_EQ(row.size(), 111u + 3);
  uint8_t rec[SM_ROW_RECORD_MAX];
  ASSERT_EQ(sm_row_record(r, rec), row.size());
  EXPECT_EQ(hex(rec, row.size()), hex(row.data(), row.size()));

  // The preimage is a four-byte tag and three sections, rows, commitments and mutations, each led
  // by a 32-bit count. With no entries this shrinks to the tag and 12 zero bytes.
  std::vector<uint8_t> all = {'S', 'M', 'v', '1'};
  le(all, 1, 4);
  all.insert(all.end(), row.begin(), row.end());
  le(all, 2, 4);
  for (int64_t h : {200, 300}) {
    rep(all, 0xcc, 32);
    le(all, (uint64_t)h, 8);
    le(all, 9, 4);
    le(all, 1234, 8);
  }
  le(all, 1, 4);
  rep(all, 0x44, 20);
  le(all, 77, 8);
  std::vector<uint8_t> want = ossl_sha256(all);
  EXPECT_EQ(digest_of(s.get()), hex(want.data(), 32));
  EXPECT_EQ(s->commits[0].commit_height, 300) << "the digest must not reorder the state";
}

TEST(Digest, IndependentOfStorageOrder) {
  state_ptr a = build(ROWS, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}, {0, 1, 2});
  state_ptr b = build(ROWS, {4, 2, 0, 3, 1}, {5, 3, 1, 4, 0, 2}, {2, 0, 1});
  EXPECT_EQ(digest_of(a.get()), digest_of(b.get()));
  EXPECT_EQ(ecmh_of(a.get()), ecmh_of(b.get()));
  // Leaves out row 1, alp. Without this check a hash that ignored the rows would also pass as
  // order independent.
  state_ptr fewer = build(ROWS, {4, 2, 0, 3}, {5, 3, 1, 4, 0, 2}, {2, 0, 1});
  EXPECT_NE(digest_of(a.get()), digest_of(fewer.get()));
  EXPECT_NE(ecmh_of(a.get()), ecmh_of(fewer.get()));
}

TEST(Digest, WhatIsCovered) {
  state_ptr base = build(ROWS, {0, 1, 2, 3, 4}, {0, 1}, {0});
  const std::string d0 = digest_of(base.get()), e0 = ecmh_of(base.get());
  struct tc {
    const char *what;
    void (*change)(sm_state *);
    bool covered;
  } cases[] = {
      {"owner_type", [](sm_state *s) { s->rows[0].owner_type ^= 1; }, false},
      {"block context and counters",
       [](sm_state *s) {
         s->height = 9, s->now = 9, s->rate = 9;
         s->counters[SM_CTR_LAPSE] = 3;
       },
       false},
      {"st", [](sm_state *s) { s->rows[0].st = SM_LISTED; }, true},
      {"lease", [](sm_state *s) { s->rows[2].lease_expiry++; }, true},
      {"buyer", [](sm_state *s) { s->rows[3].buyer[19] ^= 1; }, true},
      {"commit time", [](sm_state *s) { s->commits[1].commit_time++; }, true},
      {"mutation height", [](sm_state *s) { s->muts[0].height++; }, true},
  };
  for (const tc &c : cases) {
    // A fresh state per case keeps the edits from adding up. They also bypass sm_row_changed, so
    // both hashes must read the fields when called to notice them.
    state_ptr s = build(ROWS, {0, 1, 2, 3, 4}, {0, 1}, {0});
    c.change(s.get());
    EXPECT_EQ(digest_of(s.get()) == d0, !c.covered) << c.what;
    EXPECT_EQ(ecmh_of(s.get()) == e0, !c.covered) << c.what;
  }
}

/* ---- Points ---------------------------------------------------------------- */

typedef std::vector<uint8_t> point;

point h2c(const std::string &data) {
  point p(33);
  secp_ecmh_hash(data.data(), data.size(), p.data());
  return p;
}

// Takes its argument by value, so the caller's point is left as it was.
point neg(point p) {
  secp_ecmh_negate(p.data());
  return p;
}

point one_at_a_time(const std::vector<point> &pts) {
  point acc(33);
  secp_ecmh_identity(acc.data());
  // EXPECT is used because the fatal ASSERT forms need a function returning void.
  for (const point &p : pts) EXPECT_EQ(secp_ecmh_add(acc.data(), p.data()), 1);
  return acc;
}

point batched(const std::vector<point> &pts) {
  std::unique_ptr<secp_ecmh_batch, secp_ecmh_batch_deleter> b(secp_ecmh_batch_new());
  for (const point &p : pts) EXPECT_EQ(secp_ecmh_batch_point(b.get(), p.data()), 1);
  // The filler makes a sum that writes nothing stand out, above all when the expected result is
  // the all-zero identity.
  point out(33, 0xee);
  secp_ecmh_batch_sum(b.get(), out.data());
  return out;
}

TEST(Ecmh, IdentityAndInfinity) {
  const point P = h2c("p"), Q = h2c("q"), O(33, 0);
  point twoP = P;
  ASSERT_EQ(secp_ecmh_add(twoP.data(), P.data()), 1);
  // Shows that adding P to itself gave a new point, so twoP can serve as the expected sum below.
  ASSERT_NE(twoP, P);
  ASSERT_NE(twoP, O);
  struct tc {
    const char *what;
    std::vector<point> pts;
    point sum;
  } cases[] = {
      {"nothing", {}, O},
      {"identity only", {O, O}, O},
      {"one point", {P}, P},
      {"identity around a point", {O, P, O}, P},
      {"P + -P", {P, neg(P)}, O},
      {"P + -P + Q: infinity on the way", {P, neg(P), Q}, Q},
      {"Q + P + -P", {Q, P, neg(P)}, Q},
      {"P + P doubles", {P, P}, twoP},
      {"P + P + -P + -P", {P, P, neg(P), neg(P)}, O},
  };
  for (const tc &c : cases) {
    EXPECT_EQ(hex(one_at_a_time(c.pts).data(), 33), hex(c.sum.data(), 33)) << c.what;
    EXPECT_EQ(hex(batched(c.pts).data(), 33), hex(c.sum.data(), 33)) << c.what;
  }

  /* Adding a point and its negation returns the accumulator. */
  point acc = one_at_a_time({Q, h2c("r")}), before = acc;
  secp_ecmh_add(acc.data(), P.data());
  secp_ecmh_add(acc.data(), neg(P).data());
  EXPECT_EQ(acc, before);
  EXPECT_EQ(neg(O), O);
  EXPECT_EQ(neg(neg(P)), P);
}

TEST(Ecmh, RejectsNonPoints) {
  const point P = h2c("p");
  point off = P;
  off[0] = 0x04; /* not a compressed prefix */
  point not_on_curve(33, 0);
  not_on_curve[0] = 0x02;
  // About half of the possible x values have no point on the curve, so a miss turns up after a few
  // steps.
  for (uint8_t x = 0;; x++) { /* the first small x with no point */
    not_on_curve[32] = x;
    if (!secp_on_curve(not_on_curve.data(), 33)) break;
  }
  for (const point &bad : {off, not_on_curve}) {
    point acc = P;
    EXPECT_EQ(secp_ecmh_add(acc.data(), bad.data()), 0);
    EXPECT_EQ(acc, P);
    // The identity gets its own check because adding to it could be done as a plain copy, which
    // would let bad bytes into the accumulator.
    point id(33, 0);
    EXPECT_EQ(secp_ecmh_add(id.data(), bad.data()), 0);
    EXPECT_EQ(id, point(33, 0));
    std::unique_ptr<secp_ecmh_batch, secp_ecmh_batch_deleter> b(secp_ecmh_batch_new());
    EXPECT_EQ(secp_ecmh_batch_point(b.get(), bad.data()), 0);
  }
}

TEST(Ecmh, BatchMatchesOneAtATime) {
  // A fixed seed keeps the list the same on each run.
  std::mt19937_64 rng(7);
  std::vector<point> pts;
  for (int i = 0; i < 400; i++) {
    point p = h2c("element " + std::to_string(rng()));
    pts.push_back(p);
    // Opposite and equal points share an x, where the ordinary addition formula would divide by
    // zero. The steps of 37 and 53 add 11 negations and 8 repeats, 419 points in total, and i = 0
    // gets both.
    if (i % 37 == 0) pts.push_back(neg(p));
    if (i % 53 == 0) pts.push_back(p);
  }
  EXPECT_EQ(batched(pts), one_at_a_time(pts));

  /* Hashing into the batch gives the same points as hashing alone. */
  std::unique_ptr<secp_ecmh_batch, secp_ecmh_batch_deleter> b(secp_ecmh_batch_new());
  std::vector<point> hashed;
  for (int i = 0; i < 50; i++) {
    std::string d = "row " + std::to_string(i);
    point p(33);
    int c1 = secp_ecmh_hash(d.data(), d.size(), p.data());
    // Both calls return the counter at which hashing succeeded, so equal values mean the batch
    // took the same number of tries.
    EXPECT_EQ(secp_ecmh_batch_hash(b.get(), d.data(), d.size()), c1);
    hashed.push_back(p);
  }
  point sum(33);
  secp_ecmh_batch_sum(b.get(), sum.data());
  EXPECT_EQ(sum, one_at_a_time(hashed));
  secp_ecmh_batch_sum(b.get(), sum.data());
  EXPECT_EQ(sum, point(33, 0)) << "a sum empties the batch";
}

/* The hash to curve redone with OpenSSL: SHA-256 candidates, reduction mod
** p, and Euler's criterion for x^3 + 7; the first counter with a square wins
** and the point carries that x under the even-y prefix. */
struct bn {
  BIGNUM *b = BN_new();
  bn() = default;
  // Copying is disabled because two owners of the same BIGNUM would free it twice.
  bn(const bn &) = delete;
  ~bn() { BN_free(b); }
};

// Reduces the candidate into x_out and tells whether x^3 + 7 is a square mod p. The caller goes on
// to use x_out as the point's x coordinate.
bool x_on_curve(const uint8_t x32[32], BIGNUM *x_out, BN_CTX *ctx) {
  static const char *P_HEX = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F";
  bn p, e, rhs, r, seven;
  // BN_hex2bn wants the address of a pointer and fills the number already there, so a local copy
  // of the pointer is enough and p keeps ownership.
  BIGNUM *pp = p.b;
  BN_hex2bn(&pp, P_HEX);
  BN_bin2bn(x32, 32, x_out);
  // One subtraction is enough: p is above 2^255, so a 32-byte value is less than 2p.
  if (BN_cmp(x_out, p.b) >= 0) BN_sub(x_out, x_out, p.b);
  BN_set_word(seven.b, 7);
  BN_mod_sqr(rhs.b, x_out, p.b, ctx);
  BN_mod_mul(rhs.b, rhs.b, x_out, p.b, ctx);
  BN_mod_add(rhs.b, rhs.b, seven.b, p.b, ctx);
  BN_sub(e.b, p.b, BN_value_one());
  BN_rshift1(e.b, e.b);
  // Raising to (p - 1) / 2 gives 1 for a nonzero square and p - 1 for a non-square. Zero gives 0,
  // which is why it is tested separately as a square with y = 0.
  BN_mod_exp(r.b, rhs.b, e.b, p.b, ctx);
  return BN_is_one(r.b) || BN_is_zero(rhs.b);
}

TEST(Ecmh, HashToCurveIndependentCheck) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::vector<std::string> inputs = {"", "a", "lumanet", "doge", std::string(32, '\xff'), std::string(32, '\0')};
  for (int i = 0; i < 40; i++) inputs.push_back("ECMHv1\x01" + std::to_string(i * 7919));
  int max_ctr = 0;
  for (const std::string &in : inputs) {
    point pt(33);
    int ctr = secp_ecmh_hash(in.data(), in.size(), pt.data());
    ASSERT_GE(ctr, 0);
    max_ctr = std::max(max_ctr, ctr);
    EXPECT_EQ(pt[0], 0x02);
    // Replays each counter up to the reported one. If that is 2, counters 0 and 1 must miss and 2
    // must hit, which proves it was the first success.
    for (int c = 0; c <= ctr; c++) {
      std::string text = "ECMHh2c1" + in;
      // The counter follows the input as four little-endian bytes, so 1 becomes 01 00 00 00.
      for (int k = 0; k < 4; k++) text.push_back((char)((unsigned)c >> (8 * k)));
      std::vector<uint8_t> msg(text.begin(), text.end());
      std::vector<uint8_t> cand = ossl_sha256(msg);
      bn x;
      bool on = x_on_curve(cand.data(), x.b, ctx.get());
      EXPECT_EQ(on, c == ctr) << "input " << hex((const uint8_t *)in.data(), in.size()) << " counter " << c;
      if (c == ctr) {
        uint8_t xb[32];
        // Pads to 32 bytes; an x with leading zero bytes would otherwise come out shorter.
        BN_bn2binpad(x.b, xb, 32);
        EXPECT_EQ(hex(xb, 32), hex(pt.data() + 1, 32));
      }
    }
  }
  EXPECT_GT(max_ctr, 0) << "the inputs should exercise at least one retry";
}

TEST(Ecmh, VectorsMatchGolden) {
  /* From the source tree's root, not __FILE__: a compiler cache may turn
  ** that into a path relative to the build directory. */
  std::string path = std::string(LUMANET_SOURCE_DIR) + "/tests/names/golden/ecmh.txt";
  // Binary mode keeps line endings as stored, since the comparison is byte for byte.
  std::ifstream f(path, std::ios::binary);
  ASSERT_TRUE(f) << path;
  std::stringstream want;
  want << f.rdbuf();

  std::unique_ptr<FILE, decltype(&fclose)> out(tmpfile(), fclose);
  ASSERT_TRUE(out);
  EXPECT_EQ(ecmh_cmd(out.get()), 0);
  std::string got(4096, '\0');
  // The stream has just been written, and C requires a reposition or flush before reading from it.
  rewind(out.get());
  // At most 4096 bytes are read back, so the vectors have to fit in that size. The string is then
  // cut to the count actually read.
  got.resize(fread(got.data(), 1, got.size(), out.get()));
  EXPECT_EQ(got, want.str());
}

}  // namespace
