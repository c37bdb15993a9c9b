/*
** The update check's pure parts. The release tag comes from a redirect the
** network hands us, so it is read strictly: strtol on each part, but only
** after the part is known to start with a digit (strtol itself would skip
** spaces and take a sign), with overflow and anything left over refused.
** The page address is shared between the UI thread, which may set it, and
** the checker's thread, which reads it; a mutex guards the copy.
*/
#include "gui/update_tag.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

/* The release page is the deployment's to name (the `update_page` setting);
** the built-in address is reserved and never resolves, so a build nobody
** configured asks no one. */
const char UPDATE_PAGE_DEFAULT[] = "https://forgeside.invalid/lumanet/releases/latest";

namespace {

const char UPDATE_BUILD_VERSION[] = "0.2.2";

std::mutex g_page_mu;
char g_page[UPDATE_PAGE_MAX]; /* empty: not set */

int update_fail(char *err, size_t errsize, const char *why, const char *what) {
  if (err && errsize) snprintf(err, errsize, "%s%s%s", why, what ? " " : "", what ? what : "");
  return 0;
}

/* One part: digits only, its value within int. *end past the digits. */
int update_part(const char *p, const char **end, int *value) {
  if (!isdigit((unsigned char)*p)) return 0;
  errno = 0;
  char *e = nullptr;
  long v = strtol(p, &e, 10);
  if (errno == ERANGE || v < 0 || v > INT_MAX) return 0;
  *end = e;
  *value = (int)v;
  return 1;
}

/* An address the check may ask: http(s), printable, no spaces. */
int update_page_ok(const char *url) {
  if (strncmp(url, "https://", 8) != 0 && strncmp(url, "http://", 7) != 0) return 0;
  size_t n = strlen(url);
  if (n >= UPDATE_PAGE_MAX) return 0;
  for (size_t i = 0; i < n; i++)
    if ((unsigned char)url[i] <= ' ' || url[i] == 0x7f) return 0;
  return 1;
}

int update_put(char *buf, size_t size, const char *text) {
  if (!buf || !size) return 0;
  size_t n = strlen(text);
  if (n >= size) {
    buf[0] = 0;
    return 0;
  }
  memcpy(buf, text, n + 1);
  return 1;
}

}  // namespace

const char *update_build_version(void) { return UPDATE_BUILD_VERSION; }

int update_parse_version(const char *text, update_version *out) {
  if (!text || !out) return 0;
  int v[3];
  const char *p = text;
  for (int i = 0; i < 3; i++) {
    if (i > 0 && *p++ != '.') return 0;
    if (!update_part(p, &p, &v[i])) return 0;
  }
  if (*p) return 0;
  *out = update_version{v[0], v[1], v[2]};
  return 1;
}

int update_compare(const update_version *a, const update_version *b) {
  const int x[3] = {a->major, a->minor, a->patch}, y[3] = {b->major, b->minor, b->patch};
  for (int i = 0; i < 3; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

int update_tag_of_url(const char *url, char *buf, size_t size) {
  if (!url) {
    update_put(buf, size, "");
    return 0;
  }
  const char *slash = strrchr(url, '/');
  const char *tag = slash ? slash + 1 : url;
  if (*tag == 'v') tag++;
  return update_put(buf, size, tag);
}

int update_newer_release(const char *final_url, const char *running, char *latest, size_t size, char *err,
                         size_t errsize) {
  if (latest && size) latest[0] = 0;
  char tag[UPDATE_PAGE_MAX];
  if (!update_tag_of_url(final_url, tag, sizeof tag)) return update_fail(err, errsize, "no address", nullptr);
  update_version found, have;
  if (!update_parse_version(tag, &found)) return update_fail(err, errsize, "malformed tag", tag);
  if (!update_parse_version(running, &have)) return update_fail(err, errsize, "malformed running version", running);
  int order = update_compare(&found, &have);
  if (order == 0) return update_fail(err, errsize, "same version", tag);
  if (order < 0) return update_fail(err, errsize, "older", tag);
  if (!update_put(latest, size, tag)) return update_fail(err, errsize, "no room for", tag);
  return 1;
}

int update_set_page(const char *url) {
  if (url && *url && !update_page_ok(url)) return 0;
  std::lock_guard<std::mutex> lock(g_page_mu);
  snprintf(g_page, sizeof g_page, "%s", url ? url : "");
  return 1;
}

int update_page(char *buf, size_t size) {
  {
    std::lock_guard<std::mutex> lock(g_page_mu);
    if (g_page[0]) return update_put(buf, size, g_page);
  }
  char conf[UPDATE_PAGE_MAX];
  if (platform_config_get("update_page", conf, sizeof conf) && update_page_ok(conf))
    return update_put(buf, size, conf);
  return update_put(buf, size, UPDATE_PAGE_DEFAULT);
}

int update_check_enabled(void) {
  const char *env = getenv("LUMANET_UPDATE_CHECK");
  if (env && strcmp(env, "0") == 0) return 0;
  char conf[16];
  if (platform_config_get("update_check", conf, sizeof conf) && strcmp(conf, "0") == 0) return 0;
  /* With no page named, there is nobody to ask: not even a name lookup
  ** leaves the machine. */
  char page[UPDATE_PAGE_MAX];
  return update_page(page, sizeof page) && strcmp(page, UPDATE_PAGE_DEFAULT) != 0;
}
