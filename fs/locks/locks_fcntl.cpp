// The fcntl lock commands: the user records turned into lock requests and back, F_GETLK,
// F_SETLK and F_SETLKW in their 32- and 64-bit forms.
#include "locks_internal.h"
#include <tavek/fcntl.h>
#include <asm/uaccess.h>
#include <tavek/errno.h>

namespace {

// The fields of either user record, widened.
struct lock_range {
    s16 type;
    s16 whence;
    loff_t start;
    loff_t length;
};

// Fills fl from the user's range. The 32-bit form counts in 32 bits, as its callers do, so a
// range beyond them wraps and is refused.
int range_to_posix_lock(file* f, file_lock* fl, const lock_range& r, bool small) {
    loff_t base;
    switch (r.whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = f->f_pos;
        break;
    case 2:
        base = lock_inode(f)->i_size;
        break;
    default:
        return -EINVAL;
    }
    loff_t start, end;
    if (small) {
        start = s32(u32(base) + u32(r.start));
        end = s32(u32(start) + u32(r.length) - 1);
    } else {
        start = loff_t(u64(base) + u64(r.start));
        end = loff_t(u64(start) + u64(r.length) - 1);
    }
    if (start < 0 || r.length < 0) return -EINVAL;
    if (r.length > 0 && end < 0) return -EOVERFLOW;
    fl->start = start;
    fl->end = r.length == 0 ? LOCK_OFFSET_MAX : end;
    posix_request_init(fl, f);
    switch (r.type) {
    case F_RDLCK:
    case F_WRLCK:
    case F_UNLCK:
        fl->type = u8(r.type);
        return 0;
    default:
        return -EINVAL;
    }
}

// The lock that conflicts with the range asked about, or the range back as F_UNLCK.
int test_lock(unsigned int fd, lock_range& r, pid_t& pid, bool small) {
    if (r.type != F_RDLCK && r.type != F_WRLCK) return -EINVAL;
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    file_lock request;
    locks_init_lock(&request);
    int error = range_to_posix_lock(f, &request, r, small);
    const file_lock* conflict = nullptr;
    if (error) goto out;
    if (f->f_ops && f->f_ops->lock) {
        error = f->f_ops->lock(f, F_GETLK, &request);
        if (error < 0) goto out;
        if (error == 1)
            conflict = posix_test_lock(f, &request);
        else if (request.type != F_UNLCK)
            conflict = &request;
        error = 0;
    } else {
        conflict = posix_test_lock(f, &request);
    }
    if (!conflict) {
        r.type = F_UNLCK;
        goto out;
    }
    // The 32-bit record holds neither the start nor the length of a lock beyond 2 GB.
    if (small && (conflict->start > 0x7fffffff ||
                  (conflict->end > 0x7fffffff && conflict->end != LOCK_OFFSET_MAX) ||
                  (conflict->end != LOCK_OFFSET_MAX &&
                   conflict->end - conflict->start + 1 > 0x7fffffff))) {
        error = -EOVERFLOW;
        goto out;
    }
    pid = conflict->pid;
    r.whence = 0;
    r.start = conflict->start;
    r.length = conflict->end == LOCK_OFFSET_MAX ? 0 : conflict->end - conflict->start + 1;
    r.type = conflict->type;
out:
    return error;
}

int set_lock(unsigned int fd, bool wait, const lock_range& r, bool small) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    file_lock* request = locks_alloc_lock(false);
    int error = -ENOLCK;
    inode* i = lock_inode(f);
    if (!request) goto out;
    // A shared mapping would change the file behind the locks' back.
    error = -EAGAIN;
    if (mandatory_lock(i) && i->i_mapping && i->i_mapping->shared_areas) goto out;
    error = range_to_posix_lock(f, request, r, small);
    if (error) goto out;
    error = -EBADF;
    if (request->type == F_RDLCK && !(f->f_mode & FMODE_READ)) goto out;
    if (request->type == F_WRLCK && !(f->f_mode & FMODE_WRITE)) goto out;
    if (f->f_ops && f->f_ops->lock) {
        error = f->f_ops->lock(f, wait ? F_SETLKW : F_SETLK, request);
        if (error < 0) goto out;
    }
    error = posix_lock_file(f, request, wait);
out:
    if (request) locks_free_lock(request);
    return error;
}

lock_range widen(const user_flock& u) { return {u.l_type, u.l_whence, u.l_start, u.l_len}; }
lock_range widen(const user_flock64& u) { return {u.l_type, u.l_whence, u.l_start, u.l_len}; }

}  // namespace

extern "C" {

long fcntl_getlk(unsigned int fd, user_flock* user_lock) {
    user_flock u;
    if (user_read_block(&u, user_lock, sizeof u)) return -EFAULT;
    lock_range r = widen(u);
    int error = test_lock(fd, r, u.l_pid, true);
    if (error) return error;
    u.l_type = r.type;
    u.l_whence = r.whence;
    u.l_start = s32(r.start);
    u.l_len = s32(r.length);
    return user_write_block(user_lock, &u, sizeof u) ? -EFAULT : 0;
}

long fcntl_getlk64(unsigned int fd, user_flock64* user_lock) {
    user_flock64 u;
    if (user_read_block(&u, user_lock, sizeof u)) return -EFAULT;
    lock_range r = widen(u);
    int error = test_lock(fd, r, u.l_pid, false);
    if (error) return error;
    u.l_type = r.type;
    u.l_whence = r.whence;
    u.l_start = r.start;
    u.l_len = r.length;
    return user_write_block(user_lock, &u, sizeof u) ? -EFAULT : 0;
}

long fcntl_setlk(unsigned int fd, unsigned int cmd, user_flock* user_lock) {
    user_flock u;
    if (user_read_block(&u, user_lock, sizeof u)) return -EFAULT;
    return set_lock(fd, cmd == F_SETLKW, widen(u), true);
}

long fcntl_setlk64(unsigned int fd, unsigned int cmd, user_flock64* user_lock) {
    user_flock64 u;
    if (user_read_block(&u, user_lock, sizeof u)) return -EFAULT;
    return set_lock(fd, cmd == F_SETLKW64, widen(u), false);
}

}  // extern "C"
