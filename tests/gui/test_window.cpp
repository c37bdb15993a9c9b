/*
** The desktop program as a process on a private X server: what each
** LUMANET_OPEN token opens (with a screenshot of each kept under the build
** folder for a person to look at), one instance per database, real clicks
** through xdotool, and the tray on a private session bus with a stand-in
** watcher.
*/
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/chain_peer.h"
#include "tests/support/gui_window.h"
#include "tests/support/fixtures.h"
#include "tests/support/gui_env.h"
#include "tests/support/need.h"
#include "tests/support/process.h"
#include "tests/support/sni_watcher.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;

namespace {

class Window : public gui_window_fixture {};

/* Every token of both groups, in demo mode: the screen and dialog it
** opens, and the drawn window kept as a screenshot. */
TEST_F(Window, DemoScreensByOpenToken) {
  struct row {
    const char *token;
    int view, dialog;
    const char *size; /* the first window in pixels (scale 1: 1.25 a unit), nullptr for the default */
  } const CASES[] = {
      {"", 0, 0, nullptr},           {"names", 1, 0, nullptr},         {"market", 2, 0, nullptr},
      {"receive", 3, 0, nullptr},    {"send", 4, 0, nullptr},          {"dns", 5, 0, nullptr},
      {"ssl", 6, 0, nullptr},        {"peers", 7, 0, nullptr},         {"settings", 8, 0, nullptr},
      {"consent", 0, 18, nullptr},   {"claim", 0, 9, nullptr},         {"names-sel", 1, 0, nullptr},
      {"names-listed", 1, 0, nullptr}, {"balance", 0, 0, nullptr},     {"renew", 0, 1, nullptr},
      {"batch", 0, 2, nullptr},      {"batch-transfer", 0, 8, nullptr}, {"sell", 0, 3, nullptr},
      {"release", 0, 6, nullptr},    {"bid", 0, 10, nullptr},          {"settle", 0, 11, nullptr},
      {"blocked", 0, 12, nullptr},   {"payoffer", 0, 13, nullptr},     {"transfer", 0, 5, nullptr},
      {"claim-bad", 0, 9, nullptr},  {"dnsrec", 5, 14, nullptr},       {"sslsub", 6, 16, nullptr},
      {"names,market", 2, 0, nullptr}, {"nonsense,peers", 7, 0, nullptr},
      /* the full wallet: 408 names and listings, 512 directory cards (some
      ** with hostile descriptions); Discover at its narrowest, 520 units
      ** (2 columns), and at 900 units (4 columns) */
      {"crowd,names", 1, 0, nullptr}, {"crowd,market", 2, 0, nullptr},
      {"crowd,discover", 0, 0, "650x880"}, {"crowd,discover", 0, 0, "1125x880"},
  };
  for (const row &c : CASES) {
    SCOPED_TRACE(c.token);
    std::string name = c.token[0] ? c.token : "discover-default";
    for (char &ch : name)
      if (ch == ',') ch = '+';
    if (c.size) name += std::string("-") + c.size;
    std::string shot = shots_dir() + "/demo-" + name + ".png";
    fs::remove(shot);
    fs::remove(log());
    env_list env = {{"LUMANET_OPEN", c.token}, {"LUMANET_EXIT_AFTER", "3"}, {"LUMANET_SCREENSHOT", shot}};
    if (c.size) env.push_back({"LUMANET_WINDOW_SIZE", c.size});
    auto p = start(true, env);
    ASSERT_EQ(p->wait(120), 0) << slurp(log());
    std::string expect = "SMOKE OK frames=3 view=" + std::to_string(c.view) + " dialog=" + std::to_string(c.dialog);
    EXPECT_EQ(smoke().substr(0, expect.size()), expect) << slurp(log());
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(png_size(shot, &w, &h)) << shot;
    EXPECT_GE(w, 650u);
    EXPECT_GE(h, 800u);
    if (c.size) {
      EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), c.size);
    }
  }
}

/* Dialogs over the demo fixtures, each opened with the state of one edge
** case: the screen log's line for the dialog says which check holds the
** confirm button (or what the renew stepper allows). A reload that puts
** another name in the dialog's row closes it instead. */
TEST_F(Window, DialogGatesByOpenToken) {
  struct row {
    const char *token, *line; /* the dialog's screen-log line holds line */
    int dialog;               /* open at the end */
  } const CASES[] = {
      {"renew300", "renew gate= ok=1 hint=you can add at most 64d days=40", 1},
      {"sell-short", "sell gate=lease shorter than the window \xe2\x80\x94 renew first", 3},
      {"claim-bad", "claim gate=names are a-z 0-9 - and at most 32 bytes", 9},
      {"dnsrec-ttl0", "DNS record gate=TTL is whole seconds from 1 to 2147483647", 14},
      {"sslsub-dots", "SSL subdomain gate=no empty labels", 16},
      {"renew,reorder", "dialogs: renew closed: its row no longer holds", 0},
  };
  for (const row &c : CASES) {
    SCOPED_TRACE(c.token);
    std::string name = c.token;
    for (char &ch : name)
      if (ch == ',') ch = '+';
    std::string shot = shots_dir() + "/dialog-" + name + ".png";
    fs::remove(shot);
    fs::remove(log());
    auto p = start(true, {{"LUMANET_OPEN", c.token}, {"LUMANET_EXIT_AFTER", "12"}, {"LUMANET_SCREENSHOT", shot},
                          {"LUMANET_SCREEN_LOG", "1"}});
    ASSERT_EQ(p->wait(120), 0) << slurp(log());
    std::string expect = "SMOKE OK frames=12 view=";
    EXPECT_EQ(smoke().substr(0, expect.size()), expect) << slurp(log());
    EXPECT_NE(smoke().find(" dialog=" + std::to_string(c.dialog) + " "), std::string::npos) << smoke();
    EXPECT_NE(slurp(log()).find(c.line), std::string::npos) << slurp(log());
    EXPECT_TRUE(fs::exists(shot));
  }
}

TEST_F(Window, OneInstancePerDatabase) {
  env_list hooked = {{"LUMANET_OPEN", "settings"}, {"LUMANET_STATE_AT_EXIT", "1"}};
  auto first = start(false, hooked);
  ASSERT_TRUE(log_has("lumanet: engines up", 120000)) << slurp(log());
  ASSERT_TRUE(wait_until([&] { return !g_x->window("Lumanet").empty(); }, 60000));
  /* While it runs, another foreground start opens on the dialog. */
  {
    auto probe = start(false, {{"LUMANET_OPEN", "settings"},
                               {"LUMANET_EXIT_AFTER", "5"},
                               {"LUMANET_SCREENSHOT", shots_dir() + "/database-in-use.png"}});
    ASSERT_EQ(probe->wait(120), 0) << slurp(log());
    EXPECT_EQ(smoke().substr(0, 35), "SMOKE OK frames=5 view=8 dialog=22 ") << slurp(log());
  }
  std::vector<std::string> bg_args = args(false);
  bg_args.insert(bg_args.begin() + 1, "--background");
  env_list env = base_env();
  child bg(bg_args, home->path / "bg.out", home->path / "bg.err", env);
  EXPECT_EQ(bg.wait(60), 0);
  EXPECT_EQ(run_cmd("DISPLAY=" + g_x->display + " xdotool search --name '^Lumanet$' | wc -l").out, "1\n");

  /* The second foreground start writes to the same log; count from here. */
  size_t mark = slurp(log()).size();
  auto second = start(false, hooked);
  ASSERT_TRUE(wait_until([&] { return slurp(log()).find("first frame", mark) != std::string::npos; }, 120000));
  EXPECT_EQ(slurp(log()).find("engines up", mark), std::string::npos);
  kill(first->pid, SIGTERM);
  ASSERT_EQ(first->wait(120), 0) << slurp(log());
  mark = slurp(log()).size();
  std::string wid;
  ASSERT_TRUE(wait_until([&] { return !(wid = g_x->window("Lumanet")).empty(); }, 60000));
  /* Retry, centred in a 700 x 880 window at scale 1.25. */
  g_x->xdotool("mousemove --window " + wid + " 451 504 click 1");
  ASSERT_TRUE(log_has("lumanet: engines up", 60000)) << slurp(log()).substr(mark);
  kill(second->pid, SIGTERM);
  ASSERT_EQ(second->wait(120), 0);
  std::string l = slurp(log()).substr(mark);
  EXPECT_NE(l.find("STATE view=8 dialog=0"), std::string::npos) << l;
}

/* A lock file that cannot even be opened guards nothing: the start shows
** "database in use" with the reason and boots no engines. */
TEST_F(Window, AnUnopenableLockRefusesTheStart) {
  fs::create_directories(db() + ".lock");
  auto p = start(false, {{"LUMANET_OPEN", "settings"}, {"LUMANET_EXIT_AFTER", "5"}});
  ASSERT_EQ(p->wait(120), 0) << slurp(log());
  EXPECT_EQ(smoke().substr(0, 35), "SMOKE OK frames=5 view=8 dialog=22 ") << slurp(log());
  EXPECT_NE(slurp(log()).find("cannot open " + db() + ".lock"), std::string::npos) << slurp(log());
  EXPECT_EQ(slurp(log()).find("engines up"), std::string::npos);
}

/* At a display scale where the usual first size is below the interface's
** minimum, the window starts at the minimum, fitted to the display. */
TEST_F(Window, FirstWindowIsNeverBelowTheMinimum) {
  std::string shot = shots_dir() + "/demo-scale-1.5.png";
  auto p = start(true, {{"LUMANET_SCALE", "1.5"}, {"LUMANET_EXIT_AFTER", "3"}, {"LUMANET_SCREENSHOT", shot}});
  ASSERT_EQ(p->wait(120), 0) << slurp(log());
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(png_size(shot, &w, &h));
  EXPECT_EQ(w, 975u); /* 520 units x 1.5 x 1.25 */
  EXPECT_EQ(h, 1024u); /* 1,200 wanted, the display's height */
}

/* Real clicks: a tab click switches the screen; the same click while a
** dialog is open changes nothing. */
TEST_F(Window, ClicksReachTheTabsUnlessADialogIsOpen) {
  struct row {
    const char *open;
    int view, dialog;
  } const CASES[] = {{"discover", 1, 0}, {"consent", 0, 18}};
  for (const row &c : CASES) {
    SCOPED_TRACE(c.open);
    fs::remove(log());
    auto p = start(true, {{"LUMANET_OPEN", c.open}, {"LUMANET_STATE_AT_EXIT", "1"}});
    std::string wid;
    ASSERT_TRUE(wait_until([&] { return !(wid = g_x->window("Lumanet", true)).empty(); }, 60000));
    ASSERT_TRUE(log_has("first frame", 60000));
    /* "My Names" in the tab row (logical y 59, x about 150 at scale 1.25):
    ** the pointer enters the window first, as a person's would. */
    g_x->xdotool("mousemove --window " + wid + " 190 72");
    g_x->xdotool("mousemove --window " + wid + " 191 72 click 1");
    /* Ended by a close through the same X server: xdotool has finished, so
    ** the click reaches the program before the close does, and the frame
    ** that takes the close takes the click with it (a signal would not be
    ** ordered after the click's events). */
    ASSERT_TRUE(g_x->close_window(wid));
    ASSERT_EQ(p->wait(60), 0) << slurp(log());
    std::string want = "STATE view=" + std::to_string(c.view) + " dialog=" + std::to_string(c.dialog);
    EXPECT_NE(slurp(log()).find(want), std::string::npos) << slurp(log());
  }
}

/* The tray on a private session bus with a stand-in watcher: the item
** registers with the chain line in its tooltip, a background start stays
** hidden until Activate shows it, closing hides again, and the menu's Quit
** ends the program through its clean-up. */
TEST_F(Window, LivesInTheTray) {
  sni_session bus(false);
  ASSERT_TRUE(bus.ok());
  sni_watcher watcher(bus);
  ASSERT_TRUE(watcher.ok());
  auto p = start(false, {{"DBUS_SESSION_BUS_ADDRESS", bus.address}, {"LUMANET_OPEN", "settings"}}, {"--background"});
  ASSERT_TRUE(watcher.wait_registered(1, 120000)) << slurp(log());
  std::string title;
  ASSERT_TRUE(wait_until([&] { return bus.tooltip_title(watcher.item(), &title) && title.find("Chain:") != std::string::npos; },
                         60000))
      << title;
  EXPECT_EQ(title.rfind("Lumanet \xe2\x80\x94 Chain: ", 0), 0u) << title;
  std::vector<sni_menu_entry> menu;
  ASSERT_TRUE(bus.menu_layout(watcher.item(), &menu));
  ASSERT_GE(menu.size(), 9u);
  EXPECT_EQ(menu.front().label, "Open Lumanet");
  EXPECT_EQ(menu.back().label, "Quit Lumanet");
  int greyed = 0, chain = 0;
  for (const sni_menu_entry &m : menu)
    if (m.type != "separator" && !m.enabled) greyed++, chain += m.label.rfind("Chain: ", 0) == 0;
  EXPECT_EQ(greyed, 5);
  EXPECT_EQ(chain, 1);
  EXPECT_TRUE(g_x->window("Lumanet", true).empty());
  ASSERT_TRUE(bus.activate(watcher.item()));
  std::string wid;
  ASSERT_TRUE(wait_until([&] { return !(wid = g_x->window("Lumanet", true)).empty(); }, 60000));
  ASSERT_TRUE(g_x->close_window(wid));
  ASSERT_TRUE(wait_until([&] { return g_x->window("Lumanet", true).empty(); }, 60000));
  EXPECT_TRUE(p->running());
  ASSERT_TRUE(bus.menu_click(watcher.item(), menu.back().id));
  EXPECT_EQ(p->wait(120), 0) << slurp(log());
  EXPECT_NE(slurp(log()).find("lumanet: stopped"), std::string::npos) << slurp(log());
}

/* The close test hook: a close posted at frame 120 hides the window into
** the tray, and at frame 300 (50 counts as 300) the program reports it
** hidden with the tray's five status lines. */
TEST_F(Window, CloseTestHidesIntoTheTray) {
  sni_session bus(false);
  ASSERT_TRUE(bus.ok());
  sni_watcher watcher(bus);
  auto p = start(false, {{"DBUS_SESSION_BUS_ADDRESS", bus.address},
                         {"LUMANET_OPEN", "settings"},
                         {"LUMANET_CLOSE_TEST", "50"}});
  ASSERT_EQ(p->wait(300), 0) << slurp(log());
  std::string l = slurp(log());
  EXPECT_NE(l.find("CLOSETEST quit_requested really=0"), std::string::npos) << l;
  EXPECT_NE(l.find("CLOSETEST alive visible=0"), std::string::npos) << l;
  size_t rows = 0;
  for (size_t at = l.find("TRAYROW "); at != std::string::npos; at = l.find("TRAYROW ", at + 1)) rows++;
  EXPECT_EQ(rows, 5u);
  EXPECT_NE(l.find("TRAYROW Mesh: "), std::string::npos) << l;
}

/* The hooks that check engines from inside the real program, against the
** private Secret Service this test binary runs under: the secret store's
** round trip with the wallet's key in it, the zone key's delegation, and
** the name directory's snapshot. */
TEST_F(Window, SecretAndZoneHooks) {
  const char *bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  NEED_REAL_PART(bus, "no private session bus (run through with-secret-service.sh)");
  auto p = start(false, {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"LUMANET_SECRET_TEST", "1"}});
  EXPECT_EQ(p->wait(300), 0) << slurp(log());
  std::string l = slurp(log());
  EXPECT_NE(l.find("SECRETTEST roundtrip set=1 get=32 match=1 del=1 gone=1"), std::string::npos) << l;
  EXPECT_NE(l.find("SECRETTEST wallet_in_keystore=1 legacy_file_present=0 wallet_ok=1 addr="), std::string::npos);
  auto z = start(false, {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"LUMANET_ZONE_DUMP", "much-wow"}});
  EXPECT_EQ(z->wait(300), 0) << slurp(log());
  l = slurp(log());
  EXPECT_NE(l.find("ZONEDUMP wallet_ok=1 zonekey_ok=1 distinct_hot_key=1"), std::string::npos) << l;
  EXPECT_NE(l.find("deleg_to_hot=1 dns_scope=1"), std::string::npos) << l;
  EXPECT_NE(l.find("ZONEDUMP hot_signed_record=1 verifies_under_owner=1"), std::string::npos) << l;
  auto d = start(false, {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"LUMANET_DIR_DUMP", "1"}});
  EXPECT_EQ(d->wait(300), 0) << slurp(log());
  EXPECT_NE(slurp(log()).find("DIRDUMP built_at="), std::string::npos) << slurp(log());
}

/* Against a generated chain served on loopback: the program's own engine
** syncs it, and the view model reaches the generator's state digest and
** tip, as the balance popup shows them. */
TEST_F(Window, LiveModelFollowsTheChain) {
  test_chain c = gen_chain(home->path / "chain", 3, 300);
  ASSERT_GT(c.height, 0);
  chain_peer peer(c.dir, home->path / "peer");
  std::vector<std::string> a = {bin_path("gui/lumanet"), db(), peer.addr(), "regtest"};
  env_list env = base_env();
  env.push_back({"LUMANET_OPEN", "settings"});
  child p(a, home->path / "out.txt", home->path / "err.txt", env);
  std::string want = "model: state digest " + c.digest.substr(0, 16) + " at height " + std::to_string(c.height);
  EXPECT_TRUE(log_has(want, 240000)) << want << "\n" << slurp(log());
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(120), 0) << slurp(log());
}

/* Without a tray host nothing could bring a hidden window back: a
** background start shows the window, and closing it ends the program. */
TEST_F(Window, WithoutATrayHostCloseEnds) {
  auto p = start(false, {{"LUMANET_OPEN", "settings"}}, {"--background"});
  std::string wid;
  ASSERT_TRUE(wait_until([&] { return !(wid = g_x->window("Lumanet", true)).empty(); }, 120000)) << slurp(log());
  ASSERT_TRUE(log_has("lumanet: engines up", 120000));
  ASSERT_TRUE(g_x->close_window(wid));
  EXPECT_EQ(p->wait(120), 0) << slurp(log());
  EXPECT_NE(slurp(log()).find("lumanet: stopped"), std::string::npos);
}

}  // namespace
