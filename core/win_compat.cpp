/*
** The shim over POSIX. Calls interrupted by a signal are retried, sends never
** raise SIGPIPE (a peer that closes mid-send is an error return, not the end
** of the process), and socket and file descriptors share read and write.
*/
#include "core/win_compat.h"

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

// SOCK_CLOEXEC goes in with the type, so there is no moment between creation and a later fcntl at
// which a child process could inherit the socket.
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

// Not retried after a signal, as a second connect() on the same socket would report EALREADY. On
// EINPROGRESS the caller waits for writability and then reads SO_ERROR, even on a blocking socket.
int dnet_connect(int s, const struct sockaddr *addr, socklen_t len) {
  int r = connect(s, addr, len);
  /* An interrupted connect goes on in the background, like a non-blocking one. */
  if (r < 0 && errno == EINTR) errno = EINPROGRESS;
  return r;
}

// Not retried on EINTR: Linux has already released the descriptor by then, and a second close
// could hit one that another thread has just been given.
int dnet_close(int fd) { return close(fd); }

// A longer request is shortened, not refused, so callers must handle a partial count.
static size_t cap_int(size_t len) { return len > (size_t)INT_MAX ? (size_t)INT_MAX : len; }

long dnet_read(int fd, void *buf, size_t len) {
  len = cap_int(len);
  ssize_t n;
  do {
    n = recv(fd, buf, len, 0);
    // On a pipe or file recv fails with ENOTSOCK before taking any data, so falling back to read
    // loses nothing.
    if (n < 0 && errno == ENOTSOCK) n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return (long)n;
}

long dnet_write(int fd, const void *buf, size_t len) {
  len = cap_int(len);
  ssize_t n;
  do {
    n = send(fd, buf, len, MSG_NOSIGNAL);
    // write() has no MSG_NOSIGNAL; for a pipe, EPIPE instead of the signal depends on
    // dnet_wsa_init having run.
    if (n < 0 && errno == ENOTSOCK) n = write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return (long)n;
}

long dnet_write_nb(int fd, const void *buf, size_t len) {
  ssize_t n;
  do n = send(fd, buf, cap_int(len), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return (long)n;
}

enum { DNET_BATCH_MAX = 64 };

int dnet_recv_batch(int s, struct dnet_dgram *d, int n) {
  // A return of 64 for a larger n may leave datagrams waiting; the caller asks again.
  if (n > DNET_BATCH_MAX) n = DNET_BATCH_MAX;
  mmsghdr m[DNET_BATCH_MAX];
  iovec io[DNET_BATCH_MAX];
  memset(m, 0, sizeof(mmsghdr) * (size_t)n);
  for (int i = 0; i < n; i++) {
    io[i] = {d[i].buf, d[i].cap};
    m[i].msg_hdr.msg_iov = &io[i];
    m[i].msg_hdr.msg_iovlen = 1;
    m[i].msg_hdr.msg_name = &d[i].peer;
    // In and out: the room for the address going in, its real size coming back, copied to peer_len
    // below.
    m[i].msg_hdr.msg_namelen = sizeof d[i].peer;
  }
  int got;
  do got = recvmmsg(s, m, (unsigned)n, MSG_DONTWAIT, nullptr);
  while (got < 0 && errno == EINTR);
  if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  for (int i = 0; i < got; i++) {
    // At most cap: a longer datagram is cut to fit its buffer.
    d[i].len = m[i].msg_len;
    d[i].peer_len = m[i].msg_hdr.msg_namelen;
  }
  return got;
}

int dnet_send_batch(int s, const struct dnet_dgram *d, int n) {
  mmsghdr m[DNET_BATCH_MAX];
  iovec io[DNET_BATCH_MAX];
  int sent = 0;
  while (sent < n) {
    // With n = 150 the rounds offer 64, 64 and 22. If the second takes only 10, the third starts
    // at d[74].
    int k = n - sent > DNET_BATCH_MAX ? DNET_BATCH_MAX : n - sent;
    memset(m, 0, sizeof(mmsghdr) * (size_t)k);
    for (int i = 0; i < k; i++) {
      const dnet_dgram &g = d[sent + i];
      io[i] = {g.buf, g.len};
      m[i].msg_hdr.msg_iov = &io[i];
      m[i].msg_hdr.msg_iovlen = 1;
      m[i].msg_hdr.msg_name = const_cast<sockaddr_storage *>(&g.peer);
      m[i].msg_hdr.msg_namelen = g.peer_len;
    }
    int r;
    do r = sendmmsg(s, m, (unsigned)k, MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    // An error after some datagrams have left is reported as their count; -1 means that none did.
    if (r <= 0) return sent ? sent : -1;
    sent += r;
  }
  return sent;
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
      // A 1000 ms wait interrupted after 300 ms resumes with 700. Once the deadline has passed, 0
      // gives one last check without waiting.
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
  // The real flags are read here because DNET_F_GETFL reports 0; changing only O_NONBLOCK keeps
  // the others.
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
  // Callers see three causes: EWOULDBLOCK for a lock held elsewhere, EBADF, and EIO for the rest.
  if (errno != EWOULDBLOCK && errno != EBADF) errno = EIO;
  return -1;
}

int dnet_lock_open(const char *path) {
  int fd;
  do fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void dnet_lock_close(int fd) {
  if (fd >= 0) close(fd);
}

// "/a/b" becomes "/a", "/a" becomes "/", and "a" gives ".". That "." is a shared static buffer,
// not part of path, so callers must neither change nor free it.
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
