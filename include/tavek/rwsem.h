// Reader/writer sleep locks. The fast paths are one atomic addition each; only contention
// reaches the out-of-line slow paths. The count's low 16 bits are the active holders; each
// waiting task, and a writer holding the lock, lower the whole value by 0x10000.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/list.h>

struct task_struct;

constexpr s32 RWSEM_UNLOCKED_VALUE = 0;
constexpr s32 RWSEM_ACTIVE_BIAS = 1;
constexpr s32 RWSEM_ACTIVE_MASK = 0x0000ffff;
constexpr s32 RWSEM_WAITING_BIAS = -0x10000;
constexpr s32 RWSEM_ACTIVE_READ_BIAS = RWSEM_ACTIVE_BIAS;
constexpr s32 RWSEM_ACTIVE_WRITE_BIAS = RWSEM_WAITING_BIAS + RWSEM_ACTIVE_BIAS;

struct __capability("rw_semaphore") rw_semaphore {
    volatile s32 count;
    u32 wait_lock;  // not used on one processor
    list_link wait_list;
};
static_assert(sizeof(rw_semaphore) == 16);

enum : u32 { RWSEM_WAITING_FOR_READ = 1, RWSEM_WAITING_FOR_WRITE = 2 };

struct rwsem_waiter {
    list_link list;
    task_struct* task;
    volatile u32 flags;
};

#define RWSEM_INITIALIZER(name) {RWSEM_UNLOCKED_VALUE, 0, LIST_HEAD_INIT((name).wait_list)}

inline void init_rwsem(rw_semaphore* sem) {
    sem->count = RWSEM_UNLOCKED_VALUE;
    sem->wait_lock = 0;
    list_init(&sem->wait_list);
}

extern "C" {
rw_semaphore* rwsem_down_read_failed(rw_semaphore* sem);
rw_semaphore* rwsem_down_write_failed(rw_semaphore* sem);
rw_semaphore* rwsem_wake(rw_semaphore* sem);
}

inline s32 rwsem_atomic_update(s32 delta, rw_semaphore* sem) {
    return __atomic_add_fetch(&sem->count, delta, __ATOMIC_SEQ_CST);
}

inline void down_read(rw_semaphore* sem) __acquires_shared(sem) __no_lock_analysis {
    if (rwsem_atomic_update(RWSEM_ACTIVE_READ_BIAS, sem) < 0) rwsem_down_read_failed(sem);
}
inline void up_read(rw_semaphore* sem) __releases_shared(sem) __no_lock_analysis {
    s32 n = rwsem_atomic_update(-RWSEM_ACTIVE_READ_BIAS, sem);
    if (n < -1 && (n & RWSEM_ACTIVE_MASK) == 0) rwsem_wake(sem);
}
inline void down_write(rw_semaphore* sem) __acquires(sem) __no_lock_analysis {
    if (rwsem_atomic_update(RWSEM_ACTIVE_WRITE_BIAS, sem) != RWSEM_ACTIVE_WRITE_BIAS)
        rwsem_down_write_failed(sem);
}
inline void up_write(rw_semaphore* sem) __releases(sem) __no_lock_analysis {
    if (rwsem_atomic_update(-RWSEM_ACTIVE_WRITE_BIAS, sem) < 0) rwsem_wake(sem);
}

// Scoped holds, so no path forgets the release; release() lets go early on a path that must
// not sleep, signal or exit with the lock held.
class __scoped_capability read_guard {
public:
    explicit read_guard(rw_semaphore* sem) __acquires_shared(sem) : sem_(sem) { down_read(sem_); }
    ~read_guard() __releases() __no_lock_analysis {
        if (sem_) up_read(sem_);
    }
    read_guard(const read_guard&) = delete;
    read_guard& operator=(const read_guard&) = delete;

    void release() __releases() __no_lock_analysis {
        up_read(sem_);
        sem_ = nullptr;
    }

private:
    rw_semaphore* sem_;
};
class __scoped_capability write_guard {
public:
    explicit write_guard(rw_semaphore* sem) __acquires(sem) : sem_(sem) { down_write(sem_); }
    ~write_guard() __releases() __no_lock_analysis {
        if (sem_) up_write(sem_);
    }
    write_guard(const write_guard&) = delete;
    write_guard& operator=(const write_guard&) = delete;

    void release() __releases() __no_lock_analysis {
        up_write(sem_);
        sem_ = nullptr;
    }

private:
    rw_semaphore* sem_;
};
