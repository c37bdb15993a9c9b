/*
** The shim over POSIX. Calls interrupted by a signal are retried, sends never
** raise SIGPIPE (a peer that closes mid-send is an error return, not the end
** of the process), and socket and file descriptors share read and write.
*/
#include "indexer/win_compat.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>

int dnet_wsa_init(void) {
  /* The one process-wide setting sockets need here: a write to a closed
  ** pipe or socket reports EPIPE instead of killing the process. */
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
  return 0;
}

int dnet_socket(int family, int type, int protocol) {
  dnet_wsa_init();
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

int dnet_accept(int s, struct sockaddr *addr, socklen_t *len) {
  int fd;
  do fd = accept4(s, addr, len, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int dnet_connect(int s, const struct sockaddr *addr, socklen_t len) {
  int r = connect(s, addr, len);
  /* An interrupted connect goes on in the background, like a non-blocking one. */
  if (r < 0 && errno == EINTR) errno = EINPROGRESS;
  return r;
}

int dnet_close(int fd) { return close(fd); }

static size_t cap_int(size_t len) { return len > (size_t)INT_MAX ? (size_t)INT_MAX : len; }

long dnet_read(int fd, void *buf, size_t len) {
  len = cap_int(len);
  ssize_t n;
  do {
    n = recv(fd, buf, len, 0);
    if (n < 0 && errno == ENOTSOCK) n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return (long)n;
}

long dnet_write(int fd, const void *buf, size_t len) {
  len = cap_int(len);
  ssize_t n;
  do {
    n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return (long)n;
}

int dnet_setsockopt(int s, int level, int opt, const void *val, socklen_t len) {
  return setsockopt(s, level, opt, val, len);
}

int dnet_getsockopt(int s, int level, int opt, void *val, socklen_t *len) {
  socklen_t dummy = 0;
  return getsockopt(s, level, opt, val, len ? len : &dummy);
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int dnet_poll(struct pollfd *fds, unsigned long n, int timeout_ms) {
  dnet_wsa_init();
  long long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
  for (;;) {
    int r = poll(fds, (nfds_t)n, timeout_ms);
    if (r >= 0 || errno != EINTR) return r;
    if (deadline >= 0) {
      long long left = deadline - now_ms();
      timeout_ms = left > 0 ? (int)left : 0;
    }
  }
}

int dnet_fcntl(int fd, int cmd, int flags) {
  if (cmd == DNET_F_GETFL) return 0;
  if (cmd != DNET_F_SETFL) {
    errno = EINVAL;
    return -1;
  }
  int cur = fcntl(fd, F_GETFL, 0);
  if (cur < 0) return -1;
  cur = (flags & DNET_O_NONBLOCK) ? (cur | O_NONBLOCK) : (cur & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, cur) < 0 ? -1 : 0;
}

int dnet_getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res) {
  dnet_wsa_init();
  return getaddrinfo(host, service, hints, res);
}

void dnet_freeaddrinfo(struct addrinfo *res) {
  if (res) freeaddrinfo(res);
}

int dnet_flock(int fd, int flags) {
  int op = (flags & DNET_LOCK_UN) ? LOCK_UN : (flags & DNET_LOCK_EX) ? LOCK_EX : LOCK_SH;
  if (!(flags & DNET_LOCK_UN) && (flags & DNET_LOCK_NB)) op |= LOCK_NB;
  int r;
  do r = flock(fd, op);
  while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  if (errno != EWOULDBLOCK && errno != EBADF) errno = EIO;
  return -1;
}

char *dnet_dirname(char *path) {
  static char dot[] = ".";
  if (!path || !*path) return dot;
  char *cut = nullptr;
  for (char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') cut = p;
  if (!cut) return dot;
  if (cut == path) cut++; /* a leading separator stays */
  *cut = 0;
  return path;
}
