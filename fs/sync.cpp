// Syncing on demand: a device's buffers, inodes and super blocks, one super block, one file,
// and the sync, fsync and fdatasync calls.
#include "fs/buffer/buffer_internal.h"
#include <tavek/blkdev.h>
#include <tavek/writeback.h>
#include <tavek/fs.h>
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/pagemap.h>
#include <tavek/interrupt.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/semaphore.h>

namespace {

// Waits for every locked buffer of one list, refiling the unlocked ones met when asked;
// -EIO when one of those waited for ended not up to date (its write failed).
int wait_all_locked(u16 list, dev_t dev, bool refile) {
    int error = 0;
restart:
    buffer_head* bh = buffer_lru[list];
    // Bounds the walk by the count at its start, so it ends even if b_lru_next never reaches null.
    int left = buffer_lru_count[list];
    while (bh && left-- > 0) {
        buffer_head* next = bh->b_lru_next;
        // Device 0 matches the buffers of all devices, which sys_sync relies on.
        if (!dev || bh->b_dev == dev) {
            if (buffer_locked(bh)) {
                // The wait can sleep, so a reference keeps the buffer in existence until its
                // up-to-date bit has been read.
                get_bh(bh);
                wait_on_buffer(bh);
                if (!buffer_uptodate(bh)) error = -EIO;
                put_bh(bh);
                // While this slept the list may have changed and next may be stale, so the scan
                // begins again at the head; error is set before the label and survives.
                goto restart;
            }
            if (refile && bh->b_list != LRU_CLEAN) {
                // Refiling can move the buffer to another list, where its old neighbour is no use
                // for going on.
                refile_buffer(bh);
                goto restart;
            }
        }
        if (next == bh) break;
        bh = next;
    }
    return error;
}

void write_all_dirty(dev_t dev) {
    while (write_dirty_batch(dev)) {}
}

}  // namespace

// Without wait, writes are started and 0 is returned. With it, the second write pass picks up
// buffers dirtied while the first wait slept. Both waits run even after an error, and the first
// error is the one returned.
extern "C" int sync_device_buffers(dev_t dev, int wait) {
    write_all_dirty(dev);
    if (!wait) return 0;
    int error = wait_all_locked(LRU_DIRTY, dev, false);
    write_all_dirty(dev);
    int later = wait_all_locked(LRU_LOCKED, dev, true);
    return error ? error : later;
}

extern "C" int fsync_dev(dev_t dev) {
    sync_device_buffers(dev, 0);
    sync_inodes(dev);
    // Writing inodes and super blocks dirties further buffers, so both come before the final pass,
    // which writes and waits for them.
    sync_super_blocks(dev, 1);
    return sync_device_buffers(dev, 1);
}

extern "C" int sync_dev(dev_t dev) { return fsync_dev(dev); }

extern "C" int fsync_no_super(dev_t dev) {
    sync_device_buffers(dev, 0);
    return sync_device_buffers(dev, 1);
}

extern "C" int fsync_super_block(super_block* sb) {
    sync_device_buffers(sb->sb_dev, 0);
    sync_inodes_sb(sb);
    {
        semaphore_guard held(&sb->sb_lock);
        if (sb->sb_dirt && sb->sb_op && sb->sb_op->write_super) sb->sb_op->write_super(sb);
    }
    // Runs after sb_lock is dropped but before the closing sync, so that buffers it dirties are
    // still waited for.
    if (sb->sb_op && sb->sb_op->sync_fs) sb->sb_op->sync_fs(sb);
    return sync_device_buffers(sb->sb_dev, 1);
}

extern "C" int file_fsync(file*, dentry* d, int) {
    inode* i = d->d_inode;
    write_inode_now(i, 0);
    super_block* sb = i->i_sb;
    {
        semaphore_guard held(&sb->sb_lock);
        if (sb->sb_op && sb->sb_op->write_super) sb->sb_op->write_super(sb);
    }
    // Covers the whole device, not just the buffers of this file.
    return sync_device_buffers(i->i_dev, 1);
}

extern "C" int block_sync_page(page*) {
    run_task_queue(&tq_disk);
    return 0;
}

extern "C" long sys_sync() {
    fsync_dev(0);
    return 0;
}

namespace {

long do_fsync(unsigned int fd, int datasync) {
    file_ref ref(fd);
    file* f = ref.f;
    if (!f) return -EBADF;
    long result = -EINVAL;
    if (f->f_ops && f->f_ops->fsync) {
        dentry* d = f->f_dentry;
        inode* i = d->d_inode;
        semaphore_guard held(&i->i_content_sem);
        // Data writes are started, the file's own fsync runs, and then the data is waited for. All
        // four steps run whatever the earlier ones returned; the first nonzero result in this
        // order is reported.
        int error = filemap_fdatasync(i->i_mapping);
        int e2 = f->f_ops->fsync(f, d, datasync);
        int e3 = filemap_fdatawait(i->i_mapping);
        int e4 = inode_take_write_error(i);
        result = error ? error : e2 ? e2 : e3 ? e3 : e4;
    }
    return result;
}

}  // namespace

extern "C" long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
extern "C" long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

EXPORT_SYMBOL(fsync_dev);
EXPORT_SYMBOL(sync_dev);
EXPORT_SYMBOL(fsync_no_super);
EXPORT_SYMBOL(file_fsync);
EXPORT_SYMBOL(block_sync_page);
