/*
** One update check. The only network call of the update checker: the page
** address is read fresh each time, so a changed setting takes effect at
** the next check, and the switch is read before anything is sent, so a
** user who turned the check off makes no request at all.
*/
#include "gui/update_check.h"

#include <cstdio>

#include "gui/update_tag.h"
#include "platform/platform.h"

namespace {

enum { UPDATE_FINAL_MAX = 512 }; /* longest final address read */

int update_check_fail(char *err, size_t errsize, const char *why) {
  if (err && errsize) snprintf(err, errsize, "%s", why);
  return 0;
}

}  // namespace

int update_check_once(const char *running, char *latest, size_t size, int *newer, char *err, size_t errsize) {
  if (newer) *newer = 0;
  if (latest && size) latest[0] = 0;
  if (err && errsize) err[0] = 0;
  if (!update_check_enabled()) return update_check_fail(err, errsize, "update check off");
  char page[UPDATE_PAGE_MAX], final_url[UPDATE_FINAL_MAX];
  if (!update_page(page, sizeof page)) return update_check_fail(err, errsize, "no release page address");
  if (!platform_http_final_url(page, final_url, sizeof final_url)) {
    fprintf(stderr, "update: %s did not lead to a page\n", page);
    return update_check_fail(err, errsize, "release page did not answer");
  }
  int found = update_newer_release(final_url, running, latest, size, err, errsize);
  if (newer) *newer = found;
  return 1;
}
