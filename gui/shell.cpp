/*
** The desktop program's shell: the command line, the log, one running
** instance per database, the engines' boot, the first screen and dialog,
** and the frame loop that advances the view model, runs the test hooks,
** keeps the tray current and draws the interface.
**
** Everything here runs on the window's thread. The tray's thread and the
** signal handlers only raise flags or post SDL events.
*/
#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stb_image_write.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/engine.h"
#include "app/sysinstall.h"
#include "core/win_compat.h"
#include "dns/dirscan.h"
#include "dns/dnsnet.h"
#include "gui/app.h"
#include "gui/favicon.h"
#include "gui/update_worker.h"
#include "gui/edit.h"
#include "gui/hooks.h"
#include "gui/kit.h"
#include "gui/model.h"
#include "gui/shell_parts.h"
#include "gui/theme.h"
#include "gui/tray.h"
#include "gui/ui.h"
#include "gui/views.h"
#include "indexer/node.h"
#include "platform/platform.h"
#include "tls/webproxy.h"
#include "wallet/ops.h"
#include "wallet/signer.h"
#include "wallet/wallet.h"

ui_state UI;
app_state S;

namespace {

struct window_t {
  SDL_Window *win = nullptr;
  SDL_Renderer *ren = nullptr;
  SDL_Cursor *cursors[3] = {};
  int cursor = -1;
  float display = 1;
  int themed = 0;
  int done = 0;
  Uint32 ev_show = 0;
  dk_input in = {};
};
window_t g_w;

std::atomic<int> g_signal{0};
std::atomic<int> g_really_quit{0};
char g_lock_why[768] = "";

void on_signal(int) { g_signal.store(1); }

/* LUMANET_SHOT_PREFIX: each SIGUSR1 asks for the next drawn frame as
** PREFIX-N.png (N from 1), logged as "lumanet: screenshot PATH", so a
** script driving the window keeps a picture of every step. */
std::atomic<int> g_shots_asked{0};
int g_shots_taken = 0;
void on_shot_signal(int) { g_shots_asked.fetch_add(1); }

void frame_stats_print(void);

/* ---- command line and log ---- */

const char DEFAULT_SEEDS[] = "auto";

void parse_args(int argc, char **argv) {
  snprintf(S.coin, sizeof S.coin, "lum");
  snprintf(S.seeds, sizeof S.seeds, "%s", DEFAULT_SEEDS);
  int pos = 0;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (!strcmp(a, "--demo")) S.demo = 1;
    else if (!strcmp(a, "--background")) S.background = 1;
    else if (!strncmp(a, "--datacarriersize=", 18)) swl_set_datacarriersize(atoi(a + 18));
    else if (pos == 0 && ++pos) snprintf(S.db_path, sizeof S.db_path, "%s", a);
    else if (pos == 1 && ++pos) snprintf(S.seeds, sizeof S.seeds, "%s", a);
    else if (pos == 2 && ++pos) snprintf(S.coin, sizeof S.coin, "%s", a);
  }
  if (!S.db_path[0]) {
    char file[32];
    snprintf(file, sizeof file, "%s.db", S.coin);
    platform_data_path(file, S.db_path, sizeof S.db_path);
  }
}

void open_log(void) {
  char path[600];
  snprintf(path, sizeof path, "%s.log", S.db_path);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  dup2(fd, 2);
  close(fd);
  static char buf[4096];
  setvbuf(stderr, buf, _IOLBF, sizeof buf);
  fprintf(stderr, "---- lumanet boot %lld ----\n", (long long)time(nullptr));
}

}  // namespace

/* ---- single instance ---- */

int db_lock_try(void) {
  if (S.lock_fd >= 0) return 1;
  char path[560];
  snprintf(path, sizeof path, "%s.lock", S.db_path);
  int fd = dnet_lock_open(path);
  if (fd < 0) {
    /* A lock nobody can take guards nothing: two programs would share the
    ** database. Say why instead of booting. */
    snprintf(g_lock_why, sizeof g_lock_why, "cannot open %s: %s", path, strerror(errno));
    fprintf(stderr, "lumanet: %s\n", g_lock_why);
    return 0;
  }
  if (dnet_flock(fd, DNET_LOCK_EX | DNET_LOCK_NB) != 0) {
    dnet_lock_close(fd);
    return 0;
  }
  g_lock_why[0] = 0;
  S.lock_fd = fd;
  return 1;
}

const char *app_lock_reason(void) { return g_lock_why; }

/* ---- engines ---- */

void engines_boot(void) {
  if (S.engines_up) return;
  idx_sync_agent = "/lumanet-desktop:0.2.2/";
  dnsnet_boot(S.coin, S.db_path);
  dnsnet_start();
  char dir[512];
  snprintf(dir, sizeof dir, "%s", S.db_path);
  dnet_dirname(dir);
  webproxy_set_coin(S.coin);
  char why[256];
  webproxy_start(dnsnet_store_path(), dnsnet_chain_path(), dir, why, sizeof why);
  dirscan_set_coin(S.coin);
  dirscan_start(dnsnet_store_path(), dnsnet_chain_path());
  if (wallet_boot(S.coin, S.db_path)) {
    engine_watch(S.db_path, WLT.h160);
    ops_init(S.coin, S.db_path, S.seeds, WLT.h160, 0);
  }
  zonekey_boot(S.coin, S.db_path);
  engine_start(S.coin, S.db_path, S.seeds);
  update_start();
  S.engines_up = 1;
  fprintf(stderr, "lumanet: engines up on %s\n", S.db_path);
}

/* Stops what runs, newest first; the operation queue before the engines
** it uses, so a broadcast in hand finishes or is kept. */
void engines_stop(void) {
  if (!S.engines_up) return;
  ops_shutdown();
  favicon_stop();
  update_stop();
  dirscan_stop();
  webproxy_stop_request();
  dnsnet_stop_request();
  webproxy_stop();
  dnsnet_stop();
  engine_stop();
  S.engines_up = 0;
}

float app_px_scale(void) { return g_w.display * 1.25f; }

int app_db_locked(void) { return !S.demo && !S.engines_up; }

int app_db_retry(void) {
  if (!db_lock_try()) return 0;
  engines_boot();
  model_init(0, (int64_t)time(nullptr));
  return 1;
}

void app_really_quit(void) { g_really_quit.store(1); }

int platform_window_visible(void) {
  if (!g_w.win) return 1;
  Uint32 f = SDL_GetWindowFlags(g_w.win);
  return (f & SDL_WINDOW_SHOWN) && !(f & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED));
}

static void shutdown_all(void) {
  engines_stop();
  tray_stop();
  ui_stop();
  view_wallet_stop();
  dk_images_free();
  theme_free();
  for (SDL_Cursor *&c : g_w.cursors)
    if (c) SDL_FreeCursor(c), c = nullptr;
  if (g_w.ren) SDL_DestroyRenderer(g_w.ren);
  if (g_w.win) SDL_DestroyWindow(g_w.win);
  g_w.ren = nullptr, g_w.win = nullptr;
  SDL_Quit();
  /* SDL leaves the session-bus library it loaded for the screensaver and
  ** input methods running (the program might share it); nothing here does,
  ** so close it before the process ends. */
  if (void *dbus = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_NOLOAD)) {
    if (auto shutdown = (void (*)(void))dlsym(dbus, "dbus_shutdown")) shutdown();
    dlclose(dbus);
  }
}

void hook_exit(int status) {
  frame_stats_print();
  fflush(stdout);
  shutdown_all();
  fflush(stderr);
  exit(status);
}

/* ---- window ---- */

namespace {

void window_show(void) {
  SDL_ShowWindow(g_w.win);
  SDL_RestoreWindow(g_w.win);
  SDL_RaiseWindow(g_w.win);
}

void tray_show(void *) {
  SDL_Event e = {};
  e.type = g_w.ev_show;
  SDL_PushEvent(&e);
}

void tray_quit(void *) {
  g_really_quit.store(1);
  SDL_Event e = {};
  e.type = SDL_QUIT;
  SDL_PushEvent(&e);
}

void tray_setup(void) {
  static const tray_hooks HOOKS = {nullptr, tray_show, tray_quit};
  S.tray = tray_start(&HOOKS);
  if (!S.tray) fprintf(stderr, "lumanet: no tray host on this desktop: closing the window ends the program\n");
}

void tray_update(void) {
  if (!S.tray) return;
  char lines[TRAY_LINES][64];
  status_lines(lines);
  const char *p[TRAY_LINES];
  for (int i = 0; i < TRAY_LINES; i++) p[i] = lines[i];
  tray_set_lines(p);
}

/* A quit request: the window's close button, the window manager's close,
** or the tray's Quit. With a tray it only hides the window, unless the
** user chose Quit there. */
void on_quit_request(void) {
  if (getenv("LUMANET_CLOSE_TEST")) fprintf(stderr, "CLOSETEST quit_requested really=%d\n", g_really_quit.load());
  if (S.demo || !S.tray || g_really_quit.load()) {
    g_w.done = 1;
    return;
  }
  SDL_HideWindow(g_w.win);
}

void on_window_event(const SDL_WindowEvent &e) {
  if (e.event == SDL_WINDOWEVENT_CLOSE) {
    SDL_Event q = {};
    q.type = SDL_QUIT;
    SDL_PushEvent(&q);
  } else if (e.event == SDL_WINDOWEVENT_MINIMIZED && S.tray && !S.demo) {
    SDL_HideWindow(g_w.win);
  } else if (e.event == SDL_WINDOWEVENT_FOCUS_LOST || e.event == SDL_WINDOWEVENT_HIDDEN) {
    dialogs_focus_lost();
  }
}

void on_event(const SDL_Event &e);

/* This frame's events. A frame holds one press of the button, so a press
** starts a frame of its own and ends it: a click and what is typed after
** it are never merged with the next click (a slow frame would otherwise
** type the text of two fields into the second one). */
void pump_events(void) {
  SDL_Event e;
  int taken = 0;
  for (;;) {
    SDL_PumpEvents();
    if (SDL_PeepEvents(&e, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1) return;
    int press = e.type == SDL_MOUSEBUTTONDOWN;
    if (press && taken) return;
    if (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1) return;
    on_event(e);
    taken++;
    if (press) return;
  }
}

void on_event(const SDL_Event &e) {
  float s = app_px_scale();
  if (e.type == SDL_QUIT) on_quit_request();
  else if (e.type == SDL_WINDOWEVENT) on_window_event(e.window);
  else if (e.type == g_w.ev_show) window_show();
  else if (e.type == SDL_MOUSEMOTION) g_w.in.mx = (float)e.motion.x / s, g_w.in.my = (float)e.motion.y / s;
  else if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
    g_w.in.mx = (float)e.button.x / s, g_w.in.my = (float)e.button.y / s;
    g_w.in.pressed = 1, g_w.in.down = 1, g_w.in.clicks = e.button.clicks;
  } else if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT) {
    g_w.in.down = 0;
  } else if (e.type == SDL_MOUSEWHEEL) {
    g_w.in.wheel += e.wheel.preciseY;
  } else if (e.type == SDL_KEYDOWN && g_w.in.nkeys < DK_KEYS_MAX) {
    g_w.in.keys[g_w.in.nkeys++] = dk_key{e.key.keysym.sym, e.key.keysym.mod};
  } else if (e.type == SDL_TEXTINPUT) {
    size_t have = strlen(g_w.in.text);
    snprintf(g_w.in.text + have, sizeof g_w.in.text - have, "%s", e.text.text);
    g_w.in.editing[0] = 0;
  } else if (e.type == SDL_TEXTEDITING) {
    snprintf(g_w.in.editing, sizeof g_w.in.editing, "%s", e.edit.text);
  }
}

void set_cursor(int c) {
  if (c == g_w.cursor || c < 0 || c > 2) return;
  static const SDL_SystemCursor SYS[3] = {SDL_SYSTEM_CURSOR_ARROW, SDL_SYSTEM_CURSOR_HAND, SDL_SYSTEM_CURSOR_IBEAM};
  if (!g_w.cursors[c]) g_w.cursors[c] = SDL_CreateSystemCursor(SYS[c]);
  if (g_w.cursors[c]) SDL_SetCursor(g_w.cursors[c]);
  g_w.cursor = c;
}

void draw_present(void);

/* Draws the interface into the back buffer (no present). */
void draw(void) {
  model_refresh_pending();
  if (!g_w.themed) {
    theme_init(g_w.ren, app_px_scale());
    g_w.themed = 1;
  }
  int pw, ph;
  SDL_GetRendererOutputSize(g_w.ren, &pw, &ph);
  float s = app_px_scale();
  dk_frame_begin(&g_w.in);
  ui_frame((float)pw / s, (float)ph / s);
  ui_edit_frame_end();
  SDL_SetRenderDrawColor(g_w.ren, 25, 26, 22, 255);
  SDL_RenderClear(g_w.ren);
  dk_flush(g_w.ren);
  set_cursor(dk_cursor());
  g_w.in.pressed = 0;
  g_w.in.wheel = 0;
  g_w.in.nkeys = 0;
  g_w.in.text[0] = 0;
}

/* LUMANET_SCREENSHOT: the rendered frame as PNG, read back from the
** renderer before it is presented. */
void screenshot(const char *path) {
  int pw, ph;
  SDL_GetRendererOutputSize(g_w.ren, &pw, &ph);
  std::vector<unsigned char> px((size_t)pw * (size_t)ph * 4);
  if (SDL_RenderReadPixels(g_w.ren, nullptr, SDL_PIXELFORMAT_ABGR8888, px.data(), pw * 4) != 0 ||
      !stbi_write_png(path, pw, ph, 4, px.data(), pw * 4))
    fprintf(stderr, "lumanet: cannot write the screenshot %s\n", path);
}

void exit_after(void) {
  const char *ea = getenv("LUMANET_EXIT_AFTER");
  if (!ea || S.frames < atoi(ea)) return;
  const char *shot = getenv("LUMANET_SCREENSHOT");
  if (shot && *shot && platform_window_visible()) {
    draw();
    screenshot(shot);
  }
  sysinstall_probe_t p = {};
  if (!S.demo) sysinstall_probe(&p);
  fprintf(stderr, "SMOKE OK frames=%d view=%d dialog=%d ca=%d resolver=%d pf=%d pac=%d\n", S.frames, UI.view,
          UI.dialog, p.ca, p.resolver, p.pf, p.pac);
  hook_exit(0);
}

/* LUMANET_FRAME_STATS: how long each drawn frame took to lay out, draw and
** present, printed at the end as percentiles (for the benchmark). */
std::vector<uint32_t> g_frame_us;

void frame_stats_print(void) {
  if (!getenv("LUMANET_FRAME_STATS") || g_frame_us.empty()) return;
  std::vector<uint32_t> v(g_frame_us);
  std::sort(v.begin(), v.end());
  fprintf(stderr, "FRAMES n=%zu p50_us=%u p99_us=%u\n", v.size(), v[v.size() / 2], v[v.size() * 99 / 100]);
}

/* The first drawn frame, with the time since the program started. */
void first_frame_note(void) {
  static int noted = 0;
  if (noted++) return;
  fprintf(stderr, "lumanet: first frame after %llu ms\n", (unsigned long long)SDL_GetTicks64());
}

void draw_present(void) {
  Uint64 t0 = SDL_GetPerformanceCounter();
  draw();
  if (g_shots_taken < g_shots_asked.load()) {
    g_shots_taken = g_shots_asked.load();
    char path[1024];
    snprintf(path, sizeof path, "%s-%d.png", getenv("LUMANET_SHOT_PREFIX"), g_shots_taken);
    screenshot(path);
    fprintf(stderr, "lumanet: screenshot %s\n", path);
  }
  SDL_RenderPresent(g_w.ren);
  if (g_frame_us.size() < 1000000)
    g_frame_us.push_back((uint32_t)((SDL_GetPerformanceCounter() - t0) * 1000000 / SDL_GetPerformanceFrequency()));
  first_frame_note();
}

/* One frame; steps > 1 while hidden, when the loop wakes less often. */
void frame(int steps) {
  int prev = S.frames;
  if (prev == 0 && S.background && !S.demo) SDL_HideWindow(g_w.win);
  S.frames += steps;
  int64_t now = (int64_t)time(nullptr);
  /* The model ticks on frames 1, 61, 121, ... and the tray follows it. */
  int tick = prev == 0 || (prev - 1) / 60 != (S.frames - 1) / 60;
  if (tick) model_tick(now);
  else M.now = now;
  exit_after();
  if (S.demo) {
    shell_demo_frame(S.frames);
    if (platform_window_visible()) draw_present();
    return;
  }
  hooks_frame(prev, S.frames);
  if (tick) tray_update();
  if (!platform_window_visible()) return;
  draw_present();
}

}  // namespace

/* ---- start ---- */

static void early_background(void) {
  if (S.demo) return;
  if (!S.background && sysinstall_bgstart_state()) S.background = 1;
  if (!S.background || S.lock_fd >= 0) return;
  /* A second background start is absorbed by the first, before any window
  ** exists; a lock file that cannot be opened is reported by the regular
  ** start. */
  if (!db_lock_try() && !app_lock_reason()[0]) exit(0);
}

static int app_init(void) {
  early_background();
  g_w.display = shell_display_scale();
  if (!shell_window_open(g_w.display, S.background && !S.demo, &g_w.win, &g_w.ren)) return 0;
  g_w.ev_show = SDL_RegisterEvents(1);
  if (!S.demo) {
    tray_setup();
    /* Without a tray host a hidden window could never be reached. */
    if (!S.tray && S.background) S.background = 0, SDL_ShowWindow(g_w.win);
  }
  if (getenv("LUMANET_SELFTEST")) fprintf(stderr, "wallet selftest: %s\n", swl_selftest() == 0 ? "PASS" : "FAIL");
  if (S.demo) snprintf(WLT.coin, sizeof WLT.coin, "%s", S.coin);
  else if (db_lock_try()) engines_boot();
  UI.name_open = -1, UI.rec_index = -1, UI.site_row = 0;
  model_init(S.demo, (int64_t)time(nullptr));
  shell_apply_open(getenv("LUMANET_OPEN"));
  if (!S.demo) shell_first_dialog();
  return 1;
}

int main(int argc, char **argv) {
  S.lock_fd = -1;
  parse_args(argc, argv);
  open_log();
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  platform_stop_signals(on_signal);
#ifdef SIGUSR1
  if (getenv("LUMANET_SHOT_PREFIX") && *getenv("LUMANET_SHOT_PREFIX")) signal(SIGUSR1, on_shot_signal);
#endif
  if (!app_init()) {
    shutdown_all();
    return 1;
  }
  Uint64 last = SDL_GetTicks64();
  while (!g_w.done) {
    /* A signal ends the program as Quit does, after one last frame for the
    ** input that came before it. */
    int ending = g_signal.load();
    int visible = platform_window_visible();
    SDL_Event e;
    /* Hidden, the program waits for events instead of spinning, and counts
    ** the frames it would have drawn so the hooks and the model's cadence
    ** keep their clock. */
    if (!visible && SDL_WaitEventTimeout(&e, 250)) on_event(e);
    pump_events();
    Uint64 now = SDL_GetTicks64();
    int steps = visible ? 1 : (int)std::clamp<Uint64>((now - last) * 60 / 1000, 1, 600);
    frame(steps);
    Uint64 spent = SDL_GetTicks64() - now;
    if (ending) break;
    if (visible && spent < 16) SDL_Delay((Uint32)(16 - spent));
    last = now;
  }
  if (getenv("LUMANET_CLOSE_TEST") || getenv("LUMANET_QUIT_TEST")) fprintf(stderr, "CLOSETEST cleanup called\n");
  /* LUMANET_STATE_AT_EXIT: where the interface stood, for tests that drive
  ** it with real input and end it with a signal or a close. */
  if (getenv("LUMANET_STATE_AT_EXIT"))
    fprintf(stderr, "STATE view=%d dialog=%d popup=%d frames=%d visible=%d\n", UI.view, UI.dialog, UI.popup, S.frames,
            platform_window_visible());
  /* LUMANET_SCREENSHOT without LUMANET_EXIT_AFTER: the last frame, for
  ** tests that end the program once the state they wait for shows. */
  const char *shot = getenv("LUMANET_SCREENSHOT");
  if (shot && *shot && !getenv("LUMANET_EXIT_AFTER") && platform_window_visible()) {
    draw();
    screenshot(shot);
  }
  frame_stats_print();
  shutdown_all();
  fprintf(stderr, "lumanet: stopped\n");
  return 0;
}
