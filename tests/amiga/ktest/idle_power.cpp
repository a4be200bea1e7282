// The idle loop's power saving: power_save sleeps until the next interrupt when the processor
// can doze, or nap once "powersave-nap" allows it, and returns at once otherwise or when a
// reschedule is already asked for.
#include <asm/cputable.h>
#include <asm/time.h>
#include <tavek/ktest.h>
#include <tavek/sched.h>
#include <tavek/timer.h>

namespace {

unsigned long interrupts_seen() {
    unsigned long n = jiffies;
    for (unsigned int count : kstat.irqs) n += count;
    return n;
}

// Of three calls, how many came back only after an interrupt.
int calls_woken_by_an_interrupt() {
    int woken = 0;
    for (int i = 0; i < 3; i++) {
        unsigned long before = interrupts_seen();
        power_save();
        if (interrupts_seen() != before) woken++;
    }
    return woken;
}

}  // namespace

KTEST(idle, power_save_sleeps_only_where_the_processor_can) {
    task_struct* self = current;
    int kept_nap = powersave_nap;
    int kept_resched = self->resched_needed;
    self->resched_needed = 0;
    for (int nap = 0; nap <= 1; nap++) {
        powersave_nap = nap;
        bool sleeps = cpu_has_feature(feature_doze) || (nap && cpu_has_feature(feature_nap));
        int woken = calls_woken_by_an_interrupt();
        if (sleeps)
            KT_EXPECT_EQ(woken, 3);
        else
            KT_EXPECT(woken <= 1);  // at most a chance interrupt between two calls
    }
    // A reschedule already asked for: no sleep at all.
    powersave_nap = 1;
    self->resched_needed = 1;
    KT_EXPECT(calls_woken_by_an_interrupt() <= 1);
    powersave_nap = kept_nap;
    self->resched_needed = kept_resched;
}
