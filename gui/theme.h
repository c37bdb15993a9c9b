/*
** The theme: the fifteen font slots baked into one atlas at start, their
** line heights, and the palette every screen draws with. Faces are found
** through fontconfig by family; glyphs come from the slot's face first, then
** from the symbol, currency and emoji faces, so every code point the string
** table uses has a glyph in every slot.
*/
#ifndef LUMANET_GUI_THEME_H
#define LUMANET_GUI_THEME_H

#include <cstdint>

struct SDL_Renderer;
struct SDL_Texture;

enum { THEME_SLOTS = 15 };

/* A baked glyph: its box in the atlas and its placement against the pen, in
** pixels at the baked scale. */
struct theme_glyph {
  uint16_t x0, y0, x1, y1;
  float xoff, yoff, xoff2, yoff2;
  float advance;
};

struct theme_rgb {
  uint8_t r, g, b, a;
};

/* The palette, by the role each colour plays. */
extern const theme_rgb C_BG, C_DEEP, C_CARD, C_RAISED, C_PRESSED, C_RULE, C_LINE, C_STRONG, C_TEXT, C_TEXT2,
    C_MUTED, C_DIM, C_FAINT, C_GREEN, C_LIME, C_GREEN_BORDER, C_ORANGE, C_DANGER, C_SCRIM, C_BAR;

/* Finds the faces, bakes every slot at size x scale pixels and uploads the
** atlas to the renderer. 1 when at least one face was found (without any,
** text is not drawn but everything else is). Once, on the first frame. */
int theme_init(SDL_Renderer *r, float scale);
/* Frees the atlas texture (before the renderer goes). */
void theme_free(void);
SDL_Texture *theme_atlas(void);
int theme_atlas_size(int *w, int *h);
float theme_scale(void);
/* The slot's line height in interface units (its nominal size); 0 outside
** the table. */
float theme_lineh(int slot);
/* The slot's ascent in pixels at the baked scale. */
float theme_ascent_px(int slot);
/* The glyph for a code point in a slot: the replacement glyph when the slot
** has none; nullptr only when the slot has no face at all. */
const theme_glyph *theme_glyph_of(int slot, uint32_t cp);
/* 1 when the slot has a real glyph for the code point. */
int theme_has_glyph(int slot, uint32_t cp);
/* Colour for fading text by level: 0 or below text, 1 muted, 2 dim, above
** faint. */
theme_rgb theme_fade_step(int level);
/* The font file chosen for a face role ("display", "mono", "mono-bold",
** "symbol", "coin", "emoji"), "" when none was found. */
const char *theme_face_file(const char *role);

#endif
