/*
** The state's multiset hash and its published test vectors.
**
** Each row, commitment and mutation entry is hashed to a secp256k1 point and
** the points of each kind are summed, so the value is independent of order
** and could be kept up to date element by element. Elements carry a domain
** prefix and a kind byte so that a record of one kind can never pose as
** another.
*/
#include <cstring>
#include <memory>

#include "core/bytes.h"
#include "core/secp_shim.h"
#include "core/sha256.h"
#include "names/digest.h"

// Hashes a state's elements to curve points, sums them by kind and binds the three sums into one
// SHA-256 value; a separate command prints fixed vectors for the same primitives. sm_state_ecmh
// builds each element in one reused buffer and feeds a batch, while ecmh_cmd hashes points singly
// and adds them itself. Both use the same domain and kind bytes, so changing either constant
// changes the state hash and the printed vectors.
static const char ECMH_DOMAIN[] = "ECMHv1"; /* 6 bytes, no terminator */
static const size_t ECMH_DOMAIN_LEN = 6;

enum { ECMH_KIND_ROW = 1, ECMH_KIND_COMMIT = 2, ECMH_KIND_MUT = 4 };

/* "ECMHv1" | kind | record, with room for the longest record (a row). */
struct ecmh_element {
  uint8_t b[ECMH_DOMAIN_LEN + 1 + SM_ROW_RECORD_MAX];
  // Writes the prefix and returns the position just after it, so the record functions serialise in
  // place without a second copy.
  uint8_t *record(uint8_t kind) {
    memcpy(b, ECMH_DOMAIN, ECMH_DOMAIN_LEN);
    b[ECMH_DOMAIN_LEN] = kind;
    return b + ECMH_DOMAIN_LEN + 1;
  }
  // Hash this length, not sizeof b: a shorter record leaves bytes of an earlier one behind it. A
  // commitment hashes 6 + 1 + 52 = 59 bytes.
  static size_t size(size_t record_len) { return ECMH_DOMAIN_LEN + 1 + record_len; }
};

void sm_state_ecmh(const sm_state *s, uint8_t out[32]) {
  // One batch serves the three kinds in turn, so each sum must be taken before elements of the
  // next kind are hashed.
  std::unique_ptr<secp_ecmh_batch, secp_ecmh_batch_deleter> batch(secp_ecmh_batch_new());
  uint8_t rows[33], commits[33], muts[33];
  ecmh_element e;

  for (const sm_row &r : s->rows) {
    // The argument e.record() is evaluated before the call, so the prefix is in place when the row
    // is written. A three-letter name gives n = 114 and 121 hashed bytes.
    size_t n = sm_row_record(&r, e.record(ECMH_KIND_ROW));
    secp_ecmh_batch_hash(batch.get(), e.b, ecmh_element::size(n));
  }
  secp_ecmh_batch_sum(batch.get(), rows);

  for (const sm_commit &c : s->commits) {
    sm_commit_record(&c, e.record(ECMH_KIND_COMMIT));
    secp_ecmh_batch_hash(batch.get(), e.b, ecmh_element::size(SM_COMMIT_RECORD));
  }
  secp_ecmh_batch_sum(batch.get(), commits);

  for (const sm_mut &m : s->muts) {
    sm_mut_record(&m, e.record(ECMH_KIND_MUT));
    secp_ecmh_batch_hash(batch.get(), e.b, ecmh_element::size(SM_MUT_RECORD));
  }
  secp_ecmh_batch_sum(batch.get(), muts);

  // Each sum is exactly 33 bytes, even for an empty kind, so the concatenation needs no lengths or
  // counts.
  sha256_ctx h;
  sha256_init(&h);
  sha256_update(&h, "ECMHtop1", 8);
  sha256_update(&h, rows, 33);
  sha256_update(&h, commits, 33);
  sha256_update(&h, muts, 33);
  sha256_final(&h, out);
}

/* ---- Test vectors --------------------------------------------------------- */

struct ecmh_vector {
  const char *label;
  const uint8_t *data;
  size_t len;
};

static const uint8_t FF32[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
static const uint8_t Z32[32] = {0};

// These inputs are hashed as they stand, without domain or kind, to test the bare hash-to-point
// step.
static const ecmh_vector H2C_VECTORS[] = {
    {"empty", (const uint8_t *)"", 0},
    {"a", (const uint8_t *)"a", 1},
    {"luma", (const uint8_t *)"lumanet", 7},
    {"doge", (const uint8_t *)"doge", 4},
    {"ff32", FF32, 32},
    {"z32", Z32, 32},
};

/* The commitment blob is the 31 characters and their terminating zero: the
** 32 bytes its text promises. */
static const uint8_t COMMIT_BLOB[32] = "commitment-blob-32-bytes-xxxxxx";

struct ecmh_sum_element {
  uint8_t kind;
  const uint8_t *data;
  size_t len;
};

// The literals are split after \x03 because a hex escape takes every hex digit that follows, and
// would swallow the "f" of "foo" or the "ba" of "bar".
static const ecmh_sum_element SUM_ELEMENTS[] = {
    {ECMH_KIND_ROW, (const uint8_t *)"\x03" "foo", 4},
    {ECMH_KIND_ROW, (const uint8_t *)"\x03" "bar", 4},
    {ECMH_KIND_COMMIT, COMMIT_BLOB, sizeof COMMIT_BLOB},
    {ECMH_KIND_MUT, (const uint8_t *)"owner-mutation", 14},
};
static const size_t N_SUM = sizeof SUM_ELEMENTS / sizeof SUM_ELEMENTS[0];

static void element_point(const ecmh_sum_element *el, uint8_t pt[33]) {
  // No bound is checked: 64 bytes leave room for 57 of data after the 7-byte prefix, and the
  // longest element here has 32.
  uint8_t buf[64];
  memcpy(buf, ECMH_DOMAIN, ECMH_DOMAIN_LEN);
  buf[ECMH_DOMAIN_LEN] = el->kind;
  memcpy(buf + ECMH_DOMAIN_LEN + 1, el->data, el->len);
  secp_ecmh_hash(buf, ECMH_DOMAIN_LEN + 1 + el->len, pt);
}

static void print_hex(FILE *out, const uint8_t *p, size_t n) {
  // Sized for a 33-byte point plus the terminator fputs needs; a larger n would overrun it.
  char hex[2 * 33 + 1];
  idx_bytes_to_hex(p, n, hex);
  fputs(hex, out);
}

// The combined digest takes its inputs in a fixed order, so adding, removing or reordering a
// vector changes the final line.
int ecmh_cmd(FILE *out) {
  sha256_ctx combined;
  sha256_init(&combined);
  sha256_update(&combined, ECMH_DOMAIN, ECMH_DOMAIN_LEN);

  fprintf(out, "ecmh ECMHv1\n");
  for (const ecmh_vector &v : H2C_VECTORS) {
    uint8_t pt[33];
    int ctr = secp_ecmh_hash(v.data, v.len, pt);
    fprintf(out, "h2c %s ctr=%d pt=", v.label, ctr);
    print_hex(out, pt, 33);
    fputc('\n', out);
    uint8_t c = (uint8_t)ctr;
    sha256_update(&combined, &c, 1);
    sha256_update(&combined, pt, 33);
  }

  uint8_t id[33];
  secp_ecmh_identity(id);
  fprintf(out, "identity ");
  print_hex(out, id, 33);
  fputc('\n', out);

  uint8_t pts[N_SUM][33];
  for (size_t i = 0; i < N_SUM; i++) element_point(&SUM_ELEMENTS[i], pts[i]);
  uint8_t sum[33], rev[33];
  secp_ecmh_identity(sum);
  secp_ecmh_identity(rev);
  for (size_t i = 0; i < N_SUM; i++) secp_ecmh_add(sum, pts[i]);
  // The test reads i before the decrement, so the unsigned index visits 3, 2, 1, 0 and stops
  // without wrapping into the body.
  for (size_t i = N_SUM; i-- > 0;) secp_ecmh_add(rev, pts[i]);
  fprintf(out, "sum ");
  print_hex(out, sum, 33);
  fputc('\n', out);

  uint8_t commutative = memcmp(sum, rev, 33) == 0;
  fprintf(out, "commutative %d\n", commutative);

  uint8_t round[33], neg[33];
  memcpy(round, sum, 33);
  // Negation works in place, so it is done on a copy; pts[0] is still needed to add the point
  // back.
  memcpy(neg, pts[0], 33);
  secp_ecmh_negate(neg);
  secp_ecmh_add(round, neg);
  secp_ecmh_add(round, pts[0]);
  uint8_t inverse = memcmp(round, sum, 33) == 0;
  fprintf(out, "inverse_roundtrip %d\n", inverse);

  // The flags are hashed too, so a failed check changes the combined digest as well as its own
  // line.
  sha256_update(&combined, id, 33);
  sha256_update(&combined, sum, 33);
  sha256_update(&combined, &commutative, 1);
  sha256_update(&combined, &inverse, 1);
  uint8_t digest[32];
  sha256_final(&combined, digest);
  fprintf(out, "combined ");
  print_hex(out, digest, 32);
  fputc('\n', out);
  return 0;
}
