// Busy-wait delays, counted in turns of the calibrated loop.
#pragma once

extern "C" {
void __delay(unsigned long loops);
extern unsigned long loops_per_jiffy;
}

// Busy-waits about `usecs` microseconds.
inline void udelay(unsigned long usecs) {
    __delay((unsigned long)(((unsigned long long)usecs * 4294 * loops_per_jiffy) >> 32) * 100);
}
