/*
** Base58Check: a version byte, a payload of at most 59 bytes and a 4-byte
** double-SHA-256 checksum, written in the Bitcoin alphabet. Addresses and
** wallet exports use it.
*/
#ifndef LUMANET_CORE_BASE58_H
#define LUMANET_CORE_BASE58_H

#include <cstddef>
#include <cstdint>

int idx_b58check_encode(uint8_t version, const uint8_t *payload, size_t payload_len,
                        char *out, size_t out_cap);
int idx_b58check_decode(const char *text, uint8_t *version, uint8_t *payload,
                        size_t payload_cap, size_t *payload_len);

#endif
