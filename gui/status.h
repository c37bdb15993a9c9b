/*
** The status bar's left text: what the operation queue, the zone plane,
** web access and the update check say, in their order of precedence, as
** text and colour. A pure function of what it is given, so the table of
** cases can be checked without a window or engines.
*/
#ifndef LUMANET_GUI_STATUS_H
#define LUMANET_GUI_STATUS_H

#include <cstddef>

#include "dns/dnsnet.h"
#include "gui/theme.h"
#include "tls/webproxy.h"
#include "wallet/ops.h"

/* What the left of the status bar shows. */
struct status_left {
  theme_rgb colour;
  int dot;       /* 0: no dot (idle); else the dot's colour follows the text's */
  int is_update; /* the newer-release line: the whole area opens the release page */
};

/* update_version: a newer release's version, "" when none. */
status_left status_left_text(char *buf, size_t size, int demo, const ops_status_t *ops, const dnsnet_status_t *dns,
                             const webproxy_status_t *proxy, const char *update_version);

/* How long a finished operation's notice stays: 360 frames for a done one,
** 600 for an error, counted in hold (-1 while none shows). 1 on the frame
** the bar should acknowledge it (ops_ack), so the queue's summary shows
** again. */
int status_hold_step(int kind, int *hold);

#endif
