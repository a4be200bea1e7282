// Submission of buffers to the block road: the end-of-device check, the queue lookup with
// remapping drivers, and the synchronous array form that file systems use.
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/export.h>

namespace {

void refuse_dirty(buffer_head* bh) {
    if (buffer_test_clear(bh, BH_DIRTY)) refile_buffer(bh);
}

void refuse_beyond_end(buffer_head* bh, int direction, u64 sector, u32 size) {
    __atomic_and_fetch(&bh->b_state, BH_LOCKED | BH_MAPPED, __ATOMIC_SEQ_CST);
    printk("<6>attempt to access beyond end of device\n");
    printk("<6>%s: rw=%d, want=%ld, limit=%d\n", bdevname(bh->b_real_dev), direction,
           long((sector + (bh->b_size >> 9)) >> 1), int(size));
    bh->b_end_io(bh, 0);
}

}  // namespace

extern "C" request_queue* blk_get_queue(dev_t dev) {
    if (major_of(dev) >= MAX_BLKDEV) return nullptr;
    blk_dev_struct* entry = &blk_dev[major_of(dev)];
    if (entry->queue) return entry->queue(dev);
    return &entry->default_queue;
}

extern "C" void generic_make_request(int direction, buffer_head* bh) {
    BUG_ON(!bh->b_end_io);
    if (int* sizes = blk_table_row(blk_size, bh->b_real_dev)) {
        u32 size = u32(sizes[minor_of(bh->b_real_dev)]);
        if (size) {
            u32 limit = 2 * size + 1;
            u32 count = bh->b_size >> 9;
            if (limit < count || limit - count < bh->b_real_sector) {
                refuse_beyond_end(bh, direction, bh->b_real_sector, size);
                return;
            }
        }
    }
    for (;;) {
        request_queue* q = blk_get_queue(bh->b_real_dev);
        if (!q || !q->make_request) {
            printk("<3>generic_make_request: Trying to access nonexistent block-device %s "
                   "(%ld)\n",
                   bdevname(bh->b_real_dev), long(bh->b_real_sector));
            refuse_dirty(bh);
            bh->b_end_io(bh, 0);
            return;
        }
        if (!q->make_request(q, direction, bh)) return;
    }
}

extern "C" void submit_bh(int direction, buffer_head* bh) {
    BUG_ON(!buffer_locked(bh));
    buffer_set(bh, BH_REQ | BH_LAUNDER);
    bh->b_real_dev = bh->b_dev;
    u32 sectors = bh->b_size >> 9;
    u64 sector = u64(bh->b_block) * sectors;
    // A block whose sector does not fit 32 bits would wrap onto the start of the device.
    if (sector > 0xffffffffu) {
        refuse_beyond_end(bh, direction, sector, 0);
        return;
    }
    bh->b_real_sector = u32(sector);
    generic_make_request(direction, bh);
    if (direction == WRITE) kstat.pages_out += sectors;
    else kstat.pages_in += sectors;
}

extern "C" void ll_rw_block(int direction, int count, buffer_head* bhs[]) {
    if (count <= 0) return;
    int sector_size = blk_hardsect_size(bhs[0]->b_dev);
    bool refused = false;
    for (int i = 0; i < count; ++i) {
        if (bhs[i]->b_size % sector_size) {
            printk("<5>ll_rw_block: device %s: only %d-char blocks implemented (%u)\n",
                   bdevname(bhs[0]->b_dev), sector_size, unsigned(bhs[i]->b_size));
            refused = true;
            break;
        }
    }
    if (!refused && (direction & 1) && is_read_only(bhs[0]->b_dev)) {
        printk("<5>Can't write to read-only device %s\n", bdevname(bhs[0]->b_dev));
        refused = true;
    }
    if (refused) {
        for (int i = 0; i < count; ++i) {
            // Its data will never reach the disk: waiters must not take it for written.
            if (buffer_dirty(bhs[i])) mark_buffer_uptodate(bhs[i], 0);
            refuse_dirty(bhs[i]);
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        buffer_head* bh = bhs[i];
        if (buffer_test_set(bh, BH_LOCKED)) continue;
        get_bh(bh);
        bh->b_end_io = end_buffer_io_done;
        switch (direction) {
        case WRITE:
            if (!buffer_test_clear(bh, BH_DIRTY)) {
                bh->b_end_io(bh, buffer_uptodate(bh));
                continue;
            }
            refile_buffer(bh);
            submit_bh(WRITE, bh);
            break;
        case READ:
        case READA:
            if (buffer_uptodate(bh)) {
                bh->b_end_io(bh, 1);
                continue;
            }
            submit_bh(direction, bh);
            break;
        default:
            BUG();
        }
    }
}

EXPORT_SYMBOL(submit_bh);
EXPORT_SYMBOL(ll_rw_block);
EXPORT_SYMBOL(generic_make_request);
EXPORT_SYMBOL(blk_get_queue);
