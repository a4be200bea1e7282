// The lock manager's client waits: requests that the server answered "blocked" sleep until its
// GRANTED callback, and a server that reported a reboot gets every lock of ours back in a
// reclaim thread of its own.
#include <tavek/lockd.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/nfs_fs.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/fork.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <asm/thread.h>

namespace {

// The number that the NLM protocol gives to LOCK.
constexpr u32 NLMPROC_LOCK = 2;

// Lives on the stack of a sleeping nlmclnt_block call and is on nlm_blocked only while that call
// runs. Whoever wakes the sleeper writes status first, because the sleeper reads it once it is
// awake.
struct nlm_wait {
    nlm_wait* next;
    wait_queue_head wait;
    nlm_host* host;
    file_lock* lock;
    u32 status;
};

nlm_wait* nlm_blocked;

// file_lock_list can hold locks of other file systems, whose nfs_fl data means nothing, so the
// callers test this before they look there.
bool is_nfs_lock(file_lock* fl) {
    file* f = fl->file;
    return f && f->f_dentry && f->f_dentry->d_inode && f->f_dentry->d_inode->i_sb &&
           f->f_dentry->d_inode->i_sb->sb_magic == NFS_SUPER_MAGIC;
}

const nfs_handle* handle_of(const file_lock* fl) {
    file* f = fl->file;
    if (!f || !f->f_dentry || !f->f_dentry->d_inode) return nullptr;
    return NFS_FH(f->f_dentry->d_inode);
}

// The first NFS lock of the host still marked to be reclaimed.
file_lock* next_to_reclaim(nlm_host* host) {
    // Starts at the head each time: nlmclnt_reclaim sleeps between two searches, and a saved
    // position could be off the list by then.
    for (list_link* l = file_lock_list.next; l != &file_lock_list; l = l->next) {
        file_lock* fl = list_entry(l, file_lock, link);
        if (is_nfs_lock(fl) && nfs_fl(fl)->host == host && (nfs_fl(fl)->flags & NFS_LCK_RECLAIM)) return fl;
    }
    return nullptr;
}

int reclaimer(void* arg) {
    auto* host = static_cast<nlm_host*>(arg);
    daemonize();
    reparent_to_init();
    snprintf(current->command_name, sizeof current->command_name, "%s-reclaim", host->name);
    lockd_up();
    while (!current->signal_pending) {
        file_lock* fl = next_to_reclaim(host);
        if (!fl) break;
        // Cleared before the call, so that a refused lock is tried once and the loop still ends. A
        // new reboot report during the call sets the flag again, and a later search finds the
        // lock.
        nfs_fl(fl)->flags &= ~NFS_LCK_RECLAIM;
        nlmclnt_reclaim(host, fl);
    }
    // Must be zero before the wake-up: nlmclnt_call tests it again and would go back to sleep.
    host->reclaiming = 0;
    wake_up(&host->graceq);
    // The rebooted server has forgotten the blocked requests and will send no GRANTED for them;
    // the new status ends the loop in nlmclnt_lock.
    for (nlm_wait* b = nlm_blocked; b; b = b->next) {
        if (b->host != host) continue;
        b->status = NLM_LCK_DENIED_GRACE_PERIOD;
        wake_up(&b->wait);
    }
    nlm_release_host(host);
    lockd_down();
    return 0;
}

}  // namespace

extern "C" {

int nlmclnt_block(nlm_host* host, file_lock* fl, u32* statp) {
    nlm_wait block;
    block.host = host;
    block.lock = fl;
    block.status = NLM_LCK_BLOCKED;
    init_waitqueue_head(&block.wait);
    block.next = nlm_blocked;
    nlm_blocked = &block;
    u32 state = host->reboot_count;
    // With no callback in 30 seconds the status is still NLM_LCK_BLOCKED, and nlmclnt_lock sends
    // the request again, which covers a lost GRANTED message.
    sleep_on_timeout(&block.wait, 30 * HZ);
    // The record is on this stack frame, so it must leave the list before any return.
    for (nlm_wait** q = &nlm_blocked; *q; q = &(*q)->next)
        if (*q == &block) {
            *q = block.next;
            break;
        }
    if (!current->signal_pending) {
        *statp = block.status;
        return 0;
    }
    // With the count unchanged the server may still have the request queued and is told to drop
    // it; after a reboot there is nothing to cancel.
    if (state == host->reboot_count) {
        int status = nlmclnt_cancel(host, fl);
        if (status < 0) printk("<5>lockd: CANCEL call failed (errno %d)\n", -status);
    }
    return -ERESTARTSYS;
}

// A grant ends a wait only when it comes from the host that the request was sent to and
// names the same file: any other peer could otherwise end a wait for a lock it cannot give.
u32 nlmclnt_grant(const rpc_inet_addr* peer, nlm_lock* lock) {
    const file_lock* granted = &lock->fl;
    for (nlm_wait* b = nlm_blocked; b; b = b->next) {
        const file_lock* fl = b->lock;
        if (fl->pid != granted->pid || fl->start != granted->start || fl->end != granted->end) continue;
        if (fl->type != granted->type && granted->type != F_UNLCK) continue;
        if (!peer || b->host->addr.addr != peer->addr) continue;
        const nfs_handle* fh = handle_of(fl);
        if (!fh || fh->size != lock->fh.size || memcmp(fh->data, lock->fh.data, fh->size) != 0) continue;
        b->status = NLM_LCK_GRANTED;
        wake_up(&b->wait);
        return NLM_LCK_GRANTED;
    }
    return NLM_LCK_DENIED;
}

int nlmclnt_blocked_count() {
    int n = 0;
    for (nlm_wait* b = nlm_blocked; b; b = b->next) n++;
    return n;
}

void nlmclnt_recovery(nlm_host* host, u32 newstate) {
    // A repeated report of the same state changes nothing. A different one marks the locks again,
    // and the running thread picks them up.
    if (host->reclaiming && host->nsmstate == newstate) return;
    host->monitored = 0;
    host->nsmstate = newstate;
    host->reboot_count++;
    // Puts the rebind deadline in the past, or nlm_rebind_host might keep the port that the server
    // used before its reboot.
    host->nextrebind = 0;
    nlm_rebind_host(host);
    for (list_link* l = file_lock_list.next; l != &file_lock_list; l = l->next) {
        file_lock* fl = list_entry(l, file_lock, link);
        if (is_nfs_lock(fl) && nfs_fl(fl)->host == host && (nfs_fl(fl)->flags & NFS_LCK_GRANTED))
            nfs_fl(fl)->flags |= NFS_LCK_RECLAIM;
    }
    nlm_dprintk(NLMDBG_CLIENT, "NLM: reclaiming locks for host %s", host->name);
    if (host->reclaiming) return;
    host->reclaiming = 1;
    // The thread's own reference, taken first because the thread may finish and release it before
    // kernel_thread returns.
    nlm_get_host(host);
    if (kernel_thread(reclaimer, host, CLONE_SHARE_SIGHAND | CLONE_THREAD_GROUP) < 0) {
        // With no thread to clear the flag, callers in nlmclnt_call would wait on graceq for good.
        host->reclaiming = 0;
        wake_up(&host->graceq);
        nlm_release_host(host);
    }
}

int nlmclnt_reclaim(nlm_host* host, file_lock* fl) {
    // The record is too big for the kernel stack.
    nlm_request* req = nlmclnt_alloc_call();
    if (!req) {
        printk("<4>lockd: failed to reclaim lock for pid %d (errno %d, status %d)\n", int(fl->pid), ENOMEM, 0);
        return -ENOLCK;
    }
    req->host = host;
    nlmclnt_setlockargs(req, fl);
    // Lets nlmclnt_call skip the wait for the end of reclaiming, which this call itself has to
    // bring about.
    req->args.reclaim = 1;
    int status = nlmclnt_call(req, NLMPROC_LOCK);
    u32 answer = req->res.status;
    nlmclnt_free_call(req);
    if (status >= 0 && answer == NLM_LCK_GRANTED) return 0;
    printk("<4>lockd: failed to reclaim lock for pid %d (errno %d, status %d)\n", int(fl->pid), -status, int(answer));
    return -ENOLCK;
}

}
