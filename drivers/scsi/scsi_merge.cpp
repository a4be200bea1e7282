// Merge checks that keep a request within what the host moves in one command, segment
// counting, and building a command's buffer or scatter table just before dispatch (with
// bounce buffers from the DMA pool for hosts that reach only low memory).
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/buffer_head.h>
#include <tavek/mm.h>
#include <ruze/ruze.h>

namespace {

constexpr u32 MAX_SG_ENTRIES = 4096 / sizeof(scsi_sg);  // 204

scsi_host* host_of(request_queue* q) { return static_cast<scsi_device*>(q->queue_data)->host; }

unsigned long phys(const buffer_head* bh) {
    return (unsigned long)(bh->b_page - mem_map) * PAGE_SIZE + ((unsigned long)bh->b_data & 0xFFF);
}
bool at_threshold(const buffer_head* bh) { return phys(bh) - 1 == ISA_DMA_THRESHOLD; }
bool below_threshold(const buffer_head* bh) { return phys(bh) - 1 < ISA_DMA_THRESHOLD; }

int new_segment(scsi_host* h, blkdev_request* req, int max_segments) {
    u32 limit = u32(max_segments) < MAX_SG_ENTRIES ? u32(max_segments) : MAX_SG_ENTRIES;
    if (req->segments >= h->sg_table_size || req->segments >= limit) return 0;
    ++req->segments;
    return 1;
}

// Segment count with the page-size rule of low-memory hosts.
u32 count_segments(scsi_host* h, buffer_head* first, bool clustering) {
    if (!first) return 0;
    u32 count = first->b_size > 4096 ? 2 : 1;
    u32 seg_size = first->b_size;
    buffer_head* seg_start = first;
    for (buffer_head *prev = first, *bh = first->b_req_next; bh; prev = bh, bh = bh->b_req_next) {
        bool join = false;
        if (clustering && !(h->isa_dma_only && at_threshold(bh)) && blk_seg_merge_ok(prev, bh)) {
            join = !(h->isa_dma_only && !below_threshold(seg_start) && seg_size + bh->b_size > 4096);
        }
        if (join) {
            seg_size += bh->b_size;
        } else {
            ++count;
            seg_size = bh->b_size;
            seg_start = bh;
        }
    }
    return count;
}

u32 last_segment_size(blkdev_request* req) {
    u32 size = 0;
    for (buffer_head *prev = nullptr, *bh = req->first_bh; bh; prev = bh, bh = bh->b_req_next)
        size = (prev && blk_seg_merge_ok(prev, bh)) ? size + bh->b_size : bh->b_size;
    return size;
}

template <bool Clustered, bool Dma>
int back_merge(request_queue* q, blkdev_request* req, buffer_head* bh, int max_segments) {
    scsi_host* h = host_of(q);
    if (req->sector_count + (bh->b_size >> 9) > h->max_sectors) return 0;
    if (Clustered) {
        if (Dma && at_threshold(req->last_bh)) return new_segment(h, req, max_segments);
        if (blk_seg_merge_ok(req->last_bh, bh)) {
            if (!Dma || below_threshold(bh)) return 1;
            if (last_segment_size(req) + bh->b_size <= 4096) return 1;
        }
    }
    return new_segment(h, req, max_segments);
}

template <bool Clustered, bool Dma>
int front_merge(request_queue* q, blkdev_request* req, buffer_head* bh, int max_segments) {
    scsi_host* h = host_of(q);
    if (req->sector_count + (bh->b_size >> 9) > h->max_sectors) return 0;
    if (Clustered) {
        if (Dma && at_threshold(bh)) return new_segment(h, req, max_segments);
        if (blk_seg_merge_ok(bh, req->first_bh)) {
            if (!Dma || below_threshold(bh)) return 1;
            buffer_head* old = bh->b_req_next;
            bh->b_req_next = req->first_bh;
            u32 count = count_segments(h, bh, true);
            bh->b_req_next = old;
            if (count == req->segments) return 1;
        }
    }
    return new_segment(h, req, max_segments);
}

template <bool Clustered, bool Dma>
int merge_requests(request_queue* q, blkdev_request* req, blkdev_request* next, int max_segments) {
    scsi_host* h = host_of(q);
    if (req->special || next->special) return 0;
    u32 total = req->segments + next->segments;
    if (total - 1 > h->sg_table_size || req->sector_count + next->sector_count > h->max_sectors)
        return 0;
    if (Clustered && blk_seg_merge_ok(req->last_bh, next->first_bh) &&
        !(Dma && (at_threshold(next->first_bh) ||
                  (!below_threshold(next->first_bh) &&
                   last_segment_size(req) + next->first_bh->b_size > 4096)))) {
        req->segments = total - 1;
        return 1;
    }
    u32 limit = u32(max_segments) < MAX_SG_ENTRIES ? u32(max_segments) : MAX_SG_ENTRIES;
    if (total > limit || total > h->sg_table_size) return 0;
    req->segments = total;
    return 1;
}

int single_buffer(Scsi_Cmnd* cmd, u32 sectors, bool dma) {
    blkdev_request* rq = &cmd->request;
    scsi_host* h = cmd->host;
    if (dma && h->high_memory_io) return 0;
    char* data = rq->first_bh->b_data;
    rq->buffer = data;
    cmd->request_buffer = data;
    if (dma && __pa(data) + sectors * 512 - 1 > ISA_DMA_THRESHOLD) {
        void* bounce = scsi_malloc(sectors * 512);
        if (!bounce) {
            printk("Warning - running low on DMA memory\n");
            sectors = rq->current_sectors;
            bounce = scsi_malloc(sectors * 512);
        }
        if (!bounce) {
            scsi_dma_exhausted(cmd, 0);
            // Never hand the host a buffer it cannot reach: wait for the pool instead.
            return 0;
        }
        if (rq->command == WRITE) memcpy(bounce, data, sectors * 512);
        cmd->request_buffer = bounce;
    }
    cmd->request_bufflen = sectors * 512;
    cmd->use_sg = 0;
    return 1;
}

template <bool Clustered, bool Dma> int build_io(Scsi_Cmnd* cmd, bool recounted) {
    blkdev_request* rq = &cmd->request;
    scsi_host* h = cmd->host;
    u32 n = rq->segments;
    if (Dma && scsi_dma_free_sectors <= 10) return single_buffer(cmd, rq->current_sectors, true);
    if (n == 1 && !h->high_memory_io) {
        if (!Dma) {
            rq->buffer = rq->first_bh->b_data;
            cmd->request_buffer = rq->buffer;
            cmd->request_bufflen = rq->sector_count * 512;
            cmd->use_sg = 0;
            return 1;
        }
        return single_buffer(cmd, rq->sector_count, true);
    }
    if (n == 0 || n > MAX_SG_ENTRIES) return 0;
    u32 entry = Dma ? sizeof(scsi_sg) + sizeof(void*) : sizeof(scsi_sg);
    u32 len = (n * entry + 511) & ~511u;
    if (len > 4096) return 0;
    auto* sg = static_cast<scsi_sg*>(scsi_malloc(len));
    if (!sg) return 0;
    memset(sg, 0, len);
    cmd->sglist_len = u16(len);
    cmd->use_sg = u16(n);
    cmd->bounce_buffers = Dma ? reinterpret_cast<void**>(sg + n) : nullptr;
    cmd->request_buffer = sg;
    cmd->request_bufflen = 0;
    u32 made = 0;
    buffer_head* prev = nullptr;
    for (buffer_head* bh = rq->first_bh; bh; prev = bh, bh = bh->b_req_next) {
        bool join = false;
        if (Clustered && prev && made && blk_seg_merge_ok(prev, bh)) {
            join = !Dma || (!at_threshold(prev) &&
                            (below_threshold(bh) || sg[made - 1].length + bh->b_size <= 4096));
        }
        if (join) {
            sg[made - 1].length += bh->b_size;
        } else {
            if (made == n) {
                made++;
                break;
            }
            scsi_sg& e = sg[made++];
            if (h->high_memory_io) {
                e.page = bh->b_page;
                e.offset = (unsigned long)bh->b_data & 0xFFF;
            } else {
                e.address = bh->b_data;
            }
            e.length = bh->b_size;
        }
        cmd->request_bufflen += bh->b_size;
    }
    if (made != n) {
        printk("Incorrect number of segments after building list\n");
        if (made > n) {
            // More pieces than the table holds would move the wrong data: count again and
            // build once more.
            scsi_free(sg, len);
            cmd->use_sg = 0;
            cmd->request_buffer = nullptr;
            cmd->bounce_buffers = nullptr;
            if (recounted) return 0;
            scsi_recount_segments(cmd);
            return build_io<Clustered, Dma>(cmd, true);
        }
        // Fewer pieces: the table holds all of them.
        cmd->use_sg = u16(made);
        n = made;
    }
    if (!Dma) return 1;

    cmd->request_bufflen = 0;
    for (u32 i = 0; i < n; ++i) {
        scsi_sg& e = sg[i];
        unsigned long end = __pa(e.address) + e.length - 1;
        if (end > ISA_DMA_THRESHOLD) {
            u32 sectors = e.length >> 9;
            void* bounce = nullptr;
            if (scsi_dma_free_sectors > sectors + 10) bounce = scsi_malloc(e.length);
            if (!bounce) {
                printk("Warning - running low on DMA memory\n");
                if (i == 0) {
                    scsi_free(sg, len);
                    cmd->bounce_buffers = nullptr;
                    cmd->request_buffer = nullptr;
                    cmd->use_sg = 0;
                    u32 count;
                    if (scsi_dma_free_sectors <= 30) {
                        count = rq->current_sectors;
                    } else {
                        count = 0;
                        for (buffer_head* bh = rq->first_bh; bh; bh = bh->b_req_next) {
                            u32 s = bh->b_size >> 9;
                            if (scsi_dma_free_sectors < count + s + 30) break;
                            count += s;
                            if (count == sectors) break;
                        }
                        if (!count) count = rq->current_sectors;
                    }
                    return single_buffer(cmd, count, true);
                }
                cmd->use_sg = u16(i);
                return 1;
            }
            cmd->bounce_buffers[i] = e.address;
            if (rq->command == WRITE) memcpy(bounce, e.address, e.length);
            e.address = static_cast<char*>(bounce);
        }
        cmd->request_bufflen += e.length;
    }
    return 1;
}

template <bool Clustered, bool Dma> int init_io(Scsi_Cmnd* cmd) {
    return build_io<Clustered, Dma>(cmd, false);
}

}  // namespace

extern "C" {

// The checks and set-ups each kind of host gets, under their own names.
#define SCSI_MERGE_SET(suffix, C, D)                                                                        \
    int scsi_back_merge##suffix(request_queue* q, blkdev_request* r, buffer_head* bh, int m) {              \
        return back_merge<C, D>(q, r, bh, m);                                                             \
    }                                                                                                       \
    int scsi_front_merge##suffix(request_queue* q, blkdev_request* r, buffer_head* bh, int m) {             \
        return front_merge<C, D>(q, r, bh, m);                                                            \
    }                                                                                                       \
    int scsi_merge_requests##suffix(request_queue* q, blkdev_request* r, blkdev_request* n, int m) {        \
        return merge_requests<C, D>(q, r, n, m);                                                          \
    }
SCSI_MERGE_SET(, false, false)
SCSI_MERGE_SET(_clustered, true, false)
SCSI_MERGE_SET(_dma_clustered, true, true)
#undef SCSI_MERGE_SET

int scsi_init_io(Scsi_Cmnd* cmd) { return init_io<false, false>(cmd); }
int scsi_init_io_clustered(Scsi_Cmnd* cmd) { return init_io<true, false>(cmd); }
int scsi_init_io_dma(Scsi_Cmnd* cmd) { return init_io<false, true>(cmd); }
int scsi_init_io_dma_clustered(Scsi_Cmnd* cmd) { return init_io<true, true>(cmd); }

void scsi_choose_merge_fns(scsi_device* dev) {
    scsi_host* h = dev->host;
    request_queue* q = &dev->request_queue;
    // The non-clustered checks are the same for every host; only the set-up bounces.
    if (!h->clustering) {
        q->back_merge_check = scsi_back_merge;
        q->front_merge_check = scsi_front_merge;
        q->merge_requests_check = scsi_merge_requests;
        dev->init_io = h->isa_dma_only ? scsi_init_io_dma : scsi_init_io;
    } else if (h->isa_dma_only) {
        q->back_merge_check = scsi_back_merge_dma_clustered;
        q->front_merge_check = scsi_front_merge_dma_clustered;
        q->merge_requests_check = scsi_merge_requests_dma_clustered;
        dev->init_io = scsi_init_io_dma_clustered;
    } else {
        q->back_merge_check = scsi_back_merge_clustered;
        q->front_merge_check = scsi_front_merge_clustered;
        q->merge_requests_check = scsi_merge_requests_clustered;
        dev->init_io = scsi_init_io_clustered;
    }
    u64 limit = u64(blk_max_low_pfn) << 12;
    blk_queue_bounce_limit(q, limit);
}

void scsi_recount_segments(Scsi_Cmnd* cmd) {
    cmd->request.segments = count_segments(cmd->host, cmd->request.first_bh, cmd->host->clustering);
}
}
