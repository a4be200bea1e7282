// The edges of a file's blocks: growing a file to a size through its last page, and zeroing
// the tail of the block that holds a new end of file.
#include "buffer_internal.h"
#include <tavek/blkdev.h>
#include <tavek/page_io.h>
#include <tavek/pagemap.h>
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/signal.h>
#include <tavek/sched.h>
#include <tavek/writeback.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <asm/cache.h>
#include <tavek/export.h>

extern "C" int generic_cont_expand(inode* i, loff_t size) {
    unsigned long limit = current->limits[RLIMIT_FSIZE].rlim_cur;
    if (limit != RLIM_INFINITY && u64(size) > limit) {
        send_sig(SIGXFSZ, current, 0);
        return -EFBIG;
    }
    if (u64(size) > i->i_sb->sb_maxbytes) return -EFBIG;
    unsigned offset = unsigned(size & (PAGE_SIZE - 1));
    // Never an empty range at a block start.
    if (!(offset & ((1u << i->i_blkbits) - 1))) ++offset;
    address_space* mapping = i->i_mapping;
    page* p = grab_cache_page(mapping, u32(u64(size) >> PAGE_SHIFT));
    if (!p) return -ENOMEM;
    int error = mapping->a_ops->prepare_write(nullptr, p, offset, offset);
    if (!error) error = mapping->a_ops->commit_write(nullptr, p, offset, offset);
    unlock_page(p);
    __free_page(p);
    return error > 0 ? 0 : error;
}

extern "C" int block_truncate_page(address_space* mapping, loff_t from, get_block_fn get_block) {
    inode* i = mapping->host;
    u32 block_size = 1u << i->i_blkbits;
    unsigned length = unsigned(from & (block_size - 1));
    if (!length) return 0;
    length = block_size - length;
    unsigned offset = unsigned(from & (PAGE_SIZE - 1));
    u32 index = u32(u64(from) >> PAGE_SHIFT);
    page* p = grab_cache_page(mapping, index);
    if (!p) return -ENOMEM;
    if (!p->buffers) create_empty_buffers(p, i->i_dev, block_size);
    long block = long(index << (PAGE_SHIFT - i->i_blkbits));
    buffer_head* bh = p->buffers;
    for (unsigned pos = block_size; pos <= offset; pos += block_size) {
        bh = bh->b_page_next;
        ++block;
    }
    int error = 0;
    bool done = false;
    if (!buffer_mapped(bh)) {
        // A hole that is already zero needs nothing; a hole still unmapped afterwards neither.
        if (buffer_uptodate(bh)) done = true;
        else if (get_block(i, block, bh, 0) || !buffer_mapped(bh)) done = true;
    }
    if (!done) {
        if (page_test(p, pg_uptodate)) buffer_set(bh, BH_UPTODATE);
        if (!buffer_uptodate(bh)) {
            // A failed write's data is thrown away here too: the inode keeps the loss.
            buffer_inode_unqueue(bh);
            ll_rw_block(READ, 1, &bh);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) error = -EIO;
        }
        if (!error) {
            memset(static_cast<char*>(page_address(p)) + offset, 0, length);
            flush_dcache_page(p);
            if (!buffer_test_set(bh, BH_DIRTY)) {
                set_buffer_flushtime(bh);
                refile_buffer(bh);
                buffer_insert_inode_data_queue(bh, i);
                balance_dirty_buffers();
            }
        }
    }
    unlock_page(p);
    __free_page(p);
    return error;
}

EXPORT_SYMBOL(generic_cont_expand);
EXPORT_SYMBOL(block_truncate_page);
