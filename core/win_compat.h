/*
** The socket and system shim. Every socket call of the node, the wallet's
** broadcaster and the zone plane goes through these functions, which keep
** the contract of the POSIX call of the same name (-1 and errno on failure)
** so that one code base runs over BSD sockets and over Winsock.
*/
#ifndef LUMANET_CORE_WIN_COMPAT_H
#define LUMANET_CORE_WIN_COMPAT_H

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
typedef int socklen_t;
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h> /* getentropy */
#endif

/* Flags of dnet_fcntl. */
enum { DNET_F_GETFL = 3, DNET_F_SETFL = 4 };
#define DNET_O_NONBLOCK 0x40000000

/* Lock flags of dnet_flock, as flock(2). */
enum { DNET_LOCK_SH = 1, DNET_LOCK_EX = 2, DNET_LOCK_NB = 4, DNET_LOCK_UN = 8 };

int dnet_wsa_init(void);
int dnet_socket(int family, int type, int protocol);
int dnet_accept(int s, struct sockaddr *addr, socklen_t *len);
int dnet_connect(int s, const struct sockaddr *addr, socklen_t len);
int dnet_close(int fd);
long dnet_read(int fd, void *buf, size_t len);
long dnet_write(int fd, const void *buf, size_t len);
/* send() that never blocks and never raises SIGPIPE: -1 with EAGAIN when
** the socket cannot take more now. */
long dnet_write_nb(int fd, const void *buf, size_t len);

/* One datagram of a batch: buf/cap to fill or send, len its size, and the
** peer it came from or goes to. */
struct dnet_dgram {
  void *buf;
  size_t cap, len;
  struct sockaddr_storage peer;
  socklen_t peer_len;
};
/* Takes up to n waiting datagrams without blocking, in one system call
** where the system has one for it: their count, 0 when none waits, -1 on
** an error. */
int dnet_recv_batch(int s, struct dnet_dgram *d, int n);
/* Sends n datagrams without blocking: how many left (the rest met a full
** send buffer), -1 when none could. */
int dnet_send_batch(int s, const struct dnet_dgram *d, int n);
int dnet_setsockopt(int s, int level, int opt, const void *val, socklen_t len);
int dnet_getsockopt(int s, int level, int opt, void *val, socklen_t *len);
int dnet_poll(struct pollfd *fds, unsigned long n, int timeout_ms);
int dnet_fcntl(int fd, int cmd, int flags);
int dnet_getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res);
void dnet_freeaddrinfo(struct addrinfo *res);
int dnet_flock(int fd, int flags);
/* A lock file for dnet_flock: opened read-write, created (owner only) when
** missing, not inherited by child processes. The descriptor, or -1 with
** errno. dnet_lock_close releases the lock with the file. */
int dnet_lock_open(const char *path);
void dnet_lock_close(int fd);
/* Cuts path in place at its last '/' or '\\'; returns path, or "." */
char *dnet_dirname(char *path);

#ifdef _WIN32
int getentropy(void *buf, size_t len);
#endif

#endif
