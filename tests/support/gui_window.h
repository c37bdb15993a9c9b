/*
** The desktop program under test as a process: a private X server shared
** by a test suite, and for each test its own home, settings, data folder
** and engines on free loopback ports (the fixture), with the program's log
** read back and screenshots kept under the build folder.
*/
#ifndef LUMANET_TESTS_SUPPORT_GUI_WINDOW_H
#define LUMANET_TESTS_SUPPORT_GUI_WINDOW_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/gui_env.h"
#include "tests/support/need.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

typedef std::vector<std::pair<std::string, std::string>> env_list;

inline xvfb *g_x = nullptr;

inline std::string shots_dir() {
  std::string d = bin_path("tests/gui/screens");
  std::filesystem::create_directories(d);
  return d;
}

/* Width and height from a PNG's header; 0 when it is not one. */
inline bool png_size(const std::string &path, uint32_t *w, uint32_t *h) {
  std::string b = slurp(path);
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return false;
  auto be = [&](size_t at) {
    return (uint32_t)(uint8_t)b[at] << 24 | (uint32_t)(uint8_t)b[at + 1] << 16 | (uint32_t)(uint8_t)b[at + 2] << 8 |
           (uint32_t)(uint8_t)b[at + 3];
  };
  *w = be(16), *h = be(20);
  return true;
}

class gui_window_fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static temp_dir xlog;
    g_x = new xvfb(xlog.path.string());
  }
  static void TearDownTestSuite() {
    delete g_x;
    g_x = nullptr;
  }
  void SetUp() override {
    NEED_REAL_PART(g_x->ok(), "Xvfb did not start");
    home = std::make_unique<temp_dir>();
    seed_port = free_port();
    /* "Start in the background" off, as a user who turned it off: a start
    ** without --background is a foreground one. */
    std::filesystem::create_directories(home->path / "share" / "lumanet");
    std::ofstream(home->path / "share" / "lumanet" / "fgstart-luma") << "1\n";
  }

  /* What every run gets: its own home and settings, the private display,
  ** the software renderer, no session bus unless the test brings one, and
  ** engines on free loopback ports with a seed nobody answers. */
  env_list base_env() const {
    return gui_env(home->path.string(), g_x->display, "", std::string(LUMANET_SOURCE_DIR) + "/tests/gui/lsan.supp");
  }
  std::string db() const { return (home->path / "regtest.db").string(); }
  std::string log() const { return db() + ".log"; }
  std::vector<std::string> args(bool demo) const {
    std::vector<std::string> a = {bin_path("gui/lumanet")};
    if (demo) a.push_back("--demo");
    a.insert(a.end(), {db(), "127.0.0.1:" + std::to_string(seed_port), "regtest"});
    return a;
  }
  std::unique_ptr<child> start(bool demo, const env_list &extra, const std::vector<std::string> &more = {}) {
    env_list env = base_env();
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> a = args(demo);
    a.insert(a.begin() + 1, more.begin(), more.end());
    return std::make_unique<child>(a, home->path / "out.txt", home->path / "err.txt", env);
  }
  bool log_has(const std::string &s, int limit_ms) const {
    return wait_until([&] { return slurp(log()).find(s) != std::string::npos; }, limit_ms);
  }
  std::string smoke() const {
    std::string l = slurp(log());
    size_t at = l.rfind("SMOKE OK");
    return at == std::string::npos ? "" : l.substr(at, l.find('\n', at) - at);
  }

  std::unique_ptr<temp_dir> home;
  uint16_t seed_port = 0;
};

#endif
