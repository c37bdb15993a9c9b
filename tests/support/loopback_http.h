/*
** A test server's skeleton: a TCP listener on 127.0.0.1 at a port the
** kernel picks, with one thread that accepts connections one at a time,
** hands each to the test's serve function and closes it. The destructor
** raises the stop flag (which serve functions that wait should watch) and
** joins the thread, so nothing outlives the test.
*/
#ifndef LUMANET_TESTS_SUPPORT_LOOPBACK_HTTP_H
#define LUMANET_TESTS_SUPPORT_LOOPBACK_HTTP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct loopback_listener {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<int> stop{0};
  std::function<void(int)> serve;
  std::thread th;

  explicit loopback_listener(std::function<void(int)> fn, int backlog = 16) : serve(std::move(fn)) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr *)&a, len) != 0 || listen(fd, backlog) != 0) return;
    getsockname(fd, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] { run(); });
  }
  ~loopback_listener() {
    stop = 1;
    if (th.joinable()) th.join();
    if (fd >= 0) close(fd);
  }
  loopback_listener(const loopback_listener &) = delete;
  loopback_listener &operator=(const loopback_listener &) = delete;
  bool ok() const { return port != 0; }

  void run() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      close(c);
    }
  }
};

/* Sends all of out; false when the peer went away. */
inline bool loopback_send_all(int c, const std::string &out) {
  for (size_t at = 0; at < out.size();) {
    ssize_t n = send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += (size_t)n;
  }
  return true;
}

/* Reads up to the end of a request head (the blank line) within limit_ms;
** what was read, "" when no whole head came. */
inline std::string loopback_read_head(int c, int limit_ms = 5000) {
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos) {
    pollfd q{c, POLLIN, 0};
    if (poll(&q, 1, limit_ms) <= 0) return "";
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return "";
    req.append(buf, (size_t)n);
  }
  return req;
}

#endif
