// A task's file-system context: root, current directory and file-creation mask.
#pragma once
#include <tavek/types.h>
#include <tavek/dcache.h>
#include <tavek/mount.h>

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
extern fs_struct init_fs;
}
