// Finding and making buffers: the lookup that grows the cache on a miss by laying buffers
// over a page of the device's own page cache, the synchronous read, and reference drops.
#include "buffer_internal.h"
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/inode.h>
#include <tavek/pagemap.h>
#include <tavek/kernel.h>
#include <tavek/kdev_t.h>
#include <tavek/mm.h>
#include <tavek/export.h>

u32 buffer_mem_pages;

namespace {

constexpr u32 GROW_MASK = 0xf0;

// Every buffer of the page not yet mapped gets the device and its block; every unhashed one
// is hashed and listed. The page may be one that writes through the device file made: its
// buffers are listed while dirty or locked, and stay on the list they are on.
void hash_device_page_buffers(page* p, dev_t dev, u32 first_block) {
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    u32 block = first_block;
    do {
        if (!buffer_mapped(bh)) {
            bh->b_end_io = nullptr;
            bh->b_list = LRU_CLEAN;
            bh->b_dev = dev;
            bh->b_block = block;
            bh->b_state = BH_MAPPED | (page_test(p, pg_uptodate) ? BH_UPTODATE : 0);
        }
        if (!bh->b_hash_pprev) {
            buffer_hash_insert(bh);
            if (!bh->b_lru_next) buffer_lru_insert(bh, LRU_CLEAN);
        }
        ++block;
        bh = bh->b_page_next;
    } while (bh != head);
}

// 1 when the page now carries hashed buffers of this size, 0 when it could not.
int grow_device_page(bdev* b, dev_t dev, u32 index, u32 first_block, u32 size) {
    page* p = find_or_create_page(b->bd_inode->i_mapping, index, GROW_MASK);
    if (!p) return 0;
    bool fresh = false;
    if (p->buffers && p->buffers->b_size != size && !try_to_free_buffers(p, GROW_MASK)) {
        unlock_page(p);
        __free_page(p);
        return 0;
    }
    if (!p->buffers) {
        buffer_head* head = alloc_page_buffers(p, size, 0);
        if (!head) {
            unlock_page(p);
            __free_page(p);
            return 0;
        }
        buffer_head* tail = head;
        while (tail->b_page_next) tail = tail->b_page_next;
        tail->b_page_next = head;
        p->buffers = head;
        __atomic_add_fetch(&p->use_count, 1, __ATOMIC_SEQ_CST);
        fresh = true;
    }
    hash_device_page_buffers(p, dev, first_block);
    unlock_page(p);
    __free_page(p);
    if (fresh) ++buffer_mem_pages;
    return 1;
}

int grow_device_buffers(dev_t dev, u32 block, u32 size) {
    if (size % u32(blk_hardsect_size(dev)) || size < 512 || size > PAGE_SIZE) BUG();
    int shift = 0;
    while ((size << shift) < PAGE_SIZE) ++shift;
    u32 index = block >> shift;
    bdev* b = bdget(dev);
    if (!b) {
        printk("No block device for %s\n", kdevname(dev));
        BUG();
    }
    int grown = grow_device_page(b, dev, index, index << shift, size);
    // The page holds the record's inode; the reference bdget took is not needed beyond this.
    __atomic_sub_fetch(&b->bd_count, 1, __ATOMIC_SEQ_CST);
    return grown;
}

}  // namespace

extern "C" buffer_head* getblk(dev_t dev, u32 block, u32 size) {
    for (;;) {
        if (buffer_head* bh = get_hash_table(dev, block, size)) {
            note_page_access(bh->b_page);
            return bh;
        }
        if (!grow_device_buffers(dev, block, size)) buffer_free_more_memory();
    }
}

extern "C" buffer_head* bread(dev_t dev, u32 block, u32 size) {
    buffer_head* bh = getblk(dev, block, size);
    if (buffer_uptodate(bh)) return bh;
    ll_rw_block(READ, 1, &bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh)) return bh;
    __brelse(bh);
    return nullptr;
}

extern "C" void __brelse(buffer_head* bh) {
    if (__atomic_load_n(&bh->b_count, __ATOMIC_SEQ_CST) > 0) {
        put_bh(bh);
        return;
    }
    printk("<3>VFS: brelse: Trying to free free buffer\n");
}

extern "C" void __bforget(buffer_head* bh) {
    if (buffer_test_clear(bh, BH_DIRTY)) refile_buffer(bh);
    __brelse(bh);
}

EXPORT_SYMBOL(getblk);
EXPORT_SYMBOL(bread);
EXPORT_SYMBOL(__brelse);
EXPORT_SYMBOL(__bforget);
