// Merging buffers into SCSI requests within the host's limits, building the scatter table,
// and bounce buffers for hosts that reach only low memory: cut to what the pool holds, and
// never a buffer the host cannot reach.
#include <tavek/ktest.h>
#include <tavek/buffer_head.h>
#include <tavek/kernel.h>
#include <ruze/ruze.h>
#include <asm/page.h>
#include "scsi_fixture.h"
#include "drivers/scsi/scsi_internal.h"

namespace {

int ended, ended_ok;
void end_io(buffer_head*, int uptodate) {
    ++ended;
    ended_ok += uptodate;
}

// Buffer heads over memory of the case's own: `count` heads of `size` bytes, contiguous
// when `gap` is 0, else `gap` bytes apart.
struct buffers {
    unsigned long pages[4] = {};
    buffer_head bh[8] = {};
    int count;
    buffers(int count, unsigned size, unsigned gap, unsigned long page = 0) : count(count) {
        pages[0] = page ? page : __get_free_pages(gfp_kernel, 2);
        char* at = reinterpret_cast<char*>(pages[0]);
        for (int i = 0; i < count; ++i) {
            bh[i].b_data = at;
            bh[i].b_page = virt_to_page(at);
            bh[i].b_size = u16(size);
            bh[i].b_end_io = end_io;
            bh[i].b_state = BH_LOCKED | BH_MAPPED;
            at += size + gap;
        }
    }
    ~buffers() { free_pages(pages[0], 2); }
};

// A request holding the first head; the rest join it through the queue's back merge.
void start(blkdev_request* rq, buffer_head* bh, int command = READ) {
    memset(rq, 0, sizeof *rq);
    rq->command = command;
    rq->first_bh = rq->last_bh = bh;
    rq->sector_count = rq->current_sectors = bh->b_size >> 9;
    rq->segments = 1;
    rq->buffer = bh->b_data;
    rq->device = make_dev(8, 0);
}

int back(scsi_fixture& f, blkdev_request* rq, buffer_head* bh, int max_segments = MAX_SEGMENTS) {
    request_queue* q = &f.dev->request_queue;
    if (!q->back_merge_check(q, rq, bh, max_segments)) return 0;
    rq->last_bh->b_req_next = bh;
    rq->last_bh = bh;
    rq->sector_count += bh->b_size >> 9;
    return 1;
}


}  // namespace

KTEST(scsi_merge, contiguous_buffers_make_one_segment_only_when_clustering) {
    for (int k = 0; k < 2; ++k) {
        bool clustering = k == 0;
        scsi_fixture f(32, clustering);
        buffers b(4, 1024, 0);
        blkdev_request rq;
        start(&rq, &b.bh[0]);
        for (int i = 1; i < 4; ++i) KT_EXPECT(back(f, &rq, &b.bh[i]));
        KT_EXPECT_EQ(rq.segments, clustering ? 1 : 4);
        KT_EXPECT_EQ(rq.sector_count, 8);
    }
}

KTEST(scsi_merge, limits_of_the_host) {
    scsi_fixture f(255);
    buffers b(3, 1024, 512);
    blkdev_request rq;
    start(&rq, &b.bh[0]);
    // A table of 204 entries fills one pool allocation, whatever the host and the block
    // layer would take.
    rq.segments = 204;
    KT_EXPECT(!back(f, &rq, &b.bh[1], 255));
    rq.segments = 203;
    KT_EXPECT(back(f, &rq, &b.bh[1], 255));
    // The block layer's own bound.
    rq.segments = MAX_SEGMENTS;
    KT_EXPECT(!back(f, &rq, &b.bh[2]));
    b.bh[1].b_req_next = nullptr;
    rq.last_bh = &b.bh[1];
    // The host's sector limit.
    rq.segments = 1;
    rq.sector_count = 254;
    KT_EXPECT(!back(f, &rq, &b.bh[2]));
    // Requests carrying a command block never merge.
    blkdev_request other;
    start(&other, &b.bh[2]);
    rq.sector_count = 4;
    rq.special = &rq;
    request_queue* q = &f.dev->request_queue;
    KT_EXPECT(!q->merge_requests_check(q, &rq, &other, MAX_SEGMENTS));
    rq.special = nullptr;
    KT_EXPECT(q->merge_requests_check(q, &rq, &other, MAX_SEGMENTS));
    KT_EXPECT_EQ(rq.segments, 2);
}

KTEST(scsi_merge, scatter_table_from_the_pool) {
    pool_case p;
    KT_EXPECT(p.ok);
    scsi_fixture f(32, true);
    buffers b(4, 1024, 0);
    // Heads 0-1 and 2-3 contiguous, the gap between them breaks the segment.
    b.bh[2].b_data += 512;
    b.bh[3].b_data += 512;
    Scsi_Cmnd cmd{};
    cmd.host = f.host;
    cmd.device = f.dev;
    start(&cmd.request, &b.bh[0]);
    for (int i = 1; i < 4; ++i) KT_EXPECT(back(f, &cmd.request, &b.bh[i]));
    KT_EXPECT_EQ(cmd.request.segments, 2);
    KT_EXPECT_EQ(f.dev->init_io(&cmd), 1);
    KT_EXPECT_EQ(cmd.use_sg, 2);
    KT_EXPECT_EQ(cmd.request_bufflen, 4096);
    auto* sg = static_cast<scsi_sg*>(cmd.request_buffer);
    KT_EXPECT(sg[0].address == b.bh[0].b_data && sg[0].length == 2048);
    KT_EXPECT(sg[1].address == b.bh[2].b_data && sg[1].length == 2048);
    KT_EXPECT_EQ(scsi_dma_free_sectors, 7);
    scsi_free_io_buffers(&cmd);
    KT_EXPECT_EQ(scsi_dma_free_sectors, 8);
    // A pool without room for the table: the request waits instead.
    void* all = scsi_malloc(4096);
    KT_EXPECT_EQ(f.dev->init_io(&cmd), 0);
    scsi_free(all, 4096);
}

KTEST(scsi_merge, bounce_buffers_below_the_threshold) {
    // A threshold just above the pool's pages puts a buffer above them out of the host's
    // reach. Where the allocator puts blocks differs from boot to boot: the case's buffer is
    // taken before the pool is made, and searched for above it when it lies below.
    unsigned long first = __get_free_pages(gfp_kernel, 2);
    pool_case p;
    KT_EXPECT(p.ok);
    scsi_fixture f(32, false, true);
    f.dev->queue_depth = 2;
    scsi_device_template upper{};
    scsi_device_template* saved_list = scsi_devicelist;
    scsi_devicelist = &upper;
    unsigned long saved_threshold = ISA_DMA_THRESHOLD;
    ISA_DMA_THRESHOLD = 0xFFFFFFFF;
    resize_dma_pool();
    scsi_devicelist = saved_list;
    // Every page of the pool, taken whole to learn where it lies, then given back.
    unsigned long pool_top = 0;
    void* pages[16];
    int n = 0;
    while (n < 16 && (pages[n] = scsi_malloc(4096))) {
        if (__pa(pages[n]) + 4096 > pool_top) pool_top = __pa(pages[n]) + 4096;
        ++n;
    }
    for (int i = 0; i < n; ++i) scsi_free(pages[i], 4096);
    // Every free block is taken until one lies above the pool, so that the search covers
    // all of memory whatever the boot's layout; the held blocks are chained through their
    // own first word and given back after.
    unsigned long page = first && __pa(reinterpret_cast<void*>(first)) >= pool_top ? first : 0;
    if (first && !page) free_pages(first, 2);
    unsigned long chain = 0;
    while (!page) {
        unsigned long c = __get_free_pages(gfp_atomic, 2);
        if (!c) break;
        if (__pa(reinterpret_cast<void*>(c)) >= pool_top) {
            page = c;
            break;
        }
        *reinterpret_cast<unsigned long*>(c) = chain;
        chain = c;
    }
    while (chain) {
        unsigned long next = *reinterpret_cast<unsigned long*>(chain);
        free_pages(chain, 2);
        chain = next;
    }
    // Only a pool at the very top of memory leaves nothing to bounce from.
    bool above = page != 0;
    if (!above) printk("ktest: scsi_merge: no free memory above the DMA pool, bounce path not run\n");
    ISA_DMA_THRESHOLD = pool_top - 1;
    unsigned free_before = scsi_dma_free_sectors;
    buffers b(2, 1024, 1024, page);
    for (int i = 0; i < 1024; ++i) b.bh[0].b_data[i] = char(i * 7);
    Scsi_Cmnd cmd{};
    cmd.host = f.host;
    cmd.device = f.dev;
    start(&cmd.request, &b.bh[0], WRITE);
    if (above) {
        KT_EXPECT_EQ(f.dev->init_io(&cmd), 1);
        KT_EXPECT(cmd.use_sg == 0 && cmd.request_buffer != b.bh[0].b_data);
        KT_EXPECT(__pa(cmd.request_buffer) + 1024 - 1 <= ISA_DMA_THRESHOLD);
        KT_EXPECT(!memcmp(cmd.request_buffer, b.bh[0].b_data, 1024));
        KT_EXPECT_EQ(scsi_dma_free_sectors, free_before - 2);
        scsi_free_io_buffers(&cmd);
        KT_EXPECT_EQ(scsi_dma_free_sectors, free_before);
        // Two heads apart: a table whose entries are bounced one by one.
        KT_EXPECT(back(f, &cmd.request, &b.bh[1]));
        KT_EXPECT_EQ(f.dev->init_io(&cmd), 1);
        KT_EXPECT_EQ(cmd.use_sg, 2);
        auto* sg = static_cast<scsi_sg*>(cmd.request_buffer);
        KT_EXPECT(cmd.bounce_buffers[0] == b.bh[0].b_data && cmd.bounce_buffers[1] == b.bh[1].b_data);
        KT_EXPECT(__pa(sg[1].address) + sg[1].length - 1 <= ISA_DMA_THRESHOLD);
        scsi_free_io_buffers(&cmd);
        // With the pool nearly gone the table is cut to what could be bounced...
        unsigned left = scsi_dma_free_sectors;
        void* hold[64];
        int held = 0;
        while (scsi_dma_free_sectors > 13 && held < 64) hold[held++] = scsi_malloc(512);
        KT_EXPECT_EQ(f.dev->init_io(&cmd), 1);
        KT_EXPECT(cmd.use_sg == 1 || (cmd.use_sg == 0 && cmd.request_bufflen == 1024));
        KT_EXPECT(cmd.request_bufflen == 1024);
        scsi_free_io_buffers(&cmd);
        // ...and with nothing left at all the request waits rather than go out unbounced.
        while (scsi_dma_free_sectors && held < 64) hold[held++] = scsi_malloc(512);
        log_since log;
        KT_EXPECT_EQ(f.dev->init_io(&cmd), 0);
        KT_EXPECT(log.has("DMA pool exhausted"));
        for (int i = 0; i < held; ++i) scsi_free(hold[i], 512);
        KT_EXPECT_EQ(scsi_dma_free_sectors, left);
    }
    ISA_DMA_THRESHOLD = saved_threshold;
    f.dev->queue_depth = 0;
}
