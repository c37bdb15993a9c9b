/*
** The tray icon on Linux: a StatusNotifierItem at /StatusNotifierItem with
** its menu (com.canonical.dbusmenu) at /MenuBar, owned under the name
** "org.kde.StatusNotifierItem-PID-1" on the session bus and registered
** with the session's StatusNotifierWatcher, which hands it to whatever
** panel draws the notification area.
**
** sd-bus connections are not shared between threads: the connection is
** set up on the caller's thread, then served by the tray's own thread
** alone until tray_stop has joined it. tray_set_lines only stores the
** lines under a lock, raises a flag and wakes the thread through an
** eventfd; the thread emits the change signals. When the watcher goes
** away and comes back (the panel restarts), the item registers again.
*/
#include "gui/tray.h"

#include "platform/platform_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

/* ---- handles -------------------------------------------------------------- */

typedef platform_bus_ptr bus_ptr;
// Slots are kept rather than left floating, so that dropping one withdraws its export, match or
// pending call; tray_close relies on this.
typedef platform_slot_ptr slot_ptr;
typedef platform_msg_ptr msg_ptr;
typedef platform_strv_ptr strv_ptr;
typedef platform_bus_error bus_error;

// Owns one descriptor, with -1 for none. reset closes the old one before it takes the new, so
// reset(-1) is a plain close.
struct unique_fd {
  int fd = -1;
  ~unique_fd() { reset(-1); }
  void reset(int to) {
    if (fd >= 0) close(fd);
    fd = to;
  }
};

/* ---- names and tables ---------------------------------------------------- */

const char *const ITEM_PATH = "/StatusNotifierItem";
const char *const ITEM_IFACE = "org.kde.StatusNotifierItem";
const char *const MENU_PATH = "/MenuBar";
const char *const MENU_IFACE = "com.canonical.dbusmenu";
const char *const WATCHER_NAME = "org.kde.StatusNotifierWatcher";
const char *const WATCHER_PATH = "/StatusNotifierWatcher";
// Narrowed by arg0 to the watcher's own name, so the thread is not woken each time some other name
// on the bus changes hands.
const char *const OWNER_MATCH =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";
/* Every call the tray makes itself is bounded: a hung watcher must not
** hold up the program's start. */
const uint64_t CALL_USEC = 5 * 1000 * 1000;
/* The loop also looks at the stop flag this often, should a wake be lost. */
const int IDLE_MS = 500;

/* The item's fixed texts, answered by one getter. */
struct text_prop {
  const char *name, *value;
};
// Each name here needs a matching item_text property in ITEM_VTABLE; a property routed to
// item_text without a row here is answered as unknown.
const text_prop ITEM_TEXTS[] = {
    {"Category", "ApplicationStatus"}, {"Id", "lumanet"},        {"Title", "Lumanet"},
    {"Status", "Active"},              {"IconName", "lumanet"},  {"OverlayIconName", ""},
    {"AttentionIconName", ""},         {"IconThemePath", ""},
};

enum { ICON_SIZE = 32 };

/* The menu: a fixed shape whose five middle labels follow the status lines. */
enum item_kind { KIND_ROOT, KIND_ACTION, KIND_SEPARATOR, KIND_LINE };
// line indexes the status lines and is read for KIND_LINE only; label is read for KIND_ACTION
// only. The unused one holds nullptr or -1.
struct menu_item {
  int id;
  item_kind kind;
  const char *label; /* actions */
  int line;          /* status lines */
};
// The two ids that menu_dispatch acts on. Hosts send them back in click events, so they must stay
// equal to the ids in MENU.
enum { MENU_OPEN = 1, MENU_QUIT = 9 };
const menu_item MENU[] = {
    {0, KIND_ROOT, nullptr, -1},          {MENU_OPEN, KIND_ACTION, "Open Lumanet", -1},
    {2, KIND_SEPARATOR, nullptr, -1},     {3, KIND_LINE, nullptr, 0},
    {4, KIND_LINE, nullptr, 1},           {5, KIND_LINE, nullptr, 2},
    {6, KIND_LINE, nullptr, 3},           {7, KIND_LINE, nullptr, 4},
    {8, KIND_SEPARATOR, nullptr, -1},     {MENU_QUIT, KIND_ACTION, "Quit Lumanet", -1},
};
const size_t MENU_COUNT = sizeof MENU / sizeof MENU[0];

/* ---- state ---------------------------------------------------------------- */

/* The connection and what hangs on it. Set up and torn down by the
** starting and stopping thread; in between only the tray thread uses it. */
struct tray_state {
  // Declared before the slots, so that it is destroyed after them, the same order tray_close
  // follows by hand.
  bus_ptr bus;
  slot_ptr item_slot, menu_slot, owner_slot, register_slot;
  tray_hooks hooks = {};
  char name[64] = "";
  // Set only once the bus has granted the name, so that tray_close after an early failure does not
  // release a name it never had.
  int name_owned = 0;
  // Layout version for the host. GetLayout replies with it and LayoutUpdated announces it; both
  // run on the tray's thread, so it needs no lock.
  uint32_t revision = 1;
  // Joinable from a successful tray_start until tray_stop joins it, even when the loop has ended
  // by itself. tray_start and tray_stop use that as the test for "started". A std::thread
  // destroyed while joinable ends the program, so tray_stop has to run before exit.
  std::thread thread;
};
tray_state g_tray;
std::mutex g_life; /* one start or stop at a time */

// Written by the starting or stopping thread and by the tray's thread, read by tray_installed from
// anywhere.
std::atomic<int> g_installed{0};
std::atomic<int> g_stop{0};
// Raised by tray_set_lines and taken with an exchange in tray_loop. Several updates before the
// loop gets round collapse into one announcement, which is enough because the host then asks for
// the current text.
std::atomic<int> g_dirty{0};

/* The status lines and the wake descriptor, shared with any thread. The
** descriptor stays the same while the tray's thread runs. */
std::mutex g_lines_lock;
char g_lines[TRAY_LINES][TRAY_LINE_MAX];
unique_fd g_wake;

// Filled by icon_draw before the item is exported and only read afterwards, hence no lock.
unsigned char g_icon[ICON_SIZE * ICON_SIZE * 4];

struct line_set {
  char line[TRAY_LINES][TRAY_LINE_MAX];
};

// Copies all the lines under the lock, so one reply is built from a single consistent set and the
// lock is not held while the message is put together.
line_set lines_snapshot() {
  line_set s;
  std::lock_guard<std::mutex> hold(g_lines_lock);
  memcpy(s.line, g_lines, sizeof s.line);
  return s;
}

/* ---- text ----------------------------------------------------------------- */

/* Length of the well-formed UTF-8 character at s (n bytes left), 0 when
** the bytes there are not one: D-Bus refuses malformed strings, so such a
** byte is replaced rather than sent. */
size_t utf8_char_len(const unsigned char *s, size_t n) {
  unsigned c = s[0];
  // The lead byte gives the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A continuation
  // byte such as 0x80 matches none and yields 0.
  size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (!len || len > n) return 0;
  // Keeps the payload bits of the lead byte; each continuation byte adds six more. For C3 A9 this
  // is 3, then 3 << 6 | 0x29 = 0xE9.
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (s[i] & 0x3f);
  }
  // Smallest code point that needs each length, which rejects overlong forms: C0 80 decodes to 0,
  // below 0x80. The test after it also refuses surrogates (ED A0 80 is U+D800) and values past
  // U+10FFFF.
  static const uint32_t LEAST[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < LEAST[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

/* Copies src into dst (TRAY_LINE_MAX bytes), whole characters only. */
void line_cut(char *dst, const char *src) {
  // A null src counts as an empty line: n is 0 and the loop, which would read through s, does not
  // run.
  size_t out = 0, n = src ? strlen(src) : 0;
  const unsigned char *s = (const unsigned char *)src;
  for (size_t i = 0; i < n;) {
    size_t len = utf8_char_len(s + i, n - i);
    // A malformed byte is skipped alone and becomes one "?", so decoding picks up again at the
    // very next byte.
    size_t take = len ? len : 1;
    // Stops before a character that would not fit whole, leaving a byte for the NUL. With 62 bytes
    // written, a two-byte character would reach 64, over the limit of 63, and is dropped.
    if (out + take > TRAY_LINE_MAX - 1) break;
    if (len) memcpy(dst + out, s + i, len);
    else dst[out] = '?';
    out += take;
    i += take;
  }
  dst[out] = 0;
}

/* A menu label shows "_" only doubled (a single one marks the access key). */
void label_escape(char *dst, size_t size, const char *src) {
  size_t out = 0;
  // Room for two bytes and the NUL is required before each character, so an underscore is not
  // split from its double. The callers pass 2 * TRAY_LINE_MAX = 128 bytes: even 63 underscores
  // give 126 bytes and the NUL.
  for (; *src && out + 2 < size; src++) {
    if (*src == '_') dst[out++] = '_';
    dst[out++] = *src;
  }
  dst[out] = 0;
}

/* The fallback icon: a green rounded square, edges smoothed by coverage.
** ARGB32 in network byte order, as the item's pixmaps are defined. */
void icon_draw() {
  const double R = 7.0, N = ICON_SIZE;
  for (int y = 0; y < ICON_SIZE; y++)
    for (int x = 0; x < ICON_SIZE; x++) {
      double px = x + 0.5, py = y + 0.5;
      // Distance from the pixel's centre to the inner square between R and N - R, zero inside it.
      // Only near a corner are both parts non-zero, which is what rounds the corners and leaves
      // the sides straight.
      double dx = fmax(fmax(R - px, px - (N - R)), 0), dy = fmax(fmax(R - py, py - (N - R)), 0);
      // Coverage falls from 1 to 0 over one pixel around radius 7. Pixel (1,2) has dx 5.5 and dy
      // 4.5, distance 7.11, cover 0.39 and so alpha 100; pixel (0,0) is at 9.19 and comes out
      // fully transparent.
      double cover = fmin(fmax(R - sqrt(dx * dx + dy * dy) + 0.5, 0), 1);
      unsigned char *p = g_icon + (y * ICON_SIZE + x) * 4;
      // Bytes go in the order alpha, red, green, blue whatever the machine's own byte order,
      // because they are written one at a time. Only alpha varies between pixels.
      p[0] = (unsigned char)lround(cover * 255);
      p[1] = 0x2e, p[2] = 0xa0, p[3] = 0x5a;
    }
}

/* ---- the item ------------------------------------------------------------- */

void hook_show() {
  // Runs on the tray's thread, from within sd_bus_process; a hook that blocks holds up every other
  // answer on the bus connection. A missing hook makes the click do nothing.
  if (g_tray.hooks.show) g_tray.hooks.show(g_tray.hooks.ctx);
}
void hook_quit() {
  if (g_tray.hooks.quit) g_tray.hooks.quit(g_tray.hooks.ctx);
}

int item_text(sd_bus *, const char *, const char *, const char *property, sd_bus_message *reply, void *,
              sd_bus_error *err) {
  for (const text_prop &t : ITEM_TEXTS)
    if (!strcmp(t.name, property)) return sd_bus_message_append(reply, "s", t.value);
  // sd_bus_error_set returns a negative errno, which sd-bus turns into an error reply to the
  // caller.
  return sd_bus_error_set(err, SD_BUS_ERROR_UNKNOWN_PROPERTY, property);
}

int item_window(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *) {
  return sd_bus_message_append(reply, "i", 0);
}

// False tells the host that a left click should call Activate rather than open the menu.
int item_is_menu(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *) {
  return sd_bus_message_append(reply, "b", 0);
}

int item_menu(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *) {
  return sd_bus_message_append(reply, "o", MENU_PATH);
}

// An array holding one (width, height, bytes) image. The containers are opened by hand so that the
// 4096 bytes of g_icon can be appended as one block. After the first failure the remaining steps
// are skipped and its code is returned.
int item_pixmap(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
  if (r >= 0) r = sd_bus_message_append(reply, "ii", ICON_SIZE, ICON_SIZE);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'y', g_icon, sizeof g_icon);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

/* (icon name, icon pixmaps, title, text): "Lumanet — " and the chain's line. */
int item_tooltip(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *) {
  line_set s = lines_snapshot();
  char title[16 + TRAY_LINE_MAX] = "Lumanet";
  if (s.line[1][0]) snprintf(title, sizeof title, "Lumanet \xe2\x80\x94 %s", s.line[1]);
  // The 0 is the element count of the pixmap array: no images, since the icon is given by name.
  // The last string, the body text, stays empty.
  return sd_bus_message_append(reply, "(sa(iiay)ss)", "lumanet", 0, title, "");
}

int item_activate(sd_bus_message *m, void *, sd_bus_error *) {
  hook_show();
  return sd_bus_reply_method_return(m, "");
}

// Answers without doing anything, so the host gets a normal reply instead of an unknown-method
// error. The menu is drawn by the host from the object that the Menu property names.
int item_ignore(sd_bus_message *m, void *, sd_bus_error *) { return sd_bus_reply_method_return(m, ""); }

// sd-bus keeps a pointer to this table, so it must outlive the export. ToolTip alone lacks the
// CONST flag, being the one property whose value changes while the item runs; its change is
// announced by NewToolTip. A handler must append exactly the signature given beside it.
const sd_bus_vtable ITEM_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", item_window, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_tooltip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", item_is_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", item_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", item_ignore, 0),
    SD_BUS_METHOD("Activate", "ii", "", item_activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", item_activate, 0),
    SD_BUS_METHOD("Scroll", "is", "", item_ignore, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

/* ---- the menu ------------------------------------------------------------- */

const menu_item *menu_find(int id) {
  for (const menu_item &it : MENU)
    if (it.id == id) return &it;
  return nullptr;
}

// One property ready to be sent: text is used for type 's', flag for 'b'. text may point into the
// label buffer given to menu_props, so that buffer must live as long as this does.
struct menu_prop {
  const char *name;
  char type; /* 's' or 'b' */
  const char *text;
  int flag;
};

/* The properties of one item; label holds its escaped text. Defaults
** (enabled, visible, a standard item) are left out, as hosts assume them. */
size_t menu_props(const menu_item *it, const line_set *s, char *label, size_t size, menu_prop out[3]) {
  // Returns how many entries of out are filled, at most three. An action or a line writes its
  // label into the caller's buffer; the root and the separators leave that buffer untouched.
  switch (it->kind) {
    case KIND_ROOT:
      out[0] = {"children-display", 's', "submenu", 0};
      return 1;
    case KIND_SEPARATOR:
      out[0] = {"type", 's', "separator", 0};
      return 1;
    case KIND_ACTION:
      label_escape(label, size, it->label);
      out[0] = {"label", 's', label, 0};
      return 1;
    case KIND_LINE:
      label_escape(label, size, s->line[it->line]);
      out[0] = {"label", 's', label, 0};
      // A false flag: status lines are for reading, so the host greys them and they take no
      // clicks.
      out[1] = {"enabled", 'b', nullptr, 0};
      /* A line not yet known would be an empty grey row. */
      if (!label[0]) return out[2] = {"visible", 'b', nullptr, 0}, 3;
      return 2;
  }
  return 0;
}

int name_wanted(const char *name, char *const *names) {
  // A null or empty list means the host wants all the properties.
  if (!names || !names[0]) return 1;
  for (char *const *p = names; *p; p++)
    if (!strcmp(*p, name)) return 1;
  return 0;
}

int prop_append_value(sd_bus_message *m, const menu_prop *p) {
  // D-Bus carries each value in a variant: the second argument gives the type inside it, the third
  // the value itself.
  return p->type == 's' ? sd_bus_message_append(m, "v", "s", p->text) : sd_bus_message_append(m, "v", "b", p->flag);
}

/* a{sv} of the item's properties, only those named when names is not empty. */
int menu_append_props(sd_bus_message *m, const menu_item *it, const line_set *s, char *const *names) {
  // Twice the length of a line, because label_escape may double each byte.
  char label[2 * TRAY_LINE_MAX];
  menu_prop props[3];
  size_t n = menu_props(it, s, label, sizeof label, props);
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (size_t i = 0; i < n && r >= 0; i++) {
    // r is still non-negative here, so skipping an unwanted property leaves the array open and
    // well formed for the next one.
    if (!name_wanted(props[i].name, names)) continue;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", props[i].name);
    if (r >= 0) r = prop_append_value(m, &props[i]);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

/* (ia{sv}av): the item, and under the root its children when asked. */
int menu_append_item(sd_bus_message *m, const menu_item *it, int depth, const line_set *s, char *const *names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", it->id);
  if (r >= 0) r = menu_append_props(m, it, s, names);
  // The children array is written even when it is empty, since the signature demands it of each
  // item.
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  // Any depth but 0 includes the children, -1 (no limit) as well as 1. They are appended with
  // depth 0, because no item below the root has children of its own; the recursion is therefore
  // one level deep.
  for (size_t i = 1; it->kind == KIND_ROOT && depth != 0 && i < MENU_COUNT && r >= 0; i++) {
    r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
    if (r >= 0) r = menu_append_item(m, &MENU[i], 0, s, names);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int no_item(sd_bus_error *err, int id) {
  char text[48];
  snprintf(text, sizeof text, "no menu item %d", id);
  return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, text);
}

/* Replies with the message built so far, or fails with r. */
int reply_send(sd_bus_message *call, sd_bus_message *reply, int r) {
  // A negative r goes back to sd-bus, which answers the call with an error; the half-built reply
  // is freed by the caller's msg_ptr.
  if (r < 0) return r;
  return sd_bus_send(sd_bus_message_get_bus(call), reply, nullptr);
}

int menu_get_layout(sd_bus_message *m, void *, sd_bus_error *err) {
  int parent = 0, depth = 0;
  char **raw = nullptr;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = sd_bus_message_read_strv(m, &raw);
  // Takes ownership before r is checked, so that the list is freed on each way out.
  strv_ptr names(raw);
  if (r < 0) return r;
  const menu_item *it = menu_find(parent);
  if (!it) return no_item(err, parent);
  line_set s = lines_snapshot();
  sd_bus_message *raw_reply = nullptr;
  r = sd_bus_message_new_method_return(m, &raw_reply);
  msg_ptr reply(raw_reply);
  // The revision goes out with the layout, so the host can tell whether it already holds the one
  // LayoutUpdated announced.
  if (r >= 0) r = sd_bus_message_append(reply.get(), "u", g_tray.revision);
  if (r >= 0) r = menu_append_item(reply.get(), it, depth, &s, names.get());
  return reply_send(m, reply.get(), r);
}

int menu_group_properties(sd_bus_message *m, void *, sd_bus_error *) {
  const void *ids = nullptr;
  size_t size = 0;
  char **raw = nullptr;
  int r = sd_bus_message_read_array(m, 'i', &ids, &size);
  if (r >= 0) r = sd_bus_message_read_strv(m, &raw);
  strv_ptr names(raw);
  if (r < 0) return r;
  // One snapshot serves all the items in the reply, so that lines set meanwhile do not mix with
  // older ones.
  line_set s = lines_snapshot();
  sd_bus_message *raw_reply = nullptr;
  r = sd_bus_message_new_method_return(m, &raw_reply);
  msg_ptr reply(raw_reply);
  if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'a', "(ia{sv})");
  // read_array gives the size in bytes: 12 bytes are three ids. ids points into the message m and
  // is not freed here.
  size_t count = size / sizeof(int32_t);
  /* No ids asks for every item. */
  for (size_t i = 0; i < (count ? count : MENU_COUNT) && r >= 0; i++) {
    int32_t id = MENU[i].id;
    if (count) memcpy(&id, (const char *)ids + i * sizeof id, sizeof id);
    const menu_item *it = menu_find(id);
    // An unknown id is left out of the reply rather than failing the whole group.
    if (!it) continue;
    r = sd_bus_message_open_container(reply.get(), 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply.get(), "i", id);
    if (r >= 0) r = menu_append_props(reply.get(), it, &s, names.get());
    if (r >= 0) r = sd_bus_message_close_container(reply.get());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply.get());
  return reply_send(m, reply.get(), r);
}

int menu_get_property(sd_bus_message *m, void *, sd_bus_error *err) {
  int id = 0;
  const char *name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  const menu_item *it = menu_find(id);
  if (!it) return no_item(err, id);
  line_set s = lines_snapshot();
  char label[2 * TRAY_LINE_MAX];
  menu_prop props[3];
  size_t n = menu_props(it, &s, label, sizeof label, props);
  // Only properties that menu_props lists can be found. One left at its default, such as "enabled"
  // on an action, ends in the error below.
  for (size_t i = 0; i < n; i++) {
    if (strcmp(props[i].name, name)) continue;
    sd_bus_message *raw_reply = nullptr;
    r = sd_bus_message_new_method_return(m, &raw_reply);
    msg_ptr reply(raw_reply);
    if (r >= 0) r = prop_append_value(reply.get(), &props[i]);
    return reply_send(m, reply.get(), r);
  }
  return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item property");
}

/* What a click on an item does; 0 for an unknown item. */
int menu_dispatch(int id, const char *event) {
  if (!menu_find(id)) return 0;
  // Hosts also report events such as hovering and opening; these are accepted for known items and
  // have no effect.
  if (strcmp(event, "clicked")) return 1;
  if (id == MENU_OPEN) hook_show();
  else if (id == MENU_QUIT) hook_quit();
  return 1;
}

int menu_event(sd_bus_message *m, void *, sd_bus_error *err) {
  int id = 0;
  const char *event = nullptr;
  // Only the id and the event name are read; the data and the timestamp that follow them are not
  // needed.
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  if (!menu_dispatch(id, event)) return no_item(err, id);
  return sd_bus_reply_method_return(m, "");
}

int menu_event_group(sd_bus_message *m, void *, sd_bus_error *) {
  sd_bus_message *raw_reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &raw_reply);
  msg_ptr reply(raw_reply);
  if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'a', "i");
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'r', "isvu");
    // 0 means the array has no more entries and is the normal end; a negative value is an error,
    // and the checks after the loop pass it on.
    if (r <= 0) break;
    int id = 0;
    const char *event = nullptr;
    r = sd_bus_message_read(m, "is", &id, &event);
    // The data and timestamp must be stepped over, because sd-bus refuses to leave a container
    // that still has unread fields.
    if (r >= 0) r = sd_bus_message_skip(m, "vu");
    if (r >= 0) r = sd_bus_message_exit_container(m);
    /* Unknown ids are answered as errors, the others still happen. */
    if (r >= 0 && !menu_dispatch(id, event)) r = sd_bus_message_append(reply.get(), "i", id);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_close_container(reply.get());
  return reply_send(m, reply.get(), r);
}

/* The menu never changes when opened: nothing to refresh. */
int menu_about_to_show(sd_bus_message *m, void *, sd_bus_error *) { return sd_bus_reply_method_return(m, "b", 0); }
int menu_about_to_show_group(sd_bus_message *m, void *, sd_bus_error *) {
  // Two empty arrays, each given by its count of 0: no items need an update, and no ids are
  // reported as errors.
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int menu_version(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *) {
  return sd_bus_message_append(reply, "u", 3);
}
int menu_text(sd_bus *, const char *, const char *, const char *property, sd_bus_message *reply, void *,
              sd_bus_error *) {
  // Serves both text properties of the menu: "normal" for Status, and "ltr" for the other one,
  // TextDirection.
  return sd_bus_message_append(reply, "s", !strcmp(property, "Status") ? "normal" : "ltr");
}
int menu_theme_path(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
                    sd_bus_error *) {
  return sd_bus_message_append(reply, "as", 0);
}

// As with the item's table, sd-bus refers to it for as long as the menu is exported. The
// signatures here must match what the handlers read and append.
const sd_bus_vtable MENU_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_theme_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_group_properties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", menu_get_property, 0),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

/* ---- the watcher ---------------------------------------------------------- */

int register_done(sd_bus_message *m, void *, sd_bus_error *) {
  // An error reply also stands for a call that ran into the CALL_USEC limit, so a watcher that
  // stays silent leaves the item marked as not installed.
  const sd_bus_error *e = sd_bus_message_get_error(m);
  if (e) fprintf(stderr, "tray: the new status notifier watcher refused the item: %s\n", e->message);
  g_installed = !e;
  return 0;
}

/* The watcher came or went: a new one (the panel restarted) is told of
** the item again; while there is none, nothing shows it. */
int watcher_changed(sd_bus_message *m, void *, sd_bus_error *) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // Cleared at once, whichever way the owner changed; only register_done sets it again, when the
  // new watcher has accepted.
  g_installed = 0;
  if (!new_owner || !*new_owner) return 0;
  sd_bus_slot *slot = nullptr;
  // Asynchronous because this runs inside sd_bus_process on the tray's thread: waiting here for
  // the watcher would stop the item from answering the panel meanwhile.
  int r = sd_bus_call_method_async(g_tray.bus.get(), &slot, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                                   "RegisterStatusNotifierItem", register_done, nullptr, "s", g_tray.name);
  if (r < 0) fprintf(stderr, "tray: cannot register with the new watcher: %s\n", strerror(-r));
  else g_tray.register_slot.reset(slot);
  return 0;
}

/* ---- set-up and tear-down ------------------------------------------------- */

void tray_close() {
  // Also used after a failed start, so each step copes with parts that were never set up. The name
  // is released while the connection still exists, and the slots are dropped before the bus they
  // belong to.
  if (g_tray.bus && g_tray.name_owned) sd_bus_release_name(g_tray.bus.get(), g_tray.name);
  g_tray.name_owned = 0;
  g_tray.register_slot.reset();
  g_tray.owner_slot.reset();
  g_tray.menu_slot.reset();
  g_tray.item_slot.reset();
  g_tray.bus.reset();
  g_installed = 0;
}

int tray_export(sd_bus *bus) {
  sd_bus_slot *item = nullptr, *menu = nullptr, *owner = nullptr;
  // Each raw slot is handed to its owner straight after the call, before r is looked at again;
  // after a failure the owner simply holds null and tray_close clears the rest.
  int r = sd_bus_add_object_vtable(bus, &item, ITEM_PATH, ITEM_IFACE, ITEM_VTABLE, nullptr);
  g_tray.item_slot.reset(item);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, &menu, MENU_PATH, MENU_IFACE, MENU_VTABLE, nullptr);
  g_tray.menu_slot.reset(menu);
  // Listening starts before tray_connect registers the item, so a watcher that restarts in between
  // is still noticed.
  if (r >= 0) r = sd_bus_add_match(bus, &owner, OWNER_MATCH, watcher_changed, nullptr);
  g_tray.owner_slot.reset(owner);
  if (r < 0) fprintf(stderr, "tray: cannot export the item: %s\n", strerror(-r));
  return r >= 0;
}

int tray_connect() {
  sd_bus *raw = nullptr;
  int r = sd_bus_open_user(&raw);
  g_tray.bus.reset(raw);
  if (r < 0) {
    fprintf(stderr, "tray: no session bus: %s\n", strerror(-r));
    return 0;
  }
  sd_bus *bus = g_tray.bus.get();
  // Covers the later calls on this connection that set no limit of their own, the registration
  // with the watcher among them.
  sd_bus_set_method_call_timeout(bus, CALL_USEC);
  // The objects come before the name and the registration, because a panel may query the item as
  // soon as it hears of it.
  if (!tray_export(bus)) return 0;
  // The process id keeps two running copies of the program from claiming the same name. The
  // trailing 1 numbers the item within the process, which has just one.
  snprintf(g_tray.name, sizeof g_tray.name, "org.kde.StatusNotifierItem-%d-1", (int)getpid());
  // Without flags the request does not queue: a name that is already taken is an error rather than
  // a wait.
  r = sd_bus_request_name(bus, g_tray.name, 0);
  if (r < 0) {
    fprintf(stderr, "tray: cannot own %s: %s\n", g_tray.name, strerror(-r));
    return 0;
  }
  g_tray.name_owned = 1;
  bus_error err;
  // This first registration waits for its answer, since tray_start must report whether a watcher
  // took the item.
  r = sd_bus_call_method(bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem", &err.e,
                         nullptr, "s", g_tray.name);
  if (r < 0) {
    fprintf(stderr, "tray: no status notifier watcher: %s\n", err.text(r));
    return 0;
  }
  return 1;
}

/* ---- the tray's thread ---------------------------------------------------- */

void tray_emit_changes() {
  sd_bus *bus = g_tray.bus.get();
  // Raised before the signals, so the number announced is the one that the GetLayout call which
  // follows will return. The first announcement carries 2.
  g_tray.revision++;
  int r = sd_bus_emit_signal(bus, ITEM_PATH, ITEM_IFACE, "NewToolTip", "");
  // The 0 is the id of the root: the host should fetch the whole menu again.
  if (r >= 0) r = sd_bus_emit_signal(bus, MENU_PATH, MENU_IFACE, "LayoutUpdated", "ui", g_tray.revision, 0);
  if (r < 0) fprintf(stderr, "tray: cannot announce the new status: %s\n", strerror(-r));
}

/* Waits for the bus, a wake or the bus's own next deadline; 0 on failure. */
int tray_wait(sd_bus *bus) {
  int events = sd_bus_get_events(bus);
  if (events < 0) return 0;
  uint64_t until = UINT64_MAX;
  // The deadline is an absolute time on the monotonic clock in microseconds, UINT64_MAX when there
  // is none, hence the subtraction of the current time below.
  sd_bus_get_timeout(bus, &until);
  int ms = IDLE_MS;
  if (until != UINT64_MAX) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t now_us = (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
    // Rounded up to whole milliseconds: 1500 us left gives 2 ms. Rounding down would wake the loop
    // just before the deadline and make it spin. A deadline already past gives 0, so poll returns
    // at once.
    uint64_t left_ms = until > now_us ? (until - now_us + 999) / 1000 : 0;
    if (left_ms < (uint64_t)ms) ms = (int)left_ms;
  }
  pollfd fds[2] = {{sd_bus_get_fd(bus), (short)events, 0}, {g_wake.fd, POLLIN, 0}};
  // A signal that interrupts poll is no failure: revents stays 0 from the initialiser and the loop
  // simply goes round again.
  if (poll(fds, 2, ms) < 0 && errno != EINTR) return 0;
  uint64_t count;
  // Reading sets the eventfd back to zero; otherwise poll would return immediately from then on.
  // Several wakes add up in the counter and are cleared by this one read.
  if (fds[1].revents & POLLIN) (void)!read(g_wake.fd, &count, sizeof count);
  return 1;
}

void tray_loop() {
  sd_bus *bus = g_tray.bus.get();
  while (!g_stop) {
    // The flag is taken before the signals go out. An update that arrives later raises it again
    // and writes to the eventfd, so the next poll returns at once and the update is not lost.
    if (g_dirty.exchange(0)) tray_emit_changes();
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      fprintf(stderr, "tray: session bus lost: %s\n", strerror(-r));
      break;
    }
    // A positive result means there may be more queued messages. sd-bus can hold messages it has
    // already read from the socket, which poll would not report, so the queue is emptied before
    // waiting.
    if (r > 0) continue;
    if (!tray_wait(bus)) {
      fprintf(stderr, "tray: cannot wait for the session bus: %s\n", strerror(errno));
      break;
    }
  }
  // Reached after a stop or a lost bus. In the latter case the thread stays joinable, and the
  // connection is kept until tray_stop cleans it up.
  g_installed = 0;
}

void tray_wake() {
  uint64_t one = 1;
  // Callers hold g_lines_lock, so tray_stop cannot close the descriptor between the test and the
  // write. Before a start it is -1 and nothing is written; the raised flag is then seen on the
  // thread's first round.
  if (g_wake.fd >= 0) (void)!write(g_wake.fd, &one, sizeof one);
}

}  // namespace

int tray_start(const tray_hooks *hooks) {
  std::lock_guard<std::mutex> life(g_life);
  if (g_tray.thread.joinable()) {
    fprintf(stderr, "tray: already started\n");
    return g_installed;
  }
  // Copied, so the caller's struct need not outlive the call, though whatever ctx points to must
  // last until tray_stop.
  g_tray.hooks = hooks ? *hooks : tray_hooks{};
  icon_draw();
  if (!tray_connect()) {
    tray_close();
    return 0;
  }
  // Non-blocking, so that neither a write from tray_set_lines nor the read in tray_wait can stall
  // its thread.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "tray: no eventfd: %s\n", strerror(errno));
    tray_close();
    return 0;
  }
  {
    std::lock_guard<std::mutex> hold(g_lines_lock);
    g_wake.reset(fd);
  }
  // Both flags are set before the thread exists. Setting g_installed afterwards could overwrite
  // the 0 that the loop stores when the bus is lost straight away.
  g_stop = 0;
  g_installed = 1;
  g_tray.thread = std::thread(tray_loop);
  return 1;
}

int tray_installed(void) { return g_installed; }

void tray_set_lines(const char *const lines[TRAY_LINES]) {
  if (!lines) return;
  std::lock_guard<std::mutex> hold(g_lines_lock);
  // A null entry becomes an empty line, which hides its menu row.
  for (int i = 0; i < TRAY_LINES; i++) line_cut(g_lines[i], lines[i]);
  // Raised after the lines are stored and before the wake, so the thread that wakes finds both the
  // flag and the new text.
  g_dirty = 1;
  tray_wake();
}

void tray_stop(void) {
  std::lock_guard<std::mutex> life(g_life);
  if (!g_tray.thread.joinable()) return;
  // A thread cannot join itself, and the connection must not be torn down while one of its own
  // handlers is still running.
  if (g_tray.thread.get_id() == std::this_thread::get_id()) {
    fprintf(stderr, "tray: tray_stop called from a tray hook; stop it from the program's thread\n");
    return;
  }
  g_stop = 1;
  {
    // The lock is dropped again before the join: handlers on the tray's thread take it in
    // lines_snapshot, and holding it here would keep that thread from finishing.
    std::lock_guard<std::mutex> hold(g_lines_lock);
    tray_wake();
  }
  g_tray.thread.join();
  // Safe only after the join, when no other thread uses the connection any more.
  tray_close();
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_wake.reset(-1);
  // Lines and flag are cleared, so a later start does not show or announce the old status.
  memset(g_lines, 0, sizeof g_lines);
  g_dirty = 0;
}
