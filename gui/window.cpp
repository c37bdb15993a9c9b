/*
** The window: its scale from the desktop's font resolution, a size never
** below the interface's minimum and never past the display, and a renderer
** (the GPU's where there is one, else SDL's software renderer).
*/
#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/shell_parts.h"

namespace {

/* The interface's smallest size in interface units, and the start size in
** window pixels. */
const int MIN_W = 520, MIN_H = 640;
const int START_W = 700, START_H = 880;

/* Xft.dpi from the X server's resource database, 0 when unset. */
float xft_dpi(void) {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return 0;
  float dpi = 0;
  const char *rm = XResourceManagerString(d);
  if (rm) {
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(rm);
    char *type = nullptr;
    XrmValue v;
    if (db && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &v) && v.addr) dpi = (float)atof(v.addr);
    if (db) XrmDestroyDatabase(db);
  }
  XCloseDisplay(d);
  return dpi;
}

}  // namespace

float shell_display_scale(void) {
  const char *e = getenv("LUMANET_SCALE");
  float s = e && *e ? (float)atof(e) : 0;
  if (s < 0.5f || s > 4) s = 0;
  if (!s) {
    float dpi = xft_dpi();
    if (dpi >= 48 && dpi <= 384) s = dpi / 96.f;
  }
  return s ? s : 1.f;
}

int shell_window_open(float display, int hidden, SDL_Window **win, SDL_Renderer **ren) {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    fprintf(stderr, "lumanet: no display (%s)\n", SDL_GetError());
    return 0;
  }
  float px = display * 1.25f;
  int min_w = (int)(MIN_W * px + 0.5f), min_h = (int)(MIN_H * px + 0.5f);
  int w = std::max(START_W, min_w), h = std::max(START_H, min_h);
  /* LUMANET_WINDOW_SIZE=WxH in pixels, for screenshots and benchmarks at a
  ** given layout width; still never below the minimum. */
  const char *ws = getenv("LUMANET_WINDOW_SIZE");
  int rw = 0, rh = 0;
  if (ws && sscanf(ws, "%dx%d", &rw, &rh) == 2 && rw > 0 && rh > 0 && rw <= 16384 && rh <= 16384)
    w = std::max(rw, min_w), h = std::max(rh, min_h);
  SDL_Rect usable;
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
    w = std::min(w, usable.w), h = std::min(h, usable.h);
    min_w = std::min(min_w, usable.w), min_h = std::min(min_h, usable.h);
  }
  Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | (hidden ? SDL_WINDOW_HIDDEN : 0);
  *win = SDL_CreateWindow("Lumanet", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!*win) {
    fprintf(stderr, "lumanet: cannot open the window (%s)\n", SDL_GetError());
    return 0;
  }
  SDL_SetWindowMinimumSize(*win, min_w, min_h);
  *ren = SDL_CreateRenderer(*win, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  if (!*ren) *ren = SDL_CreateRenderer(*win, -1, SDL_RENDERER_SOFTWARE);
  if (!*ren) {
    fprintf(stderr, "lumanet: no renderer (%s)\n", SDL_GetError());
    return 0;
  }
  /* Dark from the very first frame, before anything is laid out. */
  SDL_SetRenderDrawColor(*ren, 25, 26, 22, 255);
  SDL_RenderClear(*ren);
  SDL_RenderPresent(*ren);
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(*ren, &info) == 0) fprintf(stderr, "lumanet: renderer %s, scale %.2f\n", info.name, px);
  return 1;
}
