// Mount records and their tree: allocation, the hash of (parent mount, mount point), attaching
// and detaching, copies of trees, and the name spaces that hold them.
#include "mount_internal.h"
#include "fs/boot_hash.h"
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/fs_struct.h>
#include <tavek/ramfs.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/init.h>
#include <tavek/export.h>

namespace {

// Builds and takes apart the mount tree. A mount is linked to its parent's mnt_children, to a hash
// chain keyed by parent mount and mount point, and to the ns_mounts list of its name space;
// lookup_mnt reads the hash, next_mount the children. Attaching takes a reference on the parent
// and on the mount point, and detach_mount hands both to its caller to drop. The last mount_put
// frees the record and then lets go of its super block. mount_cache_boot_init must run first,
// since it creates the cache and the hash table used by the rest.
constinit kmem_cache* mnt_cache = nullptr;
constinit list_link* mount_hashtable = nullptr;
constinit u32 mount_hash_mask = 0;
constinit u32 mount_hash_bits = 0;

// The low five address bits are divided away, the two numbers added, and the bits above the mask
// folded in. With 9 hash bits and a mask of 511, a sum of 4660 becomes 4660 + 9 = 4669 and picks
// chain 61.
list_link* mount_hash(vfsmount* mnt, dentry* d) {
    u32 h = u32((unsigned long)mnt / 32) + u32((unsigned long)d / 32);
    h = h + (h >> mount_hash_bits);
    return &mount_hashtable[h & mount_hash_mask];
}

}  // namespace

// Climbs to the mount that is its own parent and compares it with the caller's ns_root. A detached
// mount is its own parent too, so it fails the test unless it is that root.
bool mount_in_namespace(vfsmount* mnt) {
    while (mnt->mnt_parent != mnt) mnt = mnt->mnt_parent;
    return current->name_space && mnt == current->name_space->ns_root;
}

// list_add puts the mount at the head of its hash chain, so of two mounts on the same parent and
// point lookup_mnt finds the newer.
void attach_mount(vfsmount* mnt, vfsmount* parent, dentry* point) {
    mnt->mnt_parent = mount_get(parent);
    mnt->mnt_point = dget(point);
    list_add(&mnt->mnt_hash_link, mount_hash(parent, point));
    list_add(&mnt->mnt_sibling, &parent->mnt_children);
    point->d_mount_count++;
}

// Moves the references on parent and mount point into old instead of dropping them, so that
// pivot_root can attach another mount there before mount_path_put. The mount is left as its own
// parent, which the climbing loops take for a root.
void detach_mount(vfsmount* mnt, mount_path* old) {
    old->d = mnt->mnt_point;
    old->mnt = mnt->mnt_parent;
    mnt->mnt_parent = mnt;
    mnt->mnt_point = mnt->mnt_root;
    list_del(&mnt->mnt_sibling);
    list_del(&mnt->mnt_hash_link);
    old->d->d_mount_count--;
}

void mount_path_put(mount_path* p) {
    dput(p->d);
    mount_put(p->mnt);
}

// Steps to the first child, else the next sibling, else the next sibling of the nearest ancestor
// that has one; meeting root on the way up ends the walk. For root A with children B and C, and D
// under B, the order is A, B, D, C.
vfsmount* next_mount(vfsmount* p, vfsmount* root) {
    if (!list_empty(&p->mnt_children)) return list_entry(p->mnt_children.next, vfsmount, mnt_sibling);
    for (;;) {
        if (p == root) return nullptr;
        list_link* next = p->mnt_sibling.next;
        if (next != &p->mnt_parent->mnt_children) return list_entry(next, vfsmount, mnt_sibling);
        p = p->mnt_parent;
    }
}

vfsmount* clone_mount(vfsmount* old, dentry* root) {
    vfsmount* mnt = alloc_vfsmount(old->mnt_devname);
    if (!mnt) return nullptr;
    mnt->mnt_flags = old->mnt_flags;
    // The copy shares the super block and needs a count of its own, as __mntput calls
    // kill_super_block once for each mount freed.
    __atomic_add_fetch(&old->mnt_sb->sb_active, 1, __ATOMIC_SEQ_CST);
    mnt->mnt_sb = old->mnt_sb;
    // Detached, the mount point is the root and shares its reference.
    mnt->mnt_root = dget(root);
    mnt->mnt_point = mnt->mnt_root;
    mnt->mnt_parent = mnt;
    return mnt;
}

vfsmount* copy_mount_tree(vfsmount* mnt, dentry* d) {
    vfsmount* res = clone_mount(mnt, d);
    if (!res) return nullptr;
    // The copy's root stands where the original stands, until it is attached somewhere.
    res->mnt_point = mnt->mnt_point;
    vfsmount* p = mnt;
    vfsmount* q = res;
    for (vfsmount* r = next_mount(mnt, mnt); r; r = next_mount(r, mnt)) {
        // Climb source and copy in step to the copy of r's parent.
        while (p != r->mnt_parent) {
            p = p->mnt_parent;
            q = q->mnt_parent;
        }
        p = r;
        vfsmount* parent_copy = q;
        q = clone_mount(r, r->mnt_root);
        if (!q) {
            // The mounts copied so far all hang below res, so one call undoes the partial copy.
            detach_mount_tree(res);
            return nullptr;
        }
        list_add_tail(&q->mnt_ns_link, &res->mnt_ns_link);
        attach_mount(q, parent_copy, r->mnt_point);
        // Siblings are copied oldest last: keep the copy's children in the source's order, so
        // that both trees can be walked in step.
        list_move_tail(&q->mnt_sibling, &parent_copy->mnt_children);
    }
    return res;
}

// next_mount needs the tree whole, so the mounts are first gathered on kill and taken apart
// afterwards. list_move puts each one at the head, so children come off before their parents. A
// mount still referenced elsewhere stays allocated, but detached.
void detach_mount_tree(vfsmount* mnt) {
    list_link kill = LIST_HEAD_INIT(kill);
    for (vfsmount* p = mnt; p; p = next_mount(p, mnt)) list_move(&p->mnt_ns_link, &kill);
    while (!list_empty(&kill)) {
        vfsmount* m = list_entry(kill.next, vfsmount, mnt_ns_link);
        list_del(&m->mnt_ns_link);
        if (m->mnt_parent != m) {
            mount_path old;
            detach_mount(m, &old);
            mount_path_put(&old);
        }
        mount_put(m);
    }
}

int graft_mount_tree(vfsmount* mnt, path_walk_state* walk) {
    if (mnt->mnt_sb->sb_flags & SB_NOUSER) return -EINVAL;
    inode* i = walk->pw_dentry->d_inode;
    // A directory can be covered only by a directory, and a non-directory only by a non-directory.
    if (S_ISDIR(i->i_mode) != S_ISDIR(mnt->mnt_root->d_inode->i_mode)) return -ENOTDIR;
    semaphore_guard held(&i->i_dirop_sem);
    int error = -ENOENT;
    // Tested under i_dirop_sem: a removed directory, or a dentry that is neither a root nor hashed
    // any more, gives -ENOENT.
    if (!(i->i_flags & INODE_FLAG_DEAD_DIR) &&
        (IS_ROOT(walk->pw_dentry) || !d_unhashed(walk->pw_dentry))) {
        attach_mount(mnt, walk->pw_mount, walk->pw_dentry);
        // The new mount and every mount copied with it join the caller's name space.
        list_link* ns = &current->name_space->ns_mounts;
        list_link* first = &mnt->mnt_ns_link;
        list_link* last = first->prev;
        if (last == first) {
            list_add_tail(first, ns);
        } else {
            // Splice the whole chain, the new mount first, at the tail of the name space.
            last->next = ns;
            first->prev = ns->prev;
            ns->prev->next = first;
            ns->prev = last;
        }
        // The tree gets a reference of its own; the caller still has to put the one it came with.
        mount_get(mnt);
        error = 0;
    }
    return error;
}

void walk_to_top_mount(path_walk_state* walk) {
    while (d_mountpoint(walk->pw_dentry) && follow_down(&walk->pw_mount, &walk->pw_dentry)) {
    }
}

extern "C" {

vfsmount* alloc_vfsmount(const char* dev_name) {
    auto* mnt = static_cast<vfsmount*>(kmem_cache_alloc(mnt_cache, gfp_kernel));
    if (!mnt) return nullptr;
    memset(mnt, 0, sizeof *mnt);
    mnt->mnt_count = 1;
    list_init(&mnt->mnt_hash_link);
    list_init(&mnt->mnt_children);
    list_init(&mnt->mnt_sibling);
    list_init(&mnt->mnt_ns_link);
    mnt->mnt_parent = mnt;
    if (dev_name) {
        size_t len = strlen(dev_name) + 1;
        // A failed copy of the name is not an error: mnt_devname stays null and /proc/mounts shows
        // "none".
        if (char* copy = static_cast<char*>(kmalloc(len, gfp_kernel))) {
            memcpy(copy, dev_name, len);
            mnt->mnt_devname = copy;
        }
    }
    return mnt;
}

void free_vfsmount(vfsmount* mnt) {
    if (mnt->mnt_devname) kfree(mnt->mnt_devname);
    kmem_cache_free(mnt_cache, mnt);
}

// Returns the mount without taking a reference; follow_down takes one itself.
vfsmount* lookup_mnt(vfsmount* mnt, dentry* d) {
    list_for_each(l, mount_hash(mnt, d)) {
        vfsmount* p = list_entry(l, vfsmount, mnt_hash_link);
        if (p->mnt_parent == mnt && p->mnt_point == d) return p;
    }
    return nullptr;
}

vfsmount* mount_get(vfsmount* mnt) {
    if (mnt) __atomic_add_fetch(&mnt->mnt_count, 1, __ATOMIC_SEQ_CST);
    return mnt;
}

void mount_put(vfsmount* mnt) {
    if (mnt && __atomic_sub_fetch(&mnt->mnt_count, 1, __ATOMIC_SEQ_CST) == 0) __mntput(mnt);
}

void __mntput(vfsmount* mnt) {
    // Read out first, because the record is freed before the super block is let go.
    super_block* sb = mnt->mnt_sb;
    dput(mnt->mnt_root);
    free_vfsmount(mnt);
    kill_super_block(sb);
}

// Up to two references count as idle: the tree's own and one more, such as that of a caller
// holding the mount.
int may_umount(vfsmount* mnt) { return mnt->mnt_count < 3 ? 0 : -EBUSY; }

void put_namespace(namespace_* ns) {
    if (__atomic_sub_fetch(&ns->ns_count, 1, __ATOMIC_SEQ_CST)) return;
    down_write(&ns->ns_sem);
    detach_mount_tree(ns->ns_root);
    up_write(&ns->ns_sem);
    kfree(ns);
}

void __init mount_cache_boot_init(unsigned long mempages) {
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(vfsmount), 0, slab_hwcache_align, nullptr,
                                  nullptr);
    if (!mnt_cache) panic("Cannot create vfsmount cache");
    // The size asked for grows with memory: 32768 pages give 2048 * 8 = 16384. The bit count and
    // mask below rely on h.entries being a power of two.
    boot_hash h = boot_hash_alloc((mempages >> 4) * 8, "Failed to allocate mount hash table\n");
    mount_hash_bits = __builtin_ctz(h.entries);
    mount_hash_mask = h.entries - 1;
    printk("Mount-cache hash table entries: %d (order: %ld, %ld bytes)\n", int(h.entries),
           long(h.order), long(4096u << h.order));
    mount_hashtable = h.table;

    rootfs_register();
    vfsmount* mnt = mount_fs_type("rootfs", 0, "rootfs", nullptr);
    if (IS_ERR(mnt)) panic("Can't create rootfs");
    auto* ns = static_cast<namespace_*>(kmalloc(sizeof(namespace_), gfp_kernel));
    if (!ns) panic("Can't allocate initial namespace");
    ns->ns_count = 1;
    ns->ns_root = mnt;
    list_init(&ns->ns_mounts);
    init_rwsem(&ns->ns_sem);
    list_add(&mnt->mnt_ns_link, &ns->ns_mounts);
    init_task_union.task.name_space = ns;
    // Tasks that already exist take one count each; the initial count of 1 stands for
    // init_task_union.
    for_each_task(p) {
        __atomic_add_fetch(&ns->ns_count, 1, __ATOMIC_SEQ_CST);
        p->name_space = ns;
    }
    set_fs_pwd(current->fs, mnt, mnt->mnt_root);
    set_fs_root(current->fs, mnt, mnt->mnt_root);
}

}  // extern "C"

EXPORT_SYMBOL(mount_get);
EXPORT_SYMBOL(mount_put);
