// Semaphore slow paths. The count never counts sleepers: a negative count is clamped to 0
// before each change, and every sleeper that leaves wakes the next so room is not lost.
#include <asm/semaphore.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/wait.h>

// One reservation loop: count = max(old, 0) + delta; returns old.
static int count_update(semaphore* sem, int delta) {
    int old, val;
    do {
        old = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
        val = (old < 0 ? 0 : old) + delta;
    } while (!__atomic_compare_exchange_n(&sem->count, &old, val, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return old;
}

asmlinkage void __up(semaphore* sem) {
    count_update(sem, 1);
    __wake_up(&sem->wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
}

static int down_common(semaphore* sem, long state) {
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    current->state = state;
    add_wait_queue_exclusive(&sem->wait, &wait);
    int result = 0;
    for (;;) {
        if (count_update(sem, -1) > 0) break;
        if (state == TASK_INTERRUPTIBLE && current->signal_pending) {
            count_update(sem, 0);
            result = -EINTR;
            break;
        }
        schedule();
        current->state = state;
    }
    remove_wait_queue(&sem->wait, &wait);
    current->state = TASK_RUNNING;
    __wake_up(&sem->wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
    return result;
}

asmlinkage void __down(semaphore* sem) { down_common(sem, TASK_UNINTERRUPTIBLE); }
asmlinkage int __down_interruptible(semaphore* sem) {
    return down_common(sem, TASK_INTERRUPTIBLE);
}
