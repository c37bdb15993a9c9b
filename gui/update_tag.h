/*
** The update check's pure parts: the version this build runs, the release
** tag read from the final address of the latest-release page, the strict
** parse and order of "MAJOR.MINOR.PATCH" versions, and the settings that
** say where the check asks and whether it asks at all.
**
** The release page redirects to an address whose last path segment is the
** newest release's tag ("v0.3.0"); anything that is not exactly three plain
** decimal numbers is no release and is ignored.
*/
#ifndef LUMANET_GUI_UPDATE_TAG_H
#define LUMANET_GUI_UPDATE_TAG_H

#include <cstddef>

enum {
  UPDATE_TEXT_MAX = 40,   /* longest version text (three 10-digit numbers), with its NUL */
  UPDATE_PAGE_MAX = 1024, /* longest release-page address */
};

/* The release page asked when nothing else is set. */
extern const char UPDATE_PAGE_DEFAULT[];

struct update_version {
  int major, minor, patch;
};

/* The version text of this build, "0.2.2". */
const char *update_build_version(void);

/* "MAJOR.MINOR.PATCH": each part one or more ASCII digits whose value fits
** an int, the parts joined by single dots, nothing before or after (no
** sign, space, "v" or fourth part). 1 and *out; 0 and *out untouched. */
int update_parse_version(const char *text, update_version *out);

/* -1, 0 or 1 as a is older than, the same as or newer than b. */
int update_compare(const update_version *a, const update_version *b);

/* The tag of a final address: the text after its last "/" (all of it when
** there is none), with one leading "v" skipped. 1 and the tag in buf; 0
** when url is null or the tag does not fit. */
int update_tag_of_url(const char *url, char *buf, size_t size);

/* Reads the final address of the release page and compares its tag with
** the running version text. 1 when it names a newer release, with that
** version's text (no "v", as the tag spells it) in latest; 0 otherwise, the
** reason in err ("same version", "older", "malformed tag ...", ...). */
int update_newer_release(const char *final_url, const char *running, char *latest, size_t size, char *err,
                         size_t errsize);

/* Sets the release-page address the check asks: an "https://" or
** "http://" address of at most UPDATE_PAGE_MAX - 1 bytes without spaces or
** control characters. Null or empty restores the default. 1 when taken; 0
** (and nothing changed) when refused. Any thread. */
int update_set_page(const char *url);
/* The release-page address into buf: what update_set_page set, else the
** "update_page" setting when it is a valid address, else the default. 1
** when it fits. Any thread. */
int update_page(char *buf, size_t size);

/* 0 when the environment variable LUMANET_UPDATE_CHECK or the setting
** "update_check" is "0" (either one turns the check off), else 1. */
int update_check_enabled(void);

#endif
