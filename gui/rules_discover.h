/*
** The Discover and Peers screens' rules: how the directory grid is laid
** out, what a directory row is (a live site, a registered name without a
** site, a lapsed name) and whether a click may open it, which rows a
** search keeps; how the serve loop's connections are ordered and described,
** and what the chain walk's lines say. Pure functions over the directory
** rows, the connection snapshot and the crawl progress (plain records), so
** the tests reach them without a window. Texts come from the string table.
*/
#ifndef LUMANET_GUI_RULES_DISCOVER_H
#define LUMANET_GUI_RULES_DISCOVER_H

#include <cstddef>
#include <cstdint>

#include "app/sysinstall.h"
#include "dns/dirscan.h"
#include "indexer/crawl.h"
#include "indexer/serve.h"

/* The grid: cards 84 tall, a row of cards every 96 units, 12 between. */
enum { DISC_GAP = 12, DISC_CARD_H = 84, DISC_ROW_STEP = 96, DISC_COLS_MIN = 2, DISC_COLS_MAX = 4 };

/* Columns for an available width: (width + 12) / 212, kept to 2..4. */
int disc_columns(float width);
/* One card's width when cols cards and their gaps fill the width. */
float disc_card_w(float width, int cols);

enum { DISC_SITE = 0, DISC_REGISTERED = 1, DISC_LAPSED = 2 };

/* Registered on chain at now: the chain knows the name and its lease has
** not ended. */
int disc_registered(const dir_row *r, int64_t now);
/* DISC_SITE (registered with a web address and a pin), DISC_REGISTERED
** (registered, no site) or DISC_LAPSED (the chain holds no live lease). */
int disc_kind(const dir_row *r, int64_t now);
/* 1 when a click on the card may open the site: a live site whose name
** makes a valid https://NAME.luma/ address. */
int disc_clickable(const dir_row *r, int64_t now);
/* 1 when the row stays under a search: the text (ASCII letters in any
** case) is in the name or in the description; an empty text keeps all. */
int disc_match(const dir_row *r, const char *search);

/* The directory is copied again when it was rebuilt since the last copy,
** or once more when the last copy was taken in the second of the rebuild
** (a second rebuild in that same second carries the same time). built_at 0:
** no snapshot yet. */
int disc_snapshot_due(int64_t built_at, int64_t copied_built_at, int64_t copied_at, int64_t now);

/* Web access the Discover screen may use: the web proxy runs, our
** certificate is trusted and either the PAC setting is in place or the
** resolver rule and the machine-wide part are. */
int disc_web_usable(int proxy_running, const sysinstall_probe_t *p);

/* The dashed box before a directory exists: demo, at tip, still syncing. */
const char *disc_box_text(int demo, int at_tip);
/* The text where no card shows: while searching or not. */
const char *disc_empty_text(int searching);
/* "%d site%s · directory rebuilt in %d ms". */
void disc_footer(char *out, size_t size, int sites, int64_t build_ms);

/* ---- Peers ---- */

enum { PEERS_MAX = 64 };

/* The sort group: 0 up and handshaken, 1 up and handshaking, 2 the rest. */
int peers_group(const idx_conn_info *c);
/* The peer as shown and sorted: a seat's host with its port, else the
** address text the loop recorded. */
void peers_text(const idx_conn_info *c, char *out, size_t size);
/* Sorts by group, then by peer text (byte order). */
void peers_sort(idx_conn_info *conns, int n);
/* The agent column: the announced agent (outside text: the caller cleans
** it), "(no agent yet)" for an up connection without one, else "". */
const char *peers_agent(const idx_conn_info *c);
/* "up", "handshaking…", "dialing…" or "redial in %llds". */
void peers_state(const idx_conn_info *c, char *out, size_t size);
/* "%d up · %d mesh": handshaken connections and mesh links. */
void peers_counts(const idx_conn_info *conns, int n, char *out, size_t size);

/* The chain walk's lines. running: a pass runs; requested: a walk is asked
** for (engine_crawl_busy); mesh_live: a mesh link is up. */
void walk_status(const idx_crawl_progress *p, int requested, int mesh_live, char *out, size_t size);
void walk_this_pass(const idx_crawl_progress *p, char *out, size_t size);
/* The last probed address and its agent, or "no answer" (outside text). */
void walk_last_probe(const idx_crawl_progress *p, char *out, size_t size);
/* "%s ago · %lld total"; 0 and "" before the first pass ended. */
int walk_last_pass(const idx_crawl_progress *p, int64_t now, char *out, size_t size);
/* An age in its largest whole unit: "%llds", "%lldm", "%lldh", "%lldd". */
void walk_age(int64_t seconds, char *out, size_t size);

enum { WALK_BTN_START = 0, WALK_BTN_START_OFF = 1, WALK_BTN_STOP = 2 };
/* "stop" while walking or asked for; "start walk", drawn disabled while a
** mesh link makes a walk pointless. */
int walk_button(const idx_crawl_progress *p, int requested, int mesh_live);

#endif
