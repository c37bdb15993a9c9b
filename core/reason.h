/*
** Reasons for a failure, written printf-style into the caller's buffer.
** Every checker that returns 1/0 explains its 0 this way, so callers print
** or compare one text and never a code.
*/
#ifndef LUMANET_CORE_REASON_H
#define LUMANET_CORE_REASON_H

#include <cstddef>

/* Formats into why (n bytes, NUL-terminated, truncated; nothing when why is
** NULL or n is 0) and returns 0, the failing result: `return why_fail(...)`. */
__attribute__((format(printf, 3, 4))) int why_fail(char *why, size_t n, const char *fmt, ...);

/* A listening port that could not be had, named with the setting that chose
** it, so that two programs sharing the machine's ports tell the user which
** one to move. err is the errno of the bind. Returns 0. */
int why_port(char *why, size_t n, int port, const char *setting, int err);
/* 1 when a reason written by why_port says another program holds the port. */
int why_port_in_use(const char *why);

#endif
