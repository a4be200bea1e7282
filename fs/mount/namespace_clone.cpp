// A child's name space at fork: shared, or a copy of the whole tree with the child's roots
// moved onto the copies.
#include "mount_internal.h"
#include <tavek/fs_struct.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/errno.h>

// Gives a new task its name space: without CLONE_NEWNS it takes one more count on the one it
// already points at, and with it the whole mount tree is copied. The count taken at the start is
// dropped again on each failure and after a successful copy. task->fs must belong to the child
// alone, since its mount pointers are rewritten in place.
extern "C" int clone_namespace(unsigned long flags, task_struct* task) {
    namespace_* old = task->name_space;
    if (!old) return 0;
    __atomic_add_fetch(&old->ns_count, 1, __ATOMIC_SEQ_CST);
    if (!(flags & CLONE_NEWNS)) return 0;
    if (!mount_permitted()) {
        put_namespace(old);
        return -EPERM;
    }
    auto* ns = static_cast<namespace_*>(kmalloc(sizeof(namespace_), gfp_kernel));
    if (!ns) {
        put_namespace(old);
        return -ENOMEM;
    }
    ns->ns_count = 1;
    list_init(&ns->ns_mounts);
    init_rwsem(&ns->ns_sem);
    down_write(&old->ns_sem);
    ns->ns_root = copy_mount_tree(old->ns_root, old->ns_root->mnt_root);
    if (!ns->ns_root) {
        up_write(&old->ns_sem);
        kfree(ns);
        put_namespace(old);
        return -ENOMEM;
    }
    // Inserts the new list head just before the root copy, so the copied chain becomes the list
    // with the root first.
    list_add_tail(&ns->ns_mounts, &ns->ns_root->mnt_ns_link);
    vfsmount* dropped[3] = {};
    if (fs_struct* fs = task->fs) {
        vfsmount* p = old->ns_root;
        vfsmount* q = ns->ns_root;
        // Both trees have the same shape and order, so stepping them together pairs each old mount
        // with its copy. The dentries in fs stay, since the copies share them.
        while (p) {
            if (p == fs->root_mnt) {
                dropped[0] = p;
                fs->root_mnt = mount_get(q);
            }
            if (p == fs->cwd_mnt) {
                dropped[1] = p;
                fs->cwd_mnt = mount_get(q);
            }
            if (p == fs->altroot_mnt) {
                dropped[2] = p;
                fs->altroot_mnt = mount_get(q);
            }
            p = next_mount(p, old->ns_root);
            q = next_mount(q, ns->ns_root);
        }
    }
    up_write(&old->ns_sem);
    task->name_space = ns;
    // Put after ns_sem is released, as a last put ends in kill_super_block.
    for (vfsmount* m : dropped) mount_put(m);
    put_namespace(old);
    return 0;
}
