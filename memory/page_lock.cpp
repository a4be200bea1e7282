// The page lock: bit 0 of the flags, with sleepers on one of the zone's hashed wait queues.
// Before each sleep the mapping is asked to push the I/O the sleeper waits for.
#include <tavek/pagemap.h>
#include <tavek/export.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/wait.h>

namespace {

wait_queue_head* page_waitqueue(page* p) {
    zone* z = page_zone(p);
    u32 hash = u32(uintptr_t(p)) * 0x9e370001u;
    // A one-queue table has the shift 32, which the processor would not honour.
    if (z->wait_table_shift >= 32) return &z->wait_table[0];
    return &z->wait_table[hash >> z->wait_table_shift];
}

bool test_and_set_locked(page* p) {
    return __atomic_fetch_or(&p->flags, 1u << pg_locked, __ATOMIC_SEQ_CST) & (1u << pg_locked);
}

void sync_page(page* p) {
    address_space* mapping = p->mapping;
    if (mapping && mapping->a_ops && mapping->a_ops->sync_page) mapping->a_ops->sync_page(p);
}

}  // namespace

void lock_page_wait(page* p) {
    wait_queue_head* q = page_waitqueue(p);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue_exclusive(q, &wait);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (page_test(p, pg_locked)) {
            sync_page(p);
            schedule();
        }
        if (!test_and_set_locked(p)) break;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(q, &wait);
}

void lock_page(page* p) {
    if (test_and_set_locked(p)) lock_page_wait(p);
}

void unlock_page(page* p) {
    wait_queue_head* q = page_waitqueue(p);
    __atomic_fetch_and(&p->flags, ~(1u << pg_launder), __ATOMIC_SEQ_CST);
    u32 old = __atomic_fetch_and(&p->flags, ~(1u << pg_locked), __ATOMIC_SEQ_CST);
    if (!(old & (1u << pg_locked))) BUG();
    // Every waiter wakes: exclusive lockers race for the bit, plain waiters just return.
    if (waitqueue_active(q)) __wake_up(q, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0);
}

void ___wait_on_page(page* p) {
    wait_queue_head* q = page_waitqueue(p);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(q, &wait);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!page_test(p, pg_locked)) break;
        sync_page(p);
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(q, &wait);
}

EXPORT_SYMBOL(lock_page);
EXPORT_SYMBOL(unlock_page);
EXPORT_SYMBOL(___wait_on_page);
