// What drivers call as buffers and requests finish.
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/kdev_t.h>
#include <tavek/kernel.h>
#include <tavek/wait.h>
#include <tavek/export.h>

// Completes a request one buffer at a time: the driver calls end_that_request_first until it
// returns 0, then end_that_request_last to wake a waiter and release the request. Each step moves
// the request's position on to the next buffer.
extern "C" int end_that_request_first(blkdev_request* req, int uptodate, const char* name) {
    req->errors = 0;
    if (!uptodate)
        printk("end_request: I/O error, dev %s (%s), sector %lu\n", kdevname(req->device), name,
               (unsigned long)req->sector);
    buffer_head* bh = req->first_bh;
    if (!bh) return 0;
    u32 done = bh->b_size >> 9;
    req->first_bh = bh->b_req_next;
    // Unlinked before b_end_io, after which the buffer belongs to its owner again.
    bh->b_req_next = nullptr;
    bh->b_end_io(bh, uptodate);
    buffer_head* next = req->first_bh;
    if (!next) return 0;
    req->layer_sector += done;
    req->sector = req->layer_sector;
    // An 8-sector request at 100 that finishes a 2-sector buffer goes on at 102 with 6 left.
    req->layer_sector_count -= done;
    req->sector_count = req->layer_sector_count;
    req->current_sectors = req->layer_current_sectors = next->b_size >> 9;
    if (req->sector_count < req->current_sectors) {
        req->sector_count = req->current_sectors;
        printk("end_request: buffer-list destroyed\n");
    }
    req->buffer = next->b_data;
    return 1;
}

extern "C" void end_that_request_last(blkdev_request* req) {
    if (req->waiter) complete(req->waiter);
    blkdev_release_request(req);
}

EXPORT_SYMBOL(end_that_request_first);
EXPORT_SYMBOL(end_that_request_last);
