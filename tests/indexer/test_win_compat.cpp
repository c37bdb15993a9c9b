/* The socket and system shim over real loopback sockets and files. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "core/win_compat.h"

/* A listening socket on 127.0.0.1 with a kernel-chosen port. */
static int listen_loopback(sockaddr_in *addr) {
  int s = dnet_socket(AF_INET, SOCK_STREAM, 0);
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (bind(s, (sockaddr *)addr, len) != 0 || listen(s, 4) != 0) return -1;
  // Replaces the zero port in addr with the one assigned, which callers then connect to.
  getsockname(s, (sockaddr *)addr, &len);
  return s;
}

// Owns its descriptors; -1 marks one that is not open. A test that closes one itself has to reset
// it to -1, or it is closed twice.
struct conn_pair {
  int listener = -1, client = -1, server = -1;
  ~conn_pair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) dnet_close(fd);
  }
};

// Connecting before accepting works in one thread because the kernel completes the handshake from
// the listen backlog. A failed ASSERT leaves only this function, not the calling test.
static void open_pair(conn_pair *p) {
  sockaddr_in addr;
  p->listener = listen_loopback(&addr);
  ASSERT_GE(p->listener, 0);
  p->client = dnet_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(dnet_connect(p->client, (sockaddr *)&addr, sizeof addr), 0);
  p->server = dnet_accept(p->listener, nullptr, nullptr);
  ASSERT_GE(p->server, 0);
}

TEST(Shim, ReadWriteOnSocketsAndFiles) {
  conn_pair p;
  open_pair(&p);
  ASSERT_EQ(dnet_write(p.client, "ping", 4), 4);
  char buf[8] = {0};
  ASSERT_EQ(dnet_read(p.server, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");

  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/lumanet-shim-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dnet_write(fd, "file", 4), 4);
  // Reading continues from the file offset, which the write left at the end.
  lseek(fd, 0, SEEK_SET);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(dnet_read(fd, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "file");
  dnet_close(fd);
  unlink(path);
}

/* A peer that closes mid-send is an error return, not SIGPIPE. */
TEST(Shim, SendToClosedPeerDoesNotRaiseSigpipe) {
  conn_pair p;
  open_pair(&p);
  signal(SIGPIPE, SIG_DFL); /* prove the send path alone is safe */
  dnet_close(p.server);
  p.server = -1;
  std::string chunk(65536, 'x');
  long r = 0;
  // The first sends can succeed into kernel buffers before the reset arrives, so up to 64 chunks
  // of 64 KiB, 4 MiB in all, are tried until one fails.
  for (int i = 0; i < 64 && r >= 0; i++) r = dnet_write(p.client, chunk.data(), chunk.size());
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(Shim, NonBlockingConnectAndModes) {
  sockaddr_in addr;
  int l = listen_loopback(&addr);
  ASSERT_GE(l, 0);
  int s = dnet_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(dnet_fcntl(s, DNET_F_GETFL, 0), 0);
  ASSERT_EQ(dnet_fcntl(s, DNET_F_SETFL, DNET_O_NONBLOCK), 0);
  int r = dnet_connect(s, (sockaddr *)&addr, sizeof addr);
  // A loopback connect may finish at once, so both outcomes are accepted.
  EXPECT_TRUE(r == 0 || errno == EINPROGRESS);
  pollfd pfd = {s, POLLOUT, 0};
  ASSERT_EQ(dnet_poll(&pfd, 1, 2000), 1);
  int soerr = -1;
  socklen_t len = sizeof soerr;
  // Becoming writable says only that the attempt ended; SO_ERROR tells whether it succeeded.
  ASSERT_EQ(dnet_getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len), 0);
  EXPECT_EQ(soerr, 0);
  char c;
  EXPECT_EQ(dnet_read(s, &c, 1), -1); /* nothing sent yet */
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(dnet_fcntl(s, 99, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  dnet_close(s);

  /* A closed port: refused at once or through the socket error. */
  dnet_close(l);
  s = dnet_socket(AF_INET, SOCK_STREAM, 0);
  dnet_fcntl(s, DNET_F_SETFL, DNET_O_NONBLOCK);
  // addr still holds the port of the listener just closed.
  r = dnet_connect(s, (sockaddr *)&addr, sizeof addr);
  if (r < 0 && errno == EINPROGRESS) {
    pfd = {s, POLLOUT, 0};
    ASSERT_EQ(dnet_poll(&pfd, 1, 2000), 1);
    dnet_getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
    EXPECT_EQ(soerr, ECONNREFUSED);
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  dnet_close(s);
}

TEST(Shim, ReceiveTimeout) {
  conn_pair p;
  open_pair(&p);
  // 50,000 microseconds, or 50 ms. The client sends nothing, so without this the blocking read
  // would not return.
  timeval tv = {0, 50000};
  ASSERT_EQ(dnet_setsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  char c;
  EXPECT_EQ(dnet_read(p.server, &c, 1), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
}

TEST(Shim, Getentropy) {
  unsigned char buf[300];
  // A known pattern shows whether the rejected 257-byte request wrote anything; 256 is the largest
  // size accepted.
  memset(buf, 0xa5, sizeof buf);
  EXPECT_EQ(getentropy(buf, 257), -1);
  EXPECT_EQ(errno, EIO);
  for (unsigned char b : buf) ASSERT_EQ(b, 0xa5);
  EXPECT_EQ(getentropy(buf, 256), 0);
  int changed = 0;
  for (int i = 0; i < 256; i++) changed += buf[i] != 0xa5;
  // A random byte equals the pattern once in 256 times, so about 255 changes are expected and 200
  // leaves a wide margin.
  EXPECT_GT(changed, 200);
}

TEST(Shim, WholeFileLocks) {
  char path[] = "/tmp/lumanet-lock-XXXXXX";
  int a = mkstemp(path);
  ASSERT_GE(a, 0);
  // A second open, unlike dup, gives b its own file description, so its locks conflict with those
  // of a within one process.
  int b = open(path, O_RDWR);
  ASSERT_EQ(dnet_flock(a, DNET_LOCK_EX | DNET_LOCK_NB), 0);
  EXPECT_EQ(dnet_flock(b, DNET_LOCK_EX | DNET_LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(dnet_flock(b, DNET_LOCK_SH | DNET_LOCK_NB), -1);
  ASSERT_EQ(dnet_flock(a, DNET_LOCK_UN), 0);
  EXPECT_EQ(dnet_flock(b, DNET_LOCK_SH | DNET_LOCK_NB), 0);
  // Two shared locks can be held together, unlike the exclusive one above.
  EXPECT_EQ(dnet_flock(a, DNET_LOCK_SH | DNET_LOCK_NB), 0);
  dnet_close(a);
  dnet_close(b);
  EXPECT_EQ(dnet_flock(b, DNET_LOCK_EX), -1);
  EXPECT_EQ(errno, EBADF);
  unlink(path);
}

TEST(Shim, Dirname) {
  // Both slash kinds separate, and the last of either decides. A root keeps its slash, and "dir/"
  // gives "dir" where POSIX dirname gives ".".
  struct { const char *in, *out; } cases[] = {
      {"a/b\\c", "a/b"}, {"a\\b/c", "a\\b"}, {"/db", "/"}, {"\\db", "\\"},
      {"db", "."}, {"", "."}, {"/x/y/z.db", "/x/y"}, {"dir/", "dir"},
  };
  for (auto &c : cases) {
    char buf[64];
    // Passes a writable copy, as dirname functions may modify their argument.
    snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_STREQ(dnet_dirname(buf), c.out) << c.in;
  }
}

TEST(Shim, GetaddrinfoLoopback) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // Accepts only a numeric address, so no name lookup takes place.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *res = nullptr;
  ASSERT_EQ(dnet_getaddrinfo("127.0.0.1", "18444", &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(ntohs(((sockaddr_in *)res->ai_addr)->sin_port), 18444);
  dnet_freeaddrinfo(res);
}
