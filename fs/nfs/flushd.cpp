// The write-back side of a mount: its request count and the flush task, an RPC task that wakes
// every 30 seconds and sends the requests that have waited long enough; and the cache of
// write and commit call records.
#include <tavek/nfs_page.h>
#include <tavek/rpc_clnt.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Flushes a mount's waiting requests from a sleeping RPC task. nfs_writeback_start makes the
// mount's state and starts the task; a wake-up drains the expired dirty, read and commit requests
// and sleeps again on nfs_flushd. Stopping goes through flush_task: reqlist_exit clears the task's
// step and waits until the exit callback has cleared that field, and only then may
// nfs_writeback_free run. The queue takers keep the per-inode counts in step with the lists.
constinit rpc_wait_queue nfs_flushd = RPC_WAIT_QUEUE_INIT(nfs_flushd, "nfs_flushd");
constinit kmem_cache* nfs_wdata_cachep = nullptr;
constexpr unsigned long flush_interval = 3000;

// A pass takes one batch from the first queue that has any, then starts again at the dirty queue,
// so reads wait for expired writes and commits wait for both.
void nfs_flushd_task(rpc_task* task) {
    auto* server = static_cast<nfs_server_info*>(task->call_data);
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %4d flushd starting\n", int(task->id));
    for (;;) {
        list_link run;
        list_init(&run);
        // Requests put back after a failed allocation are still expired: taking them again
        // at once would hold rpciod in this loop, so they wait for the next run.
        if (nfs_dirty_queue_take_expired(server, &run)) {
            if (nfs_flush_list(&run, server->write_pages, 0) < 0) break;
        } else if (nfs_read_queue_take_expired(server, &run)) {
            nfs_pagein_list(&run, server->read_pages);
        } else if (nfs_commit_queue_take_expired(server, &run)) {
            if (nfs_commit_list(&run, 0) < 0) break;
        } else {
            break;
        }
    }
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: %4d flushd back to sleep\n", int(task->id));
    // A null step means reqlist_exit wants the task gone: sleeping here would park it for another
    // interval instead of letting it finish.
    if (task->step) {
        task->timeout = flush_interval;
        server->writeback->next_run = jiffies + flush_interval;
        rpc_sleep_on(&nfs_flushd, task, nullptr, nullptr);
    }
}

void nfs_flushd_exit(rpc_task* task) {
    auto* server = static_cast<nfs_server_info*>(task->call_data);
    nfs_writeback_state* state = server->writeback;
    // Cleared before the wake-up because the sleeper in reqlist_exit tests it next. The comparison
    // leaves the field alone when it names another task.
    if (state && state->flush_task == task) state->flush_task = nullptr;
    if (state) wake_up_all(&state->exit_wait);
}

// One request from the commit queue and then every other one of its inode's commit list.
int commit_take(nfs_server_info* server, list_link* dst, bool expired_only) {
    int n = expired_only ? nfs_queue_take_expired(&server->commit_queue, dst, 1)
                         : nfs_queue_take(&server->commit_queue, dst, 1);
    if (!n) return 0;
    inode* i = nfs_page_of(dst->next)->owner;
    n += nfs_list_take_range(&NFS_I(i)->commit, dst, nullptr, 0, 0);
    // n covers both takes: one queued request plus four from the inode's list lowers ncommit by 5.
    // With expired_only just the first need be old; the others go whatever their age.
    NFS_I(i)->ncommit -= u32(n);
    return n;
}
}  // namespace

extern "C" {

int nfs_writeback_start(nfs_server_info* server) {
    if (!server->writeback) {
        auto* state = static_cast<nfs_writeback_state*>(kmalloc(sizeof(nfs_writeback_state), gfp_kernel));
        if (!state) return -ENOMEM;
        memset(state, 0, sizeof *state);
        init_waitqueue_head(&state->exit_wait);
        server->writeback = state;
    }
    return writecache_init(server);
}

int writecache_init(nfs_server_info* server) {
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: writecache_init\n");
    rpc_task* task = rpc_new_task(server->client, nullptr, rpc_task::async);
    if (!task) return -ENOMEM;
    nfs_writeback_state* state = server->writeback;
    // Tested after the allocation, so a task registered meanwhile is seen; the spare one is
    // released and the mount keeps a single flush task.
    if (state->flush_task) {
        rpc_release_task(task);
        return 0;
    }
    task->call_data = server;
    state->next_run = jiffies;
    state->flush_task = task;
    state->auth = server->client->auth;
    task->step = nfs_flushd_task;
    task->exit_callback = nfs_flushd_exit;
    // Last, since the task may run at once and needs call_data and the state.
    rpc_execute(task);
    return 0;
}

void reqlist_exit(nfs_server_info* server) {
    nfs_writeback_state* state = server->writeback;
    if (!state) return;
    nfs_dprintk(NFSDBG_PAGECACHE, "NFS: reqlist_exit (ptr %p rpc %p)\n", state, state->flush_task);
    // Tries again after at most HZ ticks, so a wake-up that came before the sleep costs a second
    // and not a hang.
    while (rpc_task* task = state->flush_task) {
        task->step = nullptr;
        task->status = 0;
        rpc_wake_up_task(task);
        interruptible_sleep_on_timeout(&state->exit_wait, HZ);
    }
}

void nfs_writeback_free(nfs_server_info* server) {
    kfree(server->writeback);
    server->writeback = nullptr;
}

nfs_write_data* nfs_writedata_alloc() {
    auto* data = static_cast<nfs_write_data*>(kmem_cache_alloc(nfs_wdata_cachep, gfp_nofs));
    if (!data) return nullptr;
    memset(data, 0, sizeof *data);
    // Zeroed links do not make an empty list, so this follows the memset.
    list_init(&data->requests);
    return data;
}

void nfs_writedata_release(rpc_task* task) {
    kmem_cache_free(nfs_wdata_cachep, list_entry(task, nfs_write_data, task));
}

int nfs_write_cache_init() {
    nfs_wdata_cachep = kmem_cache_create("nfs_write_data", sizeof(nfs_write_data), 0, slab_hwcache_align, nullptr, nullptr);
    return nfs_wdata_cachep ? 0 : -ENOMEM;
}

void nfs_write_cache_destroy() {
    if (nfs_wdata_cachep && kmem_cache_destroy(nfs_wdata_cachep))
        printk("<6>nfs_write_data: not all structures were freed\n");
    nfs_wdata_cachep = nullptr;
}

int nfs_dirty_queue_take(nfs_server_info* server, list_link* dst) {
    int n = nfs_queue_take(&server->dirty_queue, dst, server->write_pages);
    // The whole batch is counted against the owner of its first request, so it must belong to one
    // inode and dst must be empty on entry.
    if (n) NFS_I(nfs_page_of(dst->next)->owner)->ndirty -= u32(n);
    return n;
}

int nfs_dirty_queue_take_expired(nfs_server_info* server, list_link* dst) {
    int n = nfs_queue_take_expired(&server->dirty_queue, dst, server->write_pages);
    if (n) NFS_I(nfs_page_of(dst->next)->owner)->ndirty -= u32(n);
    return n;
}

int nfs_commit_queue_take(nfs_server_info* server, list_link* dst) { return commit_take(server, dst, false); }
int nfs_commit_queue_take_expired(nfs_server_info* server, list_link* dst) { return commit_take(server, dst, true); }

}
