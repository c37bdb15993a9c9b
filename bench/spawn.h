/* Child processes for the benchmarks that measure whole programs (and the
** reference servers they are compared with): started with an argument
** vector, never through a shell, and stopped by their process id. */
#ifndef LUMANET_BENCH_SPAWN_H
#define LUMANET_BENCH_SPAWN_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

/* Starts args[0] (looked up on PATH when it has no slash) with its standard
** output and error sent to the two files and env added to the environment. */
inline pid_t bench_spawn(const std::vector<std::string> &args, const std::string &out, const std::string &err,
                         const std::vector<std::pair<std::string, std::string>> &env = {}) {
  fflush(stdout); /* the child must not repeat what is still buffered */
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

/* Stops a child: SIGTERM, then SIGKILL after grace_ms (at once when 0). */
inline void bench_stop(pid_t pid, int grace_ms = 10000) {
  if (pid <= 0) return;
  if (grace_ms > 0) {
    kill(pid, SIGTERM);
    for (int waited = 0; waited < grace_ms; waited += 50) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      usleep(50000);
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

/* What a command line of ours prints on standard output (its own fixed
** arguments, never outside input); *status gets 0 only when it exited 0. */
inline std::string bench_capture(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

/* A whole file's text ("" when it cannot be read). */
inline std::string bench_read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

#endif
