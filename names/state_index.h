/*
** Lookups kept beside the name state's rows (shared by the fold's files).
*/
#ifndef LUMANET_NAMES_STATE_INDEX_H
#define LUMANET_NAMES_STATE_INDEX_H

#include <functional>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "names/state.h"

struct sm_deadline {
  int64_t time;
  std::string name;
  bool operator>(const sm_deadline &o) const { return time > o.time || (time == o.time && name > o.name); }
};

/*
** Name -> row, open addressing with linear probing. A slot holds the row's
** index and its name's hash; the name itself is the row's, so a lookup
** touches one slot and the row it finds (a node-based map touched a
** bucket, a node and then the row: with a million names each is a cache
** miss, and lookups by name are in nearly every action).
*/
struct sm_name_slot {
  uint32_t row_plus1; /* 0: empty */
  uint32_t tag;       /* the name's hash */
};
struct sm_name_table {
  std::vector<sm_name_slot> slots; /* a power of two, or empty */
  size_t used = 0;
};

struct sm_state_index {
  sm_name_table by_name;                                           /* name -> row */
  std::unordered_map<std::string, std::set<std::string>> by_holder; /* hash160 -> names */
  std::priority_queue<sm_deadline, std::vector<sm_deadline>, std::greater<sm_deadline>> deadlines;
  std::unordered_map<std::string, uint32_t> mut_by_owner;          /* hash160 -> muts[] */
  std::unordered_map<std::string, uint32_t> scratch_by_name;       /* name -> scratch[] */
  /* What changed since the projection was last saved or loaded, so that a
  ** save writes only that; `full` when the tables must be rewritten whole
  ** (a new or cleared state). `epoch_names`: names whose owner may have
  ** changed since the owner history was last brought up to date. */
  bool full = true;
  std::unordered_set<std::string> dirty_rows;
  std::unordered_set<std::string> dirty_muts; /* owner hash160s */
  bool commits_dirty = false;
  std::unordered_set<std::string> epoch_names;
  /* commitment bytes -> (commit_height, tx_index) of each live copy */
  std::unordered_map<std::string, std::vector<std::pair<int64_t, uint32_t>>> commits_by_value;
};

std::string sm_key(const char *name, size_t len);
int64_t sm_row_deadline(const sm_row *r);
/* Makes sure the deadline heap visits the row by its deadline. */
void sm_row_queue(sm_state *s, sm_row *r);
/* Zeroes every market field (seller, price, offer, buyer, deposit legs). */
void sm_row_clear_market(sm_row *r);
/* Forgets one live copy of a commitment (it is being dropped). */
void sm_commit_unindex(sm_state *s, const sm_commit *c);
sm_scratch *sm_scratch_find(sm_state *s, const char *name, size_t len);
sm_scratch *sm_scratch_put(sm_state *s, const char *name, size_t len);

#endif
