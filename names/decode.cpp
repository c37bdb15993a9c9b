/*
** Action carriers: the payload of one OP_RETURN push, decoded into an
** sm_action and encoded back. Decoding is consensus: two nodes that decode
** the same bytes must reach the same action field for field, and any payload
** that breaks a rule is simply not an action.
*/
#include <cstring>

#include "core/bytes.h"
#include "names/state.h"

// Maps payload bytes to an sm_action and back. sm_decode_payload checks magic and op, then
// decode_body reads fixed fields at fixed offsets and gives the remaining length to the name or
// bitmap. sm_encode_action writes the same layouts through the put_ helpers and returns the
// length, or 0 for an action it refuses. The two switches must change together, or a decoded
// payload no longer encodes to its own bytes.
const char *const SM_OP_NAMES[SM_N_OPS + 1] = {
    "",       "renewname", "transfername", "commit",      "claim",  "renew", "transfer", "sell",
    "reserve", "settle",   "release",      "releasename", "sellto", "pay",   "as",       "trade"};

static const uint8_t SM_MAGIC[3] = {0xff, 'L', 'M'};

// Works from len alone, so it can run on raw payload bytes without a terminator; a zero byte fails
// the character test. Uppercase is refused, not folded, which leaves one spelling per name.
int sm_name_valid(const char *name, size_t len) {
  if (len < 1 || len > SM_NAME_MAX) return 0;
  for (size_t i = 0; i < len; i++) {
    char ch = name[i];
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return 0;
  }
  if (name[0] == '-' || name[len - 1] == '-') return 0;
  /* Reserved for encoded labels, as in "xn--". */
  if (len > 3 && name[2] == '-' && name[3] == '-') return 0;
  return 1;
}

// p[4] is widened before the shift because shifting a 32-bit int by 32 is undefined. Bytes 01 00
// 00 00 02 give 1 + 2 * 2^32 = 8589934593.
static uint64_t get_le40(const uint8_t *p) {
  return (uint64_t)get_le32(p) | (uint64_t)p[4] << 32;
}

static void put_le40(uint8_t *p, uint64_t v) {
  put_le32(p, (uint32_t)v);
  p[4] = (uint8_t)(v >> 32);
}

/* Copies a name that passes the name rule into a 33-byte field. */
static int take_name(const uint8_t *p, size_t len, char *out, uint8_t *out_len) {
  // Must precede the copy: this check is what bounds len to SM_NAME_MAX, and decode_body's trade
  // case sets no upper limit of its own.
  if (!sm_name_valid((const char *)p, len)) return 0;
  memcpy(out, p, len);
  out[len] = 0;
  *out_len = (uint8_t)len;
  return 1;
}

static int in_range(size_t len, size_t lo, size_t hi) { return len >= lo && len <= hi; }

/* A 5-byte anchor at off and the bitmap that fills the rest. */
static int take_anchor_bitmap(const uint8_t *p, size_t len, size_t off, sm_action *a) {
  a->has_anchor = 1;
  a->anchor = get_le40(p + off);
  // Callers guarantee len >= off + 5; a shorter payload would wrap this unsigned subtraction. A
  // renew of 12 bytes with off 4 leaves 12 - 4 - 5 = 3 bitmap bytes.
  a->bitmap_len = (uint16_t)(len - off - 5);
  memcpy(a->bitmap, p + off + 5, len - off - 5);
  return 1;
}

/* Fills the action from a payload whose header is already checked. */
static int decode_body(const uint8_t *p, size_t len, sm_action *a) {
  // Names carry no length byte, so each range is the fixed prefix plus 1 to 32 name bytes: a sell
  // has 16 fixed bytes and thus accepts 17 to 48.
  switch (a->op) {
    case SM_OP_RENEWNAME:
    case SM_OP_RESERVE:
    case SM_OP_SETTLE:
    case SM_OP_RELEASENAME:
    case SM_OP_PAY:
      return in_range(len, 5, 36) && take_name(p + 4, len - 4, a->name, &a->name_len);
    case SM_OP_TRANSFERNAME:
      if (!in_range(len, 25, 56)) return 0;
      memcpy(a->recipient, p + 4, 20);
      return take_name(p + 24, len - 24, a->name, &a->name_len);
    case SM_OP_COMMIT:
      if (len != 36) return 0;
      memcpy(a->commitment, p + 4, 32);
      return 1;
    case SM_OP_CLAIM:
      if (!in_range(len, 37, 68)) return 0;
      memcpy(a->salt, p + 4, 32);
      return take_name(p + 36, len - 36, a->name, &a->name_len);
    case SM_OP_RENEW:
      if (len == 4) return 1; /* every name of the sender */
      // Nine bytes are the header and an anchor with an empty bitmap; lengths 5 to 8 would cut the
      // anchor short.
      if (len < 9 || len > SM_PAYLOAD_MAX) return 0;
      return take_anchor_bitmap(p, len, 4, a);
    case SM_OP_TRANSFER:
      /* An anchored transfer needs at least one bitmap byte. */
      if (len != 24 && !in_range(len, 30, SM_PAYLOAD_MAX)) return 0;
      memcpy(a->recipient, p + 4, 20);
      if (len == 24) return 1;
      return take_anchor_bitmap(p, len, 24, a);
    case SM_OP_SELL:
      if (!in_range(len, 17, 48)) return 0;
      a->price = get_le64(p + 4);
      a->window = get_le32(p + 12);
      return take_name(p + 16, len - 16, a->name, &a->name_len);
    case SM_OP_RELEASE:
      // The minimum of 10 is header 4, anchor 5 and one bitmap byte, so unlike a renew, a release
      // cannot have an empty bitmap.
      if (!in_range(len, 10, SM_PAYLOAD_MAX)) return 0;
      return take_anchor_bitmap(p, len, 4, a);
    case SM_OP_SELLTO:
      if (!in_range(len, 33, 64)) return 0;
      a->price = get_le64(p + 4);
      memcpy(a->recipient, p + 12, 20);
      return take_name(p + 32, len - 32, a->name, &a->name_len);
    case SM_OP_AS:
      if (len != 5) return 0;
      a->as_index = p[4];
      return 1;
    case SM_OP_TRADE: {
      if (len < 9) return 0;
      a->trade_in_a = p[4];
      a->trade_in_b = p[5];
      const uint8_t *names = p + 6;
      // comma == n means none found yet. For "ab,c", n is 4 and comma becomes 2, giving names of 2
      // and 4 - 2 - 1 = 1 bytes. A comma is outside the name alphabet, so the split is
      // unambiguous.
      size_t n = len - 6, comma = n;
      for (size_t i = 0; i < n; i++) {
        if (names[i] != ',') continue;
        if (comma != n) return 0; /* a second comma */
        comma = i;
      }
      if (comma == n) return 0;
      return take_name(names, comma, a->name, &a->name_len) &&
             take_name(names + comma + 1, n - comma - 1, a->name2, &a->name2_len);
    }
    default:
      return 0;
  }
}

void sm_decode_payload(const uint8_t *payload, size_t len, sm_carrier *out) {
  // Zeroing first gives fields the op does not use one fixed value, and starting as invalid lets
  // the early returns below leave a finished result.
  memset(out, 0, sizeof *out);
  out->invalid = 1;
  if (len < 4 || memcmp(payload, SM_MAGIC, 3) != 0) return;
  uint8_t op = payload[3];
  if (op < 1 || op > SM_N_OPS) return;
  out->a.op = op;
  if (decode_body(payload, len, &out->a)) {
    out->invalid = 0;
  } else {
    // decode_body may fail after filling some fields, for example a recipient followed by a bad
    // name; clearing removes those and the op.
    memset(&out->a, 0, sizeof out->a);
  }
}

static int name_len_ok(uint8_t n) { return n >= 1 && n <= SM_NAME_MAX; }

/* Writes a name field at out+off and returns the end offset, or 0. */
static size_t put_name(uint8_t *out, size_t off, const char *name, uint8_t len) {
  // Zero cannot be mistaken for an end offset, since names start at offset 4 or later.
  if (!name_len_ok(len)) return 0;
  memcpy(out + off, name, len);
  return off + len;
}

static size_t put_anchor_bitmap(uint8_t *out, size_t off, const sm_action *a, size_t max_bitmap) {
  if (a->bitmap_len < 1 || a->bitmap_len > max_bitmap) return 0;
  put_le40(out + off, a->anchor);
  memcpy(out + off + 5, a->bitmap, a->bitmap_len);
  return off + 5 + a->bitmap_len;
}

// The caller's buffer must hold the longest encoding. A return of 0 can come after bytes were
// written, so out has no meaning then.
size_t sm_encode_action(const sm_action *a, uint8_t *out) {
  if (a->op < 1 || a->op > SM_N_OPS) return 0;
  memcpy(out, SM_MAGIC, 3);
  out[3] = a->op;
  switch (a->op) {
    case SM_OP_RENEWNAME:
    case SM_OP_RESERVE:
    case SM_OP_SETTLE:
    case SM_OP_RELEASENAME:
    case SM_OP_PAY:
      return put_name(out, 4, a->name, a->name_len);
    case SM_OP_TRANSFERNAME:
      memcpy(out + 4, a->recipient, 20);
      return put_name(out, 24, a->name, a->name_len);
    case SM_OP_COMMIT:
      memcpy(out + 4, a->commitment, 32);
      return 36;
    case SM_OP_CLAIM:
      memcpy(out + 4, a->salt, 32);
      return put_name(out, 36, a->name, a->name_len);
    case SM_OP_RENEW:
      if (!a->has_anchor) return a->bitmap_len ? 0 : 4;
      // Handled here because put_anchor_bitmap refuses an empty bitmap, while a renew may have
      // one.
      if (a->bitmap_len == 0) {
        put_le40(out + 4, a->anchor);
        return 9;
      }
      return put_anchor_bitmap(out, 4, a, SM_BITMAP_MAX_RENEW);
    case SM_OP_TRANSFER:
      memcpy(out + 4, a->recipient, 20);
      if (!a->has_anchor) return 24;
      return put_anchor_bitmap(out, 24, a, SM_BITMAP_MAX_TRANSFER);
    case SM_OP_SELL:
      put_le64(out + 4, a->price);
      put_le32(out + 12, a->window);
      return put_name(out, 16, a->name, a->name_len);
    case SM_OP_RELEASE:
      return put_anchor_bitmap(out, 4, a, SM_BITMAP_MAX_RENEW);
    case SM_OP_SELLTO:
      put_le64(out + 4, a->price);
      memcpy(out + 12, a->recipient, 20);
      return put_name(out, 32, a->name, a->name_len);
    case SM_OP_AS:
      out[4] = a->as_index;
      return 5;
    case SM_OP_TRADE: {
      // Both lengths are checked up front: a 0 from the first put_name would otherwise be used as
      // an offset and put the comma over the magic.
      if (!name_len_ok(a->name_len) || !name_len_ok(a->name2_len)) return 0;
      out[4] = a->trade_in_a;
      out[5] = a->trade_in_b;
      size_t off = put_name(out, 6, a->name, a->name_len);
      out[off++] = ',';
      return put_name(out, off, a->name2, a->name2_len);
    }
  }
  return 0;
}
