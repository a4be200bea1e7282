// ramfs and rootfs: a file system that lives in the dentry, inode and page caches. Every name
// is pinned by one extra dentry reference from its creation to its removal.
#include <tavek/ramfs.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/namei.h>
#include <tavek/readdir.h>
#include <tavek/file_table.h>
#include <tavek/statfs.h>
#include <tavek/chrdev.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <asm/cache.h>

namespace {

// The page is not up to date yet: it becomes a page of zeros.
void ramfs_zero_page(page* p) {
    // A page already up to date holds file data, in ramfs the only copy, and zeroing it would lose
    // that data.
    if (page_test(p, pg_uptodate)) return;
    memset(page_address(p), 0, PAGE_SIZE);
    // The zeros were written through the kernel's address, so they are flushed for user mappings
    // before the page counts as up to date.
    flush_dcache_page(p);
    page_set(p, pg_uptodate);
}

// There is no store behind the cache, so a page that was never written reads as zeros and reading
// cannot fail. The page arrives locked and is unlocked here.
int ramfs_readpage(file*, page* p) {
    ramfs_zero_page(p);
    unlock_page(p);
    return 0;
}

// Zeroing first means that a write to part of a new page leaves zeros around it, not old memory.
// The page is marked dirty because no other copy of its data exists.
int ramfs_prepare_write(file*, page* p, unsigned, unsigned) {
    ramfs_zero_page(p);
    set_page_dirty(p);
    return 0;
}

// The size only grows, to the end of the bytes just written: with 4096-byte pages, index 2 and to
// 100 give 8292. The index is widened before the shift so that a large one does not overflow.
int ramfs_commit_write(file*, page* p, unsigned, unsigned to) {
    inode* i = p->mapping->host;
    loff_t pos = (loff_t(p->index) << PAGE_SHIFT) + to;
    if (pos > i->i_size) i->i_size = pos;
    return 0;
}

int ramfs_sync_file(file*, dentry*, int) { return 0; }

int ramfs_statfs(super_block*, statfs* buf) {
    buf->f_type = RAM_FS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = 255;
    return 0;
}

constexpr address_space_operations ramfs_aops = {
    .writepage = fail_writepage,
    .readpage = ramfs_readpage,
    .prepare_write = ramfs_prepare_write,
    .commit_write = ramfs_commit_write,
};

constexpr file_operations ramfs_file_operations = {
    .read = generic_file_read,
    .write = generic_file_write,
    .mmap = generic_file_mmap,
    .fsync = ramfs_sync_file,
};

// Declared ahead because ramfs_get_inode needs its address, while the table itself names methods
// that end up calling ramfs_get_inode.
extern const inode_operations ramfs_dir_inode_operations;

constexpr super_operations ramfs_super_operations = {
    .put_inode = force_delete,
    .statfs = ramfs_statfs,
};

// Makes the inode for the root and for every new name, and picks its operations by the type bits
// of mode. The owner is the current task's file system user and group. The caller holds the one
// reference and must hand it to a dentry or drop it.
inode* ramfs_get_inode(super_block* sb, int mode, int dev) {
    inode* i = get_empty_inode();
    if (!i) return nullptr;
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    i->i_blkbits = sb->sb_blocksize_bits;
    i->i_mode = u16(mode);
    i->i_uid = current->fsuid;
    i->i_gid = current->fsgid;
    i->i_blksize = PAGE_SIZE;
    i->i_blocks = 0;
    i->i_rdev = 0;
    i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
    // Set for all types, since a symbolic link keeps its text in the page cache just as a regular
    // file keeps its data.
    i->i_mapping->a_ops = &ramfs_aops;
    switch (mode & S_IFMT) {
    case S_IFREG:
        i->i_fops = &ramfs_file_operations;
        break;
    case S_IFDIR:
        i->i_ops = &ramfs_dir_inode_operations;
        i->i_fops = &dcache_dir_ops;
        break;
    case S_IFLNK:
        i->i_ops = &page_symlink_inode_operations;
        break;
    default:
        init_special_inode(i, u32(mode), dev);
        break;
    }
    return i;
}

// Existing names stay pinned in the dentry cache, so a lookup that gets this far is for a name
// that does not exist. It is added without an inode, and null tells the caller to use the dentry
// it passed in.
dentry* ramfs_lookup(inode*, dentry* d) {
    d_add(d, nullptr);
    return nullptr;
}

// Create, mkdir and symlink all come through here. The inode's reference passes to the dentry; the
// failure to get an inode is reported as -ENOSPC.
int ramfs_mknod(inode* dir, dentry* d, int mode, int dev) {
    inode* i = ramfs_get_inode(dir->i_sb, mode, dev);
    if (!i) return -ENOSPC;
    d_instantiate(d, i);
    dget(d);  // the name's own reference, dropped when it is removed
    return 0;
}

int ramfs_create(inode* dir, dentry* d, int mode) { return ramfs_mknod(dir, d, mode | S_IFREG, 0); }

int ramfs_mkdir(inode* dir, dentry* d, int mode) { return ramfs_mknod(dir, d, mode | S_IFDIR, 0); }

int ramfs_symlink(inode* dir, dentry* d, const char* text) {
    int error = ramfs_mknod(dir, d, S_IFLNK | 0777, 0);
    if (error) return error;
    // The terminating zero is stored with the text: a link to "abc" takes 4 bytes.
    return block_symlink(d->d_inode, text, int(strlen(text)) + 1);
}

int ramfs_link(dentry* old, inode*, dentry* d) {
    inode* i = old->d_inode;
    // A second name for a directory could make a loop in the tree.
    if (S_ISDIR(i->i_mode)) return -EPERM;
    i->i_nlink++;
    // Each dentry owns one inode reference. ramfs_mknod hands over that of a fresh inode, but here
    // the inode is already in use, so one more is taken for d_instantiate to hand over.
    __atomic_add_fetch(&i->i_count, 1, __ATOMIC_SEQ_CST);
    dget(d);
    d_instantiate(d, i);
    return 0;
}

// Serves both unlink and rmdir: a plain file has no children and passes the emptiness test. The
// dput drops the reference that ramfs_mknod or ramfs_link took for the name.
int ramfs_unlink(inode*, dentry* d) {
    if (!dcache_dir_empty(d)) return -ENOTEMPTY;
    d->d_inode->i_nlink--;
    dput(d);
    return 0;
}

// Deals only with a target that is being replaced: it must be empty, and loses its link and its
// name's reference as in ramfs_unlink. A new name without an inode has nothing to drop. The old
// name is not moved here.
int ramfs_rename(inode*, dentry*, inode*, dentry* new_dentry) {
    if (!dcache_dir_empty(new_dentry)) return -ENOTEMPTY;
    if (inode* i = new_dentry->d_inode) {
        i->i_nlink--;
        dput(new_dentry);
    }
    return 0;
}

constexpr inode_operations ramfs_dir_inode_operations = {
    .create = ramfs_create,
    .lookup = ramfs_lookup,
    .link = ramfs_link,
    .unlink = ramfs_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = ramfs_unlink,
    .mknod = ramfs_mknod,
    .rename = ramfs_rename,
};

// The block size is set before the root is made because ramfs_get_inode copies sb_blocksize_bits.
// If no dentry can be had, the root inode still belongs to this method and is put back.
super_block* ramfs_read_super(super_block* sb, void*, int) {
    sb->sb_blocksize = PAGE_SIZE;
    sb->sb_blocksize_bits = PAGE_SHIFT;
    sb->sb_magic = RAM_FS_MAGIC;
    sb->sb_op = &ramfs_super_operations;
    inode* root = ramfs_get_inode(sb, S_IFDIR | 0755, 0);
    if (!root) return nullptr;
    dentry* d = d_alloc_root(root);
    if (!d) {
        iput(root);
        return nullptr;
    }
    sb->sb_root = d;
    return sb;
}

constinit file_system_type ramfs_fs_type = {
    .name = "ramfs", .fs_flags = FSTYPE_KEEP_TREE, .read_super = ramfs_read_super};
// Shares ramfs_read_super with ramfs, and differs only in its name and the added FSTYPE_NOMOUNT
// flag.
constinit file_system_type rootfs_fs_type = {
    .name = "rootfs", .fs_flags = FSTYPE_KEEP_TREE | FSTYPE_NOMOUNT, .read_super = ramfs_read_super};

}  // namespace

extern "C" {
int __init ramfs_boot_init() { return register_filesystem(&ramfs_fs_type); }
void ramfs_exit() { unregister_filesystem(&ramfs_fs_type); }
int __init rootfs_register() { return register_filesystem(&rootfs_fs_type); }
}
