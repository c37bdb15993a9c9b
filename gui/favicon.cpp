/*
** The site-icon fetcher. The UI thread queues names and reads finished
** entries under one mutex; the worker sleeps on a condition variable until
** a name is queued or it is told to stop, fetches and decodes without the
** mutex, and stores the result by name, so an entry replaced meanwhile
** simply drops the late image.
*/
#include "gui/favicon.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "gui/favicon_decode.h"

namespace {

enum {
  FAVICON_CONNECT_MS = 5000,  /* the door is on this machine: it answers at once or not at all */
  FAVICON_TOTAL_MS = 30000,   /* one whole request, tunnel and TLS included */
  FAVICON_STALL_SECONDS = 10, /* a body that sends nothing for this long is given up */
  FAVICON_CA_MAX = 4096,      /* longest root-file path */
};

/* The two files asked for, in order; the second only when the first gave
** no body at all (a body that does not decode is not retried). */
const char *const FAVICON_PATHS[] = {"/favicon.ico", "/favicon.png"};

struct favicon_entry {
  char name[40];
  int state; /* FAVICON_QUEUED, FAVICON_READY, FAVICON_FAILED */
  uint8_t *pixels;
  int width, height;
  int64_t retry_at; /* FAVICON_FAILED: queued again by a query from here */
  int64_t used_at;  /* last query, for replacing the least recently used */
};

struct favicon_state {
  std::mutex mu;
  std::condition_variable cv;
  pthread_t thread{};
  std::atomic<int> running{0};
  std::atomic<int> stop{0}; /* read by curl's progress callback too */
  favicon_entry entries[FAVICON_ENTRIES];
  int count = 0;
  int port = 0;
  char ca[FAVICON_CA_MAX] = {0};
};

favicon_state g_fav;
std::atomic<int64_t (*)(void)> g_clock{nullptr};
std::atomic<int> g_plain{0};
std::once_flag g_curl_once;
int g_boot_warned = 0; /* UI thread: a refused boot is said once, not every frame */

/* One line on standard error for a refused boot, the first time only. */
int favicon_boot_fail(const char *why, const char *what) {
  if (!g_boot_warned) fprintf(stderr, "favicon: %s %s\n", why, what);
  g_boot_warned = 1;
  return 0;
}

int64_t favicon_now(void) {
  int64_t (*fn)(void) = g_clock.load();
  if (fn) return fn();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec;
}

/* ---- One request ---------------------------------------------------------- */

struct curl_deleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
typedef std::unique_ptr<CURL, curl_deleter> curl_ptr;

/* Appends the body, and ends the transfer the moment it passes the cap. */
size_t favicon_on_body(char *data, size_t size, size_t n, void *userp) {
  std::vector<uint8_t> *body = (std::vector<uint8_t> *)userp;
  size_t len = size * n;
  if (len > (size_t)FAVICON_MAX_BYTES - body->size()) return 0;
  body->insert(body->end(), (uint8_t *)data, (uint8_t *)data + len);
  return len;
}

/* Called while a transfer waits or moves: non-zero abandons it. */
int favicon_on_progress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_fav.stop.load() ? 1 : 0; }

void favicon_set_transport(CURL *c, int port, const char *ca) {
  char proxy[40];
  snprintf(proxy, sizeof proxy, "http://127.0.0.1:%d", port);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy);
  curl_easy_setopt(c, CURLOPT_PROXYTYPE, (long)CURLPROXY_HTTP);
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L); /* CONNECT, as for https, also in plain test mode */
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");         /* no environment setting may send it past the door */
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, g_plain.load() ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr); /* only our root vouches for .luma */
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
}

void favicon_set_limits(CURL *c, std::vector<uint8_t> *body) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, (long)FAVICON_CONNECT_MS);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, (long)FAVICON_TOTAL_MS);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, (long)FAVICON_STALL_SECONDS);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)FAVICON_MAX_BYTES);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "lumanet-desktop");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, favicon_on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, favicon_on_progress);
}

/* GET path of NAME.luma through the door: 1 and the body on a 200 answer
** with a non-empty body of at most FAVICON_MAX_BYTES, else 0. */
int favicon_get(const char *name, const char *path, int port, const char *ca, std::vector<uint8_t> *body) {
  body->clear();
  char url[128];
  snprintf(url, sizeof url, "%s://%s.luma%s", g_plain.load() ? "http" : "https", name, path);
  curl_ptr c(curl_easy_init());
  if (!c) return 0;
  curl_easy_setopt(c.get(), CURLOPT_URL, url);
  favicon_set_transport(c.get(), port, ca);
  favicon_set_limits(c.get(), body);
  CURLcode rc = curl_easy_perform(c.get());
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200 || body->empty()) {
    if (rc != CURLE_OK && rc != CURLE_ABORTED_BY_CALLBACK)
      fprintf(stderr, "favicon: %s: %s\n", url, curl_easy_strerror(rc));
    body->clear();
    return 0;
  }
  return 1;
}

/* The icon of a name: 1 and the image, or 0. */
int favicon_fetch(const char *name, int port, const char *ca, favicon_image *img) {
  std::vector<uint8_t> body;
  for (const char *path : FAVICON_PATHS) {
    if (g_fav.stop.load()) return 0;
    if (!favicon_get(name, path, port, ca, &body)) continue;
    char err[96];
    if (!favicon_decode(body.data(), body.size(), img, err, sizeof err)) {
      fprintf(stderr, "favicon: %s.luma%s: %s\n", name, path, err);
      return 0;
    }
    if ((int64_t)img->width * img->height * 4 > FAVICON_PIXELS_MAX) {
      favicon_free(img);
      return 0;
    }
    return 1;
  }
  return 0;
}

/* ---- The table (callers hold g_fav.mu) ------------------------------------ */

favicon_entry *favicon_find(const char *name) {
  for (int i = 0; i < g_fav.count; i++)
    if (strcmp(g_fav.entries[i].name, name) == 0) return &g_fav.entries[i];
  return nullptr;
}

favicon_entry *favicon_first_queued(void) {
  for (int i = 0; i < g_fav.count; i++)
    if (g_fav.entries[i].state == FAVICON_QUEUED) return &g_fav.entries[i];
  return nullptr;
}

/* Frees an entry's pixels and clears it. */
void favicon_drop(favicon_entry *e) {
  favicon_image img{e->pixels, e->width, e->height};
  favicon_free(&img);
  *e = favicon_entry{};
}

/* A slot for a new name: a free one, else the least recently queried
** entry when it has been left alone long enough; null when none. */
favicon_entry *favicon_slot(int64_t now) {
  if (g_fav.count < FAVICON_ENTRIES) return &g_fav.entries[g_fav.count++];
  favicon_entry *oldest = &g_fav.entries[0];
  for (int i = 1; i < g_fav.count; i++)
    if (g_fav.entries[i].used_at < oldest->used_at) oldest = &g_fav.entries[i];
  if (now - oldest->used_at < FAVICON_IDLE_EVICT) return nullptr;
  favicon_drop(oldest);
  return oldest;
}

/* Stores the worker's result for a name; the image is freed when the
** name has left the table meanwhile. */
void favicon_store(const char *name, favicon_image *img, int ok) {
  std::lock_guard<std::mutex> hold(g_fav.mu);
  favicon_entry *e = favicon_find(name);
  if (e && e->state == FAVICON_QUEUED && ok) {
    e->state = FAVICON_READY;
    e->pixels = img->pixels, e->width = img->width, e->height = img->height;
    *img = favicon_image{};
    return;
  }
  if (e && e->state == FAVICON_QUEUED) {
    e->state = FAVICON_FAILED;
    e->retry_at = favicon_now() + FAVICON_RETRY_SECONDS;
  }
  favicon_free(img);
}

void *favicon_worker(void *) {
  char ca[FAVICON_CA_MAX];
  int port;
  {
    std::lock_guard<std::mutex> hold(g_fav.mu);
    snprintf(ca, sizeof ca, "%s", g_fav.ca);
    port = g_fav.port;
  }
  for (;;) {
    char name[40];
    {
      std::unique_lock<std::mutex> hold(g_fav.mu);
      g_fav.cv.wait(hold, [] { return g_fav.stop.load() || favicon_first_queued() != nullptr; });
      if (g_fav.stop.load()) break;
      snprintf(name, sizeof name, "%s", favicon_first_queued()->name);
    }
    favicon_image img{};
    int ok = favicon_fetch(name, port, ca, &img);
    favicon_store(name, &img, ok);
  }
  return nullptr;
}

}  // namespace

/* ---- Interface ------------------------------------------------------------ */

int favicon_name_ok(const char *name) {
  if (!name) return 0;
  size_t n = 0;
  for (; name[n]; n++) {
    char c = name[n];
    if (n >= FAVICON_NAME_MAX) return 0;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return 0;
  }
  return n > 0;
}

int favicon_boot(int proxy_port, const char *ca_file) {
  if (g_fav.running.load()) return 1;
  if (proxy_port < 1 || proxy_port > 65535 || !ca_file || !*ca_file || strlen(ca_file) >= FAVICON_CA_MAX) return 0;
  if (!g_plain.load() && access(ca_file, R_OK) != 0) return favicon_boot_fail("cannot read the root", ca_file);
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  {
    std::lock_guard<std::mutex> hold(g_fav.mu);
    g_fav.stop = 0;
    g_fav.count = 0;
    g_fav.port = proxy_port;
    snprintf(g_fav.ca, sizeof g_fav.ca, "%s", ca_file);
  }
  if (pthread_create(&g_fav.thread, nullptr, favicon_worker, nullptr) != 0)
    return favicon_boot_fail("cannot start", "the worker");
  g_fav.running = 1;
  g_boot_warned = 0;
  return 1;
}

int favicon_query(const char *name, const uint8_t **pixels, int *width, int *height) {
  if (!favicon_name_ok(name) || !g_fav.running.load()) return 0;
  int64_t now = favicon_now();
  std::lock_guard<std::mutex> hold(g_fav.mu);
  favicon_entry *e = favicon_find(name);
  if (!e) {
    e = favicon_slot(now);
    if (!e) return 0;
    snprintf(e->name, sizeof e->name, "%s", name);
    e->state = FAVICON_QUEUED;
    g_fav.cv.notify_one();
  } else if (e->state == FAVICON_FAILED && now >= e->retry_at) {
    e->state = FAVICON_QUEUED;
    g_fav.cv.notify_one();
  }
  e->used_at = now;
  if (e->state == FAVICON_READY) {
    if (pixels) *pixels = e->pixels;
    if (width) *width = e->width;
    if (height) *height = e->height;
  }
  return e->state;
}

void favicon_stop(void) {
  if (!g_fav.running.load()) return;
  {
    std::lock_guard<std::mutex> hold(g_fav.mu);
    g_fav.stop = 1;
    g_fav.cv.notify_all();
  }
  pthread_join(g_fav.thread, nullptr);
  std::lock_guard<std::mutex> hold(g_fav.mu);
  for (int i = 0; i < g_fav.count; i++) favicon_drop(&g_fav.entries[i]);
  g_fav.count = 0;
  g_fav.running = 0;
}

int favicon_count(void) {
  std::lock_guard<std::mutex> hold(g_fav.mu);
  return g_fav.count;
}

void favicon_set_clock(int64_t (*now)(void)) { g_clock = now; }

void favicon_set_plain_for_tests(int on) { g_plain = on ? 1 : 0; }
