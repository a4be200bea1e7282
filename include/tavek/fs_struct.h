// A task's file-system context: root, current directory and file-creation mask.
#pragma once
#include <tavek/types.h>

struct dentry;
struct vfsmount;

struct fs_struct {
    int count;  // atomic
    u32 umask;
    dentry* root;
    dentry* cwd;
    dentry* altroot;
    vfsmount* root_mnt;
    vfsmount* cwd_mnt;
    vfsmount* altroot_mnt;
};
static_assert(sizeof(fs_struct) == 32);

extern "C" {
// Drops the alternate root (always empty on this platform) and what it held.
void reset_fs_altroot();
// Replace the caller's root or current directory, dropping the old references.
void set_fs_root(fs_struct* fs, vfsmount* mnt, dentry* d);
void set_fs_pwd(fs_struct* fs, vfsmount* mnt, dentry* d);
// Weak until the dentry cache and mounts are linked in; callers test them.
[[gnu::weak]] extern fs_struct init_fs;
[[gnu::weak]] vfsmount* mount_get(vfsmount* m);
[[gnu::weak]] void mount_put(vfsmount* m);
}
