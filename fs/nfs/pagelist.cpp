// NFS page requests: made under the mount's limit of 256, counted by references, locked by
// their busy bit, kept in page order on the inode's lists and in time order on the mount's
// queues, and gathered into runs of whole contiguous pages for one call.
#include <tavek/nfs_page.h>
#include <tavek/rpc_clnt.h>
#include <tavek/file_table.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Hands out page requests under a per-mount counter and moves them between lists as I/O is started
// and finished. A request starts with one reference; nfs_page_try_lock adds a second that
// nfs_page_unlock drops. The take routines lock requests, move them from an inode's sorted list to
// the caller's list and queue them on the mount's busy_queue. When nfs_page_new finds the counter
// at its limit, it calls nfs_reclaim_requests, which waits on that queue or starts more I/O.
// nfs_page_cache_init must succeed before the first request is made.
constinit kmem_cache* nfs_page_cachep = nullptr;

// Yields granted to a memory shortage before nfs_page_new gives up.
constexpr int nfs_alloc_tries = 8;

nfs_server_info* server_of(const nfs_page* req) { return NFS_SERVER(req->owner); }

// Does not test that prev reaches the end of its page, so callers pair it with ends_page. A whole
// page 4 is continued by page 5 at offset 0, but not by page 6 or by page 5 at offset 512.
bool continues_run(const nfs_page* prev, const nfs_page* next) {
    return next->credential == prev->credential && nfs_page_index(next) == nfs_page_index(prev) + 1 &&
           next->offset == 0;
}

bool ends_page(const nfs_page* req) { return req->offset + req->count == PAGE_SIZE; }

// The request must already be locked, because nfs_page_list_remove panics on a listed request that
// is not busy.
void take_into(nfs_page* req, list_link* dst, nfs_server_info* server) {
    nfs_page_list_remove(req);
    nfs_page_list_insert(req, dst);
    list_del(&req->queue_link);
    list_add_tail(&req->queue_link, &server->busy_queue);
}

// A run from the inode list, starting at req.
int take_run(nfs_page* req, list_link* dst, u32 max) {
    int n = 0;
    for (;;) {
        if (!nfs_page_try_lock(req)) break;
        // The list head and the successor are read first, since take_into clears on_list and
        // relinks work_link.
        list_link* inode_list = req->on_list;
        list_link* next_link = req->work_link.next;
        nfs_server_info* server = server_of(req);
        take_into(req, dst, server);
        n++;
        // The limit is tested after the take, so even a max of 0 yields one request.
        if (u32(n) >= max || next_link == inode_list || !ends_page(req)) break;
        nfs_page* next = nfs_page_of(next_link);
        if (!continues_run(req, next)) break;
        req = next;
    }
    return n;
}

int queue_take(list_link* queue, list_link* dst, u32 max, bool expired_only) {
    list_for_each(l, queue) {
        nfs_page* req = nfs_page_of_queue(l);
        // The queue is in time order, so the first unexpired request ends the search. The signed
        // difference survives a wrap of jiffies: a timeout 5 ticks before the wrap, seen 5 ticks
        // after it, gives 10 and counts as expired.
        if (expired_only && long(jiffies - req->timeout) < 0) return 0;
        // A busy request gives 0 and the scan moves on. After a take the loop is left at once,
        // because the link it stands on now belongs to another queue.
        if (int n = take_run(req, dst, max)) return n;
    }
    return 0;
}

}  // namespace

u32 nfs_page_index(const nfs_page* req) { return u32(req->data_page->index); }

extern "C" {

int* nfs_request_count(nfs_server_info* server) { return &server->writeback->requests; }

nfs_page* nfs_page_new(rpc_cred* cred, inode* i, page* p, unsigned offset, unsigned count) {
    nfs_server_info* server = NFS_SERVER(i);
    int* requests = nfs_request_count(server);
    nfs_page* req;
    int failures = 0;
    for (;;) {
        int reclaimed;
        // Counting first and testing the result claims the slot atomically, so two callers cannot
        // both get the last one. Each path that ends without a request gives its count back.
        if (u32(__atomic_add_fetch(requests, 1, __ATOMIC_SEQ_CST)) <= NFS_MAX_REQUESTS) {
            req = static_cast<nfs_page*>(kmem_cache_alloc(nfs_page_cachep, gfp_nofs));
            if (req) break;
            __atomic_sub_fetch(requests, 1, __ATOMIC_SEQ_CST);
            // Below the limit reclaim has nothing to free: the memory itself is short.
            reclaimed = -ENOMEM;
        } else {
            __atomic_sub_fetch(requests, 1, __ATOMIC_SEQ_CST);
            reclaimed = nfs_reclaim_requests(server);
            if (reclaimed > 0) continue;
        }
        if (current->signal_pending && server->client->interruptible) return ERR_PTR<nfs_page>(-ERESTARTSYS);
        // Nothing preempts this loop, so a shortage that outlasts a few yields is the
        // caller's error to report rather than a spin.
        if (reclaimed < 0 && ++failures >= nfs_alloc_tries) return ERR_PTR<nfs_page>(-ENOMEM);
        yield();
    }
    // The lists are initialised after the clearing because list_empty on these links is how the
    // other routines tell whether a request is listed.
    memset(req, 0, sizeof *req);
    list_init(&req->inode_link);
    list_init(&req->queue_link);
    list_init(&req->work_link);
    init_waitqueue_head(&req->wait);
    get_page(p);
    req->data_page = p;
    req->offset = offset;
    req->count = count;
    if (cred) __atomic_add_fetch(&cred->count, 1, __ATOMIC_SEQ_CST);
    req->credential = cred;
    // No reference is taken on the inode, so it must outlive the request: server_of goes through
    // owner.
    req->owner = i;
    req->refcount = 1;
    return req;
}

// Each field is cleared once released, so the final nfs_page_put may follow an earlier detach
// without releasing anything twice. The mount's slot is given back together with the page.
void nfs_page_detach(nfs_page* req) {
    if (req->file_ref) {
        fput(req->file_ref);
        req->file_ref = nullptr;
    }
    if (req->credential) {
        put_rpccred(req->credential);
        req->credential = nullptr;
    }
    if (req->data_page) {
        __free_page(req->data_page);
        req->data_page = nullptr;
        __atomic_sub_fetch(nfs_request_count(server_of(req)), 1, __ATOMIC_SEQ_CST);
    }
}

void nfs_page_put(nfs_page* req) {
    if (__atomic_sub_fetch(&req->refcount, 1, __ATOMIC_SEQ_CST) != 0) return;
    // A queue link may remain at the last put and is removed here, but a request still on an inode
    // or work list, or still busy, is a fatal error.
    if (!list_empty(&req->queue_link)) list_del(&req->queue_link);
    if (!list_empty(&req->inode_link) || !list_empty(&req->work_link) || nfs_page_busy(req))
        panic("nfs_page_put: request %p still listed or busy", req);
    if (req->owner && *nfs_request_count(server_of(req)) < 0) panic("nfs_page_put: negative request count");
    nfs_page_detach(req);
    kmem_cache_free(nfs_page_cachep, req);
}

bool nfs_page_try_lock(nfs_page* req) {
    // The old flags tell who set the bit, so only one caller wins; its reference keeps the request
    // alive while it is busy.
    if (__atomic_fetch_or(&req->flags, NFS_PAGE_BUSY, __ATOMIC_SEQ_CST) & NFS_PAGE_BUSY) return false;
    __atomic_add_fetch(&req->refcount, 1, __ATOMIC_SEQ_CST);
    return true;
}

void nfs_page_unlock(nfs_page* req) {
    if (!nfs_page_busy(req)) {
        printk("<3>NFS: Invalid unlock attempted\n");
        panic("nfs_page_unlock: request not busy");
    }
    // The bit is cleared before the wakeup so that waiters find the request idle. The put comes
    // last since it may free the request and its wait queue.
    __atomic_fetch_and(&req->flags, ~NFS_PAGE_BUSY, __ATOMIC_SEQ_CST);
    if (waitqueue_active(&req->wait)) wake_up_all(&req->wait);
    nfs_page_put(req);
}

void nfs_page_list_insert(nfs_page* req, list_link* head) {
    if (!list_empty(&req->work_link)) {
        printk("<3>NFS: Add to list failed!\n");
        panic("nfs_page_list_insert: request already listed");
    }
    u32 index = nfs_page_index(req);
    // The search runs back from the tail and passes equal indexes. Inserting page 5 into 3, 5, 7
    // stops at 3 and places the new request before the old 5.
    list_link* pos = head->prev;
    while (pos != head && nfs_page_index(nfs_page_of(pos)) >= index) pos = pos->prev;
    list_insert_between(&req->work_link, pos, pos->next);
    req->on_list = head;
}

void nfs_page_list_remove(nfs_page* req) {
    if (list_empty(&req->work_link)) return;
    if (!nfs_page_busy(req)) {
        printk("<3>NFS: unlocked request attempted removed from list!\n");
        panic("nfs_page_list_remove: request not busy");
    }
    list_del(&req->work_link);
    req->on_list = nullptr;
}

int nfs_page_wait_idle(nfs_page* req) {
    if (!nfs_page_busy(req)) return 0;
    rpc_clnt* clnt = server_of(req)->client;
    bool intr = clnt->interruptible;
    sigset_t oldset;
    if (intr) rpc_clnt_sigmask(clnt, &oldset);
    int error = 0;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&req->wait, &wait);
    for (;;) {
        // The state is set before the busy test, so a wakeup arriving between the test and
        // schedule is not lost.
        set_current_state(intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        if (!nfs_page_busy(req)) break;
        if (intr && current->signal_pending) {
            error = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&req->wait, &wait);
    if (intr) rpc_clnt_sigunmask(clnt, &oldset);
    return error;
}

int nfs_page_gather_run(list_link* head, list_link* dst, u32 max) {
    int n = 0;
    nfs_page* prev = nullptr;
    while (!list_empty(head)) {
        nfs_page* req = nfs_page_of(head->next);
        // Only the last request of a run may end inside its page. With max 2, whole pages 4, 5 and
        // 6 give 4 and 5, and 6 stays on head.
        if (prev && (!ends_page(prev) || u32(n) >= max || !continues_run(prev, req))) break;
        nfs_page_list_remove(req);
        nfs_page_list_insert(req, dst);
        n++;
        prev = req;
    }
    return n;
}

int nfs_queue_take(list_link* queue, list_link* dst, u32 max) { return queue_take(queue, dst, max, false); }
int nfs_queue_take_expired(list_link* queue, list_link* dst, u32 max) { return queue_take(queue, dst, max, true); }

int nfs_list_take_range(list_link* head, list_link* dst, file* f, u32 first, u32 count) {
    // A count of 0 means no upper bound; first 10 with count 4 ends at page 13.
    u32 last = count ? first + count - 1 : ~0u;
    int n = 0;
    list_link* l = head->next;
    while (l != head) {
        nfs_page* req = nfs_page_of(l);
        // Step on before take_into moves the request to another list.
        l = l->next;
        if (f && req->file_ref != f) continue;
        u32 index = nfs_page_index(req);
        if (index < first) continue;
        if (index > last) break;
        if (!nfs_page_try_lock(req)) continue;
        take_into(req, dst, server_of(req));
        n++;
    }
    return n;
}

int nfs_reclaim_requests(nfs_server_info* server) {
    int* requests = nfs_request_count(server);
    for (;;) {
        while (*requests > int(NFS_MAX_REQUESTS - 1) && !list_empty(&server->busy_queue)) {
            nfs_page* req = nfs_page_of_queue(server->busy_queue.next);
            // The extra reference keeps the request alive through the sleep, as its unlock may
            // drop the last other one.
            __atomic_add_fetch(&req->refcount, 1, __ATOMIC_SEQ_CST);
            list_del(&req->queue_link);
            int error = nfs_page_wait_idle(req);
            nfs_page_put(req);
            if (error) return 0;
        }
        // Returns 1 once a slot is free, 0 on a signal or when there is nothing to start, and
        // -ENOMEM when a commit or write lacks memory.
        if (*requests <= int(NFS_MAX_REQUESTS - 1)) return 1;
        list_link run;
        list_init(&run);
        // A write or commit that finds no memory puts its run back, where it would be taken
        // again at once.
        if (nfs_commit_queue_take(server, &run)) {
            if (nfs_commit_list(&run, 0) == -ENOMEM) return -ENOMEM;
        } else if (nfs_read_queue_take(server, &run)) {
            nfs_pagein_list(&run, server->read_pages);
        } else if (nfs_dirty_queue_take(server, &run)) {
            if (nfs_flush_list(&run, server->write_pages, FLUSH_STABLE) == -ENOMEM) return -ENOMEM;
        } else {
            return 0;
        }
    }
}

int nfs_page_cache_init() {
    nfs_page_cachep = kmem_cache_create("nfs_page", sizeof(nfs_page), 0, slab_hwcache_align, nullptr, nullptr);
    return nfs_page_cachep ? 0 : -ENOMEM;
}

void nfs_page_cache_destroy() {
    if (nfs_page_cachep && kmem_cache_destroy(nfs_page_cachep)) printk("<6>nfs_page: not all structures were freed\n");
    nfs_page_cachep = nullptr;
}

}
