/*
** The parts of the window every screen shares: the header with the title
** and the three tabs, the balance chip, the status bar at the bottom, the
** popups, and the dialog layer on top. ui_frame draws one whole frame in
** interface units.
*/
#ifndef LUMANET_GUI_UI_H
#define LUMANET_GUI_UI_H

#include <cstddef>

#include "gui/kit.h"

void ui_frame(float w, float h);
void status_bar(float w, float h);
void ui_popup_open(int kind, dk_rect anchor);
/* The one-line sync text ("synced", "syncing…", …). */
void ui_sync_line(char *buf, size_t size);
/* A web-access change on its worker: 1 while one runs. */
int ui_install_running(void);
/* Starts the one web-access change (install when on, else removal) on its
** worker for owner; 0 when a change already runs. */
enum { WEB_BY_CONSENT = 1, WEB_BY_SETTINGS = 2 };
int ui_web_change_start(int on, int owner);
/* The running change's direction (1 install, 0 removal), -1 when none. */
int ui_web_change_running(void);
/* A finished change owner started: 1 with its direction and result (once). */
int ui_web_change_take(int owner, int *on, int *ok);
/* The tab's web-access guard: opens the consent dialog when web access is
** not wanted or wanted and broken. */
void ui_discover_guard(void);
/* The system integration's four facts, re-read when the model time is more
** than 4 seconds past the last read; drop forces a re-read. */
struct sysinstall_probe_t;
const sysinstall_probe_t *ui_web_probe(void);
void ui_web_probe_drop(void);
/* 1 when web access works: the certificate, the resolver and either the
** PAC setting or the port redirect. */
int ui_web_ok(void);
/* A short notice over the status bar for this many frames. */
void ui_notice(const char *text, int frames);
/* The same in warning orange. */
void ui_warning(const char *text, int frames);
/* The dialog's name, for placeholders and logs. */
const char *ui_dialog_name(int code);

#endif
