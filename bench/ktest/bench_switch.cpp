// Benchmark loads, not checks of behaviour: bench/context-switch boots each pair of suites
// and divides the difference of the emulator's instruction counts by the difference of the
// work done, so the cost of the boot cancels out.
#include "tests/sched/ktest/sched_fixture.h"
#include <tavek/kernel.h>
#include <asm/semaphore.h>
#include <asm/time.h>

namespace {

semaphore ping = SEMAPHORE_INIT(ping, 1);
semaphore pong = SEMAPHORE_INIT(pong, 0);
int rounds;

int ping_side(void*) {
    for (int i = 0; i < rounds; ++i) {
        down(&ping);
        up(&pong);
    }
    return 0;
}

int pong_side(void*) {
    for (int i = 0; i < rounds; ++i) {
        down(&pong);
        up(&ping);
    }
    return 0;
}

void hand_over(ktest_context* kt, int n) {
    sema_init(&ping, 1);
    sema_init(&pong, 0);
    rounds = n;
    unsigned start = kstat.context_switches;
    KT_EXPECT(test_thread_start(0, ping_side, nullptr));
    KT_EXPECT(test_thread_start(1, pong_side, nullptr));
    test_threads_reap(kt, 2, 100000);
    unsigned switches = kstat.context_switches - start;
    KT_EXPECT(switches >= unsigned(2 * n));
    printk("bench: switches %u\n", switches);
}

// The boot task waits as the idle loop would, so each tick finds nothing to do.
void idle_ticks(ktest_context* kt, unsigned long n) {
    unsigned long start = jiffies;
    unsigned long end = start + n;
    while (time_before(jiffies, end)) power_save();
    KT_EXPECT(jiffies - start >= n);
    printk("bench: ticks %lu\n", jiffies - start);
}

}  // namespace

KTEST(bench_switch_base, hand_over_500) { hand_over(kt, 500); }
KTEST(bench_switch, hand_over_5500) { hand_over(kt, 5500); }
KTEST(bench_idle_base, idle_20_ticks) { idle_ticks(kt, 20); }
KTEST(bench_idle, idle_220_ticks) { idle_ticks(kt, 220); }
