/*
** Platform services on Linux: a key=value file under $XDG_CONFIG_HOME for
** the configuration, the XDG data folder, /proc for the program's path,
** xdg-open (started directly, never through a shell) for URLs and folders,
** and programs run with an argument vector. Secrets and web redirects have
** files of their own (platform_secret_linux, platform_http_linux).
*/
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

// Turns settings, paths and child programs into plain C calls that fill the caller's buffer. The
// data folder comes from the configuration file first and from the environment after that, and
// each lookup reads the file afresh, so nothing is cached between calls. Revealing a file ends in
// the same launcher as opening a URL, so both pass one scheme and character check. Running a
// helper goes through pipes, a spawn, a read loop and a wait, all measured against a single
// deadline.
extern char **environ;

namespace {

// Cuts the text to size - 1 characters and terminates it. The size must not be zero, or there is
// no room for the terminator; callers check that first.
void put(char *buf, size_t size, const std::string &s) { snprintf(buf, size, "%s", s.c_str()); }

const char *env_nonempty(const char *name) {
  const char *v = getenv(name);
  return v && *v ? v : nullptr;
}

/* Creates a folder and its missing parents (owner only). */
void make_dirs(const std::string &path) {
  // Creates one prefix per slash, then the whole path: "/a/b" gives "/a" and then "/a/b". The i >
  // 0 test skips the empty prefix before a leading slash. Failures are not reported here; they
  // show up when the folder is used.
  std::string cur;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      mkdir(cur.c_str(), 0700); /* "already exists" is fine */
    }
  }
}

/* ---- Configuration file ------------------------------------------------- */

std::string config_dir() {
  const char *x = env_nonempty("XDG_CONFIG_HOME");
  // A relative value is ignored and the HOME rule applies.
  if (x && x[0] == '/') return std::string(x) + "/lumanet";
  const char *h = env_nonempty("HOME");
  return std::string(h ? h : ".") + "/.config/lumanet";
}

// A file that cannot be opened reads as no lines, which is the normal state before the first value
// is stored. Line ends are stripped, so writers must add "\n" back.
std::vector<std::string> config_lines() {
  std::vector<std::string> lines;
  FILE *f = fopen((config_dir() + "/config").c_str(), "r");
  if (!f) return lines;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    lines.emplace_back(line);
  }
  fclose(f);
  return lines;
}

bool config_name_ok(const char *name) {
  // An '=' in a name would move the split between name and value, and a line break would start
  // another entry.
  return name && *name && !strpbrk(name, "=\n\r") && strlen(name) < 256;
}

}  // namespace

/* ---- Configuration ---------------------------------------------------------- */

int platform_config_get(const char *name, char *buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  if (!config_name_ok(name)) return 0;
  size_t nl = strlen(name);
  for (const std::string &l : config_lines()) {
    // The size test makes l[nl] a valid index, and requiring '=' there keeps "data_dir" from
    // matching a line "data_dir2=x". The first matching line decides, and its value may itself
    // contain '='.
    if (l.size() > nl && l.compare(0, nl, name) == 0 && l[nl] == '=') {
      put(buf, size, l.substr(nl + 1));
      return buf[0] != 0;
    }
  }
  return 0;
}

// Rewrites the whole file, carrying every other line over in its order. The new value takes the
// place of the first match and later duplicates are dropped: setting data_dir to /c in
// "data_dir=/a", "x=1", "data_dir=/b" leaves "data_dir=/c", "x=1".
int platform_config_set(const char *name, const char *value) {
  if (!config_name_ok(name)) return 0;
  if (value && strpbrk(value, "\n\r")) return 0;
  size_t nl = strlen(name);
  std::vector<std::string> lines = config_lines();
  std::string text;
  bool written = false;
  for (const std::string &l : lines) {
    if (l.size() > nl && l.compare(0, nl, name) == 0 && l[nl] == '=') {
      if (value && *value && !written) text += std::string(name) + "=" + value + "\n";
      // Set even when the value is empty, so a removal is not followed by an append below.
      written = true;
      continue;
    }
    text += l + "\n";
  }
  if (!written && value && *value) text += std::string(name) + "=" + value + "\n";
  std::string dir = config_dir();
  make_dirs(dir);
  /* A reader sees the old file or the new one, never a torn one. */
  std::string tmp = dir + "/config.XXXXXX";
  // The temporary file lies in the same folder because rename replaces a file atomically only
  // within one file system. mkstemp writes the chosen name into tmp, which the rename and the
  // unlink then use.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return 0;
  // The data must be on disk before the rename, or a crash could leave the new name on an empty
  // file. The close runs whatever happened before it, and its own failure also cancels the rename.
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), (dir + "/config").c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok ? 1 : 0;
}

/* ---- Folders and paths -------------------------------------------------------- */

char *platform_data_dir(char *buf, size_t size) {
  if (!buf || !size) return buf;
  char conf[600];
  std::string dir;
  // Only absolute settings count; a relative one falls through to the XDG folder, then HOME, then
  // the working directory.
  if (platform_config_get("data_dir", conf, sizeof conf) && conf[0] == '/') {
    dir = conf;
  } else if (const char *x = env_nonempty("XDG_DATA_HOME"); x && x[0] == '/') {
    dir = std::string(x) + "/lumanet";
  } else if (const char *h = env_nonempty("HOME")) {
    dir = std::string(h) + "/.local/share/lumanet";
  } else {
    dir = "./.lumanet";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  make_dirs(dir);
  put(buf, size, dir);
  return buf;
}

char *platform_data_path(const char *file, char *buf, size_t size) {
  if (!buf || !size) return buf;
  char dir[1024];
  platform_data_dir(dir, sizeof dir);
  // An absent file name yields the folder with a trailing slash. The folder has been created by
  // this point.
  snprintf(buf, size, "%s/%s", dir, file ? file : "");
  return buf;
}

int platform_executable_path(char *buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink does not terminate its result, hence the byte kept free above. A path that does not
  // fit is refused instead of cut, since a shortened path would name another file: 10 characters
  // need a size of at least 11.
  if (n <= 0 || (size_t)n >= size) return 0;
  path[n] = 0;
  memcpy(buf, path, (size_t)n + 1);
  return 1;
}

int platform_resource_path(const char *name, char *buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  char exe[PATH_MAX];
  if (!name || !*name || !platform_executable_path(exe, sizeof exe)) return 0;
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  for (const std::string &p : {dir + "/resources/" + name, dir + "/" + name}) {
    // A candidate too long for the buffer is passed over like a missing one, so the second place
    // is still tried.
    if (access(p.c_str(), F_OK) == 0 && p.size() < size) {
      put(buf, size, p);
      return 1;
    }
  }
  return 0;
}

/* ---- Handing things to the desktop -------------------------------------------- */

static bool url_allowed(const char *url) {
  static const char *const SCHEMES[] = {"https://", "http://", "file://"};
  bool scheme = false;
  // The match is case-sensitive and must be at the start, which also means the argument can never
  // begin with '-' and be read as an option.
  for (const char *s : SCHEMES) scheme = scheme || strncmp(url, s, strlen(s)) == 0;
  if (!scheme || strlen(url) > 4096) return false;
  for (const unsigned char *p = (const unsigned char *)url; *p; p++)
    if (*p < 0x20 || *p == 0x7f) return false;
  return true;
}

int platform_open_url(const char *url) {
  if (!url || !*url || !url_allowed(url)) return 0;
  /* The URL is one argument of xdg-open itself: no shell sees it. */
  char prog[] = "xdg-open";
  std::string arg(url);
  char *argv[] = {prog, arg.data(), nullptr};
  pid_t pid;
  // posix_spawnp returns an error number directly, not -1. Success says only that the handler
  // started; its exit status is collected below and dropped.
  if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) return 0;
  /* Reaped off the caller's thread: the handler may take its time. */
  std::thread([pid] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 1;
}

int platform_reveal_file(const char *path) {
  if (!path || !*path || strlen(path) > 1099) return 0;
  char real[PATH_MAX];
  // Resolves links and relative parts, and fails when nothing exists at the path. The result is
  // absolute, so the search for a slash below finds one.
  if (!realpath(path, real)) return 0;
  struct stat st;
  if (stat(real, &st) != 0) return 0;
  std::string dir(real);
  // Keeps the root's own slash: "/home/a.txt" gives "/home", while "/a.txt" has its last slash at
  // 0 and gives "/".
  if (!S_ISDIR(st.st_mode)) dir = dir.substr(0, dir.rfind('/') ? dir.rfind('/') : 1);
  std::string url = "file://";
  static const char HEX[] = "0123456789ABCDEF";
  // Percent-encodes each byte outside the plain set, so a space (0x20) becomes "%20". The unsigned
  // type keeps both HEX indexes within 0 to 15 for bytes above 0x7f.
  for (unsigned char c : dir) {
    if (isalnum(c) || strchr("/-._~", c)) url.push_back((char)c);
    else {
      url.push_back('%');
      url.push_back(HEX[c >> 4]);
      url.push_back(HEX[c & 15]);
    }
  }
  return platform_open_url(url.c_str());
}

/* ---- Running a helper program --------------------------------------------------- */

namespace {

/* One captured stream: what fits is kept, the rest is read and dropped so
** the child never blocks on a full pipe. */
struct capture {
  // -1 marks a stream that is finished or was not wanted. The descriptor is borrowed, not closed
  // here.
  int fd = -1;
  char *buf = nullptr;
  size_t size = 0, len = 0;
  void take(const char *p, size_t n) {
    if (!buf || !size) return;
    // len never exceeds size - 1, so the subtraction cannot wrap and the terminator has its place.
    // With size 8 and len 5 the room is 2: of 4 new bytes 2 are kept and len becomes 7.
    size_t room = size - 1 - len;
    if (n > room) n = room;
    memcpy(buf + len, p, n);
    len += n;
    buf[len] = 0;
  }
};

// Owns both ends of a pipe. Whoever closes an end early must set it to -1, or the destructor would
// close that number again, by then perhaps another file's.
struct fd_pair {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies made onto 1 and 2
    // do not carry the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0], w = fds[1];
    return true;
  }
  ~fd_pair() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

struct spawn_actions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  spawn_actions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~spawn_actions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

int ms_left(std::chrono::steady_clock::time_point end) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  // Clamped because a negative time-out would make poll wait forever. Less than a full millisecond
  // counts as 0, that is, expired.
  return d < 0 ? 0 : (int)d;
}

/* Reads both streams until they close or the deadline passes; false on
** the deadline. */
bool drain(capture *c, int n, std::chrono::steady_clock::time_point end) {
  for (;;) {
    pollfd pf[2];
    int k = 0;
    for (int i = 0; i < n; i++)
      if (c[i].fd >= 0) pf[k++] = {c[i].fd, POLLIN, 0};
    if (!k) return true;
    int left = ms_left(end);
    if (!left) return false;
    // Waits no longer than the time left. An interrupted poll goes round again with the time
    // recomputed, so signals do not extend the deadline.
    int r = poll(pf, (nfds_t)k, left);
    if (r < 0 && errno != EINTR) return false;
    for (int j = 0; j < k && r > 0; j++) {
      if (!pf[j].revents) continue;
      capture *cap = nullptr;
      for (int i = 0; i < n; i++)
        if (c[i].fd == pf[j].fd) cap = &c[i];
      char chunk[4096];
      // One read per ready stream and round, so a busy stream cannot starve the other. A hang-up
      // also lands here, and the read returning 0 then ends the stream.
      ssize_t got = read(cap->fd, chunk, sizeof chunk);
      if (got > 0) cap->take(chunk, (size_t)got);
      else if (got == 0 || errno != EINTR) cap->fd = -1; /* closed (the pair owns the descriptor) */
    }
  }
}

}  // namespace

// Clears the outputs before any check, so they are defined even when nothing starts.
int platform_run(const char *const argv[], char *out, size_t out_size, size_t *out_len, char *err, size_t err_size,
                 int timeout_ms) {
  if (out_len) *out_len = 0;
  if (out && out_size) out[0] = 0;
  if (err && err_size) err[0] = 0;
  if (!argv || !argv[0] || !*argv[0] || timeout_ms <= 0) return PLATFORM_RUN_NOSTART;
  fd_pair po, pe;
  if (!po.open()) return PLATFORM_RUN_NOSTART;
  bool want_err = err && err_size;
  if (want_err && !pe.open()) return PLATFORM_RUN_NOSTART;
  spawn_actions sa;
  posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.fa, po.w, 1);
  if (want_err) posix_spawn_file_actions_adddup2(&sa.fa, pe.w, 2);
  else posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
  /* Its own process group, so a time-out stops whatever it started too. */
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child itself, which is what lets kill(-pid) below
  // reach it.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &sa.fa, &sa.attr, const_cast<char *const *>(argv), environ) != 0)
    return PLATFORM_RUN_NOSTART;
  // While this process holds a write end, its own reads would never see the end of the stream.
  // Setting -1 hands the closing over from the destructor.
  close(po.w), po.w = -1;
  if (want_err) close(pe.w), pe.w = -1;
  // One deadline for reading and for the exit: of 5000 ms, a child that closes its output after
  // 4990 has 10 left to end.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  capture caps[2];
  caps[0] = {po.r, out, out_size, 0};
  caps[1] = {want_err ? pe.r : -1, err, err_size, 0};
  bool in_time = drain(caps, 2, end);
  int st = 0;
  pid_t got = 0;
  /* The streams closed; the exit follows at once unless the child lingers. */
  while (in_time) {
    // Does not block, so the deadline can be checked between looks, 5 ms apart. A result of 0
    // means the child still runs.
    got = waitpid(pid, &st, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) break;
    if (!ms_left(end)) in_time = false;
    else poll(nullptr, 0, 5);
  }
  if (!in_time || got != pid) {
    // The negative number addresses the whole group. The blocking wait afterwards collects the
    // killed child, so no zombie remains.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return PLATFORM_RUN_TIMEOUT;
  }
  if (out_len) *out_len = caps[0].len;
  // Exit statuses are 0 to 255, which keeps them apart from the negative results.
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return PLATFORM_RUN_SIGNAL;
}

int platform_loginitem_state(void) { return -1; }
int platform_loginitem_set(int) { return -1; }

void platform_stop_signals(void (*handler)(int)) {
  // Zeroed flags leave out SA_RESTART, so a blocking wait can return with EINTR and let its caller
  // notice the raised flag.
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A write to a closed peer then fails with EPIPE. An ignored signal stays ignored across exec,
  // so programs started later inherit this.
  signal(SIGPIPE, SIG_IGN);
}
