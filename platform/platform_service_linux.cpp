/*
** The service-manager side of the platform services on Linux: systemd's
** notification socket through libsystemd, and the folder named by
** $STATE_DIRECTORY.
*/
#include "platform/platform_service.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int platform_service_managed(void) {
  const char *s = getenv("NOTIFY_SOCKET");
  return s && *s;
}

int platform_service_notify(const char *state) {
  if (!state || !*state || !platform_service_managed()) return 0;
  return sd_notify(0, state) > 0;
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
