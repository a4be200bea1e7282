// The file and page-cache operations of block-special files: the device's own blocks
// through the generic page I/O, seeks bounded by the device size, and fsync.
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/page_io.h>
#include <tavek/pagemap.h>
#include <tavek/writeback.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/export.h>

namespace {

// Lets a block-special file be read, written and mapped through the generic page code by treating
// file block n as device block n. The page operations all pass blkdev_get_block, which marks the
// buffer mapped and refuses blocks at or past blkdev_max_block with -EIO; its create argument is
// ignored, as a device has no blocks to allocate. Opening, closing and ioctl go through the shared
// bdev record, and so do seeks and fsync, which take the size and the mapping from it.
int blkdev_get_block(inode* i, long block, buffer_head* bh, int) {
    if (u32(block) >= blkdev_max_block(i->i_rdev)) return -EIO;
    bh->b_dev = i->i_rdev;
    bh->b_block = u32(block);
    buffer_set(bh, BH_MAPPED);
    return 0;
}

int blkdev_writepage(page* p) { return block_write_full_page(p, blkdev_get_block); }
int blkdev_readpage(file*, page* p) { return block_read_full_page(p, blkdev_get_block); }
int blkdev_prepare_write(file*, page* p, unsigned from, unsigned to) {
    return block_prepare_write(p, from, to, blkdev_get_block);
}
int blkdev_commit_write(file*, page* p, unsigned from, unsigned to) {
    return commit_page_write(p, from, to);
}
int blkdev_direct_IO(int rw, inode* i, kiobuf* iobuf, unsigned long block, int size) {
    return generic_direct_IO(rw, i, iobuf, block, size, blkdev_get_block);
}

// Origin 2 counts from the end, 1 from the current position, and any other value from the start.
// On a device of 1048576 bytes, offset -512 from the end gives 1048064; the end itself is a valid
// position, one byte further is -EINVAL.
loff_t blkdev_llseek(file* f, loff_t offset, int origin) {
    loff_t size = f->f_dentry->d_inode->i_bdev->bd_inode->i_size;
    loff_t base = origin == 2 ? size : origin == 1 ? f->f_pos : 0;
    // A sum that overflows is as far out of range as one past the end.
    if (__builtin_add_overflow(offset, base, &offset) || offset < 0 || offset > size)
        return -EINVAL;
    if (offset != f->f_pos) {
        f->f_pos = offset;
        // The read-ahead window belonged to the old position, so it starts again from nothing.
        f->f_ra_next = f->f_ra_max = f->f_ra_end = f->f_ra_len = f->f_ra_win = 0;
        f->f_version = ++event;
    }
    return offset;
}

int blkdev_fsync(file* f, dentry*, int) { return blkdev_fsync_inode(f->f_dentry->d_inode->i_bdev); }

}  // namespace

const address_space_operations blkdev_aops = {
    .writepage = blkdev_writepage,
    .readpage = blkdev_readpage,
    .sync_page = block_sync_page,
    .prepare_write = blkdev_prepare_write,
    .commit_write = blkdev_commit_write,
    .bmap = nullptr,
    .flushpage = nullptr,
    .releasepage = nullptr,
    .direct_IO = blkdev_direct_IO,
};

const file_operations def_blk_fops = {
    .owner = nullptr,
    .llseek = blkdev_llseek,
    .read = generic_file_read,
    .write = generic_file_write,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = blkdev_ioctl,
    .mmap = generic_file_mmap,
    .open = blkdev_open,
    .flush = nullptr,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
};

// Works only while the record has its operations, which blkdev_do_open sets and the last
// blkdev_put clears.
extern "C" int ioctl_by_bdev(bdev* b, unsigned int command, unsigned long argument) {
    if (!b->bd_ops || !b->bd_ops->ioctl) return -EINVAL;
    // No file: the driver sees the record's own inode, and kernel addresses as arguments.
    unsigned long saved = current->thread.address_limit;
    current->thread.address_limit = 0;
    int result = b->bd_ops->ioctl(b->bd_inode, nullptr, command, argument);
    // Restored whatever the driver returned, or the task would go on with the kernel's address
    // limit.
    current->thread.address_limit = saved;
    return result;
}

EXPORT_SYMBOL(def_blk_fops);
EXPORT_SYMBOL(ioctl_by_bdev);
