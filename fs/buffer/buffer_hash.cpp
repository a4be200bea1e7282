// The buffer hash: (device, block, size) to buffer, sized from memory at boot.
#include "buffer_internal.h"
#include <tavek/fs.h>
#include <tavek/iobuf.h>
#include <tavek/block_dev.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/init.h>
#include <tavek/export.h>

buffer_head** buffer_hash;
u32 buffer_hash_mask;
u32 buffer_hash_bits;
kmem_cache* bh_cachep;

namespace {

// A term whose shift would be negative adds nothing.
u32 shifted(u32 value, int shift) { return shift < 0 ? 0 : value << shift; }

void bh_constructor(void* object, kmem_cache*, unsigned long) {
    auto* bh = static_cast<buffer_head*>(object);
    memset(bh, 0, sizeof *bh);
    init_waitqueue_head(&bh->b_wait);
}

}  // namespace

extern "C" u32 buffer_hash_bucket(dev_t dev, u32 block) {
    int s = int(buffer_hash_bits);
    u32 d = dev;
    return (shifted(d, s - 6) ^ shifted(d, s - 9) ^ shifted(block, s - 6) ^ (block >> 13) ^
            shifted(block, s - 12)) &
           buffer_hash_mask;
}

extern "C" void buffer_hash_insert(buffer_head* bh) {
    buffer_head** head = &buffer_hash[buffer_hash_bucket(bh->b_dev, bh->b_block)];
    bh->b_hash_next = *head;
    if (*head) (*head)->b_hash_pprev = &bh->b_hash_next;
    *head = bh;
    bh->b_hash_pprev = head;
}

extern "C" void buffer_hash_remove(buffer_head* bh) {
    if (!bh->b_hash_pprev) return;
    if (bh->b_hash_next) bh->b_hash_next->b_hash_pprev = bh->b_hash_pprev;
    *bh->b_hash_pprev = bh->b_hash_next;
    bh->b_hash_next = nullptr;
    bh->b_hash_pprev = nullptr;
}

extern "C" buffer_head* buffer_hash_find(dev_t dev, u32 block, u32 size) {
    for (buffer_head* bh = buffer_hash[buffer_hash_bucket(dev, block)]; bh; bh = bh->b_hash_next)
        if (bh->b_block == block && bh->b_size == size && bh->b_dev == dev) return bh;
    return nullptr;
}

extern "C" buffer_head* get_hash_table(dev_t dev, u32 block, u32 size) {
    buffer_head* bh = buffer_hash_find(dev, block, size);
    if (bh) get_bh(bh);
    return bh;
}

extern "C" void __init buffer_hash_boot_init(unsigned long mempages) {
    // The caches of buffer heads, kiobufs and device records come first: the VFS caches
    // they build on are ready by now, and every buffer needs them.
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0, slab_hwcache_align,
                                  bh_constructor, nullptr);
    if (!bh_cachep) panic("Cannot create buffer head SLAB cache");
    kiobuf_boot_init();
    bdev_cache_boot_init();

    unsigned long m = (mempages >> 14) * 4;
    int order = 0;
    while ((1ul << order) < m) ++order;
    unsigned long table = 0;
    u32 entries = 0;
    // Smaller tables are tried down to order 1; order 0 only when it was asked for.
    do {
        entries = (4096u << order) / 4;
        buffer_hash_mask = entries - 1;
        buffer_hash_bits = 0;
        while ((1u << buffer_hash_bits) < entries) ++buffer_hash_bits;
        table = __get_free_pages(gfp_atomic, u32(order));
    } while (!table && --order > 0);
    if (!table) panic("Failed to allocate buffer hash table\n");
    printk("Buffer-cache hash table entries: %d (order: %d, %ld bytes)\n", int(entries), order,
           long(4096ul << order));
    buffer_hash = reinterpret_cast<buffer_head**>(table);
    memset(buffer_hash, 0, 4096u << order);
    for (buffer_head*& head : buffer_lru) head = nullptr;
}

EXPORT_SYMBOL(bh_cachep);
EXPORT_SYMBOL(get_hash_table);
