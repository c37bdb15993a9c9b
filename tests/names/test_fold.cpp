/* The fold: registration, leases, set actions, the market and housekeeping. */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/sha256.h"
#include "names/gen/gen.h"
#include "names/fold_internal.h"

namespace {

const int64_t T0 = 1700000000;
const int64_t RATE = 28; /* one koinu buys one day */

/* Test identity k: the byte k, 18 zeros, the byte k. */
struct h160 {
  uint8_t b[20];
};
h160 id(int k) {
  h160 h{};
  h.b[0] = h.b[19] = (uint8_t)k;
  return h;
}

struct fold {
  std::unique_ptr<sm_state, void (*)(sm_state *)> s{sm_new(0), sm_free};
  int64_t height = 0;
  void block(int64_t now, int64_t rate = RATE) { sm_begin_block(s.get(), ++height, now, rate); }
  const sm_row *row(const char *name) { return sm_lookup(s.get(), name, strlen(name)); }
  uint64_t ctr(int i) { return s->counters[i]; }
};

/* A view under construction: inputs signed by identities, carriers, payees. */
struct view {
  sm_tx tx;
  explicit view(int signer, uint32_t tx_index = 0, bool attributed = true) {
    tx.tx_index = tx_index;
    if (signer >= 0) input(signer, attributed);
  }
  view &input(int k, bool attributed = true, uint8_t type = 0) {
    sm_input *in = sm_tx_input(&tx);
    memcpy(in->signer, id(k).b, 20);
    in->owner_type = type;
    in->attributed = attributed;
    return *this;
  }
  sm_action &carrier(uint8_t op, const char *name = "", uint64_t value = 0) {
    sm_carrier *c = sm_tx_carrier(&tx);
    c->a.op = op;
    c->a.name_len = (uint8_t)strlen(name);
    memcpy(c->a.name, name, c->a.name_len);
    c->value = value;
    c->vout = (uint32_t)tx.carriers.size() - 1;
    return c->a;
  }
  view &pay(int k, uint64_t value, uint8_t type = 0) {
    sm_output *o = sm_tx_out(&tx);
    memcpy(o->hash160, id(k).b, 20);
    o->owner_type = type;
    o->value = value;
    o->vout = 16 + (uint32_t)tx.outputs.size() - 1;
    return *this;
  }
  void apply(fold &f) { sm_apply_tx(f.s.get(), &tx); }
};

void commitment(const uint8_t salt[32], const char *name, int k, uint8_t out[32]) {
  std::string pre((const char *)salt, 32);
  pre += name;
  pre.append((const char *)id(k).b, 20);
  sha256(pre.data(), pre.size(), out);
}

void do_commit(fold &f, int k, const char *name, uint8_t salt_byte, uint32_t tx_index = 0) {
  uint8_t salt[32];
  memset(salt, salt_byte, 32);
  view v(k, tx_index);
  commitment(salt, name, k, v.carrier(SM_OP_COMMIT).commitment);
  v.apply(f);
}

void do_claim(fold &f, int k, const char *name, uint8_t salt_byte, uint64_t value, uint32_t tx_index = 0) {
  view v(k, tx_index);
  memset(v.carrier(SM_OP_CLAIM, name, value).salt, salt_byte, 32);
  v.apply(f);
}

/* Registers name for identity k: commit in one block, claim in the next. */
void own(fold &f, int k, const char *name, uint64_t days = 30) {
  f.block(T0 + 600 * f.height);
  do_commit(f, k, name, (uint8_t)k);
  f.block(T0 + 600 * f.height);
  do_claim(f, k, name, (uint8_t)k, days * (RATE / 28));
  ASSERT_NE(f.row(name), nullptr) << name;
}

}  // namespace

TEST(Fold, CommitThenClaim) {
  fold f;
  f.block(T0);
  do_commit(f, 1, "alice", 9);
  do_claim(f, 1, "alice", 9, 30); /* same block as its commit: nothing */
  EXPECT_EQ(f.row("alice"), nullptr);
  f.block(T0 + 600);
  do_claim(f, 2, "alice", 9, 30); /* the commitment binds the claimer */
  EXPECT_EQ(f.row("alice"), nullptr);
  do_claim(f, 1, "alice", 9, 0); /* rent below one day */
  EXPECT_EQ(f.row("alice"), nullptr);
  do_claim(f, 1, "alice", 9, 30);
  const sm_row *r = f.row("alice");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(0, memcmp(r->owner, id(1).b, 20));
  EXPECT_EQ(r->lease_expiry, T0 + 600 + 30 * SM_DAY);
  EXPECT_EQ(sm_last_mutation(f.s.get(), id(1).b), 2);
  EXPECT_EQ(f.ctr(SM_CTR_CLAIM_MINT), 1u);
  /* A name from an earlier block cannot be claimed again. */
  f.block(T0 + 1200);
  do_claim(f, 1, "alice", 9, 30);
  EXPECT_EQ(f.ctr(SM_CTR_CLAIM_DISPLACE), 0u);
}

/* Within a block the earlier commitment wins whatever the claim order. */
TEST(Fold, SameBlockClaimsEarliestCommitmentWins) {
  for (int winner_first = 0; winner_first < 2; winner_first++) {
    fold f;
    f.block(T0);
    do_commit(f, 2, "bob", 2, 0); /* lower tx_index: wins */
    do_commit(f, 1, "bob", 1, 1);
    f.block(T0 + 600);
    if (winner_first) {
      do_claim(f, 2, "bob", 2, 30);
      do_claim(f, 1, "bob", 1, 30);
    } else {
      do_claim(f, 1, "bob", 1, 30);
      do_claim(f, 2, "bob", 2, 30);
    }
    ASSERT_NE(f.row("bob"), nullptr);
    EXPECT_EQ(0, memcmp(f.row("bob")->owner, id(2).b, 20)) << winner_first;
    EXPECT_EQ(f.ctr(SM_CTR_CLAIM_DISPLACE), winner_first ? 0u : 1u);
    EXPECT_EQ(f.row("bob")->lease_expiry, T0 + 600 + 30 * SM_DAY);
  }
}

TEST(Fold, CommitmentLifetimeAndActivation) {
  fold f;
  f.block(T0);
  do_commit(f, 1, "carol", 5);
  f.block(T0 + 18000); /* exactly the lifetime: still usable */
  do_claim(f, 1, "carol", 5, 30);
  EXPECT_NE(f.row("carol"), nullptr);
  f.block(T0 + 18001);
  EXPECT_TRUE(f.s->commits.empty());

  std::unique_ptr<sm_state, void (*)(sm_state *)> s(sm_new(10), sm_free);
  sm_begin_block(s.get(), 1, T0, RATE);
  view v(1);
  memset(v.carrier(SM_OP_COMMIT).commitment, 1, 32);
  sm_apply_tx(s.get(), &v.tx);
  EXPECT_TRUE(s->commits.empty()); /* below activation */
}

TEST(Fold, LeaseLapsesAtExactlyNow) {
  fold f;
  own(f, 1, "dave", 1);
  int64_t expiry = f.row("dave")->lease_expiry;
  f.block(expiry - 1);
  EXPECT_NE(f.row("dave"), nullptr);
  f.block(expiry);
  EXPECT_EQ(f.row("dave"), nullptr);
  EXPECT_EQ(f.ctr(SM_CTR_LAPSE), 1u);
  EXPECT_EQ(sm_last_mutation(f.s.get(), id(1).b), f.height);
}

TEST(Lease, DaysAndRoomTable) {
  EXPECT_EQ(sm_days_bought(0, 28), 0u);
  EXPECT_EQ(sm_days_bought(27, 784), 0u);
  EXPECT_EQ(sm_days_bought(28, 784), 1u);
  EXPECT_EQ(sm_days_bought(28, 28), 28u);
  EXPECT_EQ(sm_days_bought(100, 0), 2800u); /* rate floor 1 */
  /* At the rate floor value * 28 passes 64 bits; the count is exact. */
  EXPECT_EQ(sm_days_bought(700000000000000000ULL, 1), UINT64_MAX);
  EXPECT_EQ(sm_days_bought(600000000000000000ULL, 1), 16800000000000000000ULL);
  EXPECT_TRUE(sm_lease_covers_day(UINT64_MAX, 1));
  EXPECT_FALSE(sm_lease_covers_day(0, 1));

  /* the room the wallet asks of sm_lease_room is what the fold grants */
  struct { int64_t left; int64_t room_days; } rooms[] = {
      {365 * SM_DAY, 0}, {364 * SM_DAY + 1, 0}, {364 * SM_DAY, 1}, {0, 365}, {-5 * SM_DAY, 365},
      {27 * SM_DAY + 4 * SM_DAY / 10, 337}, {27 * SM_DAY, 338}, {400 * SM_DAY, 0}};
  for (auto &c : rooms) {
    fold f;
    f.block(T0);
    sm_row *r = sm_add_name(f.s.get(), "x", 1);
    r->lease_expiry = T0 + c.left;
    EXPECT_EQ(sm_lease_room(T0 + c.left, T0), (uint64_t)c.room_days) << c.left;
    sm_waterfill(f.s.get(), T0, 1, UINT64_MAX, &r, 1);
    int64_t base = std::max<int64_t>(T0 + c.left, T0 + c.left);
    EXPECT_EQ(r->lease_expiry - base, c.room_days * SM_DAY) << c.left;
  }
  /* the rent for days held within a room: at rate 1 a koinu buys 28 days,
  ** so 337 days of room take at most 12 koinu (336 days), and 10 days of a
  ** claim's 365 take one koinu (28 days) */
  struct { uint64_t days, room; int64_t rate; uint64_t rent, bought; } rents[] = {
      {337, 337, 1, 12, 336}, {365, 365, 1, 13, 364}, {27, 27, 1, 0, 0}, {28, 28, 1, 1, 28},
      {10, 365, 1, 1, 28}, {300, 310, 1, 11, 308}, {0, 239230, 239230, 0, 0}, {365, 365, 239230, 3118534, 365},
      {337, 337, 28, 337, 337}, {1, 1, 100000000, 3571429, 1}, {500, 337, 28, 337, 337}};
  for (auto &c : rents) {
    EXPECT_EQ(sm_rent_within(c.days, c.room, c.rate), c.rent) << c.days << " of " << c.room << " at " << c.rate;
    EXPECT_EQ(sm_days_bought(c.rent, c.rate), c.bought) << c.days << " of " << c.room << " at " << c.rate;
  }
}

/* The level filling of the fault case: a huge payment at rate 1 must fill
** the room, not wrap to a few days. */
TEST(Lease, WaterfillCases) {
  fold f;
  f.block(T0);
  auto mk = [&](const char *n, int64_t left) {
    sm_row *r = sm_add_name(f.s.get(), n, strlen(n));
    r->lease_expiry = T0 + left;
    return std::string(n);
  };
  /* 5 days over three rows each with room 10: 2, 2, 1 in name order. */
  for (const char *n : {"c", "a", "b"}) mk(n, 355 * SM_DAY);
  sm_row *rows[3] = {sm_find_name(f.s.get(), "c", 1), sm_find_name(f.s.get(), "a", 1), sm_find_name(f.s.get(), "b", 1)};
  sm_waterfill(f.s.get(), T0, 28, 5, rows, 3);
  EXPECT_EQ(f.row("a")->lease_expiry, T0 + 357 * SM_DAY);
  EXPECT_EQ(f.row("b")->lease_expiry, T0 + 357 * SM_DAY);
  EXPECT_EQ(f.row("c")->lease_expiry, T0 + 356 * SM_DAY);
  EXPECT_EQ(f.ctr(SM_CTR_WATERFILL_CAP), 0u);

  /* One row 10 days short, 30 days paid: 10 days, the rest forfeit. */
  mk("d", 355 * SM_DAY);
  sm_row *d = sm_find_name(f.s.get(), "d", 1);
  sm_waterfill(f.s.get(), T0, 28, 30, &d, 1);
  EXPECT_EQ(f.row("d")->lease_expiry, T0 + 365 * SM_DAY);
  EXPECT_EQ(f.ctr(SM_CTR_WATERFILL_FORFEIT), 1u);
  EXPECT_EQ(f.ctr(SM_CTR_WATERFILL_CAP), 1u);

  /* Uneven rooms: 2, 5 and 300 days of room share 20 days. */
  mk("e", 363 * SM_DAY);
  mk("f", 360 * SM_DAY);
  mk("g", 65 * SM_DAY);
  sm_row *eg[3] = {sm_find_name(f.s.get(), "e", 1), sm_find_name(f.s.get(), "f", 1), sm_find_name(f.s.get(), "g", 1)};
  sm_waterfill(f.s.get(), T0, 28, 20, eg, 3);
  /* round 1: q=6 -> e+2 (full), f+5 (full), g+6; round 2: q=7 -> g+7. */
  EXPECT_EQ(f.row("e")->lease_expiry, T0 + 365 * SM_DAY);
  EXPECT_EQ(f.row("f")->lease_expiry, T0 + 365 * SM_DAY);
  EXPECT_EQ(f.row("g")->lease_expiry, T0 + 78 * SM_DAY);

  sm_row *g = sm_find_name(f.s.get(), "g", 1);
  int64_t before = g->lease_expiry;
  sm_waterfill(f.s.get(), T0, 28, 0, &g, 1);
  EXPECT_EQ(g->lease_expiry, before);
}

TEST(Fold, AnchorsAndBitmaps) {
  fold f;
  own(f, 1, "n1");
  own(f, 1, "n2");
  own(f, 1, "n3");
  own(f, 1, "n0");
  int64_t last = sm_last_mutation(f.s.get(), id(1).b);
  f.block(T0 + 600 * f.height);
  int64_t lease[4];
  const char *names[4] = {"n0", "n1", "n2", "n3"};
  for (int i = 0; i < 4; i++) lease[i] = f.row(names[i])->lease_expiry;

  struct { int64_t anchor; int accepted; } anchors[] = {
      {f.height, 1}, {last, 1}, {last - 1, 0}, {f.height + 1, 0}};
  for (auto &c : anchors) {
    view v(1);
    sm_action &a = v.carrier(SM_OP_RENEW, "", 28);
    a.has_anchor = 1;
    a.anchor = (uint64_t)c.anchor;
    a.bitmap_len = 1;
    a.bitmap[0] = 0x05 | 0x40; /* first, third, and a bit past the set */
    v.apply(f);
    bool renewed = f.row("n0")->lease_expiry != lease[0];
    EXPECT_EQ(renewed, (bool)c.accepted) << c.anchor;
    if (renewed) {
      EXPECT_GT(f.row("n2")->lease_expiry, lease[2]);
      EXPECT_EQ(f.row("n1")->lease_expiry, lease[1]);
      EXPECT_EQ(f.row("n3")->lease_expiry, lease[3]);
    }
    for (int i = 0; i < 4; i++) lease[i] = f.row(names[i])->lease_expiry;
  }
  /* Anchors reach back 1,024 blocks at most. */
  while (f.height < last + 1025) f.block(T0 + 600 * f.height);
  view v(1);
  sm_action &a = v.carrier(SM_OP_RENEW, "", 28);
  a.has_anchor = 1;
  a.anchor = (uint64_t)(f.height - 1025);
  v.apply(f);
  EXPECT_EQ(f.row("n0")->lease_expiry, lease[0]);
  a.anchor = (uint64_t)(f.height - 1024); /* 9 bytes: the whole set */
  v.apply(f);
  for (int i = 0; i < 4; i++) EXPECT_GT(f.row(names[i])->lease_expiry, lease[i]);
}

TEST(Fold, TransfersAndReleases) {
  fold f;
  own(f, 1, "a1");
  own(f, 1, "a2");
  f.block(T0 + 600 * f.height);
  {
    view v(1);
    memcpy(v.carrier(SM_OP_TRANSFERNAME, "a1").recipient, id(3).b, 20);
    v.apply(f);
  }
  EXPECT_EQ(0, memcmp(f.row("a1")->owner, id(3).b, 20));
  EXPECT_EQ(f.row("a1")->owner_type, 0); /* even to a script-hash owner */
  EXPECT_EQ(sm_last_mutation(f.s.get(), id(3).b), f.height);

  /* A set holding only a listed name: nothing moves and nothing bumps. */
  {
    view v(1);
    sm_action &a = v.carrier(SM_OP_SELL, "a2");
    a.price = 100;
    v.apply(f);
    ASSERT_EQ(f.row("a2")->st, SM_LISTED);
  }
  f.block(T0 + 600 * f.height);
  int64_t mut1 = sm_last_mutation(f.s.get(), id(1).b);
  {
    view v(1);
    memcpy(v.carrier(SM_OP_TRANSFER).recipient, id(4).b, 20);
    v.apply(f);
  }
  EXPECT_EQ(0, memcmp(f.row("a2")->owner, id(1).b, 20));
  EXPECT_EQ(sm_last_mutation(f.s.get(), id(1).b), mut1);
  EXPECT_EQ(sm_last_mutation(f.s.get(), id(4).b), 0);

  /* releasename by the owner; by another key nothing happens. */
  {
    view v(1);
    v.carrier(SM_OP_RELEASENAME, "a1");
    v.apply(f);
    EXPECT_NE(f.row("a1"), nullptr);
    view w(3);
    w.carrier(SM_OP_RELEASENAME, "a1");
    w.apply(f);
    EXPECT_EQ(f.row("a1"), nullptr);
    EXPECT_EQ(f.ctr(SM_CTR_RELEASE_NAME), 1u);
  }
}

TEST(Fold, ActorRules) {
  fold f;
  own(f, 1, "x1");
  own(f, 2, "x2");
  f.block(T0 + 600 * f.height);
  size_t commits = f.s->commits.size();
  /* Input 0 unattributed and no `as`: the commit is ignored. */
  {
    view v(1, 0, false);
    memset(v.carrier(SM_OP_COMMIT).commitment, 7, 32);
    v.apply(f);
    EXPECT_EQ(f.s->commits.size(), commits);
  }
  /* `as` out of range drops the actor; a later valid `as` restores one. */
  {
    view v(1);
    v.input(2);
    v.carrier(SM_OP_AS).as_index = 5;
    memset(v.carrier(SM_OP_COMMIT).commitment, 8, 32);
    v.carrier(SM_OP_AS).as_index = 1;
    v.carrier(SM_OP_RELEASENAME, "x2");
    v.apply(f);
    EXPECT_EQ(f.s->commits.size(), commits);
    EXPECT_EQ(f.ctr(SM_CTR_AS_DROP), 1u);
    EXPECT_EQ(f.row("x2"), nullptr);
  }
}

TEST(Market, ListingsAndDeposits) {
  EXPECT_EQ(sm_deposit_leg(3), 1u);
  EXPECT_EQ(sm_deposit_leg(200), 1u);
  EXPECT_EQ(sm_deposit_leg(10000), 50u);
  EXPECT_EQ(sm_deposit_leg(500000000), 2500000u);
  EXPECT_EQ(sm_deposit_leg(UINT64_MAX), (uint64_t)(((unsigned __int128)UINT64_MAX * 50) / 10000));

  fold f;
  own(f, 1, "m1", 1);
  f.block(T0 + 600 * f.height);
  int64_t lease = f.row("m1")->lease_expiry;
  struct { uint64_t price; uint32_t window; int ok; } sells[] = {
      {2, 0, 0}, {3, 17999, 0}, {3, 0, 1}, {3, 18000, 1}};
  for (auto &c : sells) {
    view v(1);
    sm_action &a = v.carrier(SM_OP_SELL, "m1");
    a.price = c.price;
    a.window = c.window;
    v.apply(f);
    const sm_row *r = f.row("m1");
    EXPECT_EQ(r->st == SM_LISTED, (bool)c.ok) << c.price << " " << c.window;
    if (r->st == SM_LISTED) {
      EXPECT_EQ(r->offer_expiry, f.s->now + 18000);
      f.block(r->offer_expiry); /* the listing ends: back to the owner */
      EXPECT_EQ(f.row("m1")->st, SM_OWNED);
    }
  }
  /* The offer must end REORG_BUFFER before the lease. */
  for (int64_t margin : {7199, 7200}) {
    f.block(lease - 18000 - margin);
    view v(1);
    v.carrier(SM_OP_SELL, "m1").price = 10;
    v.apply(f);
    EXPECT_EQ(f.row("m1")->st == SM_LISTED, margin == 7200);
  }
}

TEST(Market, ReserveSettleAndPay) {
  fold f;
  own(f, 1, "shop", 200);
  own(f, 1, "shop2", 200);
  f.block(T0 + 600 * f.height);
  for (const char *n : {"shop", "shop2"}) {
    view v(1);
    sm_action &a = v.carrier(SM_OP_SELL, n);
    a.price = 10000; /* deposit leg 50 */
    a.window = 100000;
    v.apply(f);
  }
  /* Burn leg short by one, or a pay leg of d + 1: refused. */
  view short_burn(5);
  short_burn.carrier(SM_OP_RESERVE, "shop", 49);
  short_burn.pay(1, 50).apply(f);
  view over_pay(5);
  over_pay.carrier(SM_OP_RESERVE, "shop", 50);
  over_pay.pay(1, 51).apply(f);
  EXPECT_EQ(f.row("shop")->st, SM_LISTED);
  /* Two reserves of the same seller and deposit need two outputs. */
  view two(5);
  two.carrier(SM_OP_RESERVE, "shop", 50);
  two.carrier(SM_OP_RESERVE, "shop2", 50);
  two.pay(1, 50).apply(f);
  EXPECT_EQ(f.row("shop")->st, SM_RESERVED);
  EXPECT_EQ(f.row("shop2")->st, SM_LISTED);
  EXPECT_EQ(f.row("shop")->reserve_expiry, f.s->now + 18000);

  int64_t lease = f.row("shop")->lease_expiry;
  int64_t until = f.row("shop")->reserve_expiry;
  f.block(until - 1);
  view wrong_amount(5);
  wrong_amount.carrier(SM_OP_SETTLE, "shop");
  wrong_amount.pay(1, 10000).apply(f);
  view wrong_key(6);
  wrong_key.carrier(SM_OP_SETTLE, "shop");
  wrong_key.pay(1, 9900).apply(f);
  EXPECT_EQ(f.row("shop")->st, SM_RESERVED);
  view settle(5);
  settle.carrier(SM_OP_SETTLE, "shop");
  settle.pay(1, 9900).apply(f);
  const sm_row *r = f.row("shop");
  EXPECT_EQ(r->st, SM_OWNED);
  EXPECT_EQ(0, memcmp(r->owner, id(5).b, 20));
  EXPECT_EQ(r->lease_expiry, lease);
  EXPECT_EQ(f.ctr(SM_CTR_SETTLE_OK), 1u);
  EXPECT_EQ(sm_last_mutation(f.s.get(), id(1).b), f.height);

  /* Directed offer: only the named buyer, exact price, P2SH seller type. */
  view offer(5, 0, true);
  offer.tx.inputs[0].owner_type = 1;
  sm_action &a = offer.carrier(SM_OP_SELLTO, "shop");
  a.price = 777;
  memcpy(a.recipient, id(7).b, 20);
  offer.apply(f);
  ASSERT_EQ(f.row("shop")->st, SM_OFFERED);
  ASSERT_EQ(f.row("shop")->seller_type, 1);
  view other(8);
  other.carrier(SM_OP_PAY, "shop");
  other.pay(5, 777, 1).apply(f);
  view p2pkh(7);
  p2pkh.carrier(SM_OP_PAY, "shop");
  p2pkh.pay(5, 777, 0).apply(f); /* the seller is a script hash */
  EXPECT_EQ(f.row("shop")->st, SM_OFFERED);
  view pay(7);
  pay.carrier(SM_OP_PAY, "shop");
  pay.pay(5, 777, 1).apply(f);
  EXPECT_EQ(f.row("shop")->st, SM_OWNED);
  EXPECT_EQ(0, memcmp(f.row("shop")->owner, id(7).b, 20));
}

TEST(Market, ReservationEnds) {
  /* reserve_expiry < offer_expiry: back to LISTED, and OWNED too when the
  ** offer has also run out in the same pass; clamped: OWNED in one step. */
  struct { uint32_t window; int64_t later; int st; } cases[] = {
      {100000, 18000, SM_LISTED}, {100000, 100000, SM_OWNED}, {18000, 18000, SM_OWNED}};
  for (auto &c : cases) {
    fold f;
    own(f, 1, "r", 300);
    f.block(T0 + 600 * f.height);
    view v(1);
    sm_action &a = v.carrier(SM_OP_SELL, "r");
    a.price = 1000;
    a.window = c.window;
    v.apply(f);
    int64_t listed_at = f.s->now;
    view res(2);
    res.carrier(SM_OP_RESERVE, "r", 5);
    res.pay(1, 5).apply(f);
    ASSERT_EQ(f.row("r")->st, SM_RESERVED);
    EXPECT_EQ(f.ctr(SM_CTR_RESERVE_CLAMP), c.window == 18000 ? 1u : 0u);
    f.block(listed_at + c.later);
    EXPECT_EQ(f.row("r")->st, c.st) << c.window << " " << c.later;
    if (c.st == SM_OWNED) {
      EXPECT_EQ(0, memcmp(f.row("r")->owner, id(1).b, 20));
    }
  }
}

TEST(Market, TradeCases) {
  struct { int a, b, n_inputs; bool attributed_b; const char *na, *nb; bool list_b; int ok; } cases[] = {
      {0, 1, 2, true, "ta", "tb", false, 1},
      {0, 0, 2, true, "ta", "tb", false, 0},
      {0, 2, 2, true, "ta", "tb", false, 0},
      {0, 1, 2, false, "ta", "tb", false, 0},
      {0, 1, 2, true, "ta", "ta", false, 0},
      {0, 1, 2, true, "ta", "tb", true, 0},
      {1, 0, 2, true, "ta", "tb", false, 0}, /* owners do not match the inputs */
  };
  for (auto &c : cases) {
    fold f;
    own(f, 1, "ta");
    own(f, 2, "tb");
    f.block(T0 + 600 * f.height);
    if (c.list_b) {
      view v(2);
      v.carrier(SM_OP_SELL, "tb").price = 50;
      v.apply(f);
    }
    view v(1, 0, false); /* no actor needed */
    v.input(2, c.attributed_b);
    sm_action &a = v.carrier(SM_OP_TRADE, c.na);
    a.name2_len = (uint8_t)strlen(c.nb);
    memcpy(a.name2, c.nb, a.name2_len);
    a.trade_in_a = (uint8_t)c.a;
    a.trade_in_b = (uint8_t)c.b;
    v.tx.inputs[0].attributed = 1;
    v.apply(f);
    bool swapped = memcmp(f.row("ta")->owner, id(2).b, 20) == 0;
    EXPECT_EQ(swapped, (bool)c.ok) << c.a << c.b << c.na << c.nb;
    if (swapped) {
      EXPECT_EQ(0, memcmp(f.row("tb")->owner, id(1).b, 20));
    }
  }
}

/* The indexed fold (name sets, deadline heap, level filling) against plain
** scans over every row: same digests and counters, seed after seed. */
TEST(Fold, IndexedFoldMatchesPlainScans) {
  for (uint64_t seed : {1, 7, 42}) {
    uint8_t in_a[32], st_a[32], in_b[32], st_b[32];
    uint64_t ctr_a[SM_N_COUNTERS], ctr_b[SM_N_COUNTERS];
    sm_generate(seed, 20000, 0, in_a, st_a, ctr_a, nullptr, nullptr);
    sm_set_reference_mode(1);
    sm_generate(seed, 20000, 0, in_b, st_b, ctr_b, nullptr, nullptr);
    sm_set_reference_mode(0);
    EXPECT_EQ(0, memcmp(in_a, in_b, 32)) << seed;
    EXPECT_EQ(0, memcmp(st_a, st_b, 32)) << seed;
    EXPECT_EQ(0, memcmp(ctr_a, ctr_b, sizeof ctr_a)) << seed;
  }
  uint8_t a[32], b[32];
  fz_run(5, 20000, 1, nullptr, a, nullptr);
  sm_set_reference_mode(1);
  fz_run(5, 20000, 1, nullptr, b, nullptr);
  sm_set_reference_mode(0);
  EXPECT_EQ(0, memcmp(a, b, 32));
}
