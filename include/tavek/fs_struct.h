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
[[gnu::weak]] extern fs_struct init_fs;
// Weak until the dentry cache and mounts are linked in; callers test them.
[[gnu::weak]] dentry* dget(dentry* d);
[[gnu::weak]] void dput(dentry* d);
[[gnu::weak]] vfsmount* mount_get(vfsmount* m);
[[gnu::weak]] void mount_put(vfsmount* m);
}
