/*
** Bytes, hashes and names of the signed-state library: the zone operations'
** own varint (CompactSize with minimal encoding enforced, so one value has
** exactly one form and every node hashes the same bytes), little-endian
** words, the hash helpers, the name rule, and Base58Check addresses.
*/
#ifndef LUMANET_DNS_SP_WIRE_H
#define LUMANET_DNS_SP_WIRE_H

#include <cstddef>
#include <cstdint>

/* Writes a varint; returns its length (1, 3, 5 or 9). */
int sp_wvar(uint8_t *out, uint64_t value);
/* Reads a varint at *pos and advances it. 0 on a short or non-minimal form,
** and when *pos is negative or at the end. */
int sp_rvar(const uint8_t *data, long len, long *pos, uint64_t *value);

int sp_wle32(uint8_t *out, uint32_t value);
uint32_t sp_rle32(const uint8_t *p);

void sp_sha256(const void *data, size_t len, uint8_t out[32]);
void sp_sha256d(const void *data, size_t len, uint8_t out[32]);
void sp_hash160(const void *data, size_t len, uint8_t out[20]);

/* 1-32 bytes of a-z, 0-9 and '-', no '-' first or last, and not '-' at both
** the third and the fourth byte. Upper case is invalid, not folded. */
int sp_name_valid(const char *name, size_t len);

/* Base58Check with the version byte first. 1 on success. */
int sp_addr_encode(uint8_t version, const uint8_t *payload, size_t len, char *out, size_t out_size);
int sp_addr_decode(const char *text, uint8_t *version, uint8_t *payload_out, size_t payload_cap,
                   size_t *payload_len);

#endif
