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
  return db_dump(path, "SELECT name,hex(key),op,anchor,hex(op_id),hex(blob) FROM st_rows ORDER BY name,key") +
         db_dump(path, "SELECT name,hex(owner),floor,sum_bytes,hex(clear_id),hex(clear_blob) FROM st_names ORDER BY name");
}

int count_rows(sp_state *st, const char *name) {
  return sp_state_iter(st, name, [](void *, const uint8_t *, size_t, int, int64_t, const uint8_t *, size_t) { return 1; },
                       nullptr);
}

/* One store with an owner A (key 1), another key B (2), a hot key H (3)
** delegated by A, and the name "shop" owned by A on a chain at tip 100. */
struct world {
  temp_dir t;
  test_key a = make_key(1), b = make_key(2), hot = make_key(3);
  mem_chain chain;
  sp_oracle o;
  sp_state *st;
  bytes cert;
  world() {
    chain.own("shop", a.owner);
    o = chain.oracle();
    st = sp_state_open((t / "z.db").c_str(), nullptr);
    cert = make_cert(0x20, 200);
  }
  ~world() { sp_state_close(st); }
  bytes make_cert(uint64_t scope, uint32_t not_after) {
    uint8_t c[256];
    long n = sp_cert_build_p2pkh("shop", 4, a.sec, hot.pub, scope, not_after, c, sizeof c);
    return bytes(c, c + n);
  }
  bytes put(const char *key, size_t vlen, uint32_t anchor, const test_key *k = nullptr, uint8_t fill = 'v') {
    return make_op(SP_OP_PUT, "shop", str_bytes(key), bytes(vlen, fill), anchor, k ? *k : a);
  }
  bytes del(const char *key, uint32_t anchor) { return make_op(SP_OP_DEL, "shop", str_bytes(key), {}, anchor, a); }
  bytes clear(uint32_t anchor, uint8_t salt = 0) {
    /* Different clears at one height differ by their signer's certificate. */
    if (!salt) return make_op(SP_OP_CLEAR, "shop", {}, {}, anchor, a);
    return make_op(SP_OP_CLEAR, "shop", {}, {}, anchor, hot, 1, make_cert(0x20, 200 + salt));
  }
  int admit(const bytes &op, std::string *why = nullptr) {
    char err[192] = "";
    int rc = sp_state_admit(st, &o, SP_BUDGET, SP_SCOPE_DNS, op.data(), op.size(), err, sizeof err);
    if (why) *why = err;
    return rc;
  }
};

bytes with_sig(bytes op, const bytes &sig) {
  std::copy(sig.begin(), sig.end(), op.end() - 64);
  return op;
}

TEST(Admit, RulesTable) {
  struct admit_case {
    const char *what;
    std::function<void(world &)> before;
    std::function<bytes(world &)> op;
    int rc;
    const char *reason;
    int rows;        /* rows of "shop" afterwards */
    int64_t floor;
  };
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
         memset(sig.data() + 32, 0xFF, 32);
         return with_sig(o, sig);
       },
       0, "high-S signature", 0, 0},
      {"signature of another op", nullptr,
       [](world &w) {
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
         return make_op(SP_OP_PUT, "shop", str_bytes("k"), bytes(5, 'v'), 90, w.hot, 1, w.make_cert(0x01, 200));
       },
       0, "cert lacks scope", 0, 0},
      {"certificate expired at the anchor", nullptr,
       [](world &w) {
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
         bytes buf(SP_OP_MAX), v(4, 'v'), ah(32, 0x55);
         long n = sp_state_op_build(SP_OP_PUT, "shop", (const uint8_t *)"k", 1, v.data(), 4, 90, ah.data(), w.a.sec,
                                    w.a.pub, 0, nullptr, 0, buf.data(), buf.size());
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
      {"owner changed: old rows wiped, floor below the tip",
       [](world &w) { w.admit(w.put("k", 10, 80)); w.chain.own("shop", w.b.owner); },
       [](world &w) { return w.put("j", 10, 95, &w.b); }, 1, "", 1, 94},
      {"owner changed: the wipe stays though the op is refused",
       [](world &w) { w.admit(w.put("k", 10, 80)); w.chain.own("shop", w.b.owner); },
       [](world &w) { return w.put("j", 10, 90, &w.b); }, 0, "anchor below floor", 0, 94},
      {"owner changed: the former owner is refused",
       [](world &w) { w.admit(w.put("k", 10, 80)); w.chain.own("shop", w.b.owner); },
       [](world &w) { return w.put("k", 10, 96); }, 0, "signer is not the owner", 1, 0},
  };
  for (const admit_case &c : cases) {
    world w;
    if (c.before) c.before(w);
    bytes op = c.op(w);
    ASSERT_FALSE(op.empty()) << c.what;
    int64_t sum_before = sp_state_sum(w.st, "shop");
    std::string why;
    EXPECT_EQ(w.admit(op, &why), c.rc) << c.what << ": " << why;
    EXPECT_EQ(why, c.reason) << c.what;
    EXPECT_EQ(count_rows(w.st, "shop"), c.rows) << c.what;
    EXPECT_EQ(sp_state_floor(w.st, "shop"), c.floor) << c.what;
    if (c.rc == -1) { EXPECT_EQ(sp_state_sum(w.st, "shop"), sum_before) << c.what; }
    /* sum_bytes is always the bytes held. */
    int64_t held = 0;
    sp_state_iter(w.st, "shop", [](void *u, const uint8_t *, size_t, int, int64_t, const uint8_t *, size_t n) {
      *(int64_t *)u += (int64_t)n;
      return 1;
    }, &held);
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
  EXPECT_EQ(sum, (int64_t)(big.size() + mid.size()));
  std::string why;
  EXPECT_EQ(w.admit(w.put("new", 200, 81), &why), 0);
  EXPECT_EQ(why, "per-name budget");
  /* Replacing a row with one of the same size fits. */
  bytes mid2 = w.put("mid", 200, 81, nullptr, 'w');
  EXPECT_EQ(w.admit(mid2), 1);
  EXPECT_EQ(sp_state_sum(w.st, "shop"), sum);
  bytes mid3 = w.put("mid", 150, 82);
  EXPECT_EQ(w.admit(mid3), 1);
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
  const bytes &lo = memcmp(px.id, py.id, 32) < 0 ? x : y, &hi = &lo == &x ? y : x;
  std::string why;
  ASSERT_EQ(w.admit(hi), 1);
  EXPECT_EQ(w.admit(lo), 1);
  EXPECT_EQ(w.admit(hi, &why), 0);
  EXPECT_EQ(why, "anchor does not raise the key (rate limit)");
  world v;
  ASSERT_EQ(v.admit(lo), 1);
  EXPECT_EQ(v.admit(hi), 0);
  EXPECT_EQ(dump(w.st, w.t / "z.db"), dump(v.st, v.t / "z.db"));

  /* Two clears at one height: the smaller id stays, in either order. */
  bytes c1 = w.clear(95, 1), c2 = w.clear(95, 2);
  ASSERT_FALSE(c1.empty());
  world p, q;
  p.admit(c1), p.admit(c2);
  q.admit(c2), q.admit(c1);
  EXPECT_EQ(dump(p.st, p.t / "z.db"), dump(q.st, q.t / "z.db"));
}

/* The same operations admitted in different orders give the same store. */
TEST(Admit, ConvergesOverAdmissionOrders) {
  world gen;
  const char *names[] = {"shop", "blog", "mail"};
  for (const char *n : names) gen.chain.own(n, gen.a.owner);
  std::vector<bytes> ops;
  std::mt19937 rng(7);
  for (int i = 0; i < 90; i++) {
    const char *name = names[rng() % 3];
    int r = (int)(rng() % 10);
    uint32_t anchor = 60 + (uint32_t)(rng() % (r < 9 ? 30 : 10));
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
    std::shuffle(order.begin(), order.end(), rng);
    int admitted = 0;
    if (round % 2 == 0) {
      for (const bytes &op : order) admitted += w.admit(op) == 1;
    } else {
      /* The batch door gives the same verdicts, in one transaction. */
      std::vector<const uint8_t *> ptrs;
      std::vector<size_t> lens;
      std::vector<int> results(order.size()), single(order.size());
      for (const bytes &op : order) ptrs.push_back(op.data()), lens.push_back(op.size());
      std::vector<sp_admit_err> errs(order.size());
      admitted = sp_state_admit_batch(w.st, &w.o, SP_BUDGET, SP_SCOPE_DNS, ptrs.data(), lens.data(), order.size(),
                                      results.data(), errs.data());
      world v;
      for (const char *n : names) v.chain.own(n, v.a.owner);
      for (size_t i = 0; i < order.size(); i++) {
        std::string why;
        single[i] = v.admit(order[i], &why);
        EXPECT_EQ(why, errs[i].text) << i;
      }
      EXPECT_EQ(results, single);
    }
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

TEST(Admit, RecordRuleRefusesBadRowsFromAnyone) {
  temp_dir t;
  test_key a = make_key(1);
  mem_chain chain;
  chain.own("shop", a.owner);
  sp_oracle o = chain.oracle();
  sp_state *st = dns_state_open((t / "d.db").c_str());
  ASSERT_TRUE(st);
  struct {
    const char *what;
    int kind;
    bytes key, value;
    const char *reason;
  } cases[] = {
      {"A of five bytes", SP_OP_PUT, hex_bytes("0001"), hex_bytes("3c0102030405"), "bad record: A rdata must be 4 bytes"},
      {"OPT pseudo-type", SP_OP_PUT, hex_bytes("0029"), hex_bytes("3c00"), "bad record: type cannot be published"},
      {"query type 255", SP_OP_DEL, hex_bytes("00ff"), {}, "bad record: type cannot be published"},
      {"type 0", SP_OP_PUT, hex_bytes("0000"), hex_bytes("3c00"), "bad record: type cannot be published"},
      {"upper-case label", SP_OP_PUT, hex_bytes("5757570001"), hex_bytes("3c01020304"), "bad record: bad label"},
      {"label with a space", SP_OP_PUT, hex_bytes("61200001"), hex_bytes("3c01020304"), "bad record: bad label"},
      {"one-byte key", SP_OP_PUT, hex_bytes("01"), hex_bytes("3c01020304"), "bad record: key is not a label and a type"},
      {"non-minimal TTL", SP_OP_PUT, hex_bytes("0001"), hex_bytes("fd3c0001020304"),
       "bad record: value is not a TTL and 1-512 bytes"},
      {"CNAME with a pointer", SP_OP_PUT, hex_bytes("0005"), hex_bytes("3cc00c"), "bad record: rdata is not one domain name"},
      {"TLSA 3 1 1 short digest", SP_OP_PUT, hex_bytes("0034"), hex_bytes("3c030101aabb"), "bad record: TLSA digest length"},
      {"TLSA usage 4", SP_OP_PUT, hex_bytes("0034"), hex_bytes("3c040100aa"), "bad record: TLSA usage above 3"},
      {"good A", SP_OP_PUT, hex_bytes("7777770001"), hex_bytes("3c01020304"), ""},
  };
  for (auto &c : cases) {
    bytes op = make_op(c.kind, "shop", c.key, c.value, 90, a);
    ASSERT_FALSE(op.empty()) << c.what;
    char err[192] = "";
    int rc = sp_state_admit(st, &o, SP_BUDGET, SP_SCOPE_DNS, op.data(), op.size(), err, sizeof err);
    EXPECT_EQ(rc, c.reason[0] ? 0 : 1) << c.what;
    EXPECT_STREQ(err, c.reason) << c.what;
  }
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
  EXPECT_EQ(dns_state_sweep(w.st, &w.o), 300);
  int names = sp_state_names(w.st, [](void *, const char *) { return 1; }, nullptr);
  EXPECT_EQ(names, 1);
  EXPECT_EQ(count_rows(w.st, last.c_str()), 0);
  uint8_t held[20];
  ASSERT_TRUE(sp_state_owner(w.st, last.c_str(), held));
  EXPECT_EQ(to_hex(held, 20), to_hex(w.b.owner, 20));
  EXPECT_EQ(sp_state_floor(w.st, last.c_str()), 94);
  EXPECT_EQ(dns_state_sweep(w.st, &w.o), 0);
}

}  // namespace
