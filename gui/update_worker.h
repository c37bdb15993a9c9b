/*
** The update checker's thread: asks once when started and then once a day
** (two hours after a request that failed), until it learns of a newer
** release, which it keeps for the status bar and the settings screen. It
** waits on a condition variable, so update_stop ends it at once and it
** never outlives the program. When the check is switched off
** (update_check_enabled) it makes no request at all; the switch is read
** again at each daily turn.
*/
#ifndef LUMANET_GUI_UPDATE_WORKER_H
#define LUMANET_GUI_UPDATE_WORKER_H

#include <cstddef>

enum {
  UPDATE_EVERY_SECONDS = 86400, /* after a check that was answered, or skipped */
  UPDATE_RETRY_SECONDS = 7200,  /* after a request that failed */
};

/* Starts the thread when it is not running (a newer release already known
** is not asked again). 1 when running; 0 when the thread cannot start.
** UI thread. */
int update_start(void);

/* Ends the thread, waiting out a request in hand, and joins it. What was
** learnt stays readable. UI thread. */
void update_stop(void);

/* 1 when a newer release is known, its version text ("0.3.0", no "v")
** copied into buf cut to size when both are given; else 0. Any thread. */
int update_available(char *buf, size_t size);

/* Turns of the thread's loop so far (checks made or skipped), for the
** status line and tests. Any thread. */
int update_passes(void);

#endif
