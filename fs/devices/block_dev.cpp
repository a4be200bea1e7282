// One record per block device in use, found by number, with an inode of its own in the
// internal "bdev" file system whose page cache holds the device's data.
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/dcache.h>
#include <tavek/mount.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/time.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/export.h>

namespace {

// Keeps one counted record per block device number in a hash table, and gives each record an inode
// whose mapping is shared by every device node attached to it. bdget finds or creates a record,
// bdev_attach_inode ties a node's inode to it, and bdput destroys it with the last reference.
// bdev_cache_boot_init must run before any of these, since it sets up the hash chains and the slab
// cache and mounts the file system whose super block the records' inodes use.
constexpr int BDEV_HASH_SIZE = 64;
constexpr u32 BDEV_MAGIC = 0x62646576;
constexpr u32 BDEV_GFP_MASK = 0x1d0;

kmem_cache* bdev_cachep;
list_link bdev_hash[BDEV_HASH_SIZE];
super_block* bdev_super;

// Folds the major into the six index bits: 0x0801 gives 2049 + 32 = 2081, bucket 33, while 0x0301
// gives bucket 13, though their low six bits are equal.
unsigned bdev_bucket(u32 dev) { return (dev + (dev >> 6) + (dev >> 12)) & (BDEV_HASH_SIZE - 1); }

// Slab constructors run when a slab is filled, not at each allocation, so a record must be freed
// with its semaphore up, its inode list empty and its open count 0.
void bdev_constructor(void* object, kmem_cache*, unsigned long) {
    auto* b = static_cast<bdev*>(object);
    memset(b, 0, sizeof *b);
    sema_init(&b->bd_sem, 1);
    list_init(&b->bd_inode_list);
}

// Returns the record with a reference added, which the caller must give back with bdput.
bdev* bdev_find(u32 dev) {
    list_link* chain = &bdev_hash[bdev_bucket(dev)];
    list_for_each(l, chain) {
        bdev* b = container_of(l, bdev, bd_hash_link);
        if (b->bd_dev == dev) {
            __atomic_add_fetch(&b->bd_count, 1, __ATOMIC_SEQ_CST);
            return b;
        }
    }
    return nullptr;
}

const super_operations bdev_super_ops = {};

super_block* bdev_read_super(super_block* sb, void*, int) {
    sb->sb_blocksize = 1024;
    sb->sb_blocksize_bits = 10;
    sb->sb_maxbytes = ~0ull;
    sb->sb_magic = BDEV_MAGIC;
    sb->sb_op = &bdev_super_ops;
    inode* root = get_empty_inode();
    if (!root) return nullptr;
    root->i_sb = sb;
    root->i_dev = sb->sb_dev;
    root->i_mode = 0x4180;
    root->i_uid = root->i_gid = 0;
    root->i_atime = root->i_mtime = root->i_ctime = xtime.tv_sec;
    dentry* d = d_alloc_root(root);
    if (!d) {
        // With no dentry to own it, the root inode is released here.
        iput(root);
        return nullptr;
    }
    static const char root_name[] = "bdev:";
    d->d_name.name = reinterpret_cast<const u8*>(root_name);
    d->d_name.len = 5;
    sb->sb_root = d;
    bdev_super = sb;
    return sb;
}

file_system_type bdev_fs_type = {
    .name = "bdev",
    .fs_flags = FSTYPE_NOMOUNT,
    .read_super = bdev_read_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr, nullptr},
};

}  // namespace

extern "C" bdev* bdget(u32 dev) {
    if (bdev* b = bdev_find(dev)) return b;
    auto* b = static_cast<bdev*>(kmem_cache_alloc(bdev_cachep, gfp_kernel));
    if (!b) return nullptr;
    inode* i = get_empty_inode();
    if (!i) {
        kmem_cache_free(bdev_cachep, b);
        return nullptr;
    }
    b->bd_count = 1;
    b->bd_dev = dev;
    b->bd_ops = nullptr;
    b->bd_inode = i;
    i->i_sb = bdev_super;
    i->i_mode = S_IFBLK;
    i->i_rdev = dev_t(dev);
    i->i_dev = dev_t(dev);
    i->i_bdev = b;
    i->i_data.a_ops = &blkdev_aops;
    i->i_data.gfp_mask = BDEV_GFP_MASK;
    // The allocation may have slept while another task made the same record.
    if (bdev* other = bdev_find(dev)) {
        // Cleared first, so that the inode no longer names a record about to be freed.
        i->i_bdev = nullptr;
        iput(i);
        kmem_cache_free(bdev_cachep, b);
        return other;
    }
    list_add(&b->bd_hash_link, &bdev_hash[bdev_bucket(dev)]);
    return b;
}

extern "C" void bdput(bdev* b) {
    if (__atomic_sub_fetch(&b->bd_count, 1, __ATOMIC_SEQ_CST)) return;
    BUG_ON(b->bd_open_count);
    list_del(&b->bd_hash_link);
    // Attached inodes hold no reference of their own, so any still on the list are cut loose
    // before the record goes. Each detach unlinks one inode, which ends the loop.
    while (!list_empty(&b->bd_inode_list))
        bdev_detach_inode(container_of(b->bd_inode_list.next, inode, i_devices_link));
    b->bd_inode->i_bdev = nullptr;
    iput(b->bd_inode);
    kmem_cache_free(bdev_cachep, b);
}

// Either path returns a reference for the caller. The first attachment also points i_mapping at
// the record's inode, so that all nodes of one device see the same cached pages.
extern "C" bdev* bdev_attach_inode(inode* i) {
    if (i->i_bdev) {
        __atomic_add_fetch(&i->i_bdev->bd_count, 1, __ATOMIC_SEQ_CST);
        return i->i_bdev;
    }
    bdev* b = bdget(i->i_rdev);
    if (!b) return nullptr;
    i->i_bdev = b;
    i->i_mapping = b->bd_inode->i_mapping;
    list_add(&i->i_devices_link, &b->bd_inode_list);
    return b;
}

extern "C" void bdev_detach_inode(inode* i) {
    list_del(&i->i_devices_link);
    i->i_bdev = nullptr;
    i->i_mapping = &i->i_data;
}

extern "C" void __init bdev_cache_boot_init() {
    for (list_link& chain : bdev_hash) list_init(&chain);
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev), 0, slab_hwcache_align,
                                    bdev_constructor, nullptr);
    if (!bdev_cachep) panic("Cannot create bdev_cache SLAB cache");
    if (register_filesystem(&bdev_fs_type)) panic("Cannot register bdev pseudo-fs");
    vfsmount* mnt = kern_mount(&bdev_fs_type);
    if (IS_ERR(mnt)) panic("Cannot create bdev pseudo-fs");
}

EXPORT_SYMBOL(bdget);
EXPORT_SYMBOL(bdput);
