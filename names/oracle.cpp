/*
** The rent oracle record: every block seen since sync started (32 bytes
** each), queried once per block for the fold's now and rate.
**
** Heights are strictly increasing (recording drops everything at or above
** the new height), so a height's neighbourhood is found by binary search and
** the per-call work is bounded by the rate window, not by the chain length.
*/
#include <algorithm>

#include "names/oracle.h"

rent_oracle *oracle_new(void) {
  rent_oracle *o = new rent_oracle();
  o->entries.reserve(ORACLE_FIRST_ENTRIES);
  o->times_scratch.reserve(ORACLE_MTP_SPAN);
  o->per_byte_scratch.reserve((size_t)ORACLE_RATE_WINDOW);
  o->subsidy = ORACLE_DEFAULT_SUBSIDY;
  return o;
}

void oracle_free(rent_oracle *o) { delete o; }

void oracle_set_subsidy(rent_oracle *o, uint64_t subsidy) {
  if (subsidy > 0) o->subsidy = subsidy;
}

void oracle_rollback(rent_oracle *o, int64_t height) {
  while (!o->entries.empty() && o->entries.back().height >= height) o->entries.pop_back();
}

void oracle_record(rent_oracle *o, int64_t height, int64_t time, uint64_t coinbase, uint64_t bytes) {
  oracle_rollback(o, height);
  o->entries.push_back(oracle_entry{height, time, coinbase, bytes});
}

/* First entry whose height is >= h. */
static size_t first_at_or_above(const rent_oracle *o, int64_t h) {
  auto it = std::lower_bound(o->entries.begin(), o->entries.end(), h,
                             [](const oracle_entry &e, int64_t v) { return e.height < v; });
  return (size_t)(it - o->entries.begin());
}

void oracle_for_height(rent_oracle *o, int64_t height, int64_t *now, int64_t *rate) {
  size_t end = first_at_or_above(o, height);

  size_t n_times = std::min(end, ORACLE_MTP_SPAN);
  o->times_scratch.clear();
  for (size_t i = end - n_times; i < end; i++) o->times_scratch.push_back(o->entries[i].time);
  int64_t t = sm_mtp_scratch(o->times_scratch.data(), n_times);

  /* H - 10,081 cannot be formed for heights within the window of INT64_MIN. */
  size_t begin = height < INT64_MIN + ORACLE_RATE_WINDOW ? 0 : first_at_or_above(o, height - ORACLE_RATE_WINDOW);
  o->per_byte_scratch.clear();
  for (size_t i = begin; i < end; i++) {
    uint64_t pb = oracle_per_byte(o->entries[i].coinbase, o->subsidy, o->entries[i].bytes);
    if (pb > 0) o->per_byte_scratch.push_back(pb);
  }
  int64_t r = sm_oracle_rate_scratch(o->per_byte_scratch.data(), o->per_byte_scratch.size());

  if (now) *now = t;
  if (rate) *rate = r;
}
