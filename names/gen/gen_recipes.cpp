/*
** The scenario generator's recipes: from a seed, blocks of transaction
** views built by weighted recipes (commits, claims of recorded commits,
** renewals, transfers, the market, trades, releases) over sixteen synthetic
** identities, folded as they are made so that later recipes act on names
** that exist; runs with fingerprints, and runs with empty blocks between.
*/
#include "names/gen/gen_internal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "core/chain.h"
#include "names/attrib.h"
#include "names/digest.h"
#include "names/gen/gen_real.h"
#include "names/gen/gen_real_map.h"
#include "names/oracle.h"

using namespace smg;

// A splitmix64 step. The state moves by a fixed constant and the result is mixed from a copy, so a
// seed fixes the whole sequence. Any draw added, dropped or reordered in a recipe changes
// everything generated after it.
uint64_t sm_draw(sm_rng *r) {
  uint64_t z = (r->s += 0x9E3779B97F4A7C15ULL);
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

// Identity 5 is the byte 5, eighteen zeros and the byte 5 again. sm_identity_of relies on this
// pattern to get k back, and k must be within 0..15.
void sm_identity(int k, uint8_t out[20]) {
  memset(out, 0, 20);
  out[0] = out[19] = (uint8_t)k;
}

// Identities 3, 7, 11 and 15 are script hashes; the other twelve are key hashes.
uint8_t sm_identity_type(int k) { return (k & 3) == 3 ? 1 : 0; }

// Returns -1 for a hash outside the synthetic pattern, which callers must check before using the
// result as an index.
int sm_identity_of(const uint8_t h[20]) {
  if (h[0] != h[19] || h[0] > 15) return -1;
  for (int i = 1; i < 19; i++)
    if (h[i]) return -1;
  return h[0];
}


/* ---- Small builders ------------------------------------------------------ */

void smg::fresh_name(uint64_t d, char out[SM_NAME_MAX + 1], uint8_t *len) {
  static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Only 400 names exist, so independent draws often meet on the same name. The digits are base
  // 36: 399 is 11 * 36 + 3 and gives nb3, while 0 gives n0 because the loop runs at least once.
  uint64_t v = d % 400;
  char rev[8];
  int n = 0;
  do {
    rev[n++] = DIGITS[v % 36];
    v /= 36;
  } while (v);
  // The whole buffer is zeroed, which ends the name with a zero and leaves no stale bytes behind
  // it.
  memset(out, 0, SM_NAME_MAX + 1);
  out[0] = 'n';
  for (int i = 0; i < n; i++) out[1 + i] = rev[n - 1 - i];
  *len = (uint8_t)(1 + n);
}

// Remembers a name for pick_name. Once the ring is full the oldest entry is overwritten; the same
// name may be in it several times, which makes it likelier to be picked.
static void push_name(sm_gen *g, const char *name, uint8_t len) {
  gen_name &e = g->names[g->n_pos];
  memset(e.name, 0, sizeof e.name);
  memcpy(e.name, name, len);
  e.len = len;
  g->n_pos = (g->n_pos + 1) % NAME_RING;
  if (g->n_count < NAME_RING) g->n_count++;
}

static void pick_name(sm_gen *g, char out[SM_NAME_MAX + 1], uint8_t *len) {
  // Three picks in four reuse one of the latest 128 names, so that recipes tend to meet names with
  // a history. While the ring is empty this draw is not taken.
  if (g->n_count > 0 && (g->d() & 3) != 0) {
    uint64_t back = g->d() % std::min<uint64_t>(g->n_count, 128);
    // n_pos is the next slot to write, so the newest entry is one before it. Adding NAME_RING
    // keeps the subtraction from going below zero: n_pos 2 and back 5 give slot 1020.
    const gen_name &e = g->names[(g->n_pos + NAME_RING - 1 - back) % NAME_RING];
    memcpy(out, e.name, SM_NAME_MAX + 1);
    *len = e.len;
    return;
  }
  fresh_name(g->d(), out, len);
}

void smg::random_bytes(sm_gen *g, uint8_t *out, size_t n) {
  // One draw fills eight bytes and the rest of the last draw is dropped, so 20 bytes cost three
  // draws.
  for (size_t i = 0; i < n; i += 8) {
    uint8_t w[8];
    put_le64(w, g->d());
    memcpy(out + i, w, std::min<size_t>(8, n - i));
  }
}

// Inputs are numbered in the order of these calls, which matters to recipes that refer to an input
// by index.
void smg::sign_with(sm_tx *v, int k) {
  sm_input *in = sm_tx_input(v);
  sm_identity(k, in->signer);
  in->owner_type = sm_identity_type(k);
  in->attributed = 1;
}

// Returns the new carrier's action for the recipe to fill. Only the op is set in it here.
static sm_action *add_carrier(sm_tx *v, uint8_t op, uint64_t value) {
  sm_carrier *c = sm_tx_carrier(v);
  c->invalid = 0;
  c->a.op = op;
  c->value = value;
  c->vout = (uint32_t)(v->carriers.size() - 1);
  return &c->a;
}

void smg::add_payee(sm_tx *v, const uint8_t h[20], uint8_t type, uint64_t value) {
  sm_output *o = sm_tx_out(v);
  memcpy(o->hash160, h, 20);
  o->owner_type = type;
  o->value = value;
  // Payees are numbered from 16, apart from the carriers, which count from 0.
  o->vout = 16 + (uint32_t)(v->outputs.size() - 1);
}

static void set_name(sm_action *a, const char *name, uint8_t len) {
  memcpy(a->name, name, len);
  a->name_len = len;
}

/* Bitmap length: mostly short, sometimes long, rarely the longest. */
uint16_t smg::bitmap_len(uint64_t c, uint64_t v, uint64_t max) {
  // Of 32 values of c & 31, one allows the full range up to max, three (1 to 3) allow up to 200
  // bytes, and the other 28 give 1 to 3 bytes. The result is never zero.
  if ((c & 31) == 0) return (uint16_t)(1 + v % max);
  if ((c & 28) == 0) return (uint16_t)(1 + v % 200);
  return (uint16_t)(1 + v % 3);
}

void smg::fill_bitmap(sm_gen *g, sm_action *a, uint16_t len) {
  a->bitmap_len = len;
  // Each byte takes a draw of its own, so the length decides how far the generator advances.
  for (uint16_t i = 0; i < len; i++) a->bitmap[i] = (uint8_t)g->d();
}

/* The row of a name, if its holder is a synthetic identity; k receives it. */
static const sm_row *held_row(sm_gen *g, const char *name, uint8_t len, int *k) {
  // A name on the market is still held by its seller, so the seller is looked at in every state
  // but SM_OWNED. k stays unwritten when there is no row and becomes -1 when the holder is not
  // synthetic.
  const sm_row *r = sm_lookup(g->s, name, len);
  if (!r) return nullptr;
  *k = sm_identity_of(r->st != SM_OWNED ? r->seller : r->owner);
  return *k >= 0 ? r : nullptr;
}

/* ---- Recipes: each returns 0 to fall back to a commit ------------------- */

static void recipe_commit(sm_gen *g, sm_tx *v) {
  int k = (int)(g->d() & 15);
  // The salt, name and identity are kept so that recipe_claim can later reveal them. When the ring
  // is full this replaces the oldest entry.
  gen_commit &e = g->commits[g->c_pos];
  fresh_name(g->d(), e.name, &e.name_len);
  random_bytes(g, e.salt, 32);
  e.k = k;
  e.height = g->height;
  g->c_pos = (g->c_pos + 1) % COMMIT_RING;
  if (g->c_count < COMMIT_RING) g->c_count++;
  // The commitment is the hash of salt, name and identity, in that order and without separators.
  uint8_t pre[32 + SM_NAME_MAX + 20];
  memcpy(pre, e.salt, 32);
  memcpy(pre + 32, e.name, e.name_len);
  sm_identity(k, pre + 32 + e.name_len);
  sign_with(v, k);
  uint8_t *cm = add_carrier(v, SM_OP_COMMIT, 0)->commitment;
  sha256(pre, 32 + e.name_len + 20, cm);
  // The real identity gives another hash for the same salt and name. It is filed under the
  // synthetic commitment, which is the key sm_real_tx looks up when it writes the transaction.
  if (g->real) {
    memcpy(pre + 32 + e.name_len, g->real->hash160[k], 20);
    std::array<uint8_t, 32> real_cm;
    sha256(pre, 32 + e.name_len + 20, real_cm.data());
    g->real_commits->real[std::string((const char *)cm, 32)] = real_cm;
  }
}

static int recipe_claim(sm_gen *g, sm_tx *v) {
  // Five claims in six reveal one of the latest 32 commits. An entry is not removed when used, so
  // the same commit may be claimed again.
  if (g->c_count > 0 && g->d() % 6 != 0) {
    uint64_t back = g->d() % std::min<uint64_t>(g->c_count, 32);
    const gen_commit &e = g->commits[(g->c_pos + COMMIT_RING - 1 - back) % COMMIT_RING];
    uint64_t val = g->d();
    sign_with(v, e.k);
    // Pays 1 to 15 days: with a rate of 84 a unit is 3 koinu, and val % 15 of 4 gives 15 koinu.
    sm_action *a = add_carrier(v, SM_OP_CLAIM, (1 + val % 15) * g->unit());
    memcpy(a->salt, e.salt, 32);
    set_name(a, e.name, e.name_len);
    push_name(g, e.name, e.name_len);
    return 1;
  }
  // The remaining claims use a random salt that no recorded commit has. Their names are not pushed
  // for later picks.
  int k = (int)(g->d() & 15);
  char name[SM_NAME_MAX + 1];
  uint8_t len;
  fresh_name(g->d(), name, &len);
  uint8_t salt[32];
  random_bytes(g, salt, 32);
  uint64_t val = g->d();
  sign_with(v, k);
  sm_action *a = add_carrier(v, SM_OP_CLAIM, (1 + val % 50) * g->unit());
  memcpy(a->salt, salt, 32);
  set_name(a, name, len);
  return 1;
}

static int recipe_renew(sm_gen *g, sm_tx *v) {
  int k = (int)(g->d() & 15);
  // The action is built aside because an SM_OP_AS carrier may have to be added before it.
  static sm_action a;
  memset(&a, 0, sizeof a);
  a.op = SM_OP_RENEW;
  if (g->d() % 3 == 0) {
    uint8_t h[20];
    sm_identity(k, h);
    int64_t m = sm_last_mutation(g->s, h);
    uint64_t da = g->d();
    // The anchor falls between the last mutation and the current height: m 10, height 14 and da 7
    // give 10 + 7 % 5 = 12. When m is above the height it is used as it is, which keeps the
    // modulus from reaching zero.
    a.anchor = (uint64_t)(m > g->height ? m : m + (int64_t)(da % (uint64_t)(g->height - m + 1)));
    uint64_t c = g->d(), val = g->d();
    a.has_anchor = 1;
    fill_bitmap(g, &a, bitmap_len(c, val, SM_BITMAP_MAX_RENEW));
  }
  uint64_t value = (1 + g->d() % 200) * g->unit();
  if ((g->d() & 7) != 0) {
    sign_with(v, k);
  } else {
    int j = (int)(g->d() & 15);
    // Input 0 is j and input 1 is k, so index 1 names the renewing identity. One time in four the
    // index is 2 to 9, past both inputs.
    uint8_t index = (g->d() & 3) != 0 ? 1 : (uint8_t)(2 + (g->d() & 7));
    sign_with(v, j);
    sign_with(v, k);
    add_carrier(v, SM_OP_AS, 0)->as_index = index;
  }
  sm_action *dst = add_carrier(v, SM_OP_RENEW, value);
  // Copies the op as well; the value belongs to the carrier and is already set.
  memcpy(dst, &a, sizeof a);
  return 1;
}

static int recipe_transfer(sm_gen *g, sm_tx *v) {
  int k = (int)(g->d() & 15), r = (int)(g->d() & 15);
  sign_with(v, k);
  sm_identity(r, add_carrier(v, SM_OP_TRANSFER, 0)->recipient);
  return 1;
}

/* The price of a listing: usually small, sometimes close to 2^64. */
uint64_t smg::draw_price(sm_gen *g) {
  // Both numbers are drawn whichever is used. Nineteen prices in twenty are 3 to 1000002, and 3 is
  // the least that sm_block_fingerprint accepts for a listing; the rest lie within 999 of
  // UINT64_MAX.
  uint64_t a = g->d(), b = g->d();
  return a % 20 != 0 ? b % 1000000 + 3 : UINT64_MAX - b % 1000;
}

// Picks a name that is held and not on the market. k is to be used only when this returns nonzero.
static int owned_pick(sm_gen *g, char name[SM_NAME_MAX + 1], uint8_t *len, int *k) {
  pick_name(g, name, len);
  const sm_row *r = held_row(g, name, *len, k);
  return r && r->st == SM_OWNED;
}

static int recipe_sell(sm_gen *g, sm_tx *v) {
  char name[SM_NAME_MAX + 1];
  uint8_t len;
  int k;
  // Recipes give up before they touch v, so the commit that gen_view falls back to starts from an
  // empty view. The draws already made stay spent.
  if (!owned_pick(g, name, &len, &k)) return 0;
  uint64_t price = draw_price(g);
  // Half of the listings ask for a window of 18000 to 117999, the others leave it at 0.
  uint32_t window = (g->d() & 1) ? (uint32_t)(18000 + g->d() % 100000) : 0;
  sign_with(v, k);
  sm_action *a = add_carrier(v, SM_OP_SELL, 0);
  a->price = price;
  a->window = window;
  set_name(a, name, len);
  // Pushing the name again makes it recent, so that a reserve or settle is likelier to find it.
  push_name(g, name, len);
  return 1;
}

static int recipe_reserve(sm_gen *g, sm_tx *v) {
  char name[SM_NAME_MAX + 1];
  uint8_t len;
  pick_name(g, name, &len);
  const sm_row *r = sm_lookup(g->s, name, len);
  if (!r || r->st != SM_LISTED) return 0;
  int k = (int)(g->d() & 15);
  // The deposit leg appears twice, as the value of the carrier and as the payment to the seller.
  uint64_t d0 = sm_deposit_leg(r->price);
  sign_with(v, k);
  set_name(add_carrier(v, SM_OP_RESERVE, d0), name, len);
  add_payee(v, r->seller, r->seller_type, d0);
  push_name(g, name, len);
  return 1;
}

/* A market row in state st whose buyer is a synthetic identity. */
static const sm_row *buyer_pick(sm_gen *g, int st, char name[SM_NAME_MAX + 1], uint8_t *len, int *k) {
  // Used for settling and paying, where the signer has to be the buyer recorded in the row.
  pick_name(g, name, len);
  const sm_row *r = sm_lookup(g->s, name, *len);
  if (!r || r->st != st) return nullptr;
  *k = sm_identity_of(r->buyer);
  return *k >= 0 ? r : nullptr;
}

static int recipe_settle(sm_gen *g, sm_tx *v) {
  char name[SM_NAME_MAX + 1];
  uint8_t len;
  int k;
  const sm_row *r = buyer_pick(g, SM_RESERVED, name, &len, &k);
  if (!r) return 0;
  sign_with(v, k);
  set_name(add_carrier(v, SM_OP_SETTLE, 0), name, len);
  // The seller gets what the two legs of the reservation left over: a price of 1000 with legs of
  // 10 each leaves 980.
  add_payee(v, r->seller, r->seller_type, r->price - r->burn_leg - r->pay_leg);
  return 1;
}

static int recipe_release(sm_gen *g, sm_tx *v) {
  int k = (int)(g->d() & 15);
  uint8_t h[20];
  sm_identity(k, h);
  int64_t m = sm_last_mutation(g->s, h);
  // The span is at least 1, even when the last mutation lies above the height, so the modulus is
  // never zero. With m 10 and height 14 it is 5, and anchors run from 10 to 14.
  uint64_t span = (uint64_t)std::max<int64_t>(0, g->height - m) + 1;
  uint64_t anchor = (uint64_t)m + g->d() % span;
  uint64_t c = g->d(), val = g->d();
  uint16_t len = bitmap_len(c, val, SM_BITMAP_MAX_RENEW);
  sign_with(v, k);
  sm_action *a = add_carrier(v, SM_OP_RELEASE, 0);
  a->has_anchor = 1;
  a->anchor = anchor;
  fill_bitmap(g, a, len);
  return 1;
}

static int recipe_sellto(sm_gen *g, sm_tx *v) {
  char name[SM_NAME_MAX + 1];
  uint8_t len;
  int k;
  if (!owned_pick(g, name, &len, &k)) return 0;
  uint64_t price = draw_price(g);
  // The buyer is any of the sixteen, the seller included.
  int r = (int)(g->d() & 15);
  sign_with(v, k);
  sm_action *a = add_carrier(v, SM_OP_SELLTO, 0);
  a->price = price;
  sm_identity(r, a->recipient);
  set_name(a, name, len);
  push_name(g, name, len);
  return 1;
}

static int recipe_pay(sm_gen *g, sm_tx *v) {
  char name[SM_NAME_MAX + 1];
  uint8_t len;
  int k;
  const sm_row *r = buyer_pick(g, SM_OFFERED, name, &len, &k);
  if (!r) return 0;
  sign_with(v, k);
  set_name(add_carrier(v, SM_OP_PAY, 0), name, len);
  // An offer made to one buyer had no deposit, so the full price is paid here.
  add_payee(v, r->seller, r->seller_type, r->price);
  return 1;
}

static int recipe_trade(sm_gen *g, sm_tx *v) {
  char na[SM_NAME_MAX + 1], nb[SM_NAME_MAX + 1];
  uint8_t la, lb;
  int ka, kb;
  // Both names are picked before either result is tested, so a failed first pick does not skip the
  // draws of the second.
  int a_ok = owned_pick(g, na, &la, &ka);
  int b_ok = owned_pick(g, nb, &lb, &kb);
  // The results are tested first because ka and kb may be unset after a failed pick. The two names
  // must have different holders.
  if (!a_ok || !b_ok || ka == kb || (la == lb && memcmp(na, nb, la) == 0)) return 0;
  sign_with(v, ka);
  sign_with(v, kb);
  sm_action *a = add_carrier(v, SM_OP_TRADE, 0);
  set_name(a, na, la);
  memcpy(a->name2, nb, lb);
  a->name2_len = lb;
  // The indices follow the order of the two sign_with calls: input 0 holds the first name, input 1
  // the second.
  a->trade_in_a = 0;
  a->trade_in_b = 1;
  return 1;
}

static int recipe_renewname(sm_gen *g, sm_tx *v) {
  char name[SM_NAME_MAX + 1];
  uint8_t len;
  int k;
  pick_name(g, name, &len);
  // held_row also accepts names on the market, which are renewed by their seller.
  if (!held_row(g, name, len, &k)) return 0;
  uint64_t value = (1 + g->d() % 200) * g->unit();
  sign_with(v, k);
  set_name(add_carrier(v, SM_OP_RENEWNAME, value), name, len);
  push_name(g, name, len);
  return 1;
}

static int recipe_transfername(sm_gen *g, sm_tx *v) {
  char name[SM_NAME_MAX + 1];
  uint8_t len;
  int k;
  if (!owned_pick(g, name, &len, &k)) return 0;
  // One time in eight the recipient is the holder itself, besides the cases where the random
  // identity happens to match.
  int r = (g->d() & 7) != 0 ? (int)(g->d() & 15) : k;
  sign_with(v, k);
  sm_action *a = add_carrier(v, SM_OP_TRANSFERNAME, 0);
  sm_identity(r, a->recipient);
  set_name(a, name, len);
  push_name(g, name, len);
  return 1;
}

static int recipe_releasename(sm_gen *g, sm_tx *v) {
  char name[SM_NAME_MAX + 1];
  uint8_t len;
  int k;
  pick_name(g, name, &len);
  if (!held_row(g, name, len, &k)) return 0;
  sign_with(v, k);
  set_name(add_carrier(v, SM_OP_RELEASENAME, 0), name, len);
  return 1;
}

typedef int (*recipe_fn)(sm_gen *, sm_tx *);

// Gives recipe_commit the signature the table needs; it cannot fail.
static int recipe_commit_kind(sm_gen *g, sm_tx *v) {
  recipe_commit(g, v);
  return 1;
}

/* Kinds by weight: the upper bound (exclusive) of each kind's draw range. */
static const struct {
  // Bounds must rise, and the last must equal the modulus in gen_view, or some draws would find no
  // recipe.
  int upto;
  recipe_fn run;
} KINDS[] = {
    {14, recipe_commit_kind}, {27, recipe_claim},   {32, recipe_renew},      {37, recipe_transfer},
    {45, recipe_sell},        {52, recipe_reserve}, {59, recipe_settle},     {62, recipe_release},
    {68, recipe_sellto},      {73, recipe_pay},     {77, recipe_trade},      {81, recipe_renewname},
    {84, recipe_transfername}, {86, recipe_releasename},
};

/* Builds one view with tx_index j from the generator's current state. */
void smg::gen_view(sm_gen *g, sm_tx *v, uint32_t j) {
  // The first kind whose bound exceeds r is run: 30 passes 14 and 27 and stops at 32, a renewal.
  int r = (int)(g->d() % 86);
  sm_tx_reset(v, j + g->tx_base);
  for (const auto &kind : KINDS) {
    if (r >= kind.upto) continue;
    if (!kind.run(g, v)) recipe_commit(g, v);
    break;
  }
  // About 18 views in 100 are damaged after they are built: an unattributed first input, a first
  // carrier without value, no payees, or input indices of 200, far beyond the inputs present.
  if (g->d() % 100 <= 17 && !v->carriers.empty()) {
    switch (g->d() & 3) {
      case 0:
        if (!v->inputs.empty()) v->inputs[0].attributed = 0;
        break;
      case 1: v->carriers[0].value = 0; break;
      case 2: v->outputs.clear(); break;
      default:
        if (!v->carriers[0].invalid) v->carriers[0].a.as_index = v->carriers[0].a.trade_in_a = 200;
        break;
    }
  }
}

/* Starts the next block; returns how many transactions it will hold. */
uint64_t smg::gen_block(sm_gen *g, int boundary) {
  g->height++;
  // The block's time is read from the window before its own timestamp enters, so it rests on the
  // eleven earlier blocks. Shifting the window first would change every expiry.
  g->now = sm_mtp(g->window, MTP_SPAN);
  int64_t step;
  if (boundary && (g->d() & 1)) step = MTP_BND[g->d() % 9];
  else step = 300 + (int64_t)(g->d() % 600);
  int64_t t = g->last_time + step;
  memmove(g->window, g->window + 1, sizeof(int64_t) * (MTP_SPAN - 1));
  g->window[MTP_SPAN - 1] = t;
  g->last_time = t;
  // The rate is 28, 56, 84 or 112, which makes unit() 1 to 4. It is drawn even when fixed_rate
  // replaces it, so a fixed rate does not shift the later draws; the same holds for n and
  // fixed_txs.
  g->rate = 28 * (1 + (int64_t)(g->d() & 3));
  if (g->fixed_rate) g->rate = g->fixed_rate;
  // The state has to enter the block before views are drawn, because the recipes read its rows.
  sm_begin_block(g->s, g->height, g->now, g->rate);
  uint64_t n = 1 + (g->d() & 7);
  return g->fixed_txs ? g->fixed_txs : n;
}

/* ---- Digests ------------------------------------------------------------- */

void smg::h_u8(sha256_ctx *h, uint8_t v) { sha256_update(h, &v, 1); }
// Integers are hashed in little-endian order, so digests do not depend on the machine.
void smg::h_u32(sha256_ctx *h, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  sha256_update(h, b, 4);
}
void smg::h_u64(sha256_ctx *h, uint64_t v) {
  uint8_t b[8];
  put_le64(b, v);
  sha256_update(h, b, 8);
}
// The low half goes in first, in keeping with the little-endian order of the halves.
static void h_u128(sha256_ctx *h, unsigned __int128 v) {
  h_u64(h, (uint64_t)v);
  h_u64(h, (uint64_t)(v >> 64));
}

void smg::digest_inputs(sha256_ctx *h, const sm_tx *v) {
  // The count comes first so that inputs cannot be confused with what follows them. fz_run uses
  // this too, so a change here alters its input digest as well as that of sm_generate.
  h_u8(h, (uint8_t)v->inputs.size());
  for (const sm_input &in : v->inputs) {
    sha256_update(h, in.signer, 20);
    h_u8(h, in.owner_type);
    h_u8(h, in.attributed);
  }
}

void smg::digest_outputs(sha256_ctx *h, const sm_tx *v) {
  h_u8(h, (uint8_t)v->outputs.size());
  for (const sm_output &o : v->outputs) {
    sha256_update(h, o.hash160, 20);
    h_u8(h, o.owner_type);
    h_u64(h, o.value);
    h_u32(h, o.vout);
  }
}

static void digest_action(sha256_ctx *h, const sm_action *a) {
  h_u8(h, a->op);
  // All 33 bytes are hashed, not just name_len, so bytes behind the name must be zero for equal
  // names to give equal digests. The bitmap, by contrast, is hashed only up to its length.
  sha256_update(h, a->name, 33);
  h_u8(h, a->name_len);
  sha256_update(h, a->name2, 33);
  h_u8(h, a->name2_len);
  sha256_update(h, a->commitment, 32);
  sha256_update(h, a->salt, 32);
  sha256_update(h, a->recipient, 20);
  h_u64(h, a->price);
  h_u32(h, a->window);
  h_u8(h, a->has_anchor);
  h_u64(h, a->anchor);
  sha256_update(h, a->bitmap, a->bitmap_len);
  h_u32(h, a->bitmap_len);
  h_u8(h, a->as_index);
  h_u8(h, a->trade_in_a);
  h_u8(h, a->trade_in_b);
}

static void digest_view(sha256_ctx *h, const sm_tx *v) {
  h_u32(h, v->tx_index);
  digest_inputs(h, v);
  h_u8(h, (uint8_t)v->carriers.size());
  for (const sm_carrier &c : v->carriers) {
    h_u8(h, (uint8_t)c.invalid);
    h_u64(h, c.value);
    h_u32(h, c.vout);
    // The action of an invalid carrier is left out; only its flag, value and output index count.
    if (!c.invalid) digest_action(h, &c.a);
  }
  digest_outputs(h, v);
}

// Returns the number of broken rules and adds counts and sums to h. These do not depend on the
// order of the rows, and the violations themselves are not hashed.
long long sm_block_fingerprint(const sm_state *s, int64_t now, sha256_ctx *h) {
  long long bad = 0;
  uint32_t by_st[4] = {0, 0, 0, 0};
  // Prices may be close to 2^64, so two of them can already overflow a 64-bit sum.
  unsigned __int128 leases = 0, prices = 0, legs = 0;
  for (const sm_row &r : s->rows) {
    // The range test protects the array; a state outside 0 to 3 is counted as bad further down.
    if (r.st >= 0 && r.st <= 3) by_st[r.st]++;
    leases += (unsigned __int128)(uint64_t)r.lease_expiry;
    if (r.st >= 1 && r.st <= 3) prices += r.price;
    if (r.st == SM_RESERVED) legs += (unsigned __int128)r.burn_leg + r.pay_leg;
    // A lease must end after now and at most SM_MAX_LEASE later; rows that ran out should be gone
    // by the end of the block.
    if (r.lease_expiry <= now || r.lease_expiry > now + SM_MAX_LEASE) bad++;
    // An offer must end at least SM_REORG_BUFFER before the lease does.
    if ((r.st == SM_LISTED || r.st == SM_OFFERED) && r.offer_expiry + SM_REORG_BUFFER > r.lease_expiry) bad++;
    if (r.st == SM_LISTED && r.price < 3) bad++;
    if (r.st == SM_RESERVED) {
      uint64_t d = sm_deposit_leg(r.price);
      // Each rule of a reservation adds one on its own, so a single row can count several times.
      // Both legs must equal the deposit leg, and the price must exceed their sum.
      bad += r.offer_expiry + SM_REORG_BUFFER > r.lease_expiry;
      bad += r.offer_expiry < r.reserve_expiry;
      bad += r.burn_leg != d;
      bad += r.pay_leg != d;
      bad += r.price <= r.burn_leg + r.pay_leg;
    }
    if (r.st < 0 || r.st > 3) bad++;
  }
  std::vector<std::string> names;
  names.reserve(s->rows.size());
  for (const sm_row &r : s->rows) names.emplace_back(r.name, r.name_len);
  // Sorting brings equal names together. However many duplicates there are, they add one.
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) bad++;
  for (const sm_mut &m : s->muts) bad += m.height > s->height;

  h_u32(h, (uint32_t)s->rows.size());
  for (uint32_t n : by_st) h_u32(h, n);
  h_u32(h, (uint32_t)s->commits.size());
  h_u32(h, (uint32_t)s->muts.size());
  h_u128(h, leases);
  h_u128(h, prices);
  h_u128(h, legs);
  return bad;
}

/* ---- Runs ---------------------------------------------------------------- */

uint64_t sm_generate(uint64_t seed, uint64_t count, uint64_t trace, uint8_t input_digest[32],
                     uint8_t state_digest[32], uint64_t counters[SM_N_COUNTERS], long long *violations,
                     uint8_t fingerprint[32]) {
  sm_gen g(seed);
  sha256_ctx in_h, fp_h;
  sha256_init(&in_h);
  sha256_init(&fp_h);
  sm_tx v;
  uint64_t done = 0;
  long long bad = 0;
  while (done < count) {
    uint64_t n = gen_block(&g, 0);
    // The count may run out inside a block, which then stays shorter than n.
    for (uint64_t j = 0; j < n && done < count; j++, done++) {
      gen_view(&g, &v, (uint32_t)j);
      digest_view(&in_h, &v);
      sm_apply_tx(g.s, &v);
    }
    // The fingerprint has its own checks and takes the place of sm_check_invariants. When the
    // caller asks for neither, no check runs.
    if (fingerprint) bad += sm_block_fingerprint(g.s, g.now, &fp_h);
    else if (violations) bad += sm_check_invariants(g.s, g.now);
    // A trace of 0 prints nothing; 100 prints the state digest at heights 100, 200 and so on.
    if (trace && g.height % (int64_t)trace == 0) {
      uint8_t d[32];
      char hex[65];
      sm_state_digest(g.s, d);
      idx_bytes_to_hex(d, 32, hex);
      printf("TRACE %lld %s\n", (long long)g.height, hex);
    }
  }
  if (input_digest) sha256_final(&in_h, input_digest);
  if (state_digest) sm_state_digest(g.s, state_digest);
  if (fingerprint) sha256_final(&fp_h, fingerprint);
  if (counters) memcpy(counters, g.s->counters, sizeof g.s->counters);
  if (violations) *violations = bad;
  return done;
}

uint64_t sm_record_chain(uint64_t seed, uint64_t count, std::vector<sm_block_rec> *blocks, size_t block_cap,
                         std::vector<sm_tx> *views, size_t view_cap) {
  sm_gen g(seed);
  blocks->clear();
  views->clear();
  uint64_t done = 0;
  while (done < count && blocks->size() < block_cap) {
    uint64_t n = gen_block(&g, 0);
    // first and end both start at the current size, and end is moved once the block's views are
    // in, so the range is half open.
    sm_block_rec b{g.height, g.now, g.rate, views->size(), views->size()};
    for (uint64_t j = 0; j < n && done < count && views->size() < view_cap; j++, done++) {
      views->emplace_back();
      gen_view(&g, &views->back(), (uint32_t)j);
      // The view is folded as well as recorded, since the next recipes need its effect on the
      // state.
      sm_apply_tx(g.s, &views->back());
    }
    b.end = views->size();
    blocks->push_back(b);
    // Without this stop, a full view list would be followed by blocks without views up to
    // block_cap.
    if (views->size() >= view_cap) break;
  }
  return done;
}

void sm_fold_block(sm_state *s, const sm_block_rec *b, const std::vector<sm_tx> &views, int reversed) {
  sm_begin_block(s, b->height, b->now, b->rate);
  // With first 4 and end 7 the views run 4, 5, 6, or 6, 5, 4 when reversed. Each keeps the
  // tx_index it was recorded with.
  for (size_t i = 0; i < b->end - b->first; i++)
    sm_apply_tx(s, &views[reversed ? b->end - 1 - i : b->first + i]);
}

/* ---- Gaps: empty blocks between blocks with actions ---------------------- */

/* A block without transactions, often after a long silence, so that leases,
** offers and commitments run out in blocks that carry nothing. */
void smg::gen_empty_block(sm_gen *g) {
  g->height++;
  g->now = sm_mtp(g->window, MTP_SPAN);
  // The step reaches the median late: one taken at block 20 first shows in now at block 26, when
  // it has moved to the middle of the eleven times.
  int64_t t = g->last_time + MTP_BND[g->d() % 9];
  memmove(g->window, g->window + 1, sizeof(int64_t) * (MTP_SPAN - 1));
  g->window[MTP_SPAN - 1] = t;
  g->last_time = t;
  g->rate = 28 * (1 + (int64_t)(g->d() & 3));
  sm_begin_block(g->s, g->height, g->now, g->rate);
}

uint64_t sm_generate_gaps(uint64_t seed, uint64_t count, uint8_t state_digest[32], long long *violations,
                          uint64_t *empty_blocks) {
  sm_gen g(seed);
  sm_tx v;
  uint64_t done = 0, empty = 0;
  long long bad = 0;
  while (done < count) {
    uint64_t n = gen_block(&g, 0);
    for (uint64_t j = 0; j < n && done < count; j++, done++) {
      gen_view(&g, &v, (uint32_t)j);
      sm_apply_tx(g.s, &v);
    }
    bad += sm_check_invariants(g.s, g.now);
    // One block in four is followed by one to four empty ones. Invariants are checked after each
    // of them too, as rows can expire there without a transaction.
    if ((g.d() & 3) != 0) continue;
    for (uint64_t e = 1 + g.d() % 4; e > 0; e--, empty++) {
      gen_empty_block(&g);
      bad += sm_check_invariants(g.s, g.now);
    }
  }
  if (state_digest) sm_state_digest(g.s, state_digest);
  if (violations) *violations = bad;
  if (empty_blocks) *empty_blocks = empty;
  return done;
}

