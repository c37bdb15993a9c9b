/*
** RIPEMD-160, one shot, as published by its authors. The owner hash of the
** chain ("hash160") is RIPEMD-160 of the SHA-256 digest of a public key.
*/
#ifndef LUMANET_CORE_RIPEMD160_H
#define LUMANET_CORE_RIPEMD160_H

#include <cstddef>
#include <cstdint>

void ripemd160(const void *data, size_t len, uint8_t out[20]);
/* RIPEMD-160(SHA-256(data)). */
void idx_hash160(const void *data, size_t len, uint8_t out[20]);

#endif
