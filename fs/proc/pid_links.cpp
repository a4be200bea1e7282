// The link entries of a process directory (cwd, root, exe and the fd links), the rule that a
// process sees only processes whose root lies inside its own, and the permission test of the
// fd directory and mem.
#include "pid_inode.h"
#include <tavek/dcache.h>
#include <tavek/mount.h>
#include <tavek/fs_struct.h>
#include <tavek/file_table.h>
#include <tavek/mm_struct.h>
#include <tavek/vm_area.h>
#include <tavek/namei.h>
#include <tavek/exit.h>
#include <tavek/fork.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// The task's file-system context, held while its fields are read.
fs_struct* task_fs_get(task_struct* task) {
    fs_struct* fs = task->fs;
    if (fs) __atomic_add_fetch(&fs->count, 1, __ATOMIC_SEQ_CST);
    return fs;
}

int caller_may_follow(inode* i) {
    if (current->fsuid == i->i_uid || capable(CAP_DAC_OVERRIDE)) return 0;
    return -EACCES;
}

int proc_pid_follow_link(dentry* d, path_walk_state* walk) {
    inode* i = d->d_inode;
    int error = caller_may_follow(i);
    if (!error) error = proc_check_root(i);
    if (error) {
        path_release(walk);
        return error;
    }
    path_release(walk);
    error = proc_info(i)->op.get_link(i, &walk->pw_dentry, &walk->pw_mount);
    if (error) {
        walk->pw_dentry = nullptr;
        walk->pw_mount = nullptr;
        return error;
    }
    walk->pw_last_type = COMPONENT_BIND;
    return 0;
}

int proc_pid_readlink_path(dentry* target, vfsmount* mnt, char* buffer, int buflen) {
    char* page = reinterpret_cast<char*>(__get_free_page(gfp_kernel));
    if (!page) return -ENOMEM;
    fs_struct* fs = current->fs;
    char* path = __d_path(target, mnt, fs->root, fs->root_mnt, page, PAGE_SIZE);
    if (IS_ERR(path)) {
        free_page(reinterpret_cast<unsigned long>(page));
        return int(PTR_ERR(path));
    }
    int len = int(page + PAGE_SIZE - 1 - path);
    if (len > buflen) len = buflen;
    unsigned long left = user_write_block(buffer, path, size_t(len));
    free_page(reinterpret_cast<unsigned long>(page));
    return left ? -EFAULT : len;
}

int proc_pid_readlink(dentry* d, char* buffer, int buflen) {
    inode* i = d->d_inode;
    int error = caller_may_follow(i);
    if (!error) error = proc_check_root(i);
    if (error) return error;
    dentry* target;
    vfsmount* mnt;
    error = proc_info(i)->op.get_link(i, &target, &mnt);
    if (error) return error;
    int result = proc_pid_readlink_path(target, mnt, buffer, buflen);
    dput(target);
    mount_put(mnt);
    return result;
}

}  // namespace

constexpr inode_operations proc_pid_link_inode_operations = {
    .readlink = proc_pid_readlink,
    .follow_link = proc_pid_follow_link,
};

int proc_fd_link(inode* i, dentry** d, vfsmount** mnt) {
    file* f = proc_info(i)->held_file;
    if (!f) return -ENOENT;
    *d = dget(f->f_dentry);
    *mnt = mount_get(f->f_mount);
    return 0;
}

int proc_cwd_link(inode* i, dentry** d, vfsmount** mnt) {
    fs_struct* fs = task_fs_get(proc_task(i));
    if (!fs) return -ENOENT;
    *d = dget(fs->cwd);
    *mnt = mount_get(fs->cwd_mnt);
    fs_struct_put(fs);
    return 0;
}

int proc_root_link(inode* i, dentry** d, vfsmount** mnt) {
    fs_struct* fs = task_fs_get(proc_task(i));
    if (!fs) return -ENOENT;
    *d = dget(fs->root);
    *mnt = mount_get(fs->root_mnt);
    fs_struct_put(fs);
    return 0;
}

int proc_exe_link(inode* i, dentry** d, vfsmount** mnt) {
    mm_struct* map = proc_task(i)->mm;
    if (!map) return -ENOENT;
    __atomic_add_fetch(&map->users, 1, __ATOMIC_SEQ_CST);
    int result = -ENOENT;
    down_read(&map->map_sem);
    for (vm_area_struct* a = map->areas; a; a = a->next) {
        if (!(a->flags & AREA_EXECUTABLE) || !a->file) continue;
        *d = dget(a->file->f_dentry);
        *mnt = mount_get(a->file->f_mount);
        result = 0;
        break;
    }
    up_read(&map->map_sem);
    mm_drop_user(map);
    return result;
}

int proc_check_root(inode* i) {
    dentry* root;
    vfsmount* root_mnt;
    if (proc_root_link(i, &root, &root_mnt)) return -ENOENT;
    fs_struct* fs = current->fs;
    dentry* our_root = fs->root;
    vfsmount* our_mnt = fs->root_mnt;
    dentry* d = root;
    vfsmount* mnt = root_mnt;
    int result = 0;
    while (mnt != our_mnt) {
        if (mnt->mnt_parent == mnt) {
            result = -EACCES;
            break;
        }
        d = mnt->mnt_point;
        mnt = mnt->mnt_parent;
    }
    if (!result && !is_subdir(d, our_root)) result = -EACCES;
    dput(root);
    mount_put(root_mnt);
    return result;
}

int proc_permission(inode* i, int mask) {
    if (vfs_permission(i, mask)) return -EACCES;
    return proc_check_root(i);
}
