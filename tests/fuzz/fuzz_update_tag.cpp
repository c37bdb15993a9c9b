/* libFuzzer target: final addresses of the release page. A tag that parses
** prints back as the same three numbers, and a newer release is reported
** only for a tag that parses and orders above the running version. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/update_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string url((const char *)data, size);
  url = url.c_str(); /* up to the first NUL, as a C caller would see it */
  char tag[UPDATE_PAGE_MAX], latest[UPDATE_TEXT_MAX], err[128];
  update_version v, run;
  int have_tag = update_tag_of_url(url.c_str(), tag, sizeof tag);
  int parsed = have_tag && update_parse_version(tag, &v);
  if (parsed) {
    if (v.major < 0 || v.minor < 0 || v.patch < 0) abort();
    char again[UPDATE_TEXT_MAX];
    snprintf(again, sizeof again, "%d.%d.%d", v.major, v.minor, v.patch);
    update_version w;
    if (!update_parse_version(again, &w) || update_compare(&v, &w) != 0) abort();
  }
  if (!update_parse_version(update_build_version(), &run)) abort();
  int newer = update_newer_release(url.c_str(), update_build_version(), latest, sizeof latest, err, sizeof err);
  if (newer && (!parsed || update_compare(&v, &run) <= 0 || strcmp(latest, tag) != 0)) abort();
  if (!newer && parsed && update_compare(&v, &run) > 0 && strlen(tag) < sizeof latest) abort();
  return 0;
}
