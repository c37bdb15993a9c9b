/*
** A private D-Bus session for tests of the tray icon, and what a desktop
** panel would do on it.
**
** sni_session starts dbus-daemon with a configuration of its own: no
** service files, so nothing is ever activated on that bus (no desktop
** portal, no watcher) unless a test puts it there. It points
** DBUS_SESSION_BUS_ADDRESS of this process at the bus (child processes
** inherit it, or take address) and kills the daemon by its process id when
** it goes. Its client calls read an item as a panel does: the tooltip's
** title, Activate, the menu's layout and clicks on menu entries.
**
** sni_watcher owns org.kde.StatusNotifierWatcher on the session and records
** the items that register. sni_service, which it is built on, serves any
** objects from a thread of its own, for other stand-ins a test needs.
*/
#ifndef LUMANET_TESTS_SNI_WATCHER_H
#define LUMANET_TESTS_SNI_WATCHER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_bus.h"

/* ---- handles -------------------------------------------------------------- */

typedef platform_bus_ptr sni_bus_ptr;
typedef platform_slot_ptr sni_slot_ptr;
typedef platform_msg_ptr sni_msg_ptr;
typedef platform_bus_error sni_error;

/* A client connection to the bus at address, calls bounded to 5 s; null
** when it cannot connect. One per thread: sd-bus connections are not
** shared. */
inline sni_bus_ptr sni_connect(const std::string &address) {
  sd_bus *raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  sni_bus_ptr bus(raw);
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
    return nullptr;
  sd_bus_set_method_call_timeout(raw, 5 * 1000 * 1000);
  return bus;
}

/* Serves the connection until *stop, woken early through wake_fd. */
inline void sni_serve(sd_bus *bus, const std::atomic<int> *stop, int wake_fd) {
  while (!*stop) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus), (short)sd_bus_get_events(bus), 0}, {wake_fd, POLLIN, 0}};
    uint64_t until = UINT64_MAX, now_us;
    sd_bus_get_timeout(bus, &until);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    now_us = (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
    int ms = until == UINT64_MAX ? 200 : until <= now_us ? 0 : (int)std::min<uint64_t>((until - now_us) / 1000 + 1, 200);
    poll(fds, 2, ms);
  }
}

/* ---- serving objects ------------------------------------------------------ */

struct sni_object {
  const char *path, *iface;
  const sd_bus_vtable *vtable;
  void *userdata;
};

/* A connection of its own that owns a name and serves objects on a thread;
** handlers run there. The name goes with the connection. */
struct sni_service {
  sni_bus_ptr bus;
  std::vector<sni_slot_ptr> slots;
  std::atomic<int> stop{0};
  int wake = -1;
  std::thread thread;

  sni_service() = default;
  sni_service(const sni_service &) = delete;
  sni_service &operator=(const sni_service &) = delete;
  ~sni_service() { halt(); }

  /* true when the objects are exported, the name owned (when given) and
  ** the thread serving. */
  bool start(const std::string &address, const char *name, const std::vector<sni_object> &objects) {
    bus = sni_connect(address);
    if (!bus) return false;
    for (const sni_object &o : objects) {
      sd_bus_slot *s = nullptr;
      int r = sd_bus_add_object_vtable(bus.get(), &s, o.path, o.iface, o.vtable, o.userdata);
      slots.emplace_back(s);
      if (r < 0) return false;
    }
    if (name && sd_bus_request_name(bus.get(), name, 0) < 0) return false;
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    thread = std::thread(sni_serve, bus.get(), &stop, wake);
    return true;
  }
  /* Stops the thread and closes the connection (releasing the name). */
  void halt() {
    if (thread.joinable()) {
      stop = 1;
      uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
      thread.join();
    }
    if (wake >= 0) close(wake);
    wake = -1;
    slots.clear();
    bus.reset();
  }
};

/* ---- the session ---------------------------------------------------------- */

/* One entry of a menu as a panel reads it. */
struct sni_menu_entry {
  int id = 0;
  std::string label, type; /* type "" is a standard item, "separator" a line */
  bool enabled = true, visible = true;
};

inline const char *const SNI_ITEM_PATH = "/StatusNotifierItem";
inline const char *const SNI_ITEM_IFACE = "org.kde.StatusNotifierItem";

struct sni_session {
  pid_t pid = -1;
  std::string address; /* "" when the bus did not start */
  std::string dir;
  std::string saved_env;
  bool had_env = false, exported = false;

  /* Starts the bus; export points this process's DBUS_SESSION_BUS_ADDRESS
  ** at it until the session goes. */
  explicit sni_session(bool export_env = true) {
    char tmpl[] = "/tmp/lumanet-sni-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string conf = dir + "/bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    if (!spawn(conf) || !export_env) return;
    const char *old = getenv("DBUS_SESSION_BUS_ADDRESS");
    had_env = old != nullptr;
    if (old) saved_env = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    exported = true;
  }
  sni_session(const sni_session &) = delete;
  sni_session &operator=(const sni_session &) = delete;
  ~sni_session() {
    if (exported) {
      if (had_env) setenv("DBUS_SESSION_BUS_ADDRESS", saved_env.c_str(), 1);
      else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  bool ok() const { return !address.empty(); }

  /* 1 when someone owns name on the bus. */
  bool name_has_owner(const std::string &name) const {
    sni_bus_ptr bus = sni_connect(address);
    sni_error err;
    sd_bus_message *raw = nullptr;
    int owned = 0;
    if (!bus || sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &err.e, &raw, "s", name.c_str()) < 0)
      return false;
    sni_msg_ptr reply(raw);
    return sd_bus_message_read(raw, "b", &owned) > 0 && owned;
  }

  /* The title of the item's ToolTip (sa(iiay)ss). */
  bool tooltip_title(const std::string &service, std::string *title) const {
    sni_bus_ptr bus = sni_connect(address);
    sni_error err;
    sd_bus_message *raw = nullptr;
    if (!bus || sd_bus_get_property(bus.get(), service.c_str(), SNI_ITEM_PATH, SNI_ITEM_IFACE, "ToolTip", &err.e,
                                    &raw, "(sa(iiay)ss)") < 0)
      return false;
    sni_msg_ptr reply(raw);
    const char *icon = nullptr, *t = nullptr, *text = nullptr;
    if (sd_bus_message_enter_container(raw, 'r', "sa(iiay)ss") <= 0 || sd_bus_message_read(raw, "s", &icon) <= 0 ||
        sd_bus_message_skip(raw, "a(iiay)") < 0 || sd_bus_message_read(raw, "ss", &t, &text) <= 0)
      return false;
    *title = t;
    return true;
  }

  /* A left click on the icon. */
  bool activate(const std::string &service) const {
    sni_bus_ptr bus = sni_connect(address);
    sni_error err;
    return bus && sd_bus_call_method(bus.get(), service.c_str(), SNI_ITEM_PATH, SNI_ITEM_IFACE, "Activate", &err.e,
                                     nullptr, "ii", 0, 0) >= 0;
  }

  /* The entries under the menu's root, in order. */
  bool menu_layout(const std::string &service, std::vector<sni_menu_entry> *entries) const {
    sni_bus_ptr bus = sni_connect(address);
    std::string path;
    if (!bus || !menu_path(bus.get(), service, &path)) return false;
    sni_error err;
    sd_bus_message *raw = nullptr;
    if (sd_bus_call_method(bus.get(), service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout", &err.e,
                           &raw, "iias", 0, -1, 0) < 0)
      return false;
    sni_msg_ptr reply(raw);
    uint32_t revision = 0;
    sni_menu_entry root;
    entries->clear();
    return sd_bus_message_read(raw, "u", &revision) > 0 && read_entry(raw, &root, entries);
  }

  /* A click on the menu entry id. */
  bool menu_click(const std::string &service, int id) const {
    sni_bus_ptr bus = sni_connect(address);
    std::string path;
    if (!bus || !menu_path(bus.get(), service, &path)) return false;
    sni_error err;
    return sd_bus_call_method(bus.get(), service.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event", &err.e,
                              nullptr, "isvu", id, "clicked", "i", 0, 0u) >= 0;
  }

 private:
  bool spawn(const std::string &conf) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return false;
    std::string config_arg = "--config-file=" + conf, log = dir + "/daemon.log";
    const char *argv[] = {"dbus-daemon", config_arg.c_str(), "--print-address", "--nofork", "--nopidfile", nullptr};
    /* Its notices (it cannot raise the descriptor limit, …) go to a log,
    ** shown only when it does not start. */
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      if (err >= 0) dup2(err, 2);
      execvp(argv[0], const_cast<char *const *>(argv));
      _exit(127);
    }
    close(p[1]);
    if (err >= 0) close(err);
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd pf = {p[0], POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, (size_t)n);
    }
    close(p[0]);
    if (line.find('\n') == std::string::npos) {
      std::ifstream f(log);
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      fprintf(stderr, "sni: dbus-daemon did not start: %s\n", text.c_str());
      return false;
    }
    address = line.substr(0, line.find('\n'));
    return true;
  }

  static bool menu_path(sd_bus *bus, const std::string &service, std::string *path) {
    sni_error err;
    sd_bus_message *raw = nullptr;
    if (sd_bus_get_property(bus, service.c_str(), SNI_ITEM_PATH, SNI_ITEM_IFACE, "Menu", &err.e, &raw, "o") < 0)
      return false;
    sni_msg_ptr reply(raw);
    const char *p = nullptr;
    if (sd_bus_message_read(raw, "o", &p) <= 0) return false;
    *path = p;
    return true;
  }

  /* a{sv} of a menu entry: the properties a panel draws from. */
  static bool read_props(sd_bus_message *m, sni_menu_entry *e) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char *key = nullptr, *contents = nullptr, *s = nullptr;
      char type = 0;
      int b = 0;
      if (sd_bus_message_read(m, "s", &key) <= 0 || sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
      std::string k = key, c = contents ? contents : "";
      if (c == "s" && (k == "label" || k == "type")) {
        if (sd_bus_message_read(m, "v", "s", &s) <= 0) return false;
        (k == "label" ? e->label : e->type) = s;
      } else if (c == "b" && (k == "enabled" || k == "visible")) {
        if (sd_bus_message_read(m, "v", "b", &b) <= 0) return false;
        (k == "enabled" ? e->enabled : e->visible) = b != 0;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return false;
      }
      if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return sd_bus_message_exit_container(m) >= 0;
  }

  /* (ia{sv}av): the entry, and its children into children when given
  ** (deeper levels are skipped). */
  static bool read_entry(sd_bus_message *m, sni_menu_entry *e, std::vector<sni_menu_entry> *children) {
    if (sd_bus_message_enter_container(m, 'r', "ia{sv}av") <= 0) return false;
    if (sd_bus_message_read(m, "i", &e->id) <= 0 || !read_props(m, e)) return false;
    if (!children) {
      if (sd_bus_message_skip(m, "av") < 0) return false;
    } else {
      if (sd_bus_message_enter_container(m, 'a', "v") <= 0) return false;
      while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
        sni_menu_entry child;
        if (!read_entry(m, &child, nullptr) || sd_bus_message_exit_container(m) < 0) return false;
        children->push_back(child);
      }
      if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return sd_bus_message_exit_container(m) >= 0;
  }
};

/* ---- the watcher ---------------------------------------------------------- */

/* org.kde.StatusNotifierWatcher on a session, with a host said to be
** present, so items register as they would under a real panel. */
struct sni_watcher {
  sni_service service;
  mutable std::mutex lock;
  mutable std::condition_variable changed; /* an item registered */
  std::vector<std::string> items;          /* as registered, oldest first */
  bool started = false;

  explicit sni_watcher(const sni_session &session) {
    started = session.ok() && service.start(session.address, "org.kde.StatusNotifierWatcher",
                                            {{"/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable(), this}});
  }
  sni_watcher(const sni_watcher &) = delete;
  sni_watcher &operator=(const sni_watcher &) = delete;
  ~sni_watcher() { service.halt(); }
  bool ok() const { return started; }

  std::vector<std::string> registered() const {
    std::lock_guard<std::mutex> hold(lock);
    return items;
  }
  /* The latest item's service name, "" before any. */
  std::string item() const {
    std::lock_guard<std::mutex> hold(lock);
    return items.empty() ? "" : items.back();
  }
  /* Waits until count items registered (at most limit_ms). */
  bool wait_registered(size_t count, int limit_ms) const {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(limit_ms), [&] { return items.size() >= count; });
  }

 private:
  /* An item names its service, or only its object path (the sender is then
  ** the service). */
  static int on_register(sd_bus_message *m, void *userdata, sd_bus_error *) {
    sni_watcher *w = (sni_watcher *)userdata;
    const char *arg = nullptr;
    int r = sd_bus_message_read(m, "s", &arg);
    if (r < 0) return r;
    const char *sender = sd_bus_message_get_sender(m);
    std::string name = arg[0] == '/' && sender ? sender : arg;
    {
      std::lock_guard<std::mutex> hold(w->lock);
      w->items.push_back(name);
    }
    w->changed.notify_all();
    r = sd_bus_reply_method_return(m, "");
    if (r >= 0)
      sd_bus_emit_signal(sd_bus_message_get_bus(m), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", "s", name.c_str());
    return r;
  }
  static int on_host(sd_bus_message *m, void *, sd_bus_error *) { return sd_bus_reply_method_return(m, ""); }
  static int get_items(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata,
                       sd_bus_error *) {
    std::vector<std::string> names = ((sni_watcher *)userdata)->registered();
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (size_t i = 0; i < names.size() && r >= 0; i++) r = sd_bus_message_append(reply, "s", names[i].c_str());
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }
  static int get_host(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
                      sd_bus_error *) {
    return sd_bus_message_append(reply, "b", 1);
  }
  static int get_version(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
                         sd_bus_error *) {
    return sd_bus_message_append(reply, "i", 0);
  }
  static const sd_bus_vtable *vtable() {
    static const sd_bus_vtable VTABLE[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, 0),
        SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", on_host, 0),
        SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", get_items, 0, 0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", get_host, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ProtocolVersion", "i", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
        SD_BUS_VTABLE_END};
    return VTABLE;
  }
};

#endif
