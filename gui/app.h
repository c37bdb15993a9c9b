/*
** The desktop program's shell records and codes: which screen, dialog and
** popup the user sees (UI), the program's own state (S), and the few calls
** the screens make into the shell. Everything here belongs to the window's
** thread.
*/
#ifndef LUMANET_GUI_APP_H
#define LUMANET_GUI_APP_H

#include <cstdint>

#include "gui/kit.h"
#include "gui/model.h"

enum {
  VIEW_DISCOVER = 0,
  VIEW_NAMES = 1,
  VIEW_MARKET = 2,
  VIEW_RECEIVE = 3,
  VIEW_SEND = 4,
  VIEW_DNS = 5,
  VIEW_SSL = 6,
  VIEW_PEERS = 7,
  VIEW_SETTINGS = 8,
};

enum {
  DLG_NONE = 0,
  DLG_RENEW = 1,
  DLG_BATCH_RENEW = 2,
  DLG_SELL = 3,
  DLG_OFFER = 4,
  DLG_TRANSFER = 5,
  DLG_RELEASE = 6,
  DLG_BATCH_RELEASE = 7,
  DLG_BATCH_TRANSFER = 8,
  DLG_CLAIM = 9,
  DLG_BID = 10,
  DLG_SETTLE = 11,
  DLG_BLOCKED = 12,
  DLG_PAY_OFFER = 13,
  DLG_DNS_RECORD = 14,
  DLG_CLEAR_ZONE = 15,
  DLG_SSL_SUB = 16,
  DLG_DELETE_CERT = 17,
  DLG_CONSENT = 18,
  DLG_BACKUP_NAG = 19,
  DLG_REVEAL_PHRASE = 20,
  DLG_RESTORE = 21,
  DLG_DB_LOCKED = 22,
  DLG_COUNT = 23,
};

enum { POPUP_NONE = 0, POPUP_BALANCE = 1, POPUP_NAMES_BATCH = 2 };

/* What the user sees; the screens and dialogs keep their form fields here
** too. */
struct ui_state {
  int view;
  int dialog;
  int popup;
  float popup_at[4];
  int popup_fresh;
  int last_tab;
  int consent_repair;
  int backup_nag;
  /* The claim dialog's sample input (LUMANET_OPEN "claim"). */
  char claim_name[64];
  int claim_days;
  /* Send's sample input (LUMANET_OPEN "send"). */
  char send_to[80];
  char send_amount[32];
  /* My Names: the selection (one bit a row), the expanded row (-1 for
  ** none), the filter; the rows single-name and market dialogs act on and
  ** the row the DNS and SSL screens show. */
  uint8_t name_sel[(MODEL_NAMES + 7) / 8];
  int name_open;
  char name_filter[64];
  int dlg_row, mkt_row, site_row;
  dk_scroll names_scroll, mkt_scroll, send_scroll, settings_scroll, dns_scroll, ssl_scroll, disc_scroll, peers_scroll;
  char mkt_search[64];
  char disc_search[64];
  /* Dialog inputs an action resets before opening its dialog. */
  int renew_days;
  char sell_price[24];
  int sell_window;
  char offer_to[80];
  char offer_price[24];
  char xfer_to[80];
  int rec_index; /* -1: a new record */
  int rec_type;
  char rec_host[64];
  char rec_value[256];
  char rec_ttl[12];
  char ssl_sub[64];
  char cert_host[80];
  char restore_words[256];
  /* Send's demo "sent" notice and Settings' notice (frames left). */
  int send_note;
  char set_note[96];
  int set_note_frames;
  /* A short notice over the status bar (text, frames left; orange for a
  ** warning). */
  char notice[192];
  int notice_frames;
  int notice_orange;
};
extern ui_state UI;

/* The program's own state. */
struct app_state {
  char db_path[512];
  char seeds[64];
  char coin[16];
  int demo;
  int background;
  int frames;
  int engines_up;
  int lock_fd; /* -1 while none is held */
  int tray;    /* 1 while a tray host shows our icon */
};
extern app_state S;

/* Interface units to window pixels: the display scale times 1.25. */
float app_px_scale(void);
/* 1 outside demo mode while another instance holds the database. */
int app_db_locked(void);
/* Tries the lock again and boots the engines when it is taken. */
int app_db_retry(void);
/* Ends the program with this status, stopping what runs first. */
[[noreturn]] void hook_exit(int status);
/* The tray's Quit: the next quit request ends the program through the
** regular clean-up. */
void app_really_quit(void);
/* 1 when the window is shown (or there is none). */
int platform_window_visible(void);

#endif
