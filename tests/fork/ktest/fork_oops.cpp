// A kernel thread that executes an illegal instruction gets the oops report and is ended by
// exit with the signal number as its code; the kernel and the test go on.
#include <tavek/initcalls.h>
#include "tests/fork/ktest/fork_fixture.h"
#include <tavek/interrupt.h>

namespace {

int reached_after;

int illegal_instruction(void*) {
    asm volatile(".long 0");
    reached_after = 1;
    return 0;
}

}  // namespace

KTEST(fork, oops_in_a_kernel_thread_ends_that_thread_only) {
    reached_after = 0;
    int tasks = task_count;
    long pid = spawn(illegal_instruction, nullptr, SIGCHLD);
    KT_EXPECT(pid > 0);
    int status = -1;
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(status, SIGILL);
    KT_EXPECT_EQ(reached_after, 0);
    KT_EXPECT_EQ(task_count, tasks);
}

// The softirq thread as the boot starts it: forked with the boot-thread flags, it names
// itself and publishes itself before spawn_ksoftirqd returns.
KTEST(fork, spawn_ksoftirqd_starts_the_softirq_thread) {
    task_struct* before = irq_stat[0].ksoftirqd_task;
    irq_stat[0].ksoftirqd_task = nullptr;
    int tasks = task_count;
    if (pid_cursor < 1) pid_cursor = 1;
    KT_EXPECT_EQ(spawn_ksoftirqd(), 0);
    task_struct* t = irq_stat[0].ksoftirqd_task;
    KT_EXPECT(t != nullptr);
    if (!t) {
        irq_stat[0].ksoftirqd_task = before;
        return;
    }
    KT_EXPECT_EQ(task_count, tasks + 1);
    KT_EXPECT(pid_task_lookup(t->pid) == t);
    KT_EXPECT_STREQ(t->command_name, "ksoftirqd_CPU0");
    KT_EXPECT_EQ(t->nice, 19);
    KT_EXPECT_EQ(t->exit_signal, 0);
    KT_EXPECT_EQ(t->thread_group_id, current->thread_group_id);
    KT_EXPECT_EQ(t->session, 1);
}
