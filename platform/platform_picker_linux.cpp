/*
** The folder picker on Linux. First the desktop portal's FileChooser on the
** session bus: it works on any desktop that runs xdg-desktop-portal and
** from inside a sandbox, and shows the desktop's own dialog. The answer
** comes later as a Response signal on a request object whose path the
** caller can predict from its unique name and a token of its own; the
** match is added before the call, so a quick answer is never missed.
** Without a portal, zenity is run with an argument vector (never a shell)
** and its one line of output is the folder.
*/
#include "platform/platform.h"
#include "platform/platform_bus.h"

#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

typedef platform_bus_ptr bus_ptr;
typedef platform_slot_ptr slot_ptr;
typedef platform_msg_ptr msg_ptr;
typedef platform_bus_error bus_error;

const char *const PICK_TITLE = "Choose a data folder";
const char *const PORTAL_NAME = "org.freedesktop.portal.Desktop";
const char *const PORTAL_PATH = "/org/freedesktop/portal/desktop";
const char *const REQUEST_IFACE = "org.freedesktop.portal.Request";
/* The call itself may start the portal; the answer waits for a person. */
const uint64_t CALL_USEC = 30ull * 1000 * 1000;
const uint64_t CHOOSE_USEC = 10ull * 60 * 1000 * 1000;
const int CHOOSE_MS = 10 * 60 * 1000;

enum pick_result { PICK_CHOSEN, PICK_CANCELLED, PICK_UNAVAILABLE };

/* ---- file URIs ------------------------------------------------------------ */

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* A local file:// URI as an absolute path in buf; 0 for anything else, a
** malformed escape, an escaped NUL or a path that does not fit. */
int uri_to_path(const char *uri, char *buf, size_t size) {
  static const char SCHEME[] = "file://";
  if (strncmp(uri, SCHEME, sizeof SCHEME - 1)) return 0;
  const char *p = uri + sizeof SCHEME - 1;
  if (!strncmp(p, "localhost/", 10)) p += 9;
  if (*p != '/') return 0;
  size_t out = 0;
  for (; *p; p++) {
    int c = (unsigned char)*p;
    if (c == '%') {
      int hi = hex_digit(p[1]), lo = hi < 0 ? -1 : hex_digit(p[2]);
      if (lo < 0 || (hi | lo) == 0) return 0;
      c = hi << 4 | lo;
      p += 2;
    }
    if (out + 1 >= size) return 0;
    buf[out++] = (char)c;
  }
  buf[out] = 0;
  return 1;
}

/* ---- the portal ----------------------------------------------------------- */

struct portal_answer {
  std::string sender; /* the portal's unique name, from its reply */
  int done = 0;
  unsigned code = 2;
  std::string uri; /* the first of "uris" */
};

/* The first entry of the results' "uris" (as), "" when there is none. */
int results_first_uri(sd_bus_message *m, std::string *uri) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r > 0) {
    r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r <= 0) break;
    const char *key = nullptr, *first = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r >= 0 && !strcmp(key, "uris")) {
      r = sd_bus_message_enter_container(m, 'v', "as");
      if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "s");
      if (r >= 0) r = sd_bus_message_read(m, "s", &first);
      if (r > 0) *uri = first;
      return r;
    }
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  return r;
}

int on_response(sd_bus_message *m, void *userdata, sd_bus_error *) {
  portal_answer *a = (portal_answer *)userdata;
  const char *sender = sd_bus_message_get_sender(m);
  /* Only the portal that took the call may answer it. */
  if (a->done || !sender || a->sender != sender) return 0;
  a->done = 1;
  if (sd_bus_message_read(m, "u", &a->code) < 0 || (a->code == 0 && results_first_uri(m, &a->uri) < 0))
    a->code = 2;
  return 0;
}

/* The request object the portal will use: our unique name without the
** colon, dots made underscores, and the token. */
std::string request_path(sd_bus *bus, const std::string &token) {
  const char *unique = nullptr;
  if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique || unique[0] != ':') return "";
  std::string path = std::string(PORTAL_PATH) + "/request/";
  for (const char *p = unique + 1; *p; p++) path += *p == '.' ? '_' : *p;
  return path + "/" + token;
}

std::string new_token() {
  static std::atomic<unsigned> g_next{0};
  return "lumanet_" + std::to_string(getpid()) + "_" + std::to_string(g_next.fetch_add(1));
}

/* Calls OpenFile; the handle it gives in *handle. */
int portal_open(sd_bus *bus, const std::string &token, portal_answer *a, std::string *handle) {
  sd_bus_message *raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.portal.FileChooser",
                                         "OpenFile");
  msg_ptr call(raw);
  if (r >= 0) r = sd_bus_message_append(call.get(), "ss", "", PICK_TITLE);
  if (r >= 0)
    r = sd_bus_message_append(call.get(), "a{sv}", 3, "handle_token", "s", token.c_str(), "directory", "b", 1,
                              "modal", "b", 1);
  bus_error err;
  sd_bus_message *raw_reply = nullptr;
  if (r >= 0) r = sd_bus_call(bus, call.get(), CALL_USEC, &err.e, &raw_reply);
  msg_ptr reply(raw_reply);
  const char *path = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply.get(), "o", &path);
  if (r < 0) {
    fprintf(stderr, "platform: no desktop portal for the folder picker: %s\n", err.text(r));
    return 0;
  }
  const char *sender = sd_bus_message_get_sender(reply.get());
  a->sender = sender ? sender : "";
  *handle = path;
  return 1;
}

uint64_t now_usec() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}

/* Serves the connection until the answer came or the time is up. */
int portal_wait(sd_bus *bus, const portal_answer *a) {
  uint64_t end = now_usec() + CHOOSE_USEC;
  while (!a->done) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      fprintf(stderr, "platform: session bus lost while picking a folder: %s\n", strerror(-r));
      return 0;
    }
    if (r > 0) continue;
    uint64_t now = now_usec();
    if (now >= end) return 0;
    sd_bus_wait(bus, end - now);
  }
  return 1;
}

pick_result portal_choose(char *buf, size_t size) {
  sd_bus *raw = nullptr;
  int r = sd_bus_open_user(&raw);
  bus_ptr bus(raw);
  if (r < 0) {
    fprintf(stderr, "platform: no session bus for the folder picker: %s\n", strerror(-r));
    return PICK_UNAVAILABLE;
  }
  sd_bus_set_method_call_timeout(bus.get(), CALL_USEC);
  std::string token = new_token(), predicted = request_path(bus.get(), token), handle;
  portal_answer a;
  sd_bus_slot *s1 = nullptr, *s2 = nullptr;
  if (predicted.empty()) return PICK_UNAVAILABLE;
  r = sd_bus_match_signal(bus.get(), &s1, nullptr, predicted.c_str(), REQUEST_IFACE, "Response", on_response, &a);
  slot_ptr predicted_match(s1), handle_match;
  if (r < 0 || !portal_open(bus.get(), token, &a, &handle)) return PICK_UNAVAILABLE;
  /* An older portal may choose its own path: follow that one too. */
  if (handle != predicted) {
    r = sd_bus_match_signal(bus.get(), &s2, nullptr, handle.c_str(), REQUEST_IFACE, "Response", on_response, &a);
    handle_match.reset(s2);
    if (r < 0) return PICK_CANCELLED;
  }
  if (!portal_wait(bus.get(), &a)) {
    sd_bus_call_method(bus.get(), PORTAL_NAME, handle.c_str(), REQUEST_IFACE, "Close", nullptr, nullptr, "");
    return PICK_CANCELLED;
  }
  if (a.code != 0) return PICK_CANCELLED;
  if (!uri_to_path(a.uri.c_str(), buf, size)) {
    fprintf(stderr, "platform: the folder picker gave an unusable folder: \"%s\"\n", a.uri.c_str());
    return PICK_CANCELLED;
  }
  return PICK_CHOSEN;
}

/* ---- zenity --------------------------------------------------------------- */

int zenity_choose(char *buf, size_t size) {
  const char *const argv[] = {"zenity", "--file-selection", "--directory", "--title=Choose a data folder", nullptr};
  char out[4100];
  size_t len = 0;
  int rc = platform_run(argv, out, sizeof out, &len, nullptr, 0, CHOOSE_MS);
  if (rc == PLATFORM_RUN_NOSTART) {
    fprintf(stderr, "platform: no folder picker: neither a desktop portal nor zenity\n");
    return 0;
  }
  if (rc != 0) return 0; /* 1 is a cancel; anything else a failure already shown */
  /* One line: an absolute path, all of it kept, nothing after it. */
  if (len == 0 || len >= sizeof out - 1 || strlen(out) != len) return 0;
  if (out[len - 1] == '\n') out[--len] = 0;
  if (out[0] != '/' || strchr(out, '\n') || len >= size) {
    fprintf(stderr, "platform: zenity gave an unusable folder\n");
    return 0;
  }
  memcpy(buf, out, len + 1);
  return 1;
}

}  // namespace

int platform_choose_directory(char *buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  pick_result r = portal_choose(buf, size);
  if (r == PICK_UNAVAILABLE) return zenity_choose(buf, size);
  if (r != PICK_CHOSEN) buf[0] = 0;
  return r == PICK_CHOSEN;
}
