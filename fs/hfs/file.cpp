// Forks as files: reading and writing through the buffer cache one 512-byte block at a time,
// the get_block routine of the page cache, and truncation.
#include "hfs.h"
#include <tavek/file_table.h>
#include <tavek/blkdev.h>
#include <tavek/read_write.h>
#include <tavek/writeback.h>
#include <tavek/pagemap.h>
#include <tavek/page_io.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Moves bytes between user memory and a fork through 512-byte buffers, and maps fork blocks for
// the page cache. The inode-level read and write clamp position and count, then hfs_do_read and
// hfs_do_write go block by block through fork_block, which asks hfs_extent_map where a block lies.
// Page operations use hfs_get_block instead. Sizes are kept twice: a write raises fork->lsize
// first and i_size after it, while truncation starts from i_size and pushes it down into the fork.
hfs_fork* fork_of(inode* i) { return HFS_I(i)->fork; }

// The buffer of fork block n, allocating it when asked; the mapping is checked again after
// getblk, which may sleep while another task moves the fork.
buffer_head* fork_block(inode* i, hfs_fork* fork, u32 n, bool alloc) {
    super_block* sb = i->i_sb;
    if (alloc) {
        u32 block = hfs_extent_map(fork, int(n), 1);
        if (!block) return nullptr;
        // Marked even when the block was already there, since the return value of hfs_extent_map
        // does not tell a fresh allocation from an old one.
        hfs_cat_mark_dirty(fork->entry);
        return getblk(sb->sb_dev, block, HFS_SECTOR_SIZE);
    }
    for (;;) {
        u32 block = hfs_extent_map(fork, int(n), 0);
        if (!block) return nullptr;
        buffer_head* bh = getblk(sb->sb_dev, block, HFS_SECTOR_SIZE);
        if (!bh || hfs_extent_map(fork, int(n), 0) == block) return bh;
        // The fork moved during the sleep, so this buffer belongs to its old place; it is released
        // and the lookup starts again.
        brelse(bh);
    }
}

}  // namespace

extern "C" long hfs_do_read(inode* i, hfs_fork* fork, u32 pos, char* buf, u32 count, int) {
    long done = 0;
    while (count) {
        u32 n = pos / HFS_SECTOR_SIZE, at = pos % HFS_SECTOR_SIZE;
        // With pos 1000 and count 100, n is 1, at is 488 and chunk is 24; the next round starts at
        // block 2, offset 0, with 76 bytes left.
        u32 chunk = HFS_SECTOR_SIZE - at < count ? HFS_SECTOR_SIZE - at : count;
        buffer_head* bh = fork_block(i, fork, n, false);
        if (!bh) break;
        if (!buffer_uptodate(bh)) {
            buffer_head* one[1] = {bh};
            ll_rw_block(0, 1, one);
            wait_on_buffer(bh);
        }
        if (!buffer_uptodate(bh)) {
            brelse(bh);
            break;
        }
        unsigned long left = user_write_block(buf, bh->b_data + at, chunk);
        brelse(bh);
        // Bytes copied from this chunk before the fault are not counted; the result covers the
        // whole chunks finished earlier.
        if (left) return done ? done : -EFAULT;
        done += chunk;
        buf += chunk;
        pos += chunk;
        count -= chunk;
    }
    // Nothing was read: a request for zero bytes gives 0, while an unmapped or unreadable first
    // block gives -EIO.
    return done ? done : (count ? -EIO : 0);
}

extern "C" long hfs_do_write(inode* i, hfs_fork* fork, u32 pos, const char* buf, u32 count) {
    long done = 0;
    long error = 0;
    while (count) {
        u32 n = pos / HFS_SECTOR_SIZE, at = pos % HFS_SECTOR_SIZE;
        u32 chunk = HFS_SECTOR_SIZE - at < count ? HFS_SECTOR_SIZE - at : count;
        buffer_head* bh = fork_block(i, fork, n, true);
        if (!bh) {
            error = -ENOSPC;
            break;
        }
        // A chunk shorter than the block keeps some old bytes, so they must be read in first; a
        // full 512-byte chunk replaces them all and skips the read.
        if (chunk != HFS_SECTOR_SIZE && !buffer_uptodate(bh)) {
            buffer_head* one[1] = {bh};
            ll_rw_block(0, 1, one);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) {
                brelse(bh);
                error = -EIO;
                break;
            }
        }
        unsigned long left = user_read_block(bh->b_data + at, buf, chunk);
        if (left) {
            brelse(bh);
            error = -EFAULT;
            break;
        }
        mark_buffer_uptodate(bh, 1);
        mark_buffer_dirty(bh);
        brelse(bh);
        done += chunk;
        buf += chunk;
        pos += chunk;
        count -= chunk;
    }
    // An error after some progress is dropped in favour of the short count.
    if (done) {
        i->i_mtime = i->i_ctime = xtime.tv_sec;
        if (pos > fork->lsize) fork->lsize = pos;
        fork->entry->modify_date = hfs_time();
        hfs_cat_mark_dirty(fork->entry);
        return done;
    }
    return error;
}

extern "C" int hfs_get_block(inode* i, long block, buffer_head* bh, int create) {
    u32 mapped = hfs_extent_map(fork_of(i), int(block), create);
    if (!mapped) {
        // Without create an unmapped block is no error: bh is left without BH_MAPPED, which stands
        // for a hole.
        if (create) return -ENOSPC;
        return 0;
    }
    if (create) hfs_cat_mark_dirty(fork_of(i)->entry);
    bh->b_dev = i->i_dev;
    bh->b_block = mapped;
    buffer_set(bh, BH_MAPPED);
    if (create) buffer_set(bh, BH_NEW);
    return 0;
}

namespace {

ssize_t hfs_file_read(file* f, char* buf, size_t count, loff_t* ppos) {
    inode* i = f->f_dentry->d_inode;
    if (!S_ISREG(i->i_mode)) {
        printk("<4>hfs_file_read: mode = %07o\n", unsigned(i->i_mode));
        return -EINVAL;
    }
    loff_t pos = *ppos;
    if (pos >= 0x7fffffff || pos < 0 || pos >= i->i_size) return 0;
    // Ends the read at i_size, because hfs_do_read itself looks only at which blocks are mapped.
    if (u64(count) > u64(i->i_size - pos)) count = size_t(i->i_size - pos);
    long r = hfs_do_read(i, fork_of(i), u32(pos), buf, u32(count), 0);
    if (r > 0) {
        *ppos += r;
        update_atime(i);
    }
    return r;
}

ssize_t hfs_file_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    inode* i = f->f_dentry->d_inode;
    if (!S_ISREG(i->i_mode)) {
        printk("<4>hfs_file_write: mode = %07o\n", unsigned(i->i_mode));
        return -EINVAL;
    }
    loff_t pos = (f->f_flags & O_APPEND) ? i->i_size : *ppos;
    if (pos >= 0x7fffffff || pos < 0) return 0;
    // From position 0x7ffffffe just one byte is still accepted, so pos cannot pass 0x7fffffff.
    if (u64(count) > u64(0x7fffffff - pos)) count = size_t(0x7fffffff - pos);
    long r = hfs_do_write(i, fork_of(i), u32(pos), buf, u32(count));
    if (r > 0) {
        pos += r;
        *ppos = pos;
        if (pos > i->i_size) i->i_size = pos;
        i->i_blocks = fork_of(i)->psize;
        mark_inode_dirty(i);
    }
    return r;
}

void hfs_file_truncate(inode* i) {
    hfs_fork* fork = fork_of(i);
    // hfs_extent_adj takes only the fork, so the new length has to be in lsize before the call;
    // i_size then gets the clamped value back.
    fork->lsize = u32(i->i_size > 0x7fffffff ? 0x7fffffff : i->i_size);
    hfs_extent_adj(fork);
    hfs_cat_mark_dirty(fork->entry);
    i->i_size = fork->lsize;
    i->i_blocks = fork->psize;
    // psize counts 512-byte blocks, so 8 of them put this mark at 4096; cont_prepare_write uses it
    // as the end of the initialised bytes.
    HFS_I(i)->mmu_private = fork->psize * HFS_SECTOR_SIZE;
    mark_inode_dirty(i);
}

int hfs_writepage(page* p) { return block_write_full_page(p, hfs_get_block); }
int hfs_readpage(file*, page* p) { return block_read_full_page(p, hfs_get_block); }
int hfs_prepare_write(file*, page* p, unsigned from, unsigned to) {
    return cont_prepare_write(p, from, to, hfs_get_block, &HFS_I(p->mapping->host)->mmu_private);
}
int hfs_bmap(address_space* mapping, long block) { return generic_block_bmap(mapping, block, hfs_get_block); }

}  // namespace

extern "C" constinit const file_operations hfs_file_operations = {
    .llseek = generic_file_llseek,
    .read = hfs_file_read,
    .write = hfs_file_write,
    .mmap = generic_file_mmap,
    .fsync = file_fsync,
};

extern "C" constinit const inode_operations hfs_file_inode_operations = {
    .truncate = hfs_file_truncate,
    .setattr = hfs_notify_change,
};

extern "C" constinit const address_space_operations hfs_aops = {
    .writepage = hfs_writepage,
    .readpage = hfs_readpage,
    .sync_page = block_sync_page,
    .prepare_write = hfs_prepare_write,
    .commit_write = generic_commit_write,
    .bmap = hfs_bmap,
};
