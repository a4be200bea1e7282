// The lock manager's client: POSIX locks on NFS files become TEST, LOCK, CANCEL and UNLOCK
// calls to the server's lock manager; the calls themselves, with the server's grace period
// waited out, and the asynchronous calls of exiting processes and cancels.
#include <tavek/lockd.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/nfs_fs.h>
#include <tavek/file_table.h>
#include <tavek/utsname.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <asm/system.h>

namespace {

constexpr u32 NLMPROC_TEST = 1, NLMPROC_LOCK = 2, NLMPROC_CANCEL = 3, NLMPROC_UNLOCK = 4;
constexpr int F_GETLK = 5, F_SETLK = 6, F_SETLKW = 7, F_GETLK64 = 12, F_SETLK64 = 13, F_SETLKW64 = 14;

u32 nlm_cookie_counter = 0x1234;

// Blocks every signal and recomputes the pending mark, which turns false, so that loops that stop
// on current->signal_pending keep going. The old mask goes to saved for a later sigrestore.
void sigblock_all(sigset_t* saved) {
    irq_save_guard masked;
    *saved = current->blocked;
    current->blocked.sig[0] = ~0ul;
    current->blocked.sig[1] = ~0ul;
    recalc_sigpending(current);
}

void sigrestore(const sigset_t* saved) {
    irq_save_guard masked;
    current->blocked = *saved;
    recalc_sigpending(current);
}

// Installed by nlmclnt_lock on a granted lock: from insert to remove the lock holds a host
// reference, so gc_locked cannot free the host that nfs_fl(fl)->host points to.
void lock_insert(file_lock* fl) { nlm_get_host(nfs_fl(fl)->host); }
void lock_remove(file_lock* fl) {
    nlm_release_host(nfs_fl(fl)->host);
    nfs_fl(fl)->host = nullptr;
}

// The answer goes into fl: F_UNLCK if the lock could be had, otherwise the holder's range, type
// and pid. A denied test is therefore a success and returns 0.
int nlmclnt_test(nlm_request* req, file_lock* fl) {
    int status = nlmclnt_call(req, NLMPROC_TEST);
    if (status < 0) return status;
    u32 st = req->res.status;
    if (st == NLM_LCK_GRANTED) {
        fl->type = F_UNLCK;
        return 0;
    }
    if (st == NLM_LCK_DENIED) {
        const file_lock* holder = &req->res.lock.fl;
        fl->start = holder->start;
        fl->end = holder->end;
        fl->type = holder->type;
        fl->pid = holder->pid;
        return 0;
    }
    return nlm_stat_to_errno(st);
}

int nlmclnt_lock(nlm_request* req, file_lock* fl) {
    nlm_host* host = req->host;
    // The monitor has to watch the server before a lock is held, or a reboot would go unreported
    // and the lock would not be reclaimed.
    if (!host->monitored && nsm_monitor(host) < 0) {
        printk("<5>lockd: failed to monitor %s\n", host->name);
        return -ENOLCK;
    }
    int status;
    // Goes round only when nlmclnt_block timed out with the status still blocked: call, BLOCKED,
    // 30 seconds of sleep, call again. A grant by callback leaves through the second break without
    // another call.
    for (;;) {
        status = nlmclnt_call(req, NLMPROC_LOCK);
        if (status < 0) return status;
        if (req->res.status != NLM_LCK_BLOCKED) break;
        status = nlmclnt_block(host, &req->args.lock.fl, &req->res.status);
        if (status < 0) return status;
        if (req->res.status != NLM_LCK_BLOCKED) break;
    }
    if (req->res.status == NLM_LCK_GRANTED) {
        // nlmclnt_recovery picks the locks to reclaim by the GRANTED flag and the host. The host
        // must be set before lock_insert runs, which takes its reference through it.
        nfs_lock_info* info = nfs_fl(fl);
        info->host = host;
        info->state = host->reboot_count;
        info->flags |= NFS_LCK_GRANTED;
        fl->insert = lock_insert;
        fl->remove = lock_remove;
    }
    return nlm_stat_to_errno(req->res.status);
}

// Ends an asynchronous unlock. Each way out either restarts the task, which keeps the record and
// the host reference, or goes through die, which gives up both.
void unlock_callback(rpc_task* task) {
    auto* req = static_cast<nlm_request*>(task->call_data);
    int status = req->res.status;
    if (task->flags & rpc_task::killed) goto die;
    if (task->status < 0) {
        nlm_dprintk(NLMDBG_CLIENT, "lockd: unlock failed (err = %d)\n", -task->status);
        // The lock manager may have come back on another port, so the old one is dropped before
        // the next try.
        nlm_rebind_host(req->host);
        rpc_restart_call(task);
        // A send that fails at once (no route to the server) would otherwise come straight
        // back here, and the unlock would spin without ever sleeping.
        rpc_delay(task, 5 * HZ);
        return;
    }
    if (status == int(NLM_LCK_DENIED_GRACE_PERIOD)) {
        rpc_delay(task, 5 * HZ);
        rpc_restart_call(task);
        return;
    }
    if (status != int(NLM_LCK_GRANTED)) printk("<4>lockd: unexpected unlock status: %d\n", status);
die:
    nlm_release_host(req->host);
    kfree(req);
}

int nlmclnt_unlock(nlm_request* req, file_lock* fl) {
    // Cleared before the call, so that a reboot reported from now on does not mark the lock for
    // reclaim and bring back what its owner gave up.
    nfs_fl(fl)->flags &= ~NFS_LCK_GRANTED;
    if (req->flags & RPC_TASK_NLM_ASYNC) return nlmclnt_async_call(req, NLMPROC_UNLOCK, unlock_callback);
    int status = nlmclnt_call(req, NLMPROC_UNLOCK);
    if (status < 0) return status;
    if (req->res.status == NLM_LCK_GRANTED) return 0;
    if (req->res.status != NLM_LCK_DENIED_NOLOCKS)
        printk("lockd: unexpected unlock status: %d\n", int(req->res.status));
    return -ENOLCK;
}

// Ownership is as in unlock_callback: retry keeps the record and the host reference, die drops
// both. A killed task is not retried.
void cancel_callback(rpc_task* task) {
    auto* req = static_cast<nlm_request*>(task->call_data);
    if (task->flags & rpc_task::killed) goto die;
    if (task->status < 0) {
        nlm_dprintk(NLMDBG_CLIENT, "lockd: CANCEL call error %d, retrying.\n", task->status);
        goto retry;
    }
    nlm_dprintk(NLMDBG_CLIENT, "lockd: cancel status %d (task %d)\n", int(req->res.status), int(task->id));
    // A grace period answer counts as done: the server has restarted and no longer knows the
    // queued request.
    switch (req->res.status) {
    case NLM_LCK_GRANTED:
    case NLM_LCK_DENIED_GRACE_PERIOD:
        goto die;
    case NLM_LCK_DENIED_NOLOCKS:
        nlm_dprintk(NLMDBG_CLIENT, "lockd: CANCEL failed (server has no locks)\n");
        goto retry;
    default:
        printk("<5>lockd: weird return %d for CANCEL call\n", int(req->res.status));
        goto die;
    }
die:
    nlm_release_host(req->host);
    kfree(req);
    return;
retry:
    nlm_rebind_host(req->host);
    rpc_restart_call(task);
    rpc_delay(task, 30 * HZ);
}

// A cleared request record with both locks set up, or null without memory.
nlm_request* new_request() {
    auto* call = static_cast<nlm_request*>(kmalloc(sizeof(nlm_request), gfp_kernel));
    if (!call) return nullptr;
    memset(call, 0, sizeof *call);
    locks_init_lock(&call->args.lock.fl);
    locks_init_lock(&call->res.lock.fl);
    return call;
}

// A request record carries two peer-sized cookies: too big for the kernel stack. An unlock
// must reach the server, so it waits for memory whatever signals come; the others give up
// on a signal.
nlm_request* sync_call(bool unlock) {
    for (;;) {
        if (auto* call = new_request()) return call;
        // Tested only after a failed allocation, so a signal that is already pending does not stop
        // a call for which there is memory.
        if (!unlock && current->signal_pending) return nullptr;
        printk("nlmclnt_proc: no memory for the request, waiting\n");
        current->state = unlock ? TASK_UNINTERRUPTIBLE : TASK_INTERRUPTIBLE;
        schedule_timeout(HZ);
    }
}

}  // namespace

extern "C" {

// Fills the arguments of a call from fl. The caller name points to the global host name and the
// owner points into req itself, so the record must outlive the call. The block and reclaim fields
// are left to the callers.
void nlmclnt_setlockargs(nlm_request* req, file_lock* fl) {
    nlm_args* args = &req->args;
    // A new number for each request, wrapping at 32 bits. Its byte order does not matter, as the
    // server only echoes it.
    u32 cookie = nlm_cookie_counter++;
    memset(args->cookie.data, 0, 8);
    memcpy(args->cookie.data, &cookie, 4);
    args->cookie.len = 4;
    args->state = nsm_local_state;
    nlm_lock* lock = &args->lock;
    if (fl->file && fl->file->f_dentry && fl->file->f_dentry->d_inode)
        lock->fh = *NFS_FH(fl->file->f_dentry->d_inode);
    lock->caller = system_utsname.nodename;
    lock->len = u32(strnlen(system_utsname.nodename, sizeof system_utsname.nodename));
    // The owner is the lock's process, also when the reclaim thread sends the lock again: the
    // server knows the lock by it, and the process's unlock must find it.
    int n = snprintf(req->owner, sizeof req->owner, "%d@%s", int(fl->pid), system_utsname.nodename);
    // snprintf returns the length that the full text would have had, so a cut text needs the
    // clamp. Pid 812 on node alpha gives 812@alpha with length 9.
    if (n >= int(sizeof req->owner)) n = int(sizeof req->owner) - 1;
    lock->oh.data = reinterpret_cast<u8*>(req->owner);
    lock->oh.len = u32(n);
    locks_copy_lock(&lock->fl, fl);
    lock->svid = u32(fl->pid);
}

// Carries out one lock command on an NFS file. The host reference from the lookup is held to the
// end and dropped on the error returns too; granted locks and asynchronous calls take their own.
int nlmclnt_proc(inode* i, int cmd, file_lock* fl) {
    nfs_server_info* server = NFS_SERVER(i);
    u32 vers = server->version_ops->version;
    if (vers > 3) {
        printk("<5>NFSv4 file locking not implemented!\n");
        return -ENOLCK;
    }
    rpc_xprt* xprt = server->client->transport;
    // NFS version 3 goes with version 4 of the lock protocol, which has 64-bit ranges; NFS version
    // 2 goes with version 1.
    nlm_host* host = nlmclnt_lookup_host(&xprt->addr, xprt->protocol, vers == 3 ? 4 : 1);
    if (!host) return -ENOLCK;
    // The mount that finds no client yet passes on its own timeout and interrupt settings; later
    // mounts from the same host share that client as it is.
    if (!host->rpc) {
        rpc_clnt* clnt = nlm_bind_host(host);
        if (!clnt) {
            nlm_release_host(host);
            return -ENOLCK;
        }
        clnt->soft_timeout = server->client->soft_timeout;
        clnt->interruptible = server->client->interruptible;
        clnt->verbose = server->client->verbose;
    }
    sigset_t oldset;
    {
        irq_save_guard masked;
        oldset = current->blocked;
    }
    bool setlk = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_SETLK64 || cmd == F_SETLKW64;
    nlm_request* call;
    // An exiting process can have a signal pending, with which nlmclnt_alloc_call would return
    // null at once and the server would keep the lock. Signals are therefore blocked, and the call
    // is asynchronous so that the exit does not wait for the server.
    if (setlk && fl->type == F_UNLCK && (current->flags & PF_EXITING)) {
        sigset_t ignored;
        sigblock_all(&ignored);
        call = nlmclnt_alloc_call();
        if (!call) {
            sigrestore(&oldset);
            nlm_release_host(host);
            return -ENOMEM;
        }
        call->flags = RPC_TASK_NLM_ASYNC;
    } else {
        call = sync_call(setlk && fl->type == F_UNLCK);
        if (!call) {
            nlm_release_host(host);
            return -ENOMEM;
        }
    }
    bool async = call->flags & RPC_TASK_NLM_ASYNC;
    call->host = host;
    nlmclnt_setlockargs(call, fl);
    int status;
    if (setlk) {
        if (fl->type != F_UNLCK) {
            // Only the waiting commands ask the server to queue the request; with 0 a conflict
            // comes back as denied and becomes -EAGAIN.
            call->args.block = (cmd == F_SETLKW || cmd == F_SETLKW64) ? 1 : 0;
            status = nlmclnt_lock(call, fl);
        } else {
            status = nlmclnt_unlock(call, fl);
        }
    } else if (cmd == F_GETLK || cmd == F_GETLK64) {
        status = nlmclnt_test(call, fl);
    } else {
        status = -EINVAL;
    }
    // A started asynchronous call owns its record (and may have freed it by now).
    if (!async || status < 0) kfree(call);
    sigrestore(&oldset);
    nlm_dprintk(NLMDBG_CLIENT, "lockd: clnt proc returns %d\n", status);
    nlm_release_host(host);
    return status;
}

// Tries every 5 seconds until there is memory. Null means that a signal came or was already
// pending on entry, so a caller that must get a record blocks signals first.
nlm_request* nlmclnt_alloc_call() {
    while (!current->signal_pending) {
        if (auto* call = new_request()) return call;
        printk("nlmclnt_alloc_call: failed, waiting for memory\n");
        current->state = TASK_INTERRUPTIBLE;
        schedule_timeout(5 * HZ);
    }
    return nullptr;
}

void nlmclnt_free_call(nlm_request* req) { kfree(req); }

// Sends a request and waits for the answer. A return of 0 says only that the server answered with
// something other than a grace period refusal: the verdict is in req->res.status, where callers
// must look.
int nlmclnt_call(nlm_request* req, u32 proc) {
    nlm_host* host = req->host;
    nlm_dprintk(NLMDBG_CLIENT, "lockd: call procedure %s on %s\n", nlm_procedure_name(proc), host->name);
    rpc_message msg = {proc, &req->args, &req->res, nullptr};
    for (;;) {
        // Ordinary calls hold back until our old locks are reclaimed, or a new lock could take a
        // range that is about to be claimed again. The reclaim thread's calls pass, as they would
        // wait for themselves.
        while (host->reclaiming && !req->args.reclaim) {
            interruptible_sleep_on(&host->graceq);
            if (current->signal_pending) return -EINTR;
        }
        rpc_clnt* clnt = nlm_bind_host(host);
        if (!clnt) return -ENOLCK;
        int status = rpc_call_sync(clnt, &msg, 0);
        if (status < 0) {
            nlm_dprintk(NLMDBG_CLIENT, "lockd: rpc_call returned error %d\n", -status);
            switch (status) {
            case -ECONNREFUSED:
            case -ETIMEDOUT:
            case -ENOTCONN:
                nlm_rebind_host(host);
                return -EAGAIN;
            case -ERESTARTSYS:
                return current->signal_pending ? -EINTR : status;
            case -EPROTONOSUPPORT:
                return -EINVAL;
            default:
                return status;
            }
        }
        if (req->res.status != NLM_LCK_DENIED_GRACE_PERIOD) {
            nlm_dprintk(NLMDBG_CLIENT, "lockd: server returns status %d\n", int(req->res.status));
            return 0;
        }
        nlm_dprintk(NLMDBG_CLIENT, "lockd: server in grace period\n");
        if (req->args.reclaim) {
            printk("<4>lockd: spurious grace period reject?!\n");
            return -ENOLCK;
        }
        // Sleeps 15 seconds or until the reclaim thread wakes graceq, whichever comes first; then
        // the same request goes out again.
        interruptible_sleep_on_timeout(&host->graceq, 15 * HZ);
        if (current->signal_pending) return -EINTR;
    }
}

int nlmclnt_async_call(nlm_request* req, u32 proc, rpc_action callback) {
    nlm_host* host = req->host;
    nlm_dprintk(NLMDBG_CLIENT, "lockd: call procedure %s on %s (async)\n", nlm_procedure_name(proc), host->name);
    rpc_clnt* clnt = nlm_bind_host(host);
    if (!clnt) return -ENOLCK;
    rpc_message msg = {proc, &req->args, &req->res, nullptr};
    // Belongs to the callback, which can run before rpc_call_async returns, so it must be taken
    // first. If the call does not start, it is given back here.
    nlm_get_host(host);
    int status = rpc_call_async(clnt, &msg, rpc_task::async, callback, req);
    if (status < 0) nlm_release_host(host);
    return status;
}

// Unlike nlmclnt_async_call this takes no host reference, so the host has to be kept alive by the
// caller until the callback has run.
int nlmsvc_async_call(nlm_request* req, u32 proc, rpc_action callback) {
    nlm_host* host = req->host;
    nlm_dprintk(NLMDBG_CLIENT, "lockd: call procedure %s on %s (async)\n", nlm_procedure_name(proc), host->name);
    rpc_clnt* clnt = nlm_bind_host(host);
    if (!clnt) return -ENOLCK;
    rpc_message msg = {proc, &req->args, &req->res, nullptr};
    return rpc_call_async(clnt, &msg, rpc_task::async, callback, req);
}

// nlmclnt_block comes here with a signal pending, hence the blocked signals. The call is
// asynchronous, so the interrupted process returns soon while cancel_callback goes on retrying.
int nlmclnt_cancel(nlm_host* host, file_lock* fl) {
    sigset_t saved;
    sigblock_all(&saved);
    int status = -ENOMEM;
    // The allocation waits only while no signal is pending: blocked, none is.
    nlm_request* req = nlmclnt_alloc_call();
    if (req) {
        req->flags = RPC_TASK_NLM_ASYNC;
        req->host = host;
        nlmclnt_setlockargs(req, fl);
        req->args.block = 0;
        status = nlmclnt_async_call(req, NLMPROC_CANCEL, cancel_callback);
        if (status < 0) kfree(req);
    }
    sigrestore(&saved);
    return status;
}

// A conflict becomes -EAGAIN, a server that cannot serve locks -ENOLCK. A blocked status is
// unexpected because nlmclnt_lock loops until it is gone.
int nlm_stat_to_errno(u32 status) {
    switch (status) {
    case NLM_LCK_GRANTED: return 0;
    case NLM_LCK_DENIED: return -EAGAIN;
    case NLM_LCK_DENIED_NOLOCKS:
    case NLM_LCK_DENIED_GRACE_PERIOD:
    case NLM_FAILED:
        return -ENOLCK;
    case NLM_LCK_BLOCKED:
        printk("<5>lockd: unexpected status NLM_BLOCKED\n");
        return -ENOLCK;
    case NLM_DEADLCK: return -EDEADLK;
    case NLM_ROFS: return -EROFS;
    case NLM_STALE_FH: return -ESTALE;
    case NLM_FBIG: return -EOVERFLOW;
    default:
        printk("<5>lockd: unexpected server status %d\n", int(status));
        return -ENOLCK;
    }
}

}

EXPORT_SYMBOL(nlmclnt_proc);
