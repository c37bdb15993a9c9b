/*
** The two clocks of the node. Intervals, deadlines and back-offs run on
** the monotonic clock, so that a step of the wall clock (a user setting
** the time, a virtual machine resumed, NTP correcting a drift) neither
** freezes timers for the length of a backward step nor fires them all
** at once after a forward one. Wall time is only for what is stored or
** shown: address book times, `addr` timestamps, staged-block times.
*/
#ifndef LUMANET_CORE_CLOCK_H
#define LUMANET_CORE_CLOCK_H

#include <chrono>
#include <cstdint>
#include <ctime>

/* Monotonic seconds. The count starts far from zero, so that a field
** zeroed to mean "never" reads as long ago on a machine that booted a
** minute ago. Only differences between two readings mean anything. */
inline int64_t clock_mono_s(void) {
  return (int64_t)std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count() + 1000000000LL;
}

/* Monotonic milliseconds, on the same base as clock_mono_s. */
inline int64_t clock_mono_ms(void) {
  return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count() + 1000000000000LL;
}

/* Unix seconds of the wall clock. */
inline int64_t clock_wall_s(void) { return (int64_t)time(nullptr); }

#endif
