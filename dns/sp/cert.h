/*
** Delegation certificates: the owner of a name (a single key, kind 1, or a
** multisig script, kind 2) lets a hot key sign zone operations for that name
** up to a block height. The kind is not stored in the certificate; the
** operation that carries it says which, or the reader of a stand-alone file
** knows.
**
**   version 0x01 | varint name length (1-32) | name
**   kind 1: owner public key (33) | kind 2: varint script length (3-520) | script
**   delegate public key (33) | varint scope | le32 not-after
**   kind 1: signature (64)     | kind 2: varint count (1-16) | signatures (64 each)
**
** The certificate digest is SHA-256 of everything before the signatures.
*/
#ifndef LUMANET_DNS_SP_CERT_H
#define LUMANET_DNS_SP_CERT_H

#include <cstddef>
#include <cstdint>

enum {
  SP_CERT_OWNER_KEY = 1,    /* kind 1: one owner key */
  SP_CERT_MULTISIG = 2,     /* kind 2: a multisig redeem script */
  SP_SCOPE_DNS = 0x20,      /* the delegate may sign zone records */
  SP_CERT_MAX_SIGS = 16,
  SP_CERT_SCRIPT_MIN = 3,
  SP_CERT_SCRIPT_MAX = 520,
};

/* A read-only view into the caller's buffer. */
struct sp_cert {
  int kind;
  const uint8_t *name;
  size_t name_len;
  const uint8_t *owner_pubkey; /* kind 1 */
  const uint8_t *script;       /* kind 2 */
  size_t script_len;
  const uint8_t *delegate;     /* 33 bytes */
  uint64_t scope;
  uint32_t not_after;          /* valid for anchor heights strictly below */
  uint8_t digest[32];
  const uint8_t *sigs;         /* 64 bytes each */
  size_t sig_count;
  size_t end;                  /* bytes the certificate took */
};

/* Builds a kind-1 certificate; returns its length or -1. */
long sp_cert_build_p2pkh(const char *name, size_t name_len, const uint8_t owner_seckey[32],
                         const uint8_t delegate_pubkey[33], uint64_t scope, uint32_t not_after, uint8_t *buf,
                         size_t buf_len);
/* 1 when data begins with a certificate of that kind; trailing bytes are
** the caller's (out->end says where it stopped). */
int sp_cert_parse(int kind, const uint8_t *data, size_t len, sp_cert *out);
/* 1 when the certificate lets signer_pubkey33 sign for the name at that
** anchor height under the chain's owner owner20. */
int sp_cert_verify(const sp_cert *cert, const char *name, size_t name_len, const uint8_t signer_pubkey33[33],
                   uint32_t anchor_height, const uint8_t owner20[20]);
/* Same checks, with the reason of the first that fails ("ok" on success). */
int sp_cert_check(const sp_cert *cert, const char *name, size_t name_len, const uint8_t signer_pubkey33[33],
                  uint32_t anchor_height, const uint8_t owner20[20], const char **why);
/* The checks of sp_cert_check that need no signature verification (name,
** delegate, expiry, owner hash, multisig shape), in the same order and with
** the same reasons: what a receiver can refuse before spending an ECDSA
** check on input from a peer. */
int sp_cert_authority(const sp_cert *cert, const char *name, size_t name_len, const uint8_t signer_pubkey33[33],
                      uint32_t anchor_height, const uint8_t owner20[20], const char **why);

/* Standard m-of-n multisig script of 33-byte keys: 1 with m and n. */
int sp_multisig_shape(const uint8_t *script, size_t len, int *m, int *n);

#endif
