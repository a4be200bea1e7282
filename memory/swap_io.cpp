// Page I/O to and from swap: a slot of a swap device is one 4096-byte block; a slot of a swap
// file is as many of the file's blocks as a page holds, found through the file system's map.
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/page_io.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/super.h>
#include <tavek/swap.h>

namespace {

constexpr int max_blocks_per_page = PAGE_SIZE / 512;

void report(const char* why, swap_entry entry) {
    printk("<3>rw_swap_page: %s%08lx\n", why, (unsigned long)entry);
}

}  // namespace

extern "C" {

int swap_handle_info(swap_entry entry, u32* slot, dev_t* device, inode** file_inode) {
    u32 n = swap_entry_area(entry);
    *slot = swap_entry_slot(entry);
    *device = 0;
    *file_inode = nullptr;
    if (n >= u32(swap_area_count)) {
        report("Bad swap file entry ", entry);
        return 0;
    }
    swap_area* a = &swap_areas[n];
    // Slot 0, the header, is read before the area has a map.
    if (*slot >= a->nr_slots && *slot != 0) {
        report("Bad swap offset entry ", entry);
        return 0;
    }
    if (a->slot_counts && !a->slot_counts[*slot]) {
        report("Unused swap offset entry ", entry);
        return 0;
    }
    if (!(a->flags & SWAP_AREA_USED)) {
        report("Unused swap file entry ", entry);
        return 0;
    }
    if (a->device) {
        *device = a->device;
        return 1;
    }
    if (a->file && a->file->d_inode) {
        *file_inode = a->file->d_inode;
        return 1;
    }
    printk("<3>rw_swap_page: no swap file or device\n");
    return 0;
}

int swap_page_io(int rw, swap_entry entry, page* p) {
    if (rw == READ) {
        page_clear(p, pg_uptodate);
        ++kstat.swaps_in;
    } else {
        ++kstat.swaps_out;
    }
    u32 slot;
    dev_t device;
    inode* file_inode;
    if (!swap_handle_info(entry, &slot, &device, &file_inode)) return 0;
    u32 blocks[max_blocks_per_page];
    int block_size = PAGE_SIZE;
    if (device) {
        blocks[0] = slot;
    } else {
        block_size = int(file_inode->i_sb->sb_blocksize);
        if (block_size < 512 || block_size > int(PAGE_SIZE)) {
            printk("rw_swap_page: bad swap file\n");
            return 0;
        }
        int per_page = int(PAGE_SIZE) / block_size;
        u32 first = slot * u32(per_page);
        for (int k = 0; k < per_page; ++k) {
            int block = bmap(file_inode, int(first + u32(k)));
            if (block <= 0) {
                printk("rw_swap_page: bad swap file\n");
                return 0;
            }
            blocks[k] = u32(block);
        }
        device = file_inode->i_dev;
    }
    brw_page(rw, p, device, blocks, block_size);
    return 1;
}

void rw_swap_page(int rw, page* p) {
    if (!page_test(p, pg_locked)) BUG();
    if (p->mapping != &swap_cache_space) BUG();
    if (swap_page_io(rw, p->index, p)) return;
    // Its copy never reached the slot: it stays dirty, or reclaim would drop the only copy.
    if (rw == WRITE) set_page_dirty(p);
    unlock_page(p);
}

int rw_swap_page_direct(int rw, swap_entry entry, void* buffer) {
    page* p = virt_to_page(buffer);
    if (!page_test(p, pg_locked)) BUG();
    if (p->mapping) BUG();
    // Waiting on the page runs the swap cache's sync_page, which starts queued requests.
    p->mapping = &swap_cache_space;
    int started = swap_page_io(rw, entry, p);
    if (started) lock_page(p);
    if (p->buffers && !try_to_free_buffers(p, 0)) BUG();
    p->mapping = nullptr;
    unlock_page(p);
    return started && !page_test(p, pg_error);
}

}  // extern "C"
