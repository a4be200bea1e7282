// The elevator on a table of submission orders: back and front merges, joins of neighbours,
// sorted insertion with its sequence loss, barriers, the head under service, waiters, size
// and direction limits; each row is checked against the pending list it must leave.
#include "tests/block/ktest/block_fixture.h"
#include <tavek/wait.h>

using namespace block_test;

namespace {

struct submission {
    u32 sector;
    u32 sectors;
    int direction;
};

struct expected_request {
    u32 sector;
    u32 sector_count;
    int buffers;
    int sequence;
    u32 segments;
};

enum : u32 {
    UNPLUG_AFTER_FIRST = 1,  // the driver has started on the first request
    WAITER_ON_FIRST = 2,     // the first request has a synchronous waiter
    SHORT_READ_LATENCY = 4,  // reads start with a latency of 16
    MAX_8_SECTORS = 8,       // the device takes at most 8 sectors per request
    SCATTERED_DATA = 16,     // no two buffers are contiguous in memory
};

struct elevator_case {
    const char* name;
    u32 setup;
    submission in[6];
    int in_count;
    expected_request out[6];
    int out_count;
};

constexpr int R = READ, W = WRITE;

const elevator_case cases[] = {
    {"back merge", 0, {{0, 2, R}, {2, 2, R}}, 2, {{0, 4, 2, 2048, 1}}, 1},
    {"front merge lowers the sequence", 0, {{4, 2, R}, {2, 2, R}}, 2, {{2, 4, 2, 2047, 1}}, 1},
    {"read-ahead merges like a read", 0, {{0, 2, R}, {2, 2, READA}}, 2, {{0, 4, 2, 2048, 1}}, 1},
    {"write latency", 0, {{8, 2, W}, {10, 2, W}}, 2, {{8, 4, 2, 8192, 1}}, 1},
    {"directions never merge", 0, {{0, 2, R}, {2, 2, W}}, 2,
     {{0, 2, 1, 2048, 1}, {2, 2, 1, 8192, 1}}, 2},
    {"sorted insertion costs those passed 16", 0, {{0, 2, R}, {100, 2, R}, {50, 2, R}}, 3,
     {{0, 2, 1, 2048, 1}, {50, 2, 1, 2048, 1}, {100, 2, 1, 2032, 1}}, 3},
    {"a front merge joins the previous request", 0, {{0, 2, R}, {4, 2, R}, {2, 2, R}}, 3,
     {{0, 6, 3, 2047, 1}}, 1},
    {"joined requests keep merging", 0, {{0, 2, R}, {4, 2, R}, {2, 2, R}, {8, 2, R}, {6, 2, R}},
     5, {{0, 10, 5, 2047, 1}}, 1},
    {"a barrier is neither joined nor passed", SHORT_READ_LATENCY,
     {{0, 2, R}, {100, 2, R}, {50, 2, R}, {102, 2, R}, {52, 2, R}}, 5,
     {{0, 2, 1, 16, 1}, {50, 2, 1, 16, 1}, {100, 2, 1, 0, 1}, {102, 2, 1, 16, 1},
      {52, 2, 1, 16, 1}}, 5},
    {"the request under service is not merged into", UNPLUG_AFTER_FIRST,
     {{0, 2, R}, {2, 2, R}}, 2, {{0, 2, 1, 2048, 1}, {2, 2, 1, 2048, 1}}, 2},
    {"a request with a waiter is not merged into", WAITER_ON_FIRST, {{0, 2, R}, {2, 2, R}}, 2,
     {{0, 2, 1, 2048, 1}, {2, 2, 1, 2048, 1}}, 2},
    {"merges stop at the size limit", MAX_8_SECTORS, {{0, 8, R}, {8, 2, R}}, 2,
     {{0, 8, 1, 2048, 1}, {8, 2, 1, 2048, 1}}, 2},
    {"scattered data counts segments", SCATTERED_DATA, {{0, 2, R}, {2, 2, R}, {4, 2, R}}, 3,
     {{0, 6, 3, 2048, 3}}, 1},
    {"another device is neither merged nor a hint", 0, {{0, 2, R}, {2, 2, R | 0x100}}, 2,
     {{0, 2, 1, 2048, 1}, {2, 2, 1, 2048, 1}}, 2},
};

int max_8[256];
completion waiter_completion;

void run_case(ktest_context* kt, const elevator_case& c) {
    setup();
    request_queue* q = queue();
    if (c.setup & SHORT_READ_LATENCY) q->elevator.read_latency = 16;
    if (c.setup & MAX_8_SECTORS) {
        for (int& m : max_8) m = 8;
        max_sectors[TEST_MAJOR] = max_8;
    }
    init_completion(&waiter_completion);
    for (int i = 0; i < c.in_count; ++i) {
        const submission& s = c.in[i];
        dev_t dev = s.direction & 0x100 ? make_dev(TEST_MAJOR, 1) : TEST_DEV;
        buffer_head* bh = make_bh(s.sector, s.sectors, dev);
        if (c.setup & SCATTERED_DATA) bh->b_data = data_area + i * 8192;
        generic_make_request(s.direction & 0xff, bh);
        if (i == 0 && (c.setup & UNPLUG_AFTER_FIRST)) q->plugged = 0;
        if (i == 0 && (c.setup & WAITER_ON_FIRST))
            request_of(q->pending.next)->waiter = &waiter_completion;
    }
    int n = 0;
    list_for_each(l, &q->pending) {
        blkdev_request* req = request_of(l);
        if (n < c.out_count) {
            const expected_request& e = c.out[n];
            int buffers = 0;
            for (buffer_head* bh = req->first_bh; bh; bh = bh->b_req_next) ++buffers;
            if (req->sector != e.sector || req->sector_count != e.sector_count ||
                buffers != e.buffers || req->elevator_sequence != e.sequence ||
                req->segments != e.segments) {
                KT_EXPECT_STREQ(c.name, "");
                KT_EXPECT_EQ(n, -1);
                KT_EXPECT_EQ(req->sector, e.sector);
                KT_EXPECT_EQ(req->sector_count, e.sector_count);
                KT_EXPECT_EQ(buffers, e.buffers);
                KT_EXPECT_EQ(req->elevator_sequence, e.sequence);
                KT_EXPECT_EQ(req->segments, e.segments);
            }
            KT_EXPECT_EQ(req->buffer, req->first_bh->b_data);
            KT_EXPECT_EQ(req->layer_sector_count, req->sector_count);
        }
        ++n;
    }
    if (n != c.out_count) {
        KT_EXPECT_STREQ(c.name, "");
        KT_EXPECT_EQ(n, c.out_count);
    }
    KT_EXPECT_EQ(free_count() + n, q->total_requests);
    if (c.setup & WAITER_ON_FIRST) request_of(q->pending.next)->waiter = nullptr;
    max_sectors[TEST_MAJOR] = nullptr;
    teardown(kt);
}

}  // namespace

KTEST(block_elevator, table_of_submission_orders) {
    for (const elevator_case& c : cases) run_case(kt, c);
}

// 128 requests passed by a sorted insertion each take 2048 down to 0: a read then waits no more.
KTEST(block_elevator, a_read_becomes_a_barrier_after_128_passes) {
    setup();
    request_queue* q = queue();
    generic_make_request(READ, make_bh(0, 2));
    blkdev_request* first = request_of(q->pending.next);
    // The same request is passed again and again by moving the insertion hint in front of it.
    generic_make_request(READ, make_bh(1000, 2));
    blkdev_request* last = request_of(q->pending.prev);
    for (int pass = 0; pass < 127; ++pass) {
        u32 sector = 10 + pass * 2;
        buffer_head probe = {};
        probe.b_real_dev = TEST_DEV;
        probe.b_real_sector = sector;
        probe.b_size = 1024;
        blkdev_request* candidate = nullptr;
        KT_EXPECT_EQ(q->elevator.merge_fn(q, &candidate, &q->pending, &probe, READ, 255),
                     MERGE_NONE);
        KT_EXPECT(candidate == first);
    }
    KT_EXPECT_EQ(last->elevator_sequence, 16);
    buffer_head* bh = make_bh(500, 2);
    generic_make_request(READ, bh);
    KT_EXPECT_EQ(last->elevator_sequence, 0);
    // Now the barrier stops the backward scan: the contiguous buffer is not merged into 0.
    generic_make_request(READ, make_bh(2, 2));
    KT_EXPECT_EQ(pending_count(), 4);
    KT_EXPECT_EQ(first->sector_count, 2u);
    teardown(kt);
}
