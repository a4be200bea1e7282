// The lock records and the lists they live on: allocation with the per-task count, the
// inode's list and file_lock_list, the queues of waiting requests, and the conflict rules.
#include "locks_internal.h"
#include <tavek/fs.h>
#include <tavek/fasync.h>
#include <tavek/slab.h>
#include <tavek/proc_fs.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/export.h>
#include <tavek/errno.h>

extern "C" {
// A record's link sits on this list while the lock is held and on blocked_list while the record
// waits, so it can be on only one of them. Its next pointer also has two uses: the successor in
// the inode's list, or the lock being waited for.
constinit list_link file_lock_list = LIST_HEAD_INIT(file_lock_list);
constinit list_link blocked_list = LIST_HEAD_INIT(blocked_list);
constinit int leases_enable = 1;
// In seconds; zero or less sets no deadline, and an opener then waits until the holders give way
// or a signal comes.
constinit int lease_break_time = 45;
}

namespace {

constinit kmem_cache* file_lock_cache = nullptr;

// Runs when the slab cache builds an object. locks_free_lock resets a record before handing it
// back, so one from the cache starts out initialised whether new or reused.
void init_once(void* object, kmem_cache*, unsigned long) {
    locks_init_lock(static_cast<file_lock*>(object));
}

}  // namespace

// The flag decides only whether the limit is checked. The count rises for either kind, since
// locks_free_lock cannot tell them apart and lowers it for both. Null means the limit was reached
// or the allocation failed.
file_lock* locks_alloc_lock(bool accountable) {
    task_struct* self = current;
    if (accountable && self->file_lock_count >= self->limits[RLIMIT_LOCKS].rlim_cur) return nullptr;
    auto* fl = static_cast<file_lock*>(kmem_cache_alloc(file_lock_cache, gfp_kernel));
    if (fl) self->file_lock_count++;
    return fl;
}

void locks_free_lock(file_lock* fl) {
    if (!fl) BUG();
    // A record made by one task can be freed by another (a lease broken by time-out): the
    // count never goes below zero.
    if (current->file_lock_count) current->file_lock_count--;
    // These checks come before the reset below, which would wipe the list heads and hide a record
    // that something still points to.
    if (waitqueue_active(&fl->wait)) panic("Attempting to free lock with active wait queue");
    if (!list_empty(&fl->block)) panic("Attempting to free lock with active block list");
    if (!list_empty(&fl->link)) panic("Attempting to free lock on active lock list");
    locks_init_lock(fl);
    kmem_cache_free(file_lock_cache, fl);
}

// place is the address of the pointer that will lead to fl, either i_locks or the next field of
// the lock before it, so the head needs no special case. The insert hook runs once the lock is
// linked.
void locks_insert_lock(file_lock** place, file_lock* fl) {
    list_add(&fl->link, &file_lock_list);
    fl->next = *place;
    *place = fl;
    if (fl->insert) fl->insert(fl);
}

// Unlinking comes before waking, so a waiter that scans the list again no longer finds this lock;
// waking comes before freeing, which panics if a waiter is still queued. Afterwards *place is the
// successor, so a caller walking the list goes on without advancing.
void locks_delete_lock(file_lock** place, bool wait) {
    file_lock* fl = *place;
    *place = fl->next;
    fl->next = nullptr;
    list_del(&fl->link);
    if (fl->fasync) {
        fasync_helper(0, fl->file, 0, &fl->fasync);
        if (fl->fasync) {
            printk("<3>locks_delete_lock: fasync == %p\n", static_cast<void*>(fl->fasync));
            fl->fasync = nullptr;
        }
    }
    if (fl->remove) fl->remove(fl);
    locks_wake_up_blocks(fl, wait);
    locks_free_lock(fl);
}

void locks_insert_block(file_lock* blocker, file_lock* waiter) {
    if (!list_empty(&waiter->block)) {
        printk("<3>locks_insert_block: removing duplicated lock (pid=%d %lld-%lld type=%d)\n",
               waiter->pid, waiter->start, waiter->end, waiter->type);
        locks_delete_block(waiter);
    }
    list_add_tail(&waiter->block, &blocker->block);
    waiter->next = blocker;
    list_add(&waiter->link, &blocked_list);
}

// Relies on list_del leaving a node linked to itself: locks_block_on calls this again for a waiter
// the waker already took off, and locks_free_lock tests the same fields with list_empty.
void locks_delete_block(file_lock* waiter) {
    list_del(&waiter->block);
    list_del(&waiter->link);
    waiter->next = nullptr;
}

void locks_wake_up_blocks(file_lock* blocker, bool wait) {
    while (!list_empty(&blocker->block)) {
        file_lock* waiter = list_entry(blocker->block.next, file_lock, block);
        if (wait) {
            if (waiter->notify)
                waiter->notify(waiter);
            else
                wake_up_all(&waiter->wait);
            // The waiter takes itself off the queue when it runs; one that could not run yet
            // is taken off here, so the loop never spins on it.
            yield();
            if (blocker->block.next == &waiter->block) locks_delete_block(waiter);
        } else {
            // Taken off first, so the list shrinks on each turn and notify gets a record that is
            // on no queue.
            locks_delete_block(waiter);
            if (waiter->notify)
                waiter->notify(waiter);
            else
                wake_up_all(&waiter->wait);
        }
    }
}

long interruptible_sleep_locked(file_lock* waiter, long timeout) {
    wait_queue_entry entry;
    init_waitqueue_entry(&entry, current);
    // The state is set before the entry is queued, so a wake-up that arrives before schedule puts
    // the task back to running instead of being lost.
    set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&waiter->wait, &entry);
    long result = 0;
    if (timeout)
        result = schedule_timeout(timeout);
    else
        schedule();
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&waiter->wait, &entry);
    if (current->signal_pending) result = -ERESTART_IF_ALLOWED;
    return result;
}

long locks_block_on(file_lock* blocker, file_lock* waiter, long timeout) {
    locks_insert_block(blocker, waiter);
    long result = interruptible_sleep_locked(waiter, timeout);
    locks_delete_block(waiter);
    return result;
}

bool locks_conflict(const file_lock* a, const file_lock* b) {
    switch (a->type) {
    case F_RDLCK:
        return b->type == F_WRLCK;
    case F_WRLCK:
        return true;
    default:
        printk("<3>locks_conflict(): impossible lock type - %d\n", a->type);
        return false;
    }
}

bool posix_locks_conflict(const file_lock* request, const file_lock* lock) {
    if (!is_posix(lock) || posix_same_owner(request, lock) || !locks_overlap(request, lock))
        return false;
    return locks_conflict(request, lock);
}

// Identity is the open file, not the task: one task that opens a file twice can block itself.
bool flock_locks_conflict(const file_lock* request, const file_lock* lock) {
    if (!is_flock(lock) || request->file == lock->file) return false;
    if ((request->type & FLOCK_MAND) || (lock->type & FLOCK_MAND)) return false;
    return locks_conflict(request, lock);
}

extern "C" {

void locks_init_lock(file_lock* fl) {
    // Wipes the links without unlinking, so the record must not be on a list.
    memset(fl, 0, sizeof *fl);
    list_init(&fl->link);
    list_init(&fl->block);
    init_waitqueue_head(&fl->wait);
}

// The links, the wait queue, fasync and break_time stay as they are, so the copy can be put on
// lists of its own.
void locks_copy_lock(file_lock* to, const file_lock* from) {
    to->owner = from->owner;
    to->pid = from->pid;
    to->file = from->file;
    to->flags = from->flags;
    to->type = from->type;
    to->start = from->start;
    to->end = from->end;
    to->notify = from->notify;
    to->insert = from->insert;
    to->remove = from->remove;
    memcpy(to->private_info, from->private_info, sizeof to->private_info);
}

// Both ends of the range count; a length that would run past the largest offset stops there.
static loff_t range_end(loff_t start, unsigned long count) {
    if (start < 0) return start + loff_t(count);
    // Comparing count with the room left avoids overflowing the sum: with 10 left and a count of
    // 20, the result is LOCK_OFFSET_MAX.
    return count > u64(LOCK_OFFSET_MAX - start) ? LOCK_OFFSET_MAX : start + loff_t(count);
}

// Refused when a POSIX lock that forbids the access touches the range, or a flock lock of
// the mandatory kind lacks its permission bit.
static int lock_may_access(inode* i, loff_t start, unsigned long count, bool write) {
    loff_t end = range_end(start, count);
    u8 allowed = write ? FLOCK_MAND_WRITE : FLOCK_MAND_READ;
    for (file_lock* fl = i->i_locks; fl; fl = fl->next) {
        if (fl->flags == FL_POSIX) {
            if (!write && fl->type == F_RDLCK) continue;
            if (fl->end < start || fl->start > end) continue;
        } else if (fl->flags == FL_FLOCK) {
            if (!(fl->type & FLOCK_MAND) || (fl->type & allowed)) continue;
        } else {
            continue;
        }
        return 0;
    }
    return 1;
}

int lock_may_read(inode* i, loff_t start, unsigned long count) {
    return lock_may_access(i, start, count, false);
}

int lock_may_write(inode* i, loff_t start, unsigned long count) {
    return lock_may_access(i, start, count, true);
}

int __init filelock_boot_init() {
    file_lock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, 0, init_once,
                                        nullptr);
    if (!file_lock_cache) panic("cannot create file lock slab cache");
    create_proc_info_entry("locks", 0, nullptr, get_locks_status);
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(file_lock_list);
EXPORT_SYMBOL(locks_init_lock);
EXPORT_SYMBOL(locks_copy_lock);
EXPORT_SYMBOL(lock_may_read);
EXPORT_SYMBOL(lock_may_write);
