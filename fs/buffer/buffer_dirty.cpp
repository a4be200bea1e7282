// Dirty buffers: marking, the balance rule that wakes the flusher or makes the writer help,
// and the batch write that every flusher uses.
#include "buffer_internal.h"
#include <tavek/blkdev.h>
#include <tavek/writeback.h>
#include <tavek/timer.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Marking a buffer dirty stamps its flush time and moves it to the dirty list, whose size the
// limits in bdflush_params are then checked against. Past the first limit the flusher is woken,
// and past the second the marking task also runs write_dirty_batch. That walk locks and collects
// buffers first and submits them only once it has ended, so submission cannot disturb the list
// being followed.
constexpr int WRITE_BATCH = 32;

void write_collected(buffer_head** batch, int count) {
    for (int i = 0; i < count; ++i) {
        batch[i]->b_end_io = end_buffer_io_done;
        submit_bh(WRITE, batch[i]);
    }
}

}  // namespace

// Both sides are scaled by 100 to avoid a division: with 1000 usable pages and a limit of 30, 300
// dirty pages give 30000 >= 30000 and -1, while 301 pages pass the limit. A PF_NOIO task gets at
// most 0, so it wakes the flusher but does not write.
extern "C" int buffer_balance_state() {
    unsigned long dirty = buffer_lru_bytes[LRU_DIRTY] / 4096 * 100;
    unsigned long total = usable_buffer_pages();
    if (total * unsigned(bdflush_params[BDF_DIRTY_PERCENT]) >= dirty) return -1;
    if (total * unsigned(bdflush_params[BDF_DIRTY_SYNC_PERCENT]) >= dirty ||
        (current->flags & PF_NOIO))
        return 0;
    return 1;
}

extern "C" int dirty_below_stop() {
    unsigned long dirty = buffer_lru_bytes[LRU_DIRTY] / 4096 * 100;
    return usable_buffer_pages() * unsigned(bdflush_params[BDF_DIRTY_STOP_PERCENT]) >= dirty;
}

extern "C" void set_buffer_flushtime(buffer_head* bh) { bh->b_flush_time = u32(jiffies) + buffer_age(); }

extern "C" void __mark_buffer_dirty(buffer_head* bh) {
    if (buffer_test_set(bh, BH_DIRTY)) return;
    set_buffer_flushtime(bh);
    refile_buffer(bh);
}

extern "C" void mark_buffer_dirty(buffer_head* bh) {
    if (buffer_test_set(bh, BH_DIRTY)) return;
    set_buffer_flushtime(bh);
    refile_buffer(bh);
    balance_dirty_buffers();
}

// A dev of 0 matches every device. -EAGAIN means a full batch went out and more may remain; 0
// means the walk ended.
extern "C" int write_dirty_batch(dev_t dev) {
    buffer_head* batch[WRITE_BATCH];
    int collected = 0;
    int left = buffer_lru_count[LRU_DIRTY];
    buffer_head* bh = buffer_lru[LRU_DIRTY];
    while (left-- > 0 && bh) {
        buffer_head* next = bh->b_lru_next;
        if ((dev && bh->b_dev != dev) || buffer_test_set(bh, BH_LOCKED)) {
            bh = next;
            continue;
        }
        // Dirty is cleared while the lock is held, so refile_buffer picks the locked list;
        // end_buffer_io_done drops the reference taken here.
        if (buffer_test_clear(bh, BH_DIRTY)) {
            refile_buffer(bh);
            get_bh(bh);
            batch[collected++] = bh;
            if (collected == WRITE_BATCH) {
                write_collected(batch, collected);
                return -EAGAIN;
            }
        } else {
            // Unlocked first, or refile_buffer would file this clean buffer as locked.
            unlock_buffer(bh);
            refile_buffer(bh);
        }
        if (next == bh) break;  // it was the last one and has left the list
        bh = next;
    }
    write_collected(batch, collected);
    return 0;
}

extern "C" void balance_dirty_buffers() {
    int state = buffer_balance_state();
    if (state < 0) return;
    wake_buffer_flusher();
    if (state > 0) write_dirty_batch(0);
}

EXPORT_SYMBOL(__mark_buffer_dirty);
EXPORT_SYMBOL(mark_buffer_dirty);
EXPORT_SYMBOL(set_buffer_flushtime);
