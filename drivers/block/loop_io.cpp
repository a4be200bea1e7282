// Loop devices, the I/O side: the built-in transfers, the make_request that passes buffers to
// a backing block device through bounce buffers or to the device's thread, and the thread
// that reads and writes the backing file through its page cache.
#include <tavek/loop.h>
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/cache.h>
#include <asm/system.h>
#include "loop_internal.h"

// Carries buffers between a loop device and its backing object. loop_make_request counts each
// accepted buffer in lo->pending; for a file it queues the buffer to loop_thread, and for a block
// device it submits a bounce buffer. Writes to a block device are transformed before submission,
// while finished reads come back through loop_bounce_done to the thread, which transforms them.
// The binding itself holds one count, so pending reaches zero only after loop_detach drops that
// count and the last buffer is done, and then the thread ends.
loop_device* loop_devices;
int* loop_sizes;
int* loop_block_sizes;

namespace {

int loop_copy_transfer(loop_device*, int direction, char* raw, char* loop, int size, int) {
    // The caller may pass the same memory for both sides, and then there is nothing to move.
    if (raw != loop) {
        if (direction == READ) memcpy(loop, raw, size_t(size));
        else memcpy(raw, loop, size_t(size));
    }
    return 0;
}

int loop_xor_transfer(loop_device* lo, int direction, char* raw, char* loop, int size, int) {
    const char* in = direction == READ ? raw : loop;
    char* out = direction == READ ? loop : raw;
    // The key starts again every 512 bytes, so a sector is transformed alike in a buffer of any
    // size. With a 3-byte key, byte 511 uses key[1] and byte 512 uses key[0] again.
    for (int i = 0; i < size; ++i) out[i] = char(in[i] ^ lo->key[(i & 511) % lo->key_size]);
    return 0;
}

int xor_init(loop_device*, const loop_status* info) { return info->key_size <= 0 ? -EINVAL : 0; }

loop_transfer copy_record = {.number = LO_TRANSFER_NONE, .transfer = loop_copy_transfer, .init = nullptr,
                             .release = nullptr, .ioctl = nullptr, .lock = nullptr, .unlock = nullptr};
loop_transfer xor_record = {.number = LO_TRANSFER_XOR, .transfer = loop_xor_transfer, .init = xor_init,
                            .release = nullptr, .ioctl = nullptr, .lock = nullptr, .unlock = nullptr};

// Type 0 is a copy whether or not a transfer was set.
int do_transfer(loop_device* lo, int direction, char* raw, char* loop, int size, int block) {
    // The pointer is null after attach and after a failed or withdrawn type, and a plain copy is
    // used then.
    loop_transfer_fn t = lo->transfer ? lo->transfer : loop_copy_transfer;
    return t(lo, direction, raw, loop, size, block);
}

// The block of the backing object at the buffer's first byte.
int transfer_block(loop_device* lo, const buffer_head* bh) {
    u32 size = u32(loop_block_size(lo->backing_device));
    u32 per_block = size / 512;
    u32 block = bh->b_real_sector / per_block + u32(lo->offset) / size;
    // Adds the block that the two remainders make together. With 1024-byte blocks, sector 5 and
    // offset 1536 give 2 + 1, and the remainders 512 + 512 fill one more: block 4, which is byte
    // 4096.
    if ((bh->b_real_sector % per_block) * 512 + u32(lo->offset) % size >= size) ++block;
    return int(block);
}

void pending_put(loop_device* lo) {
    // Zero can only be reached once the binding's own count is gone, so this wakes the thread to
    // exit.
    if (__atomic_sub_fetch(&lo->pending, 1, __ATOMIC_SEQ_CST) == 0) up(&lo->work_sem);
}

void loop_queue_add(loop_device* lo, buffer_head* bh) {
    {
        // Completions add to this queue as well, so interrupts are off while the links change.
        irq_save_guard guard;
        bh->b_req_next = nullptr;
        if (lo->queue_tail) lo->queue_tail->b_req_next = bh;
        else lo->queue_head = bh;
        lo->queue_tail = bh;
    }
    // One up for each buffer queued, matched by one down in loop_thread.
    up(&lo->work_sem);
}

buffer_head* queue_take(loop_device* lo) {
    irq_save_guard guard;
    buffer_head* bh = lo->queue_head;
    if (bh) {
        lo->queue_head = bh->b_req_next;
        // Taking the last buffer must clear the tail too, or the next add would link to a buffer
        // already gone.
        if (!lo->queue_head) lo->queue_tail = nullptr;
        bh->b_req_next = nullptr;
    }
    return bh;
}

void fail_buffer(buffer_head* bh) {
    if (buffer_test_clear(bh, BH_DIRTY)) refile_buffer(bh);
    bh->b_end_io(bh, 0);
}

// Never fails: memory for the bounce is waited for, with the disk queue kicked meanwhile.
template <typename T> T* alloc_waiting(T* (*get)()) {
    for (;;) {
        if (T* p = get()) return p;
        run_task_queue(&tq_disk);
        // The state must be set before the call, otherwise schedule_timeout returns without
        // sleeping. The wait is at most a second, then the allocation is tried again.
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(HZ);
    }
}

buffer_head* bh_noio() { return static_cast<buffer_head*>(kmem_cache_alloc(bh_cachep, gfp_noio)); }
page* page_noio() { return alloc_page(gfp_noio); }

void free_bounce(buffer_head* bounce) {
    // The page is freed first because its pointer is kept in the buffer head.
    __free_page(bounce->b_page);
    kmem_cache_free(bh_cachep, bounce);
}

void loop_bounce_done(buffer_head* bounce, int uptodate) {
    auto* bh = static_cast<buffer_head*>(bounce->b_private);
    loop_device* lo = &loop_devices[minor_of(bh->b_real_dev)];
    // The dirty bit marks a bounce made for a write. Finished writes and failures of either kind
    // end here, as nothing is left to transform.
    if (!uptodate || buffer_dirty(bounce)) {
        bh->b_end_io(bh, uptodate);
        pending_put(lo);
        free_bounce(bounce);
        return;
    }
    // A read: the thread transforms it into the caller's buffer.
    loop_queue_add(lo, bounce);
}

buffer_head* loop_bounce_buffer(loop_device* lo, buffer_head* bh) {
    buffer_head* bounce = alloc_waiting(bh_noio);
    memset(bounce, 0, sizeof *bounce);
    init_waitqueue_head(&bounce->b_wait);
    bounce->b_size = bh->b_size;
    bounce->b_dev = bh->b_real_dev;
    bounce->b_state = BH_REQ | BH_MAPPED | BH_LOCKED;
    // The bounce has a single page, so the buffer must not be larger than that.
    page* p = alloc_waiting(page_noio);
    bounce->b_page = p;
    bounce->b_data = static_cast<char*>(page_address(p));
    bounce->b_end_io = loop_bounce_done;
    bounce->b_private = bh;
    // The offset is added in sectors: 4096 bytes move the request 8 sectors further on.
    bounce->b_real_sector = bh->b_real_sector + u32(lo->offset) / 512;
    bounce->b_real_dev = lo->backing_device;
    return bounce;
}

// Carries the destination through do_generic_file_read, which knows only the descriptor:
// read_actor gets it back from desc->dest.buffer.
struct read_target {
    loop_device* lo;
    char* data;
    int block_size;
};

int read_actor(read_descriptor* desc, page* p, unsigned long offset, unsigned long size) {
    auto* r = reinterpret_cast<read_target*>(desc->dest.buffer);
    // The page may hold more than is still wanted, so the smaller amount is taken.
    unsigned long n = size < desc->count ? size : desc->count;
    // With 4096-byte pages and 1024-byte blocks, offset 2048 in page 3 is block 3 * 4 + 2 = 14.
    int block = int(p->index * (PAGE_SIZE / u32(r->block_size)) + offset / u32(r->block_size));
    if (do_transfer(r->lo, READ, static_cast<char*>(page_address(p)) + offset, r->data, int(n), block)) {
        printk("<3>loop: transfer error block %ld\n", long(p->index));
        desc->error = -EINVAL;
        return 0;
    }
    desc->count -= n;
    desc->written += n;
    r->data += n;
    return int(n);
}

int loop_file_read(loop_device* lo, char* data, int size, int block_size, loff_t pos) {
    read_target r = {lo, data, block_size};
    read_descriptor desc = {};
    desc.count = size_t(size);
    desc.dest.buffer = reinterpret_cast<char*>(&r);
    do_generic_file_read(lo->backing_file, &pos, &desc, read_actor);
    if (desc.error) return desc.error;
    // Short of the end of the file the buffer would keep stale bytes.
    return desc.written == size_t(size) ? 0 : -EIO;
}

int loop_file_write(loop_device* lo, char* data, int size, int block_size, loff_t pos) {
    file* f = lo->backing_file;
    inode* i = f->f_dentry->d_inode;
    address_space* mapping = i->i_mapping;
    const address_space_operations* aops = mapping->a_ops;
    int result = 0;
    semaphore_guard held(&i->i_content_sem);
    u32 index = u32(pos >> PAGE_SHIFT);
    unsigned offset = unsigned(pos & (PAGE_SIZE - 1));
    int left = size;
    while (left > 0) {
        // Each turn stays within one page: with 4096-byte pages, 4096 bytes at position 1024 are
        // written as 3072 and then 1024.
        unsigned n = PAGE_SIZE - offset;
        if (n > unsigned(left)) n = unsigned(left);
        page* p = grab_cache_page(mapping, index);
        if (!p) {
            result = -1;
            break;
        }
        if (aops->prepare_write(f, p, offset, offset + n)) {
            unlock_page(p);
            __free_page(p);
            result = -1;
            break;
        }
        flush_dcache_page(p);
        int block = int(index * (PAGE_SIZE / u32(block_size)) + offset / u32(block_size));
        bool bad = do_transfer(lo, WRITE, static_cast<char*>(page_address(p)) + offset, data, int(n), block);
        if (bad) {
            printk("<3>loop: transfer error block %ld\n", long(index));
            // The page was prepared and will still be committed, so the failed part is zeroed to
            // keep untransformed or partial data out of the file.
            memset(static_cast<char*>(page_address(p)) + offset, 0, n);
        }
        // commit_write stands first in the condition so that it runs even after a bad transfer, to
        // pair with prepare_write.
        if (aops->commit_write(f, p, offset, offset + n) || bad) result = -1;
        unlock_page(p);
        __free_page(p);
        if (result) break;
        data += n;
        left -= int(n);
        offset = 0;
        ++index;
    }
    return result;
}

void handle(loop_device* lo, buffer_head* bh) {
    if (lo->flags & LO_FLAGS_FILE_BACKED) {
        // loop_make_request sets this bit for writes only, so it tells the direction; clearing it
        // gives the buffer back clean.
        bool write = buffer_test_clear(bh, BH_DIRTY);
        loff_t pos = loff_t(bh->b_real_sector) * 512 + lo->offset;
        int block_size = loop_block_size(lo->backing_device);
        int error = write ? loop_file_write(lo, bh->b_data, bh->b_size, block_size, pos)
                          : loop_file_read(lo, bh->b_data, bh->b_size, block_size, pos);
        bh->b_end_io(bh, !error);
        return;
    }
    // A read of the backing device finished into its bounce buffer.
    auto* orig = static_cast<buffer_head*>(bh->b_private);
    // The bounce holds the raw data, and the block number is worked out from the caller's buffer,
    // whose sector does not yet include the offset.
    int error = do_transfer(lo, READ, bh->b_data, orig->b_data, orig->b_size, transfer_block(lo, orig));
    orig->b_end_io(orig, !error);
    free_bounce(bh);
}

}  // namespace

int loop_block_size(dev_t dev) {
    int* sizes = blk_table_row(blksize_size, dev);
    return sizes && sizes[minor_of(dev)] ? sizes[minor_of(dev)] : 1024;
}

// The built-in types are in place from the start, so loop_register_transfer finds their slots
// taken.
loop_transfer* loop_transfers[MAX_LOOP_TRANSFERS] = {&copy_record, &xor_record};

int loop_thread(void* argument) {
    auto* lo = static_cast<loop_device*>(argument);
    task_struct* self = current;
    daemonize();
    reparent_to_init();
    snprintf(self->command_name, sizeof self->command_name, "loop%d", lo->number);
    {
        irq_save_guard masked;
        flush_signals(self);
        // With all signals blocked, the interruptible wait below is not cut short by one, which
        // would upset the match between wake-ups and buffers.
        self->blocked.sig[0] = self->blocked.sig[1] = ~0ul;
        recalc_sigpending(self);
    }
    self->nice = -20;
    {
        irq_save_guard masked;
        lo->state = LO_BOUND;
        // This count stands for the binding and keeps pending above zero while the device is idle.
        __atomic_add_fetch(&lo->pending, 1, __ATOMIC_SEQ_CST);
    }
    // Its allocations must not wait on I/O it is itself to do.
    self->flags |= PF_NOIO;
    // Lets loop_attach return, now that the device is bound.
    up(&lo->thread_sem);
    for (;;) {
        down_interruptible(&lo->work_sem);
        // A wake-up with nothing pending is the sign to exit, given by loop_detach or by the last
        // pending_put.
        if (!__atomic_load_n(&lo->pending, __ATOMIC_SEQ_CST)) break;
        buffer_head* bh = queue_take(lo);
        if (!bh) {
            printk("loop: missing bh\n");
            continue;
        }
        handle(lo, bh);
        // Gives back the count taken in loop_make_request. Zero here means that detach had begun
        // and this was the last buffer.
        if (__atomic_sub_fetch(&lo->pending, 1, __ATOMIC_SEQ_CST) == 0) break;
    }
    // The second signal on this semaphore, which loop_detach waits for before it clears the
    // device.
    up(&lo->thread_sem);
    return 0;
}

// Returns 0 on every path: a refused buffer is reported through its own b_end_io.
extern "C" int loop_make_request(request_queue*, int direction, buffer_head* bh) {
    if (!buffer_locked(bh)) BUG();
    unsigned minor = minor_of(bh->b_real_dev);
    loop_device* lo = loop_devices && minor < unsigned(max_loop) ? &loop_devices[minor] : nullptr;
    bool counted = false;
    if (lo) {
        // The state test and the count are one step, so loop_detach cannot finish between them and
        // leave this buffer without a thread.
        irq_save_guard guard;
        if (lo->state == LO_BOUND) {
            __atomic_add_fetch(&lo->pending, 1, __ATOMIC_SEQ_CST);
            counted = true;
        }
    }
    if (!counted) {
        fail_buffer(bh);
        return 0;
    }
    if (direction == READA) direction = READ;
    if ((direction == WRITE && (lo->flags & LO_FLAGS_READ_ONLY)) ||
        (direction != READ && direction != WRITE)) {
        if (direction != READ && direction != WRITE) printk("<3>loop: unknown command (%d)\n", direction);
        // The buffer was counted but will not be processed, so its count is given back.
        pending_put(lo);
        fail_buffer(bh);
        return 0;
    }
    if (lo->flags & LO_FLAGS_FILE_BACKED) {
        if (direction == WRITE) buffer_set(bh, BH_DIRTY);
        loop_queue_add(lo, bh);
        return 0;
    }
    buffer_head* bounce = loop_bounce_buffer(lo, bh);
    if (direction == WRITE) {
        buffer_set(bounce, BH_DIRTY);
        // The data is transformed into the bounce, so the caller's buffer keeps its plain
        // contents.
        if (do_transfer(lo, WRITE, bounce->b_data, bh->b_data, bh->b_size, transfer_block(lo, bh))) {
            pending_put(lo);
            free_bounce(bounce);
            fail_buffer(bh);
            return 0;
        }
    }
    // The block layer now takes the bounce to the backing device, and loop_bounce_done carries on
    // from there.
    generic_make_request(direction, bounce);
    return 0;
}
