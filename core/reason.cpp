/*
** The reason-buffer writer.
*/
#include "core/reason.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Formats failure texts and returns 0 with them; the port writer and the in-use test share one
// constant, so rewording it keeps them in step.
int why_fail(char *why, size_t n, const char *fmt, ...) {
  if (why && n) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, n, fmt, ap);
    va_end(ap);
  }
  return 0;
}

namespace {
const char IN_USE[] = "is in use by another program";
}

int why_port(char *why, size_t n, int port, const char *setting, int err) {
  if (err == EADDRINUSE) return why_fail(why, n, "port %d (%s) %s", port, setting, IN_USE);
  if (err == EACCES || err == EPERM)
    return why_fail(why, n, "port %d (%s) needs the privilege to bind low ports (CAP_NET_BIND_SERVICE)", port, setting);
  return why_fail(why, n, "port %d (%s) cannot be bound: %s", port, setting, strerror(err));
}

// The phrase comes last in the message, so a buffer that truncates it makes this return 0.
int why_port_in_use(const char *why) { return why && strstr(why, IN_USE) != nullptr; }
