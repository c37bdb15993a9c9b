/* The zone store's admission door: one table of (store state, operation,
** chain) -> verdict and rows, convergence over admission orders, the wipe
** budget, ownership changes and the sweep. */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <random>

#include "dns/dns_state.h"
#include "tests/dns/zone_support.h"
#include "tests/support/db_peek.h"
#include "tests/support/fixtures.h"

namespace {

/* Every row of both tables, for comparing two stores byte for byte. */
std::string dump(sp_state *, const std::string &path) {
  // The tables are read by path and not through the handle. Sorting by name and key makes the text
  // independent of the order in which rows were written, so equal text means equal stores.
  return db_dump(path, "SELECT name,hex(key),op,anchor,hex(op_id),hex(blob) FROM st_rows ORDER BY name,key") +
         db_dump(path, "SELECT name,hex(owner),floor,sum_bytes,hex(clear_id),hex(clear_blob) FROM st_names ORDER BY name");
}

int count_rows(sp_state *st, const char *name) {
  // The count is what sp_state_iter returns when the callback answers 1 for each row. Tombstones
  // left by deletes are rows too and are counted.
  return sp_state_iter(st, name, [](void *, const uint8_t *, size_t, int, int64_t, const uint8_t *, size_t) { return 1; },
                       nullptr);
}

/* One store with an owner A (key 1), another key B (2), a hot key H (3)
** delegated by A, and the name "shop" owned by A on a chain at tip 100. */
struct world {
  // Members are destroyed in reverse order after the destructor body has run, so the store is
  // closed before the directory that holds it goes away.
  temp_dir t;
  test_key a = make_key(1), b = make_key(2), hot = make_key(3);
  mem_chain chain;
  sp_oracle o;
  // Owned by this struct and closed in the destructor. A world must not be copied, or two
  // destructors would close the same handle.
  sp_state *st;
  bytes cert;
  world() {
    chain.own("shop", a.owner);
    // Tests change chain after this point, such as its tip, owners or since, and expect the next
    // admission to see the change through o.
    o = chain.oracle();
    st = sp_state_open((t / "z.db").c_str());
    cert = make_cert(0x20, 200);
  }
  ~world() { sp_state_close(st); }
  bytes make_cert(uint64_t scope, uint32_t not_after) {
    uint8_t c[256];
    long n = sp_cert_build_p2pkh("shop", 4, a.sec, hot.pub, scope, not_after, c, sizeof c);
    return bytes(c, c + n);
  }
  // With k left null the owner A signs. fill changes the value without changing the size, which
  // gives two operations for the same key and anchor with different ids.
  bytes put(const char *key, size_t vlen, uint32_t anchor, const test_key *k = nullptr, uint8_t fill = 'v') {
    return make_op(SP_OP_PUT, "shop", str_bytes(key), bytes(vlen, fill), anchor, k ? *k : a);
  }
  bytes del(const char *key, uint32_t anchor) { return make_op(SP_OP_DEL, "shop", str_bytes(key), {}, anchor, a); }
  bytes clear(uint32_t anchor, uint8_t salt = 0) {
    /* Different clears at one height differ by their signer's certificate. */
    if (!salt) return make_op(SP_OP_CLEAR, "shop", {}, {}, anchor, a);
    // The salt moves the certificate's not-after height, 201 for salt 1 and 202 for salt 2. The
    // certificate is part of the bytes hashed into the id, so the ids differ while the anchor
    // stays the same.
    return make_op(SP_OP_CLEAR, "shop", {}, {}, anchor, hot, 1, make_cert(0x20, 200 + salt));
  }
  // Results used in these tests: 1 admitted, 0 refused, -1 already held, and -2 for an anchor
  // above the tip. err starts empty, so an admission or a replay that sets no reason gives "".
  int admit(const bytes &op, std::string *why = nullptr) {
    char err[192] = "";
    int rc = sp_state_admit(st, &o, SP_BUDGET, SP_SCOPE_DNS, op.data(), op.size(), err, sizeof err);
    if (why) *why = err;
    return rc;
  }
};

bytes with_sig(bytes op, const bytes &sig) {
  // The signature is the last 64 bytes and lies outside the id, so the operation keeps its id and
  // only the signature check can tell the difference.
  std::copy(sig.begin(), sig.end(), op.end() - 64);
  return op;
}

TEST(Admit, RulesTable) {
  // before may be null and prepares the store or the chain. op runs after it in the same world, so
  // it can also change the chain just ahead of the admission. rows and floor describe "shop" after
  // the verdict, also when the operation was refused.
  struct admit_case {
    const char *what;
    std::function<void(world &)> before;
    std::function<bytes(world &)> op;
    int rc;
    const char *reason;
    int rows;        /* rows of "shop" afterwards */
    int64_t floor;
  };
  // The rows also fix the order of the checks. A replay with a damaged signature answers -1, so
  // held ids are recognised before the signature is verified. A replay whose anchor is above the
  // tip answers -2, so the tip is compared before that.
  const admit_case cases[] = {
      {"put by the owner", nullptr, [](world &w) { return w.put("k", 10, 90); }, 1, "", 1, 0},
      {"malformed", nullptr, [](world &w) { bytes o = w.put("k", 10, 90); o.pop_back(); return o; }, 0,
       "malformed op", 0, 0},
      {"name with upper case", nullptr,
       [](world &w) { bytes o = w.put("k", 10, 90); o[3] = 'S'; return o; }, 0, "invalid name (§3.1)", 0, 0},
      {"unowned name", [](world &w) { w.chain.owners.clear(); }, [](world &w) { return w.put("k", 10, 90); }, 0,
       "name unowned", 0, 0},
      {"high-S signature", nullptr,
       [](world &w) {
         bytes o = w.put("k", 10, 90);
         bytes sig(o.end() - 64, o.end());
         // An s of all 0xFF bytes is above the low-S limit, and the expected reason shows that
         // this rule is applied before the signature is verified.
         memset(sig.data() + 32, 0xFF, 32);
         return with_sig(o, sig);
       },
       0, "high-S signature", 0, 0},
      {"signature of another op", nullptr,
       [](world &w) {
         // The two operations differ only in the value length, 10 against 11. The borrowed
         // signature is a genuine one by the right key, but over another digest.
         bytes o = w.put("k", 10, 90), p = w.put("k", 11, 90);
         return with_sig(o, bytes(p.end() - 64, p.end()));
       },
       0, "signature invalid", 0, 0},
      {"signer not the owner", nullptr, [](world &w) { return w.put("k", 10, 90, &w.b); }, 0,
       "signer is not the owner", 0, 0},
      {"delegate with certificate", nullptr,
       [](world &w) { return make_op(SP_OP_PUT, "shop", str_bytes("k"), bytes(5, 'v'), 90, w.hot, 1, w.cert); }, 1,
       "", 1, 0},
      {"certificate without the scope", nullptr,
       [](world &w) {
         // The certificate is properly signed and lasts until 200; it fails only because its scope
         // 0x01 does not include the DNS scope.
         return make_op(SP_OP_PUT, "shop", str_bytes("k"), bytes(5, 'v'), 90, w.hot, 1, w.make_cert(0x01, 200));
       },
       0, "cert lacks scope", 0, 0},
      {"certificate expired at the anchor", nullptr,
       [](world &w) {
         // Not-after equals the anchor, and a certificate is valid only for anchors below that
         // height.
         return make_op(SP_OP_PUT, "shop", str_bytes("k"), bytes(5, 'v'), 90, w.hot, 1, w.make_cert(0x20, 90));
       },
       0, "delegation cert invalid", 0, 0},
      {"certificate of a former owner", [](world &w) { w.chain.own("shop", w.b.owner); },
       [](world &w) { return make_op(SP_OP_PUT, "shop", str_bytes("k"), bytes(5, 'v'), 90, w.hot, 1, w.cert); }, 0,
       "delegation cert invalid", 0, 0},
      {"anchor above the tip", nullptr, [](world &w) { return w.put("k", 10, 101); }, -2, "anchor ahead of tip", 0,
       0},
      {"anchor hash of another chain", nullptr,
       [](world &w) {
         // make_op takes no anchor hash, so the operation is built directly here to carry a hash
         // the chain does not have at height 90.
         bytes buf(SP_OP_MAX), v(4, 'v'), ah(32, 0x55);
         long n = sp_state_op_build(SP_OP_PUT, "shop", (const uint8_t *)"k", 1, v.data(), 4, 90, ah.data(), w.a.sec,
                                    w.a.pub, 0, nullptr, 0, buf.data(), buf.size());
         // The buffer was allocated at the maximum size and must be cut to the length written, or
         // the spare bytes would make the operation malformed.
         buf.resize((size_t)n);
         return buf;
       },
       0, "anchor hash not on our chain", 0, 0},
      {"anchor hash unknown to the chain", [](world &w) { w.chain.hash_unknown_below = 95; },
       [](world &w) { return w.put("k", 10, 90); }, 1, "", 1, 0},
      {"same put twice", [](world &w) { w.admit(w.put("k", 10, 90)); }, [](world &w) { return w.put("k", 10, 90); },
       -1, "", 1, 0},
      {"lower anchor for a key", [](world &w) { w.admit(w.put("k", 10, 90)); },
       [](world &w) { return w.put("k", 10, 89); }, 0, "anchor does not raise the key (rate limit)", 1, 0},
      {"higher anchor replaces", [](world &w) { w.admit(w.put("k", 10, 90)); },
       [](world &w) { return w.put("k", 20, 91); }, 1, "", 1, 0},
      {"delete keeps a tombstone", [](world &w) { w.admit(w.put("k", 10, 90)); },
       [](world &w) { return w.del("k", 91); }, 1, "", 1, 0},
      {"new key over the budget", [](world &w) { w.admit(w.put("big", 7850, 80)); },
       [](world &w) { return w.put("k", 300, 90); }, 0, "per-name budget", 1, 0},
      {"clear cuts rows below it", [](world &w) { w.admit(w.put("k", 10, 80)); w.admit(w.put("j", 10, 90)); },
       [](world &w) { return w.clear(85); }, 1, "", 1, 85},
      {"clear keeps rows at its own height", [](world &w) { w.admit(w.put("k", 10, 85)); },
       [](world &w) { return w.clear(85); }, 1, "", 1, 85},
      {"put below the floor", [](world &w) { w.admit(w.clear(85)); }, [](world &w) { return w.put("k", 10, 84); }, 0,
       "anchor below floor", 0, 85},
      {"clear below the floor", [](world &w) { w.admit(w.clear(85)); }, [](world &w) { return w.clear(84); }, 0,
       "clear at or below floor", 0, 85},
      {"same clear twice", [](world &w) { w.admit(w.clear(85)); }, [](world &w) { return w.clear(85); }, -1, "", 0,
       85},
      {"delegated clear",
       [](world &w) { w.admit(w.put("k", 4000, 80)); w.admit(w.put("j", 3900, 90)); },
       [](world &w) { return make_op(SP_OP_CLEAR, "shop", {}, {}, 85, w.hot, 1, bytes(w.cert)); }, 1, "", 1, 85},
      {"owner changed: old rows wiped, floor below the tenure's first block",
       [](world &w) { w.admit(w.put("k", 10, 80)); w.chain.own("shop", w.b.owner); w.chain.since["shop"] = 97; },
       [](world &w) { return w.put("j", 10, 95, &w.b); }, 1, "", 1, 91},
      {"owner changed: the wipe stays though the op is refused",
       [](world &w) { w.admit(w.put("k", 10, 80)); w.chain.own("shop", w.b.owner); w.chain.since["shop"] = 100; },
       [](world &w) { return w.put("j", 10, 90, &w.b); }, 0, "anchor below floor", 0, 94},
      {"tenure began again: rows anchored below its floor go, the rest stay",
       [](world &w) { w.admit(w.put("k", 10, 80)); w.admit(w.put("j", 10, 95)); w.admit(w.clear(81));
                      // The tenure floor is six blocks below the height in since, here 96 - 6 =
                      // 90. j at 95 stays and i at 96 joins it, which makes the two rows expected.
                      // The rows for since 97 and 100 give 91 and 94 in the same way.
                      w.chain.since["shop"] = 96; },
       [](world &w) { return w.put("i", 10, 96); }, 1, "", 2, 90},
      {"a new name starts at its tenure floor", [](world &w) { w.chain.since["shop"] = 96; },
       [](world &w) { return w.put("k", 10, 89); }, 0, "anchor below floor", 0, 0},
      {"a replay answers held", [](world &w) { w.admit(w.put("k", 10, 90)); },
       [](world &w) { bytes o = w.put("k", 10, 90); o[o.size() - 40] ^= 1; return o; }, -1, "", 1, 0},
      {"a replay whose anchor left our chain is refused", [](world &w) { w.admit(w.put("k", 10, 90)); },
       [](world &w) { w.chain.tip = 89; return w.put("k", 10, 90); }, -2, "anchor ahead of tip", 1, 0},
      {"owner changed: the former owner is refused",
       [](world &w) { w.admit(w.put("k", 10, 80)); w.chain.own("shop", w.b.owner); },
       [](world &w) { return w.put("k", 10, 96); }, 0, "signer is not the owner", 1, 0},
  };
  for (const admit_case &c : cases) {
    // A new world for each row, so no row depends on what an earlier one stored.
    world w;
    if (c.before) c.before(w);
    bytes op = c.op(w);
    ASSERT_FALSE(op.empty()) << c.what;
    // Taken after the setup but before the admission, because a replay must leave the sum as it
    // was.
    int64_t sum_before = sp_state_sum(w.st, "shop");
    std::string why;
    EXPECT_EQ(w.admit(op, &why), c.rc) << c.what << ": " << why;
    EXPECT_EQ(why, c.reason) << c.what;
    EXPECT_EQ(count_rows(w.st, "shop"), c.rows) << c.what;
    EXPECT_EQ(sp_state_floor(w.st, "shop"), c.floor) << c.what;
    if (c.rc == -1) { EXPECT_EQ(sp_state_sum(w.st, "shop"), sum_before) << c.what; }
    /* sum_bytes is always the bytes held. */
    int64_t held = 0;
    // Adds up the stored length of each row, to be compared with the sum that the store keeps as a
    // running value.
    sp_state_iter(w.st, "shop", [](void *u, const uint8_t *, size_t, int, int64_t, const uint8_t *, size_t n) {
      *(int64_t *)u += (int64_t)n;
      return 1;
    }, &held);
    // The null buffer asks for the length alone. The bytes of a held clear count against the
    // name's budget just as rows do; without a clear cn stays 0 and nothing is added.
    size_t cn = 0;
    if (sp_state_clear_get(w.st, "shop", nullptr, &cn)) held += (int64_t)cn;
    EXPECT_EQ(sp_state_sum(w.st, "shop"), held) << c.what;
  }
}

TEST(Admit, BudgetEdgesAndRowReplacement) {
  world w;
  bytes big = w.put("big", 7600, 80), mid = w.put("mid", 200, 80);
  ASSERT_EQ(w.admit(big), 1);
  ASSERT_EQ(w.admit(mid), 1);
  int64_t sum = sp_state_sum(w.st, "shop");
  // The budget counts whole operations, with names, keys, anchors and signatures, and not only
  // their values.
  EXPECT_EQ(sum, (int64_t)(big.size() + mid.size()));
  std::string why;
  EXPECT_EQ(w.admit(w.put("new", 200, 81), &why), 0);
  EXPECT_EQ(why, "per-name budget");
  /* Replacing a row with one of the same size fits. */
  bytes mid2 = w.put("mid", 200, 81, nullptr, 'w');
  // The old row's bytes must be taken off before the new ones are tested against the budget.
  // Counting both would refuse this, as it refused the new key above.
  EXPECT_EQ(w.admit(mid2), 1);
  EXPECT_EQ(sp_state_sum(w.st, "shop"), sum);
  bytes mid3 = w.put("mid", 150, 82);
  EXPECT_EQ(w.admit(mid3), 1);
  // The value shrinks from 200 to 150 bytes and both lengths take one byte to encode, so the whole
  // operation is exactly 50 bytes shorter.
  EXPECT_EQ(sp_state_sum(w.st, "shop"), sum - 50);

  /* A clear that would not fit with the rows it keeps is refused and
  ** deletes nothing. */
  std::string before = dump(w.st, w.t / "z.db");
  bytes c = make_op(SP_OP_CLEAR, "shop", {}, {}, 81, w.hot, 1, w.cert); /* keeps "mid" (82), drops "big" (80) */
  ASSERT_EQ(w.admit(c), 1);
  EXPECT_EQ(count_rows(w.st, "shop"), 1);
  world v;
  ASSERT_EQ(v.admit(v.put("s", 20, 80)), 1);
  ASSERT_EQ(v.admit(v.put("big", 7800, 90)), 1);
  before = dump(v.st, v.t / "z.db");
  // At 85 this clear would cut "s" (80) and keep "big" (90), but the certificate makes it too
  // large to fit beside "big". The equal dumps prove that "s" is still there, so the refusal comes
  // without a partial delete.
  bytes c2 = make_op(SP_OP_CLEAR, "shop", {}, {}, 85, v.hot, 1, v.cert);
  EXPECT_EQ(v.admit(c2, &why), 0);
  EXPECT_EQ(why, "per-name budget");
  EXPECT_EQ(dump(v.st, v.t / "z.db"), before);
}

TEST(Admit, EqualAnchorsKeepTheSmallerId) {
  world w;
  bytes x = w.put("k", 10, 90, nullptr, 'x'), y = w.put("k", 10, 90, nullptr, 'y');
  sp_op px, py;
  ASSERT_TRUE(sp_state_op_parse(x.data(), x.size(), &px));
  ASSERT_TRUE(sp_state_op_parse(y.data(), y.size(), &py));
  // Both references bind to x or y themselves and not to copies, which is what lets the address
  // comparison pick the other one for hi.
  const bytes &lo = memcmp(px.id, py.id, 32) < 0 ? x : y, &hi = &lo == &x ? y : x;
  std::string why;
  ASSERT_EQ(w.admit(hi), 1);
  EXPECT_EQ(w.admit(lo), 1);
  // The loser gets 0 and not -1: its row was replaced by lo, so the store no longer holds that id
  // and judges it as a new operation.
  EXPECT_EQ(w.admit(hi, &why), 0);
  EXPECT_EQ(why, "anchor does not raise the key (rate limit)");
  world v;
  ASSERT_EQ(v.admit(lo), 1);
  EXPECT_EQ(v.admit(hi), 0);
  // The same rows are left whether the winner replaced the loser or arrived first.
  EXPECT_EQ(dump(w.st, w.t / "z.db"), dump(v.st, v.t / "z.db"));

  /* Two clears at one height: the smaller id stays, in either order. */
  bytes c1 = w.clear(95, 1), c2 = w.clear(95, 2);
  ASSERT_FALSE(c1.empty());
  // The verdicts are not checked, since which clear has the smaller id depends on the hashes; only
  // the final stores must agree.
  world p, q;
  p.admit(c1), p.admit(c2);
  q.admit(c2), q.admit(c1);
  EXPECT_EQ(dump(p.st, p.t / "z.db"), dump(q.st, q.t / "z.db"));
}

/* Reads between sp_state_read_begin and _end see the store as it was when
** they began: another handle's puts and wipe show only after the end, so a
** digest taken there is of one state. Ending the read is no commit. */
TEST(Store, ReadsBetweenBeginAndEndSeeOneState) {
  world w;
  ASSERT_EQ(w.admit(w.put("a", 5, 90)), 1);
  // A second handle on the same file, so that w.st can commit while r is reading.
  sp_state *r = sp_state_open((w.t / "z.db").c_str());
  ASSERT_NE(r, nullptr);
  uint8_t d0[32], d1[32], d2[32];
  dns_state_digest(r, "shop", d0);
  int snap = sp_state_read_begin(r);
  // The result tells whether this call opened the read. It is handed back to sp_state_read_end, so
  // a nested caller, which got 0, cannot end the outer read.
  ASSERT_EQ(snap, 1);
  EXPECT_EQ(sp_state_read_begin(r), 0); /* already inside: not a second one */
  EXPECT_EQ(count_rows(r, "shop"), 1);
  int64_t floor = sp_state_floor(r, "shop");
  ASSERT_EQ(w.admit(w.put("b", 5, 91)), 1);
  // A clear at 92 cuts both "a" (90) and "b" (91), so the later state differs from the first in
  // its rows and in its floor.
  ASSERT_EQ(w.admit(w.clear(92)), 1);
  // The counter takes no handle, so it is sampled only after the other handle has written. The
  // comparison further down then covers nothing but the end of the read.
  uint64_t commits = sp_state_commits();
  EXPECT_EQ(count_rows(r, "shop"), 1);
  EXPECT_EQ(sp_state_floor(r, "shop"), floor);
  dns_state_digest(r, "shop", d1);
  EXPECT_EQ(memcmp(d0, d1, 32), 0);
  sp_state_read_end(r, 0); /* the inner begin's 0: the read goes on */
  EXPECT_EQ(count_rows(r, "shop"), 1);
  sp_state_read_end(r, snap);
  EXPECT_EQ(sp_state_commits(), commits);
  // Once the read has ended, the same handle sees the clear without being opened again.
  EXPECT_EQ(count_rows(r, "shop"), 0);
  EXPECT_GT(sp_state_floor(r, "shop"), floor);
  dns_state_digest(r, "shop", d2);
  uint8_t dw[32];
  dns_state_digest(w.st, "shop", dw);
  // The reader now agrees with the writer. The next check makes sure the digest really moved, as
  // otherwise the equality inside the read would prove nothing.
  EXPECT_EQ(memcmp(d2, dw, 32), 0);
  EXPECT_NE(memcmp(d0, d2, 32), 0);
  sp_state_close(r);
}

/* The same operations admitted in different orders give the same store. */
TEST(Admit, ConvergesOverAdmissionOrders) {
  // Supplies the key that signs the operations; they are admitted only into the worlds made in the
  // rounds below.
  world gen;
  const char *names[] = {"shop", "blog", "mail"};
  for (const char *n : names) gen.chain.own(n, gen.a.owner);
  std::vector<bytes> ops;
  // The fixed seed makes repeated runs of one build draw the same operations and orders, so a
  // failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 90; i++) {
    const char *name = names[rng() % 3];
    // Six draws in ten give a put, three a delete and one a clear.
    int r = (int)(rng() % 10);
    // Puts and deletes get anchors 60 to 89 and clears only 60 to 69, so a clear cuts some rows
    // without emptying the name.
    uint32_t anchor = 60 + (uint32_t)(rng() % (r < 9 ? 30 : 10));
    // Four keys under three names give twelve slots for ninety operations, so many of them compete
    // for the same row, some at equal anchors.
    std::string key = std::string(1, (char)('a' + rng() % 4));
    bytes op;
    if (r < 6) op = make_op(SP_OP_PUT, name, str_bytes(key), bytes(1 + rng() % 40, (uint8_t)rng()), anchor, gen.a);
    else if (r < 9) op = make_op(SP_OP_DEL, name, str_bytes(key), {}, anchor, gen.a);
    else op = make_op(SP_OP_CLEAR, name, {}, {}, anchor, gen.a);
    ASSERT_FALSE(op.empty());
    ops.push_back(op);
  }
  std::string first_dump;
  std::vector<std::string> first_digests;
  for (int round = 0; round < 4; round++) {
    world w;
    for (const char *n : names) w.chain.own(n, w.a.owner);
    std::vector<bytes> order = ops;
    // The generator runs on from round to round, so each round gets its own shuffle of the same
    // operations.
    std::shuffle(order.begin(), order.end(), rng);
    int admitted = 0;
    // Even rounds admit one at a time and odd rounds as a batch. All rounds are compared with
    // round 0, so both doors must also end in the same store.
    if (round % 2 == 0) {
      for (const bytes &op : order) admitted += w.admit(op) == 1;
    } else {
      /* The batch door gives the same verdicts, in one transaction. */
      std::vector<const uint8_t *> ptrs;
      std::vector<size_t> lens;
      std::vector<int> results(order.size()), single(order.size());
      // These are pointers into the byte vectors of order, which must stay unchanged until the
      // batch call returns.
      for (const bytes &op : order) ptrs.push_back(op.data()), lens.push_back(op.size());
      std::vector<sp_admit_err> errs(order.size());
      admitted = sp_state_admit_batch(w.st, &w.o, SP_BUDGET, SP_SCOPE_DNS, ptrs.data(), lens.data(), order.size(),
                                      results.data(), errs.data());
      // A second store takes the same order one operation at a time. Verdicts depend on what came
      // before, so only an identical order allows a comparison index by index.
      world v;
      for (const char *n : names) v.chain.own(n, v.a.owner);
      for (size_t i = 0; i < order.size(); i++) {
        std::string why;
        single[i] = v.admit(order[i], &why);
        EXPECT_EQ(why, errs[i].text) << i;
      }
      EXPECT_EQ(results, single);
    }
    // Guards against an empty success: stores that refused nearly everything would agree as well.
    EXPECT_GT(admitted, 20);
    std::vector<std::string> digests;
    for (const char *n : names) {
      uint8_t d[32];
      dns_state_digest(w.st, n, d);
      digests.push_back(to_hex(d, 32));
    }
    std::string d = dump(w.st, w.t / "z.db");
    if (round == 0) {
      first_dump = d;
      first_digests = digests;
    } else {
      EXPECT_EQ(d, first_dump) << round;
      EXPECT_EQ(digests, first_digests) << round;
    }
  }
}

/* A name changes hands at block 100 (from A to B), and later goes back to
** A at block 120. Stores that saw different parts of its history, noticed
** the change at different tips and admitted the new owner's operations in
** any order end with the same zone: the floor follows from the chain, not
** from the tip a node happened to be at. */
TEST(Admit, OwnerChangesConvergeInEveryOrder) {
  world gen;
  // Clears the fields that a kind may not carry: a clear has no key or value, and a delete has no
  // value.
  auto op = [&](int kind, const char *key, uint32_t anchor, const test_key &k, uint8_t fill = 'v') {
    return make_op(kind, "shop", kind == SP_OP_CLEAR ? bytes{} : str_bytes(key),
                   kind == SP_OP_PUT ? bytes(8, fill) : bytes{}, anchor, k);
  };
  const std::vector<bytes> old_ops = {op(SP_OP_PUT, "k", 80, gen.a), op(SP_OP_PUT, "j", 97, gen.a),
                                      op(SP_OP_CLEAR, "", 85, gen.a), op(SP_OP_PUT, "z", 95, gen.a)};
  const std::vector<bytes> new_ops = {op(SP_OP_PUT, "k", 94, gen.b), op(SP_OP_PUT, "m", 97, gen.b),
                                      op(SP_OP_DEL, "j", 99, gen.b), op(SP_OP_CLEAR, "", 96, gen.b)};
  const std::vector<bytes> back_ops = {op(SP_OP_PUT, "k", 114, gen.a, 'w'), op(SP_OP_PUT, "n", 118, gen.a)};
  struct history {
    // saw_old and old_late are independent: a node can hold A's first zone, receive it only after
    // the change, or both.
    const char *what;
    bool saw_old;     /* held A's first zone before the change */
    int64_t noticed;  /* tip when B's operations arrive */
    bool old_late;    /* A's operations arrive again after the change */
  };
  const history histories[] = {
      {"fresh node at the change", false, 100, false},
      {"held the old zone, noticed at once", true, 100, false},
      {"held the old zone, noticed 15 blocks late", true, 115, true},
      {"fresh node, 19 blocks late, old operations replayed", false, 119, true},
  };
  /* the new owner's operations in every order, on every history */
  std::vector<int> order = {0, 1, 2, 3};
  std::string want_digest, want_dump;
  int runs = 0;
  do {
    for (const history &h : histories) {
      world w;
      // The tip stands just below the change, so all of A's anchors, up to 97, can be admitted
      // while A still owns the name.
      w.chain.tip = 99;
      if (h.saw_old)
        for (const bytes &o : old_ops) w.admit(o);
      w.chain.own("shop", w.b.owner);
      // A tenure that starts at 100 has its floor at 94, whatever tip the node has when it
      // notices. B's put of "k" at 94 is therefore just allowed until B's clear raises the floor
      // to 96.
      w.chain.since["shop"] = 100;
      w.chain.tip = h.noticed;
      // The verdicts are left unchecked because they depend on the order: "k" at 94 is admitted
      // before the clear at 96 and refused after it.
      for (int i : order) w.admit(new_ops[(size_t)i]);
      for (const bytes &o : old_ops) {
        // A's operations at 95 and 97 are above the new tenure's floor of 94, so the anchor alone
        // would not keep them out; A no longer owns the name.
        if (h.old_late) { EXPECT_EQ(w.admit(o), 0) << h.what; }
      }
      uint8_t d[32];
      dns_state_digest(w.st, "shop", d);
      std::string dump_now = dump(w.st, w.t / "z.db");
      SCOPED_TRACE(std::string(h.what) + " order " + std::to_string(order[0]) + std::to_string(order[1]) +
                   std::to_string(order[2]) + std::to_string(order[3]));
      // The first run sets the reference and is itself checked against fixed numbers, so the runs
      // cannot all agree on a wrong zone.
      if (want_digest.empty()) {
        want_digest = to_hex(d, 32);
        want_dump = dump_now;
        EXPECT_EQ(sp_state_floor(w.st, "shop"), 96); /* B's clear */
        EXPECT_EQ(count_rows(w.st, "shop"), 2);      /* m and the tombstone of j */
      }
      EXPECT_EQ(to_hex(d, 32), want_digest);
      EXPECT_EQ(dump_now, want_dump);
      runs++;
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(runs, 24 * 4);

  /* back to A at 120: a store that still holds A's first zone (it never saw
  ** B) and a fresh one agree once A publishes again */
  std::string digests[2];
  for (int k = 0; k < 2; k++) {
    world w;
    w.chain.tip = 99;
    if (k == 0)
      for (const bytes &o : old_ops) w.admit(o);
    // The owner stays A throughout in this store, so only the new start height shows that the old
    // rows belong to an earlier tenure.
    w.chain.since["shop"] = 120;
    // The two stores notice at different tips, 125 and 135, and must still reach the same floor,
    // 120 - 6 = 114.
    w.chain.tip = 125 + k * 10;
    // The put at 114 stands exactly on the floor and is admitted, so a floor refuses only puts
    // anchored below it.
    for (const bytes &o : back_ops) EXPECT_EQ(w.admit(o), 1) << k;
    // All of A's first operations are anchored at 97 or lower, below the floor of 114, so
    // replaying them must change nothing.
    for (const bytes &o : old_ops) w.admit(o);
    EXPECT_EQ(sp_state_floor(w.st, "shop"), 114) << k;
    EXPECT_EQ(count_rows(w.st, "shop"), 2) << k;
    uint8_t d[32];
    dns_state_digest(w.st, "shop", d);
    digests[k] = to_hex(d, 32);
  }
  EXPECT_EQ(digests[0], digests[1]);
}

/* The door admits any well-formed operation of the owner, whatever its key
** and value mean (a node that knows no record rule holds the same rows, so
** digests agree); records that break the rule are never served, and the
** local publisher refuses them. */
TEST(Admit, BadRecordsAdmittedButNeverServedNorPublished) {
  temp_dir t;
  test_key a = make_key(1);
  mem_chain chain;
  chain.own("shop", a.owner);
  sp_oracle o = chain.oracle();
  sp_state *st = dns_state_open((t / "d.db").c_str());
  ASSERT_TRUE(st);
  // reason is what the local publisher must answer, not the admission door. label is null where
  // the raw key or value has no counterpart in the publisher's record form, such as a TTL in a
  // longer encoding; those rows test admission and serving only.
  struct {
    const char *what;
    int kind;
    bytes key, value;
    const char *reason; /* "" for a good record */
    const char *label;  /* the record as the publisher would give it, or NULL */
    uint16_t type;
  } cases[] = {
      {"A of five bytes", SP_OP_PUT, hex_bytes("0001"), hex_bytes("3c0102030405"), "bad record: A rdata must be 4 bytes", "", 1},
      {"OPT pseudo-type", SP_OP_PUT, hex_bytes("0029"), hex_bytes("3c00"), "bad record: type cannot be published", "", 41},
      {"query type 255", SP_OP_DEL, hex_bytes("00ff"), {}, "bad record: type cannot be published", "", 255},
      {"type 255 put", SP_OP_PUT, hex_bytes("6100ff"), hex_bytes("3c00"), "bad record: type cannot be published", "a", 255},
      {"type 0", SP_OP_PUT, hex_bytes("0000"), hex_bytes("3c00"), "bad record: type cannot be published", "", 0},
      {"upper-case label", SP_OP_PUT, hex_bytes("5757570001"), hex_bytes("3c01020304"), "bad record: bad label", nullptr, 0},
      {"label with a space", SP_OP_PUT, hex_bytes("61200001"), hex_bytes("3c01020304"), "bad record: bad label", "a ", 1},
      {"one-byte key", SP_OP_PUT, hex_bytes("01"), hex_bytes("3c01020304"), "bad record: key is not a label and a type", nullptr, 0},
      {"96-byte key", SP_OP_PUT, bytes(96, 'a'), hex_bytes("3c01020304"), "bad record: key is not a label and a type", nullptr, 0},
      {"non-minimal TTL", SP_OP_PUT, hex_bytes("620001"), hex_bytes("fd3c0001020304"),
       "bad record: value is not a TTL and 1-512 bytes", nullptr, 0},
      {"CNAME with a pointer", SP_OP_PUT, hex_bytes("0005"), hex_bytes("3cc00c"), "bad record: rdata is not one domain name", "", 5},
      {"TLSA 3 1 1 short digest", SP_OP_PUT, hex_bytes("0034"), hex_bytes("3c030101aabb"), "bad record: TLSA digest length", "", 52},
      {"TLSA usage 4", SP_OP_PUT, hex_bytes("630034"), hex_bytes("3c040100aa"), "bad record: TLSA usage above 3", "c", 52},
      {"good A", SP_OP_PUT, hex_bytes("7777770001"), hex_bytes("3c01020304"), "", "www", 1},
  };
  for (auto &c : cases) {
    bytes op = make_op(c.kind, "shop", c.key, c.value, 90, a);
    ASSERT_FALSE(op.empty()) << c.what;
    char err[192] = "";
    // Each case has its own key, so all can be anchored at 90 in one store without the rate limit
    // refusing any of them.
    EXPECT_EQ(sp_state_admit(st, &o, SP_BUDGET, SP_SCOPE_DNS, op.data(), op.size(), err, sizeof err), 1) << c.what << err;
    if (!c.label) continue;
    /* the local publisher, one block later so the rate limit is not what refuses */
    chain.tip = 101;
    zone_rec r{};
    snprintf(r.label, sizeof r.label, "%s", c.label);
    r.type = c.type;
    r.ttl = 60;
    // A delete carries no TTL or data, so its record keeps the empty rdata from the
    // initialisation.
    if (c.kind == SP_OP_PUT) {
      long pos = 0;
      uint64_t ttl;
      // Finds where the data starts behind the TTL. In 3c01020304 the TTL 60 takes one byte, which
      // leaves pos at 1 and four bytes of address; the five-byte case leaves five and is refused.
      ASSERT_TRUE(sp_rvar(c.value.data(), (long)c.value.size(), &pos, &ttl)) << c.what;
      r.rdata_len = (uint16_t)(c.value.size() - (size_t)pos);
      memcpy(r.rdata, c.value.data() + pos, r.rdata_len);
    }
    err[0] = 0;
    EXPECT_EQ(dns_state_put(st, &o, "shop", &r, a.sec, a.pub, 0, nullptr, 0, err, sizeof err), c.reason[0] ? 0 : 1)
        << c.what;
    EXPECT_STREQ(err, c.reason) << c.what;
    // Puts the tip back, so the next case starts from the same chain.
    chain.tip = 100;
  }
  /* only the good record answers */
  zone_set *z = new zone_set;
  EXPECT_EQ(dns_state_zone(st, &o, "shop", z), 1);
  EXPECT_STREQ(z->recs[0].label, "www");
  zone_rec r;
  // A TLSA row for "c" is in the store, since the door admitted it above, but its usage of 4 keeps
  // it out of the answers.
  EXPECT_EQ(dns_state_lookup(st, &o, "shop", "c", ZONE_T_TLSA, &r), 0);
  EXPECT_EQ(dns_state_lookup(st, &o, "shop", "www", ZONE_T_A, &r), 1);
  delete z;
  sp_state_close(st);
}

TEST(Sweep, PagesThroughEveryNameAndWipesChangedOwners) {
  world w;
  for (int i = 0; i < 300; i++) {
    std::string n = std::to_string(i);
    n.insert(0, 1, 'n');
    w.chain.own(n, w.a.owner);
    ASSERT_EQ(w.admit(make_op(SP_OP_PUT, n.c_str(), str_bytes("k"), bytes(3, 'v'), 90, w.a)), 1);
  }
  /* Every name but the last lapses; the last changes hands. */
  std::string last = "n99";
  w.chain.owners.clear();
  w.chain.own(last, w.b.owner);
  w.chain.since[last] = 100;
  // The result counts the 299 lapsed names together with the one that changed hands.
  EXPECT_EQ(dns_state_sweep(w.st, &w.o), 300);
  int names = sp_state_names(w.st, [](void *, const char *) { return 1; }, nullptr);
  EXPECT_EQ(names, 1);
  EXPECT_EQ(count_rows(w.st, last.c_str()), 0);
  uint8_t held[20];
  // The name is kept with B recorded as its owner although it has no rows, and its floor is
  // already that of the new tenure: 100 - 6 = 94.
  ASSERT_TRUE(sp_state_owner(w.st, last.c_str(), held));
  EXPECT_EQ(to_hex(held, 20), to_hex(w.b.owner, 20));
  EXPECT_EQ(sp_state_floor(w.st, last.c_str()), 94);
  // A second sweep finds nothing to do, so the first one left no name half handled and B's new
  // entry is not wiped again.
  EXPECT_EQ(dns_state_sweep(w.st, &w.o), 0);
}


/* A reorganisation takes blocks that rows and a clear were anchored on: the
** store that followed the chain through it holds exactly what a store that
** only ever saw the new chain admits of the same operations (the same rows,
** floor and digest), also when the reorganisation happened while it was
** closed. Following a chain that only grows writes no zone commit. */
TEST(Reorg, RowsAndClearOnRemovedBlocksLeaveTheStore) {
  world w;
  w.chain.since["shop"] = 50; /* tenure floor 44 */
  dns_follow f{};
  EXPECT_EQ(dns_state_follow(w.st, &w.o, &f, nullptr, nullptr), 0);
  const std::vector<bytes> ops = {w.clear(70), w.put("keep", 5, 80), w.put("gone", 5, 95), w.del("tomb", 96),
                                  w.put("low", 5, 60)};
  for (const bytes &op : ops) w.admit(op);
  ASSERT_EQ(count_rows(w.st, "shop"), 3);
  uint64_t commits = sp_state_commits();
  w.chain.tip = 101; /* the chain grows: nothing to do, no commit */
  EXPECT_EQ(dns_state_follow(w.st, &w.o, &f, nullptr, nullptr), 0);
  EXPECT_EQ(dns_state_follow(w.st, &w.o, &f, nullptr, nullptr), 0);
  EXPECT_EQ(sp_state_commits(), commits);

  struct step {
    int64_t fork;
    bool closed; /* the store was closed while the chain moved */
    int held;    /* rows left by the reorganisation */
    int rows;    /* rows once the operations were offered again */
    int64_t floor;
  } steps[] = {
      {90, false, 1, 1, 70}, /* gone and tomb leave; the clear and keep stand */
      {65, true, 0, 1, 44},  /* the clear and keep leave; low, below the clear, is let in */
  };
  std::string root = w.t / "z.db";
  uint8_t tag = 1;
  for (const step &s : steps) {
    SCOPED_TRACE("fork at " + std::to_string(s.fork));
    if (s.closed) sp_state_close(w.st);
    w.chain.fork_from = s.fork;
    w.chain.fork_tag = tag++;
    if (s.closed) {
      w.st = sp_state_open(root.c_str());
      f = dns_follow{};
    }
    std::vector<std::string> told;
    int n = dns_state_follow(w.st, &w.o, &f,
                             [](void *u, const char *name) {
                               ((std::vector<std::string> *)u)->push_back(name);
                               return 1;
                             },
                             &told);
    EXPECT_GE(n, 1);
    EXPECT_EQ(told, std::vector<std::string>{"shop"});
    EXPECT_EQ(count_rows(w.st, "shop"), s.held);
    EXPECT_EQ(sp_state_floor(w.st, "shop"), s.floor);
    std::string why;
    EXPECT_EQ(w.admit(ops[2], &why), 0);
    EXPECT_EQ(why, "anchor hash not on our chain");
    /* a node that starts on the new chain, given the same operations: once
    ** gossip offered them again (what the lower floor now lets in), both
    ** hold the same */
    world fresh;
    fresh.chain = w.chain;
    fresh.o = fresh.chain.oracle();
    for (const bytes &op : ops) fresh.admit(op);
    for (const bytes &op : ops) w.admit(op);
    EXPECT_EQ(count_rows(w.st, "shop"), s.rows);
    EXPECT_EQ(dump(w.st, root), dump(fresh.st, fresh.t / "z.db"));
    uint8_t d1[32], d2[32];
    dns_state_digest(w.st, "shop", d1);
    dns_state_digest(fresh.st, "shop", d2);
    EXPECT_EQ(to_hex(d1, 32), to_hex(d2, 32));
  }
}

/* The floor is what the chain gives a name now, up or down: after a
** reorganisation mines the claim earlier (a lower tenure floor) or later
** (a higher one), a store that held the name before ends with the rows a
** store that only saw the new chain admits, whether an admission or the
** sweep brings the change. A held clear keeps the floor at its anchor
** until the tenure floor passes it. */
TEST(Floor, FollowsTheChainUpAndDownOnAdmissionAndSweep) {
  world gen;
  const bytes a46 = gen.put("a", 5, 46), b43 = gen.put("b", 5, 43), c49 = gen.put("c", 5, 49);
  const bytes clear45 = gen.clear(45);
  struct move {
    int64_t since;
    const bytes *then; /* admitted after the chain moved (admission path) */
    int swept;         /* names the sweep changed (sweep path) */
    int64_t floor;
    int rows;
  };
  struct story {
    const char *what;
    std::vector<bytes> before;
    int64_t since_before;
    std::vector<move> moves;
  } stories[] = {
      {"claim mined two blocks earlier, then later", {a46}, 50, {{48, &b43, 1, 42, 2}, {52, &c49, 1, 46, 2}}},
      {"a clear holds the floor until the tenure passes it", {clear45, a46}, 48, {{47, &c49, 0, 45, 2}, {52, &c49, 1, 46, 2}}},
  };
  for (const story &st : stories) {
    for (int path = 0; path < 2; path++) {
      SCOPED_TRACE(std::string(st.what) + (path ? " (sweep)" : " (admission)"));
      world w;
      w.chain.since["shop"] = st.since_before;
      for (const bytes &op : st.before) ASSERT_EQ(w.admit(op), 1);
      std::vector<bytes> seen = st.before;
      for (const move &m : st.moves) {
        w.chain.since["shop"] = m.since;
        if (path == 1) {
          EXPECT_EQ(dns_state_sweep(w.st, &w.o), m.swept);
          EXPECT_EQ(sp_state_floor(w.st, "shop"), m.floor);
          EXPECT_EQ(dns_state_sweep(w.st, &w.o), 0); /* settled: nothing more to do */
        }
        w.admit(*m.then);
        seen.push_back(*m.then);
        EXPECT_EQ(sp_state_floor(w.st, "shop"), m.floor);
        EXPECT_EQ(count_rows(w.st, "shop"), m.rows);
        world fresh;
        fresh.chain = w.chain;
        fresh.o = fresh.chain.oracle();
        for (const bytes &op : seen) fresh.admit(op);
        uint8_t d1[32], d2[32];
        dns_state_digest(w.st, "shop", d1);
        dns_state_digest(fresh.st, "shop", d2);
        EXPECT_EQ(to_hex(d1, 32), to_hex(d2, 32));
        EXPECT_EQ(dump(w.st, w.t / "z.db"), dump(fresh.st, fresh.t / "z.db"));
      }
    }
  }
}

/* Operations the store has moved past, offered again (a peer that lags
** gossips them), are refused with the verdict and reason of the full door,
** from lookups: no zone commit (which would empty every resolver's cache).
** One anchored above the tip is still held for later. */
TEST(Admit, SupersededReplaysAreRefusedWithoutACommit) {
  world w;
  const bytes clear80 = w.clear(80), below = w.put("k", 5, 82), k90 = w.put("k", 5, 90), j91 = w.put("j", 5, 91),
              j96 = w.put("j", 5, 96), k97 = w.put("k", 5, 97, nullptr, 'w');
  const bytes cert_k = make_op(SP_OP_PUT, "shop", str_bytes("m"), bytes(4, 'v'), 92, w.hot, 1, w.cert);
  const bytes cert_k2 = make_op(SP_OP_PUT, "shop", str_bytes("m"), bytes(4, 'v'), 94, w.hot, 1, w.cert);
  for (const bytes *op : std::vector<const bytes *>{&clear80, &k90, &j91, &j96, &cert_k, &cert_k2})
    ASSERT_EQ(w.admit(*op), 1);
  ASSERT_EQ(w.admit(w.clear(85)), 1);
  bytes forged = below;
  forged[forged.size() - 10] ^= 1;
  struct replay {
    const char *what;
    const bytes *op;
    int rc;
    const char *why;
  } replays[] = {
      {"a replaced row", &j91, 0, "anchor does not raise the key (rate limit)"},
      {"a row under a certificate", &cert_k, 0, "anchor does not raise the key (rate limit)"},
      {"a row below the wipe", &below, 0, "anchor below floor"},
      {"a wipe below the wipe", &clear80, 0, "clear at or below floor"},
      {"a forged one below the wipe", &forged, 0, nullptr},
  };
  uint64_t commits = sp_state_commits();
  for (const replay &r : replays) {
    std::string why;
    EXPECT_EQ(w.admit(*r.op, &why), r.rc) << r.what;
    if (r.why) {
      EXPECT_EQ(why, r.why) << r.what;
    }
  }
  EXPECT_EQ(sp_state_commits(), commits);
  /* a stranger's operation keeps its own reason */
  std::string why;
  EXPECT_EQ(w.admit(make_op(SP_OP_PUT, "shop", str_bytes("j"), bytes(5, 'v'), 90, w.b), &why), 0);
  EXPECT_EQ(why, "signer is not the owner");
  /* above the tip: held for later, as before */
  ASSERT_EQ(w.admit(k97), 1);
  w.chain.tip = 95;
  EXPECT_EQ(w.admit(w.put("k", 5, 96), &why), -2) << why;
}

}  // namespace
