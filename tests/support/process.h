/* Child processes and loopback ports for tests: every child is stopped by
** its process id when the guard goes out of scope. */
#ifndef LUMANET_TESTS_PROCESS_H
#define LUMANET_TESTS_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

/* 1 when port is free for the socket type on 127.0.0.1 (no address reuse:
** a port with connections still closing counts as taken). */
inline bool port_free_for(int type, uint16_t port) {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(s, (sockaddr *)&a, sizeof a) == 0;
  close(s);
  return ok;
}

/* A port on 127.0.0.1 that was free for TCP and UDP a moment ago. It is
** drawn below the kernel's ephemeral range (32768 and up), where the
** outgoing connections of tests running in parallel take their local
** ports: a port handed out here is not taken by someone's connect before
** its user binds it. Each process walks its own random sequence. */
inline uint16_t free_port() {
  static std::atomic<unsigned> next{0};
  static const unsigned start = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned)getpid() * 2654435761u ^ (unsigned)t.tv_nsec;
  }();
  enum { LOW = 20000, SPAN = 12000 };
  for (int tries = 0; tries < 2 * SPAN; tries++) {
    uint16_t p = (uint16_t)(LOW + (start + next.fetch_add(1) * 4099u) % SPAN);
    if (port_free_for(SOCK_STREAM, p) && port_free_for(SOCK_DGRAM, p)) return p;
  }
  return 0;
}

/* 1 when something accepts a TCP connection on addr:port now. */
inline bool accepts_on(const char *addr, int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
  close(s);
  return ok;
}

/* Waits until something accepts on addr:port (at most ~limit_s seconds). */
inline bool wait_listening_on(const char *addr, int port, int limit_s = 20) {
  for (int i = 0; i < limit_s * 20; i++) {
    if (accepts_on(addr, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

/* Waits until something accepts on 127.0.0.1:port (at most ~10 s). */
inline bool wait_listening(uint16_t port) { return wait_listening_on("127.0.0.1", port, 10); }

/* Polls cond every few milliseconds until it holds or limit_ms passed;
** whether it held. Tests wait on conditions with this, never on sleeps. */
template <typename F>
inline bool wait_until(F cond, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/* A child process with its standard output and error in files. */
struct child {
  pid_t pid = -1;
  std::string out_path, err_path;
  child(const std::vector<std::string> &args, const std::string &out, const std::string &err,
        const std::vector<std::pair<std::string, std::string>> &env = {})
      : out_path(out), err_path(err) {
    pid = fork();
    if (pid == 0) {
      for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char *> argv;
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~child() { stop(); }
  child(const child &) = delete;
  child &operator=(const child &) = delete;
  /* Waits for the exit status, killing the child after `limit` seconds. */
  int wait(int limit_s = 120) {
    for (int i = 0; i < limit_s * 20; i++) {
      int st;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        status = st;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    return -2;
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
  }
  /* True while the child has not exited (it is reaped when it has; its
  ** status then goes to `status`). */
  bool running() {
    if (pid <= 0) return false;
    int st;
    if (waitpid(pid, &st, WNOHANG) != pid) return true;
    status = st;
    pid = -1;
    return false;
  }
  /* Kills and reaps the child: true only when it really died of SIGKILL
  ** (kill() also succeeds on a child that already exited). */
  bool kill_now() {
    if (pid <= 0) return false;
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
    status = st;
    return died_of_kill();
  }
  bool died_of_kill() const { return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
  int status = -1; /* raw wait status once reaped */
};

#endif
