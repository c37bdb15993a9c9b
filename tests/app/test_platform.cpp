/* Platform services on Linux: the configuration file, the data folder, the
** program's paths, handing URLs to the desktop (a stand-in xdg-open on
** PATH records what it was given) and following redirects against an HTTP
** server of the test's own on 127.0.0.1. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/platform_service.h"
#include "tests/support/chain_peer.h"
#include "tests/support/loopback_http.h"

namespace fs = std::filesystem;

namespace {

/* Sets environment variables for one test and puts the old values back. */
struct env_scope {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char *k, const char *v) {
    const char *old = getenv(k);
    saved.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
    if (v) setenv(k, v, 1);
    else unsetenv(k);
  }
  ~env_scope() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
};

std::string config_get(const char *name) {
  char buf[600] = "x";
  platform_config_get(name, buf, sizeof buf);
  return buf;
}

std::string data_dir() {
  char buf[1024];
  return platform_data_dir(buf, sizeof buf);
}

}  // namespace

TEST(Platform, ConfigFileIsRewrittenWhole) {
  temp_dir t;
  env_scope env;
  env.set("XDG_CONFIG_HOME", t.path.c_str());
  char buf[16] = "junk";
  EXPECT_EQ(platform_config_get("data_dir", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  ASSERT_EQ(platform_config_set("data_dir", "/srv/lumanet"), 1);
  ASSERT_EQ(platform_config_set("other", "1"), 1);
  EXPECT_EQ(config_get("data_dir"), "/srv/lumanet");
  ASSERT_EQ(platform_config_set("data_dir", "/srv/two"), 1);
  EXPECT_EQ(slurp(t / "lumanet/config"), "data_dir=/srv/two\nother=1\n");
  /* Cut to the buffer. */
  char small[6];
  EXPECT_EQ(platform_config_get("data_dir", small, sizeof small), 1);
  EXPECT_STREQ(small, "/srv/");
  /* Empty and absent values delete; a missing value counts as deleted. */
  EXPECT_EQ(platform_config_set("data_dir", ""), 1);
  EXPECT_EQ(platform_config_set("data_dir", nullptr), 1);
  EXPECT_EQ(config_get("data_dir"), "");
  EXPECT_EQ(config_get("other"), "1");
  /* What one line cannot hold is refused and changes nothing. */
  EXPECT_EQ(platform_config_set("a=b", "1"), 0);
  EXPECT_EQ(platform_config_set("data_dir", "/x\nother=2"), 0);
  EXPECT_EQ(platform_config_set("", "1"), 0);
  EXPECT_EQ(platform_config_get(nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(slurp(t / "lumanet/config"), "other=1\n");
  int files = 0;
  for (auto &e : fs::directory_iterator(t / "lumanet")) files += e.is_regular_file();
  EXPECT_EQ(files, 1); /* no temporary file left behind */
}

TEST(Platform, DataFolderRules) {
  temp_dir t;
  env_scope env;
  env.set("XDG_CONFIG_HOME", (t / "conf").c_str());
  env.set("HOME", (t / "home").c_str());
  env.set("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(data_dir(), t / "home/.local/share/lumanet");
  EXPECT_TRUE(fs::is_directory(t / "home/.local/share/lumanet"));
  env.set("XDG_DATA_HOME", (t / "xdg").c_str());
  EXPECT_EQ(data_dir(), t / "xdg/lumanet");
  env.set("XDG_DATA_HOME", "relative/xdg"); /* not absolute: ignored */
  EXPECT_EQ(data_dir(), t / "home/.local/share/lumanet");
  ASSERT_EQ(platform_config_set("data_dir", "data"), 1); /* relative: ignored */
  EXPECT_EQ(data_dir(), t / "home/.local/share/lumanet");
  ASSERT_EQ(platform_config_set("data_dir", (t / "chosen/").c_str()), 1);
  EXPECT_EQ(data_dir(), t / "chosen");
  EXPECT_TRUE(fs::is_directory(t / "chosen"));
  char path[1024];
  EXPECT_EQ(std::string(platform_data_path("lum.db", path, sizeof path)), t / "chosen/lum.db");
  ASSERT_EQ(platform_config_set("data_dir", ""), 1);
  /* No home at all: beside the working folder. */
  env.set("HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  char cwd[1024];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(t.path.c_str()), 0);
  EXPECT_EQ(data_dir(), "./.lumanet");
  EXPECT_TRUE(fs::is_directory(t / ".lumanet"));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(Platform, ProgramAndResourcePaths) {
  char exe[1024];
  ASSERT_EQ(platform_executable_path(exe, sizeof exe), 1);
  std::string dir = exe;
  EXPECT_EQ(dir.substr(dir.rfind('/') + 1), "test_app_platform");
  dir = dir.substr(0, dir.rfind('/'));
  char small[4];
  EXPECT_EQ(platform_executable_path(small, sizeof small), 0);

  std::string name = "lumanet-resource-" + std::to_string(getpid());
  fs::create_directories(dir + "/resources");
  std::ofstream(dir + "/resources/" + name) << "r";
  std::ofstream(dir + "/" + name) << "b";
  char buf[1024];
  EXPECT_EQ(platform_resource_path(name.c_str(), buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), dir + "/resources/" + name);
  fs::remove(dir + "/resources/" + name);
  EXPECT_EQ(platform_resource_path(name.c_str(), buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), dir + "/" + name);
  fs::remove(dir + "/" + name);
  EXPECT_EQ(platform_resource_path(name.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

/* A stand-in xdg-open that writes each argument on a line of its own. */
struct fake_opener {
  temp_dir t;
  env_scope env;
  int calls = 0;
  fake_opener() {
    std::ofstream s(t / "xdg-open");
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
         "mv \"$0.args.tmp\" \"$0.args.$$\"\n";
    s.close();
    chmod((t / "xdg-open").c_str(), 0755);
    const char *path = getenv("PATH");
    env.set("PATH", (t.path.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  }
  /* The arguments of the next finished call (waits for it, bounded). */
  std::string next_args() {
    std::string found;
    wait_for(
        [&] {
          for (auto &e : fs::directory_iterator(t.path))
            if (e.path().filename().string().rfind("xdg-open.args.", 0) == 0 &&
                e.path().extension() != ".tmp") {
              found = slurp(e.path().string());
              fs::remove(e.path());
              return true;
            }
          return false;
        },
        30);
    return found;
  }
};

TEST(Platform, OpensOnlyWebAndFileUrlsWithoutAShell) {
  fake_opener f;
  const char *const REFUSED[] = {"", "javascript:alert(1)", "ftp://example.luma/", "-h", "--help https://a/",
                                 "https://a/\nb", "mailto:a@b", "about:blank"};
  for (const char *u : REFUSED) EXPECT_EQ(platform_open_url(u), 0) << u;
  EXPECT_EQ(platform_open_url(nullptr), 0);
  /* Quotes and shell syntax reach the handler as one plain argument. */
  std::string u = "https://shop.example.luma/a b'$(touch " + f.t / "pwned" + ")';x";
  ASSERT_EQ(platform_open_url(u.c_str()), 1);
  EXPECT_EQ(f.next_args(), u + "\n");
  EXPECT_FALSE(fs::exists(f.t / "pwned"));
  ASSERT_EQ(platform_open_url("http://127.0.0.1:8444/proxy.pac"), 1);
  EXPECT_EQ(f.next_args(), "http://127.0.0.1:8444/proxy.pac\n");

  /* Revealing a file opens its folder. */
  fs::create_directories(f.t / "a b");
  std::ofstream(f.t / "a b/c.txt") << "x";
  ASSERT_EQ(platform_reveal_file((f.t / "a b/c.txt").c_str()), 1);
  EXPECT_EQ(f.next_args(), "file://" + f.t.path.string() + "/a%20b\n");
  EXPECT_EQ(platform_reveal_file((f.t / "missing").c_str()), 0);
}

namespace {

/* An HTTP/1.1 server on 127.0.0.1 answering from a table of paths. */
struct http_server {
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(srv.port) + path; }
  void answer(int c, const std::string &path) {
    std::string head, body;
    if (path == "/latest") head = "HTTP/1.1 302 Found\r\nLocation: /releases/tag/v0.3.0\r\n";
    else if (path == "/moved") head = "HTTP/1.1 301 Moved\r\nLocation: " + url("/latest") + "\r\n";
    else if (path == "/releases/tag/v0.3.0") {
      head = "HTTP/1.1 200 OK\r\n";
      body.assign(1 << 20, 'x'); /* a long page: only its start is needed */
    } else if (path == "/loop") head = "HTTP/1.1 302 Found\r\nLocation: /loop\r\n";
    else if (path == "/gone") head = "HTTP/1.1 302 Found\r\nLocation: /missing\r\n";
    else head = "HTTP/1.1 404 Not Found\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    loopback_send_all(c, head + body);
  }
  void serve(int c) {
    std::string req = loopback_read_head(c);
    size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
    if (sp != std::string::npos && sp2 != std::string::npos) answer(c, req.substr(sp + 1, sp2 - sp - 1));
  }
  loopback_listener srv{[this](int c) { serve(c); }};
};

}  // namespace

TEST(Platform, FinalUrlOfRedirects) {
  env_scope env;
  env.set("http_proxy", nullptr);
  env.set("HTTP_PROXY", nullptr);
  env.set("no_proxy", "127.0.0.1");
  http_server s;
  char buf[1100];
  EXPECT_EQ(platform_http_final_url(s.url("/moved").c_str(), buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), s.url("/releases/tag/v0.3.0"));
  EXPECT_EQ(platform_http_final_url(s.url("/latest").c_str(), buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), s.url("/releases/tag/v0.3.0"));
  const char *const FAILS[] = {"/missing", "/gone", "/loop"};
  for (const char *p : FAILS) {
    EXPECT_EQ(platform_http_final_url(s.url(p).c_str(), buf, sizeof buf), 0) << p;
    EXPECT_STREQ(buf, "");
  }
  char small[10];
  EXPECT_EQ(platform_http_final_url(s.url("/latest").c_str(), small, sizeof small), 0);
  EXPECT_EQ(platform_http_final_url("file:///etc/passwd", buf, sizeof buf), 0);
  EXPECT_EQ(platform_http_final_url(nullptr, buf, sizeof buf), 0);
}

/* The service manager's two exchanges: a notice reaches a socket named by
** path or in the abstract namespace, an unusable address is refused, and
** sockets announced for another process are not taken (and the
** announcement is cleared so a child cannot take them either). The real
** hand-over is the service test's, through systemd-socket-activate. */
TEST(Platform, ServiceManagerProtocols) {
  char tmpl[] = "/tmp/lumanet-notify-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string path = std::string(tmpl) + "/n.sock";
  std::string abstract = "lumanet-test-notify-" + std::to_string(getpid());
  struct target {
    std::string env;
    sockaddr_un sa;
    socklen_t len;
  };
  std::vector<target> targets(2);
  for (int i = 0; i < 2; i++) {
    target &t = targets[i];
    t.sa = {};
    t.sa.sun_family = AF_UNIX;
    if (i == 0) {
      t.env = path;
      snprintf(t.sa.sun_path, sizeof t.sa.sun_path, "%s", path.c_str());
      t.len = sizeof t.sa;
    } else {
      t.env = "@" + abstract;
      memcpy(t.sa.sun_path + 1, abstract.data(), abstract.size());
      t.len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
    }
  }
  for (const target &t : targets) {
    SCOPED_TRACE(t.env);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(fd, (const sockaddr *)&t.sa, t.len), 0);
    env_scope e;
    e.set("NOTIFY_SOCKET", t.env.c_str());
    EXPECT_EQ(platform_service_managed(), 1);
    EXPECT_EQ(platform_service_notify("READY=1\nSTATUS=up"), 1);
    pollfd p = {fd, POLLIN, 0};
    char buf[64] = "";
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "READY=1\nSTATUS=up");
    close(fd);
  }
  unlink(path.c_str());
  rmdir(tmpl);
  for (const char *bad : {"relative/n.sock", "@", "/no/such/folder/n.sock"}) {
    env_scope e;
    e.set("NOTIFY_SOCKET", bad);
    EXPECT_EQ(platform_service_notify("READY=1"), 0) << bad;
  }
  env_scope e;
  e.set("LISTEN_PID", std::to_string(getpid() + 1).c_str());
  e.set("LISTEN_FDS", "2");
  e.set("LISTEN_FDNAMES", "proxy:pac");
  platform_listen_fd fds[4];
  EXPECT_EQ(platform_service_listen_fds(fds, 4), 0);
  EXPECT_EQ(getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(getenv("LISTEN_FDNAMES"), nullptr);
  EXPECT_GE(fcntl(1, F_GETFD), 0); /* nothing it was not given was closed */
}
