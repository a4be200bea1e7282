// The delay loop's speed in turns per tick, found by doubling until a run spans a tick and
// then refining bit by bit.
#include <tavek/kernel.h>
#include <tavek/init.h>
#include <tavek/timer.h>
#include <tavek/export.h>
#include <asm/delay.h>

extern "C" constinit unsigned long loops_per_jiffy = 1 << 12;

namespace {
unsigned long __init tick_edge() {
    unsigned long t = jiffies;
    while (t == jiffies) {
    }
    return jiffies;
}
}

extern "C" void __init delay_calibrate() {
    loops_per_jiffy = 1 << 12;
    printk("Calibrating delay loop... ");
    for (;;) {
        loops_per_jiffy <<= 1;
        if (!loops_per_jiffy) break;
        unsigned long ticks = tick_edge();
        __delay(loops_per_jiffy);
        if (jiffies != ticks) break;
    }

    loops_per_jiffy >>= 1;
    unsigned long probe = loops_per_jiffy >> 1;
    for (int round = 0; round < 8 && probe; ++round, probe >>= 1) {
        loops_per_jiffy |= probe;
        unsigned long ticks = tick_edge();
        __delay(loops_per_jiffy);
        if (jiffies != ticks) loops_per_jiffy &= ~probe;
    }

    printk("%lu.%02lu BogoMIPS\n", loops_per_jiffy / (500000 / HZ),
           (loops_per_jiffy / (5000 / HZ)) % 100);
}

EXPORT_SYMBOL(loops_per_jiffy);
