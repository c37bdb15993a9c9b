/*
** The single-line text field over stb_textedit. Only the field with the
** keyboard has state here: its text as code points (stb_textedit's
** string), cursor, selection, undo and horizontal scroll. Every edit is
** written back to the caller's UTF-8 buffer at once, so the caller always
** reads what the user sees; the other fields draw straight from their
** buffers.
**
** The caller's buffer is the limit: an insert takes the leading characters
** that fit, never part of one, and when none fits it refuses before the
** selection it would replace is deleted. A change the caller makes to the
** buffer between frames is read again (and ends the undo history, which
** would refer to the old text).
*/
#include "gui/edit.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

/* stb_textedit's string: the focused field's code points, the slot that
** measures them and the byte limit of the caller's buffer. */
namespace {
struct edit_text {
  std::vector<uint32_t> cps;
  int slot;
  int cap;
  int changed; /* edited since the last write-back */
};
}  // namespace

#define STB_TEXTEDIT_CHARTYPE uint32_t
#include <stb_textedit.h>

namespace {

int edit_size(const edit_text *t) { return (int)t->cps.size(); }
void edit_row(StbTexteditRow *row, edit_text *t, int n);
float edit_char_w(edit_text *t, int n, int i);
int edit_insert(edit_text *t, int at, const uint32_t *c, int n);
void edit_delete(edit_text *t, int at, int n);
int edit_is_space(uint32_t cp) { return cp == ' ' || cp == 0x3000 || cp == 0xA0; }

}  // namespace

/* Keys are stb_textedit's own codes (ui_edit maps SDL's onto them); typed
** text never goes through its key path, so no key is ever text. */
#define STB_TEXTEDIT_STRING edit_text
#define STB_TEXTEDIT_STRINGLEN(t) edit_size(t)
#define STB_TEXTEDIT_LAYOUTROW(r, t, n) edit_row(r, t, n)
#define STB_TEXTEDIT_GETWIDTH(t, n, i) edit_char_w(t, n, i)
#define STB_TEXTEDIT_KEYTOTEXT(k) (-1)
#define STB_TEXTEDIT_GETCHAR(t, i) ((t)->cps[(size_t)(i)])
#define STB_TEXTEDIT_NEWLINE ((uint32_t)'\n')
#define STB_TEXTEDIT_IS_SPACE(c) edit_is_space(c)
#define STB_TEXTEDIT_DELETECHARS(t, i, n) edit_delete(t, i, n)
#define STB_TEXTEDIT_INSERTCHARS(t, i, c, n) edit_insert(t, i, c, n)
#define STB_TEXTEDIT_K_SHIFT 0x20000000
#define STB_TEXTEDIT_K_LEFT 0x10000001
#define STB_TEXTEDIT_K_RIGHT 0x10000002
#define STB_TEXTEDIT_K_UP 0x10000003
#define STB_TEXTEDIT_K_DOWN 0x10000004
#define STB_TEXTEDIT_K_PGUP 0x10000005
#define STB_TEXTEDIT_K_PGDOWN 0x10000006
#define STB_TEXTEDIT_K_LINESTART 0x10000007
#define STB_TEXTEDIT_K_LINEEND 0x10000008
#define STB_TEXTEDIT_K_TEXTSTART 0x10000009
#define STB_TEXTEDIT_K_TEXTEND 0x1000000A
#define STB_TEXTEDIT_K_DELETE 0x1000000B
#define STB_TEXTEDIT_K_BACKSPACE 0x1000000C
#define STB_TEXTEDIT_K_UNDO 0x1000000D
#define STB_TEXTEDIT_K_REDO 0x1000000E
#define STB_TEXTEDIT_K_WORDLEFT 0x1000000F
#define STB_TEXTEDIT_K_WORDRIGHT 0x10000010
#define STB_TEXTEDIT_IMPLEMENTATION
#include <stb_textedit.h>

namespace {

/* The cursor shows for this many frames, then hides for as many. */
const int BLINK_FRAMES = 30;

/* Normal fields and compact ones (table cells). */
struct field_style {
  float radius, pad_x, pad_y, placeholder_x;
  int border;
};
const field_style STYLES[2] = {{8, 12, 9, 13, 1}, {0, 4, 4, 5, 0}};

/* An SDL key and the stb_textedit key it means, plain and with ctrl. */
struct key_map {
  int32_t sdl;
  int plain, ctrl;
};
const key_map KEYS[] = {
    {SDLK_LEFT, STB_TEXTEDIT_K_LEFT, STB_TEXTEDIT_K_WORDLEFT},
    {SDLK_RIGHT, STB_TEXTEDIT_K_RIGHT, STB_TEXTEDIT_K_WORDRIGHT},
    {SDLK_HOME, STB_TEXTEDIT_K_LINESTART, STB_TEXTEDIT_K_TEXTSTART},
    {SDLK_END, STB_TEXTEDIT_K_LINEEND, STB_TEXTEDIT_K_TEXTEND},
    {SDLK_BACKSPACE, STB_TEXTEDIT_K_BACKSPACE, STB_TEXTEDIT_K_BACKSPACE},
    {SDLK_DELETE, STB_TEXTEDIT_K_DELETE, STB_TEXTEDIT_K_DELETE},
};

/* The focused field. */
struct edit_t {
  char *focus = nullptr; /* its buffer; nullptr while no field has the keyboard */
  edit_text t = {};
  STB_TexteditState st = {};
  std::string synced; /* the buffer as last read or written */
  float scroll = 0;   /* units of text scrolled out on the left */
  int dragging = 0;
  int drawn = 0;     /* drawn since the last frame end */
  int blink = 0;     /* frames since the cursor last moved */
  int place_ime = 0; /* the input method's window still wants the field's place */
};
edit_t g_e;

/* Where a field's parts go. */
struct field_geo {
  dk_rect box, clip;
  float tx, ty, lineh;
  int slot;
  const field_style *style;
};

field_geo geo_of(dk_rect r, int slot, int compact) {
  field_geo g;
  g.style = &STYLES[compact ? 1 : 0];
  g.box = r;
  g.slot = slot;
  g.lineh = theme_lineh(slot);
  g.tx = r.x + g.style->pad_x;
  g.ty = r.y + (r.h - g.lineh) / 2;
  g.clip = {g.tx, r.y + 1, std::max(0.f, r.w - 2 * g.style->pad_x), std::max(0.f, r.h - 2)};
  return g;
}

/* ---- UTF-8 and the string callbacks ---- */

int utf8_len(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

int utf8_put(uint32_t cp, char *out) {
  int n = utf8_len(cp);
  static const unsigned char LEAD[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  if (n == 1) {
    out[0] = (char)cp;
    return 1;
  }
  for (int i = n - 1; i > 0; i--, cp >>= 6) out[i] = (char)(0x80 | (cp & 0x3F));
  out[0] = (char)(LEAD[n] | cp);
  return n;
}

std::string utf8_of(const edit_text *t, int from, int to) {
  std::string s;
  char b[4];
  for (int i = std::max(0, from); i < to && i < edit_size(t); i++) s.append(b, (size_t)utf8_put(t->cps[(size_t)i], b));
  return s;
}

int bytes_of(const edit_text *t, int from, int to) {
  int n = 0;
  for (int i = from; i < to; i++) n += utf8_len(t->cps[(size_t)i]);
  return n;
}

float span_w(const edit_text *t, int from, int to) { return dk_w(t->slot, utf8_of(t, from, to).c_str()); }

/* One row holds the whole line. */
void edit_row(StbTexteditRow *row, edit_text *t, int n) {
  row->x0 = 0;
  row->x1 = span_w(t, n, edit_size(t));
  row->baseline_y_delta = theme_lineh(t->slot);
  row->ymin = 0;
  row->ymax = theme_lineh(t->slot);
  row->num_chars = edit_size(t) - n;
}

float edit_char_w(edit_text *t, int n, int i) { return span_w(t, n + i, n + i + 1); }

/* The last line of defence for the byte limit: the inserts check before
** they get here, undo and redo only bring back texts that fitted. */
int edit_insert(edit_text *t, int at, const uint32_t *c, int n) {
  int add = 0;
  for (int i = 0; i < n; i++) add += utf8_len(c[i]);
  if (bytes_of(t, 0, edit_size(t)) + add > t->cap - 1) return 0;
  t->cps.insert(t->cps.begin() + at, c, c + n);
  t->changed = 1;
  return 1;
}

void edit_delete(edit_text *t, int at, int n) {
  t->cps.erase(t->cps.begin() + at, t->cps.begin() + at + n);
  t->changed = 1;
}

/* ---- focus and the caller's buffer ---- */

void text_input(int on, dk_rect r) {
  /* Without a video subsystem there is no input method to start. */
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
  if (on) {
    float s = theme_scale();
    SDL_Rect px = {(int)(r.x * s), (int)(r.y * s), (int)(r.w * s), (int)(r.h * s)};
    SDL_SetTextInputRect(&px);
    if (!SDL_IsTextInputActive()) SDL_StartTextInput();
  } else if (SDL_IsTextInputActive()) {
    SDL_StopTextInput();
  }
}

/* Reads the caller's text: bytes that are not UTF-8 read as U+FFFD, cut to
** what the buffer holds. A fresh undo history, the cursor at the end. */
void load(const char *buf) {
  g_e.t.cps.clear();
  int n = (int)strnlen(buf, (size_t)g_e.t.cap), bytes = 0;
  for (int i = 0, len; i < n; i += len) {
    uint32_t cp = text_utf8_next(buf + i, n - i, &len);
    if (bytes + utf8_len(cp) > g_e.t.cap - 1) break;
    bytes += utf8_len(cp);
    g_e.t.cps.push_back(cp);
  }
  g_e.synced.assign(buf, (size_t)n);
  stb_textedit_initialize_state(&g_e.st, 1);
  g_e.st.cursor = edit_size(&g_e.t);
  g_e.t.changed = 0;
  g_e.scroll = 0;
  g_e.blink = 0;
}

/* Follows the caller: its slot and limit, and its text when it changed. */
void sync(const char *buf, int cap, int slot) {
  g_e.t.slot = slot;
  size_t n = strnlen(buf, (size_t)cap);
  int reload = cap != g_e.t.cap || n != g_e.synced.size() || memcmp(buf, g_e.synced.data(), n) != 0;
  g_e.t.cap = cap;
  if (reload) load(buf);
}

/* Writes the text back to the caller's buffer. */
void store(char *buf, int *len) {
  std::string s = utf8_of(&g_e.t, 0, edit_size(&g_e.t));
  size_t n = std::min(s.size(), (size_t)(g_e.t.cap - 1));
  memcpy(buf, s.data(), n);
  buf[n] = 0;
  if (len) *len = (int)n;
  g_e.synced.assign(s, 0, n);
  g_e.t.changed = 0;
}

void focus_take(char *buf, int cap, int slot) {
  g_e.focus = buf;
  g_e.t.cap = cap;
  g_e.t.slot = slot;
  load(buf);
  g_e.dragging = 0;
  g_e.drawn = 1;
  g_e.place_ime = 1;
}

/* The input method stops at the frame's end when no field took the
** keyboard meanwhile, not here: stopping it discards the text already
** typed, and a click from one field to the next drops one focus before it
** gives the other. */
void focus_drop(void) {
  g_e.focus = nullptr;
  g_e.dragging = 0;
  g_e.t.cps.clear();
  g_e.synced.clear();
}

/* ---- editing ---- */

/* The characters of a typed or pasted text a one-line field takes: up to
** its first line break, without control characters. */
std::vector<uint32_t> clean(const char *s, size_t max) {
  std::vector<uint32_t> out;
  int n = (int)strnlen(s, max);
  for (int i = 0, len; i < n; i += len) {
    uint32_t cp = text_utf8_next(s + i, n - i, &len);
    if (cp == '\n' || cp == '\r') break;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) continue;
    out.push_back(cp);
  }
  return out;
}

/* Replaces the selection (or inserts at the cursor) with the leading
** characters that fit the buffer; when none fits nothing changes. */
void insert_fitting(const std::vector<uint32_t> &in) {
  int a = std::min(g_e.st.select_start, g_e.st.select_end), b = std::max(g_e.st.select_start, g_e.st.select_end);
  b = std::min(b, edit_size(&g_e.t));
  a = std::min(a, b);
  int room = g_e.t.cap - 1 - (bytes_of(&g_e.t, 0, edit_size(&g_e.t)) - bytes_of(&g_e.t, a, b));
  int n = 0;
  for (int used = 0; n < (int)in.size() && used + utf8_len(in[(size_t)n]) <= room; n++) used += utf8_len(in[(size_t)n]);
  if (n > 0) stb_textedit_paste(&g_e.t, &g_e.st, in.data(), n);
}

/* Puts the selection on the clipboard; 0 when nothing is selected. */
int copy(void) {
  int a = std::min(g_e.st.select_start, g_e.st.select_end), b = std::max(g_e.st.select_start, g_e.st.select_end);
  if (a == b) return 0;
  SDL_SetClipboardText(utf8_of(&g_e.t, a, b).c_str());
  return 1;
}

void paste(void) {
  char *c = SDL_GetClipboardText();
  if (!c) return;
  insert_fitting(clean(c, strlen(c)));
  SDL_free(c);
}

void select_all(void) {
  g_e.st.select_start = 0;
  g_e.st.select_end = g_e.st.cursor = edit_size(&g_e.t);
}

/* The ctrl shortcuts; 1 when the key was one. */
int shortcut(int32_t code, uint16_t mods) {
  if (!(mods & KMOD_CTRL)) return 0;
  int shift = (mods & KMOD_SHIFT) != 0;
  if (code == SDLK_a) select_all();
  else if (code == SDLK_c) copy();
  else if (code == SDLK_x) {
    if (copy()) stb_textedit_cut(&g_e.t, &g_e.st);
  }
  else if (code == SDLK_v) paste();
  else if (code == SDLK_z) stb_textedit_key(&g_e.t, &g_e.st, shift ? STB_TEXTEDIT_K_REDO : STB_TEXTEDIT_K_UNDO);
  else if (code == SDLK_y) stb_textedit_key(&g_e.t, &g_e.st, STB_TEXTEDIT_K_REDO);
  else return 0;
  return 1;
}

int stb_key(int32_t code, uint16_t mods) {
  int shift = (mods & KMOD_SHIFT) ? STB_TEXTEDIT_K_SHIFT : 0;
  for (const key_map &k : KEYS)
    if (k.sdl == code) return ((mods & KMOD_CTRL) ? k.ctrl : k.plain) | shift;
  return 0;
}

/* This frame's keys; 1 when one was Enter. */
int keys_apply(const dk_input *in) {
  int enter = 0;
  for (int i = 0; i < std::min(in->nkeys, (int)DK_KEYS_MAX); i++) {
    const dk_key &k = in->keys[i];
    int sk = 0;
    if (k.code == SDLK_RETURN || k.code == SDLK_KP_ENTER) enter = 1;
    else if (shortcut(k.code, k.mods)) g_e.blink = 0;
    else if ((sk = stb_key(k.code, k.mods)) != 0) stb_textedit_key(&g_e.t, &g_e.st, sk), g_e.blink = 0;
  }
  return enter;
}

/* ---- the mouse ---- */

/* Selects the word at x, the spaces around it left out. */
void select_word(float x) {
  int n = edit_size(&g_e.t), a = stb_text_locate_coord(&g_e.t, x, 0), b = a;
  while (a > 0 && !edit_is_space(g_e.t.cps[(size_t)a - 1])) a--;
  while (b < n && !edit_is_space(g_e.t.cps[(size_t)b])) b++;
  g_e.st.select_start = a;
  g_e.st.select_end = g_e.st.cursor = b;
}

/* A press: in the field it takes the keyboard and places the cursor (a
** double click selects the word, a triple click all); anywhere else, or
** under a lock, it takes the keyboard away. */
void mouse_press(const field_geo &g, char *buf, int cap, const dk_input *in) {
  if (!dk_click(g.box)) {
    if (in->pressed && g_e.focus == buf) focus_drop();
    return;
  }
  if (g_e.focus != buf) focus_take(buf, cap, g.slot);
  else sync(buf, cap, g.slot);
  float x = in->mx - g.tx + g_e.scroll;
  g_e.dragging = in->clicks < 2;
  if (in->clicks >= 3) select_all();
  else if (in->clicks == 2) select_word(x);
  else stb_textedit_click(&g_e.t, &g_e.st, x, 0);
  g_e.blink = 0;
}

void mouse_drag(const field_geo &g, const dk_input *in) {
  if (!g_e.dragging) return;
  if (!in->down || dk_input_locked()) {
    g_e.dragging = 0;
    return;
  }
  stb_textedit_drag(&g_e.t, &g_e.st, in->mx - g.tx + g_e.scroll, 0);
}

/* The focused field's frame: input unless locked, then the write-back.
** 1 when Enter was pressed. */
int focused_frame(const field_geo &g, char *buf, int *len, int cap, const dk_input *in) {
  sync(buf, cap, g.slot);
  g_e.drawn = 1;
  g_e.blink++;
  if (g_e.place_ime) text_input(1, g.box), g_e.place_ime = 0;
  if (dk_input_locked()) return 0;
  mouse_drag(g, in);
  int enter = keys_apply(in);
  if (in->text[0]) {
    insert_fitting(clean(in->text, sizeof in->text));
    g_e.blink = 0;
  }
  if (g_e.t.changed) store(buf, len);
  return enter;
}

/* ---- drawing ---- */

/* Keeps the cursor inside the visible width, and no more text scrolled
** out than needed. */
void scroll_follow(float cursor_x, float visible_w, float text_w) {
  if (cursor_x - g_e.scroll > visible_w - 1) g_e.scroll = cursor_x - visible_w + 1;
  if (cursor_x < g_e.scroll) g_e.scroll = cursor_x;
  g_e.scroll = std::clamp(g_e.scroll, 0.f, std::max(0.f, text_w - visible_w + 1));
}

/* The selection: a green band with the selected text over it in the
** background colour. */
void draw_selection(const field_geo &g, float x0) {
  int a = std::min(g_e.st.select_start, g_e.st.select_end), b = std::max(g_e.st.select_start, g_e.st.select_end);
  b = std::min(b, edit_size(&g_e.t));
  if (a >= b) return;
  float sx = x0 + span_w(&g_e.t, 0, a);
  dk_fill({sx, g.ty, span_w(&g_e.t, a, b), g.lineh}, 0, C_GREEN);
  dk_text(g.slot, sx, g.ty, C_BG, utf8_of(&g_e.t, a, b).c_str());
}

/* The focused field's text with an input method's composition at the
** cursor (underlined, not yet in the text), the selection and the cursor. */
void draw_focused(const field_geo &g, const dk_input *in) {
  int cur = std::min(g_e.st.cursor, edit_size(&g_e.t));
  std::string before = utf8_of(&g_e.t, 0, cur), after = utf8_of(&g_e.t, cur, edit_size(&g_e.t));
  std::string ime(in->editing, strnlen(in->editing, sizeof in->editing));
  float bw = dk_w(g.slot, before.c_str()), cx = bw + dk_w(g.slot, ime.c_str());
  std::string all = before + ime + after;
  scroll_follow(cx, g.clip.w, dk_w(g.slot, all.c_str()));
  float x0 = g.tx - g_e.scroll;
  dk_text(g.slot, x0, g.ty, C_TEXT, all.c_str());
  if (!ime.empty()) dk_hline(x0 + bw, x0 + cx, g.ty + g.lineh, C_TEXT);
  else draw_selection(g, x0);
  if ((g_e.blink / BLINK_FRAMES) % 2 == 0) dk_fill({x0 + cx, g.ty, 1, g.lineh}, 0, C_GREEN);
}

void draw_field(const field_geo &g, const char *buf, const char *placeholder, int focused) {
  if (g.style->border) dk_card(g.box, g.style->radius, C_RAISED, focused ? C_GREEN : C_LINE);
  else dk_fill(g.box, 0, C_RAISED);
  if (!focused && !buf[0] && placeholder && *placeholder) {
    dk_clip_push(g.box);
    dk_text(g.slot, g.box.x + g.style->placeholder_x, g.ty, C_FAINT, placeholder);
    dk_clip_pop();
    return;
  }
  dk_clip_push(g.clip);
  if (focused) draw_focused(g, dk_in());
  else dk_text(g.slot, g.tx, g.ty, C_TEXT, buf);
  dk_clip_pop();
}

}  // namespace

int ui_edit(dk_rect r, char *buf, int *len, int cap, const char *placeholder, int slot, int compact) {
  if (!buf || cap < 1) return 0;
  field_geo g = geo_of(r, slot, compact);
  const dk_input *in = dk_in();
  if (dk_hot(r)) dk_set_cursor(DK_CURSOR_TEXT);
  mouse_press(g, buf, cap, in);
  int focused = g_e.focus == buf, enter = 0;
  if (focused) enter = focused_frame(g, buf, len, cap, in);
  draw_field(g, buf, placeholder, focused);
  return enter;
}

float ui_edit_h(int slot, int compact) { return theme_lineh(slot) + 2 * STYLES[compact ? 1 : 0].pad_y; }

void ui_edit_focus(char *buf) {
  if (!buf) {
    if (g_e.focus) focus_drop();
    return;
  }
  if (g_e.focus == buf) return;
  /* The limit and slot are the field's: the next draw brings them. */
  g_e.focus = buf;
  g_e.t.cap = 0;
  g_e.synced.clear();
  g_e.dragging = 0;
  g_e.drawn = 1;
  g_e.place_ime = 1;
}

int ui_edit_focused(const char *buf) { return buf && g_e.focus == buf; }

void ui_edit_frame_end(void) {
  if (g_e.focus && !g_e.drawn) focus_drop();
  g_e.drawn = 0;
  if (!g_e.focus) text_input(0, dk_rect{});
}
