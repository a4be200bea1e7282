// What the pieces of the lock layer share: records, the inode's list, waiting and the
// conflict rules.
#pragma once
#include <tavek/file_lock.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/sched.h>

inline inode* lock_inode(const file* f) { return f->f_dentry->d_inode; }

inline bool is_posix(const file_lock* fl) { return fl->flags & FL_POSIX; }
inline bool is_flock(const file_lock* fl) { return fl->flags & FL_FLOCK; }
inline bool is_lease(const file_lock* fl) { return fl->flags & FL_LEASE; }

inline bool locks_overlap(const file_lock* a, const file_lock* b) {
    return a->end >= b->start && b->end >= a->start;
}
inline bool posix_same_owner(const file_lock* a, const file_lock* b) {
    return a->owner == b->owner && a->pid == b->pid;
}

// A record from the cache; accountable ones count against the task's lock limit.
file_lock* locks_alloc_lock(bool accountable);
void locks_free_lock(file_lock* fl);
// Links fl in at *place and onto file_lock_list.
void locks_insert_lock(file_lock** place, file_lock* fl);
// Unlinks and frees the lock at *place, waking its waiters (yielding to them when asked).
void locks_delete_lock(file_lock** place, bool wait);
void locks_insert_block(file_lock* blocker, file_lock* waiter);
void locks_delete_block(file_lock* waiter);
void locks_wake_up_blocks(file_lock* blocker, bool wait);
// Sleeps on the waiter's queue: 0 or the ticks left, -ERESTART_IF_ALLOWED on a signal.
long interruptible_sleep_locked(file_lock* waiter, long timeout);
// Queues waiter behind blocker, sleeps, and takes it off the queue again.
long locks_block_on(file_lock* blocker, file_lock* waiter, long timeout = 0);

bool locks_conflict(const file_lock* a, const file_lock* b);
bool posix_locks_conflict(const file_lock* request, const file_lock* lock);
bool flock_locks_conflict(const file_lock* request, const file_lock* lock);
// A record describing a POSIX lock of the caller through f.
void posix_request_init(file_lock* fl, file* f);
// Changes a lease's type; an unlock deletes it.
int lease_modify(file_lock** place, int type);
void time_out_leases(inode* i);
