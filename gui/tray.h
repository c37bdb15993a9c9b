/*
** The tray icon of the desktop program on Linux: a StatusNotifierItem with
** its menu (com.canonical.dbusmenu) on the session bus, registered with the
** session's StatusNotifierWatcher. The tooltip reads "Lumanet — " and the
** chain's status line; the menu is "Open Lumanet", the five status lines
** greyed, and "Quit Lumanet". A left click (Activate) shows the window.
**
** The bus is served on a thread of the tray's own; the hooks run there, so
** they only raise flags or post events for the window's thread.
*/
#ifndef LUMANET_GUI_TRAY_H
#define LUMANET_GUI_TRAY_H

enum { TRAY_LINES = 5, TRAY_LINE_MAX = 64 };

/* What the tray asks of the program. */
struct tray_hooks {
  void *ctx;
  void (*show)(void *ctx); /* Activate, or the menu's "Open Lumanet" */
  void (*quit)(void *ctx); /* the menu's "Quit Lumanet" */
};

/* Connects to the session bus, exports the item and its menu and registers
** it with the watcher. 1 when a watcher took the item; 0 (nothing left
** running) when there is no session bus or no watcher. Once per process. */
int tray_start(const tray_hooks *hooks);
/* 1 while the item is registered with a watcher. */
int tray_installed(void);
/* New status lines (TRAY_LINES texts, each cut to TRAY_LINE_MAX - 1
** bytes at a character boundary): the tooltip and the menu follow, and the
** host is told through the items' change signals. Any thread. */
void tray_set_lines(const char *const lines[TRAY_LINES]);
/* Unregisters and stops the tray's thread; safe when it never started. */
void tray_stop(void);

#endif
