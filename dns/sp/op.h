/*
** Signed zone operations: one change to a name's zone (put a row, delete a
** row, or clear the zone), anchored to a block of the chain and signed by
** the owner's key or by a delegate under a certificate.
**
**   0xA1 | kind | varint name length (1-32) | name | varint key length (0-96)
**   | key | le32 anchor height | anchor hash (32) | varint value length
**   | value | cert kind (0, 1, 2) | certificate | signer key (33) | sig (64)
**
** The operation id is SHA-256 of everything but the signature; it is what
** is signed, stored per row, digested and gossiped.
*/
#ifndef LUMANET_DNS_SP_OP_H
#define LUMANET_DNS_SP_OP_H

#include <cstddef>
#include <cstdint>

#include "dns/sp/cert.h"

enum {
  SP_OP_PUT = 1,
  SP_OP_DEL = 2,
  SP_OP_CLEAR = 3,
  SP_OP_MAGIC = 0xA1,
  SP_OP_MAX = 8192,
  SP_KEY_MAX = 96,
  SP_OP_TAIL = 97, /* signer key and signature */
};

/* A read-only view into the caller's buffer. */
struct sp_op {
  int kind;
  const uint8_t *name;
  size_t name_len;
  const uint8_t *key; /* NULL when key_len is 0 */
  size_t key_len;
  uint32_t anchor_height;
  const uint8_t *anchor_hash;
  const uint8_t *value; /* NULL when value_len is 0 */
  size_t value_len;
  int cert_kind;
  sp_cert cert;
  const uint8_t *signer; /* 33 bytes */
  const uint8_t *sig;    /* 64 bytes */
  uint8_t id[32];
  size_t len;
};

/* Returns the operation's length, or -1 (invalid name, kind or shape,
** certificate kind without bytes, too big for the buffer or 8192 bytes,
** signing failed). */
long sp_state_op_build(int kind, const char *name, const uint8_t *key, size_t key_len, const uint8_t *value,
                       size_t value_len, uint32_t anchor_height, const uint8_t anchor_hash[32],
                       const uint8_t signer_seckey[32], const uint8_t signer_pubkey[33], int cert_kind,
                       const uint8_t *cert, size_t cert_len, uint8_t *buf, size_t buf_len);
/* 1 when the bytes form one well-shaped operation; the signature is not
** verified. */
int sp_state_op_parse(const uint8_t *data, size_t len, sp_op *out);
/* Same, with the reason of the first rule that fails. */
int sp_state_op_parse_why(const uint8_t *data, size_t len, sp_op *out, const char **why);

#endif
