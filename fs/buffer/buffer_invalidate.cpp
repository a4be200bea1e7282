// Forgetting a device's cached buffers and pages.
#include "buffer_internal.h"
#include <tavek/block_dev.h>
#include <tavek/inode.h>
#include <tavek/pagemap.h>
#include <tavek/kernel.h>
#include <tavek/export.h>

// Walks the three LRU lists for hashed buffers of one device, waits for those that are locked, and
// takes idle ones off their inode's list. The buffers themselves stay hashed and listed here; the
// pages are left to invalidate_inode_pages at the end. Dirty buffers keep their inode link unless
// destroy_dirty is set, and referenced ones keep it regardless.
extern "C" void invalidate_bdev(bdev* b, int destroy_dirty) {
    dev_t dev = dev_t(b->bd_dev);
restart:
    for (int list = 0; list < NR_LRU_LISTS; ++list) {
        buffer_head* head = buffer_lru[list];
        if (!head) continue;
        buffer_head* bh = head;
        int left = buffer_lru_count[list];
        // The list is a ring with no null end, so the count taken at the start ends the walk.
        while (left-- > 0) {
            buffer_head* next = bh->b_lru_next;
            if (bh->b_dev == dev && bh->b_hash_pprev) {
                if (buffer_locked(bh)) {
                    get_bh(bh);
                    wait_on_buffer(bh);
                    put_bh(bh);
                    // Waiting may sleep while buffers move between lists, so next and left can no
                    // longer be relied on.
                    goto restart;
                }
                BUG_ON(!buffer_mapped(bh));
                if (buffer_dirty(bh)) printk("invalidate: dirty buffer\n");
                if (__atomic_load_n(&bh->b_count, __ATOMIC_SEQ_CST))
                    printk("invalidate: busy buffer\n");
                else if (destroy_dirty || !buffer_dirty(bh))
                    buffer_inode_unqueue(bh);
            }
            bh = next;
        }
    }
    invalidate_inode_pages(b->bd_inode);
}

extern "C" void __invalidate_buffers(dev_t dev, int destroy_dirty) {
    bdev* b = bdget(dev);
    if (!b) return;
    invalidate_bdev(b, destroy_dirty);
    bdput(b);
}

EXPORT_SYMBOL(invalidate_bdev);
EXPORT_SYMBOL(__invalidate_buffers);
