// Whole-file flock locks: one per open file, shared or exclusive, converted by dropping the
// old lock first; and their end at the file's last close.
#include "locks_internal.h"
#include <tavek/errno.h>

namespace {

// Leases lead the inode's list, then the flock locks; POSIX locks follow.
file_lock** first_flock_place(inode* i) {
    file_lock** place = &i->i_locks;
    while (*place && is_lease(*place)) place = &(*place)->next;
    return place;
}

int flock_lock_file(file* f, u8 type, bool wait) {
    inode* i = lock_inode(f);
    file_lock* fresh = nullptr;
    int error = 0;
    if (type != F_UNLCK) {
        fresh = locks_alloc_lock(true);
        if (!fresh) return -ENOLCK;
        fresh->owner = nullptr;
        fresh->file = f;
        fresh->pid = current->pid;
        fresh->flags = FL_FLOCK;
        fresh->type = type;
        fresh->start = 0;
        fresh->end = LOCK_OFFSET_MAX;
    }
search:
    for (file_lock** before = first_flock_place(i); *before && is_flock(*before);
         before = &(*before)->next) {
        file_lock* fl = *before;
        if (fl->file != f) continue;
        if (fl->type == type) goto out;
        // Converting drops the old lock first, so a waiter may take the file in between.
        locks_delete_lock(before, type != F_UNLCK);
        if (type != F_UNLCK) goto search;
        break;
    }
    if (type == F_UNLCK) goto out;
again:
    for (file_lock* fl = *first_flock_place(i); fl && is_flock(fl); fl = fl->next) {
        if (!flock_locks_conflict(fresh, fl)) continue;
        error = -EAGAIN;
        if (!wait) goto out;
        error = int(locks_block_on(fl, fresh));
        if (error) goto out;
        goto again;
    }
    locks_insert_lock(first_flock_place(i), fresh);
    fresh = nullptr;
    error = 0;
out:
    if (fresh) locks_free_lock(fresh);
    return error;
}

}  // namespace

extern "C" {

long sys_flock(unsigned int fd, unsigned int cmd) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    long error;
    u8 type;
    if (cmd & FLOCK_MAND) {
        type = u8(cmd & 0xe0);
    } else {
        switch (cmd & ~LOCK_NB) {
        case LOCK_SH:
            type = F_RDLCK;
            break;
        case LOCK_EX:
            type = F_WRLCK;
            break;
        case LOCK_UN:
            type = F_UNLCK;
            break;
        default:
            error = -EINVAL;
            goto out;
        }
    }
    error = -EBADF;
    if (type != F_UNLCK && !(type & FLOCK_MAND) && !(f->f_mode & (FMODE_READ | FMODE_WRITE)))
        goto out;
    error = flock_lock_file(f, type, !(cmd & (LOCK_UN | LOCK_NB)));
out:
    return error;
}

void locks_remove_flock(file* f) {
    inode* i = lock_inode(f);
    file_lock** before = &i->i_locks;
    while (file_lock* fl = *before) {
        if (fl->file == f && is_flock(fl)) {
            locks_delete_lock(before, false);
            continue;
        }
        if (fl->file == f && is_lease(fl)) {
            lease_modify(before, F_UNLCK);
            continue;
        }
        before = &fl->next;
    }
}

}  // extern "C"
