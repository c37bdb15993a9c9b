/*
** Hex conversions, the bounds-checked read cursor and the byte writer.
*/
#include "core/bytes.h"

#include <cstring>

// Turns bytes into hex and back, reads little-endian fields through a cursor and appends them to a
// growing vector. All cursor reads go through cur_take, which alone moves the offset and sets the
// error flag, and the multi-byte appends end in vec_bytes.
static const char HEX_DIGITS[] = "0123456789abcdef";

static int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void idx_hash_to_hex(const uint8_t hash[32], char out[65]) {
  for (int i = 0; i < 32; i++) {
    uint8_t b = hash[31 - i];
    out[2 * i] = HEX_DIGITS[b >> 4];
    out[2 * i + 1] = HEX_DIGITS[b & 15];
  }
  out[64] = 0;
}

// Needs exactly 64 digits, of either case. The result is gathered in a temporary, so a bad digit
// leaves out untouched.
int idx_hex_to_hash(const char *text, uint8_t out[32]) {
  if (!text || strlen(text) != 64) return 0;
  uint8_t tmp[32];
  for (int i = 0; i < 32; i++) {
    int hi = hex_val(text[2 * i]), lo = hex_val(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    tmp[31 - i] = (uint8_t)(hi << 4 | lo);
  }
  memcpy(out, tmp, 32);
  return 1;
}

// Empty text succeeds with length 0. On a bad digit, out may already hold the bytes before it, but
// out_len is not set.
int idx_hex_to_bytes(const char *text, uint8_t *out, size_t cap, size_t *out_len) {
  size_t n = strlen(text);
  if (n % 2 || cap < n / 2) return 0;
  for (size_t i = 0; i < n / 2; i++) {
    int hi = hex_val(text[2 * i]), lo = hex_val(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[i] = (uint8_t)(hi << 4 | lo);
  }
  *out_len = n / 2;
  return 1;
}

void idx_bytes_to_hex(const uint8_t *data, size_t len, char *out) {
  for (size_t i = 0; i < len; i++) {
    out[2 * i] = HEX_DIGITS[data[i] >> 4];
    out[2 * i + 1] = HEX_DIGITS[data[i] & 15];
  }
  out[2 * len] = 0;
}

/* Reserves n bytes or fails the cursor for good. */
static const uint8_t *cur_take(cur *c, uint64_t n) {
  // Comparing n with what is left, not off + n with len, avoids wraparound when a hostile or
  // damaged length is close to the 64-bit maximum. It relies on off never exceeding len.
  if (c->err || n > c->len - c->off) {
    c->err = 1;
    return nullptr;
  }
  const uint8_t *p = c->p + c->off;
  c->off += (size_t)n;
  return p;
}

uint8_t cur_u8(cur *c) {
  const uint8_t *p = cur_take(c, 1);
  return p ? p[0] : 0;
}

uint16_t cur_u16(cur *c) {
  const uint8_t *p = cur_take(c, 2);
  return p ? (uint16_t)(p[0] | p[1] << 8) : 0;
}

uint32_t cur_u32(cur *c) {
  const uint8_t *p = cur_take(c, 4);
  return p ? get_le32(p) : 0;
}

uint64_t cur_u64(cur *c) {
  const uint8_t *p = cur_take(c, 8);
  return p ? get_le64(p) : 0;
}

const uint8_t *cur_bytes(cur *c, uint64_t n) { return cur_take(c, n); }

int cur_copy(cur *c, void *out, size_t n) {
  const uint8_t *p = cur_take(c, n);
  if (!p) return 0;
  memcpy(out, p, n);
  return 1;
}

int cur_skip(cur *c, uint64_t n) { return cur_take(c, n) != nullptr; }

// A result of 0 can be a real value or a short buffer, so callers need the error flag to tell them
// apart. Longer forms than necessary are accepted: bytes fd 05 00 read as 5.
uint64_t cur_varint(cur *c) {
  uint8_t first = cur_u8(c);
  if (first < 0xfd) return first;
  if (first == 0xfd) return cur_u16(c);
  if (first == 0xfe) return cur_u32(c);
  return cur_u64(c);
}

// The caller provides the room and keeps v within 32 bits. For example, 300 is written as fd 2c
// 01.
void put_varint(uint8_t *buf, size_t *pos, uint64_t v) {
  uint8_t *p = buf + *pos;
  if (v < 0xfd) {
    p[0] = (uint8_t)v;
    *pos += 1;
  } else if (v <= 0xffff) {
    p[0] = 0xfd;
    p[1] = (uint8_t)v;
    p[2] = (uint8_t)(v >> 8);
    *pos += 3;
  } else {
    p[0] = 0xfe;
    put_le32(p + 1, (uint32_t)v);
    *pos += 5;
  }
}

// The early return allows a null p with n = 0. Otherwise p must not point into the same vector,
// because resize may move its storage before the copy.
void vec_bytes(bytevec *o, const void *p, size_t n) {
  if (!n) return;
  size_t at = o->size();
  o->resize(at + n);
  memcpy(o->data() + at, p, n);
}

void vec_zero(bytevec *o, size_t n) { o->resize(o->size() + n, 0); }

void vec_le16(bytevec *o, uint16_t v) {
  uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
  vec_bytes(o, b, 2);
}

void vec_le32(bytevec *o, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  vec_bytes(o, b, 4);
}

void vec_le64(bytevec *o, uint64_t v) {
  uint8_t b[8];
  put_le64(b, v);
  vec_bytes(o, b, 8);
}

void vec_cs(bytevec *o, uint64_t v) {
  // put_varint has no form for values above 32 bits, so these are written here with their own
  // prefix; the rest fit in its 5 bytes.
  if (v > 0xffffffffULL) {
    vec_u8(o, 0xff);
    vec_le64(o, v);
    return;
  }
  uint8_t b[5];
  size_t n = 0;
  put_varint(b, &n, v);
  vec_bytes(o, b, n);
}

void vec_sized(bytevec *o, const void *p, size_t n) {
  vec_cs(o, n);
  vec_bytes(o, p, n);
}

void vec_push(bytevec *o, const void *p, size_t n) {
  // Lengths up to 75 serve as their own opcode, since 76 (0x4c) already means PUSHDATA1. So 75
  // bytes get the prefix 4b, 80 bytes get 4c 50, and an empty push is a single zero byte.
  if (n <= 75) {
    vec_u8(o, (uint8_t)n);
  } else if (n <= 255) {
    vec_u8(o, 0x4c);
    vec_u8(o, (uint8_t)n);
  } else if (n <= 0xffff) {
    vec_u8(o, 0x4d);
    vec_le16(o, (uint16_t)n);
  } else {
    vec_u8(o, 0x4e);
    vec_le32(o, (uint32_t)n);
  }
  vec_bytes(o, p, n);
}
