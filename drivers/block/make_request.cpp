// The default make_request of a queue: a buffer joins a pending request through the elevator
// or gets a new request of its own, sorted in where the elevator says.
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <tavek/export.h>
#include <asm/page.h>
#include <asm/system.h>

namespace {

// Places each submitted buffer in the queue's pending list: queue_make_request asks the elevator
// for a position, then appends the buffer to a request, prepends it or fills a new request. The
// merge checks keep a request's segment count within a limit, and a check that agrees may already
// have raised that count, so the merge must then be carried out. A request that has grown may now
// touch its neighbour, and try_merge_next joins the two. The scan and the list changes happen
// under one guard; a wait for a free request means scanning again.
bool segment_room(blkdev_request* req, int max_segments) {
    if (req->segments >= u32(max_segments)) return false;
    ++req->segments;
    return true;
}

int max_sectors_of(dev_t dev) {
    int* table = blk_table_row(max_sectors, dev);
    return table ? table[minor_of(dev)] : MAX_SECTORS_DEFAULT;
}

}  // namespace

// The test uses physical addresses: 1024 bytes at 0x10000 continue into a buffer at 0x10400, but
// not into one at 0x10800.
extern "C" int blk_seg_merge_ok(buffer_head* first, buffer_head* second) {
    return __pa(first->b_data) + first->b_size == __pa(second->b_data);
}

extern "C" int default_back_merge(request_queue*, blkdev_request* req, buffer_head* bh,
                                  int max_segments) {
    // A buffer contiguous with the tail extends the last segment, and the short circuit leaves the
    // count alone; only a gap uses up a segment.
    return blk_seg_merge_ok(req->last_bh, bh) || segment_room(req, max_segments);
}

extern "C" int default_front_merge(request_queue*, blkdev_request* req, buffer_head* bh,
                                   int max_segments) {
    return blk_seg_merge_ok(bh, req->first_bh) || segment_room(req, max_segments);
}

extern "C" int default_merge_requests(request_queue*, blkdev_request* req, blkdev_request* next,
                                      int max_segments) {
    u32 total = req->segments + next->segments;
    // Requests of 3 and 4 segments whose meeting ends are contiguous in memory make 6, not 7.
    if (blk_seg_merge_ok(req->last_bh, next->first_bh)) --total;
    if (total > u32(max_segments)) return 0;
    req->segments = total;
    return 1;
}

// A merged buffer comes with new_io 0: its sectors are added, but the number of requests stays the
// same.
extern "C" void disk_stat_account(dev_t dev, int command, u32 sectors, int new_io) {
    int major = major_of(dev), minor = minor_of(dev);
    if (major >= 16) return;
    int index = 0;
    // Majors 3 and 13 have 64 minors to a disk, so minor 70 gives index 1; major 8 has 16, so
    // minor 35 gives index 2.
    if (major == 3 || major == 13) index = (minor >> 6) & 1;
    else if (major == 8) index = minor / 16;
    if (index >= 16) return;
    if (new_io) ++kstat.disk_requests[major][index];
    if (command == READ) {
        if (new_io) ++kstat.disk_read_requests[major][index];
        kstat.disk_blocks_read[major][index] += sectors;
    } else if (command == WRITE) {
        if (new_io) ++kstat.disk_write_requests[major][index];
        kstat.disk_blocks_written[major][index] += sectors;
    } else {
        printk("<3>drive_stat_acct: cmd not R/W?\n");
    }
}

extern "C" void try_merge_next(request_queue* q, blkdev_request* req, int max_sectors,
                               int max_segments) {
    blkdev_request* next = request_of(req->link.next);
    // The requests must meet exactly: 8 sectors from sector 100 need a next that starts at 108.
    if (req->sector + req->sector_count != next->sector) return;
    if (req->command != next->command || req->device != next->device) return;
    // next is released at the end, so one that has a waiter must stay whole.
    if (req->sector_count + next->sector_count > u32(max_sectors) || next->waiter) return;
    // This check can rewrite req's segment count, so it runs last, when nothing after it can
    // refuse the merge.
    if (!q->merge_requests_check(q, req, next, max_segments)) return;
    q->elevator.merge_requests_fn(req, next);
    req->last_bh->b_req_next = next->first_bh;
    req->last_bh = next->last_bh;
    req->layer_sector_count += next->layer_sector_count;
    req->sector_count = req->layer_sector_count;
    list_del(&next->link);
    blkdev_release_request(next);
}

extern "C" int queue_make_request(request_queue* q, int direction, buffer_head* bh) {
    // Read-ahead becomes a plain read here, so it too waits when no request is free.
    if (direction == READA) direction = READ;
    BUG_ON(direction != READ && direction != WRITE);
    int latency = direction == READ ? q->elevator.read_latency : q->elevator.write_latency;
    BUG_ON(!buffer_mapped(bh));
    u32 count = bh->b_size >> 9;
    u32 sector = bh->b_real_sector;
    int max_sectors = max_sectors_of(bh->b_real_dev);
    blkdev_request* spare = nullptr;
    list_link* pending = &q->pending;
    bh->b_req_next = nullptr;

    bool wait_for_request = false;
    // A pass that finds no free request ends and drops the guard. The next one waits for a
    // request, then repeats the scan, because the list may have changed during the sleep.
    for (;;) {
        // Waiting for a free request sleeps, so it happens before the queue is masked.
        if (wait_for_request) spare = request_get_wait(q, direction);
        wait_for_request = false;
        irq_save_guard masked;
        // The default place is the tail; on an empty list this is the list head itself.
        list_link* insert_after = pending->prev;
        blkdev_request* candidate = nullptr;
        bool merged = false;
        if (list_empty(pending)) {
            q->plug(q, bh->b_real_dev);
        } else {
            list_link* scan_stop = pending;
            // With head_active set and the queue unplugged, the first request may be in the
            // driver's hands, so the scan must stop before it.
            if (q->head_active && !q->plugged) scan_stop = pending->next;
            int result = q->elevator.merge_fn(q, &candidate, scan_stop, bh, direction,
                                              max_sectors);
            switch (result) {
            case MERGE_BACK:
                if (!q->back_merge_check(q, candidate, bh, MAX_SEGMENTS)) {
                    // The buffer still belongs directly behind the candidate, so its new request
                    // goes there and sector order is kept.
                    insert_after = &candidate->link;
                    break;
                }
                candidate->last_bh->b_req_next = bh;
                candidate->last_bh = bh;
                candidate->layer_sector_count += count;
                candidate->sector_count = candidate->layer_sector_count;
                disk_stat_account(candidate->device, candidate->command, count, 0);
                // For the last request link.next is the list head, which is no request and must
                // not reach try_merge_next.
                if (candidate->link.next != pending)
                    try_merge_next(q, candidate, max_sectors, MAX_SEGMENTS);
                merged = true;
                break;
            case MERGE_FRONT:
                if (!q->front_merge_check(q, candidate, bh, MAX_SEGMENTS)) {
                    insert_after = candidate->link.prev;
                    break;
                }
                bh->b_req_next = candidate->first_bh;
                candidate->first_bh = bh;
                // The request now begins with this buffer, so its data pointer, current count and
                // start sector all move to it.
                candidate->buffer = bh->b_data;
                candidate->current_sectors = candidate->layer_current_sectors = count;
                candidate->sector = candidate->layer_sector = sector;
                candidate->layer_sector_count += count;
                candidate->sector_count = candidate->layer_sector_count;
                disk_stat_account(candidate->device, candidate->command, count, 0);
                // Here the previous request absorbs the candidate. It must be neither the list
                // head nor the active first request that scan_stop marks.
                if (candidate->link.prev != scan_stop && candidate->link.prev != pending)
                    try_merge_next(q, request_of(candidate->link.prev), max_sectors,
                                   MAX_SEGMENTS);
                merged = true;
                break;
            case MERGE_NONE:
                if (candidate) insert_after = &candidate->link;
                break;
            default:
                printk("elevator returned crap (%d)\n", result);
                BUG();
            }
        }
        if (!merged) {
            blkdev_request* req = spare;
            if (!req) req = request_get(q, direction);
            if (!req) {
                wait_for_request = true;
                continue;
            }
            spare = nullptr;
            req->elevator_sequence = latency;
            req->command = direction;
            req->errors = 0;
            req->sector = req->layer_sector = sector;
            req->sector_count = req->layer_sector_count = count;
            req->current_sectors = req->layer_current_sectors = count;
            req->segments = req->hw_segments = 1;
            req->buffer = bh->b_data;
            req->waiter = nullptr;
            req->first_bh = req->last_bh = bh;
            req->device = bh->b_real_dev;
            req->start_time = u32(jiffies);
            disk_stat_account(req->device, req->command, count, 1);
            // A new request must never go in front of the active first one.
            BUG_ON(insert_after == pending && !q->plugged && q->head_active &&
                   !list_empty(pending));
            list_add(&req->link, insert_after);
        }
        // The repeated scan can end in a merge, which leaves the request that was waited for
        // unused.
        if (spare) blkdev_release_request(spare);
        return 0;
    }
}

EXPORT_SYMBOL(blk_seg_merge_ok);
