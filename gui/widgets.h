/*
** The small composite widgets every screen and dialog reuses: screen and
** name headers, toggles, disabled buttons, key-value rows, chips, dashed
** notice boxes; and the guards for text and addresses that come from the
** network: a peer's agent, a record's data, a site's description and a
** name from the directory are drawn only as valid, printable text, and a
** site opens only as https://NAME.luma/ for a valid NAME.
** Window's thread only.
*/
#ifndef LUMANET_GUI_WIDGETS_H
#define LUMANET_GUI_WIDGETS_H

#include <cstddef>

#include "gui/kit.h"

/* Back arrow to the last tab, the title, a rule at y + 45. */
void ui_screen_header(dk_rect r, const char *title);
/* Back arrow to My Names, NAME.luma · subtitle, an optional link on the
** right that switches to link_view. Returns the y below the header. */
float ui_name_header(dk_rect r, const char *name, const char *subtitle, const char *link, int link_view);
/* A pill switch; 1 when clicked. */
int ui_toggle(dk_rect r, int on);
/* A button that cannot be pressed. */
void ui_btn_disabled(dk_rect r, int slot, const char *label);
/* dk_btn when enabled, ui_btn_disabled otherwise; 1 on a click. */
int ui_btn_if(int enabled, dk_rect r, int slot, const char *label, int kind);
/* Key on the left, value right-aligned, slot 10. */
void ui_kv_row(float lx, float rx, float y, const char *key, const char *value, theme_rgb kc, theme_rgb vc);
/* A rounded pill with the text; returns its width. */
float ui_chip(float x, float y, const char *text);
/* A dashed box with one or two centred lines (line2 may be nullptr). */
void ui_dashed_box(dk_rect r, const char *line1, const char *line2);
/* The amount stepper; +1, -1 or 0. */
int ui_stepper(dk_rect r, const char *text, int slot, theme_rgb colour);

/* Draws outside text cleaned and cut to width, clipped to its cell so it
** never reaches outside it. */
void ui_text_cell(int slot, float x, float y, float width, theme_rgb c, const char *text);

/* The clipboard: set copies text; get copies at most max bytes of its
** first line, cut at a character boundary, without white space or control
** characters, into out (size bytes). 1 when something was copied. */
int ui_clipboard_set(const char *text);
int ui_clipboard_get(char *out, size_t size, size_t max);


/* Test marks: a screen names the places a test clicks (a field, a button)
** as it draws them; the screen log prints them in window pixels. Only the
** last MARKS_MAX distinct names are kept. */
enum { UI_MARKS_MAX = 48 };
void ui_mark(const char *name, dk_rect r);
/* The mark at i (0..UI_MARKS_MAX-1): 1 and its name and rectangle when set. */
int ui_mark_at(int i, const char **name, dk_rect *r);

/* Whole days left from now to an end time (negative as 0). */
long long ui_days_left(long long end, long long now);

#endif
