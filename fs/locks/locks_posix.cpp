// POSIX record locks: testing, setting with splitting and merging, deadlock detection, the
// mandatory-locking checks and the clean-up at close.
#include "locks_internal.h"
#include <tavek/fcntl.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <tavek/errno.h>

// Leaves start, end and type alone: range_to_posix_lock stores the range before it calls this. The
// owner and pid set here are what posix_same_owner compares.
void posix_request_init(file_lock* fl, file* f) {
    fl->owner = current->files;
    fl->pid = current->pid;
    fl->file = f;
    fl->flags = FL_POSIX;
    fl->notify = nullptr;
    fl->insert = nullptr;
    fl->remove = nullptr;
}

extern "C" {

file_lock* posix_test_lock(file* f, file_lock* request) {
    for (file_lock* fl = lock_inode(f)->i_locks; fl; fl = fl->next)
        if (posix_locks_conflict(request, fl)) return fl;
    return nullptr;
}

// Follows who waits for whom: the blocker's owner, the lock that owner waits for, the owner of
// that one, and so on. If B asks for a lock of A while A waits for one of B, step 0 finds A's
// waiting record and step 1 arrives at B, the requester, so 1 is returned.
int posix_locks_deadlock(file_lock* request, file_lock* blocker) {
    // Each waiter checked for a cycle before it slept, so a chain is at most as long as the
    // list of waiters; the bound keeps a cycle made elsewhere from holding us here.
    u32 waiters = 0;
    list_for_each(pos, &blocked_list) ++waiters;
    void* owner = blocker->owner;
    pid_t pid = blocker->pid;
    for (u32 step = 0; step <= waiters; ++step) {
        if (request->owner == owner && request->pid == pid) return 1;
        file_lock* waiting = nullptr;
        list_for_each(pos, &blocked_list) {
            file_lock* fl = list_entry(pos, file_lock, link);
            if (fl->owner == owner && fl->pid == pid) {
                waiting = fl;
                break;
            }
        }
        if (!waiting || !waiting->next) return 0;
        owner = waiting->next->owner;
        pid = waiting->next->pid;
    }
    return 0;
}

// The request stays the caller's: a new lock goes in as a copy, though a merge may widen the
// request's range. Both spares are taken up front, since allocating can sleep and a split needs up
// to two records; no allocation can then fail halfway through the change.
int posix_lock_file(file* f, file_lock* request, unsigned int wait) {
    inode* i = lock_inode(f);
    file_lock* spare = locks_alloc_lock(false);
    file_lock* spare2 = locks_alloc_lock(false);
    file_lock* left = nullptr;
    file_lock* right = nullptr;
    file_lock** before;
    file_lock* fl;
    bool added = false;
    int error = -ENOLCK;
    if (!spare || !spare2) goto out;

    if (request->type != F_UNLCK) {
    again:
        for (fl = i->i_locks; fl; fl = fl->next) {
            if (!posix_locks_conflict(request, fl)) continue;
            error = -EAGAIN;
            if (!wait) goto out;
            error = -EDEADLK;
            if (posix_locks_deadlock(request, fl)) goto out;
            error = int(locks_block_on(fl, request));
            if (error) goto out;
            // The list may have changed during the sleep, so the scan begins again at its head.
            goto again;
        }
    }

    // The owner's locks lie in one run, in increasing order of start, never overlapping.
    before = &i->i_locks;
    while ((fl = *before) && (!is_posix(fl) || !posix_same_owner(request, fl))) before = &fl->next;
    while ((fl = *before) && is_posix(fl) && posix_same_owner(request, fl)) {
        if (request->type == fl->type) {
            // Adjacent ranges of one type merge too.
            if (fl->end < request->start - 1) goto next_lock;
            // The 1 is taken from fl->start because request->end + 1 would overflow when
            // request->end is LOCK_OFFSET_MAX.
            if (fl->start - 1 > request->end) break;
            // Both take the union. With 0-9 and 20-29 held and 10-19 asked for in the same type,
            // the first becomes 0-19 and stands in for the request; the second then widens it to
            // 0-29 and is deleted.
            if (fl->start > request->start)
                fl->start = request->start;
            else
                request->start = fl->start;
            if (fl->end < request->end)
                fl->end = request->end;
            else
                request->end = fl->end;
            if (added) {
                locks_delete_lock(before, false);
                continue;
            }
            request = fl;
            added = true;
        } else {
            if (fl->end < request->start) goto next_lock;
            if (fl->start > request->end) break;
            // Nothing is inserted for an unlock, and with added set, the locks it covers whole are
            // deleted below.
            if (request->type == F_UNLCK) added = true;
            if (fl->start < request->start) left = fl;
            if (fl->end > request->end) {
                right = fl;
                break;
            }
            if (fl->start >= request->start) {
                if (added) {
                    locks_delete_lock(before, false);
                    continue;
                }
                // The first lock covered whole is reused for the request. Its waiters are woken to
                // check again, since the new type or range may no longer conflict with theirs.
                locks_wake_up_blocks(fl, false);
                fl->start = request->start;
                fl->end = request->end;
                fl->type = request->type;
                memcpy(fl->private_info, request->private_info, sizeof fl->private_info);
                request = fl;
                added = true;
            }
        }
    next_lock:
        before = &fl->next;
    }

    error = 0;
    if (!added) {
        if (request->type == F_UNLCK) goto out;
        locks_copy_lock(spare, request);
        locks_insert_lock(before, spare);
        spare = nullptr;
    }
    if (right) {
        // With a write lock on 0-99 and a read lock asked for on 40-59, one lock is both left and
        // right. The read lock has gone in ahead of it and the copy goes ahead of that, giving
        // 0-39, 40-59 and 60-99.
        if (left == right) {
            // The request splits one lock in two: the spare becomes its left part.
            left = spare2;
            spare2 = nullptr;
            locks_copy_lock(left, right);
            locks_insert_lock(before, left);
        }
        // This cannot overflow: right ends past request->end, so request->end is below
        // LOCK_OFFSET_MAX.
        right->start = request->end + 1;
        locks_wake_up_blocks(right, false);
    }
    if (left) {
        left->end = request->start - 1;
        locks_wake_up_blocks(left, false);
    }
out:
    if (spare) locks_free_lock(spare);
    if (spare2) locks_free_lock(spare2);
    return error;
}

void posix_block_lock(file_lock* blocker, file_lock* waiter) { locks_insert_block(blocker, waiter); }

void posix_unblock_lock(file_lock* waiter) {
    if (!list_empty(&waiter->block)) locks_delete_block(waiter);
}

int locks_mandatory_area(int read_write, inode* i, file* f, loff_t offset, size_t count) {
    // An appending write lands at the end of the file, whatever the position says.
    if (read_write == FLOCK_VERIFY_WRITE && f && (f->f_flags & O_APPEND) && !S_ISBLK(i->i_mode))
        offset = i->i_size;
    return locks_mandatory_span(read_write, i, f, offset, u64(count));
}

int locks_mandatory_span(int read_write, inode* i, file* f, loff_t offset, u64 count) {
    // An access of no bytes touches no lock.
    if (!count) return 0;
    file_lock* request = locks_alloc_lock(false);
    if (!request) return -ENOMEM;
    posix_request_init(request, f);
    request->flags = FL_POSIX | FL_ACCESS;
    request->type = read_write == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
    request->start = offset;
    // The end is inclusive: offset 100 and 50 bytes give 100-149. The sign is tested first because
    // LOCK_OFFSET_MAX - offset would overflow for a negative offset.
    request->end = offset >= 0 && count - 1 > u64(LOCK_OFFSET_MAX - offset)
                       ? LOCK_OFFSET_MAX
                       : offset + loff_t(count - 1);
    int error = 0;
again:
    // Owners' runs are not ordered against each other: every lock is looked at.
    for (file_lock* fl = i->i_locks; fl; fl = fl->next) {
        if (!posix_locks_conflict(request, fl)) continue;
        error = -EAGAIN;
        if (f && (f->f_flags & O_NONBLOCK)) break;
        error = -EDEADLK;
        if (posix_locks_deadlock(request, fl)) break;
        error = int(locks_block_on(fl, request));
        if (error) break;
        // If the file lost mandatory locking during the sleep, the access goes ahead: error is 0
        // here.
        if (!mandatory_lock(i)) break;
        goto again;
    }
    locks_free_lock(request);
    return error;
}

int posix_lock_held_by_other(inode* i) {
    for (file_lock* fl = i->i_locks; fl; fl = fl->next)
        if (is_posix(fl) && fl->owner != current->files) return -EAGAIN;
    return 0;
}

// Compares the owner but not the pid or the file, so locks set by another task sharing the table,
// or through another open of the same inode, go too.
void locks_remove_posix(file* f, files_struct* owner) {
    inode* i = lock_inode(f);
    file_lock** before = &i->i_locks;
    while (file_lock* fl = *before) {
        if (!is_posix(fl) || fl->owner != owner) {
            before = &fl->next;
            continue;
        }
        if (f->f_ops && f->f_ops->lock) {
            // Makes the record read as an unlock for the file's own lock method before it is
            // deleted here.
            fl->type = F_UNLCK;
            f->f_ops->lock(f, F_SETLK, fl);
        }
        locks_delete_lock(before, false);
        before = &i->i_locks;
    }
}

}  // extern "C"

EXPORT_SYMBOL(posix_test_lock);
EXPORT_SYMBOL(posix_lock_file);
EXPORT_SYMBOL(posix_locks_deadlock);
EXPORT_SYMBOL(posix_block_lock);
EXPORT_SYMBOL(posix_unblock_lock);
EXPORT_SYMBOL(locks_mandatory_area);
