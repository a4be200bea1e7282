// Delayed unlink: a file removed while still open was renamed aside to a ".nfs" name; an RPC
// task waits asleep until the hidden name's last user goes, then removes it on the server.
#include <tavek/nfs_fs.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_auth.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Keeps one record per hidden file, with a sleeping RPC task inside it and what that task needs to
// remove the name. nfs_unlink_schedule links the record in and puts the task to sleep;
// nfs_unlink_finish supplies the name and wakes it; the task then goes through nfs_unlink_start,
// nfs_unlink_done and nfs_unlink_release. Freeing the record frees the task too, so code that uses
// a record after waking its task must hold a count.
struct nfs_unlink_record {
    nfs_unlink_record* next;
    dentry* dir;
    dentry* hidden;
    hashed_name name;
    rpc_task task;
    rpc_cred* credential;
    int count;
};

// Changed only by process context and rpciod: one processor, no preemption.
constinit nfs_unlink_record* nfs_pending_unlinks = nullptr;
constinit rpc_wait_queue nfs_delete_queue = RPC_WAIT_QUEUE_INIT(nfs_delete_queue, "nfs_delete_queue");

nfs_unlink_record* find_record(dentry* d) {
    for (nfs_unlink_record* r = nfs_pending_unlinks; r; r = r->next)
        if (r->hidden == d) return r;
    return nullptr;
}

void nfs_unlink_put(nfs_unlink_record* rec) {
    // The first count belongs to the task and is dropped by its release callback;
    // nfs_unlink_finish holds another while it works.
    if (--rec->count > 0) return;
    for (nfs_unlink_record** pp = &nfs_pending_unlinks; *pp; pp = &(*pp)->next) {
        if (*pp == rec) {
            *pp = rec->next;
            break;
        }
    }
    kfree(const_cast<u8*>(rec->name.name));
    kfree(rec);
}

void nfs_unlink_start(rpc_task* task) {
    auto* rec = static_cast<nfs_unlink_record*>(task->call_data);
    int status = -ENOENT;
    // Length 0 means no copy of the name was stored, as when its allocation failed. The task then
    // ends without asking the server.
    if (rec->name.len) {
        rpc_message msg = {0, nullptr, nullptr, rec->credential};
        inode* dir = rec->dir->d_inode;
        status = NFS_PROTO(dir)->unlink_setup(&msg, rec->dir, &rec->name);
        if (!status) {
            rpc_call_setup(task, &msg, 0);
            return;
        }
    }
    rpc_exit(task, status);
}

void nfs_unlink_done(rpc_task* task) {
    auto* rec = static_cast<nfs_unlink_record*>(task->call_data);
    // Leaves before the directory and credential are dropped, since the repeated call needs them.
    if (task->status == -int(NFS_ERR_JUKEBOX)) {
        task->status = 0;
        rpc_restart_call(task);
        rpc_delay(task, 500);
        return;
    }
    if (dentry* dir = rec->dir) {
        inode* dir_inode = dir->d_inode;
        nfs_drop_inode_caches(dir_inode);
        NFS_PROTO(dir_inode)->unlink_done(dir, &task->message);
        if (rec->credential) put_rpccred(rec->credential);
        rec->credential = nullptr;
        // Cleared so that the references cannot be dropped twice.
        rec->dir = nullptr;
        dput(dir);
    }
}

void nfs_unlink_release(rpc_task* task) { nfs_unlink_put(static_cast<nfs_unlink_record*>(task->call_data)); }

}  // namespace

extern "C" {

int nfs_unlink_schedule(dentry* d) {
    auto* rec = static_cast<nfs_unlink_record*>(kmalloc(sizeof(nfs_unlink_record), gfp_kernel));
    if (!rec) return -ENOMEM;
    memset(rec, 0, sizeof *rec);
    dentry* parent = d->d_parent;
    if (__atomic_load_n(&parent->d_count, __ATOMIC_RELAXED) == 0)
        panic("nfs_unlink_schedule: parent of %.*s has no users", int(d->d_name.len), d->d_name.name);
    rec->dir = dget(parent);
    rec->hidden = d;
    rec->count = 1;
    rec->next = nfs_pending_unlinks;
    nfs_pending_unlinks = rec;
    rpc_clnt* clnt = NFS_CLIENT(parent->d_inode);
    rpc_task* task = &rec->task;
    rpc_init_task(task, clnt, nfs_unlink_done, rpc_task::async);
    task->call_data = rec;
    task->step = nfs_unlink_start;
    task->release_callback = nfs_unlink_release;
    d->d_fs_flags |= DCACHE_NFSFS_RENAMED;
    // Looked up now, in the process that removes the file, because the task runs later and in
    // another context.
    rec->credential = rpcauth_lookupcred(clnt->auth, 0);
    rpc_sleep_on(&nfs_delete_queue, task, nullptr, nullptr);
    return 0;
}

void nfs_unlink_finish(dentry* d) {
    nfs_unlink_record* rec = find_record(d);
    if (!rec) return;
    // Once woken, the task may finish and drop its own count before this function is done with the
    // record.
    rec->count++;
    u32 len = d->d_name.len;
    // Room for the name in whole 16-byte steps.
    auto* copy = static_cast<u8*>(kmalloc((len + 16) & ~15u, gfp_kernel));
    if (copy) {
        memcpy(copy, d->d_name.name, len);
        // A name stored earlier stays, since the task may already be using it.
        if (rec->name.name) {
            kfree(copy);
        } else {
            rec->name.name = copy;
            rec->name.len = len;
        }
    }
    d->d_fs_flags &= ~DCACHE_NFSFS_RENAMED;
    if (rec->task.queue == &nfs_delete_queue) rpc_wake_up_task(&rec->task);
    nfs_unlink_put(rec);
}

}
