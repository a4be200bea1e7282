// The processor's clock as the time code reads it: the time base, or on the 601 its real-time
// clock, which counts nanoseconds and wraps at 10^9.
#pragma once
#include <asm/time.h>
#include <asm/cputable.h>

namespace clock_test {

inline bool wraps() { return cpu_has_feature(feature_601); }
inline unsigned long now() { return wraps() ? get_rtcl() : get_tbl(); }

// A reading `ticks` after `stamp`, as the clock gives it.
inline unsigned long later(unsigned long stamp, unsigned long ticks) {
    stamp += ticks;
    if (wraps() && stamp >= 1000000000) stamp -= 1000000000;
    return stamp;
}

// A reading `ticks` before now.
inline unsigned long ago(unsigned long ticks) {
    unsigned long t = now();
    if (wraps() && t < ticks) t += 1000000000;
    return t - ticks;
}

inline unsigned long between(unsigned long then, unsigned long later_reading) {
    unsigned long d = later_reading - then;
    if (wraps() && later_reading < then) d += 1000000000;
    return d;
}

}  // namespace clock_test
