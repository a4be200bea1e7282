// Changing the working directory and the root directory.
#include <tavek/namei.h>
#include <tavek/fs_struct.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/errno.h>

extern "C" {

// Each call resolves its target to a mount and dentry, checks search permission on the directory,
// and only then changes current->fs. sys_chdir and sys_chroot start from a path and release the
// walk on success and failure alike, after the new place has been set; sys_fchdir starts from an
// open descriptor.
long sys_chdir(const char* path) {
    path_walk_state walk;
    int error = __user_walk(path, WALK_FOLLOW | WALK_POSITIVE | WALK_DIRECTORY, &walk);
    if (error) return error;
    error = permission(walk.pw_dentry->d_inode, PERM_EXEC);
    if (!error) set_fs_pwd(current->fs, walk.pw_mount, walk.pw_dentry);
    path_release(&walk);
    return error;
}

long sys_fchdir(unsigned int fd) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    inode* i = f->f_dentry->d_inode;
    // Stands unless the descriptor is a directory; permission then replaces it.
    int error = -ENOTDIR;
    if (S_ISDIR(i->i_mode)) {
        error = permission(i, PERM_EXEC);
        if (!error) set_fs_pwd(current->fs, f->f_mount, f->f_dentry);
    }
    return error;
}

long sys_chroot(const char* path) {
    path_walk_state walk;
    int error = __user_walk(
        path, WALK_FOLLOW | WALK_POSITIVE | WALK_DIRECTORY | WALK_NO_ALTROOT, &walk);
    if (error) return error;
    error = permission(walk.pw_dentry->d_inode, PERM_EXEC);
    // Tested after permission, whose error therefore wins over -EPERM.
    if (!error && !capable(CAP_SYS_CHROOT)) error = -EPERM;
    if (!error) {
        set_fs_root(current->fs, walk.pw_mount, walk.pw_dentry);
        // Follows set_fs_root because the alternate root has to be worked out again for the new
        // root.
        reset_fs_altroot();
    }
    path_release(&walk);
    return error;
}

}  // extern "C"
