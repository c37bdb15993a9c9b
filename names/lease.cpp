/*
** Lease arithmetic: koinu to whole days at the block's rate, and the
** water-filling that spreads one payment's days over several names without
** pushing any lease past a year.
*/
#include <algorithm>
#include <cstring>

#include "names/fold_internal.h"

typedef unsigned __int128 u128;

/* Exact in 128 bits: value * 28 days can exceed 64 bits at low rates. The
** result saturates, which no caller can tell from the exact count: any count
** above a year of days per row buys the same as the exact one. */
uint64_t sm_days_bought(uint64_t value, int64_t rate) {
  u128 r = (u128)(uint64_t)std::max<int64_t>(rate, 1);
  u128 days = (u128)value * SM_QUANTUM / (r * SM_DAY);
  return days > (u128)UINT64_MAX ? UINT64_MAX : (uint64_t)days;
}

int sm_lease_covers_day(uint64_t value, int64_t rate) {
  u128 r = (u128)(uint64_t)std::max<int64_t>(rate, 1);
  return (u128)value * SM_QUANTUM >= r * SM_DAY;
}

static bool by_name(const sm_row *a, const sm_row *b) {
  int c = memcmp(a->name, b->name, std::min(a->name_len, b->name_len));
  return c < 0 || (c == 0 && a->name_len < b->name_len);
}

uint64_t sm_lease_room(int64_t lease_expiry, int64_t now) {
  /* a lease further out than a year has no room, and the difference is
  ** taken only once it is known not to wrap */
  if (lease_expiry > now && lease_expiry - now >= SM_MAX_LEASE) return 0;
  int64_t spare = SM_MAX_LEASE - (lease_expiry > now ? lease_expiry - now : 0);
  return (uint64_t)(spare / SM_DAY);
}

uint64_t sm_rent_within(uint64_t days, uint64_t room, int64_t rate) {
  u128 per = (u128)(uint64_t)std::max<int64_t>(rate, 1) * SM_DAY;
  auto least_for = [&](u128 d) { return (d * per + SM_QUANTUM - 1) / SM_QUANTUM; };
  u128 want = std::min(days, room);
  u128 pay = least_for(want);
  if (pay * SM_QUANTUM / per > room) {
    /* the largest payment that stays within room, then the least that buys as many days */
    u128 most = least_for((u128)room + 1) - 1;
    pay = least_for(most * SM_QUANTUM / per);
  }
  return pay > (u128)UINT64_MAX ? UINT64_MAX : (uint64_t)pay;
}

/* Whole days a row can still take before its lease reaches a year. */
static uint64_t room_of(const sm_row *r, int64_t now) { return sm_lease_room(r->lease_expiry, now); }

/*
** Level filling in rounds: each round gives every row still below its room
** q = days / (rows below) more days, or what it has left if less. All rows
** below their room therefore sit at one common level, so a round is a level
** step plus the rows it fills; with the rooms sorted, every round costs only
** the rows it fills. The outcome equals the round-by-round walk exactly.
*/
static uint64_t fill_levels(const std::vector<uint64_t> &room, std::vector<uint64_t> *got, uint64_t days) {
  size_t n = room.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return room[a] < room[b]; });
  size_t full = 0; /* rows order[0..full) are at their room */
  while (full < n && room[order[full]] == 0) full++;
  uint64_t level = 0;
  for (;;) {
    uint64_t below = n - full;
    if (below == 0 || days == 0) break;
    uint64_t q = days / below;
    if (q == 0) break;
    uint64_t used = 0;
    while (full < n && room[order[full]] <= level + q) used += room[order[full++]] - level;
    used += (n - full) * q;
    days -= used;
    level += q;
  }
  for (size_t i = 0; i < n; i++) (*got)[i] = std::min(room[i], level);
  return days;
}

/* The same rounds walked one by one over every row. */
static uint64_t fill_rounds(const std::vector<uint64_t> &room, std::vector<uint64_t> *got, uint64_t days) {
  size_t n = room.size();
  for (;;) {
    uint64_t below = 0;
    for (size_t i = 0; i < n; i++) below += (*got)[i] < room[i];
    if (below == 0 || days == 0) break;
    uint64_t q = days / below;
    if (q == 0) break;
    for (size_t i = 0; i < n; i++) {
      if ((*got)[i] >= room[i]) continue;
      uint64_t g = std::min(q, room[i] - (*got)[i]);
      (*got)[i] += g;
      days -= g;
    }
  }
  return days;
}

void sm_waterfill(sm_state *s, int64_t now, int64_t rate, uint64_t value, sm_row **rows, size_t n) {
  if (n == 0) return;
  std::sort(rows, rows + n, by_name);
  std::vector<uint64_t> room(n), got(n, 0);
  uint64_t total = 0;
  for (size_t i = 0; i < n; i++) total += room[i] = room_of(rows[i], now);
  uint64_t days = sm_days_bought(value, rate);

  if (days >= total) {
    got = room;
    if (days > total && total > 0) s->counters[SM_CTR_WATERFILL_FORFEIT]++;
  } else {
    days = sm_reference_mode() ? fill_rounds(room, &got, days) : fill_levels(room, &got, days);
    /* What is left (fewer days than rows below their room) goes one day
    ** each, in name order. */
    for (size_t i = 0; i < n && days > 0; i++) {
      if (got[i] < room[i]) {
        got[i]++;
        days--;
      }
    }
  }
  for (size_t i = 0; i < n; i++) {
    if (room[i] > 0 && got[i] == room[i]) s->counters[SM_CTR_WATERFILL_CAP]++;
    if (got[i] == 0) continue;
    rows[i]->lease_expiry += (int64_t)got[i] * SM_DAY;
    sm_row_changed(s, rows[i]);
  }
}
