// RAM disks: each disk's blocks live in the page cache of its own block-device inode, dirty
// for ever, so serving a buffer is a copy and nothing ever goes to a disk.
#include <tavek/ramdisk.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/genhd.h>
#include <tavek/inode.h>
#include <tavek/pagemap.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/boot_options.h>
#include <tavek/mm.h>
#include <tavek/export.h>
#include <asm/cache.h>
#include "ramdisk_internal.h"

int ramdisk_size = 4096;
int ramdisk_blocksize = 1024;

int ramdisk_hardsec[256];
int ramdisk_blocksizes[256];
int ramdisk_kbytes[256];

namespace {

bdev* ramdisk_bdev[RAMDISK_COUNT];

u64 ramdisk_length() { return u64(u32(ramdisk_size)) << 10; }

void ramdisk_fill(page* p) {
    if (page_test(p, pg_uptodate)) return;
    if (buffer_head* head = p->buffers) {
        buffer_head* bh = head;
        do {
            if (!buffer_uptodate(bh)) {
                memset(bh->b_data, 0, bh->b_size);
                buffer_set(bh, BH_UPTODATE);
            }
            bh = bh->b_page_next;
        } while (bh != head);
    } else {
        memset(page_address(p), 0, PAGE_SIZE);
    }
    flush_dcache_page(p);
    page_set(p, pg_uptodate);
}

int ramdisk_page_read(file*, page* p) {
    ramdisk_fill(p);
    unlock_page(p);
    return 0;
}

int ramdisk_page_prepare(file*, page* p, unsigned, unsigned) {
    ramdisk_fill(p);
    set_page_dirty(p);
    return 0;
}

int ramdisk_page_commit(file*, page*, unsigned, unsigned) { return 0; }

const address_space_operations ramdisk_page_ops = {
    .writepage = fail_writepage,
    .readpage = ramdisk_page_read,
    .sync_page = nullptr,
    .prepare_write = ramdisk_page_prepare,
    .commit_write = ramdisk_page_commit,
};

}  // namespace

// The disk's record is taken once and held while the system runs, so that its pages, which
// are the disk, are never dropped.
extern "C" bdev* ramdisk_hold_device(int minor) {
    if (ramdisk_bdev[minor]) return ramdisk_bdev[minor];
    bdev* b = bdget(make_dev(RAMDISK_MAJOR, minor));
    if (!b) return nullptr;
    ++b->bd_open_count;
    b->bd_inode->i_mapping->a_ops = &ramdisk_page_ops;
    ramdisk_bdev[minor] = b;
    return b;
}

extern "C" void ramdisk_release_device(int minor) {
    bdev* b = ramdisk_bdev[minor];
    if (!b) return;
    ramdisk_bdev[minor] = nullptr;
    blkdev_put(b, BDEV_FILE);
    __invalidate_buffers(make_dev(RAMDISK_MAJOR, minor), 1);
}

namespace {

int ramdisk_transfer(int direction, buffer_head* bh, int minor) {
    bdev* b = ramdisk_hold_device(minor);
    if (!b) return -ENOMEM;
    address_space* mapping = b->bd_inode->i_mapping;
    // A buffer of the device's own page is the storage only for the sector it sits at: one
    // that lends its page to another block (a copy on its way to a log) is copied like any.
    if (bh->b_page && bh->b_page->mapping == mapping && bh->b_page->index == bh->b_real_sector >> 3 &&
        u32(bh->b_data - static_cast<char*>(page_address(bh->b_page))) == (bh->b_real_sector & 7) << 9) {
        // The buffer already is the storage. The rest of a page never written holds no
        // data yet: it becomes zeros now, so that the whole page is up to date from here on.
        if (direction == WRITE) buffer_set(bh, BH_UPTODATE);
        ramdisk_fill(bh->b_page);
        if (direction == WRITE) set_page_dirty(bh->b_page);
        return 0;
    }
    u32 index = bh->b_real_sector >> 3;
    u32 offset = (bh->b_real_sector & 7) << 9;
    u32 left = bh->b_size;
    char* data = bh->b_data;
    while (left) {
        u32 count = PAGE_SIZE - offset < left ? PAGE_SIZE - offset : left;
        page* p = find_or_create_page(mapping, index, mapping->gfp_mask);
        if (!p) return -ENOMEM;
        ramdisk_fill(p);
        char* storage = static_cast<char*>(page_address(p)) + offset;
        if (direction == READ) {
            memcpy(data, storage, count);
            if (bh->b_page) flush_dcache_page(bh->b_page);
        } else {
            memcpy(storage, data, count);
            set_page_dirty(p);
        }
        unlock_page(p);
        __free_page(p);
        data += count;
        left -= count;
        offset = 0;
        ++index;
    }
    return 0;
}

int ramdisk_number(char* text) {
    return int(simple_strtol(text, nullptr, 0));
}

}  // namespace

extern "C" int ramdisk_make_request(request_queue*, int direction, buffer_head* bh) {
    int minor = minor_of(bh->b_real_dev);
    bool ok = minor < RAMDISK_COUNT &&
              u64(bh->b_real_sector) * 512 + bh->b_size <= ramdisk_length();
    if (ok) {
        if (direction == READA) direction = READ;
        if (direction != READ && direction != WRITE) {
            printk("<6>RAMDISK: bad command: %d\n", direction);
            ok = false;
        }
    }
    if (ok) ok = ramdisk_transfer(direction, bh, minor) == 0;
    if (ok) {
        bh->b_end_io(bh, 1);
    } else {
        if (buffer_test_clear(bh, BH_DIRTY)) refile_buffer(bh);
        bh->b_end_io(bh, 0);
    }
    return 0;
}

EXPORT_SYMBOL(ramdisk_make_request);

extern "C" int __init ramdisk_option(char* text) {
    ramdisk_size = ramdisk_number(text);
    return 1;
}
BOOT_OPTION(21, "ramdisk=", ramdisk_option);
extern "C" int __init ramdisk_size_option(char* text) {
    ramdisk_size = ramdisk_number(text);
    return 1;
}
BOOT_OPTION(22, "ramdisk_size=", ramdisk_size_option);
extern "C" int __init ramdisk_blocksize_option(char* text) {
    ramdisk_blocksize = ramdisk_number(text);
    return 1;
}
BOOT_OPTION(23, "ramdisk_blocksize=", ramdisk_blocksize_option);
