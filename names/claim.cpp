/*
** Registration: a `commit` binds salt, name and claimer in one hash; a later
** `claim` reveals them. Within one block the claim whose commitment was mined
** first wins, whatever the order of the claims inside the block.
*/
#include <cstring>

#include "core/sha256.h"
#include "names/fold_internal.h"
#include "names/state_index.h"

/* The earliest live commitment equal to c from an earlier block: its height
** and tx_index, or 0 when there is none. */
static int earliest_commit(const sm_state *s, const uint8_t c[32], int64_t height, sm_commit *out) {
  int found = 0;
  if (sm_reference_mode()) {
    for (const sm_commit &k : s->commits) {
      if (k.commit_height >= height || memcmp(k.commitment, c, 32) != 0) continue;
      if (!found || k.commit_height < out->commit_height ||
          (k.commit_height == out->commit_height && k.tx_index < out->tx_index)) {
        *out = k;
        found = 1;
      }
    }
    return found;
  }
  auto it = s->ix->commits_by_value.find(std::string((const char *)c, 32));
  if (it == s->ix->commits_by_value.end()) return 0;
  for (const auto &[h, tx] : it->second) {
    if (h >= height) continue;
    if (!found || h < out->commit_height || (h == out->commit_height && tx < out->tx_index)) {
      out->commit_height = h;
      out->tx_index = tx;
      found = 1;
    }
  }
  return found;
}

static void take_ownership(sm_ctx *c, sm_row *r, const sm_commit *won) {
  memcpy(r->owner, c->actor, 20);
  r->owner_type = c->actor_type;
  r->lease_expiry = c->now;
  sm_waterfill(c->s, c->now, c->rate, c->value, &r, 1);
  sm_row_changed(c->s, r);
  sm_bump_mutation(c->s, c->actor, c->height);
  sm_scratch *sc = sm_scratch_put(c->s, r->name, r->name_len);
  sc->commit_height = won->commit_height;
  sc->tx_index = won->tx_index;
  memcpy(sc->owner, c->actor, 20);
}

void sm_op_claim(sm_ctx *c, const sm_action *a) {
  if (!sm_name_valid(a->name, a->name_len)) return;
  uint8_t pre[32 + SM_NAME_MAX + 20], cm[32];
  memcpy(pre, a->salt, 32);
  memcpy(pre + 32, a->name, a->name_len);
  memcpy(pre + 32 + a->name_len, c->actor, 20);
  sha256(pre, 32 + a->name_len + 20, cm);
  sm_commit picked;
  if (!earliest_commit(c->s, cm, c->height, &picked)) return;
  if (!sm_lease_covers_day(c->value, c->rate)) return;

  sm_row *r = sm_find_name(c->s, a->name, a->name_len);
  if (!r) {
    r = sm_add_name(c->s, a->name, a->name_len);
    r->st = SM_OWNED;
    take_ownership(c, r, &picked);
    c->s->counters[SM_CTR_CLAIM_MINT]++;
    return;
  }
  /* Displacement: only a name won earlier in this block, still as won,
  ** by a claim whose commitment came strictly later than this one's. */
  sm_scratch *sc = sm_scratch_find(c->s, a->name, a->name_len);
  if (!sc || r->st != SM_OWNED || memcmp(r->owner, sc->owner, 20) != 0) return;
  if (!(picked.commit_height < sc->commit_height ||
        (picked.commit_height == sc->commit_height && picked.tx_index < sc->tx_index)))
    return;
  take_ownership(c, r, &picked);
  c->s->counters[SM_CTR_CLAIM_DISPLACE]++;
}
