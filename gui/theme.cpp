/*
** The theme: fonts found through fontconfig, baked once with stb_truetype
** into one atlas, and the palette.
**
** Each slot bakes the Latin text range, every code point the string table
** uses, and the extra symbol, currency and emoji ranges its flags ask for.
** A code point comes from the slot's own face when that face has it, else
** from the symbol, currency or emoji face, so a string never draws a
** missing glyph in any slot. Colour bitmap emoji fonts have no outlines to
** bake: the emoji face is a monochrome one.
*/
#include "gui/theme.h"

#include <SDL.h>
#include <fontconfig/fontconfig.h>
#include <stb_rect_pack.h>
#include <stb_truetype.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fileio.h"
#include "gui/strings.h"

const theme_rgb C_BG = {25, 26, 22, 255}, C_DEEP = {29, 31, 24, 255}, C_CARD = {33, 35, 27, 255},
                C_RAISED = {41, 44, 33, 255}, C_PRESSED = {49, 53, 38, 255}, C_RULE = {35, 38, 29, 255},
                C_LINE = {54, 58, 44, 255}, C_STRONG = {70, 74, 56, 255}, C_TEXT = {233, 239, 216, 255},
                C_TEXT2 = {205, 215, 173, 255}, C_MUTED = {159, 168, 135, 255}, C_DIM = {118, 125, 99, 255},
                C_FAINT = {81, 87, 66, 255}, C_GREEN = {119, 194, 91, 255}, C_LIME = {156, 184, 86, 255},
                C_GREEN_BORDER = {74, 92, 57, 255}, C_ORANGE = {217, 119, 87, 255}, C_DANGER = {107, 74, 62, 255},
                C_SCRIM = {15, 14, 12, 150}, C_BAR = {21, 23, 15, 255};

namespace {

/* Face roles: the three slot faces, then the faces merged into them. */
enum { F_DISPLAY, F_MONO, F_MONO_BOLD, F_SYMBOL, F_COIN, F_EMOJI, F_COUNT };

const char *const ROLE_NAMES[F_COUNT] = {"display", "mono", "mono-bold", "symbol", "coin", "emoji"};

/* Font families by role, first found wins. The display face is a
** handwriting-style one, the mono faces one family in two weights; the
** emoji face must have outlines (a monochrome font). */
const char *const FAMILIES[F_COUNT][3] = {
    {"Comic Neue:style=Regular", "Comic Neue", nullptr},
    {"JetBrains Mono:style=Regular", "DejaVu Sans Mono:style=Book", nullptr},
    {"JetBrains Mono:style=Bold", "DejaVu Sans Mono:style=Bold", nullptr},
    {"Symbola", "DejaVu Sans:style=Book", nullptr},
    {"DejaVu Sans:style=Book", "Symbola", nullptr},
    {"Noto Emoji", "Symbola", nullptr},
};

/* Slots: face, nominal size in interface units, merge flags (1 symbols,
** 2 currency sign, 4 the interface's emoji, 8 the broad emoji blocks). */
struct face_slot {
  int face, size, flags;
};
const face_slot FACE[THEME_SLOTS] = {
    {0, 22, 7}, {0, 18, 11}, {0, 16, 11}, {0, 14, 7}, {0, 13, 7}, {1, 26, 7}, {1, 22, 7}, {1, 16, 7},
    {1, 14, 7}, {1, 13, 7},  {1, 13, 7},  {1, 13, 7}, {1, 12, 7}, {2, 13, 7}, {2, 12, 7},
};

struct cp_range {
  uint32_t lo, hi;
};
const cp_range R_TEXT[] = {{0x20, 0xFF}, {0x2013, 0x2026}, {0x2039, 0x203A}};
const cp_range R_SYM[] = {{0x2192, 0x2192}, {0x2298, 0x2298}, {0x2315, 0x2315},
                          {0x25B0, 0x25BF}, {0x2605, 0x2605}, {0x2713, 0x2713}};
const cp_range R_COIN[] = {{0xA4, 0xA4}};
const cp_range R_UIEMO[] = {{0x26CF, 0x26CF},   {0x26D3, 0x26D3},   {0x2709, 0x2709},   {0x1F331, 0x1F331},
                            {0x1F4CC, 0x1F4CC}, {0x1F507, 0x1F507}, {0x1F50D, 0x1F50D}, {0x1F525, 0x1F525}};
const cp_range R_BROAD[] = {{0x2600, 0x27BF},   {0x2B00, 0x2BFF},   {0x1F300, 0x1F5FF}, {0x1F600, 0x1F64F},
                            {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}};
const uint32_t REPLACEMENT = 0xFFFD;


struct face_file {
  std::string path;
  std::vector<unsigned char> data;
  stbtt_fontinfo info;
  int ok = 0;
};

struct slot_glyphs {
  theme_glyph ascii[128];
  uint8_t ascii_ok[128];
  std::unordered_map<uint32_t, theme_glyph> more;
  float ascent_px = 0;
  int has_face = 0;
};

struct theme_t {
  face_file faces[F_COUNT];
  slot_glyphs slots[THEME_SLOTS];
  SDL_Texture *atlas = nullptr;
  int w = 0, h = 0;
  float scale = 1;
};
theme_t g_t;

/* The file fontconfig matches for a pattern, only when the match is the
** family asked for (fontconfig always answers something). */
std::string fc_file(const char *pattern) {
  FcPattern *p = FcNameParse((const FcChar8 *)pattern);
  if (!p) return "";
  FcConfigSubstitute(nullptr, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult res;
  FcPattern *m = FcFontMatch(nullptr, p, &res);
  std::string out;
  FcChar8 *file = nullptr, *family = nullptr;
  std::string want(pattern);
  want = want.substr(0, want.find(':'));
  if (m && FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch &&
      FcPatternGetString(m, FC_FAMILY, 0, &family) == FcResultMatch && !strcasecmp((const char *)family, want.c_str()))
    out = (const char *)file;
  if (m) FcPatternDestroy(m);
  FcPatternDestroy(p);
  return out;
}

int face_load(face_file *f, const std::string &path) {
  if (path.empty()) return 0;
  size_t len = 0;
  uint8_t *raw = read_file(path.c_str(), &len);
  if (!raw) return 0;
  f->data.assign(raw, raw + len);
  free(raw);
  int off = stbtt_GetFontOffsetForIndex(f->data.data(), 0);
  if (off < 0 || !stbtt_InitFont(&f->info, f->data.data(), off)) return 0;
  f->path = path;
  return f->ok = 1;
}

void faces_find(void) {
  FcInit();
  for (int r = 0; r < F_COUNT; r++) {
    for (int i = 0; FAMILIES[r][i] && !g_t.faces[r].ok; i++) face_load(&g_t.faces[r], fc_file(FAMILIES[r][i]));
    if (!g_t.faces[r].ok) fprintf(stderr, "theme: font for %s (%s) not found\n", ROLE_NAMES[r], FAMILIES[r][0]);
  }
}

/* The face a slot draws with: its own, else the substitutes in order. */
int slot_face(int face) {
  static const int SUBST[3][3] = {{F_DISPLAY, F_MONO, F_MONO_BOLD}, {F_MONO, F_MONO_BOLD, F_DISPLAY},
                                  {F_MONO_BOLD, F_MONO, F_DISPLAY}};
  for (int i = 0; i < 3; i++)
    if (g_t.faces[SUBST[face][i]].ok) return SUBST[face][i];
  return -1;
}

void add_ranges(std::vector<uint32_t> *cps, const cp_range *r, size_t n) {
  for (size_t i = 0; i < n; i++)
    for (uint32_t c = r[i].lo; c <= r[i].hi; c++) cps->push_back(c);
}

/* Every code point a slot bakes. */
std::vector<uint32_t> slot_codepoints(int slot, const std::vector<uint32_t> &from_strings) {
  std::vector<uint32_t> cps(from_strings);
  add_ranges(&cps, R_TEXT, std::size(R_TEXT));
  int fl = FACE[slot].flags;
  if (fl & 1) add_ranges(&cps, R_SYM, std::size(R_SYM));
  if (fl & 2) add_ranges(&cps, R_COIN, std::size(R_COIN));
  if (fl & 4) add_ranges(&cps, R_UIEMO, std::size(R_UIEMO));
  if (fl & 8) add_ranges(&cps, R_BROAD, std::size(R_BROAD));
  cps.push_back(REPLACEMENT);
  std::sort(cps.begin(), cps.end());
  cps.erase(std::unique(cps.begin(), cps.end()), cps.end());
  return cps;
}

/* Which face supplies a code point in a slot whose own face is base. */
int supplier(int base, uint32_t cp) {
  const int order[4] = {base, F_SYMBOL, F_COIN, F_EMOJI};
  for (int f : order)
    if (f >= 0 && g_t.faces[f].ok && stbtt_FindGlyphIndex(&g_t.faces[f].info, (int)cp)) return f;
  return -1;
}

void glyph_store(slot_glyphs *s, uint32_t cp, const stbtt_packedchar &pc) {
  theme_glyph g = {pc.x0, pc.y0, pc.x1, pc.y1, pc.xoff, pc.yoff,
                   pc.xoff2, pc.yoff2, pc.xadvance};
  if (cp < 128) {
    s->ascii[cp] = g;
    s->ascii_ok[cp] = 1;
  } else {
    s->more[cp] = g;
  }
}

/* Packs one slot into the atlas. 0 when the atlas is full. */
int bake_slot(stbtt_pack_context *pc, int slot, const std::vector<uint32_t> &from_strings) {
  slot_glyphs *s = &g_t.slots[slot];
  int base = slot_face(FACE[slot].face);
  if (base < 0) return 1;
  s->has_face = 1;
  float px = (float)FACE[slot].size * g_t.scale;
  int asc, desc, gap;
  stbtt_GetFontVMetrics(&g_t.faces[base].info, &asc, &desc, &gap);
  s->ascent_px = (float)asc * stbtt_ScaleForPixelHeight(&g_t.faces[base].info, px);
  std::vector<int> by_face[F_COUNT];
  for (uint32_t cp : slot_codepoints(slot, from_strings)) {
    int f = supplier(base, cp);
    if (f >= 0) by_face[f].push_back((int)cp);
  }
  for (int f = 0; f < F_COUNT; f++) {
    if (by_face[f].empty()) continue;
    std::vector<stbtt_packedchar> out(by_face[f].size());
    stbtt_pack_range r = {};
    r.font_size = px;
    r.array_of_unicode_codepoints = by_face[f].data();
    r.num_chars = (int)by_face[f].size();
    r.chardata_for_range = out.data();
    if (!stbtt_PackFontRanges(pc, g_t.faces[f].data.data(), 0, &r, 1)) return 0;
    for (size_t i = 0; i < out.size(); i++) glyph_store(s, (uint32_t)by_face[f][i], out[i]);
  }
  return 1;
}

/* Bakes every slot into an alpha image of w x h; 0 when they do not fit. */
int bake_all(std::vector<unsigned char> *alpha, int w, int h) {
  std::vector<uint32_t> from_strings(STR_COUNT * 4);
  int n = ui_str_codepoints(from_strings.data(), (int)from_strings.size());
  from_strings.resize((size_t)std::min<int>(n, (int)from_strings.size()));
  alpha->assign((size_t)w * (size_t)h, 0);
  stbtt_pack_context pc;
  if (!stbtt_PackBegin(&pc, alpha->data(), w, h, w, 1, nullptr)) return 0;
  stbtt_PackSetOversampling(&pc, 1, 1);
  int ok = 1;
  for (int i = 0; i < THEME_SLOTS && ok; i++) {
    g_t.slots[i] = slot_glyphs();
    ok = bake_slot(&pc, i, from_strings);
  }
  stbtt_PackEnd(&pc);
  return ok;
}

int upload(SDL_Renderer *r, const std::vector<unsigned char> &alpha, int w, int h) {
  std::vector<uint32_t> rgba((size_t)w * (size_t)h);
  for (size_t i = 0; i < rgba.size(); i++) rgba[i] = 0x00FFFFFFu | ((uint32_t)alpha[i] << 24);
  g_t.atlas = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, w, h);
  if (!g_t.atlas) {
    fprintf(stderr, "theme: cannot create the font atlas (%s)\n", SDL_GetError());
    return 0;
  }
  SDL_UpdateTexture(g_t.atlas, nullptr, rgba.data(), w * 4);
  SDL_SetTextureBlendMode(g_t.atlas, SDL_BLENDMODE_BLEND);
  SDL_SetTextureScaleMode(g_t.atlas, SDL_ScaleModeLinear);
  g_t.w = w, g_t.h = h;
  return 1;
}

}  // namespace

int theme_init(SDL_Renderer *r, float scale) {
  g_t.scale = scale > 0.25f ? scale : 1.25f;
  faces_find();
  std::vector<unsigned char> alpha;
  int w = 1024, h = 1024;
  while (!bake_all(&alpha, w, h)) {
    if (w >= 8192) {
      fprintf(stderr, "theme: the glyphs do not fit an 8192-pixel atlas\n");
      break;
    }
    (w <= h ? w : h) *= 2;
  }
  /* The font files are only needed while baking. */
  for (face_file &f : g_t.faces) std::vector<unsigned char>().swap(f.data);
  int any = 0;
  for (const face_file &f : g_t.faces) any |= f.ok;
  return upload(r, alpha, w, h) && any;
}

void theme_free(void) {
  if (g_t.atlas) SDL_DestroyTexture(g_t.atlas);
  g_t.atlas = nullptr;
  FcFini();
}

SDL_Texture *theme_atlas(void) { return g_t.atlas; }

int theme_atlas_size(int *w, int *h) {
  *w = g_t.w, *h = g_t.h;
  return g_t.atlas != nullptr;
}

float theme_scale(void) { return g_t.scale; }

float theme_lineh(int slot) { return slot >= 0 && slot < THEME_SLOTS ? (float)FACE[slot].size : 0; }

float theme_ascent_px(int slot) { return slot >= 0 && slot < THEME_SLOTS ? g_t.slots[slot].ascent_px : 0; }

static const theme_glyph *glyph_find(const slot_glyphs &s, uint32_t cp) {
  if (cp < 128) return s.ascii_ok[cp] ? &s.ascii[cp] : nullptr;
  auto it = s.more.find(cp);
  return it == s.more.end() ? nullptr : &it->second;
}

const theme_glyph *theme_glyph_of(int slot, uint32_t cp) {
  if (slot < 0 || slot >= THEME_SLOTS || !g_t.slots[slot].has_face) return nullptr;
  const slot_glyphs &s = g_t.slots[slot];
  const theme_glyph *g = glyph_find(s, cp);
  if (!g) g = glyph_find(s, REPLACEMENT);
  if (!g) g = glyph_find(s, '?');
  return g;
}

int theme_has_glyph(int slot, uint32_t cp) {
  return slot >= 0 && slot < THEME_SLOTS && glyph_find(g_t.slots[slot], cp) != nullptr;
}

theme_rgb theme_fade_step(int level) {
  if (level <= 0) return C_TEXT;
  if (level == 1) return C_MUTED;
  if (level == 2) return C_DIM;
  return C_FAINT;
}

const char *theme_face_file(const char *role) {
  for (int r = 0; r < F_COUNT; r++)
    if (!strcmp(role, ROLE_NAMES[r])) return g_t.faces[r].path.c_str();
  return "";
}
