/*
** The drawing kit: everything the screens draw goes through these dk_
** functions, in interface units (one unit is the display scale x 1.25
** pixels). They append triangles and glyph quads to the frame's canvas,
** under a stack of clip rectangles, and test the mouse against what they
** draw; one flush per frame hands the canvas to the renderer.
**
** Hit tests answer 0 while input is locked (a dialog is up) or while the
** mouse is outside the current clip. Window's thread only.
*/
#ifndef LUMANET_GUI_KIT_H
#define LUMANET_GUI_KIT_H

#include <cstdint>

#include "gui/textguard.h"
#include "gui/theme.h"

struct SDL_Renderer;

struct dk_rect {
  float x, y, w, h;
};

enum { DK_KEYS_MAX = 32, DK_TEXT_MAX = 128 };

/* A key press this frame: an SDL keycode and its modifiers (KMOD_*). */
struct dk_key {
  int32_t code;
  uint16_t mods;
};

/* What the user did this frame, in interface units. */
struct dk_input {
  float mx, my;
  int pressed;  /* the left button went down this frame */
  int down;     /* the left button is held */
  int clicks;   /* 2 for a double click */
  float wheel;  /* wheel steps this frame, positive away from the user */
  dk_key keys[DK_KEYS_MAX]; /* key presses, in order */
  int nkeys;
  char text[DK_TEXT_MAX];   /* UTF-8 typed this frame */
  char editing[DK_TEXT_MAX]; /* an input method's composition in progress */
};

/* One scrollable area's state, kept by its screen. */
struct dk_scroll {
  float off;
  int pinned;
  float content_h;
  int dragging;
  float grab;
};

enum { DK_CURSOR_ARROW = 0, DK_CURSOR_HAND = 1, DK_CURSOR_TEXT = 2 };

/* The frame: input for it, the canvas reset, clip depth 0, input unlocked,
** the arrow cursor. */
void dk_frame_begin(const dk_input *in);
/* Draws the canvas with the renderer (scissor per clip) and empties it. */
void dk_flush(SDL_Renderer *r);
/* The cursor the frame asked for. */
int dk_cursor(void);
void dk_lock_input(int on);
int dk_input_locked(void);
const dk_input *dk_in(void);
/* Takes the wheel so no outer area scrolls with it too. */
void dk_wheel_take(void);

void dk_clip_push(dk_rect r);
void dk_clip_pop(void);
dk_rect dk_clip(void);

int dk_inside(dk_rect r, float x, float y);
int dk_hot(dk_rect r);
int dk_click(dk_rect r);
int dk_down(dk_rect r);
void dk_set_cursor(int cursor);

/* Text: UTF-8; a byte that does not start a valid character draws the
** replacement glyph and advances one byte. */
float dk_w(int slot, const char *text);
float dk_w_sp(int slot, const char *text, float spacing);
void dk_text(int slot, float x, float y, theme_rgb c, const char *text);
void dk_text_r(int slot, float x, float y, theme_rgb c, const char *text);
void dk_text_c(int slot, dk_rect r, theme_rgb c, const char *text);
float dk_text_sp(int slot, float x, float y, theme_rgb c, const char *text, float spacing);
/* Cuts a text in place to fit a width as "%.*s…", never inside a
** character and never below five bytes of text; the result is never longer
** than the text was. */
void dk_cut_to_width(char *text, int slot, float width);
/* Word-wraps text into width; draw 0 only measures. Returns the y below the
** last line. */
float dk_wrap(int draw, int slot, float x, float y, float width, theme_rgb c, const char *text, float line_factor);

void dk_fill(dk_rect r, float radius, theme_rgb c);
void dk_line_rect(dk_rect r, float radius, theme_rgb c);
void dk_card(dk_rect r, float radius, theme_rgb fill, theme_rgb border);
void dk_hline(float x0, float x1, float y, theme_rgb c);
void dk_hline_dashed(float x0, float x1, float y, theme_rgb c);
void dk_rect_dashed(dk_rect r, theme_rgb c);
void dk_dot(float cx, float cy, float d, theme_rgb c);
void dk_ring(float cx, float cy, float d, theme_rgb c);
void dk_progress(dk_rect r, float fraction, theme_rgb track, theme_rgb fill);
void dk_icon_copy(float x, float y, float size, theme_rgb c);
void dk_identicon(float x, float y, float cell, float gap, const char *text, int muted);
/* The identicon's pattern and colour index for a text (pattern 9 bits). */
void dk_identicon_of(const char *text, int *pattern, int *colour);

enum { BTN_GREEN = 0, BTN_LIME = 1, BTN_ORANGE = 2, BTN_OUTLINE = 4, BTN_LINK = 5, BTN_GHOST = 6 };
int dk_btn_col(dk_rect r, int slot, const char *label, int kind, theme_rgb text);
int dk_btn(dk_rect r, int slot, const char *label, int kind);
float dk_badge_w(const char *text);
float dk_badge(float x, float y, const char *text, int kind);
float dk_count_pill(float right, float cy, int count);
int dk_scrim(dk_rect r);
void dk_scroll_begin(dk_scroll *s, dk_rect r);
void dk_scroll_end(dk_scroll *s, dk_rect r, float content_h, int follow);

/* Images (site icons, codes): RGBA pixels (w x h x 4) into image id, made a
** texture at the next flush; nearest: whole pixels, no smoothing. 1 when
** taken (0 for a bad id or size). */
enum { DK_IMAGES = 160 };
int dk_image_put(int id, int w, int h, const uint8_t *rgba, int nearest);
void dk_image_drop(int id);
/* Draws image id stretched over r; nothing for an empty id. */
void dk_image(int id, dk_rect r);
/* Frees every image's texture (before the renderer goes). */
void dk_images_free(void);
/* Colour helpers. */
theme_rgb dk_rgb(int r, int g, int b);
theme_rgb dk_alpha(theme_rgb c, int a);
theme_rgb dk_scale(theme_rgb c, float k);


#endif
