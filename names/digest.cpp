/*
** The state digest: SHA-256 over the state's rows, pending commitments and
** mutation log, each sorted so that storage order never shows. Also the
** record layouts that the multiset hash shares.
**
** The records stream straight into the hash; sorting goes through index
** arrays so the state itself is not reordered (a digest may be taken in the
** middle of a sync pass).
*/
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/sha256.h"
#include "names/digest.h"

size_t sm_row_record(const sm_row *r, uint8_t out[SM_ROW_RECORD_MAX]) {
  size_t n = std::min<size_t>(r->name_len, SM_NAME_MAX);
  uint8_t *p = out;
  *p++ = (uint8_t)n;
  memcpy(p, r->name, n), p += n;
  memcpy(p, r->owner, 20), p += 20;
  *p++ = (uint8_t)(r->st & 0xff);
  put_le64(p, (uint64_t)r->lease_expiry), p += 8;
  memcpy(p, r->seller, 20), p += 20;
  *p++ = r->seller_type;
  put_le64(p, r->price), p += 8;
  put_le64(p, (uint64_t)r->offer_expiry), p += 8;
  memcpy(p, r->buyer, 20), p += 20;
  put_le64(p, r->burn_leg), p += 8;
  put_le64(p, r->pay_leg), p += 8;
  put_le64(p, (uint64_t)r->reserve_expiry), p += 8;
  return (size_t)(p - out);
}

void sm_commit_record(const sm_commit *c, uint8_t out[SM_COMMIT_RECORD]) {
  memcpy(out, c->commitment, 32);
  put_le64(out + 32, (uint64_t)c->commit_height);
  put_le32(out + 40, c->tx_index);
  put_le64(out + 44, (uint64_t)c->commit_time);
}

void sm_mut_record(const sm_mut *m, uint8_t out[SM_MUT_RECORD]) {
  memcpy(out, m->owner, 20);
  put_le64(out + 20, (uint64_t)m->height);
}

/* Name byte order (a name before its extensions). Two rows of one name only
** exist in a broken state; they are then ordered by their whole record so
** that even such a state digests the same in every storage order. */
static bool row_before(const sm_row *a, const sm_row *b) {
  size_t la = std::min<size_t>(a->name_len, SM_NAME_MAX), lb = std::min<size_t>(b->name_len, SM_NAME_MAX);
  int c = memcmp(a->name, b->name, std::min(la, lb));
  if (c != 0) return c < 0;
  if (la != lb) return la < lb;
  uint8_t ra[SM_ROW_RECORD_MAX], rb[SM_ROW_RECORD_MAX];
  size_t n = sm_row_record(a, ra);
  sm_row_record(b, rb);
  return memcmp(ra, rb, n) < 0;
}

/* Duplicate commitments are kept by the fold; commit_time closes the order
** for copies that agree on everything else. */
static bool commit_before(const sm_commit *a, const sm_commit *b) {
  int c = memcmp(a->commitment, b->commitment, 32);
  if (c != 0) return c < 0;
  if (a->commit_height != b->commit_height) return a->commit_height < b->commit_height;
  if (a->tx_index != b->tx_index) return a->tx_index < b->tx_index;
  return a->commit_time < b->commit_time;
}

static bool mut_before(const sm_mut *a, const sm_mut *b) {
  int c = memcmp(a->owner, b->owner, 20);
  return c != 0 ? c < 0 : a->height < b->height;
}

template <typename C, typename Less, typename T = typename C::value_type>
static std::vector<const T *> sorted_view(const C &v, Less less) {
  std::vector<const T *> idx;
  idx.reserve(v.size());
  for (const T &e : v) idx.push_back(&e);
  std::sort(idx.begin(), idx.end(), less);
  return idx;
}

static void put_count(sha256_ctx *h, size_t n) {
  uint8_t b[4];
  put_le32(b, (uint32_t)n);
  sha256_update(h, b, 4);
}

void sm_state_digest(const sm_state *s, uint8_t out[32]) {
  sha256_ctx h;
  sha256_init(&h);
  sha256_update(&h, "SMv1", 4);

  put_count(&h, s->rows.size());
  for (const sm_row *r : sorted_view(s->rows, row_before)) {
    uint8_t rec[SM_ROW_RECORD_MAX];
    sha256_update(&h, rec, sm_row_record(r, rec));
  }

  put_count(&h, s->commits.size());
  for (const sm_commit *c : sorted_view(s->commits, commit_before)) {
    uint8_t rec[SM_COMMIT_RECORD];
    sm_commit_record(c, rec);
    sha256_update(&h, rec, sizeof rec);
  }

  put_count(&h, s->muts.size());
  for (const sm_mut *m : sorted_view(s->muts, mut_before)) {
    uint8_t rec[SM_MUT_RECORD];
    sm_mut_record(m, rec);
    sha256_update(&h, rec, sizeof rec);
  }

  sha256_final(&h, out);
}
