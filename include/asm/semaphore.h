// Sleeping locks. The fast paths are expanded in the callers; only contention reaches the
// out-of-line slow paths, which sleep on the semaphore's own wait queue.
#pragma once
#include <tavek/compiler.h>
#include <tavek/wait.h>

struct __capability("semaphore") semaphore {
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
inline void down(semaphore* sem) __acquires(sem) __no_lock_analysis {
    if (__atomic_sub_fetch(&sem->count, 1, __ATOMIC_ACQUIRE) < 0) __down(sem);
}
// 0 when taken; -EINTR when a signal ended the wait.
inline int down_interruptible(semaphore* sem) __try_acquires(0, sem) __no_lock_analysis {
    if (__atomic_sub_fetch(&sem->count, 1, __ATOMIC_ACQUIRE) < 0) return __down_interruptible(sem);
    return 0;
}
// Takes the semaphore only when it is free; true when taken.
inline bool down_trylock(semaphore* sem) __try_acquires(true, sem) __no_lock_analysis {
    int count = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    while (count > 0)
        if (__atomic_compare_exchange_n(&sem->count, &count, count - 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    return false;
}
inline void up(semaphore* sem) __releases(sem) __no_lock_analysis {
    if (__atomic_add_fetch(&sem->count, 1, __ATOMIC_RELEASE) <= 0) __up(sem);
}

// Marks a guard that takes over a semaphore its caller already holds.
struct adopt_held_t {
    explicit adopt_held_t() = default;
};
inline constexpr adopt_held_t adopt_held{};

// The one scoped hold of a semaphore: taken by the constructor (or adopted, already held),
// released by the destructor, or earlier by release() on a path that must let it go before
// it sleeps, signals or hands off. A path that must let it go for a while in the middle (a
// call that may sleep long or take it itself) opens a semaphore_guard::released scope; the
// semaphore is taken again at that scope's end. A copy would release twice, so there is none.
class __scoped_capability semaphore_guard {
public:
    explicit semaphore_guard(semaphore* sem) __acquires(sem) : sem_(sem) { down(sem_); }
    semaphore_guard(semaphore* sem, adopt_held_t) __requires(sem) : sem_(sem) {}
    ~semaphore_guard() __releases() __no_lock_analysis {
        if (held_) up(sem_);
    }
    semaphore_guard(const semaphore_guard&) = delete;
    semaphore_guard& operator=(const semaphore_guard&) = delete;

    void release() __releases() __no_lock_analysis {
        up(sem_);
        held_ = false;
    }
    void take_again() __acquires() __no_lock_analysis {
        down(sem_);
        held_ = true;
    }

    class released {
    public:
        explicit released(semaphore_guard& g) : guard_(g) { guard_.release(); }
        ~released() { guard_.take_again(); }
        released(const released&) = delete;
        released& operator=(const released&) = delete;

    private:
        semaphore_guard& guard_;
    };

private:
    semaphore* sem_;
    bool held_ = true;
};

// Up to three semaphores of one kind held for one scope, for the paths that need more than one
// (rename's directories): taken in falling order of address, a semaphore named twice taken
// once, released in reverse. Every such path takes them in this one order, so two cannot
// deadlock. Null entries are skipped.
class ordered_semaphores_guard {
public:
    explicit ordered_semaphores_guard(semaphore* a, semaphore* b = nullptr,
                                      semaphore* c = nullptr) __no_lock_analysis {
        semaphore* named[3] = {a, b, c};
        for (semaphore* s : named) {
            if (!s) continue;
            bool seen = false;
            for (int n = 0; n < count_; ++n) seen |= held_[n] == s;
            if (!seen) held_[count_++] = s;
        }
        for (int x = 0; x < count_; ++x)
            for (int y = x + 1; y < count_; ++y)
                if (held_[y] > held_[x]) {
                    semaphore* t = held_[x];
                    held_[x] = held_[y];
                    held_[y] = t;
                }
        for (int n = 0; n < count_; ++n) down(held_[n]);
    }
    ~ordered_semaphores_guard() __no_lock_analysis {
        for (int n = count_ - 1; n >= 0; --n) up(held_[n]);
    }
    ordered_semaphores_guard(const ordered_semaphores_guard&) = delete;
    ordered_semaphores_guard& operator=(const ordered_semaphores_guard&) = delete;

private:
    semaphore* held_[3] = {};
    int count_ = 0;
};
