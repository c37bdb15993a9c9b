/*
** The status bar's left text by precedence: the queue's current operation
** (working, done, failed), then what is in flight or queued, then parked
** claims and settles, then degraded web access, then a newer release, and
** otherwise "idle".
*/
#include "gui/status.h"

#include <cstdio>

#include "gui/strings.h"

namespace {

// Sets *done to 1 up front and clears it only when the queue has nothing to say; in that case buf
// is left unwritten, so the caller must fill it. The order of the tests is the precedence.
status_left queue_line(char *buf, size_t size, const ops_status_t *st, int *done) {
  *done = 1;
  if (st->kind == 1) return snprintf(buf, size, ui_str(68), st->label), status_left{C_MUTED, 1, 0};
  if (st->kind == 2) {
    if (st->dry_run) snprintf(buf, size, ui_str(69), st->label);
    else snprintf(buf, size, ui_str(st->broadcast ? 71 : 70), st->label, st->txid);
    return status_left{C_LIME, 1, 0};
  }
  if (st->kind == 3) {
    snprintf(buf, size, "\xe2\x9c\x97 %s \xe2\x80\x94 %s", st->label, st->msg);
    return status_left{C_ORANGE, 1, 0};
  }
  if (st->chain_len > 0 || st->queue_len > 0) {
    // The hold text appears only while something is queued; with chain_len 2 and queue_len 0, the
    // last branch runs and adds the plural "s".
    if (st->queue_len > 0 && st->hold[0]) snprintf(buf, size, ui_str(72), st->chain_len, st->queue_len, st->hold);
    else if (st->queue_len > 0) snprintf(buf, size, ui_str(73), st->chain_len, st->queue_len);
    else snprintf(buf, size, ui_str(74), st->chain_len, st->chain_len == 1 ? "" : "s");
    return status_left{C_MUTED, 1, 0};
  }
  if (st->claim_parked) return snprintf(buf, size, "%s", ui_str(75)), status_left{C_MUTED, 1, 0};
  if (st->settle_parked) return snprintf(buf, size, "%s", ui_str(76)), status_left{C_MUTED, 1, 0};
  *done = 0;
  return status_left{C_FAINT, 0, 0};
}

}  // namespace

status_left status_left_text(char *buf, size_t size, int demo, const ops_status_t *ops, const dnsnet_status_t *dns,
                             const webproxy_status_t *proxy, const char *update_version) {
  // Demo mode goes straight to the idle text without reading ops, dns or proxy.
  if (!demo) {
    int done;
    status_left q = queue_line(buf, size, ops, &done);
    if (done) return q;
    if (dns->mesh_running && (!dns->resolver_running || !proxy->running)) {
      // One cause is named at a time: with both down, the resolver's text (78) wins, and 79 means
      // only the proxy is down.
      snprintf(buf, size, ui_str(77), ui_str(dns->resolver_running ? 79 : 78));
      return status_left{C_ORANGE, 1, 0};
    }
    if (update_version && update_version[0]) {
      snprintf(buf, size, ui_str(82), "Lumanet", update_version);
      return status_left{C_GREEN, 1, 1};
    }
  }
  snprintf(buf, size, "%s", ui_str(80));
  return status_left{C_FAINT, 0, 0};
}

int status_hold_step(int kind, int *hold) {
  if (kind != 2 && kind != 3) {
    *hold = -1;
    return 0;
  }
  if (*hold < 0) *hold = kind == 2 ? 360 : 600;
  // The starting call counts too: 360 becomes 359 at once, and the 360th call returns 1. Resetting
  // hold to -1 then means a kind still at 2 or 3 starts a new count.
  if (--*hold > 0) return 0;
  *hold = -1;
  return 1;
}
