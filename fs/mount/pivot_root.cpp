// pivot_root: the caller's root mount moves under a new root, and every task that stood on
// the old root is moved onto the new one.
#include "mount_internal.h"
#include <tavek/inode.h>
#include <tavek/fs_struct.h>
#include <tavek/sched.h>
#include <tavek/errno.h>

namespace {

// Swaps the mount at the caller's root for another mount of the same name space. walk_directory
// resolves both paths and turns away mounts outside the name space; sys_pivot_root then checks the
// tree under ns_sem and moves the two mounts, and move_task_roots redirects the tasks. The checks
// come before the first detach, so a refusal leaves the tree as it was.
int walk_directory(const char* user_path, path_walk_state* walk) {
    int error = __user_walk(user_path, WALK_FOLLOW | WALK_POSITIVE | WALK_DIRECTORY, walk);
    if (error) return error;
    if (!mount_in_namespace(walk->pw_mount)) {
        path_release(walk);
        return -EINVAL;
    }
    return 0;
}

bool reachable(dentry* d) { return IS_ROOT(d) || !d_unhashed(d); }

// root and cwd are tested apart, each by dentry and mount together, so a task standing deeper in
// the old tree keeps its place.
void move_task_roots(vfsmount* old_mnt, dentry* old_root, vfsmount* new_mnt, dentry* new_root) {
    auto move = [&](task_struct* p) {
        fs_struct* fs = p->fs;
        if (!fs) return;
        if (fs->root == old_root && fs->root_mnt == old_mnt) set_fs_root(fs, new_mnt, new_root);
        if (fs->cwd == old_root && fs->cwd_mnt == old_mnt) set_fs_pwd(fs, new_mnt, new_root);
    };
    move(&init_task_union.task);
    for_each_task(p) move(p);
}

}  // namespace

extern "C" long sys_pivot_root(const char* new_root, const char* put_old) {
    if (!mount_permitted()) return -EPERM;
    path_walk_state nw, old;
    int error = walk_directory(new_root, &nw);
    if (error) return error;
    error = walk_directory(put_old, &old);
    if (error) {
        path_release(&nw);
        return error;
    }
    fs_struct* fs = current->fs;
    // Own references are needed because move_task_roots replaces the caller's root while these two
    // are still in use.
    vfsmount* user_mnt = mount_get(fs->root_mnt);
    dentry* user_root = dget(fs->root);
    namespace_* ns = current->name_space;
    down_write(&ns->ns_sem);
    inode* old_inode = old.pw_dentry->d_inode;
    down(&old_inode->i_dirop_sem);
    error = -EINVAL;
    if (!mount_in_namespace(user_mnt)) goto out;
    error = -ENOENT;
    if ((nw.pw_dentry->d_inode->i_flags & INODE_FLAG_DEAD_DIR) || !reachable(nw.pw_dentry) ||
        !reachable(old.pw_dentry))
        goto out;
    error = -EBUSY;
    // With put_old on the present root mount, that mount would be hung below itself.
    if (nw.pw_mount == user_mnt || old.pw_mount == user_mnt) goto out;
    // The root of the whole tree stands on nothing: there is no place to take it from.
    error = -EINVAL;
    if (user_mnt->mnt_parent == user_mnt) goto out;
    error = -EINVAL;
    // Whole mounts are moved, so both the old and the new root must be the root dentry of their
    // mounts.
    if (user_root != user_mnt->mnt_root || nw.pw_dentry != nw.pw_mount->mnt_root) goto out;
    // put_old must lie below the new root, or the old tree could not be reached from it. The loop
    // climbs from put_old's mount to the one standing directly on the new root's mount, whose
    // mount point is then tested; a mount that is its own parent means the climb missed.
    if (old.pw_mount != nw.pw_mount) {
        vfsmount* m = old.pw_mount;
        while (m->mnt_parent != nw.pw_mount) {
            if (m->mnt_parent == m) goto out;
            m = m->mnt_parent;
        }
        if (!is_subdir(m->mnt_point, nw.pw_dentry)) goto out;
    } else if (!is_subdir(old.pw_dentry, nw.pw_dentry)) {
        goto out;
    }
    {
        mount_path parent_path, root_parent;
        detach_mount(nw.pw_mount, &parent_path);
        detach_mount(user_mnt, &root_parent);
        // With A as the root mount, B on A's /new and put_old given as /new/old, A goes onto B's
        // /old and B onto the place where A stood.
        attach_mount(user_mnt, old.pw_mount, old.pw_dentry);
        attach_mount(nw.pw_mount, root_parent.mnt, root_parent.d);
        move_task_roots(user_mnt, user_root, nw.pw_mount, nw.pw_dentry);
        // The attaches took references of their own, so those handed over by the two detaches are
        // dropped now.
        mount_path_put(&root_parent);
        mount_path_put(&parent_path);
        error = 0;
    }
out:
    up(&old_inode->i_dirop_sem);
    up_write(&ns->ns_sem);
    dput(user_root);
    mount_put(user_mnt);
    path_release(&old);
    path_release(&nw);
    return error;
}
