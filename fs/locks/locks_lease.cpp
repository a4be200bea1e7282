// Leases: a holder is told by SIGIO when an open conflicts with its lease, and the opener
// waits until the holder gives way or "lease-break-time" seconds have passed.
#include "locks_internal.h"
#include <tavek/fs.h>
#include <tavek/fasync.h>
#include <tavek/signal.h>
#include <tavek/capability.h>
#include <tavek/timer.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <tavek/errno.h>

namespace {

constexpr int CAP_LEASE = 28;

// The signed distance holds across a wrap of the tick counter: with when at 0xfffffff0 and jiffies
// at 0x10 the difference is 0x20, so it is reached; the other way round it is -0x20, not yet.
bool time_reached(u32 when) { return s32(u32(jiffies) - when) >= 0; }

// A lease of the caller through f (none for the record of an opener that waits).
file_lock* lease_alloc(file* f, u8 type, int* error) {
    *error = 0;
    if (type > F_UNLCK) {
        *error = -EINVAL;
        return nullptr;
    }
    file_lock* fl = locks_alloc_lock(true);
    if (!fl) {
        *error = -ENOMEM;
        return nullptr;
    }
    fl->owner = current->files;
    fl->pid = current->pid;
    fl->file = f;
    fl->flags = FL_LEASE;
    fl->type = type;
    fl->start = 0;
    fl->end = LOCK_OFFSET_MAX;
    return fl;
}

bool breaking(const file_lock* fl) { return fl->type & LEASE_BREAKING; }

}  // namespace

// After F_UNLCK the record is freed and *place is the next lock, so a caller must not use the old
// pointer again. The other two types keep the record on the list.
int lease_modify(file_lock** place, int type) {
    file_lock* fl = *place;
    if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK) return -EINVAL;
    fl->type = u8(type);
    locks_wake_up_blocks(fl, false);
    if (type == F_UNLCK) {
        // The owner is cleared first because it is reached through fl, which locks_delete_lock
        // frees.
        file_owner* owner = &fl->file->f_owner;
        owner->fo_pid = 0;
        owner->fo_uid = 0;
        owner->fo_euid = 0;
        owner->fo_signum = 0;
        locks_delete_lock(place, false);
    }
    return 0;
}

void time_out_leases(inode* i) {
    file_lock** before = &i->i_locks;
    while (file_lock* fl = *before) {
        if (!is_lease(fl) || !breaking(fl)) break;
        if (!fl->break_time || !time_reached(fl->break_time)) {
            before = &fl->next;
            continue;
        }
        printk("<6>lease broken - owner pid = %d\n", fl->pid);
        // Dropping the flag leaves the type the opener needed: F_UNLCK | LEASE_BREAKING deletes
        // the lease, F_RDLCK | LEASE_BREAKING leaves a read lease.
        lease_modify(before, fl->type & ~LEASE_BREAKING);
        if (*before == fl) before = &fl->next;  // kept, now of its target type
    }
}

extern "C" {

int __get_lease(inode* i, u32 mode) {
    int alloc_error;
    // Allocated before the list is read, because the allocation may sleep and the list could
    // change meanwhile. A failure matters only if this open has to wait, so it is judged further
    // down.
    file_lock* waiter = lease_alloc(nullptr, (mode & FMODE_WRITE) ? F_WRLCK : F_RDLCK, &alloc_error);
    int error = 0;
    time_out_leases(i);
    file_lock* first = i->i_locks;
    bool holder = false;
    for (;;) {
        if (!first || !is_lease(first)) goto out;
        for (file_lock* fl = first; fl && is_lease(fl); fl = fl->next)
            if (fl->owner == current->files) holder = true;
        // A writer needs the leases gone; a reader only needs a write lease lowered to a read
        // lease. If the first lease is already being broken, a reader joins that break and takes
        // over its target.
        u8 target;
        if (mode & FMODE_WRITE)
            target = F_UNLCK | LEASE_BREAKING;
        else if (breaking(first))
            target = first->type;
        else if (first->type == F_WRLCK)
            target = F_RDLCK | LEASE_BREAKING;
        else
            goto out;  // readers share with a read lease
        if (!waiter && !holder && !(mode & O_NONBLOCK)) {
            error = alloc_error;
            goto out;
        }
        u32 break_time = 0;
        if (lease_break_time > 0) {
            // A setting too large for the tick counter waits as long as it can.
            constexpr long longest = 0x7fffffff / HZ;
            long seconds = lease_break_time < longest ? lease_break_time : longest;
            break_time = u32(jiffies) + u32(seconds * HZ);
            // Zero in break_time means no deadline, so a sum that wraps to exactly zero is moved
            // by one tick.
            if (!break_time) break_time = 1;
        }
        for (file_lock* fl = first; fl && is_lease(fl); fl = fl->next) {
            // Already asked for this: it keeps its earlier deadline and gets no second signal.
            if (fl->type == target) continue;
            fl->type = target;
            fl->break_time = break_time;
            kill_fasync(&fl->fasync, SIGIO, POLL_MSG);
        }
        // A holder that slept here would be waiting for itself, so it gets -EWOULDBLOCK, but only
        // after the leases were marked and signalled.
        if (holder || (mode & O_NONBLOCK)) {
            error = -EWOULDBLOCK;
            goto out;
        }
        // Wait for each lease still being broken. A holder that lowers a lease only part of
        // the way (write to read for a writer) is asked again.
        for (;;) {
            long timeout = 0;
            if (first->break_time) {
                timeout = long(s32(first->break_time - u32(jiffies)));
                // A timeout of 0 would sleep without limit, so a deadline already past becomes one
                // tick.
                if (timeout < 1) timeout = 1;
            }
            long left = locks_block_on(first, waiter, timeout);
            if (left < 0) {
                error = int(left);
                goto out;
            }
            if (timeout && !left) time_out_leases(i);
            // The lease slept on may have been freed meanwhile, so the list is read afresh.
            first = i->i_locks;
            if (!first || !is_lease(first)) goto out;
            file_lock* still = first;
            while (still && is_lease(still) && !breaking(still)) still = still->next;
            if (!still || !is_lease(still)) break;
            first = still;
        }
        first = i->i_locks;
    }
out:
    if (waiter) locks_free_lock(waiter);
    return error;
}

time_t lease_get_mtime(inode* i) {
    file_lock* fl = i->i_locks;
    if (fl && is_lease(fl) && fl->type == F_WRLCK) return xtime.tv_sec;
    return i->i_mtime;
}

// A lease being broken is reported as the type it must become, so a holder can pass the result to
// fcntl_setlease to comply.
long fcntl_getlease(file* f) {
    inode* i = lock_inode(f);
    time_out_leases(i);
    for (file_lock* fl = i->i_locks; fl && is_lease(fl); fl = fl->next)
        if (fl->file == f) return fl->type & ~LEASE_BREAKING;
    return F_UNLCK;
}

long fcntl_setlease(unsigned int fd, file* f, long type) {
    dentry* d = f->f_dentry;
    inode* i = d->d_inode;
    if (current->fsuid != i->i_uid && !capable(CAP_LEASE)) return -EACCES;
    if (!S_ISREG(i->i_mode)) return -EINVAL;
    time_out_leases(i);
    if (type == F_WRLCK && (d->d_count > 1 || i->i_count > 1)) return -EAGAIN;
    int breaking_for_writer = 0, others = 0;
    file_lock** mine = nullptr;
    file_lock** before = &i->i_locks;
    // The loop leaves before just past the last lease, where a new one goes in. Leases thus stay
    // at the head of the list, which the walks that stop at the first other lock depend on.
    for (; *before && is_lease(*before); before = &(*before)->next) {
        file_lock* fl = *before;
        if (fl->file == f)
            mine = before;
        else if (fl->type == (F_UNLCK | LEASE_BREAKING))
            breaking_for_writer++;
        else
            others++;
    }
    if (type == F_RDLCK && breaking_for_writer) return -EAGAIN;
    if (type == F_WRLCK && (breaking_for_writer || others)) return -EAGAIN;
    if (mine) return lease_modify(mine, int(type));
    if (type == F_UNLCK) return 0;
    if (!leases_enable) return -EINVAL;
    int error;
    // Narrowing 256 to a u8 would give 0; mapped to 0xff it exceeds F_UNLCK and lease_alloc
    // refuses it.
    file_lock* fl = lease_alloc(f, u8(type < 0 || type > 0xff ? 0xff : type), &error);
    if (!fl) return error;
    // Registered before the lease is linked, so a failure needs no more than freeing the record.
    error = fasync_helper(int(fd), f, 1, &fl->fasync);
    if (error < 0) {
        locks_free_lock(fl);
        return error;
    }
    locks_insert_lock(before, fl);
    f->f_owner.fo_pid = current->pid;
    f->f_owner.fo_uid = current->uid;
    f->f_owner.fo_euid = current->euid;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(__get_lease);
EXPORT_SYMBOL(lease_get_mtime);
