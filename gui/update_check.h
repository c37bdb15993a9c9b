/*
** One update check: the release page's final address, read through its
** redirects, against the running version. The checker's thread (once a day,
** sooner after a failed request) is built on this; the UI never calls it,
** since the request may take up to the web client's time-out.
*/
#ifndef LUMANET_GUI_UPDATE_CHECK_H
#define LUMANET_GUI_UPDATE_CHECK_H

#include <cstddef>

/* Asks the release page (update_page) for its final address and compares
** its tag with the running version text. 1 when the page answered: *newer
** is 1 and latest holds the newer version's text, or *newer is 0 and err
** says why not (same, older, malformed tag). 0 when the check is off
** (update_check_enabled; then no request is made) or the request failed,
** with the reason in err. */
int update_check_once(const char *running, char *latest, size_t size, int *newer, char *err, size_t errsize);

#endif
