// Buffers over file pages: the ring of one page, the completion that unlocks the page when
// its last buffer finishes, and forgetting a stale cached copy of a newly allocated block.
#include "buffer_internal.h"
#include <tavek/blkdev.h>
#include <tavek/page_io.h>
#include <tavek/pagemap.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <asm/system.h>
#include <asm/cache.h>
#include <tavek/export.h>

// Lays a ring of unmapped buffers over a page and finishes page I/O when the last buffer of that
// ring completes. Buffers are marked with set_buffer_async_io before they are submitted, and
// end_buffer_io_page uses that mark to tell whether the page still has I/O pending. The ring holds
// one page reference, which try_to_free_buffers drops.
extern "C" void create_empty_buffers(page* p, dev_t dev, unsigned long block_size) {
    BUG_ON(p->buffers);
    // Asking with async set makes the allocation retry until it succeeds, so head needs no null
    // check.
    buffer_head* head = alloc_page_buffers(p, block_size, 1);
    buffer_head* bh = head;
    buffer_head* tail = nullptr;
    do {
        bh->b_dev = dev;
        bh->b_block = 0;
        bh->b_end_io = nullptr;
        tail = bh;
        bh = bh->b_page_next;
    } while (bh);
    tail->b_page_next = head;
    p->buffers = head;
    __atomic_add_fetch(&p->use_count, 1, __ATOMIC_SEQ_CST);
}

extern "C" void end_buffer_io_page(buffer_head* bh, int uptodate) {
    mark_buffer_uptodate(bh, uptodate);
    page* p = bh->b_page;
    if (!uptodate) page_set(p, pg_error);
    bool all_uptodate = true;
    {
        // With interrupts masked, unlocking this buffer and scanning the others is one step;
        // otherwise two completions could both find nothing pending and both unlock the page.
        irq_save_guard masked;
        buffer_clear(bh, BH_ASYNC);
        unlock_buffer(bh);
        for (buffer_head* other = bh->b_page_next; other != bh; other = other->b_page_next) {
            if (buffer_locked(other)) {
                if (buffer_test(other, BH_ASYNC)) return;
            } else if (!buffer_uptodate(other)) {
                all_uptodate = false;
            }
        }
        if (!buffer_uptodate(bh)) all_uptodate = false;
    }
    if (all_uptodate && !page_test(p, pg_error)) page_set(p, pg_uptodate);
    unlock_page(p);
}

// Mark all buffers of the page's I/O before submitting the first, or an early completion would
// miss the rest and unlock the page.
extern "C" void set_buffer_async_io(buffer_head* bh) {
    bh->b_end_io = end_buffer_io_page;
    buffer_set(bh, BH_ASYNC);
}

extern "C" void unmap_old_metadata(buffer_head* bh) {
    buffer_head* old = get_hash_table(bh->b_dev, bh->b_block, bh->b_size);
    if (!old) return;
    // Dirty is cleared first so that no new write begins; the wait then keeps a write already
    // under way from landing over the block's new contents.
    if (buffer_test_clear(old, BH_DIRTY)) refile_buffer(old);
    wait_on_buffer(old);
    buffer_clear(old, BH_REQ);
    __brelse(old);
}

// Loops because another task may take the lock between the wakeup and the next test.
extern "C" void lock_buffer(buffer_head* bh) {
    while (buffer_test_set(bh, BH_LOCKED)) __wait_on_buffer(bh);
}

EXPORT_SYMBOL(create_empty_buffers);
EXPORT_SYMBOL(set_buffer_async_io);
