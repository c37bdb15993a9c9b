/* System integration against the real tools, inside throw-away homes: NSS
** databases made and read by certutil (Chromium's and a Firefox profile's),
** the desktop proxy setting through gsettings on its keyfile backend (the
** test program runs in a private D-Bus session), the autostart entry, and
** where the machine-wide helper may be run from (the helper itself:
** test_install_helper.cpp): nothing of this machine's own settings is
** touched. Also the helper that runs programs
** (platform_run) and the parsers of those tools' output. */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "app/sysinstall.h"
#include "tests/support/fixtures.h"
#include "tests/support/pem_peek.h"
#include "tests/support/process.h"
#include "tls/ca.h"

namespace fs = std::filesystem;

namespace {

const char PAC[] = "http://127.0.0.1:8444/proxy.pac";

/* A home of its own for the tool: data, configuration and NSS databases. */
struct home_env {
  temp_dir t;
  std::string home = t / "home";
  home_env() { fs::create_directories(home); }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"LUMANET_SRC", LUMANET_SOURCE_DIR},
            {"LUMANET_DRYRUN", "1"}};
  }
  std::string data(const std::string &f) const { return home + "/.local/share/lumanet/" + f; }
  std::string chromium() const { return home + "/.pki/nssdb"; }
  std::string root() const { return data("lumanet-root-luma.crt"); }
  /* The environment as a prefix for test-side shell commands. */
  std::string sh_env() const {
    std::string s;
    for (auto &kv : env()) s += kv.first + "='" + kv.second + "' ";
    return s;
  }
};

struct tool_result {
  int status;
  std::string out, err;
};

tool_result setup(const home_env &h, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {bin_path("tools/lumanet-setup")};
  argv.insert(argv.end(), args.begin(), args.end());
  static int n = 0;
  std::string o = h.t / ("out" + std::to_string(++n)), e = h.t / ("err" + std::to_string(n));
  child c(argv, o, e, h.env());
  int st = c.wait(120);
  return {st, slurp(o), slurp(e)};
}

/* "key value" lines of the tool. */
std::string value(const std::string &out, const std::string &key) {
  size_t p = ("\n" + out).find("\n" + key + " ");
  if (p == std::string::npos) return "?";
  size_t s = p + key.size() + 1, e = out.find('\n', s);
  return out.substr(s, e - s);
}

std::string must(const std::string &cmd) {
  run_result r = run_cmd(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

/* Nickname and trust of every certificate in a database. */
std::vector<std::pair<std::string, std::string>> nss_entries(const std::string &dir) {
  std::vector<std::pair<std::string, std::string>> v;
  std::string out = must("certutil -L -d 'sql:" + dir + "'");
  size_t s = 0;
  while (s < out.size()) {
    size_t e = out.find('\n', s);
    if (e == std::string::npos) e = out.size();
    char nick[512], trust[64];
    if (sysinstall_parse_nss_line(out.substr(s, e - s).c_str(), nick, sizeof nick, trust, sizeof trust))
      v.push_back({nick, trust});
    s = e + 1;
  }
  return v;
}

std::string fingerprint_of_pem(const std::string &path) {
  auto f = pem_fingerprints(slurp(path));
  return f.size() == 1 ? *f.begin() : "";
}
/* Every certificate of the nickname's subject (what certutil exports). */
std::set<std::string> group_in_db(const std::string &dir, const std::string &nick) {
  return pem_fingerprints(must("certutil -L -d 'sql:" + dir + "' -n '" + nick + "' -a"));
}
/* Every certificate in the database. */
std::set<std::string> all_in_db(const std::string &dir) {
  std::set<std::string> all;
  for (auto &e : nss_entries(dir))
    for (const std::string &f : group_in_db(dir, e.first)) all.insert(f);
  return all;
}

/* Someone else's root with our root's very name (a different key). */
std::string foreign_root(const home_env &h) {
  std::string pem = h.t / "foreign.crt";
  must("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + (h.t / "foreign.key") +
       "' -out '" + pem + "' -subj '/CN=lumanet .luma root CA' -days 30 2>/dev/null");
  return pem;
}
void add_cert(const std::string &dir, const std::string &nick, const std::string &pem) {
  must("certutil -A -d 'sql:" + dir + "' -n '" + nick + "' -t C,, -i '" + pem + "'");
}
void new_db(const std::string &dir) {
  fs::create_directories(dir);
  must("certutil -N -d 'sql:" + dir + "' --empty-password");
}

std::string gs(const home_env &h, const std::string &args) {
  std::string out = must(h.sh_env() + "gsettings " + args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

/* ---- Trust ------------------------------------------------------------------- */

TEST(SysinstallTrust, OnlyOurRootByFingerprintInChromiumAndFirefox) {
  home_env h;
  /* Chromium's database already holds a foreign root of our name; the
  ** Firefox profile gets one after our install. A folder without a database
  ** and a hidden one are not profiles. */
  std::string ff = h.home + "/.mozilla/firefox/a1b2c3.default-release";
  new_db(h.chromium());
  new_db(ff);
  fs::create_directories(h.home + "/.mozilla/firefox/no-db");
  new_db(h.home + "/.mozilla/firefox/.hidden");
  std::string foreign = foreign_root(h);
  add_cert(h.chromium(), "lumanet .luma root CA", foreign);

  tool_result p = setup(h, {"probe"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(value(p.out, "ca"), "0"); /* a root of the same name is not ours */

  tool_result in = setup(h, {"install"});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(value(in.out, "installed"), "1");
  ASSERT_TRUE(fs::exists(h.root()));
  std::string ours = fingerprint_of_pem(h.root());
  ASSERT_NE(ours, fingerprint_of_pem(foreign));

  /* Exactly our root was added, under a name of its own, trusted for web sites. */
  std::string mine = "lumanet .luma root CA " + ours.substr(0, 16);
  for (const std::string &db : {h.chromium(), ff}) {
    SCOPED_TRACE(db);
    bool listed = false;
    for (auto &[nick, trust] : nss_entries(db)) {
      if (nick != mine) continue;
      listed = true;
      EXPECT_EQ(trust, "C,,");
      EXPECT_EQ(group_in_db(db, nick).count(ours), 1u);
    }
    EXPECT_TRUE(listed);
  }
  EXPECT_EQ(all_in_db(h.chromium()), (std::set<std::string>{ours, fingerprint_of_pem(foreign)}));
  EXPECT_EQ(all_in_db(ff), (std::set<std::string>{ours}));
  EXPECT_EQ(nss_entries(h.chromium()).size(), 2u);
  EXPECT_EQ(nss_entries(ff).size(), 1u);
  EXPECT_EQ(nss_entries(h.home + "/.mozilla/firefox/.hidden").size(), 0u);
  EXPECT_EQ(value(setup(h, {"probe"}).out, "ca"), "1");
  EXPECT_EQ(value(setup(h, {"firefox-roots"}).out, "firefox_profiles"), "1");
  /* A second profile: both counted, each holding the root once. */
  std::string ff2 = h.home + "/.mozilla/firefox/z9.second";
  new_db(ff2);
  EXPECT_EQ(value(setup(h, {"firefox-roots"}).out, "firefox_profiles"), "2");
  EXPECT_EQ(value(setup(h, {"firefox-roots"}).out, "firefox_profiles"), "2");
  EXPECT_EQ(all_in_db(ff2), (std::set<std::string>{ours}));
  EXPECT_EQ(all_in_db(ff), (std::set<std::string>{ours}));

  /* Installed twice: still one copy. */
  ASSERT_EQ(setup(h, {"install"}).status, 0);
  EXPECT_EQ(nss_entries(h.chromium()).size(), 2u);

  add_cert(ff, "lumanet .luma root CA", foreign);
  tool_result un = setup(h, {"uninstall"});
  ASSERT_EQ(un.status, 0) << un.err;
  for (const std::string &db : {h.chromium(), ff}) {
    SCOPED_TRACE(db);
    auto left = nss_entries(db);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, "lumanet .luma root CA");
    EXPECT_EQ(all_in_db(db), (std::set<std::string>{fingerprint_of_pem(foreign)}));
  }
  EXPECT_TRUE(all_in_db(ff2).empty());
  EXPECT_EQ(value(setup(h, {"probe"}).out, "ca"), "0");
}

TEST(SysinstallTrust, ChromiumDatabaseIsCreatedWhenMissing) {
  home_env h;
  ASSERT_FALSE(fs::exists(h.chromium()));
  ASSERT_EQ(setup(h, {"install"}).status, 0);
  EXPECT_TRUE(fs::exists(h.chromium() + "/cert9.db"));
  EXPECT_EQ(nss_entries(h.chromium()).size(), 1u);
  EXPECT_EQ((fs::status(h.chromium()).permissions() & fs::perms::others_all), fs::perms::none);
  /* A root that was regenerated is not the trusted one any more. */
  fs::remove(h.data("lumanet-root-luma.key"));
  fs::remove(h.root());
  EXPECT_EQ(value(setup(h, {"probe"}).out, "ca"), "0");
}

/* ---- The desktop proxy setting ----------------------------------------------------- */

TEST(SysinstallProxy, OursIsSetAndRemovedForeignIsLeftAndReported) {
  struct proxy_case {
    const char *name;
    std::vector<std::string> preset; /* gsettings set … before install */
    std::string url_after, mode_after;
    bool foreign_line;
    std::string url_removed, mode_removed; /* after uninstall */
  };
  const std::vector<proxy_case> CASES = {
      {"fresh desktop", {}, PAC, "auto", false, "", "none"},
      {"someone else's PAC",
       {"autoconfig-url 'http://corp.example/wpad.dat'", "mode 'auto'"},
       "http://corp.example/wpad.dat",
       "auto",
       true,
       "http://corp.example/wpad.dat",
       "auto"},
      {"a manual proxy", {"mode 'manual'"}, "", "manual", true, "", "manual"},
      {"ours, switched off", {"autoconfig-url '" + std::string(PAC) + "'", "mode 'none'"}, PAC, "auto", false, "", "none"},
  };
  for (const proxy_case &c : CASES) {
    SCOPED_TRACE(c.name);
    home_env h;
    for (const std::string &s : c.preset) gs(h, "set org.gnome.system.proxy " + s);
    tool_result in = setup(h, {"install"});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(gs(h, "get org.gnome.system.proxy autoconfig-url"), "'" + c.url_after + "'");
    EXPECT_EQ(gs(h, "get org.gnome.system.proxy mode"), "'" + c.mode_after + "'");
    EXPECT_EQ(in.err.find("sysinstall: AutoConfigURL is foreign (") != std::string::npos, c.foreign_line) << in.err;
    if (c.preset.size() == 2 && !c.url_after.empty() && c.url_after != PAC) {
      EXPECT_NE(in.err.find("AutoConfigURL is foreign (" + c.url_after + ") \xe2\x80\x94 leaving it\n"),
                std::string::npos);
    }
    EXPECT_EQ(value(setup(h, {"probe"}).out, "pac"), c.url_after == PAC && c.mode_after == "auto" ? "1" : "0");
    ASSERT_EQ(setup(h, {"uninstall"}).status, 0);
    EXPECT_EQ(gs(h, "get org.gnome.system.proxy autoconfig-url"), "'" + c.url_removed + "'");
    EXPECT_EQ(gs(h, "get org.gnome.system.proxy mode"), "'" + c.mode_removed + "'");
  }
}

TEST(SysinstallProxy, ProbeRestoresTheUrlWhileTheMachinePartIsInstalled) {
  home_env h;
  ASSERT_EQ(setup(h, {"install"}).status, 0);
  gs(h, "reset org.gnome.system.proxy autoconfig-url");
  EXPECT_EQ(value(setup(h, {"probe"}).out, "pac"), "0"); /* no machine part: left as the user made it */
  std::ofstream(h.data("webinstall-luma")) << "installed\n";
  tool_result p = setup(h, {"probe"});
  EXPECT_EQ(value(p.out, "pf"), "1");
  EXPECT_EQ(value(p.out, "pac"), "1");
  EXPECT_EQ(gs(h, "get org.gnome.system.proxy autoconfig-url"), "'" + std::string(PAC) + "'");
}

/* ---- Markers and start at login ----------------------------------------------------- */

TEST(SysinstallMarkers, AnswersAreKeptInTheirFiles) {
  home_env h;
  struct step {
    std::vector<std::string> args;
    const char *key, *val;
  };
  const std::vector<step> STEPS = {
      {{"consent-seen"}, "consent_seen", "0"}, {{"consent-mark"}, "consent_seen", "1"},
      {{"web-wanted"}, "web_wanted", "-1"},    {{"web-set", "1"}, "web_wanted", "1"},
      {{"web-set", "0"}, "web_wanted", "0"},   {{"bgstart-state"}, "bgstart", "1"},
      {{"bgstart-set", "0"}, "bgstart", "0"},  {{"bgstart-set", "1"}, "bgstart", "1"},
  };
  for (const step &s : STEPS) {
    tool_result r = setup(h, s.args);
    EXPECT_EQ(r.status, 0) << s.args[0];
    EXPECT_EQ(value(r.out, s.key), s.val) << s.args[0];
  }
  EXPECT_EQ(slurp(h.data("consent-luma")), "answered\n");
  EXPECT_EQ(slurp(h.data("webaccess-luma")), "0");
  std::ofstream(h.data("bgstart-luma")) << "old";
  EXPECT_EQ(value(setup(h, {"bgstart-set", "0"}).out, "bgstart"), "0");
  EXPECT_EQ(slurp(h.data("fgstart-luma")), "1\n");
  EXPECT_FALSE(fs::exists(h.data("bgstart-luma")));
  EXPECT_EQ(setup(h, {"web-set", "2"}).status, 2);
}

TEST(SysinstallLogin, OffStaysOffAcrossReinstall) {
  home_env h;
  std::string entry = h.home + "/.config/autostart/lumanet.desktop";
  /* First start: the default turns it on, once. */
  tool_result r = setup(h, {"--program", "/opt/Lumanet app/lumanet", "loginitem-default"});
  EXPECT_EQ(value(r.out, "loginitem"), "1");
  EXPECT_NE(slurp(entry).find("\nExec=\"/opt/Lumanet app/lumanet\"\n"), std::string::npos) << slurp(entry);
  EXPECT_EQ(slurp(h.data("autostart-luma")), "applied\n");
  /* A moved program: the next start refreshes the entry. */
  setup(h, {"--program", "/usr/bin/lumanet", "loginitem-default"});
  EXPECT_NE(slurp(entry).find("\nExec=\"/usr/bin/lumanet\"\n"), std::string::npos);
  /* The user turns it off; install, repair and later starts leave it off. */
  EXPECT_EQ(value(setup(h, {"loginitem-set", "0"}).out, "loginitem"), "0");
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_EQ(setup(h, {"install"}).status, 0);
  ASSERT_EQ(setup(h, {"install"}).status, 0);
  EXPECT_EQ(value(setup(h, {"loginitem-default"}).out, "loginitem"), "0");
  EXPECT_FALSE(fs::exists(entry));
  /* Turned off in the desktop's own settings counts as off, too. */
  setup(h, {"--program", "/usr/bin/lumanet", "loginitem-set", "1"});
  std::ofstream(entry, std::ios::app) << "X-GNOME-Autostart-enabled=false\n";
  EXPECT_EQ(value(setup(h, {"loginitem-default"}).out, "loginitem"), "0");
}

TEST(SysinstallLogin, ExplicitOffBeforeAnyDefaultIsKept) {
  home_env h;
  EXPECT_EQ(value(setup(h, {"loginitem-set", "0"}).out, "loginitem"), "0");
  ASSERT_EQ(setup(h, {"install"}).status, 0);
  EXPECT_EQ(value(setup(h, {"loginitem-state"}).out, "loginitem"), "0");
}

TEST(SysinstallLogin, ExecQuotingFollowsTheDesktopEntryRules) {
  const std::vector<std::pair<std::string, std::string>> CASES = {
      {"/usr/bin/lumanet", "\"/usr/bin/lumanet\""},
      {"/opt/my app/lumanet", "\"/opt/my app/lumanet\""},
      {"/o/a\"b", "\"/o/a\\\\\"b\""},
      {"/o/$HOME/`x`", "\"/o/\\\\$HOME/\\\\`x\\\\`\""},
      {"/o/back\\slash", "\"/o/back\\\\\\\\slash\""},
      {"/o/100%", "\"/o/100%%\""},
  };
  for (auto &[path, want] : CASES) {
    char out[256];
    ASSERT_EQ(sysinstall_desktop_exec(path.c_str(), out, sizeof out), 1) << path;
    EXPECT_EQ(std::string(out), want) << path;
  }
  char out[256];
  EXPECT_EQ(sysinstall_desktop_exec("/o/new\nline", out, sizeof out), 0);
  EXPECT_EQ(sysinstall_desktop_exec("/usr/bin/lumanet", out, 8), 0);
}

/* ---- The machine-wide helper's location (the helper itself: test_install_helper.cpp) ---- */

/* Root runs the helper only from a path that root alone can change. */
TEST(InstallHelper, LocationMustBeRootsAlone) {
  char why[512];
  EXPECT_EQ(sysinstall_helper_trusted("/bin/sh", why, sizeof why), 1) << why;
  EXPECT_STREQ(SYSINSTALL_HELPER_PATH, "/usr/local/lib/lumanet/install-helper.sh");
  temp_dir t; /* under /tmp, which others may write */
  std::string f = t / "install-helper.sh";
  std::ofstream(f) << "#!/bin/sh\nexit 0\n";
  fs::permissions(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  struct loc_case {
    std::string path;
    const char *reason;
  } CASES[] = {
      {f, "writable by group or others"}, /* /tmp is world-writable */
      {"packaging/install-helper.sh", "not an absolute path"},
      {t / "missing.sh", "No such file"},
      {"/usr/bin", "not a regular file"},
  };
  for (const auto &c : CASES) {
    SCOPED_TRACE(c.path);
    why[0] = 0;
    EXPECT_EQ(sysinstall_helper_trusted(c.path.c_str(), why, sizeof why), 0);
    EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
  }
  /* The file itself is judged before its folders: its own mode, then its
  ** owner, are the reason given. */
  std::string dir = t / "sub";
  fs::create_directories(dir);
  std::string g = dir + "/h.sh";
  std::ofstream(g) << "#!/bin/sh\n";
  chmod(g.c_str(), 0775);
  EXPECT_EQ(sysinstall_helper_trusted(g.c_str(), why, sizeof why), 0);
  EXPECT_NE(std::string(why).find(g + " is writable by group or others"), std::string::npos) << why;
  chmod(g.c_str(), 0755);
  if (getuid() == 0 && chown(g.c_str(), 65534, 65534) == 0) {
    EXPECT_EQ(sysinstall_helper_trusted(g.c_str(), why, sizeof why), 0);
    EXPECT_NE(std::string(why).find(g + " is not owned by root"), std::string::npos) << why;
  }
  /* A symbolic link is judged by where it leads. */
  std::string link = dir + "/link.sh";
  fs::create_symlink("/bin/sh", link);
  EXPECT_EQ(sysinstall_helper_trusted(link.c_str(), why, sizeof why), 1) << why;
  /* lumanet-setup does not run a helper it finds elsewhere: with no
  ** installed copy (or an untrusted one) the machine part fails before
  ** pkexec is started. */
  if (!fs::exists(SYSINSTALL_HELPER_PATH)) {
    home_env hm;
    auto env = hm.env();
    std::vector<std::pair<std::string, std::string>> real_run;
    /* LUMANET_SRC names the folder with the planted copy, never the tree. */
    for (auto &kv : env)
      if (kv.first != "LUMANET_DRYRUN" && kv.first != "LUMANET_SRC") real_run.push_back(kv);
    real_run.push_back({"LUMANET_SRC", hm.home});
    /* An untrusted copy where the old lookup went: the source tree and the
    ** current folder's packaging/. */
    fs::create_directories(hm.home + "/packaging");
    std::ofstream(hm.home + "/packaging/install-helper.sh") << "#!/bin/sh\ntouch " << hm.home << "/ran\n";
    fs::permissions(hm.home + "/packaging/install-helper.sh", fs::perms::owner_all);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$HOME\" && exec \"$0\" uninstall",
                                     bin_path("tools/lumanet-setup")};
    child c(argv, hm.t / "o", hm.t / "e", real_run);
    c.wait(120);
    EXPECT_NE(slurp(hm.t / "e").find("the install helper is not run: " SYSINSTALL_HELPER_PATH), std::string::npos)
        << slurp(hm.t / "e");
    EXPECT_FALSE(fs::exists(hm.home + "/ran"));
  }
}

/* ---- Running programs --------------------------------------------------------------- */

TEST(PlatformRun, CapturesWaitsAndStops) {
  char out[64], err[64];
  size_t n = 99;
  const char *echo[] = {"sh", "-c", "printf 'a\\0b'; printf oops >&2; exit 3", nullptr};
  EXPECT_EQ(platform_run(echo, out, sizeof out, &n, err, sizeof err, 10000), 3);
  EXPECT_EQ(std::string(out, n), std::string("a\0b", 3));
  EXPECT_STREQ(err, "oops");
  /* Arguments are arguments: no shell sees them. */
  const char *lit[] = {"printf", "%s", "$(id) `id` ;id", nullptr};
  EXPECT_EQ(platform_run(lit, out, sizeof out, &n, nullptr, 0, 10000), 0);
  EXPECT_STREQ(out, "$(id) `id` ;id");
  /* More than fits: kept up to the buffer, the rest drained. */
  const char *big[] = {"head", "-c", "3000000", "/dev/zero", nullptr};
  EXPECT_EQ(platform_run(big, out, sizeof out, &n, nullptr, 0, 60000), 0);
  EXPECT_EQ(n, sizeof out - 1);
  const char *none[] = {"lumanet-no-such-program", nullptr};
  EXPECT_EQ(platform_run(none, out, sizeof out, &n, nullptr, 0, 1000), PLATFORM_RUN_NOSTART);
  /* A child that outlives its deadline is killed, with what it started:
  ** both process ids it wrote down are gone (or dead, awaiting a reaper). */
  temp_dir t;
  std::string pids = t / "pids";
  std::string script = "echo $$ > " + pids + "; sleep 600 & echo $! >> " + pids + "; wait";
  const char *slow[] = {"sh", "-c", script.c_str(), nullptr};
  EXPECT_EQ(platform_run(slow, out, sizeof out, &n, nullptr, 0, 300), PLATFORM_RUN_TIMEOUT);
  std::vector<pid_t> started;
  std::istringstream in(slurp(pids));
  for (long p; in >> p;) started.push_back((pid_t)p);
  ASSERT_EQ(started.size(), 2u) << slurp(pids);
  auto alive = [](pid_t p) {
    std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  for (pid_t p : started) EXPECT_TRUE(wait_until([&] { return !alive(p); }, 10000)) << "process " << p << " survived";
  const char *sig[] = {"sh", "-c", "kill -TERM $$", nullptr};
  EXPECT_EQ(platform_run(sig, out, sizeof out, &n, nullptr, 0, 10000), PLATFORM_RUN_SIGNAL);
  EXPECT_EQ(platform_run(nullptr, out, sizeof out, &n, nullptr, 0, 1000), PLATFORM_RUN_NOSTART);
}

/* ---- Parsers of the tools' output ------------------------------------------------ */

TEST(SysinstallParse, CertutilListing) {
  struct row {
    const char *line;
    int ok;
    const char *nick, *trust;
  };
  const row ROWS[] = {
      {"Certificate Nickname                                         Trust Attributes", 0, "", ""},
      {"                                                             SSL,S/MIME,JAR/XPI", 0, "", ""},
      {"", 0, "", ""},
      {"lumanet .luma root CA 40a0c4a6b09453d2                       C,,  ", 1, "lumanet .luma root CA 40a0c4a6b09453d2",
       "C,,"},
      {"My Bank Root                                                 CT,C,C", 1, "My Bank Root", "CT,C,C"},
      {"a-very-long-nickname-that-reaches-the-trust-column-of-the-list ,,", 1,
       "a-very-long-nickname-that-reaches-the-trust-column-of-the-list", ",,"},
      {"no trust column", 0, "", ""},
      {"weird    C,,,", 0, "", ""},
  };
  for (const row &r : ROWS) {
    char nick[128] = "", trust[16] = "";
    EXPECT_EQ(sysinstall_parse_nss_line(r.line, nick, sizeof nick, trust, sizeof trust), r.ok) << r.line;
    if (r.ok) {
      EXPECT_STREQ(nick, r.nick);
      EXPECT_STREQ(trust, r.trust);
    }
  }
}

TEST(SysinstallParse, GsettingsValues) {
  struct row {
    const char *text;
    int ok;
    const char *value;
  };
  const row ROWS[] = {
      {"'http://127.0.0.1:8444/proxy.pac'", 1, "http://127.0.0.1:8444/proxy.pac"},
      {"''", 1, ""},
      {"@s ''", 1, ""},
      {"\"it's\"", 1, "it's"},
      {"'a\\'b\\\\c'", 1, "a'b\\c"},
      {"'unterminated", 0, ""},
      {"'a'b'", 0, ""},
      {"true", 0, ""},
      {"['x']", 0, ""},
      {"'\\u0041'", 0, ""},
  };
  for (const row &r : ROWS) {
    char out[64];
    EXPECT_EQ(sysinstall_parse_gvariant_string(r.text, out, sizeof out), r.ok) << r.text;
    if (r.ok) {
      EXPECT_STREQ(out, r.value) << r.text;
    }
  }
}

TEST(SysinstallParse, ResolvedRouting) {
  struct row {
    const char *domains, *servers;
    int routed;
  };
  const row ROWS[] = {
      {"Global:\nLink 2 (eth0): example.com ~.\nLink 7 (lumanet0): ~luma\n",
       "Global:\nLink 2 (eth0): 192.168.1.1\nLink 7 (lumanet0): 127.0.0.1\n", 1},
      {"Global: ~luma\n", "Global: 127.0.0.1:53\n", 1},
      /* The domain on one link and the server on another. */
      {"Link 2 (eth0): ~luma\nLink 7 (lumanet0):\n", "Link 2 (eth0): 192.168.1.1\nLink 7 (lumanet0): 127.0.0.1\n", 0},
      /* A different name. */
      {"Link 7 (lumanet0): ~lumax luma\n", "Link 7 (lumanet0): 127.0.0.1\n", 0},
      {"Link 7 (lumanet0): ~luma\n", "Link 7 (lumanet0): 127.0.0.2 ::1\n", 0},
      {"", "", 0},
  };
  for (const row &r : ROWS) EXPECT_EQ(sysinstall_parse_resolved(r.domains, r.servers, "luma"), r.routed) << r.domains;
}
