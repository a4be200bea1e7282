// NFS page requests: one byte range of one page of one file, waiting on its inode's lists and
// its mount's queues until a read, write or commit call carries it; the call records that do.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/wait.h>
#include <tavek/rpc_sched.h>
#include <tavek/nfs_fs.h>

struct rpc_auth;

struct nfs_page {
    list_link inode_link;
    list_link queue_link;
    list_link work_link;
    list_link* on_list;
    file* file_ref;
    inode* owner;
    rpc_cred* credential;
    page* data_page;
    wait_queue_head wait;
    unsigned long timeout;
    u32 offset, count;
    int refcount;  // atomic
    unsigned long flags;
    nfs_write_verifier verifier;
};

enum : unsigned long { NFS_PAGE_BUSY = 1 };
constexpr u32 NFS_MAX_REQUESTS = 256;
constexpr u32 NFS_READ_MAX_PAGES = 8;

inline nfs_page* nfs_page_of(list_link* l) { return list_entry(l, nfs_page, work_link); }
inline nfs_page* nfs_page_of_queue(list_link* l) { return list_entry(l, nfs_page, queue_link); }
u32 nfs_page_index(const nfs_page* req);
inline bool nfs_page_busy(const nfs_page* req) {
    return __atomic_load_n(&req->flags, __ATOMIC_RELAXED) & NFS_PAGE_BUSY;
}

// One asynchronous read call.
struct nfs_read_data {
    rpc_task task;
    inode* owner;
    rpc_cred* credential;
    nfs_read_args args;
    nfs_read_result result;
    nfs_attributes attributes;
    list_link requests;
    page* pages[NFS_READ_MAX_PAGES];
};

// One asynchronous write or commit call.
struct nfs_write_data {
    rpc_task task;
    inode* owner;
    rpc_cred* credential;
    union {
        nfs_write_args write;
        nfs_commit_args commit;
    } args;
    union {
        nfs_write_result write;
        nfs_commit_result commit;
    } result;
    nfs_attributes attributes;
    nfs_write_verifier verifier;
    list_link requests;
    page* pages[NFS_READ_MAX_PAGES];
};

// The write-back side of one mount.
struct nfs_writeback_state {
    int requests;  // atomic: the mount's page requests
    unsigned long next_run;
    wait_queue_head exit_wait;
    rpc_task* flush_task;
    rpc_auth* auth;
};

extern "C" {
nfs_page* nfs_page_new(rpc_cred* cred, inode* i, page* p, unsigned offset, unsigned count);
void nfs_page_detach(nfs_page* req);
void nfs_page_put(nfs_page* req);
bool nfs_page_try_lock(nfs_page* req);
void nfs_page_unlock(nfs_page* req);
void nfs_page_list_insert(nfs_page* req, list_link* head);
void nfs_page_list_remove(nfs_page* req);
int nfs_page_wait_idle(nfs_page* req);
int nfs_page_gather_run(list_link* head, list_link* dst, u32 max);
int nfs_queue_take(list_link* queue, list_link* dst, u32 max);
int nfs_queue_take_expired(list_link* queue, list_link* dst, u32 max);
int nfs_list_take_range(list_link* head, list_link* dst, file* f, u32 first, u32 count);
// 1 when the mount is below its limit again, 0 when not, -ENOMEM when a run could not be sent.
int nfs_reclaim_requests(nfs_server_info* server);
int nfs_page_cache_init();
void nfs_page_cache_destroy();
// The mount's request count, in its write-back state.
int* nfs_request_count(nfs_server_info* server);

// Write requests.
void nfs_mark_dirty(nfs_page* req);
void nfs_mark_commit(nfs_page* req);
void nfs_unhash_request(nfs_page* req);
int nfs_dirty_take_range(inode* i, list_link* dst, file* f, u32 first, u32 count);
int nfs_commit_take_range(inode* i, list_link* dst, file* f, u32 first, u32 count);
int nfs_flush_range(inode* i, file* f, u32 first, u32 count, int how);
int nfs_commit_range(inode* i, file* f, u32 first, u32 count, int how);
void nfs_write_strategy(inode* i);
int nfs_updatepage(file* f, page* p, unsigned offset, unsigned count);
int nfs_writepage_sync(file* f, inode* i, page* p, unsigned offset, unsigned count);
int nfs_flush_incompatible(file* f, page* p);
// A zeroed write or commit call record, or none; the release callback of its task.
nfs_write_data* nfs_writedata_alloc();
void nfs_writedata_release(rpc_task* task);
}
