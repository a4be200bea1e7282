// The lock manager's server locks: other machines' locks as POSIX locks of the VFS marked as
// the lock manager's, the queue of blocked requests waiting for a conflicting lock to go, and
// their grants sent to the waiting client as GRANTED_MSG calls.
#include "svcsubs.h"
#include <tavek/svc.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/utsname.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/dcache.h>
#include <tavek/kernel.h>

namespace {

// Serves lock requests from other machines and grants later those that had to wait. nlmsvc_lock
// either sets the lock or leaves a block on two lists: the global nlm_blocked queue, sorted by due
// time, and its file's own list. When the conflicting lock goes, nlmsvc_notify_blocked makes the
// block due and wakes lockd, whose nlmsvc_retry_blocked has grant_blocked take the lock and send
// the grant; grant_callback then sets the next due time. Lock, cancel and grant steps hold the
// file's sema. A block must outlive its outstanding call, which incall and done track.
constexpr u32 NLMPROC_GRANTED_MSG = 10;
nlm_blocked_lock* nlm_blocked;

// The signed difference keeps the order right when jiffies wraps: with a five ticks before the
// wrap and b at 5, a - b is -10, so a still counts as earlier.
bool not_after(unsigned long a, unsigned long b) { return long(a - b) <= 0; }

long ino_of(nlm_server_file* f) {
    inode* i = f->f.f_dentry ? f->f.f_dentry->d_inode : nullptr;
    return i ? long(i->i_ino) : 0;
}

// The range must match exactly; a part of it finds nothing. An unlock in b matches either type, so
// it finds a waiting read lock as well as a write lock.
bool same_lock(const file_lock* a, const file_lock* b) {
    return a->pid == b->pid && a->start == b->start && a->end == b->end && (a->type == b->type || b->type == F_UNLCK);
}

void insert_block(nlm_blocked_lock* block, unsigned long delay);

// Takes the block off the global queue only; it stays on its file's list and stays allocated.
// Returns 0 if it was not queued.
int remove_block(nlm_blocked_lock* block) {
    for (nlm_blocked_lock** q = &nlm_blocked; *q; q = &(*q)->next)
        if (*q == block) {
            *q = block->next;
            block->queued = 0;
            return 1;
        }
    return 0;
}

// Keeps timed blocks sorted by due time and NLM_NEVER blocks behind them, so nlmsvc_retry_blocked
// need look only at the head. A block already queued is moved, never linked twice. Among equal
// times the newcomer goes last.
void insert_block(nlm_blocked_lock* block, unsigned long delay) {
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: nlmsvc_insert_block(%p, %ld)\n", block, long(delay));
    if (block->queued) remove_block(block);
    nlm_blocked_lock** q = &nlm_blocked;
    if (delay != NLM_NEVER) {
        unsigned long when = jiffies + delay;
        // A computed time that happens to equal the NLM_NEVER marker would leave the block waiting
        // without a timer, so it becomes 0.
        if (when == NLM_NEVER) when = 0;
        while (*q && (*q)->when != NLM_NEVER && not_after((*q)->when, when)) q = &(*q)->next;
        block->when = when;
    } else {
        while (*q) q = &(*q)->next;
        block->when = NLM_NEVER;
    }
    block->next = *q;
    *q = block;
    block->queued = 1;
}

// With remove set, the block leaves the global queue but not its file's list; the caller must
// still hand it to delete_block.
nlm_blocked_lock* lookup_block(nlm_server_file* f, const file_lock* fl, bool remove) {
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: nlmsvc_lookup_block f=%p pd=%d %Ld-%Ld ty=%d\n", f, int(fl->pid),
                (long long)fl->start, (long long)fl->end, int(fl->type));
    for (nlm_blocked_lock** q = &nlm_blocked; *q; q = &(*q)->next) {
        nlm_blocked_lock* b = *q;
        const file_lock* bl = &b->call.args.lock.fl;
        nlm_dprintk(NLMDBG_SVCLOCK, "lockd: check f=%p pd=%d %Ld-%Ld ty=%d cookie=%x\n", b->file, int(bl->pid),
                    (long long)bl->start, (long long)bl->end, int(bl->type),
                    *reinterpret_cast<const u32*>(b->call.args.cookie.data));
        if (b->file == f && same_lock(bl, fl)) {
            if (remove) {
                *q = b->next;
                b->queued = 0;
            }
            return b;
        }
    }
    return nullptr;
}

void nlmclnt_freegrantargs(nlm_request* call) {
    // Only an owner handle that nlmclnt_setgrantargs allocated is freed; a short one lies in
    // call->owner, inside the call itself.
    if (call->args.lock.oh.data && call->args.lock.oh.data != reinterpret_cast<u8*>(call->owner))
        kfree(call->args.lock.oh.data);
    call->args.lock.oh.data = nullptr;
}

// Fills the grant call from the client's request, with this machine as the caller. The owner
// handle is copied because the grant may go out long after the request: into call->owner if it
// fits, else into its own allocation. Returns 0 when that allocation fails, 1 otherwise.
int nlmclnt_setgrantargs(nlm_request* call, const nlm_lock* lock) {
    locks_copy_lock(&call->args.lock.fl, &lock->fl);
    call->args.lock.fh = lock->fh;
    call->args.lock.caller = system_utsname.nodename;
    call->args.lock.len = u32(strnlen(system_utsname.nodename, sizeof system_utsname.nodename));
    call->args.lock.svid = lock->svid;
    u32 len = lock->oh.len;
    u8* to = reinterpret_cast<u8*>(call->owner);
    if (len > sizeof call->owner) {
        to = static_cast<u8*>(kmalloc(len, gfp_kernel));
        if (!to) return 0;
    }
    memcpy(to, lock->oh.data, len);
    call->args.lock.oh = {len, to};
    return 1;
}

// unlock says whether a lock already granted is to be given back. Cancelling and releasing a host
// pass true; nlmsvc_lock, which has just tried to set the lock for the client, passes false.
void delete_block(nlm_blocked_lock* block, bool unlock) {
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: deleting block %p...\n", block);
    file_lock* fl = &block->call.args.lock.fl;
    remove_block(block);
    if (unlock && block->granted) {
        nlm_dprintk(NLMDBG_SVCLOCK, "lockd: deleting granted lock\n");
        fl->type = F_UNLCK;
        posix_lock_file(&block->file->f, fl, 0);
        block->granted = 0;
    } else {
        nlm_dprintk(NLMDBG_SVCLOCK, "lockd: unblocking blocked lock\n");
        posix_unblock_lock(fl);
    }
    // grant_callback will still reach the block through its call, so freeing it now would leave a
    // dangling pointer. It is parked with done set instead; the callback gives it a new due time
    // and nlmsvc_retry_blocked then deletes it.
    if (block->incall) {
        insert_block(block, NLM_NEVER);
        block->done = 1;
        return;
    }
    nlm_server_file* f = block->file;
    for (nlm_blocked_lock** q = &f->blocks; *q; q = &(*q)->file_next)
        if (*q == block) {
            *q = block->file_next;
            break;
        }
    nlm_release_host(block->host);
    nlmclnt_freegrantargs(&block->call);
    kfree(block);
}

// Reached through the notify pointer of a waiting lock. It only makes the block due and wakes
// lockd; the lock itself is taken later in grant_blocked, which may find a new conflict.
void nlmsvc_notify_blocked(file_lock* fl) {
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: VFS unblock notification for block %p\n", fl);
    posix_unblock_lock(fl);
    for (nlm_blocked_lock* b = nlm_blocked; b; b = b->next)
        if (&b->call.args.lock.fl == fl) {
            // The walk has to stop after this call, since insert_block relinks b->next.
            insert_block(b, 0);
            svc_wake_up(b->server);
            return;
        }
    printk("<4>lockd: notification for unknown block!\n");
}

// The new block is on its file's list but not yet in the global queue; nlmsvc_lock queues it on
// its next pass if the conflict is still there. A failure undoes the earlier steps and returns
// null.
nlm_blocked_lock* create_block(svc_request* rq, nlm_server_file* f, nlm_lock* lock, nlm_cookie* cookie) {
    rpc_inet_addr peer = {AF_INET, rq->peer.port, rq->peer.addr, {}};
    // For the grant this machine is the calling side, hence the client lookup, by the request's
    // address, protocol and version.
    nlm_host* host = nlmclnt_lookup_host(&peer, rq->protocol, int(rq->vers));
    if (!host) return nullptr;
    auto* block = static_cast<nlm_blocked_lock*>(kmalloc(sizeof(nlm_blocked_lock), gfp_kernel));
    if (!block) {
        nlm_release_host(host);
        return nullptr;
    }
    memset(block, 0, sizeof *block);
    locks_init_lock(&block->call.args.lock.fl);
    locks_init_lock(&block->call.res.lock.fl);
    if (!nlmclnt_setgrantargs(&block->call, lock)) {
        kfree(block);
        nlm_release_host(host);
        return nullptr;
    }
    block->call.args.lock.fl.notify = nlmsvc_notify_blocked;
    block->call.args.cookie = *cookie;
    block->server = rq->server;
    block->host = host;
    block->file = f;
    block->when = NLM_NEVER;
    block->file_next = f->blocks;
    f->blocks = block;
    block->call.flags = RPC_TASK_NLM_ASYNC;
    // The same reference as block->host, not a second one: grant_blocked takes an extra one for
    // each call it sends.
    block->call.host = host;
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: created block %p...\n", block);
    return block;
}

// The call is the block's own: clients choose cookies, so two hosts' blocks may share one,
// and only the call says which block it was. A block stays while its call is out.
void grant_callback(rpc_task* task) {
    auto* call = static_cast<nlm_request*>(task->call_data);
    nlm_blocked_lock* block = container_of(call, nlm_blocked_lock, call);
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: GRANT_MSG RPC callback\n");
    nlm_dprintk(NLMDBG_SVCLOCK, "callback: block %p cookie %x\n", block, *reinterpret_cast<u32*>(call->args.cookie.data));
    // A failed call is tried again in 10 seconds. A block deleted while its call was out is due at
    // once, so that it gets freed. Otherwise the grant is repeated after 60 seconds if the block
    // still exists.
    unsigned long delay = task->status < 0 ? 10 * HZ : block->done ? 0 : 60 * HZ;
    insert_block(block, delay);
    svc_wake_up(block->server);
    block->incall = 0;
    nlm_release_host(call->host);
}

// Each path puts the block back with a later due time or with NLM_NEVER, which lets the loop in
// nlmsvc_retry_blocked move on.
void grant_blocked(nlm_blocked_lock* block) {
    nlm_server_file* f = block->file;
    file_lock* fl = &block->call.args.lock.fl;
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: grant blocked lock %p\n", block);
    down(&f->sema);
    remove_block(block);
    // On a repeated grant the lock is already held, so only the message is sent again, after
    // rebinding the host.
    if (!block->granted) {
        if (file_lock* conflict = posix_test_lock(&f->f, fl)) {
            nlm_dprintk(NLMDBG_SVCLOCK, "lockd: lock still blocked\n");
            insert_block(block, NLM_NEVER);
            // A lock already linked behind a conflict must not be linked a second time.
            if (list_empty(&fl->block)) posix_block_lock(conflict, fl);
            up(&f->sema);
            return;
        }
        int error = posix_lock_file(&f->f, fl, 0);
        if (error < 0) {
            printk("<4>lockd: unexpected error %d in %s!\n", -error, "nlmsvc_grant_blocked");
            insert_block(block, 10 * HZ);
            up(&f->sema);
            return;
        }
    } else {
        nlm_rebind_host(block->host);
    }
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: GRANTing blocked lock.\n");
    block->granted = 1;
    // incall and the queue place are set before sending, because grant_callback may run at once
    // and change both. The 30 seconds count when no callback has come by then or when sending
    // fails.
    block->incall = 1;
    insert_block(block, 30 * HZ);
    nlm_get_host(block->call.host);
    if (nlmsvc_async_call(&block->call, NLMPROC_GRANTED_MSG, grant_callback) < 0) {
        nlm_release_host(block->call.host);
        block->incall = 0;
    }
    up(&f->sema);
}

}  // namespace

extern "C" {

// A client that repeats its request finds its earlier block through lookup_block, so one wait gets
// one block.
u32 nlmsvc_lock(svc_request* rq, nlm_server_file* f, nlm_lock* lock, int wait, nlm_cookie* cookie) {
    file_lock* fl = &lock->fl;
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: nlmsvc_lock(%04x/%ld, ty=%d, pi=%d, %Ld-%Ld, bl=%d)\n",
                unsigned(f->f.f_dentry && f->f.f_dentry->d_inode ? f->f.f_dentry->d_inode->i_dev : 0), ino_of(f),
                int(fl->type), int(fl->pid), (long long)fl->start, (long long)fl->end, wait);
    down(&f->sema);
    nlm_blocked_lock* block = lookup_block(f, fl, false);
    fl->flags |= FL_LOCKD;
    // A second pass follows the creation of a block, because the conflict may have changed while
    // memory and host were being found. If it has gone, the lock is set and the new block deleted;
    // if not, the block is queued and tied to the conflict found now.
    for (;;) {
        file_lock* conflict = posix_test_lock(&f->f, fl);
        if (!conflict) {
            int error = posix_lock_file(&f->f, fl, 0);
            if (block) delete_block(block, false);
            up(&f->sema);
            nlm_dprintk(NLMDBG_SVCLOCK, "lockd: posix_lock_file returned %d\n", -error);
            switch (error) {
            case 0: return NLM_LCK_GRANTED;
            case -EAGAIN: return NLM_LCK_DENIED;
            case -EDEADLK: return NLM_DEADLCK;
            default: return NLM_LCK_DENIED_NOLOCKS;
            }
        }
        if (!wait) {
            up(&f->sema);
            return NLM_LCK_DENIED;
        }
        if (posix_locks_deadlock(fl, conflict)) {
            up(&f->sema);
            return NLM_DEADLCK;
        }
        if (block) {
            // No timer is set: the block becomes due through nlmsvc_notify_blocked.
            insert_block(block, NLM_NEVER);
            file_lock* bl = &block->call.args.lock.fl;
            if (list_empty(&bl->block)) {
                nlm_dprintk(NLMDBG_SVCLOCK, "lockd: blocking on this lock.\n");
                posix_block_lock(conflict, bl);
            }
            up(&f->sema);
            return NLM_LCK_BLOCKED;
        }
        nlm_dprintk(NLMDBG_SVCLOCK, "lockd: blocking on this lock (allocating).\n");
        block = create_block(rq, f, lock, cookie);
        if (!block) {
            up(&f->sema);
            return NLM_LCK_DENIED_NOLOCKS;
        }
        block->call.args.lock.fl.flags |= FL_LOCKD;
        block->call.args.lock.fl.file = &f->f;
    }
}

u32 nlmsvc_testlock(nlm_server_file* f, nlm_lock* lock, nlm_lock* conflock) {
    file_lock* fl = &lock->fl;
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: nlmsvc_testlock(%04x/%ld, ty=%d, %Ld-%Ld)\n", 0u, ino_of(f), int(fl->type),
                (long long)fl->start, (long long)fl->end);
    if (file_lock* conflict = posix_test_lock(&f->f, fl)) {
        nlm_dprintk(NLMDBG_SVCLOCK, "lockd: conflicting lock(ty=%d, %Ld-%Ld)\n", int(conflict->type),
                    (long long)conflict->start, (long long)conflict->end);
        locks_init_lock(&conflock->fl);
        locks_copy_lock(&conflock->fl, conflict);
        // The holder goes back under a fixed name of 8 characters with an empty owner handle; its
        // pid, range and type are the real ones.
        conflock->caller = const_cast<char*>("somehost");
        conflock->len = 8;
        conflock->oh = {0, nullptr};
        conflock->svid = u32(conflict->pid);
        return NLM_LCK_DENIED;
    }
    return NLM_LCK_GRANTED;
}

// Answers granted whether or not a block was found, so a repeated cancel gets the same reply. If
// the lock had been granted meanwhile, delete_block gives it back.
u32 nlmsvc_cancel(nlm_server_file* f, nlm_lock* lock) {
    file_lock* fl = &lock->fl;
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: nlmsvc_cancel(%04x/%ld, pi=%d, %Ld-%Ld)\n", 0u, ino_of(f), int(fl->pid),
                (long long)fl->start, (long long)fl->end);
    down(&f->sema);
    if (nlm_blocked_lock* block = lookup_block(f, fl, true)) delete_block(block, true);
    up(&f->sema);
    return NLM_LCK_GRANTED;
}

u32 nlmsvc_unlock(nlm_server_file* f, nlm_lock* lock) {
    file_lock* fl = &lock->fl;
    nlm_dprintk(NLMDBG_SVCLOCK, "lockd: nlmsvc_unlock(%04x/%ld, pi=%d, %Ld-%Ld)\n", 0u, ino_of(f), int(fl->pid),
                (long long)fl->start, (long long)fl->end);
    // Goes first, or a block still queued for this range could be granted after the unlock. It
    // takes f->sema itself, so the caller must not hold it.
    nlmsvc_cancel(f, lock);
    fl->type = F_UNLCK;
    fl->flags |= FL_LOCKD;
    return posix_lock_file(&f->f, fl, 0) < 0 ? NLM_LCK_DENIED_NOLOCKS : NLM_LCK_GRANTED;
}

// Works off the due blocks and returns how many ticks lockd may sleep: with the head due at 5000
// and jiffies at 4700, 300. With nothing timed it returns 0x7fffffff.
long nlmsvc_retry_blocked() {
    nlm_dprintk(NLMDBG_SVCLOCK, "nlmsvc_retry_blocked(%p, when=%ld)\n", nlm_blocked,
                nlm_blocked ? long(nlm_blocked->when) : 0L);
    // The head is read afresh on each pass, since both calls below relink or free it.
    while (nlm_blocked && nlm_blocked->when != NLM_NEVER && not_after(nlm_blocked->when, jiffies)) {
        nlm_blocked_lock* b = nlm_blocked;
        nlm_dprintk(NLMDBG_SVCLOCK, "nlmsvc_retry_blocked(%p, when=%ld, done=%d)\n", b, long(b->when), int(b->done));
        if (b->done)
            delete_block(b, false);
        else
            grant_blocked(b);
    }
    if (!nlm_blocked || nlm_blocked->when == NLM_NEVER) return 0x7fffffff;
    return long(nlm_blocked->when - jiffies);
}

int nlmsvc_traverse_blocks(nlm_host* host, nlm_server_file* f, int action) {
    down(&f->sema);
    for (nlm_blocked_lock *b = f->blocks, *next; b; b = next) {
        // Saved first, because delete_block may free b.
        next = b->file_next;
        if (action == NLM_ACT_MARK)
            b->host->inuse = 1;
        // A block keeps the host its GRANTED goes to, found by address; the host being
        // released may be the one of the file server's client: the address names both.
        else if (action == NLM_ACT_UNLOCK && (!host || b->host == host || b->host->addr.addr == host->addr.addr))
            delete_block(b, true);
    }
    up(&f->sema);
    return 0;
}

}
