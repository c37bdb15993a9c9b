/*
** The name directory: a background scanner that turns the zone store into
** the list of sites the interface shows (names with records, their web
** address and pin, the text they advertise, their lease), published as a
** snapshot under one mutex so the interface never reads the databases.
** It lists only what the resolver would answer: a name the chain does not
** own, whose lease has lapsed (by the chain's time or the wall clock), or
** whose held rows are a former owner's is left out.
*/
#ifndef LUMANET_DNS_DIRSCAN_H
#define LUMANET_DNS_DIRSCAN_H

#include <cstdint>

enum { DIRSCAN_ROWS = 512, DIRSCAN_PASS_MS = 100, DIRSCAN_REBUILD_PASSES = 100 };

struct dir_row {
  char name[40];
  int lease_known;
  int64_t lease_expiry;
  int has_web;
  char address[16];
  int has_pin;
  int records;
  char site[112];
};

/* The chain's coin code (default "lum"): on "regtest" a lease is held to
** the chain's own clock only (see dns_chain_wall_clock). Before start. */
void dirscan_set_coin(const char *coin);
/* 1 when the scanner runs (also when already running), 0 when its thread
** cannot start. */
int dirscan_start(const char *store_path, const char *chain_path);
void dirscan_stop(void);
void dirscan_kick(void);
/* Rows copied (at most max_rows); either time output may be NULL. */
int dirscan_snapshot(dir_row *rows_out, int max_rows, int64_t *built_at, int64_t *build_ms);

#endif
