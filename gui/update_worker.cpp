/*
** The update checker's thread. Its only request is update_check_once; the
** rest is waiting, on a condition variable rather than in sleep, so that
** update_stop is answered the moment the thread is between requests.
*/
#include "gui/update_worker.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "gui/update_check.h"
#include "gui/update_tag.h"

namespace {

struct update_state {
  std::mutex mu;
  std::condition_variable cv;
  pthread_t thread{};
  int running = 0; /* UI thread only */
  int stop = 0;
  int passes = 0;
  char latest[UPDATE_TEXT_MAX] = {0}; /* empty until a newer release is known */
};

update_state g_upd;

/* One turn: the check when it is switched on. Returns the seconds until
** the next turn. */
int update_turn(void) {
  if (!update_check_enabled()) return UPDATE_EVERY_SECONDS;
  char latest[UPDATE_TEXT_MAX], err[128];
  int newer = 0;
  if (!update_check_once(update_build_version(), latest, sizeof latest, &newer, err, sizeof err)) {
    fprintf(stderr, "update: %s; asking again in %d hours\n", err, UPDATE_RETRY_SECONDS / 3600);
    return UPDATE_RETRY_SECONDS;
  }
  if (newer) {
    std::lock_guard<std::mutex> hold(g_upd.mu);
    snprintf(g_upd.latest, sizeof g_upd.latest, "%s", latest);
  }
  return UPDATE_EVERY_SECONDS;
}

void *update_worker(void *) {
  for (;;) {
    int wait = update_turn();
    std::unique_lock<std::mutex> hold(g_upd.mu);
    g_upd.passes++;
    if (g_upd.latest[0]) break; /* known for the rest of this run */
    if (g_upd.cv.wait_for(hold, std::chrono::seconds(wait), [] { return g_upd.stop != 0; })) break;
  }
  return nullptr;
}

}  // namespace

int update_start(void) {
  if (g_upd.running) return 1;
  {
    std::lock_guard<std::mutex> hold(g_upd.mu);
    if (g_upd.latest[0]) return 1; /* nothing left to learn */
    g_upd.stop = 0;
  }
  if (pthread_create(&g_upd.thread, nullptr, update_worker, nullptr) != 0) {
    fprintf(stderr, "update: cannot start the checker\n");
    return 0;
  }
  g_upd.running = 1;
  return 1;
}

void update_stop(void) {
  if (!g_upd.running) return;
  {
    std::lock_guard<std::mutex> hold(g_upd.mu);
    g_upd.stop = 1;
    g_upd.cv.notify_all();
  }
  pthread_join(g_upd.thread, nullptr);
  g_upd.running = 0;
}

int update_available(char *buf, size_t size) {
  std::lock_guard<std::mutex> hold(g_upd.mu);
  if (!g_upd.latest[0]) return 0;
  if (buf && size) snprintf(buf, size, "%s", g_upd.latest);
  return 1;
}

int update_passes(void) {
  std::lock_guard<std::mutex> hold(g_upd.mu);
  return g_upd.passes;
}
