// Sleeping locks. The fast paths are expanded in the callers; only contention reaches the
// out-of-line slow paths, which sleep on the semaphore's own wait queue.
#pragma once
#include <tavek/compiler.h>
#include <tavek/wait.h>

struct semaphore {
    volatile int count;  // > 0 free; <= 0 taken, negative: sleepers may wait
    wait_queue_head wait;
};

#define SEMAPHORE_INIT(name, n) {n, WAIT_QUEUE_HEAD_INIT((name).wait)}

extern "C" {
void __down(semaphore* sem);
int __down_interruptible(semaphore* sem);
void __up(semaphore* sem);
}

inline void sema_init(semaphore* sem, int n) {
    sem->count = n;
    init_waitqueue_head(&sem->wait);
}
inline void down(semaphore* sem) {
    if (__atomic_sub_fetch(&sem->count, 1, __ATOMIC_ACQUIRE) < 0) __down(sem);
}
inline int down_interruptible(semaphore* sem) {
    if (__atomic_sub_fetch(&sem->count, 1, __ATOMIC_ACQUIRE) < 0) return __down_interruptible(sem);
    return 0;
}
// Takes the semaphore only when it is free; true when taken.
inline bool down_trylock(semaphore* sem) {
    int count = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    while (count > 0)
        if (__atomic_compare_exchange_n(&sem->count, &count, count - 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    return false;
}
inline void up(semaphore* sem) {
    if (__atomic_add_fetch(&sem->count, 1, __ATOMIC_RELEASE) <= 0) __up(sem);
}
