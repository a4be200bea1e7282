// Filling NFS page-cache pages: one call per rsize piece when reading synchronously, or page
// requests gathered into calls of up to read_pages contiguous pages that rpciod completes.
#include <tavek/nfs_page.h>
#include <tavek/rpc_clnt.h>
#include <tavek/file_table.h>
#include <tavek/pagemap.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/cache.h>

namespace {

// Moves file data from the server into locked page-cache pages and unlocks each page once its
// outcome is known. nfs_readpage first settles the page's pending requests, then either reads it
// piece by piece in the caller or queues a request on both the inode's read list and the server's
// read_queue. nfs_pagein_inode takes queued requests off, gathers them into runs and starts one
// RPC task per run, whose callback marks the pages. The inode's nread must follow each change to
// its read list, and each nfs_read_data lives until its task is released.
constinit kmem_cache* nfs_rdata_cachep = nullptr;
constexpr u32 NFSPROC_READ = 6;

rpc_cred* file_cred(file* f) { return f ? static_cast<rpc_cred*>(f->f_private) : nullptr; }

// Expects the page locked and unlocks it on each return. With rsize 1024 and a 4096-byte page it
// makes up to four calls; a reply shorter than the piece asked for ends the loop.
int nfs_readpage_sync(file* f, inode* i, page* p) {
    rpc_cred* cred = file_cred(f);
    u8* buffer = static_cast<u8*>(page_address(p));
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: nfs_readpage_sync(%p)\n", p);
    u32 offset = 0, remaining = PAGE_SIZE, piece = NFS_SERVER(i)->rsize;
    int error = 0;
    do {
        // Matters when rsize does not divide the page: 1536 into 4096 gives pieces of 1536, 1536
        // and 1024.
        if (piece > remaining) piece = remaining;
        nfs_dprintk(NFSDBG_PAGECACHE, "NFS: nfs_proc_read(%s, (%x/%Ld), %u, %u, %p)\n",
                    NFS_SERVER(i)->server_name, unsigned(i->i_dev), (long long)NFS_I(i)->fileid, offset,
                    piece, p);
        nfs_attributes fattr;
        int eof = 0;
        int result = NFS_PROTO(i)->read(i, cred, &fattr, 0, offset, piece, p, &eof);
        // A failed reply may carry attributes too, so they are taken before the result is judged.
        if (fattr.valid & NFS_ATTR_FATTR) nfs_refresh_inode(i, &fattr);
        if (result < 0) {
            error = result == -EISDIR ? -EINVAL : result;
            unlock_page(p);
            return error;
        }
        // The decoder never gives more than was asked; hold to it all the same.
        u32 got = u32(result) > piece ? piece : u32(result);
        offset += got;
        remaining -= got;
        if (got < piece) break;
    } while (remaining);
    // Bytes past the last one received must read as zeros, not as old memory. After a full page
    // the length is 0.
    memset(buffer + offset, 0, PAGE_SIZE - offset);
    flush_dcache_page(p);
    page_set(p, pg_uptodate);
    page_clear(p, pg_error);
    unlock_page(p);
    return 0;
}

void nfs_read_release(rpc_task* task) {
    kmem_cache_free(nfs_rdata_cachep, list_entry(task, nfs_read_data, task));
}

// Ends requests that never became a call. Unlocking wakes whoever waits for the page, and pg_error
// makes the next nfs_readpage of it take the synchronous path.
void nfs_read_fail(list_link* head) {
    while (!list_empty(head)) {
        nfs_page* req = nfs_page_of(head->next);
        nfs_page_list_remove(req);
        page* p = req->data_page;
        page_set(p, pg_error);
        unlock_page(p);
        nfs_page_detach(req);
        nfs_page_put(req);
        nfs_page_unlock(req);
    }
}

void nfs_readpage_result(rpc_task* task) {
    auto* data = list_entry(task, nfs_read_data, task);
    inode* i = data->owner;
    int status = task->status;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %4d nfs_readpage_result, (status %d)\n", int(task->id), status);
    // The server asks for a later retry. Returning before the request list is touched leaves the
    // pages locked and the requests in place for the repeated call.
    if (status == -int(NFS_ERR_JUKEBOX)) {
        task->status = 0;
        rpc_restart_call(task);
        rpc_delay(task, 500);
        return;
    }
    if (data->attributes.valid & NFS_ATTR_FATTR) nfs_refresh_inode(i, &data->attributes);
    // One byte count is dealt out over the pages in list order. With 4096-byte pages and a count
    // of 10000, two pages are full, the third keeps 1808 bytes and any after it are all zeros.
    u32 remaining = status > 0 ? data->result.count : 0;
    while (!list_empty(&data->requests)) {
        nfs_page* req = nfs_page_of(data->requests.next);
        page* p = req->data_page;
        nfs_page_list_remove(req);
        if (status < 0) {
            page_set(p, pg_error);
        } else if (remaining >= PAGE_SIZE) {
            remaining -= PAGE_SIZE;
            page_set(p, pg_uptodate);
        } else {
            memset(static_cast<u8*>(page_address(p)) + remaining, 0, PAGE_SIZE - remaining);
            remaining = 0;
            // A short reply is the whole data only at end of file. Otherwise the zeroed tail is
            // not the file's content, and the page must not pass as up to date.
            page_set(p, data->result.eof ? pg_uptodate : pg_error);
        }
        flush_dcache_page(p);
        unlock_page(p);
        nfs_dprintk(NFSDBG_PAGECACHE, "NFS: read (%x/%Ld %d@%Ld)\n", unsigned(i->i_dev),
                    (long long)NFS_I(i)->fileid, int(req->count),
                    (long long)(u64(nfs_page_index(req)) * PAGE_SIZE + req->offset));
        nfs_page_detach(req);
        nfs_page_put(req);
        nfs_page_unlock(req);
    }
}

int nfs_pagein_one(list_link* run, inode* i) {
    // Memory reclaim started here must not re-enter the file system, which could wait on the very
    // pages this run holds locked.
    auto* data = static_cast<nfs_read_data*>(kmem_cache_alloc(nfs_rdata_cachep, gfp_nofs));
    if (!data) {
        nfs_read_fail(run);
        return -ENOMEM;
    }
    memset(data, 0, sizeof *data);
    list_init(&data->requests);
    u32 count = 0, n = 0;
    while (!list_empty(run)) {
        nfs_page* req = nfs_page_of(run->next);
        nfs_page_list_remove(req);
        nfs_page_list_insert(req, &data->requests);
        data->pages[n++] = req->data_page;
        count += req->count;
    }
    nfs_page* first = nfs_page_of(data->requests.next);
    data->owner = i;
    // The whole call goes out with the first request's credential and offset, so a run must be
    // contiguous and share one credential.
    data->credential = first->credential;
    data->args = {NFS_FH(i), u64(nfs_page_index(first)) * PAGE_SIZE + first->offset, count, first->offset,
                  data->pages};
    data->result = {&data->attributes, count, 0};
    rpc_clnt* clnt = NFS_CLIENT(i);
    rpc_task* task = &data->task;
    // The task is embedded in data, so data is not freed here but in nfs_read_release, after the
    // callback has emptied its request list.
    rpc_init_task(task, clnt, nfs_readpage_result, rpc_task::async);
    task->release_callback = nfs_read_release;
    task->call_data = data;
    rpc_message msg = {NFSPROC_READ, &data->args, &data->result, data->credential};
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %4d initiated read call (req %x/%Ld count %u.\n", int(task->id),
                unsigned(i->i_dev), (long long)NFS_I(i)->fileid, count);
    sigset_t oldset;
    rpc_clnt_sigmask(clnt, &oldset);
    rpc_call_setup(task, &msg, 0);
    rpc_execute(task);
    rpc_clnt_sigunmask(clnt, &oldset);
    return 0;
}

int nfs_readpage_async(file* f, inode* i, page* p) {
    nfs_page* req = nfs_page_new(file_cred(f), i, p, 0, PAGE_SIZE);
    if (IS_ERR(req)) return int(PTR_ERR(req));
    nfs_inode_state* st = NFS_I(i);
    nfs_page_list_insert(req, &st->read);
    st->nread++;
    list_add_tail(&req->queue_link, &NFS_SERVER(i)->read_queue);
    if (st->nread >= NFS_SERVER(i)->read_pages || p->index == u32((u64(i->i_size) + PAGE_SIZE - 1) / PAGE_SIZE))
        nfs_pagein_inode(i, 0, 0);
    // Also 0 when starting the read failed: nfs_read_fail has then unlocked the page, and an error
    // here would make nfs_readpage unlock it a second time.
    return 0;
}

}  // namespace

extern "C" {

int nfs_readpage(file* f, page* p) {
    inode* i = p->mapping->host;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: nfs_readpage (%p %ld@%lu)\n", p, long(PAGE_SIZE), (unsigned long)p->index);
    // Pending requests on this page are completed first, so that the read does not overwrite newer
    // data with the server's older copy.
    int error = nfs_sync_requests(i, nullptr, u32(p->index), 1, FLUSH_WAIT | FLUSH_STABLE);
    if (error < 0) {
        unlock_page(p);
        return error;
    }
    // A queued request covers a whole page and is not split between calls, so a smaller rsize
    // needs the piecewise path.
    if (!page_test(p, pg_error) && NFS_SERVER(i)->rsize >= PAGE_SIZE) {
        error = nfs_readpage_async(f, i, p);
        if (error < 0) unlock_page(p);
        return error;
    }
    return nfs_readpage_sync(f, i, p);
}

int nfs_sync_page(page* p) {
    address_space* mapping = p->mapping;
    if (!mapping || !mapping->host) return 0;
    int error = nfs_pagein_inode(mapping->host, u32(p->index), NFS_SERVER(mapping->host)->read_pages);
    return error < 0 ? error : 0;
}

int nfs_pagein_inode(inode* i, u32 first, u32 count) {
    nfs_inode_state* st = NFS_I(i);
    list_link head;
    list_init(&head);
    int n = nfs_list_take_range(&st->read, &head, nullptr, first, count);
    st->nread -= u32(n);
    if ((st->nread == 0) != list_empty(&st->read)) printk("<3>NFS: desynchronized value of nfs_i.nread.\n");
    if (!n) return 0;
    int error = nfs_pagein_list(&head, NFS_SERVER(i)->read_pages);
    return error < 0 ? error : n;
}

int nfs_pagein_list(list_link* head, u32 max_pages) {
    int pages = 0;
    int error = 0;
    while (!list_empty(head)) {
        list_link run;
        list_init(&run);
        pages += nfs_page_gather_run(head, &run, max_pages);
        inode* i = nfs_page_of(run.next)->owner;
        error = nfs_pagein_one(&run, i);
        if (error < 0) break;
    }
    // nfs_pagein_one has already failed its own run. The requests still on head have no call
    // coming, and their pages would stay locked.
    if (error < 0) {
        nfs_read_fail(head);
        return error;
    }
    return pages;
}

int nfs_read_queue_take(nfs_server_info* server, list_link* dst) {
    int n = nfs_queue_take(&server->read_queue, dst, server->read_pages);
    // The full number is charged to the first request's owner, which is right only while a batch
    // holds requests of a single inode.
    if (n) NFS_I(nfs_page_of(dst->next)->owner)->nread -= u32(n);
    return n;
}

int nfs_read_queue_take_expired(nfs_server_info* server, list_link* dst) {
    int n = nfs_queue_take_expired(&server->read_queue, dst, server->read_pages);
    if (n) NFS_I(nfs_page_of(dst->next)->owner)->nread -= u32(n);
    return n;
}

int nfs_read_cache_init() {
    nfs_rdata_cachep = kmem_cache_create("nfs_read_data", sizeof(nfs_read_data), 0, slab_hwcache_align, nullptr, nullptr);
    return nfs_rdata_cachep ? 0 : -ENOMEM;
}

void nfs_read_cache_destroy() {
    if (nfs_rdata_cachep && kmem_cache_destroy(nfs_rdata_cachep))
        printk("<6>nfs_read_data: not all structures were freed\n");
    nfs_rdata_cachep = nullptr;
}

const address_space_operations nfs_file_aops = {
    .writepage = nfs_writepage,
    .readpage = nfs_readpage,
    .sync_page = nfs_sync_page,
    .prepare_write = nfs_prepare_write,
    .commit_write = nfs_commit_write,
};

}
