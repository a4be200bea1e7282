// Slow paths of the reader/writer semaphore: queueing in arrival order and the hand-over of
// the lock to the waiters at the head of the queue.
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/export.h>

namespace {

// Grants the lock to the head of the queue: a writer alone, or the run of readers before
// the first writer. The caller has made the active increment for the first grant.
rw_semaphore* wake_waiters(rw_semaphore* sem) {
    auto* first = container_of(sem->wait_list.next, rwsem_waiter, list);
    if (first->flags & RWSEM_WAITING_FOR_WRITE) {
        list_del_null(&first->list);
        task_struct* t = first->task;
        __atomic_store_n(&first->flags, 0, __ATOMIC_RELEASE);
        wake_up_process(t);
        return sem;
    }

    s32 readers = 0;
    for (list_link* l = sem->wait_list.next; l != &sem->wait_list; l = l->next) {
        if (container_of(l, rwsem_waiter, list)->flags & RWSEM_WAITING_FOR_WRITE) break;
        ++readers;
    }
    rwsem_atomic_update(readers * (RWSEM_ACTIVE_BIAS - RWSEM_WAITING_BIAS) - RWSEM_ACTIVE_BIAS, sem);
    while (readers--) {
        auto* w = container_of(sem->wait_list.next, rwsem_waiter, list);
        list_del_null(&w->list);
        task_struct* t = w->task;
        __atomic_store_n(&w->flags, 0, __ATOMIC_RELEASE);
        wake_up_process(t);
    }
    return sem;
}

rw_semaphore* try_wake(rw_semaphore* sem) {
    for (;;) {
        s32 old = __atomic_fetch_add(&sem->count, RWSEM_ACTIVE_BIAS, __ATOMIC_SEQ_CST);
        if ((old & RWSEM_ACTIVE_MASK) == 0) return wake_waiters(sem);
        // Someone is still active: they wake the queue when they release.
        if (rwsem_atomic_update(-RWSEM_ACTIVE_BIAS, sem) != 0) return sem;
    }
}

rw_semaphore* wait_for_grant(rw_semaphore* sem, u32 kind, s32 adjustment) {
    task_struct* tsk = current;
    rwsem_waiter waiter;
    tsk->state = TASK_UNINTERRUPTIBLE;
    waiter.task = tsk;
    waiter.flags = kind;
    list_add_tail(&waiter.list, &sem->wait_list);

    s32 count = rwsem_atomic_update(adjustment, sem);
    if ((count & RWSEM_ACTIVE_MASK) == 0) try_wake(sem);

    while (__atomic_load_n(&waiter.flags, __ATOMIC_ACQUIRE)) {
        schedule();
        tsk->state = TASK_UNINTERRUPTIBLE;
    }
    tsk->state = TASK_RUNNING;
    return sem;
}

}  // namespace

extern "C" rw_semaphore* rwsem_down_read_failed(rw_semaphore* sem) {
    return wait_for_grant(sem, RWSEM_WAITING_FOR_READ, RWSEM_WAITING_BIAS - RWSEM_ACTIVE_BIAS);
}

extern "C" rw_semaphore* rwsem_down_write_failed(rw_semaphore* sem) {
    return wait_for_grant(sem, RWSEM_WAITING_FOR_WRITE, -RWSEM_ACTIVE_BIAS);
}

extern "C" rw_semaphore* rwsem_wake(rw_semaphore* sem) {
    if (list_empty(&sem->wait_list)) return sem;
    return try_wake(sem);
}

EXPORT_SYMBOL(rwsem_down_read_failed);
EXPORT_SYMBOL(rwsem_down_write_failed);
EXPORT_SYMBOL(rwsem_wake);
