// The truncate system calls, by path and by descriptor, with 32- and 64-bit lengths.
#include <tavek/fs.h>
#include <tavek/namei.h>
#include <tavek/file_table.h>
#include <tavek/file_lock.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/super.h>
#include <tavek/errno.h>

// Turns the arguments of four system calls into one signed 64-bit length and sends it down a
// by-path or a by-descriptor route. Both routes accept regular files alone, test the affected span
// against mandatory locks and finish in do_truncate, which takes the content semaphore itself. The
// path route checks permission, flags and leases and holds write access around the change, while
// the descriptor route goes by the mode the file was opened with.
struct exception_frame;

namespace {

// The range a size change touches, checked against mandatory locks.
int truncate_lock_check(inode* i, file* f, loff_t length) {
    if (!i->i_locks || !mandatory_lock(i)) return 0;
    // With a size of 1000, cutting to 400 checks 600 bytes from 400, and growing to 1500 checks
    // 500 bytes from 1000.
    loff_t from = length < i->i_size ? length : i->i_size;
    loff_t count = length < i->i_size ? i->i_size - length : length - i->i_size;
    return locks_mandatory_span(FLOCK_VERIFY_WRITE, i, f, from, u64(count));
}

long truncate_path(const char* path, loff_t length) {
    if (length < 0) return -EINVAL;
    path_walk_state walk;
    int error = __user_walk(path, WALK_FOLLOW | WALK_POSITIVE, &walk);
    if (error) return error;
    inode* i = walk.pw_dentry->d_inode;
    if (S_ISDIR(i->i_mode))
        error = -EISDIR;
    else if (!S_ISREG(i->i_mode))
        error = -EINVAL;
    if (!error) error = permission(i, PERM_WRITE);
    if (!error && i->i_sb && (i->i_sb->sb_flags & SB_RDONLY)) error = -EROFS;
    if (!error && (i->i_flags & (INODE_FLAG_IMMUTABLE | INODE_FLAG_APPEND))) error = -EPERM;
    if (!error) error = get_lease(i, FMODE_WRITE);
    if (!error) {
        error = get_write_access(i);
        if (!error) {
            error = truncate_lock_check(i, nullptr, length);
            if (!error) error = do_truncate(walk.pw_dentry, length);
            // Write access is given back whether or not the lock check or the truncation failed.
            put_write_access(i);
        }
    }
    path_release(&walk);
    return error;
}

long truncate_fd(unsigned int fd, loff_t length, bool small) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    inode* i = f->f_dentry->d_inode;
    int error = 0;
    if (!S_ISREG(i->i_mode) || !(f->f_mode & FMODE_WRITE))
        error = -EINVAL;
    else if (small && !(f->f_flags & O_LARGEFILE) && length > 0x7fffffff)
        error = -EINVAL;
    else if (i->i_flags & INODE_FLAG_APPEND)
        error = -EPERM;
    if (!error) error = truncate_lock_check(i, f, length);
    if (!error) error = do_truncate(f->f_dentry, length);
    return error;
}

// The 64-bit length of the calls below sits in an aligned register pair: high word first.
loff_t pair_length(long high, long low) { return loff_t((u64(u32(high)) << 32) | u32(low)); }

}  // namespace

extern "C" {

long sys_truncate(const char* path, long length) { return truncate_path(path, length); }

long sys_ftruncate(unsigned int fd, unsigned long length) {
    return truncate_fd(fd, loff_t(length), true);
}

// The unnamed parameters keep the length in the third and fourth argument places: high 1 and low 0
// give 0x100000000.
long sys_truncate64(long path, long, long high, long low, long, long, exception_frame*) {
    return truncate_path(reinterpret_cast<const char*>(path), pair_length(high, low));
}

long sys_ftruncate64(long fd, long, long high, long low, long, long, exception_frame*) {
    loff_t length = pair_length(high, low);
    if (length < 0) return -EINVAL;
    return truncate_fd(unsigned(fd), length, false);
}

}  // extern "C"
