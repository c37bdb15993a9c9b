/* The tray icon and the folder picker against a private session bus of
** the test's own: a stand-in StatusNotifierWatcher that the item registers
** with, client calls made as a panel makes them, a stand-in desktop portal,
** and a stand-in zenity on PATH. */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gui/tray.h"
#include "platform/platform.h"
#include "tests/support/process.h"
#include "tests/support/sni_watcher.h"

namespace fs = std::filesystem;

namespace {

// In menu order: line i is shown as entry 3 + i, and LINES[1] is also the tooltip text. Some lines
// carry multi-byte UTF-8, so the comparisons also check that it arrives unchanged.
const char *const LINES[TRAY_LINES] = {"Web: on \xe2\x80\x94 .luma resolving",
                                       "Chain: synced \xc2\xb7 block 1,234,567", "Fee: 0.01 \xc2\xa4 / tx",
                                       "Rent: 1.5 \xc2\xa4 / name\xc2\xb7yr", "Mesh: 3 peers"};
const std::string DASH = "\xe2\x80\x94";

/* Sets environment variables for one test and puts the old values back. */
struct env_scope {
  // One record for each set() call; nullopt means the variable was unset, which is kept apart from
  // set but empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char *k, const char *v) {
    const char *old = getenv(k);
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    saved.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
    setenv(k, v, 1);
  }
  ~env_scope() {
    // Undone newest first, so a variable set twice ends at its oldest value: A, then B, then C
    // saves A and B, and restores B, then A.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
};

/* A folder under /tmp removed with everything in it. */
struct temp_dir {
  // Empty when the folder could not be made; the destructor then removes nothing, and
  // Picker::SetUp stops the test.
  std::string path;
  temp_dir() {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/lumanet-tray-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~temp_dir() {
    // With an error code remove_all reports failure without throwing a filesystem error, which
    // must not escape a destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Linux keeps one entry in this directory for each live thread, so equal counts before and after
// show that the tray left no thread behind.
size_t thread_count() {
  size_t n = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/task")) (void)e, n++;
  return n;
}

// The tray runs inside the test process, so its pid is ours: pid 4321 gives
// org.kde.StatusNotifierItem-4321-1.
std::string item_name() { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"; }

// Atomic because the hooks add to these on the tray's thread while the test reads them on its own.
struct hook_counts {
  std::atomic<int> show{0}, quit{0};
};
void count_show(void *ctx) { ((hook_counts *)ctx)->show++; }
void count_quit(void *ctx) { ((hook_counts *)ctx)->quit++; }

/* A started tray registered with a watcher on a private bus. */
class TrayItem : public ::testing::Test {
 protected:
  // Declared before the watcher, so it is destroyed after it and the bus outlives its client.
  sni_session session;
  std::unique_ptr<sni_watcher> watcher;
  hook_counts counts;
  tray_hooks hooks = {&counts, count_show, count_quit};
  size_t threads_before = 0;
  std::string item;

  void SetUp() override {
    ASSERT_TRUE(session.ok());
    watcher = std::make_unique<sni_watcher>(session);
    ASSERT_TRUE(watcher->ok());
    // Taken once the watcher is up and before the tray starts, so the tray's own thread is the
    // difference that the stop test looks for.
    threads_before = thread_count();
    ASSERT_EQ(tray_start(&hooks), 1);
    item = watcher->item();
  }
  // Also runs after a test that has already stopped the tray, so tray_stop has to accept repeated
  // calls.
  void TearDown() override { tray_stop(); }

  // EXPECT is used because ASSERT needs a void function; on failure the caller compares against an
  // empty string.
  std::string tooltip() {
    std::string t;
    EXPECT_TRUE(session.tooltip_title(item, &t));
    return t;
  }
  // Fetches the whole layout anew on each call, so it shows the menu as it stands now. A missing
  // id fails the test but still returns a default entry, so the caller carries on.
  sni_menu_entry entry(int id) {
    std::vector<sni_menu_entry> menu;
    EXPECT_TRUE(session.menu_layout(item, &menu));
    for (const sni_menu_entry &e : menu)
      if (e.id == id) return e;
    ADD_FAILURE() << "no menu entry " << id;
    return {};
  }
};

TEST_F(TrayItem, RegistersUnderItsOwnName) {
  EXPECT_EQ(watcher->registered(), std::vector<std::string>{item_name()});
  EXPECT_TRUE(session.name_has_owner(item_name()));
  EXPECT_EQ(tray_installed(), 1);
  // No lines have been set yet, so the title is the bare name without a dash.
  EXPECT_EQ(tooltip(), "Lumanet");
}

/* The tooltip reads the chain line at once, and the host hears of each
** change through NewToolTip and LayoutUpdated. */
TEST_F(TrayItem, TooltipFollowsTheChainLine) {
  tray_set_lines(LINES);
  EXPECT_EQ(tooltip(), "Lumanet " + DASH + " " + LINES[1]);

  // A separate connection that only listens. Both matches are installed before the lines change,
  // since a signal sent earlier would not be delivered to it.
  sni_bus_ptr bus = sni_connect(session.address);
  ASSERT_TRUE(bus);
  int seen[2] = {0, 0};
  auto note = [](sd_bus_message *, void *u, sd_bus_error *) {
    (*(int *)u)++;
    return 0;
  };
  sd_bus_slot *s1 = nullptr, *s2 = nullptr;
  ASSERT_GE(sd_bus_match_signal(bus.get(), &s1, nullptr, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                "NewToolTip", note, &seen[0]), 0);
  sni_slot_ptr m1(s1);
  ASSERT_GE(sd_bus_match_signal(bus.get(), &s2, nullptr, "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated", note,
                                &seen[1]), 0);
  sni_slot_ptr m2(s2);
  const char *changed[TRAY_LINES] = {LINES[0], "Chain: peer unreachable", LINES[2], LINES[3], LINES[4]};
  tray_set_lines(changed);
  // The loop ends as soon as both signals have been seen. sd_bus_process returns 0 when nothing is
  // pending, and only then does the loop sleep, for at most 100000 microseconds, before looking at
  // the 20 second deadline again.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!seen[0] || !seen[1]) && std::chrono::steady_clock::now() < end)
    if (sd_bus_process(bus.get(), nullptr) == 0) sd_bus_wait(bus.get(), 100000);
  EXPECT_TRUE(seen[0]) << "no NewToolTip";
  EXPECT_TRUE(seen[1]) << "no LayoutUpdated";
  EXPECT_EQ(tooltip(), "Lumanet " + DASH + " Chain: peer unreachable");
}

TEST_F(TrayItem, MenuShowsOpenTheFiveLinesGreyedAndQuit) {
  /* Lines not yet known are hidden rather than shown as empty rows. */
  EXPECT_FALSE(entry(3).visible);
  tray_set_lines(LINES);
  struct want {
    int id;
    const char *label, *type;
    bool enabled;
  };
  // Listed in the order the layout must have, so both ids and positions are checked. Status lines
  // are disabled but visible, and separators stay enabled.
  const want WANT[] = {{1, "Open Lumanet", "", true}, {2, "", "separator", true}, {3, LINES[0], "", false},
                       {4, LINES[1], "", false},      {5, LINES[2], "", false},    {6, LINES[3], "", false},
                       {7, LINES[4], "", false},      {8, "", "separator", true},  {9, "Quit Lumanet", "", true}};
  std::vector<sni_menu_entry> menu;
  ASSERT_TRUE(session.menu_layout(item, &menu));
  // Fatal on mismatch, because the loop below indexes WANT by the size of the menu.
  ASSERT_EQ(menu.size(), sizeof WANT / sizeof WANT[0]);
  for (size_t i = 0; i < menu.size(); i++) {
    SCOPED_TRACE(WANT[i].id);
    EXPECT_EQ(menu[i].id, WANT[i].id);
    EXPECT_EQ(menu[i].label, WANT[i].label);
    EXPECT_EQ(menu[i].type, WANT[i].type);
    EXPECT_EQ(menu[i].enabled, WANT[i].enabled);
    EXPECT_TRUE(menu[i].visible);
  }
}

TEST_F(TrayItem, ClicksReachTheHooks) {
  struct row {
    const char *what;
    bool (*act)(const sni_session &, const std::string &);
    int show, quit;
  };
  // Clicking a status line must succeed as a call yet reach neither hook, unlike the unknown id 42
  // below, where the call itself fails.
  const row ROWS[] = {
      {"left click", [](const sni_session &s, const std::string &i) { return s.activate(i); }, 1, 0},
      {"Open Lumanet", [](const sni_session &s, const std::string &i) { return s.menu_click(i, 1); }, 1, 0},
      {"a status line", [](const sni_session &s, const std::string &i) { return s.menu_click(i, 4); }, 0, 0},
      {"Quit Lumanet", [](const sni_session &s, const std::string &i) { return s.menu_click(i, 9); }, 0, 1},
  };
  for (const row &r : ROWS) {
    SCOPED_TRACE(r.what);
    // The counters are shared by all rows, so each row starts from zero and can expect exact
    // counts.
    counts.show = 0, counts.quit = 0;
    /* The reply follows the hook, on the tray's thread. */
    ASSERT_TRUE(r.act(session, item));
    EXPECT_EQ(counts.show, r.show);
    EXPECT_EQ(counts.quit, r.quit);
  }
  EXPECT_FALSE(session.menu_click(item, 42)) << "an unknown entry is refused";
}

/* What a fixed command line of the test's prints, and its exit status. */
std::string capture(const std::string &cmd, int *status) {
  // Reads to end of file before pclose, so the command can finish writing. The status is -1 if the
  // pipe could not be opened or the command did not exit normally; only standard output is
  // collected.
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return *status = -1, out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

/* The menu as a real panel reads it: libdbusmenu-glib's own client (the
** library desktop panels use) lays out our entries with their labels and
** greyed status lines, and its click on "Quit Lumanet" reaches the hook. */
TEST_F(TrayItem, ARealMenuClientReadsAndClicksIt) {
  int status = 0;
  // Probes for the bindings first, so a machine without them gets a clear message in place of a
  // script error. This is a failure, not a skip.
  capture("/usr/bin/python3 -c 'import gi; gi.require_version(\"Dbusmenu\", \"0.4\")' 2>/dev/null", &status);
  if (status != 0) GTEST_FAIL() << "libdbusmenu-glib's introspection is missing (scripts/install-deps.sh installs it)";
  tray_set_lines(LINES);
  // The address is set in the command's own environment, so only the child is pointed at the
  // private bus. The final 9 is the id of the quit entry to click.
  std::string out = capture("DBUS_SESSION_BUS_ADDRESS='" + session.address + "' /usr/bin/python3 " +
                                LUMANET_SOURCE_DIR + "/tests/gui/dbusmenu_read.py " + item + " /MenuBar 9",
                            &status);
  ASSERT_EQ(status, 0) << out;
  /* The library reports separators as not selectable of its own accord. */
  std::string want = "ENTRY 1||Open Lumanet|1|1\nENTRY 2|separator||0|1\n";
  // Fields are id, type, label and selectable, then a last flag that is 1 throughout. For i = 0
  // this gives ENTRY 3, an empty type, LINES[0], 0 and 1.
  for (int i = 0; i < 5; i++) want += "ENTRY " + std::to_string(3 + i) + "||" + LINES[i] + "|0|1\n";
  want += "ENTRY 8|separator||0|1\nENTRY 9||Quit Lumanet|1|1\n";
  EXPECT_EQ(out, want);
  // The click comes from another process, so the hook is waited for and not assumed to have run by
  // the time the script exits.
  EXPECT_TRUE(wait_until([&] { return counts.quit.load() == 1; }, 20000));
  EXPECT_EQ(counts.show.load(), 0);
}

// The limit is 63 bytes, and a character that would cross it is dropped whole. Two-byte characters
// stop at 31 (62 bytes), one byte plus three-byte ones at 1 + 20 * 3 = 61, and four-byte ones at
// 15 (60 bytes). A byte that is not valid UTF-8 becomes a question mark.
TEST_F(TrayItem, LongLinesAreCutAtACharacterBoundary) {
  struct row {
    const char *what;
    std::string line, kept;
  };
  auto times = [](const char *s, int n) {
    std::string out;
    while (n--) out += s;
    return out;
  };
  const row ROWS[] = {
      {"ASCII", times("a", 100), times("a", 63)},
      {"two-byte characters", times("\xc3\xa9", 40), times("\xc3\xa9", 31)},
      {"three-byte characters after one byte", "a" + times("\xe2\x82\xac", 30), "a" + times("\xe2\x82\xac", 20)},
      {"four-byte characters", times("\xf0\x9f\x8c\x90", 20), times("\xf0\x9f\x8c\x90", 15)},
      {"a malformed byte", "block \xff 7", "block ? 7"},
  };
  for (const row &r : ROWS) {
    SCOPED_TRACE(r.what);
    // Only the chain line is filled, since it appears in both places checked below: the tooltip
    // and menu entry 4.
    const char *lines[TRAY_LINES] = {"", r.line.c_str(), "", "", ""};
    tray_set_lines(lines);
    EXPECT_EQ(tooltip(), "Lumanet " + DASH + " " + r.kept);
    EXPECT_EQ(entry(4).label, r.kept);
  }
}

TEST_F(TrayItem, StopReleasesTheNameAndTheThread) {
  tray_stop();
  EXPECT_EQ(tray_installed(), 0);
  EXPECT_FALSE(session.name_has_owner(item_name()));
  // Compared without waiting, so tray_stop must have ended its thread before it returns.
  EXPECT_EQ(thread_count(), threads_before);
  // Stopping a stopped tray must do no harm; TearDown then does it once more.
  tray_stop();
}

/* A panel that restarts brings a new watcher: the item registers again. */
TEST_F(TrayItem, RegistersAgainWithANewWatcher) {
  watcher.reset();
  // The loss is noticed asynchronously, so it is polled for. Seeing 0 here first also means that
  // the final wait for 1 cannot be met by the old registration.
  EXPECT_TRUE(wait_until([] { return tray_installed() == 0; }, 20000));
  watcher = std::make_unique<sni_watcher>(session);
  ASSERT_TRUE(watcher->ok());
  ASSERT_TRUE(watcher->wait_registered(1, 20000));
  EXPECT_EQ(watcher->item(), item_name());
  EXPECT_TRUE(wait_until([] { return tray_installed() == 1; }, 20000));
}

// The bus is there but nobody owns the watcher role, so the start must report 0 and undo its
// thread and its bus name.
TEST(TrayStart, FailsWithoutAWatcherAndLeavesNothingRunning) {
  sni_session session;
  ASSERT_TRUE(session.ok());
  size_t before = thread_count();
  hook_counts counts;
  tray_hooks hooks = {&counts, count_show, count_quit};
  EXPECT_EQ(tray_start(&hooks), 0);
  EXPECT_EQ(tray_installed(), 0);
  EXPECT_EQ(thread_count(), before);
  EXPECT_FALSE(session.name_has_owner(item_name()));
  tray_stop();
}

TEST(TrayStart, FailsQuicklyWithoutASessionBus) {
  temp_dir dir;
  env_scope env;
  // The folder exists but no socket is ever made in it, so connecting fails at once.
  env.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path + "/no-bus").c_str());
  size_t before = thread_count();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tray_start(nullptr), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "no call waited for its time-out";
  EXPECT_EQ(thread_count(), before);
}

/* ---- the folder picker ---------------------------------------------------- */

/* org.freedesktop.portal.Desktop's FileChooser: answers OpenFile on the
** request path the caller predicts, with a fixed response. */
struct fake_portal {
  // Set code and uri before start(), as the handler reads them on each call. An empty uri makes
  // the response carry no results.
  unsigned code = 0;
  std::string uri;
  // Guards what the handler records, which the test reads from its own thread.
  std::mutex lock;
  std::string title, token;
  // An int and not a bool, because sd-bus stores a D-Bus boolean through an int pointer.
  int directory = 0, calls = 0;
  // Declared last, so it is destroyed before the fields its handler uses.
  sni_service service;

  bool start(const std::string &address) {
    // Static because sd-bus refers to the table for as long as the object is registered.
    static const sd_bus_vtable VTABLE[] = {SD_BUS_VTABLE_START(0),
                                           SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", on_open, 0),
                                           SD_BUS_VTABLE_END};
    return service.start(address, "org.freedesktop.portal.Desktop",
                         {{"/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser", VTABLE, this}});
  }

  // Walks the a{sv} options, keeping the token and the directory flag. Each value is read or
  // skipped in full, since a container cannot be left with unread data in it. A zero from entering
  // an entry marks the end of the array; a negative result ends the loop and is returned.
  static int read_options(sd_bus_message *m, fake_portal *p) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char *key = nullptr, *s = nullptr;
      r = sd_bus_message_read(m, "s", &key);
      if (r >= 0 && !strcmp(key, "handle_token")) r = sd_bus_message_read(m, "v", "s", &s), p->token = s ? s : "";
      else if (r >= 0 && !strcmp(key, "directory")) r = sd_bus_message_read(m, "v", "b", &p->directory);
      else if (r >= 0) r = sd_bus_message_skip(m, "v");
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
  }

  static int on_open(sd_bus_message *m, void *userdata, sd_bus_error *) {
    fake_portal *p = (fake_portal *)userdata;
    std::lock_guard<std::mutex> hold(p->lock);
    const char *parent = nullptr, *title = nullptr;
    int r = sd_bus_message_read(m, "ss", &parent, &title);
    if (r >= 0) r = read_options(m, p);
    // A negative return makes sd-bus answer the call with an error, so the caller is not left
    // waiting.
    if (r < 0) return r;
    p->title = title, p->calls++;
    std::string handle = "/org/freedesktop/portal/desktop/request/";
    // Builds the path the caller listens on: the leading colon is skipped and dots become
    // underscores, so sender :1.42 with token t ends in request/1_42/t.
    for (const char *c = sd_bus_message_get_sender(m) + 1; *c; c++) handle += *c == '.' ? '_' : *c;
    handle += "/" + p->token;
    // The reply is sent before the signal on the same connection, so the caller gets the handle
    // first and the response second.
    r = sd_bus_reply_method_return(m, "o", handle.c_str());
    if (r < 0) return r;
    sd_bus *bus = sd_bus_message_get_bus(m);
    if (p->uri.empty())
      return sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", p->code, 0);
    // The 1 after the code is the number of dictionary entries, and the 1 after the type is the
    // number of strings in the array.
    return sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", p->code, 1,
                              "uris", "as", 1, p->uri.c_str());
  }
};

/* A private bus with no portal unless a test starts one, and PATH holding
** only a stand-in zenity that records its arguments. */
class Picker : public ::testing::Test {
 protected:
  sni_session session;
  temp_dir dir;
  // Declared after dir, so PATH is restored before the folder it names is removed.
  env_scope env;

  void SetUp() override {
    ASSERT_TRUE(session.ok());
    ASSERT_FALSE(dir.path.empty());
    // The test's folder comes first, so its zenity hides an installed one, while system commands
    // are still found.
    env.set("PATH", (dir.path + ":/usr/bin:/bin").c_str());
  }
  // The script writes one argument per line to the args file, replacing the previous run's, and
  // then runs body, which decides the output and exit status. The stream is a temporary, so the
  // file is written and closed before it can be executed.
  void zenity(const std::string &body) {
    std::string path = dir.path + "/zenity";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir.path << "/args'\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // Gives an empty string when the args file does not exist, which is how a test tells that zenity
  // never ran.
  std::string zenity_args() {
    std::ifstream f(dir.path + "/args");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST_F(Picker, PortalAnswerIsTheFolder) {
  struct row {
    const char *what;
    unsigned code;
    const char *uri;
    size_t size;
    int ok;
    const char *path;
  };
  // Escapes are decoded as bytes, so %C3%A9 becomes one two-byte character. In the last row the
  // path has 13 characters and needs 14 bytes with its terminator, which does not fit in 8, so it
  // is refused and not cut short.
  const row ROWS[] = {
      {"escaped folder", 0, "file:///data/my%20folder/%C3%A9t%C3%A9", 256, 1, "/data/my folder/\xc3\xa9t\xc3\xa9"},
      {"localhost form", 0, "file://localhost/srv/lumanet", 256, 1, "/srv/lumanet"},
      {"cancelled", 1, "", 256, 0, ""},
      {"not a local file", 0, "sftp://host/data", 256, 0, ""},
      {"escaped NUL", 0, "file:///data/a%00b", 256, 0, ""},
      {"broken escape", 0, "file:///data/a%2", 256, 0, ""},
      {"too long for the buffer", 0, "file:///data/lumanet", 8, 0, ""},
  };
  zenity("echo /from/zenity");
  for (const row &r : ROWS) {
    SCOPED_TRACE(r.what);
    // A new portal for each row, so its call count starts at zero.
    fake_portal portal;
    portal.code = r.code, portal.uri = r.uri;
    ASSERT_TRUE(portal.start(session.address));
    // Filled with junk so that a refused answer is seen to clear the buffer.
    char buf[256] = "junk";
    EXPECT_EQ(platform_choose_directory(buf, r.size), r.ok);
    EXPECT_STREQ(buf, r.path);
    std::lock_guard<std::mutex> hold(portal.lock);
    EXPECT_EQ(portal.calls, 1);
    EXPECT_EQ(portal.title, "Choose a data folder");
    EXPECT_EQ(portal.directory, 1);
    EXPECT_FALSE(portal.token.empty());
  }
  EXPECT_EQ(zenity_args(), "") << "a portal that answered is not followed by zenity";
}

TEST_F(Picker, ZenityWhenNoPortalAnswers) {
  struct row {
    const char *what, *body;
    int ok;
    const char *path;
  };
  // Each body runs after the arguments are recorded. The trailing newline is dropped from a good
  // answer, while a failing exit status, a path that is not absolute or a second line gives no
  // folder.
  const row ROWS[] = {
      {"a chosen folder", "printf '/home/me/Lumanet data\\n'", 1, "/home/me/Lumanet data"},
      {"cancelled", "exit 1", 0, ""},
      {"a relative path", "echo data", 0, ""},
      {"two lines", "printf '/a\\n/b\\n'", 0, ""},
  };
  for (const row &r : ROWS) {
    SCOPED_TRACE(r.what);
    zenity(r.body);
    char buf[256] = "junk";
    EXPECT_EQ(platform_choose_directory(buf, sizeof buf), r.ok);
    EXPECT_STREQ(buf, r.path);
    EXPECT_EQ(zenity_args(), "--file-selection\n--directory\n--title=Choose a data folder\n");
  }
}

}  // namespace
