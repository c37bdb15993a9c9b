/*
** The drawing kit's canvas: one list of triangles a frame, glyphs textured
** from the font atlas and solid shapes untextured, cut into batches where
** the clip rectangle or the kind changes, so a frame is a handful of
** SDL_RenderGeometry calls however much it draws.
*/
#include "gui/kit.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int CLIP_MAX = 8;
// Stands for no clip at all: dk_flush compares a batch's clip with it byte for byte and then turns
// SDL's clip rectangle off. It spans -16384 to 16384 on both axes, so intersecting it with a
// rectangle in that range returns that rectangle.
const dk_rect UNBOUNDED = {-16384, -16384, 32768, 32768};

/* Triangles that share a clip and a kind: solid shapes are drawn without
** the atlas, which the software renderer fills several times faster.
** textured: 0 solid, 1 the font atlas, 2 + id an image. */
struct batch {
  dk_rect clip;
  int textured;
  // For triangles, first is an offset into kit_t::idx and count is a multiple of 3; for
  // BATCH_RECT, first is an index into fills and count is 1.
  size_t first, count; /* indices */
};

/* A batch of this kind is one plain rectangle of fills[first]: the
** renderer blends a rectangle far faster than the triangles of the same
** area (a dialog's scrim covers the window on every frame it is open). */
enum { BATCH_RECT = -1 };

struct kit_fill {
  SDL_FRect r;
  SDL_Color c;
};

struct kit_t {
  std::vector<SDL_Vertex> v;
  std::vector<int> idx;
  std::vector<batch> batches;
  std::vector<kit_fill> fills;
  dk_rect clips[CLIP_MAX];
  // Counts every push, even those past CLIP_MAX that had no slot in clips, so pushes and pops stay
  // paired.
  int depth = 0;
  dk_rect clip = UNBOUNDED;
  int locked = 0;
  int cursor = DK_CURSOR_ARROW;
  // A copy of the caller's input. Taking the wheel changes this copy, so a widget that runs later
  // in the frame sees the wheel as already used.
  dk_input in = {};
  float s = 1;      /* pixels per unit */
};
kit_t g_k;

/* Images (site icons): pixels kept until the next flush makes or updates
** the texture, since only the flush has the renderer. */
struct kit_image {
  // Set at once by dk_image_put and dk_image_drop, while tex lags behind until the next upload; w
  // of 0 means there is no image to draw.
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  SDL_Texture *tex = nullptr;
  int dirty = 0;
  int nearest = 0;
};
kit_image g_img[DK_IMAGES];

// Runs inside dk_flush, for images that a batch uses. The old texture always goes first, because
// the new pixels may have another size. If creation fails, tex stays null and dk_flush skips the
// batch.
void image_upload(SDL_Renderer *r, kit_image &m) {
  if (!m.dirty) return;
  m.dirty = 0;
  if (m.tex) SDL_DestroyTexture(m.tex), m.tex = nullptr;
  if (m.w <= 0 || m.h <= 0) return;
  m.tex = SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, m.w, m.h);
  if (!m.tex) return;
  SDL_UpdateTexture(m.tex, nullptr, m.px.data(), m.w * 4);
  SDL_SetTextureBlendMode(m.tex, SDL_BLENDMODE_BLEND);
  SDL_SetTextureScaleMode(m.tex, m.nearest ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
  // Swapping with an empty vector gives the memory back, which clear() would not do; the texture
  // now holds the only copy of the pixels.
  std::vector<uint8_t>().swap(m.px);
}

SDL_Color col(theme_rgb c) { return SDL_Color{c.r, c.g, c.b, c.a}; }

/* A new batch when the clip or the kind changed since the last one. */
void batch_for(int textured) {
  if (!g_k.batches.empty()) {
    batch &b = g_k.batches.back();
    if (!memcmp(&b.clip, &g_k.clip, sizeof b.clip) && b.textured == textured) return;
    if (b.count == 0) {
      b.clip = g_k.clip, b.textured = textured;
      return;
    }
  }
  g_k.batches.push_back(batch{g_k.clip, textured, g_k.idx.size(), 0});
}

// Returns the vertex's index in the whole frame's list. Indices are never relative to a batch,
// which is why dk_flush passes the full vertex array with each call.
int vert(float x, float y, float u, float v, SDL_Color c) {
  g_k.v.push_back(SDL_Vertex{SDL_FPoint{x, y}, c, SDL_FPoint{u, v}});
  return (int)g_k.v.size() - 1;
}

void tri(int a, int b, int c, int textured = 0) {
  batch_for(textured);
  g_k.idx.push_back(a);
  g_k.idx.push_back(b);
  g_k.idx.push_back(c);
  g_k.batches.back().count += 3;
}

/* A solid convex polygon, points in pixels. */
void poly_fill(const std::vector<SDL_FPoint> &p, SDL_Color c) {
  if (p.size() < 3) return;
  int base = (int)g_k.v.size();
  for (const SDL_FPoint &q : p) vert(q.x, q.y, 0, 0, c);
  for (int i = 1; i + 1 < (int)p.size(); i++) tri(base, base + i, base + i + 1);
}

/* A closed ring between two polygons of the same point count. */
void ring_fill(const std::vector<SDL_FPoint> &outer, const std::vector<SDL_FPoint> &inner, SDL_Color c) {
  int n = (int)outer.size();
  if (n < 3 || (int)inner.size() != n) return;
  int base = (int)g_k.v.size();
  for (int i = 0; i < n; i++) {
    vert(outer[i].x, outer[i].y, 0, 0, c);
    vert(inner[i].x, inner[i].y, 0, 0, c);
  }
  for (int i = 0; i < n; i++) {
    int j = (i + 1) % n;
    tri(base + 2 * i, base + 2 * j, base + 2 * i + 1);
    tri(base + 2 * i + 1, base + 2 * j, base + 2 * j + 1);
  }
}

/* The outline of a rounded rectangle in pixels (corner arcs of a few
** segments each, more for large radii). */
int arc_segments(float rad_px) { return std::clamp((int)(rad_px / 1.5f), 3, 16); }

std::vector<SDL_FPoint> rounded(dk_rect r, float radius, int seg = 0) {
  float s = g_k.s;
  float x = r.x * s, y = r.y * s, w = r.w * s, h = r.h * s;
  // The radius is held to half the shorter side, so an oversized one yields a pill or a circle
  // instead of arcs that cross.
  float rad = std::max(0.f, std::min(radius * s, std::min(w, h) / 2));
  std::vector<SDL_FPoint> p;
  if (rad < 0.5f) return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  if (seg <= 0) seg = arc_segments(rad);
  const float cx[4] = {x + w - rad, x + w - rad, x + rad, x + rad};
  const float cy[4] = {y + rad, y + h - rad, y + h - rad, y + rad};
  // Corners run clockwise on screen from the top right, each a quarter turn starting at a0. Both
  // ends of an arc are included, so the outline has 4 * (seg + 1) points and the straight sides
  // come from joining one arc to the next.
  for (int k = 0; k < 4; k++) {
    float a0 = (float)(-M_PI / 2 + k * M_PI / 2);
    for (int i = 0; i <= seg; i++) {
      float a = a0 + (float)(M_PI / 2) * (float)i / (float)seg;
      p.push_back({cx[k] + rad * cosf(a), cy[k] + rad * sinf(a)});
    }
  }
  return p;
}

void rect_px(float x, float y, float w, float h, SDL_Color c) {
  poly_fill({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, c);
}

}  // namespace

theme_rgb dk_rgb(int r, int g, int b) { return theme_rgb{(uint8_t)r, (uint8_t)g, (uint8_t)b, 255}; }
theme_rgb dk_alpha(theme_rgb c, int a) { return theme_rgb{c.r, c.g, c.b, (uint8_t)std::clamp(a, 0, 255)}; }
// Above 1 lightens and below 1 darkens, leaving alpha alone. The cap keeps a bright channel from
// wrapping: 250 * 1.07 is 267.5 and becomes 255.
theme_rgb dk_scale(theme_rgb c, float k) {
  auto f = [k](uint8_t v) { return (uint8_t)std::min(255.f, (float)v * k); };
  return theme_rgb{f(c.r), f(c.g), f(c.b), c.a};
}

// Must come before the frame's drawing: it empties the triangle list, opens the clip, releases the
// input lock and takes the scale that the shapes use until the next call. A null input counts as
// no input.
void dk_frame_begin(const dk_input *in) {
  g_k.v.clear();
  g_k.idx.clear();
  g_k.batches.clear();
  g_k.depth = 0;
  g_k.clip = UNBOUNDED;
  g_k.locked = 0;
  g_k.cursor = DK_CURSOR_ARROW;
  g_k.in = in ? *in : dk_input{};
  g_k.s = theme_scale();
}

// Draws the batches in the order they were added, then empties the lists, so a second call without
// new drawing shows nothing. Clips are kept in units and become pixels here, whereas vertices and
// fills are already in pixels.
void dk_flush(SDL_Renderer *r) {
  SDL_Texture *tex = theme_atlas();
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  for (const batch &b : g_k.batches) {
    if (!b.count) continue;
    if (!memcmp(&b.clip, &UNBOUNDED, sizeof b.clip)) {
      SDL_RenderSetClipRect(r, nullptr);
    } else {
      float s = g_k.s;
      // Position rounds down and size rounds up, so a clip narrower than a pixel still leaves one:
      // at scale 1.5, x 3 and width 5 become 4 and 8.
      SDL_Rect c = {(int)floorf(b.clip.x * s), (int)floorf(b.clip.y * s), (int)ceilf(b.clip.w * s),
                    (int)ceilf(b.clip.h * s)};
      if (c.w <= 0 || c.h <= 0) continue;
      SDL_RenderSetClipRect(r, &c);
    }
    if (b.textured == BATCH_RECT) {
      const kit_fill &f = g_k.fills[b.first];
      SDL_SetRenderDrawColor(r, f.c.r, f.c.g, f.c.b, f.c.a);
      SDL_RenderFillRectF(r, &f.r);
      continue;
    }
    SDL_Texture *t = b.textured == 1 ? tex : nullptr;
    if (b.textured >= 2) {
      kit_image &m = g_img[b.textured - 2];
      image_upload(r, m);
      if (!m.tex) continue;
      t = m.tex;
    }
    SDL_RenderGeometry(r, t, g_k.v.data(), (int)g_k.v.size(), g_k.idx.data() + b.first,
                       (int)b.count);
  }
  SDL_RenderSetClipRect(r, nullptr);
  g_k.v.clear();
  g_k.idx.clear();
  g_k.batches.clear();
  g_k.fills.clear();
}

int dk_cursor(void) { return g_k.cursor; }
void dk_set_cursor(int cursor) { g_k.cursor = cursor; }
// While set, dk_hot fails everywhere, and with it dk_click, dk_down and the wheel of scroll areas;
// dk_scrim alone still reports presses.
void dk_lock_input(int on) { g_k.locked = on ? 1 : 0; }
int dk_input_locked(void) { return g_k.locked; }
const dk_input *dk_in(void) { return &g_k.in; }
void dk_wheel_take(void) { g_k.in.wheel = 0; }

static dk_rect intersect(dk_rect a, dk_rect b) {
  float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  float x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  // Rectangles that do not meet give a size of 0, not a negative one: 0 to 10 against 20 to 30
  // starts at 20 with width 0. dk_inside then fails for every point.
  return dk_rect{x0, y0, std::max(0.f, x1 - x0), std::max(0.f, y1 - y0)};
}

// A clip can only shrink: the new rectangle is cut to the current one. Each push needs its
// dk_clip_pop, and nesting must stay within CLIP_MAX levels for every pop to restore the enclosing
// clip.
void dk_clip_push(dk_rect r) {
  if (g_k.depth < CLIP_MAX) g_k.clips[g_k.depth] = g_k.clip;
  g_k.depth++;
  g_k.clip = intersect(g_k.clip, r);
}

void dk_clip_pop(void) {
  if (g_k.depth <= 0) return;
  g_k.depth--;
  g_k.clip = g_k.depth < CLIP_MAX ? g_k.clips[g_k.depth] : UNBOUNDED;
}

dk_rect dk_clip(void) { return g_k.clip; }

// The right and bottom edges are outside, so of two rectangles that share an edge only one claims
// a point on it.
int dk_inside(dk_rect r, float x, float y) { return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h; }

int dk_hot(dk_rect r) {
  // The pointer must also be inside the current clip, so a row scrolled out of its area cannot be
  // hovered or clicked. Widgets therefore have to be tested while the clip they were drawn under
  // is still in force.
  return !g_k.locked && dk_inside(g_k.clip, g_k.in.mx, g_k.in.my) && dk_inside(r, g_k.in.mx, g_k.in.my);
}
int dk_click(dk_rect r) { return g_k.in.pressed && dk_hot(r); }
int dk_down(dk_rect r) { return g_k.in.down && dk_hot(r); }

/* ---- text ---- */

/* Walks a text glyph by glyph; fn(glyph, pen x in pixels) for each. Returns
** the advance in pixels. */
template <typename F>
static float glyph_walk(int slot, const char *text, float spacing_px, F fn) {
  if (!text) return 0;
  int n = (int)strlen(text);
  float pen = 0;
  int first = 1;
  for (int i = 0; i < n;) {
    int len;
    uint32_t cp = text_utf8_next(text + i, n - i, &len);
    i += len;
    const theme_glyph *g = theme_glyph_of(slot, cp);
    if (!g) continue;
    if (!first) pen += spacing_px;
    first = 0;
    fn(g, pen);
    pen += g->advance;
  }
  return pen;
}

float dk_w(int slot, const char *text) { return dk_w_sp(slot, text, 0); }

float dk_w_sp(int slot, const char *text, float spacing) {
  // The scale comes from the theme and not from the frame's copy, so text can be measured before
  // dk_frame_begin has run.
  float s = theme_scale();
  return glyph_walk(slot, text, spacing * s, [](const theme_glyph *, float) {}) / s;
}

static void glyph_quad(const theme_glyph *g, float x, float base, SDL_Color c) {
  // A glyph with no pixels adds no triangles; glyph_walk still moves the pen by its advance.
  if (g->x1 <= g->x0 || g->y1 <= g->y0) return;
  int aw, ah;
  theme_atlas_size(&aw, &ah);
  // Corners land on whole pixels and the quad is exactly as large as the glyph's box in the atlas,
  // so one atlas pixel covers one screen pixel and the text stays sharp.
  float x0 = roundf(x + g->xoff), y0 = roundf(base + g->yoff);
  float x1 = x0 + (float)(g->x1 - g->x0), y1 = y0 + (float)(g->y1 - g->y0);
  float u0 = (float)g->x0 / (float)aw, v0 = (float)g->y0 / (float)ah;
  float u1 = (float)g->x1 / (float)aw, v1 = (float)g->y1 / (float)ah;
  int b = vert(x0, y0, u0, v0, c);
  vert(x1, y0, u1, v0, c);
  vert(x1, y1, u1, v1, c);
  vert(x0, y1, u0, v1, c);
  tri(b, b + 1, b + 2, 1);
  tri(b, b + 2, b + 3, 1);
}

float dk_text_sp(int slot, float x, float y, theme_rgb c, const char *text, float spacing) {
  float s = g_k.s;
  // The caller's y is the top of the line; adding the ascent gives the baseline. It is rounded
  // once here, so all glyphs of the line share the same pixel row.
  float x0 = x * s, base = roundf(y * s + theme_ascent_px(slot));
  SDL_Color sc = col(c);
  float w = glyph_walk(slot, text, spacing * s, [&](const theme_glyph *g, float pen) { glyph_quad(g, x0 + pen, base, sc); });
  return w / s;
}

void dk_text(int slot, float x, float y, theme_rgb c, const char *text) { dk_text_sp(slot, x, y, c, text, 0); }

void dk_text_r(int slot, float x, float y, theme_rgb c, const char *text) {
  dk_text_sp(slot, x - dk_w(slot, text), y, c, text, 0);
}

// Centres on both axes; text wider than the rectangle sticks out equally on the left and right,
// since nothing here cuts it.
void dk_text_c(int slot, dk_rect r, theme_rgb c, const char *text) {
  float w = dk_w(slot, text), h = theme_lineh(slot);
  dk_text_sp(slot, r.x + (r.w - w) / 2, r.y + (r.h - h) / 2, c, text, 0);
}

/* One wrapped line: the bytes [start, end) that fit width, end > start. */
static int wrap_line(int slot, const char *t, int start, int n, float width) {
  // end is how far the scan has come, and best is the last word end that fitted; best stays -1
  // when even the first word is too wide.
  int end = start, best = -1;
  while (end < n && t[end] != '\n') {
    int w_end = end;
    while (w_end < n && t[w_end] == ' ') w_end++;
    while (w_end < n && t[w_end] != ' ' && t[w_end] != '\n') w_end++;
    // Measures the whole line from its start, including the spaces between words. Spaces before
    // the rejected word are left for dk_wrap to skip, so the next line does not begin with them.
    std::string line(t + start, (size_t)(w_end - start));
    if (dk_w(slot, line.c_str()) > width) break;
    best = end = w_end;
  }
  if (best > start) return best;
  /* A word longer than the line: break it by characters, one at least. */
  int e = start, len;
  // The first character is taken without measuring. With a width smaller than one glyph the line
  // would otherwise be empty, and dk_wrap would never advance.
  text_utf8_next(t + e, n - e, &len);
  e += len;
  while (e < n && t[e] != '\n') {
    text_utf8_next(t + e, n - e, &len);
    std::string line(t + start, (size_t)(e + len - start));
    if (dk_w(slot, line.c_str()) > width) break;
    e += len;
  }
  return e;
}

// Returns the y below the last line, and with draw at 0 it does the same walk without drawing, so
// the result minus y is the text's height. Null or empty text returns y unchanged.
float dk_wrap(int draw, int slot, float x, float y, float width, theme_rgb c, const char *text, float line_factor) {
  if (!text) return y;
  float step = (line_factor > 0 ? line_factor : 1.3f) * theme_lineh(slot);
  int n = (int)strlen(text), i = 0;
  while (i < n) {
    while (i < n && text[i] == ' ') i++;
    if (i >= n) break;
    // A newline at the start of a line makes an empty line that still takes a step: "a\n\nb" is
    // three steps high.
    int end = text[i] == '\n' ? i : wrap_line(slot, text, i, n, width);
    if (draw) dk_text(slot, x, y, c, std::string(text + i, (size_t)(end - i)).c_str());
    y += step;
    // The newline that ended this line is consumed here; left in place, it would count as an extra
    // empty line.
    i = end < n && text[end] == '\n' ? end + 1 : end;
  }
  return y;
}

/* ---- shapes ---- */

void dk_fill(dk_rect r, float radius, theme_rgb c) {
  if (r.w <= 0 || r.h <= 0) return;
  poly_fill(rounded(r, radius), col(c));
}

void dk_line_rect(dk_rect r, float radius, theme_rgb c) {
  // With 2 units or less across there is no inside left between the two borders, so the shape is
  // filled whole.
  if (r.w <= 2 || r.h <= 2) return dk_fill(r, radius, c);
  dk_rect in = {r.x + 1, r.y + 1, r.w - 2, r.h - 2};
  /* Both outlines with the same points, so the ring joins them pairwise. */
  float rad_px = std::min(radius, std::min(r.w, r.h) / 2) * g_k.s;
  // The count comes from the outer radius and is used for both outlines. Left to itself, the inner
  // one could choose fewer: at scale 1, radius 12 gives 8 segments but 11 gives 7, so 36 points
  // would face 32.
  int seg = arc_segments(rad_px);
  std::vector<SDL_FPoint> o = rounded(r, radius, seg), i = rounded(in, std::max(0.f, radius - 1), seg);
  // The counts still differ when the inner radius falls below half a pixel and rounded() returns
  // plain corners: radius 1 at scale 1 gives 16 points outside and 4 inside.
  if (o.size() == i.size()) return ring_fill(o, i, col(c));
  /* Square inside, rounded outside: draw the four sides. */
  float s = g_k.s;
  SDL_Color sc = col(c);
  // The top and bottom take the full width, and the sides start and stop one unit short of them,
  // so a translucent colour is not blended twice in the corners.
  rect_px(r.x * s, r.y * s, r.w * s, s, sc);
  rect_px(r.x * s, (r.y + r.h - 1) * s, r.w * s, s, sc);
  rect_px(r.x * s, (r.y + 1) * s, s, (r.h - 2) * s, sc);
  rect_px((r.x + r.w - 1) * s, (r.y + 1) * s, s, (r.h - 2) * s, sc);
}

void dk_card(dk_rect r, float radius, theme_rgb fill, theme_rgb border) {
  dk_fill(r, radius, fill);
  dk_line_rect(r, radius, border);
}

void dk_hline(float x0, float x1, float y, theme_rgb c) {
  if (x1 <= x0) return;
  float s = g_k.s;
  // The line's y and thickness are whole pixels, at least one, so it does not blur or vanish at
  // fractional scales: scale 1.25 still gives 1 pixel.
  rect_px(x0 * s, roundf(y * s), (x1 - x0) * s, std::max(1.f, roundf(s)), col(c));
}

void dk_hline_dashed(float x0, float x1, float y, theme_rgb c) {
  for (float x = x0; x < x1; x += 7) dk_hline(x, std::min(x + 4, x1), y, c);
}

// Dashes of 4 units with gaps of 3, kept 4 units clear of the corners. A side 20 long gets dashes
// at 4 to 8 and 11 to 15; one that would pass the far margin is cut short.
void dk_rect_dashed(dk_rect r, theme_rgb c) {
  float s = g_k.s;
  SDL_Color sc = col(c);
  for (float x = r.x + 4; x < r.x + r.w - 4; x += 7) {
    float len = std::min(4.f, r.x + r.w - 4 - x);
    rect_px(x * s, r.y * s, len * s, s, sc);
    rect_px(x * s, (r.y + r.h - 1) * s, len * s, s, sc);
  }
  for (float y = r.y + 4; y < r.y + r.h - 4; y += 7) {
    float len = std::min(4.f, r.y + r.h - 4 - y);
    rect_px(r.x * s, y * s, s, len * s, sc);
    rect_px((r.x + r.w - 1) * s, y * s, s, len * s, sc);
  }
}

void dk_dot(float cx, float cy, float d, theme_rgb c) { dk_fill({cx - d / 2, cy - d / 2, d, d}, d / 2, c); }

void dk_ring(float cx, float cy, float d, theme_rgb c) { dk_line_rect({cx - d / 2, cy - d / 2, d, d}, d / 2, c); }

// A negative fraction shows the bare track, as does anything up to 0.01; above 1 counts as full. A
// fill narrower than the bar is high gets a smaller radius from rounded().
void dk_progress(dk_rect r, float fraction, theme_rgb track, theme_rgb fill) {
  dk_fill(r, r.h / 2, track);
  if (fraction < 0) return;
  fraction = std::min(fraction, 1.f);
  if (fraction > 0.01f) dk_fill({r.x, r.y, r.w * fraction, r.h}, r.h / 2, fill);
}

void dk_icon_copy(float x, float y, float size, theme_rgb c) {
  float side = 0.7f * size, off = 0.3f * size;
  // The back square goes first; the second is filled with the card colour and so hides the part of
  // the outline it overlaps. The offset and side add up to size.
  dk_card({x + off, y, side, side}, 2, C_CARD, c);
  dk_card({x, y + off, side, side}, 2, C_CARD, c);
}

/* ---- identicons, buttons, badges ---- */

void dk_identicon_of(const char *text, int *pattern, int *colour) {
  uint32_t h = 0x811c9dc5u;
  for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) h = (h ^ *p) * 16777619u;
  int pat = (text && *text) ? (int)((h >> 3) & 0x1FF) : 440;
  // A pattern with fewer than three cells set gets the diagonal added, bits 0, 4 and 8, so no
  // picture is nearly blank.
  if (__builtin_popcount((unsigned)pat) < 3) pat |= 1 | 16 | 256;
  *pattern = pat;
  *colour = (int)(h % 5);
}

void dk_identicon(float x, float y, float cell, float gap, const char *text, int muted) {
  static const theme_rgb COLOURS[5] = {{119, 194, 91, 255}, {156, 184, 86, 255}, {127, 169, 214, 255},
                                       {185, 138, 208, 255}, {197, 143, 106, 255}};
  int pat, ci;
  dk_identicon_of(text, &pat, &ci);
  theme_rgb on = muted ? C_FAINT : COLOURS[ci];
  // Bit 3 * i + j is row i, column j, counted from the top left; cells that are not set are drawn
  // too, in the raised colour.
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      dk_fill({x + (float)j * (cell + gap), y + (float)i * (cell + gap), cell, cell}, 3,
              (pat >> (3 * i + j)) & 1 ? on : C_RAISED);
}

static float btn_radius(float h) { return h >= 40 ? 10 : h >= 30 ? 8 : 6; }

// Draws the button and answers the press in one call, so it must run every frame the button is
// shown. Drawing and click use the same dk_hot test, and a locked or clipped button therefore
// neither lights up nor responds.
int dk_btn_col(dk_rect r, int slot, const char *label, int kind, theme_rgb text) {
  int hot = dk_hot(r), held = hot && g_k.in.down;
  float rad = btn_radius(r.h);
  theme_rgb tc;
  // Relies on the filled kinds having the lowest values; a new kind numbered below BTN_ORANGE
  // would be drawn filled in orange.
  if (kind <= BTN_ORANGE) {
    theme_rgb base = kind == BTN_GREEN ? C_GREEN : kind == BTN_LIME ? C_LIME : C_ORANGE;
    dk_fill(r, rad, held ? dk_scale(base, 0.92f) : hot ? dk_scale(base, 1.07f) : base);
    tc = C_BG;
  } else if (kind == BTN_OUTLINE) {
    dk_card(r, rad, hot ? C_PRESSED : C_RAISED, held ? C_GREEN : C_LINE);
    tc = C_TEXT;
  } else if (kind == BTN_LINK) {
    tc = hot ? C_MUTED : C_FAINT;
  } else {
    if (hot) dk_fill(r, rad, C_RAISED);
    dk_line_rect(r, rad, held ? C_GREEN : C_LINE);
    tc = C_MUTED;
  }
  // An alpha of 0 means no colour was given, which is what dk_btn passes, and keeps the kind's
  // own.
  if (text.a) tc = text;
  dk_text_c(slot, r, tc, label);
  if (hot) g_k.cursor = DK_CURSOR_HAND;
  return dk_click(r);
}

int dk_btn(dk_rect r, int slot, const char *label, int kind) { return dk_btn_col(r, slot, label, kind, theme_rgb{}); }

// The 16 is 8 units of padding on each side, matching the x + 8 at which dk_badge starts the text;
// the two must change together.
float dk_badge_w(const char *text) { return text && *text ? 16 + dk_w_sp(14, text, 1) : 16; }

float dk_badge(float x, float y, const char *text, int kind) {
  float w = dk_badge_w(text);
  dk_rect r = {x, y, w, 15};
  theme_rgb tc;
  if (kind == 0 || kind == 1) {
    dk_fill(r, 4, kind == 0 ? C_LIME : C_GREEN);
    tc = C_BG;
  } else {
    tc = kind == 2 ? C_GREEN : C_LIME;
    dk_line_rect(r, 4, tc);
  }
  dk_text_sp(14, x + 8, y + (15 - theme_lineh(14)) / 2, tc, text, 1);
  return w;
}

// The right edge stays fixed and the pill grows to the left as the number gets longer.
float dk_count_pill(float right, float cy, int count) {
  char t[16];
  snprintf(t, sizeof t, "%d", count);
  float w = std::max(16.f, dk_w(13, t) + 12);
  dk_rect r = {right - w, cy - 7.5f, w, 15};
  dk_fill(r, 7.5f, C_GREEN);
  dk_text_c(13, r, C_BG, t);
  return w;
}

int dk_scrim(dk_rect r) {
  if (r.w > 0 && r.h > 0) {
    float k = g_k.s;
    g_k.fills.push_back(kit_fill{SDL_FRect{r.x * k, r.y * k, r.w * k, r.h * k}, col(C_SCRIM)});
    // Pushed directly instead of through batch_for, so two scrims never merge. The count of 1
    // keeps dk_flush from skipping it, and triangles drawn afterwards open a new batch on top.
    g_k.batches.push_back(batch{g_k.clip, BATCH_RECT, g_k.fills.size() - 1, 1});
  }
  /* The dialog on top locks input; the scrim answers clicks all the same. */
  return g_k.in.pressed && dk_inside(r, g_k.in.mx, g_k.in.my);
}

/* ---- scroll areas ---- */

void dk_scroll_begin(dk_scroll *s, dk_rect r) {
  (void)s;
  dk_clip_push(r);
}

static void scroll_wheel(dk_scroll *s, dk_rect r, float g, int follow) {
  if (g_k.locked || g_k.in.wheel == 0 || !dk_inside(r, g_k.in.mx, g_k.in.my)) return;
  // The offset may leave its range here; dk_scroll_end brings it back right after. With g 300 and
  // offset 290, a wheel of -1 gives 332, which is past 298 and pins a following area to its end.
  s->off -= g_k.in.wheel * 42;
  if (follow) s->pinned = s->off >= g - 2;
  // The wheel is used up, so of nested areas the inner one, which ends first, scrolls alone.
  g_k.in.wheel = 0;
}

// Takes the height after the content is laid out, then handles wheel and drag, so a changed offset
// reaches the content in the next frame. The clip is popped first, and the bar is drawn and tested
// under the enclosing clip.
void dk_scroll_end(dk_scroll *s, dk_rect r, float content_h, int follow) {
  dk_clip_pop();
  s->content_h = content_h;
  float g = std::max(0.f, content_h - r.h);
  scroll_wheel(s, r, g, follow);
  // A pinned area sticks to the end as its content grows; wheeling or dragging away from the end
  // clears the pin.
  if (follow && s->pinned) s->off = g;
  else s->off = std::clamp(s->off, 0.f, g);
  if (g <= 0) {
    s->dragging = 0;
    return;
  }
  // The bar has 5 units of margin at each end, and the thumb takes the visible share of the rest,
  // at least 24. A view of 210 over content of 800 gives 210 / 800 * 200 = 52.5.
  float vis = r.h, thumb = std::max(24.f, vis / content_h * (vis - 10));
  float top = 5 + r.y + s->off / g * (vis - 10 - thumb);
  dk_rect track = {r.x + r.w - 10, r.y, 10, r.h};
  if (!g_k.in.down) s->dragging = 0;
  if (dk_click(track)) {
    s->dragging = 1;
    // Remembers where on the thumb the press landed, so it does not jump under the pointer. A
    // press elsewhere on the track centres the thumb there.
    s->grab = g_k.in.my - top;
    if (s->grab < 0 || s->grab > thumb) s->grab = thumb / 2;
  }
  if (s->dragging) {
    float span = std::max(1.f, vis - 10 - thumb);
    // The inverse of the formula for top, with span kept at 1 or more so that a very short area
    // does not divide by zero.
    s->off = std::clamp((g_k.in.my - s->grab - 5 - r.y) / span * g, 0.f, g);
    if (follow) s->pinned = s->off >= g - 2;
    top = 5 + r.y + s->off / g * (vis - 10 - thumb);
  }
  theme_rgb tc = s->dragging || dk_hot(track) ? C_FAINT : C_LINE;
  dk_fill({r.x + r.w - 8, top, 4, thumb}, 2, tc);
}

// Shortens the text in place, so the caller's buffer needs no extra room. Text of 5 bytes or fewer
// is left alone however wide it is.
void dk_cut_to_width(char *text, int slot, float width) {
  int len = (int)strlen(text);
  if (dk_w(slot, text) <= width || len <= 5) return;
  /* Two bytes at a time back to a character's start; the result (with the
  ** three bytes of "…") is never longer than the text it replaces. */
  char buf[1024];
  // Leaves room for the three bytes of the ellipsis in the text's own length, and for those and
  // the NUL in buf: 1020 + 3 + 1 = 1024.
  int n = std::min(len - 3, (int)sizeof buf - 4);
  for (;;) {
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    snprintf(buf, sizeof buf, "%.*s\xe2\x80\xa6", n, text);
    // Stops at 5 bytes or fewer even when the result is still too wide, so some of the text always
    // remains.
    if (n <= 5 || dk_w(slot, buf) <= width) break;
    n -= 2;
  }
  memcpy(text, buf, strlen(buf) + 1);
}

/* ---- images ---- */

int dk_image_put(int id, int w, int h, const uint8_t *rgba, int nearest) {
  if (id < 0 || id >= DK_IMAGES || w <= 0 || h <= 0 || w > 4096 || h > 4096 || !rgba) return 0;
  kit_image &m = g_img[id];
  m.w = w, m.h = h, m.nearest = nearest;
  m.px.assign(rgba, rgba + (size_t)w * (size_t)h * 4);
  m.dirty = 1;
  return 1;
}

// With w at 0, dk_image draws nothing from now on; the texture itself is destroyed later, by
// image_upload or dk_images_free, since this call only marks it.
void dk_image_drop(int id) {
  if (id < 0 || id >= DK_IMAGES) return;
  kit_image &m = g_img[id];
  m.w = m.h = 0;
  std::vector<uint8_t>().swap(m.px);
  m.dirty = 1;
}

void dk_image(int id, dk_rect r) {
  if (id < 0 || id >= DK_IMAGES || g_img[id].w <= 0) return;
  float s = g_k.s;
  // White multiplies the texture by 1, so the image keeps its own colours and alpha.
  SDL_Color c = {255, 255, 255, 255};
  int a = vert(r.x * s, r.y * s, 0, 0, c), b = vert((r.x + r.w) * s, r.y * s, 1, 0, c);
  int d = vert((r.x + r.w) * s, (r.y + r.h) * s, 1, 1, c), e = vert(r.x * s, (r.y + r.h) * s, 0, 1, c);
  tri(a, b, d, 2 + id);
  tri(a, d, e, 2 + id);
}

// Call it while the renderer still exists, because SDL destroys a renderer's textures along with
// it and the pointers here would then be stale. Each slot returns to its empty state and can be
// filled again.
void dk_images_free(void) {
  for (kit_image &m : g_img) {
    if (m.tex) SDL_DestroyTexture(m.tex);
    m = kit_image{};
  }
}
