// The elevator: where a new buffer joins the pending requests of a queue. Requests that
// later ones pass lose sequence; at zero they become barriers that nothing passes or joins.
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/export.h>

// Chooses where a buffer goes in a queue's pending list: onto the back or front of a request, or
// behind one as a new request. Both merge functions scan from the tail and report through the
// result and *candidate. The default elevator keeps sectors in order and uses each request's
// sequence to limit how often it is passed; the noop one only merges. elevator_setup gives a queue
// its own copy of a model, so its latencies can be tuned alone.
int elevator_queue_counter;

// Reads get the smaller allowance, so they can be passed fewer times than writes.
const elevator elevator_default = {
    .read_latency = 2048,
    .write_latency = 8192,
    .merge_fn = elevator_default_merge,
    .merge_requests_fn = elevator_default_merge_requests,
    .queue_id = 0,
};

extern "C" void elevator_setup(elevator* e, const elevator* model) {
    *e = *model;
    e->queue_id = elevator_queue_counter++;
}

// Tells whether the buffer sorts between req and the request after it. With 100 then 500, sector
// 300 fits. With 500 then 100 the order turns, so 600 and 50 fit but 300 does not. The last
// request has no successor and gives 0.
extern "C" int buffer_between(buffer_head* bh, blkdev_request* req, list_link* pending) {
    if (req->link.next == pending) return 0;
    blkdev_request* next = request_of(req->link.next);
    u32 s = bh->b_real_sector, r = req->sector;
    if (next->device != req->device) return s > r;
    if (r < s && s < next->sector) return 1;
    if (next->sector > r) return 0;
    // The two are out of order: the buffer fits on either side of the turn.
    return s > r || s < next->sector;
}

extern "C" int elevator_default_merge(request_queue* q, blkdev_request** candidate,
                                      list_link* scan_stop, buffer_head* bh, int direction,
                                      int max_sectors) {
    int result = MERGE_NONE;
    u32 count = bh->b_size >> 9;
    list_link* pending = &q->pending;
    for (list_link* l = pending->prev; l != scan_stop && l != pending; l = l->prev) {
        blkdev_request* req = request_of(l);
        if (req->elevator_sequence <= 0) break;
        if (req->waiter || req->device != bh->b_real_dev) continue;
        // The first fit from the tail is kept as the place to insert, and only a merge found later
        // replaces it.
        if (!*candidate && buffer_between(bh, req, pending)) *candidate = req;
        if (req->command != direction || req->sector_count + count > u32(max_sectors)) continue;
        if (req->sector + req->sector_count == bh->b_real_sector) {
            *candidate = req;
            result = MERGE_BACK;
            break;
        }
        // The first test keeps the unsigned subtraction from wrapping when the request starts
        // below the buffer's length. A request at 100 takes an 8-sector buffer at 92.
        if (req->sector >= count && req->sector - count == bh->b_real_sector) {
            --req->elevator_sequence;
            *candidate = req;
            result = MERGE_FRONT;
            break;
        }
    }
    if (*candidate) {
        // Requests behind the candidate are the ones being passed. A new request costs them 16 and
        // a merge 1, so a sequence of 2048 lasts for 128 insertions.
        int loss = result == MERGE_NONE ? 16 : 1;
        for (list_link* l = (*candidate)->link.next; l != pending; l = l->next)
            request_of(l)->elevator_sequence -= loss;
    }
    return result;
}

extern "C" void elevator_default_merge_requests(blkdev_request* req, blkdev_request* next) {
    // The joined request keeps the smaller sequence, so neither half waits longer than it was
    // allowed: 40 and 12 give 12.
    if (next->elevator_sequence < req->elevator_sequence)
        req->elevator_sequence = next->elevator_sequence;
}

extern "C" int elevator_noop_merge(request_queue* q, blkdev_request** candidate,
                                   list_link* scan_stop, buffer_head* bh, int direction,
                                   int max_sectors) {
    u32 count = bh->b_size >> 9;
    list_link* pending = &q->pending;
    for (list_link* l = pending->prev; l != scan_stop && l != pending; l = l->prev) {
        blkdev_request* req = request_of(l);
        if (req->command != direction || req->device != bh->b_real_dev) continue;
        if (req->sector_count + count > u32(max_sectors) || req->waiter) continue;
        if (req->sector + req->sector_count == bh->b_real_sector) {
            *candidate = req;
            return MERGE_BACK;
        }
        if (req->sector >= count && req->sector - count == bh->b_real_sector) {
            *candidate = req;
            return MERGE_FRONT;
        }
    }
    *candidate = list_empty(pending) ? nullptr : request_of(pending->prev);
    // With no merge the buffer goes behind the last request; a null candidate means the queue is
    // empty.
    return MERGE_NONE;
}

extern "C" void elevator_noop_merge_requests(blkdev_request*, blkdev_request*) {}

EXPORT_SYMBOL(elevator_setup);
