// Request queues: set-up and clean-up, the fixed pool of requests each queue owns, plugging,
// and the release of finished requests back to their pool.
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/export.h>
#include <tavek/errno.h>
#include <asm/system.h>

kmem_cache* request_cache;
unsigned long blk_max_low_pfn;
unsigned long blk_max_pfn;

namespace {

// Frees every request of one free list; the number freed.
int free_request_list(request_free_list* list) {
    int freed = 0;
    while (!list_empty(&list->list)) {
        list_link* l = list->list.next;
        list_del(l);
        kmem_cache_free(request_cache, request_of(l));
        ++freed;
    }
    if (freed != list->count) printk("request list leak!\n");
    list->count = 0;
    return freed;
}

}  // namespace

extern "C" int blk_grow_request_list(request_queue* q, int n) {
    irq_save_guard masked;
    while (q->total_requests < n) {
        auto* req = static_cast<blkdev_request*>(kmem_cache_alloc(request_cache, gfp_atomic));
        if (!req) break;
        memset(req, 0, sizeof *req);
        req->status = REQUEST_FREE;
        request_free_list* list = &q->free_lists[q->total_requests & 1];
        list_add(&req->link, &list->list);
        ++list->count;
        ++q->total_requests;
    }
    q->batch = q->total_requests / 4;
    if (q->batch > 32) q->batch = 32;
    return q->total_requests;
}

extern "C" void request_pool_init(request_queue* q) {
    for (request_free_list& list : q->free_lists) {
        list_init(&list.list);
        list.count = 0;
    }
    q->total_requests = 0;
    int megabytes = int(num_physpages / 256);
    blk_grow_request_list(q, megabytes >= 32 ? 128 : 64);
    init_waitqueue_head(&q->request_waiters[READ]);
    init_waitqueue_head(&q->request_waiters[WRITE]);
}

extern "C" int blk_init_queue(request_queue* q, request_fn handler) {
    list_init(&q->pending);
    elevator_setup(&q->elevator, &elevator_default);
    request_pool_init(q);
    // A direction without requests would leave its submitters asleep for ever.
    if (q->free_lists[READ].count < BLK_MIN_REQUESTS || q->free_lists[WRITE].count < BLK_MIN_REQUESTS) {
        printk("<3>blk: queue %p: no memory for its requests\n", q);
        free_request_list(&q->free_lists[READ]);
        free_request_list(&q->free_lists[WRITE]);
        q->total_requests = 0;
        return -ENOMEM;
    }
    q->plugged = 0;
    q->head_active = 1;
    q->request_handler = handler;
    q->back_merge_check = default_back_merge;
    q->front_merge_check = default_front_merge;
    q->merge_requests_check = default_merge_requests;
    q->make_request = queue_make_request;
    q->plug = default_plug;
    q->unplug_entry = {.list = {nullptr, nullptr}, .sync = 0, .routine = generic_unplug_device,
                       .data = q};
    blk_queue_bounce_limit(q, u64(blk_max_low_pfn) << 12);
    return 0;
}

extern "C" void blk_cleanup_queue(request_queue* q) {
    int freed = free_request_list(&q->free_lists[READ]);
    freed += free_request_list(&q->free_lists[WRITE]);
    if (q->total_requests - freed)
        printk("blk_cleanup_queue: leaked requests (%d)\n", q->total_requests - freed);
    memset(q, 0, sizeof *q);
}

extern "C" void blk_queue_headactive(request_queue* q, int active) { q->head_active = u8(active); }

extern "C" void blk_queue_make_request(request_queue* q, make_request_fn fn) {
    q->make_request = fn;
}

extern "C" void blk_queue_bounce_limit(request_queue* q, u64 dma_limit) {
    static request_queue* last_reported;
    q->bounce_limit_page = u32(dma_limit >> 12);
    if (dma_limit == u64(blk_max_low_pfn) << 12 || q == last_reported) return;
    last_reported = q;
    printk("blk: queue %p, ", q);
    if (dma_limit == u64(blk_max_pfn) << 12)
        printk("no I/O memory limit\n");
    else
        printk("I/O limit %luMb (mask 0x%Lx)\n", (unsigned long)(dma_limit >> 20),
               (unsigned long long)dma_limit);
}

extern "C" blkdev_request* request_get(request_queue* q, int direction) {
    request_free_list* list = &q->free_lists[direction];
    if (list_empty(&list->list)) return nullptr;
    blkdev_request* req = request_of(list->list.next);
    list_del(&req->link);
    --list->count;
    req->status = REQUEST_ACTIVE;
    req->command = direction;
    req->special = nullptr;
    req->queue = q;
    return req;
}

extern "C" blkdev_request* request_get_wait(request_queue* q, int direction) {
    generic_unplug_device(q);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue_exclusive(&q->request_waiters[direction], &wait);
    blkdev_request* req;
    do {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (q->free_lists[direction].count == 0) schedule();
        irq_save_guard masked;
        req = request_get(q, direction);
    } while (!req);
    remove_wait_queue(&q->request_waiters[direction], &wait);
    set_current_state(TASK_RUNNING);
    return req;
}

extern "C" void blkdev_release_request(blkdev_request* req) {
    request_queue* q = req->queue;
    req->status = REQUEST_FREE;
    req->queue = nullptr;
    if (!q) return;
    int command = req->command;
    request_free_list* list = &q->free_lists[command];
    list_add(&req->link, &list->list);
    ++list->count;
    if (list->count >= q->batch && waitqueue_active(&q->request_waiters[command]))
        __wake_up(&q->request_waiters[command], TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1);
}

extern "C" void generic_unplug_device(void* queue) {
    auto* q = static_cast<request_queue*>(queue);
    irq_save_guard masked;
    if (!q->plugged) return;
    q->plugged = 0;
    if (!list_empty(&q->pending)) q->request_handler(q);
}

extern "C" void default_plug(request_queue* q, dev_t) {
    if (!list_empty(&q->pending) || q->plugged) return;
    q->plugged = 1;
    queue_task(&q->unplug_entry, &tq_disk);
}

EXPORT_SYMBOL(blk_max_low_pfn);
EXPORT_SYMBOL(blk_max_pfn);
EXPORT_SYMBOL(blk_init_queue);
EXPORT_SYMBOL(blk_cleanup_queue);
EXPORT_SYMBOL(blk_queue_headactive);
EXPORT_SYMBOL(blk_queue_make_request);
EXPORT_SYMBOL(blk_queue_bounce_limit);
EXPORT_SYMBOL(blk_grow_request_list);
EXPORT_SYMBOL(generic_unplug_device);
EXPORT_SYMBOL(blkdev_release_request);
