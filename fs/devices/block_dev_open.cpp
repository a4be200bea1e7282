// Opening and closing block devices, for files and for kernel users, and the device's size.
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/writeback.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/pagemap.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/super.h>
#include <tavek/export.h>

namespace {

// Opens and closes devices on top of the counted bdev record, and derives sizes from the per-major
// tables. blkdev_get and blkdev_open both end in blkdev_do_open, which takes over the caller's
// reference: it is kept while the device is open and given back by blkdev_put, or at once if the
// open fails. bd_sem serialises opens and closes, guarding the open count and the driver
// operations. Changing the block size flushes and drops what was cached at the old size.
constexpr u32 O_LARGEFILE_FLAG = 0x10000;

// Rounds up: 1024 gives 10 and 1025 gives 11. The value must not exceed 2^31, the largest power
// the shift can reach.
int log2_of(u32 v) {
    int b = 0;
    while ((1u << b) < v) ++b;
    return b;
}

int soft_block_size(dev_t dev) {
    int* table = blk_table_row(blksize_size, dev);
    int size = table ? table[minor_of(dev)] : 0;
    return size ? size : 1024;
}

// Takes the buffers off every page that is dirty and so stays in the cache.
void bdev_drop_dirty_page_buffers(bdev* b) {
    list_link* head = &b->bd_inode->i_mapping->dirty_pages;
    for (list_link* l = head->next; l != head;) {
        page* p = container_of(l, page, list);
        l = l->next;
        // The lock bit is tried only on pages with buffers. If it was already set, another holder
        // owns the page, so it is skipped and not unlocked here.
        if (!p->buffers || (__atomic_fetch_or(&p->flags, 1u << pg_locked, __ATOMIC_SEQ_CST) &
                            (1u << pg_locked)))
            continue;
        try_to_free_buffers(p, 0);
        unlock_page(p);
    }
}

void bdev_drop_cache(bdev* b) {
    invalidate_bdev(b, 1);
    truncate_inode_pages(b->bd_inode->i_mapping, 0);
}

int blkdev_do_open(bdev* b, inode* i, file* f) {
    int error = -ENXIO;
    {
        semaphore_guard held(&b->bd_sem);
        if (!b->bd_ops) b->bd_ops = get_blkdev_ops(major_of(dev_t(b->bd_dev)));
        if (b->bd_ops) {
            error = b->bd_ops->open ? b->bd_ops->open(i, f) : 0;
            if (!error) {
                ++b->bd_open_count;
                dev_t dev = dev_t(b->bd_dev);
                // Size and block bits are read after the driver's open, so values that the open
                // puts in the tables are seen.
                b->bd_inode->i_size = s64(blkdev_size_bytes(dev));
                b->bd_inode->i_blkbits = u32(log2_of(u32(soft_block_size(dev))));
            } else if (!b->bd_open_count) {
                // A failed first open forgets the driver, so the next attempt looks it up anew;
                // with other openers the operations stay.
                b->bd_ops = nullptr;
            }
        }
    }
    // Outside the guarded block, because the last bdput frees the record and the semaphore in it.
    if (error) bdput(b);
    return error;
}

}  // namespace

// Every step runs even after an error, and the first error in the order pages, inode buffers,
// device buffers, final wait is returned.
extern "C" int blkdev_fsync_inode(bdev* b) {
    address_space* mapping = b->bd_inode->i_mapping;
    int error = filemap_fdatasync(mapping);
    // Writes through the device file leave their buffers on its inode's lists: waiting for
    // them there is what tells a failed one.
    int e1 = fsync_buffers_list(&b->bd_inode->i_dirty_buffers);
    int e1d = fsync_buffers_list(&b->bd_inode->i_dirty_data_buffers);
    if (!error) error = e1 ? e1 : e1d;
    int e2 = sync_device_buffers(dev_t(b->bd_dev), 1);
    int e3 = filemap_fdatawait(mapping);
    return error ? error : e2 ? e2 : e3;
}

// The table counts units of 1024 bytes: 1440 gives 1474560 bytes. A missing or zero size counts as
// the largest 32-bit number of units, widened before the shift so that it does not overflow.
extern "C" u64 blkdev_size_bytes(dev_t dev) {
    int* table = blk_table_row(blk_size, dev);
    u32 blocks = table ? u32(table[minor_of(dev)]) : 0xffffffffu;
    if (table && !blocks) blocks = 0xffffffffu;
    return u64(blocks) << 10;
}

// Converts 1024-byte units to soft blocks, counting a partial last one. With 4096-byte blocks,
// 1441 units become (1441 + 3) >> 2 = 361; with 512-byte blocks, 1440 become 2880.
extern "C" u32 blkdev_max_block(dev_t dev) {
    int* table = blk_table_row(blk_size, dev);
    if (!table || !table[minor_of(dev)]) return 0xffffffffu;
    u32 blocks = u32(table[minor_of(dev)]);
    u32 s = u32(soft_block_size(dev));
    int b = log2_of(s);
    // 64 bits: a size near the top of 32 bits must not wrap when rounded up.
    u64 rounded = u64(blocks) + (s - 1) / 1024;
    u64 last = b > 10 ? rounded >> (b - 10) : rounded << (10 - b);
    return last > 0xffffffffu ? 0xffffffffu : u32(last);
}

extern "C" int blkdev_get(bdev* b, int mode, unsigned flags, int kind) {
    (void)kind;
    // Gives the driver's open a file to read mode and flags from. It lives on the stack, so the
    // driver must not keep a pointer to it.
    file fake = {};
    dentry fake_dentry = {};
    fake.f_mode = u32(mode);
    fake.f_flags = flags;
    fake_dentry.d_inode = b->bd_inode;
    fake.f_dentry = &fake_dentry;
    return blkdev_do_open(b, b->bd_inode, &fake);
}

extern "C" int blkdev_open(inode* i, file* f) {
    f->f_flags |= O_LARGEFILE_FLAG;
    bdev* b = bdev_attach_inode(i);
    if (!b) return -ENOMEM;
    return blkdev_do_open(b, i, f);
}

extern "C" int blkdev_put(bdev* b, int kind) {
    int result = 0;
    {
        semaphore_guard held(&b->bd_sem);
        if (kind == BDEV_FILE && b->bd_open_count == 1) blkdev_fsync_inode(b);
        else if (kind == BDEV_FS) fsync_no_super(dev_t(b->bd_dev));
        // The cache goes only after the flush above, or unwritten data would be lost with it.
        if (!--b->bd_open_count) bdev_drop_cache(b);
        if (b->bd_ops && b->bd_ops->release) result = b->bd_ops->release(b->bd_inode, nullptr);
        // Cleared after release, which is called through these operations on every close, not just
        // the last.
        if (!b->bd_open_count) b->bd_ops = nullptr;
    }
    bdput(b);
    return result;
}

extern "C" int blkdev_close(inode* i, file*) { return blkdev_put(i->i_bdev, BDEV_FILE); }

extern "C" int blkdev_ioctl(inode* i, file* f, unsigned int command, unsigned long argument) {
    bdev* b = i->i_bdev;
    if (!b || !b->bd_ops || !b->bd_ops->ioctl) return -EINVAL;
    return b->bd_ops->ioctl(i, f, command, argument);
}

extern "C" int check_disk_change(dev_t dev) {
    const block_device_operations* ops = get_blkdev_ops(major_of(dev));
    if (!ops || !ops->check_media_change || !ops->check_media_change(dev)) return 0;
    // Cached data of the old medium is invalidated before the driver looks at the new one.
    if (invalidate_device(dev, 0)) printk("VFS: busy inodes on changed media.\n");
    if (ops->revalidate) ops->revalidate(dev);
    return 1;
}

extern "C" int set_blocksize(dev_t dev, int size) {
    // The mask test leaves only powers of two: 1536 & 1535 is 1024, so 1536 is refused.
    if (size < 512 || size > 4096 || (size & (size - 1)) || size < blk_hardsect_size(dev))
        return -EINVAL;
    int* table = blk_table_row(blksize_size, dev);
    if (!table) return size == 1024 ? 0 : -EINVAL;
    int& entry = table[minor_of(dev)];
    if (entry == size) return 0;
    // An unset entry already means 1024, so nothing cached has another size and no flush is
    // needed.
    if (entry == 0 && size == 1024) {
        entry = size;
        return 0;
    }
    bdev* b = bdget(dev);
    if (!b) return -ENOMEM;
    // Dirty pages and buffers of the old size reach the disk before that cache goes.
    blkdev_fsync_inode(b);
    entry = size;
    b->bd_inode->i_blkbits = u32(log2_of(u32(size)));
    // Buffers of the old size go; pages that are still dirty stay, for they may be the only
    // copy of the data (a RAM disk's pages are its storage).
    bdev_drop_dirty_page_buffers(b);
    invalidate_bdev(b, 1);
    bdput(b);
    return 0;
}

// Returns the size on success but 0 on failure, not a negative error.
extern "C" int sb_set_blocksize(super_block* sb, int size) {
    if (set_blocksize(sb->sb_dev, size) < 0) return 0;
    sb->sb_blocksize = u32(size);
    sb->sb_blocksize_bits = u8(log2_of(u32(size)));
    return size;
}

// Asking for 1024 on a device with 2048-byte sectors sets 2048.
extern "C" int sb_min_blocksize(super_block* sb, int size) {
    int minimum = blk_hardsect_size(sb->sb_dev);
    return sb_set_blocksize(sb, size < minimum ? minimum : size);
}

EXPORT_SYMBOL(blkdev_get);
EXPORT_SYMBOL(blkdev_put);
EXPORT_SYMBOL(check_disk_change);
EXPORT_SYMBOL(set_blocksize);
EXPORT_SYMBOL(sb_set_blocksize);
EXPORT_SYMBOL(sb_min_blocksize);
