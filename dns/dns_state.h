/*
** Zone state: DNS records on top of the zone store. Each record type at each
** label of a name is one row, keyed by the label (lower-case) and the type
** (2 bytes big-endian), whose value is the TTL (varint) and the RDATA.
** Publishing, deleting and wiping become signed operations admitted into the
** local store first; reading a zone walks the put rows, and serves them only
** while the chain's owner of the name is the owner they were admitted under.
*/
#ifndef LUMANET_DNS_DNS_STATE_H
#define LUMANET_DNS_DNS_STATE_H

#include <cstddef>
#include <cstdint>

#include "dns/sp/state.h"
#include "dns/zone.h"

enum { DNS_KEY_MAX = 65, DNS_VALUE_MAX = 520, DNS_REC_MAGIC_LEN = 4, DNS_CARRIER_MAX = 80 };

/* The zone store. Records this node publishes, and records it serves, must
** meet the record rule: a key of a valid (lower-case) label and a
** publishable type, a put's value a TTL and RDATA that meet the type's
** rule. Admission does not apply it: rows from peers that fail it are held
** and gossiped like any other (the zone digest counts them) but never
** answered. Publishing refuses them with "bad record: ..." (result 0). */
sp_state *dns_state_open(const char *path);
/* The record rule for a put or del row; 0 with "bad record: ..." in err. */
int dns_record_ok(int kind, const uint8_t *key, size_t key_len, const uint8_t *value, size_t value_len, char *err,
                  size_t err_size);

int dns_key_pack(const char *label, uint16_t type, uint8_t *buf, size_t buf_len);
int dns_key_unpack(const uint8_t *key, size_t key_len, char label_out[64], uint16_t *type);
int dns_payload_pack(uint32_t ttl, const uint8_t *rdata, int rdata_len, uint8_t *buf, size_t buf_len);
int dns_payload_unpack(const uint8_t *value, size_t len, uint32_t *ttl, const uint8_t **rdata, size_t *rdata_len);

/* The compact on-chain form of one record: FF 4C 4D D8 | varint label length
** | label | varint type | varint TTL | rdata. Length or -1. */
int dns_rec_encode(const zone_rec *rec, uint8_t *buf, size_t buf_len);
int dns_rec_decode(const uint8_t *data, size_t len, zone_rec *out);
/* 1 when that form takes at most 80 bytes. */
int dns_rec_escape_hatchable(const zone_rec *rec);

/* 1 admitted; -1 already held; -2 anchored above the tip; 0 refused by the
** store; -3 a local failure ("label too long", "rdata too long",
** "no usable anchor (chain not synced?)", "op build failed"). */
int dns_state_put(sp_state *st, const sp_oracle *o, const char *name, const zone_rec *rec,
                  const uint8_t seckey[32], const uint8_t pubkey[33], int cert_kind, const uint8_t *cert,
                  size_t cert_len, char *err, size_t err_size);
int dns_state_del(sp_state *st, const sp_oracle *o, const char *name, const char *label, uint16_t type,
                  const uint8_t seckey[32], const uint8_t pubkey[33], int cert_kind, const uint8_t *cert,
                  size_t cert_len, char *err, size_t err_size);
int dns_state_clear(sp_state *st, const sp_oracle *o, const char *name, const uint8_t seckey[32],
                    const uint8_t pubkey[33], int cert_kind, const uint8_t *cert, size_t cert_len, char *err,
                    size_t err_size);

/* 1 when the chain's owner of the name now is the owner its rows were
** admitted under: only then do its records answer. */
int dns_state_serving(sp_state *st, const sp_oracle *o, const char *name);
/* The name's records (put rows, key order, at most 512); 0 when the name is
** invalid or its rows are not served (see dns_state_serving). A NULL oracle
** reads what is stored without asking the chain (inspection only). */
int dns_state_zone(sp_state *st, const sp_oracle *o, const char *name, zone_set *out);
/* One record set by label and type; 1 found and served. */
int dns_state_lookup(sp_state *st, const sp_oracle *o, const char *name, const char *label, uint16_t type,
                     zone_rec *out);
/* SHA-256 of le32 floor | clear id (or 32 zeros) | the ids of at most 512
** rows, tombstones included, in key order. */
void dns_state_digest(sp_state *st, const char *name, uint8_t out32[32]);
/* Forgets names the chain no longer reports as owned, wipes names whose
** owner changed and trims names below their tenure floor. Returns how many
** names it dropped, wiped or trimmed; cb(user, name) (optional) for each. */
int dns_state_sweep(sp_state *st, const sp_oracle *o, sp_name_cb cb = nullptr, void *user = nullptr);

/* What the caller last saw of the chain (zero it to begin). */
struct dns_follow {
  int primed;
  int64_t tip;
  uint8_t hash[32];
};
/* Keeps the store on the chain: when the chain's tip changed since the
** last call, compares the blocks the store last noted; after a
** reorganisation the rows and clears anchored on blocks it took leave the
** store (only those at or above the fork are looked at), and the sweep sets
** every name's floor to what the chain gives now. cb(user, name) for each
** name that changed. Cheap while the tip stands (two oracle questions).
** Returns the number of such names. */
int dns_state_follow(sp_state *st, const sp_oracle *o, dns_follow *f, sp_name_cb cb, void *user);

#endif
