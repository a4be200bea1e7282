// Bad inodes: what a file system makes of an inode it could not read. Every operation on one
// fails with -EIO.
#include <tavek/attr.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/namei.h>
#include <tavek/time.h>

namespace {

// Every stub here ignores its arguments, and the two constant tables gather them by slot.
// make_bad_inode points an inode at both tables, so later calls dispatched through them end in
// these stubs instead of reaching a file system. is_bad_inode recognises such an inode by the
// address of its operations table, so no separate flag has to be kept in step.
int bad_create(inode*, dentry*, int) { return -EIO; }
// The error travels inside the pointer, so a caller has to test for an error pointer; a null check
// would take it for a dentry.
dentry* bad_lookup(inode*, dentry*) { return ERR_PTR<dentry>(-EIO); }
int bad_link(dentry*, inode*, dentry*) { return -EIO; }
int bad_unlink(inode*, dentry*) { return -EIO; }
int bad_symlink(inode*, dentry*, const char*) { return -EIO; }
int bad_mkdir(inode*, dentry*, int) { return -EIO; }
int bad_rmdir(inode*, dentry*) { return -EIO; }
int bad_mknod(inode*, dentry*, int, int) { return -EIO; }
int bad_rename(inode*, dentry*, inode*, dentry*) { return -EIO; }
int bad_readlink(dentry*, char*, int) { return -EIO; }
// The error pointer goes in where the link text would, so the walk state passes through the same
// function as for a real link.
int bad_follow_link(dentry*, path_walk_state* walk) {
    return vfs_follow_link(walk, ERR_PTR<const char>(-EIO));
}
// There is no return value to carry an error, so the request is dropped silently.
void bad_truncate(inode*) {}
int bad_permission(inode*, int) { return -EIO; }
int bad_revalidate(dentry*) { return -EIO; }

loff_t bad_llseek(file*, loff_t, int) { return -EIO; }
ssize_t bad_read(file*, char*, size_t, loff_t*) { return -EIO; }
ssize_t bad_write(file*, const char*, size_t, loff_t*) { return -EIO; }
int bad_readdir(file*, void*, readdir_callback) { return -EIO; }
// The slot returns an unsigned mask, so the negative code arrives as a large bit pattern and not
// as a value below zero.
unsigned int bad_poll(file*, poll_wait_table*) { return unsigned(-EIO); }
int bad_ioctl(inode*, file*, unsigned int, unsigned long) { return -EIO; }
int bad_mmap(file*, vm_area_struct*) { return -EIO; }
int bad_open(inode*, file*) { return -EIO; }
int bad_flush(file*) { return -EIO; }
int bad_release(inode*, file*) { return -EIO; }
int bad_fsync(file*, dentry*, int) { return -EIO; }
int bad_fasync(int, file*, int) { return -EIO; }
int bad_lock(file*, int, file_lock*) { return -EIO; }

constinit const inode_operations bad_inode_ops = {
    .create = bad_create,
    .lookup = bad_lookup,
    .link = bad_link,
    .unlink = bad_unlink,
    .symlink = bad_symlink,
    .mkdir = bad_mkdir,
    .rmdir = bad_rmdir,
    .mknod = bad_mknod,
    .rename = bad_rename,
    .readlink = bad_readlink,
    .follow_link = bad_follow_link,
    .truncate = bad_truncate,
    .permission = bad_permission,
    .revalidate = bad_revalidate,
};

constinit const file_operations bad_file_ops = {
    .owner = nullptr,
    .llseek = bad_llseek,
    .read = bad_read,
    .write = bad_write,
    .readdir = bad_readdir,
    .poll = bad_poll,
    .ioctl = bad_ioctl,
    .mmap = bad_mmap,
    .open = bad_open,
    .flush = bad_flush,
    .release = bad_release,
    .fsync = bad_fsync,
    .fasync = bad_fasync,
    .lock = bad_lock,
};

}  // namespace

// The inode becomes a regular file without permission bits, whatever type it had before.
void make_bad_inode(inode* i) {
    i->i_mode = S_IFREG;
    i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
    i->i_ops = &bad_inode_ops;
    i->i_fops = &bad_file_ops;
}

// The table has internal linkage, so an inode can get this address through make_bad_inode but not
// by another file naming the table.
int is_bad_inode(inode* i) { return i->i_ops == &bad_inode_ops; }

EXPORT_SYMBOL(make_bad_inode);
EXPORT_SYMBOL(is_bad_inode);
