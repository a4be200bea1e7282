// The buffer lock: unlocking wakes the waiters, and waiting first starts plugged requests.
#include "buffer_internal.h"
#include <tavek/sched.h>
#include <tavek/interrupt.h>
#include <tavek/export.h>

// A buffer's lock is a state bit plus a wait queue, with completion as one of its unlockers.
// Waiters hold a reference and start queued disk requests before they sleep, since the I/O they
// wait for may still be sitting there.
extern "C" void unlock_buffer(buffer_head* bh) {
    buffer_clear(bh, BH_WAIT_IO);
    buffer_clear(bh, BH_LAUNDER);
    // Cleared last: once the lock is free, a new holder may set the other two flags for itself.
    buffer_clear(bh, BH_LOCKED);
    if (waitqueue_active(&bh->b_wait)) wake_up(&bh->b_wait);
}

extern "C" void __wait_on_buffer(buffer_head* bh) {
    get_bh(bh);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&bh->b_wait, &wait);
    for (;;) {
        // Set before the test, so a wakeup arriving between the test and schedule() is not lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!buffer_locked(bh)) break;
        run_task_queue(&tq_disk);
        if (!buffer_locked(bh)) break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&bh->b_wait, &wait);
    put_bh(bh);
}

extern "C" void end_buffer_io_done(buffer_head* bh, int uptodate) {
    mark_buffer_uptodate(bh, uptodate);
    unlock_buffer(bh);
    // Dropped last, as the reference keeps reclaim from freeing the head while it is being
    // unlocked.
    put_bh(bh);
}

EXPORT_SYMBOL(unlock_buffer);
EXPORT_SYMBOL(__wait_on_buffer);
EXPORT_SYMBOL(end_buffer_io_done);
