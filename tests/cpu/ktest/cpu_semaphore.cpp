// The semaphore slow paths with a sleeper: the count never counts sleepers, and a signal
// ends an interruptible wait without taking the semaphore.
#include <asm/semaphore.h>
#include <tavek/ktest.h>
#include <tavek/sched.h>
#include "tests/sched/ktest/sched_fixture.h"

namespace {

semaphore sem = SEMAPHORE_INIT(sem, 1);
int got_it, count_when_got, interrupted_result = 1, count_after_interrupt = -99;

int sleeper(void*) {
    down(&sem);
    count_when_got = sem.count;
    got_it = 1;
    return 0;
}

int signalled(void*) {
    current->signal_pending = 1;
    interrupted_result = down_interruptible(&sem);
    count_after_interrupt = sem.count;
    current->signal_pending = 0;
    return 0;
}

}  // namespace

KTEST(cpu_semaphore, sleeper_gets_it_on_up) {
    sema_init(&sem, 1);
    got_it = 0;
    down(&sem);
    task_struct* t = test_thread_start(0, sleeper, nullptr);
    KT_EXPECT(t != nullptr);
    KT_EXPECT(test_run_until([&] { return t->state == TASK_UNINTERRUPTIBLE; }));
    KT_EXPECT(sem.count < 0);
    KT_EXPECT_EQ(got_it, 0);
    up(&sem);
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(got_it, 1);
    KT_EXPECT_EQ(count_when_got, 0);
    up(&sem);
    KT_EXPECT_EQ(sem.count, 1);
}

KTEST(cpu_semaphore, signal_ends_interruptible_wait) {
    sema_init(&sem, 0);
    interrupted_result = 1;
    KT_EXPECT(test_thread_start(0, signalled, nullptr) != nullptr);
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(interrupted_result, -4);
    KT_EXPECT(count_after_interrupt >= 0);
    KT_EXPECT_EQ(sem.count, 0);
}
