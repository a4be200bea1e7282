// NFS WRITE and COMMIT calls: runs of busy dirty requests become asynchronous WRITEs, requests
// written unstably wait for a COMMIT, and a COMMIT whose verifier differs from the WRITE's
// (the server restarted and may have lost the data) sends the data again.
#include <tavek/nfs_page.h>
#include <tavek/rpc_clnt.h>
#include <tavek/file_table.h>
#include <tavek/pagemap.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

constexpr u32 NFS2PROC_WRITE = 8, NFS3PROC_WRITE = 7, NFS3PROC_COMMIT = 21;
constexpr unsigned long retry_delay = 500;
constexpr unsigned long complain_interval = 30000;

// Global to the system: one message of each kind per interval.
constinit unsigned long short_write_complaint = 0;
constinit unsigned long stability_complaint = 0;

bool may_complain(unsigned long* word) {
    if (*word && time_before(jiffies, *word)) return false;
    *word = jiffies + complain_interval;
    if (!*word) *word = 1;
    return true;
}

u64 file_offset(const nfs_page* req) { return u64(nfs_page_index(req)) * PAGE_SIZE + req->offset; }

// The reply's attributes count as the outcome of our own change when the server gave no
// values from before it.
void take_attributes(inode* i, nfs_attributes* fattr) {
    if (!(fattr->valid & NFS_ATTR_FATTR)) return;
    if (!(fattr->valid & NFS_ATTR_WCC)) {
        fattr->pre_size = NFS_I(i)->cached_size;
        fattr->pre_mtime = NFS_I(i)->cached_mtime;
        fattr->pre_ctime = NFS_I(i)->cached_ctime;
        fattr->valid |= NFS_ATTR_WCC;
    }
    nfs_refresh_inode(i, fattr);
}

void put_back_dirty(list_link* head) {
    while (!list_empty(head)) {
        nfs_page* req = nfs_page_of(head->next);
        nfs_page_list_remove(req);
        nfs_mark_dirty(req);
        nfs_page_unlock(req);
    }
}

void start_call(nfs_write_data* data, rpc_action done, u32 procedure, void* args, void* result) {
    rpc_clnt* clnt = NFS_CLIENT(data->owner);
    rpc_task* task = &data->task;
    rpc_init_task(task, clnt, done, rpc_task::async);
    task->release_callback = nfs_writedata_release;
    task->call_data = data;
    rpc_message msg = {procedure, args, result, data->credential};
    sigset_t oldset;
    rpc_clnt_sigmask(clnt, &oldset);
    rpc_call_setup(task, &msg, 0);
    rpc_execute(task);
    rpc_clnt_sigunmask(clnt, &oldset);
}

void nfs_writeback_done(rpc_task* task) {
    auto* data = static_cast<nfs_write_data*>(task->call_data);
    inode* i = data->owner;
    int status = task->status;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %4d nfs_writeback_done (status %d)\n", int(task->id), status);
    if (status == -int(NFS_ERR_JUKEBOX)) {
        task->status = 0;
        rpc_restart_call(task);
        rpc_delay(task, retry_delay);
        return;
    }
    nfs_write_args* args = &data->args.write;
    nfs_write_result* res = &data->result.write;
    if (status >= 0 && res->count < args->count) {
        if (may_complain(&short_write_complaint)) printk("<4>NFS: Server wrote less than requested.\n");
        status = task->status = -EIO;
    }
    if (status >= 0 && data->verifier.committed < args->stable && may_complain(&stability_complaint))
        nfs_dprintk(NFSDBG_PAGECACHE, "NFS: faulty NFSv3 server %s: (committed = %d) != (stable = %d)\n",
                    NFS_SERVER(i)->server_name, int(data->verifier.committed), int(args->stable));
    take_attributes(i, &data->attributes);
    while (!list_empty(&data->requests)) {
        nfs_page* req = nfs_page_of(data->requests.next);
        page* p = req->data_page;
        nfs_page_list_remove(req);
        nfs_dprintk(NFSDBG_PAGECACHE, "NFS: write (%x/%Ld %d@%Ld)", unsigned(i->i_dev), (long long)NFS_I(i)->fileid,
                    int(req->count), (long long)file_offset(req));
        if (status < 0) {
            page_clear(p, pg_uptodate);
            page_set(p, pg_error);
            if (req->file_ref) req->file_ref->f_error = status;
            nfs_unhash_request(req);
            nfs_dprintk(NFSDBG_PAGECACHE, ", error = %d\n", status);
        } else if (args->stable == NFS_UNSTABLE && data->verifier.committed != NFS_FILE_SYNC) {
            memcpy(&req->verifier, &data->verifier, sizeof req->verifier);
            req->timeout = jiffies + retry_delay;
            nfs_mark_commit(req);
            nfs_dprintk(NFSDBG_PAGECACHE, " marked for commit\n");
        } else {
            nfs_unhash_request(req);
            nfs_dprintk(NFSDBG_PAGECACHE, " OK\n");
        }
        nfs_page_unlock(req);
    }
}

int nfs_flush_one(list_link* run, inode* i, int how) {
    nfs_write_data* data = nfs_writedata_alloc();
    if (!data) {
        put_back_dirty(run);
        return -ENOMEM;
    }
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
    data->credential = first->credential;
    u32 stable;
    if (NFS_PROTO(i)->version == 2)
        stable = NFS_FILE_SYNC;
    else if (how & FLUSH_STABLE)
        stable = NFS_I(i)->ncommit ? NFS_DATA_SYNC : NFS_FILE_SYNC;
    else
        stable = NFS_UNSTABLE;
    data->args.write = {NFS_FH(i), file_offset(first), count, stable, first->offset, data->pages};
    data->result.write = {&data->attributes, &data->verifier, count};
    u32 procedure = NFS_PROTO(i)->version == 2 ? NFS2PROC_WRITE : NFS3PROC_WRITE;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %4d initiated write call (req %x/%Ld count %u)\n", int(data->task.id),
                unsigned(i->i_dev), (long long)NFS_I(i)->fileid, count);
    start_call(data, nfs_writeback_done, procedure, &data->args.write, &data->result.write);
    return 0;
}

void nfs_commit_done(rpc_task* task) {
    auto* data = static_cast<nfs_write_data*>(task->call_data);
    inode* i = data->owner;
    int status = task->status;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %4d nfs_commit_done (status %d)\n", int(task->id), status);
    if (status == -int(NFS_ERR_JUKEBOX)) {
        task->status = 0;
        rpc_restart_call(task);
        rpc_delay(task, retry_delay);
        return;
    }
    take_attributes(i, &data->attributes);
    while (!list_empty(&data->requests)) {
        nfs_page* req = nfs_page_of(data->requests.next);
        nfs_page_list_remove(req);
        nfs_dprintk(NFSDBG_PAGECACHE, "NFS: commit (%x/%Ld %d@%Ld)", unsigned(i->i_dev), (long long)NFS_I(i)->fileid,
                    int(req->count), (long long)file_offset(req));
        if (status < 0) {
            if (req->file_ref) req->file_ref->f_error = status;
            nfs_unhash_request(req);
            nfs_dprintk(NFSDBG_PAGECACHE, ", error = %d\n", status);
        } else if (!memcmp(req->verifier.verifier, data->verifier.verifier, sizeof req->verifier.verifier)) {
            nfs_unhash_request(req);
            nfs_dprintk(NFSDBG_PAGECACHE, " OK\n");
        } else {
            nfs_dprintk(NFSDBG_PAGECACHE, " mismatch\n");
            nfs_mark_dirty(req);
        }
        nfs_page_unlock(req);
    }
}

}  // namespace

extern "C" {

int nfs_flush_list(list_link* head, u32 max_pages, int how) {
    int n = 0, error = 0;
    while (!list_empty(head)) {
        list_link run;
        list_init(&run);
        n += nfs_page_gather_run(head, &run, max_pages);
        error = nfs_flush_one(&run, nfs_page_of(run.next)->owner, how);
        if (error < 0) break;
    }
    if (error >= 0) return n;
    put_back_dirty(head);
    return error;
}

int nfs_commit_list(list_link* head, int) {
    nfs_write_data* data = nfs_writedata_alloc();
    if (!data) {
        while (!list_empty(head)) {
            nfs_page* req = nfs_page_of(head->next);
            nfs_page_list_remove(req);
            nfs_mark_commit(req);
            nfs_page_unlock(req);
        }
        return -ENOMEM;
    }
    while (!list_empty(head)) {
        nfs_page* req = nfs_page_of(head->next);
        nfs_page_list_remove(req);
        nfs_page_list_insert(req, &data->requests);
    }
    nfs_page* first = nfs_page_of(data->requests.next);
    nfs_page* last = nfs_page_of(data->requests.prev);
    inode* i = first->owner;
    u64 start = file_offset(first);
    u64 end = file_offset(last) + last->count;
    u64 len = end - start;
    // 0 asks for everything to the end of the file.
    if (end >= u64(i->i_size) || len > 0x7FFFFFFF) len = 0;
    data->owner = i;
    data->credential = first->credential;
    data->args.commit = {NFS_FH(i), start, u32(len)};
    data->result.commit = {&data->attributes, &data->verifier};
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %4d initiated commit call\n", int(data->task.id));
    start_call(data, nfs_commit_done, NFS3PROC_COMMIT, &data->args.commit, &data->result.commit);
    return 0;
}

}
