// The request road around the elevator: pool sizes, plugging until the disk task queue runs,
// completion back to each buffer's owner, the end-of-device check and ll_rw_block's refusals.
#include "tests/block/ktest/block_fixture.h"
#include <tavek/mm.h>
#include <tavek/failalloc.h>
#include <tavek/errno.h>

using namespace block_test;

// Drives buffers through the request layer by hand and looks at the pending list, the free lists
// and the buffer state between stages. After setup, generic_make_request or ll_rw_block submits,
// and the plugged queue holds requests back until tq_disk runs. fx.ended gives each buffer's
// outcome in make_bh order: 0 not completed, 1 failed, 2 succeeded. The handler completes requests
// only when fx.drain is set, which teardown does for whatever is still pending. Device tables may
// point at a test's local array, so they are reset before it returns.
KTEST(block_request, pool_size_and_batch_follow_memory) {
    setup();
    request_queue* q = queue();
    // The quotient is in megabytes when pages are 4 KB: 8192 pages give 32 and the large pool,
    // 8191 give 31 and the small one.
    bool big = num_physpages / 256 >= 32;
    KT_EXPECT_EQ(q->total_requests, big ? 128 : 64);
    KT_EXPECT_EQ(q->free_lists[READ].count, q->total_requests / 2);
    KT_EXPECT_EQ(q->free_lists[WRITE].count, q->total_requests / 2);
    KT_EXPECT_EQ(q->batch, big ? 32 : 16);
    KT_EXPECT_EQ(q->head_active, 1);
    KT_EXPECT(q->make_request == queue_make_request);
    teardown(kt);
}

// A queue whose request allocations failed used to be set up with a direction of none, so
// that its writers slept for ever.
KTEST(block_request, a_queue_short_of_requests_in_a_direction_is_refused) {
    // The number is the first slab allocation to fail. Starting at 8 lets seven through, one short
    // of four in each direction; starting at 9 lets eight through, and that smaller pool is
    // accepted.
    static const struct {
        const char* point;
        int result;
    } cases[] = {{"start 1,slab,from", -ENOMEM},
                 {"start 2,slab,from", -ENOMEM},
                 {"start 8,slab,from", -ENOMEM},  // 4 reads, 3 writes
                 {"start 9,slab,from", 0}};       // 4 of each
    for (const auto& c : cases) {
        // setup makes sure the request cache exists, so creating it does not use up one of the
        // counted allocations. The queue is then emptied so that blk_init_queue fills it again
        // under failure.
        setup();
        blk_cleanup_queue(queue());
        failalloc_control(c.point, strlen(c.point));
        int r = blk_init_queue(queue(), test_request_handler);
        // Stopped before anything is checked, so that the checks and the clean-up allocate
        // normally.
        failalloc_control("stop", 4);
        if (r != c.result) ktest_fail(kt, __FILE__, __LINE__, c.point, r, c.result);
        if (r) {
            // A refused queue must have given back the requests it did get; there is nothing left
            // to clean up.
            KT_EXPECT_EQ(queue()->total_requests, 0);
            KT_EXPECT(list_empty(&queue()->free_lists[READ].list) && list_empty(&queue()->free_lists[WRITE].list));
        } else {
            KT_EXPECT(queue()->free_lists[WRITE].count >= BLK_MIN_REQUESTS);
            blk_cleanup_queue(queue());
        }
    }
}

KTEST(block_request, queues_are_numbered_in_setup_order) {
    setup();
    int first = queue()->elevator.queue_id;
    teardown(kt);
    setup();
    // Tearing a queue down does not give its number back, so the same queue set up again gets the
    // next one.
    KT_EXPECT_EQ(queue()->elevator.queue_id, first + 1);
    KT_EXPECT_EQ(queue()->elevator.read_latency, 2048);
    KT_EXPECT_EQ(queue()->elevator.write_latency, 8192);
    teardown(kt);
}

KTEST(block_request, plugged_until_the_disk_task_queue_runs) {
    setup();
    request_queue* q = queue();
    buffer_head* a = make_bh(0, 2);
    buffer_head* b = make_bh(2, 2);
    generic_make_request(READ, a);
    KT_EXPECT_EQ(q->plugged, 1);
    KT_EXPECT_EQ(q->unplug_entry.sync, 1u);
    generic_make_request(READ, b);
    KT_EXPECT_EQ(fx.handler_calls, 0);
    // Without this the handler would count the call but leave the request pending.
    fx.drain = true;
    run_task_queue(&tq_disk);
    // The two buffers are contiguous and share one request, and a single call completes both.
    KT_EXPECT_EQ(fx.handler_calls, 1);
    KT_EXPECT_EQ(q->plugged, 0);
    KT_EXPECT_EQ(fx.ended[0], 2);
    KT_EXPECT_EQ(fx.ended[1], 2);
    KT_EXPECT_EQ(pending_count(), 0);
    // An unplugged queue with nothing pending does not call the driver.
    generic_unplug_device(q);
    KT_EXPECT_EQ(fx.handler_calls, 1);
    teardown(kt);
}

KTEST(block_request, end_request_walks_the_chain_and_frees_the_request) {
    setup();
    request_queue* q = queue();
    // Sectors 0 to 1 and 2 to 5 merge into one request of 6 sectors with two buffers.
    generic_make_request(WRITE, make_bh(0, 2));
    generic_make_request(WRITE, make_bh(2, 4));
    blkdev_request* req = request_of(q->pending.next);
    int free_before = free_count();
    // Each call completes one buffer with its own status and returns 1 while more remain. The
    // request then describes only the rest: 4 sectors from sector 2. The failure of the first
    // buffer does not carry over to the second.
    KT_EXPECT_EQ(end_that_request_first(req, 0, "test"), 1);
    KT_EXPECT_EQ(fx.ended[0], 1);
    KT_EXPECT_EQ(req->sector, 2u);
    KT_EXPECT_EQ(req->sector_count, 4u);
    KT_EXPECT_EQ(req->current_sectors, 4u);
    KT_EXPECT(req->buffer == fx.bhs[1].b_data);
    KT_EXPECT_EQ(end_that_request_first(req, 1, "test"), 0);
    KT_EXPECT_EQ(fx.ended[1], 2);
    // Unlinked before end_that_request_last, as in the fixture's handler; otherwise the pending
    // list would still hold a request that has been freed.
    list_del(&req->link);
    completion done;
    init_completion(&done);
    // The completion lives on this stack, so the request must be finished before the test returns.
    req->waiter = &done;
    end_that_request_last(req);
    KT_EXPECT_EQ(done.done, 1u);
    KT_EXPECT_EQ(free_count(), free_before + 1);
    KT_EXPECT_EQ(req->status, REQUEST_FREE);
    teardown(kt);
}

namespace {
int sizes_100k[256];
}

// 100 KB: limit 201 sectors; a 1024-byte buffer at sector 200 would reach 202.
KTEST(block_request, past_the_end_of_the_device_is_refused) {
    setup();
    for (int& s : sizes_100k) s = 100;
    blk_size[TEST_MAJOR] = sizes_100k;
    buffer_head* inside = make_bh(198, 2);
    buffer_head* past = make_bh(200, 2);
    // Added to the locked and mapped bits from make_bh, so that the state check below proves the
    // refusal drops all three.
    buffer_set(past, BH_UPTODATE | BH_DIRTY | BH_REQ);
    generic_make_request(WRITE, inside);
    generic_make_request(WRITE, past);
    KT_EXPECT_EQ(fx.ended[1], 1);
    KT_EXPECT_EQ(past->b_state, u32(BH_MAPPED));  // locked and mapped, then unlocked by end_io
    // The buffer that fits is still waiting. Its request stays at 2 sectors although the refused
    // one would have continued it at sector 200.
    KT_EXPECT_EQ(fx.ended[0], 0);
    KT_EXPECT_EQ(pending_count(), 1);
    KT_EXPECT_EQ(request_of(queue()->pending.next)->sector_count, 2u);
    // A buffer longer than the whole device is refused as well, without wrapping.
    buffer_head* huge = make_bh(0, 8);
    // 1 KB gives a limit of 3 sectors by the same rule, less than the buffer's 8, so an unsigned
    // limit minus size would wrap to a huge value.
    int tiny[256] = {1};
    blk_size[TEST_MAJOR] = tiny;
    generic_make_request(READ, huge);
    KT_EXPECT_EQ(fx.ended[2], 1);
    blk_size[TEST_MAJOR] = nullptr;
    teardown(kt);
}

KTEST(block_request, nonexistent_device_fails_the_buffer) {
    setup();
    // Relies on the next major having no queue set up.
    buffer_head* bh = make_bh(0, 2, make_dev(TEST_MAJOR + 1, 0));
    buffer_set(bh, BH_DIRTY);
    generic_make_request(WRITE, bh);
    KT_EXPECT_EQ(fx.ended[0], 1);
    KT_EXPECT(!buffer_dirty(bh));
    // Major 255 has no entry in the tables at all.
    KT_EXPECT(blk_get_queue(make_dev(255, 3)) == nullptr);
    buffer_head* last_major = make_bh(0, 2, make_dev(255, 3));
    generic_make_request(READ, last_major);
    KT_EXPECT_EQ(fx.ended[1], 1);
    KT_EXPECT_EQ(blk_hardsect_size(make_dev(255, 3)), 512);
    teardown(kt);
}

KTEST(block_request, ll_rw_block_refuses_read_only_and_odd_sizes) {
    setup();
    buffer_head* a = make_bh(0, 2);
    buffer_head* b = make_bh(2, 2);
    // Drops the lock that make_bh sets: ll_rw_block takes the lock itself and passes over buffers
    // that already hold it.
    a->b_state = b->b_state = BH_MAPPED | BH_UPTODATE | BH_DIRTY;
    buffer_head* both[2] = {a, b};
    set_device_ro(TEST_DEV, 1);
    ll_rw_block(WRITE, 2, both);
    set_device_ro(TEST_DEV, 0);
    // Their data never reached the disk: whoever waits for them must see a failed write.
    KT_EXPECT_EQ(a->b_state, u32(BH_MAPPED));
    KT_EXPECT_EQ(b->b_state, u32(BH_MAPPED));
    KT_EXPECT_EQ(pending_count(), 0);

    // Sectors of 1024 bytes make the 512-byte buffer below too small to transfer. It must be
    // turned away without being left locked.
    int sect_1024[256];
    for (int& s : sect_1024) s = 1024;
    hardsect_size[TEST_MAJOR] = sect_1024;
    buffer_head* c = make_bh(4, 1);
    c->b_state = BH_MAPPED;
    buffer_head* one[1] = {c};
    ll_rw_block(READ, 1, one);
    hardsect_size[TEST_MAJOR] = nullptr;
    KT_EXPECT(!buffer_locked(c));
    KT_EXPECT_EQ(pending_count(), 0);
    teardown(kt);
}

KTEST(block_request, ll_rw_block_submits_only_what_needs_io) {
    setup();
    buffer_head* clean = make_bh(0, 2);
    buffer_head* dirty = make_bh(2, 2);
    buffer_head* locked = make_bh(4, 2);
    // make_bh locks its buffers, so the states are replaced to give one with nothing to write, one
    // to be written and one in use by somebody else.
    clean->b_state = BH_MAPPED | BH_UPTODATE;
    dirty->b_state = BH_MAPPED | BH_UPTODATE | BH_DIRTY;
    locked->b_state = BH_MAPPED | BH_LOCKED | BH_DIRTY;
    buffer_head* all[3] = {clean, dirty, locked};
    ll_rw_block(WRITE, 3, all);
    KT_EXPECT(!buffer_locked(clean));  // completed at once: nothing to write
    KT_EXPECT_EQ(clean->b_count, 0);
    KT_EXPECT(buffer_locked(dirty));
    // The dirty bit is cleared at submission, not at completion.
    KT_EXPECT(!buffer_dirty(dirty));
    KT_EXPECT(buffer_req(dirty));
    KT_EXPECT_EQ(dirty->b_count, 1);
    KT_EXPECT(buffer_dirty(locked));  // already locked: left alone
    KT_EXPECT_EQ(pending_count(), 1);
    fx.drain = true;
    run_task_queue(&tq_disk);
    KT_EXPECT(!buffer_locked(dirty));
    // The count taken at submission is dropped on completion; the fixture's test_end_io does not
    // touch it.
    KT_EXPECT_EQ(dirty->b_count, 0);
    // This lock was set by the test and no I/O was started for it, so nothing else would release
    // it.
    locked->b_state = BH_MAPPED;
    teardown(kt);
}
