// Buffer heads: the small reserve that asynchronous page I/O may always draw on, and the
// rings of buffers laid over a page.
#include "buffer_internal.h"
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/swap.h>
#include <tavek/interrupt.h>
#include <tavek/writeback.h>
#include <tavek/export.h>

// Freed buffer heads are kept on a stack linked through b_lru_next, up to a limit, and the rest go
// back to the slab. Allocation takes from the stack while it is well filled, then from the slab,
// and lets only asynchronous callers use what remains when the slab fails. alloc_page_buffers
// builds a page's chain from these heads and, for asynchronous callers, frees memory and retries
// until the chain is complete.
buffer_head* buffer_head_reserve;
int buffer_head_reserve_count;
wait_queue_head buffer_head_wait = WAIT_QUEUE_HEAD_INIT(buffer_head_wait);

namespace {

constexpr int RESERVE_MAX = 100;
// Heads above this count go to whoever asks; the last 80 are kept for asynchronous callers.
constexpr int RESERVE_FLOOR = 80;
// Buffer heads are allocated without recursing into file systems.
constexpr u32 BH_ALLOC_MASK = 0xf0;

// The reserve must not be empty. Resetting b_dev removes the mark that tells a kept head from one
// in use.
buffer_head* reserve_take() {
    buffer_head* bh = buffer_head_reserve;
    buffer_head_reserve = bh->b_lru_next;
    --buffer_head_reserve_count;
    bh->b_lru_next = nullptr;
    bh->b_dev = 0;
    return bh;
}

}  // namespace

// Only b_dev and b_lru_next are reset; other fields may hold values from an earlier use, so the
// caller must fill them in.
extern "C" buffer_head* get_unused_buffer_head(int async) {
    if (buffer_head_reserve_count > RESERVE_FLOOR) return reserve_take();
    auto* bh = static_cast<buffer_head*>(kmem_cache_alloc(bh_cachep, BH_ALLOC_MASK));
    if (bh) {
        bh->b_dev = 0;
        bh->b_lru_next = nullptr;
        return bh;
    }
    if (async && buffer_head_reserve) return reserve_take();
    return nullptr;
}

extern "C" void put_unused_buffer_head(buffer_head* bh) {
    // With 99 heads kept this one becomes the 100th; with 100 it goes to the slab.
    if (buffer_head_reserve_count >= RESERVE_MAX) {
        kmem_cache_free(bh_cachep, bh);
        return;
    }
    bh->b_dev = BH_RESERVE_DEV;
    bh->b_lru_next = buffer_head_reserve;
    bh->b_lru_prev = nullptr;
    buffer_head_reserve = bh;
    ++buffer_head_reserve_count;
}

extern "C" void init_buffer(buffer_head* bh, void (*end_io)(buffer_head*, int), void* private_data) {
    bh->b_list = LRU_CLEAN;
    bh->b_end_io = end_io;
    bh->b_private = private_data;
}

extern "C" void set_bh_page(buffer_head* bh, page* p, unsigned long offset) {
    BUG_ON(offset >= PAGE_SIZE);
    bh->b_page = p;
    bh->b_data = static_cast<char*>(page_address(p)) + offset;
}

extern "C" buffer_head* alloc_page_buffers(page* p, unsigned long size, int async) {
    for (;;) {
        buffer_head* head = nullptr;
        // Filled from the end of the page so that head is the buffer at offset 0: a size of 1024
        // gives 3072, 2048, 1024, 0, and then -1024 ends the loop. The chain ends in null, and
        // callers close it into a ring.
        long offset = long(PAGE_SIZE) - long(size);
        for (; offset >= 0; offset -= long(size)) {
            buffer_head* bh = get_unused_buffer_head(async);
            if (!bh) break;
            bh->b_dev = 0;
            bh->b_state = 0;
            bh->b_hash_next = nullptr;
            bh->b_hash_pprev = nullptr;
            bh->b_lru_next = bh->b_lru_prev = nullptr;
            bh->b_req_next = nullptr;
            bh->b_inode = nullptr;
            bh->b_count = 0;
            bh->b_size = u16(size);
            bh->b_end_io = nullptr;
            bh->b_private = nullptr;
            set_bh_page(bh, p, unsigned(offset));
            bh->b_page_next = head;
            head = bh;
        }
        // A negative offset means the whole page is covered; a failed allocation breaks out with
        // the offset still at 0 or above.
        if (offset < 0) return head;
        // The partial chain is given back before retrying, so that heads are not held while memory
        // is short.
        while (head) {
            buffer_head* next = head->b_page_next;
            put_unused_buffer_head(head);
            head = next;
        }
        wake_up(&buffer_head_wait);
        if (!async) return nullptr;
        // Page I/O that reclaim depends on must never fail for want of heads.
        run_task_queue(&tq_disk);
        buffer_free_more_memory();
    }
}

extern "C" void buffer_free_more_memory() {
    balance_dirty_buffers();
    wake_buffer_flusher();
    reclaim_memory(gfp_noio);
    run_task_queue(&tq_disk);
    yield();
}

EXPORT_SYMBOL(init_buffer);
EXPORT_SYMBOL(set_bh_page);
EXPORT_SYMBOL(get_unused_buffer_head);
EXPORT_SYMBOL(put_unused_buffer_head);
