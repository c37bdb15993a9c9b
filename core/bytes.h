/*
** Hex text, the chain's compact-size integers, the bounds-checked read
** cursor and the appending byte writer every serialiser uses.
**
** A chain hash is kept in internal (wire) order and shown byte-reversed.
** The read cursor `cur` checks every read against the end of its buffer and
** keeps a sticky error flag: once a read runs past the end, it and every
** later read give 0 without moving, so parsers test the flag once per record.
*/
#ifndef LUMANET_CORE_BYTES_H
#define LUMANET_CORE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* Hash <-> display text (64 lower-case digits, byte-reversed). */
void idx_hash_to_hex(const uint8_t hash[32], char out[65]);
int idx_hex_to_hash(const char *text, uint8_t out[32]);
/* Hex text in order -> bytes. */
int idx_hex_to_bytes(const char *text, uint8_t *out, size_t cap, size_t *out_len);
/* Bytes in order -> lower-case hex; out needs 2*len+1 bytes. */
void idx_bytes_to_hex(const uint8_t *data, size_t len, char *out);

struct cur {
  const uint8_t *p;
  size_t len;
  size_t off;
  int err;
};

inline cur cur_make(const uint8_t *p, size_t len) { return cur{p, len, 0, 0}; }
inline size_t cur_left(const cur *c) { return c->err ? 0 : c->len - c->off; }

/* Each read returns 0 and sets err when fewer bytes remain than it needs. */
uint8_t cur_u8(cur *c);
uint16_t cur_u16(cur *c);
uint32_t cur_u32(cur *c);
uint64_t cur_u64(cur *c);
/* Points at the next n bytes and moves past them; NULL on a short buffer. */
const uint8_t *cur_bytes(cur *c, uint64_t n);
int cur_copy(cur *c, void *out, size_t n);
int cur_skip(cur *c, uint64_t n);
uint64_t cur_varint(cur *c);

/* Writes a compact size at buf[*pos] (1, 3 or 5 bytes; no 8-byte form). */
void put_varint(uint8_t *buf, size_t *pos, uint64_t v);

/* Little-endian stores and loads. */
inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}
inline void put_le64(uint8_t *p, uint64_t v) {
  put_le32(p, (uint32_t)v);
  put_le32(p + 4, (uint32_t)(v >> 32));
}
inline uint32_t get_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t get_le64(const uint8_t *p) {
  return (uint64_t)get_le32(p) | (uint64_t)get_le32(p + 4) << 32;
}

/*
** Appending writer over a byte vector: the one place messages, transactions
** and blocks are built. Each call grows the vector by resize and copy (GCC 12
** misreads insert() into an empty vector under -O2).
*/
typedef std::vector<uint8_t> bytevec;
void vec_bytes(bytevec *o, const void *p, size_t n);
inline void vec_u8(bytevec *o, uint8_t v) { o->push_back(v); }
void vec_zero(bytevec *o, size_t n);
void vec_le16(bytevec *o, uint16_t v);
void vec_le32(bytevec *o, uint32_t v);
void vec_le64(bytevec *o, uint64_t v);
/* Compact size, all four forms. */
void vec_cs(bytevec *o, uint64_t v);
/* A compact-size length, then the bytes. */
void vec_sized(bytevec *o, const void *p, size_t n);
/* A script data push: the shortest of direct, PUSHDATA1 and PUSHDATA2
** (PUSHDATA4 above 65535 bytes). */
void vec_push(bytevec *o, const void *p, size_t n);

#endif
