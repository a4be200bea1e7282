// A task's file-system context: the boot task's record and the setters of root and current
// directory.
#include <tavek/fs_struct.h>
#include <tavek/dcache.h>
#include <tavek/mount.h>
#include <tavek/sched.h>
#include <tavek/export.h>

extern "C" {

// Replaces a task's root, working or alternate root directory together with the mount it lies on.
// The setters take references of their own, so the caller keeps those it passed in.
constinit fs_struct init_fs = {.count = 1, .umask = 0022};

void set_fs_root(fs_struct* fs, vfsmount* mnt, dentry* d) {
    dentry* old_root = fs->root;
    vfsmount* old_mnt = fs->root_mnt;
    // New references come before the old are dropped: if both are the same object, the old one
    // might be its last.
    fs->root_mnt = mount_get(mnt);
    fs->root = dget(d);
    dput(old_root);
    mount_put(old_mnt);
}

void set_fs_pwd(fs_struct* fs, vfsmount* mnt, dentry* d) {
    dentry* old_pwd = fs->cwd;
    vfsmount* old_mnt = fs->cwd_mnt;
    fs->cwd_mnt = mount_get(mnt);
    fs->cwd = dget(d);
    dput(old_pwd);
    mount_put(old_mnt);
}

void reset_fs_altroot() {
    fs_struct* fs = current->fs;
    dentry* d = fs->altroot;
    vfsmount* mnt = fs->altroot_mnt;
    fs->altroot = nullptr;
    fs->altroot_mnt = nullptr;
    dput(d);
    mount_put(mnt);
}

}  // extern "C"

EXPORT_SYMBOL(init_fs);
