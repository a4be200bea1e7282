// Routines of file-system layers that are not built yet. Each does the honest thing: what it
// would act on cannot exist yet, or it refuses.
#include <tavek/file_lock.h>
#include <tavek/dnotify.h>
#include <tavek/iobuf.h>
#include <tavek/blkdev.h>
#include <tavek/chrdev.h>
#include <tavek/inode.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/pagemap.h>
#include <tavek/errno.h>
#include <tavek/truncate.h>
#include <tavek/dcache.h>

extern "C" {

// No lock can be taken before the lock layer exists: there is none to remove.
void locks_remove_flock(file*) {}
void locks_remove_posix(file*, files_struct*) {}

// Nobody can watch a directory yet.
void inode_dir_notify(inode*, u32) {}
void dnotify_flush(file*, files_struct*) {}

int alloc_kiovec(int, kiobuf**) { return -ENOSYS; }
void free_kiovec(int, kiobuf**) {}

// There are no block devices yet.
bdev* bdev_attach_inode(inode*) { return nullptr; }
int blkdev_get(bdev*, int, unsigned, int) { return -ENODEV; }
int blkdev_put(bdev*, int) { return -ENODEV; }
int check_disk_change(dev_t) { return 0; }
int is_read_only(dev_t) { return 0; }

// A device node, FIFO or socket keeps its type and number; without the device registries and
// pipes behind it, opening it is refused.
static int no_device_open(inode*, file*) { return -ENODEV; }
static constexpr file_operations no_device_fops = {.open = no_device_open};

void init_special_inode(inode* i, u32 mode, int dev) {
    i->i_mode = u16(mode);
    if (S_ISCHR(mode) || S_ISBLK(mode)) i->i_rdev = dev_t(dev);
    i->i_fops = &no_device_fops;
}

ssize_t generic_read_dir(file*, char*, size_t, loff_t*) { return -EISDIR; }

// Block-mapped link text needs the page cache.
int block_symlink(inode*, const char*, int) { return -ENOSYS; }

}  // extern "C"

extern "C" {

// Changing a size needs the attribute layer; a file that is already empty needs no change.
int do_truncate(dentry* d, loff_t length) {
    inode* i = d->d_inode;
    if (length == 0 && i->i_size == 0 && i->i_data.nr_pages == 0) return 0;
    return -ENOSYS;
}

}  // extern "C"
