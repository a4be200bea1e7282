// File-system statistics by path or descriptor, and hanging up the caller's terminal.
#include <tavek/statfs.h>
#include <tavek/namei.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/tty.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Both statistics calls resolve their argument to a dentry and pass it here, where vfs_statfs
// fills a kernel-side record for the dentry's super block and the record is copied out whole. The
// path or file stays held until that copy is done.
long statfs_out(dentry* d, statfs* user) {
    statfs record;
    int error = vfs_statfs(d->d_inode->i_sb, &record);
    if (error) return error;
    return user_write_block(user, &record, sizeof record) ? -EFAULT : 0;
}

}  // namespace

extern "C" {

long sys_statfs(const char* path, statfs* buffer) {
    path_walk_state walk;
    int error = __user_walk(path, WALK_FOLLOW | WALK_POSITIVE, &walk);
    if (error) return error;
    long result = statfs_out(walk.pw_dentry, buffer);
    path_release(&walk);
    return result;
}

long sys_fstatfs(unsigned int fd, statfs* buffer) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    long result = statfs_out(f->f_dentry, buffer);
    return result;
}

long sys_vhangup() {
    // The capability is tested first; a caller that has it but no terminal gets 0.
    if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
    if (current->tty) tty_hangup_now(current->tty);
    return 0;
}

}  // extern "C"
