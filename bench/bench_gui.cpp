/*
** The desktop program's costs on a private X server with SDL's software
** renderer (what a machine without a GPU draws with):
**   - the frame time of demo screens (lay out, draw, present) at p50 and
**     p99, as a ratio to the 16.7 ms a frame may take at 60 Hz;
**   - start to the first drawn frame, and resident memory then, each against
**     a bare SDL window that only clears and presents once (the floor any
**     SDL program pays), measured in the same run;
**   - the CPU a window hidden in the tray uses over 10 s, as a share of one
**     core (the program waits for events instead of drawing).
** Prints ratios with the figures they come from in parentheses.
*/
#include <SDL.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/spawn.h"
#include "tests/support/fixtures.h"
#include "tests/support/gui_env.h"
#include "tests/support/sni_watcher.h"
#include "tests/support/xvfb.h"

namespace {

using steady = std::chrono::steady_clock;
typedef std::vector<std::pair<std::string, std::string>> env_list;

/* The reference: a bare SDL window, cleared and presented once. */
int ref_window(void) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_Window *w = SDL_CreateWindow("ref", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 700, 880, 0);
  SDL_Renderer *r = w ? SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE) : nullptr;
  if (!r) return 1;
  SDL_SetRenderDrawColor(r, 25, 26, 22, 255);
  SDL_RenderClear(r);
  SDL_RenderPresent(r);
  fprintf(stderr, "ref: first frame\n");
  for (;;) {
    SDL_Event e;
    SDL_WaitEventTimeout(&e, 100);
  }
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return 0;
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < s.size()) {
    size_t sp = s.find(' ', at);
    fields.push_back(s.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (fields.size() < 13) return 0;
  return (double)(atoll(fields[11].c_str()) + atoll(fields[12].c_str())) / (double)sysconf(_SC_CLK_TCK);
}

bool wait_for_text(const std::string &path, const std::string &text, int limit_ms) {
  auto end = steady::now() + std::chrono::milliseconds(limit_ms);
  while (steady::now() < end) {
    if (bench_read_file(path).find(text) != std::string::npos) return true;
    usleep(1000);
  }
  return false;
}

struct run_env {
  std::string dir, display, bus;
  env_list env(bool with_bus) const { return gui_env(dir, display, with_bus ? bus : "", "/dev/null"); }
};

/* p50 and p99 of one demo screen's frames, in microseconds. */
bool screen_frames(const run_env &re, const std::string &token, long *p50, long *p99) {
  std::string log = re.dir + "/frames-" + token + ".db.log";
  env_list e = re.env(false);
  e.insert(e.end(), {{"LUMANET_OPEN", token}, {"LUMANET_EXIT_AFTER", "300"}, {"LUMANET_FRAME_STATS", "1"}});
  pid_t pid = bench_spawn({bin_path("gui/lumanet"), "--demo", re.dir + "/frames-" + token + ".db"}, "/dev/null",
                          "/dev/null", e);
  int st = 0;
  waitpid(pid, &st, 0);
  std::string l = bench_read_file(log);
  size_t at = l.find("FRAMES n=");
  if (at == std::string::npos) return false;
  const char *p = strstr(l.c_str() + at, "p50_us="), *q = strstr(l.c_str() + at, "p99_us=");
  *p50 = p ? atol(p + 7) : 0, *p99 = q ? atol(q + 7) : 0;
  return p && q;
}

/* Start to first frame (seconds) and resident memory then (KiB). */
bool start_cost(const std::vector<std::string> &args, const env_list &env, const std::string &log,
                const std::string &mark, double *secs, long *kib) {
  auto t0 = steady::now();
  pid_t pid = bench_spawn(args, "/dev/null", log + ".err", env);
  auto end = steady::now() + std::chrono::seconds(60);
  bool ok = false;
  while (!ok && steady::now() < end) {
    ok = bench_read_file(log).find(mark) != std::string::npos ||
         bench_read_file(log + ".err").find(mark) != std::string::npos;
    if (!ok) usleep(1000);
  }
  *secs = std::chrono::duration<double>(steady::now() - t0).count();
  *kib = rss_kib(pid);
  bench_stop(pid);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

/* CPU share of one core used by a window hidden in the tray over 10 s. */
double hidden_cpu(const run_env &re, sni_session &bus, sni_watcher &watcher) {
  env_list e = re.env(true);
  e.push_back({"LUMANET_OPEN", "settings"});
  std::string db = re.dir + "/hidden.db";
  pid_t pid = bench_spawn({bin_path("gui/lumanet"), "--background", db, "127.0.0.1:" + std::to_string(free_port()),
                           "regtest"},
                          "/dev/null", "/dev/null", e);
  if (!watcher.wait_registered(1, 60000) || !wait_for_text(db + ".log", "engines up", 60000)) {
    bench_stop(pid);
    return -1;
  }
  (void)bus;
  sleep(3); /* past the start's one-off work */
  double c0 = cpu_seconds(pid);
  auto t0 = steady::now();
  sleep(10);
  double used = cpu_seconds(pid) - c0;
  double wall = std::chrono::duration<double>(steady::now() - t0).count();
  bench_stop(pid);
  return used / wall;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && !strcmp(argv[1], "--ref-window")) return ref_window();
  temp_dir work;
  xvfb x(work.path.string());
  if (!x.ok()) {
    fprintf(stderr, "bench_gui: Xvfb did not start\n");
    return 1;
  }
  run_env re{work.path.string(), x.display, ""};
  /* Every screen; the lists with the full wallet (408 names, 408 listings,
  ** 512 directory cards); dialogs open over the full lists (every frame
  ** evaluates the dialog's checks, the opening one included). */
  const char *const SCREENS[] = {"crowd,discover",    "crowd,names",           "crowd,market", "receive", "send",
                                 "settings",          "dns",                   "ssl",          "peers",   "consent",
                                 "balance",           "crowd,names,renew",     "crowd,names-sel,batch",
                                 "crowd,market,bid",  "crowd,names,claim",     "crowd,dnsrec"};
  for (const char *s : SCREENS) {
    long p50 = 0, p99 = 0;
    if (!screen_frames(re, s, &p50, &p99)) {
      fprintf(stderr, "bench_gui: no frame figures for %s\n", s);
      return 1;
    }
    char what[96];
    snprintf(what, sizeof what, "frame time, demo %s, software renderer vs 16.7 ms", s);
    printf("%-60s p50 %6.2fx  p99 %6.2fx  (%.2f / %.2f ms; above 1: within a 60 Hz frame)\n", what,
           16667.0 / (double)std::max(1L, p50), 16667.0 / (double)std::max(1L, p99), p50 / 1000.0, p99 / 1000.0);
  }
  std::vector<double> t_app, t_ref;
  long kib_app = 0, kib_ref = 0;
  for (int i = 0; i < 5; i++) {
    double t;
    std::string db = re.dir + "/start-" + std::to_string(i) + ".db";
    if (!start_cost({bin_path("gui/lumanet"), "--demo", db}, re.env(false), db + ".log", "first frame", &t, &kib_app))
      return 1;
    t_app.push_back(t);
    std::string rlog = re.dir + "/ref-" + std::to_string(i) + ".log";
    if (!start_cost({argv[0], "--ref-window"}, re.env(false), rlog, "first frame", &t, &kib_ref)) return 1;
    t_ref.push_back(t);
  }
  double a = median(t_app), r = median(t_ref);
  printf("%-60s %6.2fx  (%.0f ms vs %.0f ms; above 1: as fast as a bare SDL window)\n",
         "start to first frame, lumanet --demo vs a bare SDL window", r / a, a * 1000, r * 1000);
  printf("%-60s %6.2fx  (%.1f MiB vs %.1f MiB)\n", "resident memory at the first frame vs a bare SDL window",
         (double)kib_ref / (double)std::max(1L, kib_app), kib_app / 1024.0, kib_ref / 1024.0);
  sni_session bus(false);
  sni_watcher watcher(bus);
  re.bus = bus.address;
  double cpu = bus.ok() && watcher.ok() ? hidden_cpu(re, bus, watcher) : -1;
  if (cpu < 0) {
    fprintf(stderr, "bench_gui: the hidden window did not start\n");
    return 1;
  }
  printf("%-60s %6.4fx  (of one core over 10 s; near 0: it waits for events)\n", "CPU of a window hidden in the tray",
         cpu);
  return 0;
}
