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

namespace {

// Two of one kind, the second at the higher address.
semaphore pair[2] = {SEMAPHORE_INIT(pair[0], 1), SEMAPHORE_INIT(pair[1], 1)};

int take_pair_low_first(void*) {
    ordered_semaphores_guard held(&pair[0], &pair[1]);
    got_it = 1;
    return 0;
}

}  // namespace

// A guard lets go once: early by release() or the released scope, else at its end.
KTEST(cpu_semaphore, guard_releases_once) {
    sema_init(&sem, 1);
    {
        semaphore_guard held(&sem);
        KT_EXPECT_EQ(sem.count, 0);
        held.release();
        KT_EXPECT_EQ(sem.count, 1);
    }
    KT_EXPECT_EQ(sem.count, 1);
    {
        semaphore_guard held(&sem);
        {
            semaphore_guard::released waiting(held);
            KT_EXPECT_EQ(sem.count, 1);
        }
        KT_EXPECT_EQ(sem.count, 0);
        held.release();
        held.take_again();
        KT_EXPECT_EQ(sem.count, 0);
    }
    KT_EXPECT_EQ(sem.count, 1);
    KT_EXPECT(down_trylock(&sem));
    {
        semaphore_guard held(&sem, adopt_held);
        KT_EXPECT_EQ(sem.count, 0);
    }
    KT_EXPECT_EQ(sem.count, 1);
}

// One semaphore named twice (a rename within one directory) is taken once; null entries are
// skipped. A count of two shows a second take instead of sleeping on it.
KTEST(cpu_semaphore, ordered_guard_takes_a_repeat_once) {
    sema_init(&sem, 2);
    {
        ordered_semaphores_guard held(&sem, nullptr, &sem);
        KT_EXPECT_EQ(sem.count, 1);
    }
    KT_EXPECT_EQ(sem.count, 2);
    sema_init(&sem, 1);
}

// The higher address is taken first whatever order the names come in: with the lower one
// held elsewhere, the waiter already holds the higher one.
KTEST(cpu_semaphore, ordered_guard_takes_higher_address_first) {
    sema_init(&pair[0], 1);
    sema_init(&pair[1], 1);
    got_it = 0;
    down(&pair[0]);
    task_struct* t = test_thread_start(0, take_pair_low_first, nullptr);
    KT_EXPECT(t != nullptr);
    KT_EXPECT(test_run_until([&] { return t->state == TASK_UNINTERRUPTIBLE; }));
    KT_EXPECT_EQ(pair[1].count, 0);
    KT_EXPECT_EQ(got_it, 0);
    up(&pair[0]);
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(got_it, 1);
    KT_EXPECT_EQ(pair[0].count, 1);
    KT_EXPECT_EQ(pair[1].count, 1);
}
