/*
** Shared widgets and the guards for outside text, clipboard and site
** addresses (see widgets.h).
*/
#include "gui/widgets.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gui/app.h"


void ui_screen_header(dk_rect r, const char *title) {
  // The hit box is larger than the glyph, so the arrow is easy to hit; hover and click both test
  // this same box.
  dk_rect hit = {r.x + 8, r.y + 6, 30, 34};
  int hot = dk_hot(hit);
  dk_text(7, r.x + 16, r.y + 12, hot ? C_MUTED : C_FAINT, "\xe2\x80\xb9");
  if (hot) dk_set_cursor(DK_CURSOR_HAND);
  // The comma joins both assignments under the one if, so an open popup closes together with the
  // change of screen.
  if (dk_click(hit)) UI.view = UI.last_tab, UI.popup = POPUP_NONE;
  dk_text(0, r.x + 40, r.y + 9, C_TEXT, title);
  dk_hline(r.x, r.x + r.w, r.y + 45, C_LINE);
}

float ui_name_header(dk_rect r, const char *name, const char *subtitle, const char *link, int link_view) {
  dk_rect hit = {r.x + 8, r.y + 5, 30, 36};
  int hot = dk_hot(hit);
  dk_text(7, r.x + 16, r.y + 12, hot ? C_MUTED : C_FAINT, "\xe2\x80\xb9");
  if (hot) dk_set_cursor(DK_CURSOR_HAND);
  if (dk_click(hit)) UI.view = VIEW_NAMES, UI.popup = POPUP_NONE;
  float x = r.x + 40;
  dk_text(0, x, r.y + 8, C_TEXT, name);
  x += dk_w(0, name);
  // Adding the difference of the two line heights lines up the bottoms of the smaller text and the
  // larger name; the subtitle and the link are placed the same way.
  dk_text(7, x, r.y + 8 + theme_lineh(0) - theme_lineh(7), C_GREEN, ".luma");
  x += dk_w(7, ".luma") + 8;
  char sub[96];
  snprintf(sub, sizeof sub, "\xc2\xb7 %s", subtitle);
  dk_text(3, x, r.y + 8 + theme_lineh(0) - theme_lineh(3), C_FAINT, sub);
  // The link is optional: null or an empty string draws nothing and leaves no clickable area.
  if (link && *link) {
    float lw = dk_w(3, link), right = r.x + r.w - 16;
    dk_rect lr = {right - lw - 4, r.y + 8, lw + 8, theme_lineh(0)};
    int lh = dk_hot(lr);
    dk_text_r(3, right, r.y + 8 + theme_lineh(0) - theme_lineh(3), lh ? C_TEXT : C_MUTED, link);
    if (lh) dk_set_cursor(DK_CURSOR_HAND);
    if (dk_click(lr)) UI.view = link_view;
  }
  dk_hline(r.x, r.x + r.w, r.y + 46, C_RULE);
  // One unit below the rule at y + 46, so content placed here does not cover it.
  return r.y + 47;
}

// Only draws the given state and reports the click; the caller must flip its own value. The knob
// keeps a margin of 3 on each side: a height of 22 gives a knob of 16.
int ui_toggle(dk_rect r, int on) {
  float knob = r.h - 6;
  if (on) {
    dk_fill(r, r.h / 2, C_GREEN);
    dk_fill({r.x + r.w - 3 - knob, r.y + 3, knob, knob}, knob / 2, C_BG);
  } else {
    dk_card(r, r.h / 2, C_RAISED, C_LINE);
    dk_fill({r.x + 3, r.y + 3, knob, knob}, knob / 2, C_MUTED);
  }
  if (dk_hot(r)) dk_set_cursor(DK_CURSOR_HAND);
  return dk_click(r);
}

void ui_btn_disabled(dk_rect r, int slot, const char *label) {
  // The corner radius follows the height in steps: 40 and up gives 10, 34 gives 8, 24 gives 6.
  float rad = r.h >= 40 ? 10 : r.h >= 30 ? 8 : 6;
  dk_card(r, rad, C_BG, C_RULE);
  dk_text_c(slot, r, dk_rgb(81, 87, 66), label);
}

int ui_btn_if(int enabled, dk_rect r, int slot, const char *label, int kind) {
  if (enabled) return dk_btn(r, slot, label, kind);
  ui_btn_disabled(r, slot, label);
  return 0;
}

void ui_kv_row(float lx, float rx, float y, const char *key, const char *value, theme_rgb kc, theme_rgb vc) {
  dk_text(10, lx, y, kc, key);
  dk_text_r(10, rx, y, vc, value);
}

float ui_chip(float x, float y, const char *text) {
  // 11 units of padding on each side, equal to the corner radius, keep the text clear of the round
  // ends.
  float w = dk_w(10, text) + 22;
  dk_rect r = {x, y, w, 22};
  dk_card(r, 11, C_RAISED, C_LINE);
  dk_text_c(10, r, C_TEXT, text);
  return w;
}

void ui_dashed_box(dk_rect r, const char *line1, const char *line2) {
  dk_rect_dashed(r, C_LINE);
  if (!line2) {
    dk_text_c(1, r, C_MUTED, line1);
    return;
  }
  // Centres both lines and the gap of 6 as one block: with a box height of 80 and line heights of
  // 18 and 14, the text starts 21 below the top.
  float h1 = theme_lineh(1), h2 = theme_lineh(4), top = r.y + (r.h - h1 - 6 - h2) / 2;
  dk_text_c(1, {r.x, top, r.w, h1}, C_MUTED, line1);
  dk_text_c(4, {r.x, top + h1 + 6, r.w, h2}, C_FAINT, line2);
}

int ui_stepper(dk_rect r, const char *text, int slot, theme_rgb colour) {
  dk_card(r, 8, C_BG, C_GREEN);
  dk_text(9, r.x + 12, r.y + (r.h - theme_lineh(9)) / 2, C_FAINT, "\xc2\xa4");
  dk_text(slot, r.x + 34, r.y + (r.h - theme_lineh(slot)) / 2, colour, text);
  // The arrows share a column 22 wide, 4 in from the right edge, split at half height so that each
  // has its own click area.
  dk_rect up = {r.x + r.w - 26, r.y, 22, r.h / 2}, down = {up.x, r.y + r.h / 2, 22, r.h / 2};
  int hu = dk_hot(up), hd = dk_hot(down);
  dk_text_c(11, up, hu ? C_TEXT : C_FAINT, "\xe2\x96\xb4");
  dk_text_c(11, down, hd ? C_TEXT : C_FAINT, "\xe2\x96\xbe");
  if (hu || hd) dk_set_cursor(DK_CURSOR_HAND);
  // Gives only the direction; the caller changes the amount and keeps it in range.
  return dk_click(up) ? 1 : dk_click(down) ? -1 : 0;
}

void ui_text_cell(int slot, float x, float y, float width, theme_rgb c, const char *text) {
  char buf[1024];
  // Cleaning comes before cutting, so the width is measured on the text that is really drawn.
  text_clean(buf, sizeof buf, text);
  dk_cut_to_width(buf, slot, width);
  // The clip reaches 2 above and 4 below the line, and a negative width becomes an empty clip.
  // Each push needs its pop, or later drawing stays clipped.
  dk_clip_push({x, y - 2, std::max(0.f, width), theme_lineh(slot) + 6});
  dk_text(slot, x, y, c, buf);
  dk_clip_pop();
}

int ui_clipboard_set(const char *text) { return SDL_SetClipboardText(text ? text : "") == 0; }

int ui_clipboard_get(char *out, size_t size, size_t max) {
  if (!size) return 0;
  // Terminated before the early returns, so a caller that gets 0 still holds a valid empty string.
  out[0] = 0;
  if (!SDL_HasClipboardText()) return 0;
  char *clip = SDL_GetClipboardText();
  if (!clip) return 0;
  size_t n = text_clean_paste(out, size, clip, max);
  // SDL allocated this copy, so it must go back through SDL_free.
  SDL_free(clip);
  return n > 0;
}

// Division drops the part day: 90000 seconds left gives 1, 86399 gives 0.
long long ui_days_left(long long end, long long now) { return end > now ? (end - now) / 86400 : 0; }

namespace {
struct mark {
  // Only the pointer is kept, so the string must outlive the table; null marks a free slot.
  const char *name;
  dk_rect r;
};
mark g_marks[UI_MARKS_MAX];
}  // namespace

void ui_mark(const char *name, dk_rect r) {
  int free_at = -1;
  for (int i = 0; i < UI_MARKS_MAX; i++) {
    if (g_marks[i].name && !strcmp(g_marks[i].name, name)) {
      g_marks[i].r = r;
      return;
    }
    // The first free slot is only remembered here, since the name may still turn up further on and
    // must not be entered twice.
    if (!g_marks[i].name && free_at < 0) free_at = i;
  }
  if (free_at >= 0) g_marks[free_at] = mark{name, r};
}

int ui_mark_at(int i, const char **name, dk_rect *r) {
  // When this returns 0, name and r are left untouched.
  if (i < 0 || i >= UI_MARKS_MAX || !g_marks[i].name) return 0;
  *name = g_marks[i].name;
  *r = g_marks[i].r;
  return 1;
}
