/*
** The service-manager side of the platform services on Linux: systemd's
** notification socket, the listening sockets its socket units hand over,
** and the folder named by $STATE_DIRECTORY.
**
** Both exchanges are plain environment variables and one datagram, stable
** and documented for programs that do not link libsystemd (sd_notify(3),
** sd_listen_fds(3)). Speaking them here keeps libsystemd and its
** compression and crypto libraries out of the service's start-up.
*/
#include "platform/platform_service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* The first descriptor a socket unit hands over (SD_LISTEN_FDS_START). */
static const int LISTEN_FDS_START = 3;

int platform_service_managed(void) {
  const char *s = getenv("NOTIFY_SOCKET");
  return s && *s;
}

/* The notification socket's address: a path, or "@name" for the abstract
** namespace. 0 when the variable holds anything else. */
static int notify_address(sockaddr_un *sa, socklen_t *len) {
  const char *s = getenv("NOTIFY_SOCKET");
  if (!s || (s[0] != '/' && s[0] != '@')) return 0;
  size_t n = strlen(s);
  if (n < 2 || n >= sizeof sa->sun_path) return 0;
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  memcpy(sa->sun_path, s, n);
  if (s[0] == '@') sa->sun_path[0] = 0;
  /* An abstract address is exactly its bytes; a path ends at its NUL. */
  *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + n + (s[0] == '/' ? 1 : 0));
  return 1;
}

int platform_service_notify(const char *state) {
  if (!state || !*state) return 0;
  sockaddr_un sa;
  socklen_t len;
  if (!notify_address(&sa, &len)) return 0;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ssize_t want = (ssize_t)strlen(state), sent;
  do sent = sendto(fd, state, (size_t)want, MSG_NOSIGNAL, (sockaddr *)&sa, len);
  while (sent < 0 && errno == EINTR);
  close(fd);
  return sent == want;
}

/* A whole decimal number in [lo, hi]; 0 when the text is anything else. */
static int env_number(const char *name, long lo, long hi, long *out) {
  const char *s = getenv(name);
  if (!s || *s < '0' || *s > '9') return 0;
  errno = 0;
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return 0;
  *out = v;
  return 1;
}

/* The n-th colon-separated name of $LISTEN_FDNAMES into buf ("" when
** absent or too long). */
static void fd_name(int n, char *buf, size_t size) {
  buf[0] = 0;
  const char *s = getenv("LISTEN_FDNAMES");
  for (int i = 0; s && i < n; i++) {
    s = strchr(s, ':');
    if (s) s++;
  }
  if (!s) return;
  size_t len = strcspn(s, ":");
  if (len >= size) return;
  memcpy(buf, s, len);
  buf[len] = 0;
}

int platform_service_listen_fds(platform_listen_fd *out, int max) {
  long pid = 0, n = 0;
  int meant = env_number("LISTEN_PID", 1, LONG_MAX, &pid) && pid == (long)getpid() &&
              env_number("LISTEN_FDS", 1, INT_MAX - LISTEN_FDS_START, &n);
  /* Read once: children of this process must not take them for theirs. */
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  if (!meant) {
    unsetenv("LISTEN_FDNAMES");
    return 0;
  }
  int kept = 0;
  for (int i = 0; i < (int)n; i++) {
    int fd = LISTEN_FDS_START + i;
    if (fcntl(fd, F_GETFD) < 0) continue; /* announced but not open */
    if (kept >= max || !out) {
      close(fd);
      continue;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    out[kept].fd = fd;
    fd_name(i, out[kept].name, sizeof out[kept].name);
    kept++;
  }
  unsetenv("LISTEN_FDNAMES");
  return kept;
}

int platform_service_state_dir(char *buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  const char *s = getenv("STATE_DIRECTORY");
  if (!s || s[0] != '/') return 0;
  /* Several StateDirectory= entries arrive colon-separated: the first is ours. */
  size_t n = strcspn(s, ":");
  if (n >= size) return 0;
  memcpy(buf, s, n);
  buf[n] = 0;
  return 1;
}
