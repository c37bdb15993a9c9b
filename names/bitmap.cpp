/*
** Rent and hand-overs on an owner's names: renewals, transfers and releases,
** of one named row or of the owner's sorted name set, whole or picked by a
** bitmap. A bitmap is computed off-chain against the set as the sender saw
** it at the anchor height; it applies only while the set is unchanged since
** (no mutation after the anchor) and the anchor is recent.
*/
#include <cstring>
#include <string>

#include "names/fold_internal.h"

static int same20(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 20) == 0; }

static int anchor_ok(const sm_ctx *c, const sm_action *a) {
  int64_t anchor = (int64_t)(a->anchor & 0xffffffffffULL);
  return sm_last_mutation(c->s, c->actor) <= anchor && anchor <= c->height &&
         c->height - anchor <= SM_ANCHOR_REACH;
}

static int bit_set(const sm_action *a, size_t j) {
  return j / 8 < a->bitmap_len && ((a->bitmap[j / 8] >> (j % 8)) & 1);
}

/* The actor's name set, narrowed to the bitmap's picks when it has one. */
static void chosen_rows(const sm_ctx *c, const sm_action *a, int use_bitmap, std::vector<sm_row *> *out) {
  sm_holder_names(c->s, c->actor, out);
  if (!use_bitmap) return;
  size_t keep = 0;
  for (size_t j = 0; j < out->size(); j++)
    if (bit_set(a, j)) (*out)[keep++] = (*out)[j];
  out->resize(keep);
}

static thread_local std::vector<sm_row *> g_rows;

void sm_op_renew_name(sm_ctx *c, const sm_action *a) {
  sm_row *r = sm_find_name(c->s, a->name, a->name_len);
  if (!r) return;
  int holder = (r->st == SM_OWNED && same20(r->owner, c->actor)) ||
               (r->st >= SM_LISTED && r->st <= SM_RESERVED && same20(r->seller, c->actor));
  if (holder) sm_waterfill(c->s, c->now, c->rate, c->value, &r, 1);
}

void sm_op_renew(sm_ctx *c, const sm_action *a) {
  if (a->has_anchor && !anchor_ok(c, a)) return;
  chosen_rows(c, a, a->has_anchor && a->bitmap_len > 0, &g_rows);
  sm_waterfill(c->s, c->now, c->rate, c->value, g_rows.data(), g_rows.size());
}

static void hand_over(sm_ctx *c, sm_row *r, const uint8_t to[20]) {
  memcpy(r->owner, to, 20);
  r->owner_type = 0; /* a carrier never states the receiver's type */
  sm_row_changed(c->s, r);
}

void sm_op_transfer_name(sm_ctx *c, const sm_action *a) {
  sm_row *r = sm_find_name(c->s, a->name, a->name_len);
  if (!r || r->st != SM_OWNED || !same20(r->owner, c->actor)) return;
  hand_over(c, r, a->recipient);
  sm_bump_mutation(c->s, c->actor, c->height);
  sm_bump_mutation(c->s, a->recipient, c->height);
}

void sm_op_transfer(sm_ctx *c, const sm_action *a) {
  if (a->has_anchor && !anchor_ok(c, a)) return;
  chosen_rows(c, a, a->has_anchor, &g_rows);
  int moved = 0;
  /* Names on offer keep their bit positions but do not move. */
  for (sm_row *r : g_rows) {
    if (r->st != SM_OWNED) continue;
    hand_over(c, r, a->recipient);
    moved = 1;
  }
  if (!moved) return;
  sm_bump_mutation(c->s, c->actor, c->height);
  sm_bump_mutation(c->s, a->recipient, c->height);
}

void sm_op_release_name(sm_ctx *c, const sm_action *a) {
  sm_row *r = sm_find_name(c->s, a->name, a->name_len);
  if (!r || r->st != SM_OWNED || !same20(r->owner, c->actor)) return;
  sm_remove_name(c->s, r);
  c->s->counters[SM_CTR_RELEASE_NAME]++;
  sm_bump_mutation(c->s, c->actor, c->height);
}

void sm_op_release(sm_ctx *c, const sm_action *a) {
  if (!a->has_anchor || !anchor_ok(c, a)) return;
  chosen_rows(c, a, 1, &g_rows);
  /* Removal moves rows in memory: collect the names first. */
  std::vector<std::string> names;
  for (sm_row *r : g_rows)
    if (r->st == SM_OWNED) names.emplace_back(r->name, r->name_len);
  for (const std::string &n : names) {
    sm_remove_name(c->s, sm_find_name(c->s, n.data(), n.size()));
    c->s->counters[SM_CTR_RELEASE_NAME]++;
  }
  if (!names.empty()) sm_bump_mutation(c->s, c->actor, c->height);
}
