// The softirq thread: work raised outside interrupts is run by ksoftirqd, including work that
// raises itself again. The thread stays for the rest of the run, as it does in the kernel.
#include "sched_fixture.h"
#include <tavek/interrupt.h>
#include <asm/system.h>

namespace {

// test_threads_reap covers slots [0, n), so the last slot, 5 of 0 to 5, keeps this never-ending
// thread out of any reap with n up to 5.
constexpr int ksoftirqd_slot = test_thread_slots - 1;
task_struct* thread;
int runs_in_thread, runs_elsewhere, raise_again;

void note_run(softirq_handler* h) {
    if (current == thread)
        runs_in_thread++;
    else
        runs_elsewhere++;
    // The count drops before the raise, so the chain ends: again = 2 gives the first run and two
    // more. The handler's offset in softirq_vec is its slot number.
    if (raise_again) {
        raise_again--;
        irq_save_guard masked;
        cpu_raise_softirq(0, int(h - softirq_vec));
    }
}

bool thread_up(ktest_context* kt) {
    // The first test to get here starts the thread; a later one finds it still running and reuses
    // it.
    if (!thread) {
        thread = test_thread_start(ksoftirqd_slot, ksoftirqd, nullptr);
        KT_EXPECT(thread != nullptr);
        if (!thread) return false;
    }
    bool published = test_run_until([] { return irq_stat[0].ksoftirqd_task == thread; });
    KT_EXPECT(published);
    return published;
}

void run_raised(ktest_context* kt, int slot, int again) {
    // Cleared before the raise, since the handler may run as soon as the softirq is pending.
    runs_in_thread = runs_elsewhere = 0;
    raise_again = again;
    softirq_set_handler(slot, note_run, nullptr);
    raise_softirq(slot);
    bool all_ran = test_run_until([again] { return runs_in_thread + runs_elsewhere == again + 1; });
    KT_EXPECT(all_ran);
    // The slot is emptied with interrupts masked, so no interrupt here sees it half changed.
    irq_save_guard masked;
    softirq_set_handler(slot, nullptr, nullptr);
}

}  // namespace

KTEST(ksoftirqd, runs_softirq_raised_from_process_context) {
    if (!thread_up(kt)) return;
    KT_EXPECT_STREQ(thread->command_name, "ksoftirqd_CPU0");
    KT_EXPECT_EQ(thread->nice, 19);
    run_raised(kt, 10, 0);
    KT_EXPECT_EQ(runs_in_thread, 1);
    KT_EXPECT_EQ(runs_elsewhere, 0);
}

KTEST(ksoftirqd, runs_again_what_raised_itself_again) {
    if (!thread_up(kt)) return;
    run_raised(kt, 11, 2);
    KT_EXPECT_EQ(runs_in_thread, 3);
    KT_EXPECT_EQ(runs_elsewhere, 0);
}
