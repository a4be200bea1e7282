// A test block device: one queue on a spare major whose request handler only counts its
// calls, buffers over one static data area so that neighbouring sectors are contiguous in
// memory, and a tear-down that completes whatever is left and checks the pool is whole.
#pragma once
#include <tavek/ktest.h>
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/interrupt.h>

namespace block_test {

constexpr int TEST_MAJOR = 60;
constexpr dev_t TEST_DEV = make_dev(TEST_MAJOR, 0);
constexpr int MAX_BUFFERS = 16;

struct fixture {
    buffer_head bhs[MAX_BUFFERS];
    int used;
    int handler_calls;
    bool drain;          // the handler completes every pending request when set
    int ended[MAX_BUFFERS];  // 1 + the up-to-date flag each buffer was completed with
};

inline fixture fx;
alignas(4096) inline char data_area[64 * 1024];

inline void test_end_io(buffer_head* bh, int uptodate) {
    fx.ended[bh - fx.bhs] = 1 + uptodate;
    buffer_clear(bh, BH_LOCKED);
}

inline void test_request_handler(request_queue* q) {
    ++fx.handler_calls;
    if (!fx.drain) return;
    while (!list_empty(&q->pending)) {
        blkdev_request* req = request_of(q->pending.next);
        while (end_that_request_first(req, 1, "test")) {}
        list_del(&req->link);
        end_that_request_last(req);
    }
}

inline request_queue* queue() { return &blk_dev[TEST_MAJOR].default_queue; }

inline void request_cache_ready() {
    if (!request_cache)
        request_cache = kmem_cache_create("blkdev_requests", sizeof(blkdev_request), 0,
                                          slab_hwcache_align, nullptr, nullptr);
}

inline void setup() {
    request_cache_ready();
    memset(&fx, 0, sizeof fx);
    blk_init_queue(queue(), test_request_handler);
}

// A locked, mapped buffer of `sectors` sectors at `sector`, its data at the matching place.
inline buffer_head* make_bh(u32 sector, u32 sectors, dev_t dev = TEST_DEV) {
    buffer_head* bh = &fx.bhs[fx.used++];
    memset(bh, 0, sizeof *bh);
    init_waitqueue_head(&bh->b_wait);
    bh->b_size = u16(sectors * 512);
    bh->b_dev = bh->b_real_dev = dev;
    bh->b_block = sector / sectors;
    bh->b_real_sector = sector;
    bh->b_data = data_area + (sector * 512) % sizeof data_area;
    bh->b_state = BH_LOCKED | BH_MAPPED;
    bh->b_end_io = test_end_io;
    return bh;
}

inline int pending_count() {
    int n = 0;
    list_for_each(l, &queue()->pending) ++n;
    return n;
}

inline int free_count() {
    return queue()->free_lists[0].count + queue()->free_lists[1].count;
}

// Completes everything still pending and takes the queue apart; the pool must be whole.
inline void teardown(ktest_context* kt) {
    fx.drain = true;
    run_task_queue(&tq_disk);
    generic_unplug_device(queue());
    test_request_handler(queue());
    KT_EXPECT_EQ(free_count(), queue()->total_requests);
    blk_cleanup_queue(queue());
}

}  // namespace block_test
