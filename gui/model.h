/*
** The view model: the one record every screen, popup, dialog and the tray
** read to draw. The window's thread fills it at start, advances it every
** 60th frame (model_tick) and refreshes the pending marks of its rows on
** every drawn frame; screens never query the engines themselves. In demo
** mode it holds fixed fixtures and never touches an engine.
*/
#ifndef LUMANET_GUI_MODEL_H
#define LUMANET_GUI_MODEL_H

#include <cstdint>

#include "dns/dirscan.h"
#include "dns/dnsnet.h"
#include "tls/webproxy.h"

enum { MODEL_NAMES = 408, MODEL_LISTINGS = 408, MODEL_OFFERS = 4 };

enum { NS_OWNED = 0, NS_LISTED = 1, NS_RESERVED = 2, NS_OFFERED = 3, NS_CLAIMING = 4 };

struct model_name {
  char name[64];
  int status;
  int64_t lease_expiry;
  int64_t list_price, list_expiry;
  char offer_to[24];
  int64_t offer_price;
  int64_t expiry;
  int pending;
};

struct model_listing {
  char name[64];
  int64_t price, offer_expiry;
  int reserved_other, reserved_mine;
  int64_t reserve_expiry;
  int mine;
  int pending;
};

struct model_offer {
  char name[64];
  int64_t price, offer_expiry;
  int pending;
};

struct model_t {
  int demo;
  int64_t balance, incoming;
  char addr[64];
  int has_wallet;
  model_name names[MODEL_NAMES];
  int names_count, names_capped;
  model_listing listings[MODEL_LISTINGS];
  int listings_count;
  model_offer offers[MODEL_OFFERS];
  int offers_count;
  dnsnet_status_t dns;
  webproxy_status_t proxy;
  int64_t height, activation, rent_rate, rent_year, fee;
  int running, behind, at_tip, unreachable;
  int64_t now;
  /* The index database could not be read at the last tick: the figures
  ** are not the wallet's, so the interface says so instead of showing 0. */
  int db_unavailable;
  /* The node's state digest (first 16 hex digits), "" until known. */
  char digest[17];
  /* The never-lapse guard's newest warning (a guarded name it cannot pay
  ** to renew), when it came, and a count that moves with each one. */
  char guard_warn[192];
  int64_t guard_warn_at;
  int guard_warn_seq;
};
extern model_t M;

/* Sync state from an engine status: the three flags and the state word
** ("behind", "at tip", "peer unreachable"). */
struct model_sync {
  int behind, at_tip, unreachable;
  const char *word;
};
model_sync model_sync_state(int syncing, int last_rc_ok, int64_t passes, int64_t height, int64_t peer_height);

void model_init(int demo, int64_t now);
void model_tick(int64_t now);
void model_refresh_pending(void);
/* The fee to show and plan with: 100,000 koinu at least. */
int64_t model_fee_k(void);
void model_demo_load(int64_t now);
/* Demo mode's full wallet: 408 names, 408 listings and a directory of 512
** rows (some with hostile descriptions), for screenshots and frame times. */
void model_demo_crowd(int64_t now);
/* The crowd's directory rows: their count (0 unless the crowd is loaded in
** demo mode). */
int model_demo_dir(const dir_row **rows);
/* The ten-character sample name of the first demo row. */
extern const char MODEL_DEMO_NAME[];

#endif
