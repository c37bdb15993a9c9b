/* A small HTTPS origin for browser tests: serves the files of one folder
** over TLS, each connection on its own thread. A browser opens speculative
** connections that send nothing for a while; a one-connection-at-a-time
** server (openssl s_server -WWW) stalls behind them, this one does not.
** HTTP/1.0: one GET per connection, then close. */
#ifndef LUMANET_TESTS_TLS_ORIGIN_H
#define LUMANET_TESTS_TLS_ORIGIN_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

class tls_origin {
 public:
  /* Listens on addr:port with the PEM pair; false when it cannot. */
  bool start(const std::string &addr, int port, const std::string &crt, const std::string &key,
             const std::string &folder) {
    dir_ = folder;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, crt.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
    ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (bind(ls_, (sockaddr *)&a, sizeof a) != 0 || listen(ls_, 64) != 0) return false;
    accepter_ = std::thread([this] { accept_loop(); });
    return true;
  }
  ~tls_origin() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR); /* wakes readers */
    }
    for (std::thread &t : workers_) t.join();
    if (ls_ >= 0) close(ls_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p = {ls_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv = {20, 0}; /* an idle speculative connection ends by itself */
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard<std::mutex> hold(lock_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    SSL *s = SSL_new(ctx_);
    SSL_set_fd(s, fd);
    if (SSL_accept(s) == 1) {
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        int n = SSL_read(s, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, (size_t)n);
      }
      std::string path;
      std::istringstream(head) >> path >> path; /* "GET /x HTTP/1.1" */
      std::string body, status = "404 Not Found";
      if (path.size() > 1 && path[0] == '/' && path.find("..") == std::string::npos) {
        std::ifstream f(dir_ + path, std::ios::binary);
        if (f) {
          std::stringstream ss;
          ss << f.rdbuf();
          body = ss.str();
          status = "200 OK";
        }
      }
      std::string type = path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0 ? "text/html" : "application/octet-stream";
      std::string out = "HTTP/1.0 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      SSL_write(s, out.data(), (int)out.size());
      SSL_shutdown(s);
    }
    SSL_free(s);
    std::lock_guard<std::mutex> hold(lock_);
    for (int &o : open_)
      if (o == fd) o = -1;
    close(fd);
  }

  std::string dir_;
  SSL_CTX *ctx_ = nullptr;
  int ls_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

#endif
