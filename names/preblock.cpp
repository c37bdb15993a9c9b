/*
** Start-of-block housekeeping: reservations, offers and leases that have run
** out by the block's now, and commitments too old to be claimed.
**
** Only rows whose deadline has come are visited (through the deadline heap);
** each is examined once, and the result is the same as examining every row,
** because a row that is not due is left alone by every step.
*/
#include <algorithm>
#include <cstring>

#include "names/fold_internal.h"
#include "names/state_index.h"

/* The offer ends: the name goes back to its seller. */
static void end_offer(sm_row *r) {
  memcpy(r->owner, r->seller, 20);
  r->owner_type = r->seller_type;
  r->st = SM_OWNED;
  sm_row_clear_market(r);
}

/* Applies the three steps to one due row; returns 1 when it was removed. */
static int settle_row(sm_state *s, sm_row *r, int64_t height, int64_t now) {
  if (r->st == SM_RESERVED && now >= r->reserve_expiry) {
    if (r->reserve_expiry < r->offer_expiry) {
      /* The reservation alone ends; the deposit stays spent. */
      r->st = SM_LISTED;
      memset(r->buyer, 0, 20);
      r->burn_leg = r->pay_leg = 0;
      r->reserve_expiry = 0;
    } else {
      end_offer(r); /* clamped to the offer's end: both end together */
    }
  }
  if ((r->st == SM_LISTED || r->st == SM_OFFERED) && now >= r->offer_expiry) end_offer(r);
  if (r->lease_expiry <= now) {
    sm_bump_mutation(s, r->owner, height);
    sm_remove_name(s, r);
    s->counters[SM_CTR_LAPSE]++;
    return 1;
  }
  return 0;
}

/* Commitments are kept in time order, so the expired ones are a prefix. */
static void drop_old_commits(sm_state *s, int64_t now) {
  auto expired = [now](const sm_commit &c) { return c.commit_time + SM_COMMIT_LIFETIME < now; };
  if (sm_reference_mode()) {
    for (const sm_commit &c : s->commits)
      if (expired(c)) sm_commit_unindex(s, &c);
    s->commits.erase(std::remove_if(s->commits.begin(), s->commits.end(), expired), s->commits.end());
    return;
  }
  while (!s->commits.empty() && expired(s->commits.front())) {
    sm_commit_unindex(s, &s->commits.front());
    s->commits.pop_front();
  }
}

/* Every row once, in array order: a removed row's slot takes the former last
** row, which is examined next. (Reference mode keeps no indexes current.) */
static void preblock_scan(sm_state *s, int64_t height, int64_t now) {
  for (size_t i = 0; i < s->rows.size();)
    if (!settle_row(s, &s->rows[i], height, now)) i++;
}

void sm_preblock(sm_state *s, int64_t height, int64_t now) {
  if (sm_reference_mode()) {
    preblock_scan(s, height, now);
    drop_old_commits(s, now);
    return;
  }
  auto &heap = s->ix->deadlines;
  while (!heap.empty() && heap.top().time <= now) {
    std::string name = heap.top().name;
    int64_t at = heap.top().time;
    heap.pop();
    sm_row *r = sm_find_name(s, name.data(), name.size());
    /* Only the row's earliest entry counts: older ones were superseded. */
    if (!r || !r->queued || r->queued_at != at) continue;
    r->queued = 0;
    if (sm_row_deadline(r) > now) {
      sm_row_queue(s, r); /* its deadline moved on: visit it then */
      continue;
    }
    if (!settle_row(s, r, height, now)) sm_row_changed(s, r);
  }
  drop_old_commits(s, now);
}
