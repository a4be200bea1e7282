// The delay loop measured at boot: ten ticks' worth of turns must take about ten ticks.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/timer.h>
#include <asm/delay.h>

KTEST(delay, loop_calibrated_against_ticks) {
    KT_EXPECT(loops_per_jiffy > (1 << 12));
    unsigned long start = jiffies;
    for (unsigned long spins = 0; jiffies == start && spins < 100000000; ++spins) {
    }
    KT_EXPECT(jiffies != start);  // ticks are running
    if (jiffies == start) return;

    start = jiffies;
    __delay(loops_per_jiffy * 10);
    unsigned long ticks = jiffies - start;
    KT_EXPECT(ticks >= 9 && ticks <= 11);  // the calibration rounds down to within a tick
}
