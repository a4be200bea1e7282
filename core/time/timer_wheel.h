// The timer wheel: 256 slots for the next 256 ticks, then four levels of 64 slots, each slot
// of a level spanning a whole turn of the level below. Timers move down a level (cascade)
// when the level below has turned once. The kernel has one wheel; tests make their own.
#pragma once
#include <tavek/timer.h>
#include <asm/system.h>

template <int Slots> struct timer_wheel_level {
    u32 index;
    list_link slots[Slots];
};

struct timer_wheel {
    timer_wheel_level<256> level1;
    timer_wheel_level<64> level2, level3, level4, level5;
    unsigned long wheel_jiffies;  // the next tick to process
    list_link* timer_run_queue;   // collects timers added while expired ones run

    // An empty wheel whose next tick to process is `now`.
    void reset(unsigned long now);
    // Interrupts are masked by the caller.
    void file(kernel_timer* t);
    // Runs every slot up to and including tick `now`; masks interrupts itself.
    void run(unsigned long now);
    // Which level (1-5) holds the pending timer t, or 0: for tests.
    int level_of(const kernel_timer* t) const;

private:
    template <int Slots> void cascade(timer_wheel_level<Slots>& level);
};

// The kernel's wheel: the tick and every timer call reach it only with interrupts masked.
extern masked<timer_wheel> kernel_timer_wheel;
