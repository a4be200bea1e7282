// The two write-back threads: bdflush writes batches while too much is dirty, kupdated
// writes what has waited too long; and the nine parameters that steer them.
#include "buffer_internal.h"
#include <tavek/writeback.h>
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/timer.h>
#include <tavek/interrupt.h>
#include <tavek/capability.h>
#include <tavek/exit.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/export.h>
#include <tavek/string.h>
#include <asm/uaccess.h>
#include <asm/system.h>

// Two kernel threads push dirty buffers to disk, steered by one table of integers that sys_bdflush
// reads and changes in place. bdflush writes batch after batch, then sleeps on a queue until
// wake_buffer_flusher is called. kupdated runs on a timer and writes the buffers whose flush time
// has come. Both read their parameters afresh in each round, so a change needs no restart.
int bdflush_params[BDF_COUNT] = {30, 500, 0, 0, 500, 3000, 60, 20, 0};
// Inclusive bounds, index for index with bdflush_params; the last slot has 0 in both tables, so it
// accepts nothing but 0.
int bdflush_min[BDF_COUNT] = {0, 1, 0, 0, 0, 100, 0, 0, 0};
int bdflush_max[BDF_COUNT] = {100, 50000, 20000, 20000, 1000000, 1000000, 100, 100, 0};

namespace {

wait_queue_head bdflush_wait_queue = WAIT_QUEUE_HEAD_INIT(bdflush_wait_queue);
completion bdflush_started = COMPLETION_INIT(bdflush_started);

void sleep_for_flusher() {
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&bdflush_wait_queue, &wait);
    // The thread is already on the queue here, so a wake-up that comes before schedule() makes it
    // runnable again instead of being lost.
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    remove_wait_queue(&bdflush_wait_queue, &wait);
}

void write_old_buffers() {
    // Inodes and super blocks go first, so that buffers they dirty are already there when the loop
    // below looks.
    sync_unlocked_inodes();
    sync_super_blocks(0, 0);
    while (buffer_head* bh = buffer_lru[LRU_DIRTY]) {
        // The signed difference survives the wrap of a 32-bit tick counter: at tick 5 a flush time
        // of 0xfffffffe gives 7 and is due, while one of 10 gives -5 and ends the loop. Stopping
        // there relies on the list being ordered by flush time.
        if (long(u32(jiffies) - bh->b_flush_time) < 0) break;
        if (!write_dirty_batch(0)) break;
    }
}

int bdflush(void*) {
    task_struct* self = current;
    self->session = self->process_group = 1;
    strcpy(self->command_name, "bdflush");
    {
        irq_save_guard masked;
        flush_signals(self);
        self->blocked.sig[0] = self->blocked.sig[1] = ~0ul;
        // The pending flag is derived from the mask, so it must be recomputed after the mask
        // changes.
        recalc_sigpending(self);
    }
    complete(&bdflush_started);
    for (;;) {
        int n = bdflush_params[BDF_FLUSH_BATCH];
        if (emergency_sync_request) emergency_sync_or_remount();
        bool drained = false;
        while (n > 0) {
            int more = write_dirty_batch(0);
            // Each batch counts as 32 buffers, so the default of 500 allows 16 batches before the
            // emergency request is looked at again.
            n -= 32;
            if (!more) {
                drained = true;
                break;
            }
        }
        if (drained || dirty_below_stop()) sleep_for_flusher();
    }
}

int kupdated(void*) {
    task_struct* self = current;
    self->session = self->process_group = 1;
    strcpy(self->command_name, "kupdated");
    {
        irq_save_guard masked;
        // SIGSTOP and SIGCONT stay open so that the thread can be paused and resumed from outside.
        self->blocked.sig[0] = ~(sigmask_bit(SIGCONT) | sigmask_bit(SIGSTOP));
        self->blocked.sig[1] = ~0ul;
        recalc_sigpending(self);
    }
    complete(&bdflush_started);
    for (;;) {
        int interval = bdflush_params[BDF_UPDATE_INTERVAL];
        if (interval) {
            set_current_state(TASK_INTERRUPTIBLE);
            schedule_timeout(interval);
        } else {
            // An interval of 0 parks the thread; once continued it does one round of writing and
            // then reads the interval again.
            set_current_state(TASK_STOPPED);
            schedule();
        }
        // The thread acts on SIGSTOP itself: it clears the pending bit, stops, and when resumed
        // checks for another stop. Any other pending signal just ends the loop.
        while (self->signal_pending) {
            if (!(self->pending.signal.sig[0] & sigmask_bit(SIGSTOP))) break;
            {
                irq_save_guard masked;
                self->pending.signal.sig[0] &= ~sigmask_bit(SIGSTOP);
                recalc_sigpending(self);
            }
            set_current_state(TASK_STOPPED);
            schedule();
        }
        write_old_buffers();
        run_task_queue(&tq_disk);
    }
}

}  // namespace

extern "C" void wake_buffer_flusher() { wake_up_interruptible(&bdflush_wait_queue); }

extern "C" int __init bdflush_boot_init() {
    constexpr unsigned long THREAD_FLAGS = 0x10e00;
    kernel_thread(bdflush, nullptr, THREAD_FLAGS);
    wait_for_completion(&bdflush_started);
    // The completion is reused, so it is reset after bdflush has reported and before kupdated
    // starts; otherwise the second wait could be satisfied by stale state.
    init_completion(&bdflush_started);
    kernel_thread(kupdated, nullptr, THREAD_FLAGS);
    wait_for_completion(&bdflush_started);
    return 0;
}

extern "C" long sys_bdflush(int func, long data) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (func == 1) task_exit(0);
    if (func <= 0) return 0;
    if (func > 19) return -EINVAL;
    // Even numbers read and odd ones write, two per parameter: 6 reads and 7 writes index 2, and
    // 19 writes index 8, the last.
    int i = (func - 2) / 2;
    if (!(func & 1))
        return user_write_value(bdflush_params[i], reinterpret_cast<int*>(data)) ? -EFAULT : 0;
    if (data < bdflush_min[i] || data > bdflush_max[i]) return -EINVAL;
    bdflush_params[i] = int(data);
    return 0;
}

EXPORT_SYMBOL(wake_buffer_flusher);
EXPORT_SYMBOL(bdflush_params);
