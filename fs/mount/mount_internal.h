// Shared by the files of the mount code: the tree operations under a name space's ns_sem.
#pragma once
#include <tavek/mount.h>
#include <tavek/namei.h>
#include <tavek/capability.h>

// A (mount, dentry) pair with one reference on each.
struct mount_path {
    vfsmount* mnt;
    dentry* d;
};

bool mount_in_namespace(vfsmount* mnt);
void attach_mount(vfsmount* mnt, vfsmount* parent, dentry* point);
void detach_mount(vfsmount* mnt, mount_path* old);
void mount_path_put(mount_path* p);
vfsmount* next_mount(vfsmount* p, vfsmount* root);
vfsmount* clone_mount(vfsmount* old, dentry* root);
vfsmount* copy_mount_tree(vfsmount* mnt, dentry* d);
void detach_mount_tree(vfsmount* mnt);
int graft_mount_tree(vfsmount* mnt, path_walk_state* walk);
// Steps a walk down to the topmost mount on its dentry.
void walk_to_top_mount(path_walk_state* walk);
inline bool mount_permitted() { return capable(CAP_SYS_ADMIN); }
