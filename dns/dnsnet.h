/*
** The zone plane engine: reads its configuration ("%s/dns-%s.conf" beside
** the chain database, then the LUMANET_DNS_* variables), runs the mesh
** thread (the node's serve loop with the gossip hooks) and the resolver
** thread (the local resolver endpoints), takes publish requests through a
** small queue that the mesh thread signs and admits, and reports status.
** The zone key (zonekey_*) is a hot key on disk that signs zone operations
** under a delegation certificate signed once by the wallet's owner key.
*/
#ifndef LUMANET_DNS_DNSNET_H
#define LUMANET_DNS_DNSNET_H

#include <cstddef>
#include <cstdint>

#include "dns/zone.h"

enum { DNSNET_QUEUE = 16, DNSNET_PEERS = 8, DNSNET_DEFAULT_PORT = 15353 };

struct dnsnet_status_t {
  int mesh_running;
  int queue_len;
  char state[40];
  int peers;
  int names;
  int64_t rows;
  int resolver_running;
  int resolver_port;
  int resolver_53; /* 1 also on port 53 */
  char last_refusal[128];
  char last_publish[160];
};

/* The configuration as read (exposed for the tools and tests). */
struct dnsnet_conf {
  char peers[DNSNET_PEERS][80];
  uint16_t peer_ports[DNSNET_PEERS];
  int npeers;
  uint16_t listen;
  int dns_port;
  int system_port; /* the second endpoint for the system's resolver: 53, 0 = none */
  char test_view[512];
  int64_t test_tip;
};

int dnsnet_boot(const char *coin, const char *chain_db_path);
/* 1 when running (also when already running); 0 with the reason when the
** zone store cannot be opened or the resolver's port cannot be had (named
** with its setting: another program may hold it). */
int dnsnet_start(char *why = nullptr, size_t why_size = 0);
void dnsnet_stop(void);
/* Only raises the stop flag: both threads begin to wind down while the
** caller stops other engines; dnsnet_stop then joins them. */
void dnsnet_stop_request(void);
const char *dnsnet_store_path(void);
const char *dnsnet_chain_path(void);
const char *dnsnet_conf_path(void);
int dnsnet_test_view(void);
void dnsnet_conf_get(dnsnet_conf *out);
/* Replaces the direct peers with a "host:port,..." list; 0 when one is malformed. */
int dnsnet_set_peers(const char *list);
void dnsnet_status(dnsnet_status_t *out);
int dnsnet_publish(const char *name, const zone_rec *rec);
int dnsnet_publish_clear(const char *name);
/* Publishes queued so far, and publishes the mesh thread has finished: a
** caller waits for done to reach the count read after its own publish. */
int64_t dnsnet_publish_queued(void);
int64_t dnsnet_publish_done(void);
int dnsnet_publish_tlsa(const char *host, const uint8_t spki_sha256[32]);
int dnsnet_unpublish_tlsa(const char *host);
int dnsnet_zone(const char *name, zone_set *out);
int64_t dnsnet_zone_bytes(const char *name);
/* The name's zone digest (what the mesh compares): 1, or 0 when the store
** cannot be opened. */
int dnsnet_zone_digest(const char *name, uint8_t out32[32]);

/* Reads a configuration text into conf (defaults kept for absent keys). */
void dnsnet_conf_parse(const char *text, dnsnet_conf *conf);

int zonekey_boot(const char *coin, const char *chain_db_path);
int zonekey_loaded(void);
int zonekey_pubkey(uint8_t out33[33]);
/* The zone key's secret, for signing inside this process; 1, or 0 when none
** is loaded. */
int zonekey_secret(uint8_t out32[32]);
/* The zone key's file ("" before zonekey_boot). */
const char *zonekey_path(void);
int zonekey_cert(const char *name, int64_t tip, uint8_t *out, size_t out_size);
/* Forgets the cached certificates (a restored wallet brings a new owner key). */
void zonekey_forget(void);

#endif
