// Giving a page's buffers back so that reclaim can free the page, writing out what holds
// them first when the caller may do I/O.
#include "buffer_internal.h"
#include <tavek/blkdev.h>
#include <tavek/address_space.h>
#include <tavek/writeback.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/pagemap.h>
#include <tavek/export.h>

namespace {

// A page's buffers can be freed only when none of them is referenced, dirty or locked. If one is,
// try_to_free_buffers may make a single pass that notes, writes or waits for the busy ones, and
// then checks once more. On success the heads leave their lists, go back to the reserve or the
// slab, and the page loses the reference its ring held.
bool page_buffers_busy(buffer_head* head) {
    buffer_head* bh = head;
    do {
        if (__atomic_load_n(&bh->b_count, __ATOMIC_SEQ_CST) ||
            buffer_test(bh, BH_DIRTY | BH_LOCKED))
            return true;
        bh = bh->b_page_next;
    } while (bh != head);
    return false;
}

// False once any write was started or a busy buffer was only noted: then a second try is
// not worth it.
bool write_page_buffers_for_reclaim(buffer_head* head) {
    bool try_again = true;
    buffer_head* bh = head;
    do {
        buffer_head* next = bh->b_page_next;
        if (buffer_test(bh, BH_DIRTY | BH_LOCKED)) {
            // The first pass to meet a busy buffer just sets BH_WAIT_IO; a later one that finds
            // the flag still set writes or waits. unlock_buffer clears it, so finished I/O starts
            // the count afresh.
            if (!buffer_test_set(bh, BH_WAIT_IO)) {
                try_again = false;
            } else if (buffer_locked(bh)) {
                // Only a locked buffer marked BH_LAUNDER is waited for; another lock holder makes
                // the pass give up.
                if (buffer_test(bh, BH_LAUNDER)) wait_on_buffer(bh);
                else try_again = false;
            } else if (!buffer_test_set(bh, BH_LOCKED)) {
                if (buffer_test_clear(bh, BH_DIRTY)) {
                    refile_buffer(bh);
                    get_bh(bh);
                    bh->b_end_io = end_buffer_io_done;
                    submit_bh(WRITE, bh);
                    try_again = false;
                } else {
                    unlock_buffer(bh);
                }
            }
        }
        bh = next;
    } while (bh != head);
    return try_again;
}

}  // namespace

// Each step does nothing for a buffer that is not on that list, so unhashed buffers of file pages
// may come here too.
extern "C" void buffer_unhash(buffer_head* bh) {
    buffer_inode_unqueue(bh);
    buffer_hash_remove(bh);
    buffer_lru_remove(bh);
}

extern "C" int try_to_free_buffers(page* p, u32 gfp_mask) {
    buffer_head* head = p->buffers;
    for (bool retried = false;; retried = true) {
        if (!page_buffers_busy(head)) {
            if (head->b_hash_pprev) --buffer_mem_pages;
            buffer_head* bh = head;
            do {
                buffer_head* next = bh->b_page_next;
                // put_unused_buffer_head stamps this device on heads it keeps, so meeting it here
                // means the head was already given back.
                BUG_ON(bh->b_dev == BH_RESERVE_DEV);
                // Must precede put_unused_buffer_head, which reuses b_lru_next to link the reserve
                // and would corrupt an LRU list still holding the head.
                buffer_unhash(bh);
                put_unused_buffer_head(bh);
                bh = next;
            } while (bh != head);
            wake_up(&buffer_head_wait);
            p->buffers = nullptr;
            __free_page(p);
            return 1;
        }
        // Callers that may not do I/O stop here, as does the second round.
        if (retried || !(gfp_mask & gfp_io) || (current->flags & PF_NOIO)) break;
        if (!write_page_buffers_for_reclaim(head)) break;
        gfp_mask = 0;
    }
    if (buffer_balance_state() != -1) wake_buffer_flusher();
    return 0;
}

// A releasepage hook that returns 0 vetoes the release, and the buffers are left alone.
extern "C" int release_page_buffers(page* p, u32 gfp_mask) {
    address_space* mapping = p->mapping;
    if (mapping && mapping->a_ops && mapping->a_ops->releasepage &&
        !mapping->a_ops->releasepage(p, int(gfp_mask)))
        return 0;
    return try_to_free_buffers(p, gfp_mask);
}

extern "C" void print_buffer_usage() {
    // Pages count as 4 kB, so 25 pages print as 100kB.
    printk("Buffer memory:   %6ldkB\n", long(buffer_mem_pages * 4));
    printk("Cache memory:   %6ldkB\n", long((page_cache_pages - buffer_mem_pages) * 4));
}

EXPORT_SYMBOL(try_to_free_buffers);
