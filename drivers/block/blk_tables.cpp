// The per-major block tables, the read-only marks, and the block layer's boot set-up.
#include <tavek/blkdev.h>
#include <tavek/ide.h>
#include <tavek/amiflop.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/init.h>
#include <tavek/export.h>

// Holds the tables through which drivers describe their devices to the block layer, indexed by
// major and, where a row is a pointer, then by minor. A null row means the driver gave no values,
// and readers supply a default. The read-only marks are stored in place, and are reached through
// is_read_only and set_device_ro. block_boot_init must run before requests are allocated, since it
// creates their cache.
blk_dev_struct blk_dev[MAX_BLKDEV];
int read_ahead[MAX_BLKDEV];
int* blk_size[MAX_BLKDEV];
int* blksize_size[MAX_BLKDEV];
int* hardsect_size[MAX_BLKDEV];
int* max_readahead[MAX_BLKDEV];
int* max_sectors[MAX_BLKDEV];
// One bit per minor, 32 to a word: minor 37 is bit 5 of word 1, and eight words cover 256 minors.
u32 readonly_bits[MAX_BLKDEV][8];

extern "C" int is_read_only(dev_t dev) {
    int major = major_of(dev), minor = minor_of(dev);
    // A major outside the table reads as writable, and set_device_ro ignores it.
    if (major >= MAX_BLKDEV) return 0;
    return (readonly_bits[major][minor >> 5] >> (minor & 31)) & 1;
}

extern "C" void set_device_ro(dev_t dev, int flag) {
    int major = major_of(dev), minor = minor_of(dev);
    if (major >= MAX_BLKDEV) return;
    if (flag) readonly_bits[major][minor >> 5] |= 1u << (minor & 31);
    else readonly_bits[major][minor >> 5] &= ~(1u << (minor & 31));
}

extern "C" int blk_hardsect_size(dev_t dev) {
    int* table = blk_table_row(hardsect_size, dev);
    int size = table ? table[minor_of(dev)] : 0;
    return size ? size : 512;
}

extern "C" int __init block_boot_init() {
    request_cache = kmem_cache_create("blkdev_requests", sizeof(blkdev_request), 0,
                                      slab_hwcache_align, nullptr, nullptr);
    if (!request_cache) panic("Can't create request pool slab cache\n");
    for (blk_dev_struct& entry : blk_dev) entry.queue = nullptr;
    memset(readonly_bits, 0, sizeof readonly_bits);
    memset(max_readahead, 0, sizeof max_readahead);
    memset(max_sectors, 0, sizeof max_sectors);
    // All of memory is low memory here.
    blk_max_low_pfn = max_mapnr - 1;
    blk_max_pfn = max_mapnr - 1;
    // Drivers start after the clearing, which would wipe whatever they had entered.
    ide_boot_init();
    amiflop_init();
    return 0;
}

EXPORT_SYMBOL(blk_dev);
EXPORT_SYMBOL(read_ahead);
EXPORT_SYMBOL(blk_size);
EXPORT_SYMBOL(blksize_size);
EXPORT_SYMBOL(hardsect_size);
EXPORT_SYMBOL(max_readahead);
EXPORT_SYMBOL(max_sectors);
EXPORT_SYMBOL(is_read_only);
EXPORT_SYMBOL(set_device_ro);
