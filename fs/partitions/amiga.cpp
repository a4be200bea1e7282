// Amiga rigid disk blocks: the RDSK block in one of the first 16 sectors and its list of
// PART blocks, each giving its partition in cylinders of the drive's environment.
#include <tavek/block_dev.h>
#include <tavek/kernel.h>
#include "check.h"

namespace partitions {

namespace {

constexpr u32 id_rdsk = 0x5244534b, id_part = 0x50415254;
constexpr int rdb_search = 16, max_part_blocks = 16;

// Sum of the block's first `words` (its word 1, low 7 bits) 32-bit words, leaving out the
// word at byte `skip` (none when beyond the block).
u32 block_sum(const u8* s, unsigned skip = 512) {
    unsigned words = get_be32(s + 4) & 0x7f;
    u32 sum = 0;
    for (unsigned i = 0; i < words; ++i)
        if (4 * i != skip) sum += get_be32(s + 4 * i);
    return sum;
}

}  // namespace

int amiga_partition(gendisk* hd, bdev* b, u32 first_sector, int first_part_minor) {
    dev_t dev = dev_t(b->bd_dev);
    page* held = nullptr;
    const u8* s = nullptr;
    int blk = 0;
    for (;; ++blk) {
        if (blk == rdb_search) return 0;
        s = read_disk_sector(b, first_sector + u32(blk), &held);
        if (!s) {
            if (warn_no_part) printk("Dev %s: unable to read RDB block %d\n", bdevname(dev), blk);
            return 0;
        }
        if (get_be32(s) != id_rdsk) {
            put_sector(held);
            continue;
        }
        if (!block_sum(s)) break;
        if (!block_sum(s, 0xdc)) {
            printk("Warning: Trashed word at 0xd0 in block %d ignored in checksum calculation\n", blk);
            break;
        }
        printk("Dev %s: RDB in block %d has bad checksum\n", bdevname(dev), blk);
        put_sector(held);
    }
    printk(" RDSK");
    s32 next_block = s32(get_be32(s + 28));
    put_sector(held);
    int minor = first_part_minor, found = 0;
    for (int n = 0; n < max_part_blocks && next_block > 0 && minor_inside(hd, minor, first_part_minor); ++n) {
        u32 at = u32(next_block);
        s = read_disk_sector(b, first_sector + at, &held);
        if (!s) {
            if (warn_no_part) printk("Dev %s: unable to read partition block %d\n", bdevname(dev), int(at));
            break;
        }
        // A block that is no partition block carries no trustworthy link either.
        if (get_be32(s) != id_part || block_sum(s)) {
            put_sector(held);
            break;
        }
        next_block = s32(get_be32(s + 16));
        u64 surfaces = get_be32(s + 4 * 35), per_track = get_be32(s + 4 * 37);
        u64 low = get_be32(s + 4 * 41), high = get_be32(s + 4 * 42);
        put_sector(held);
        // Products of the block's words can pass 64 bits and wrap to a small start.
        u64 cylinder, start, length = 0;
        if (__builtin_mul_overflow(surfaces, per_track, &cylinder) ||
            __builtin_mul_overflow(low, cylinder, &start) ||
            (high + 1 > low && __builtin_mul_overflow(high + 1 - low, cylinder, &length)))
            continue;
        if (!length || start > 0xffffffffull) continue;
        if (length > 0xffffffffull) length = 0xffffffffull;
        add_partition_entry(hd, minor++, first_sector + u32(start), u32(length));
        found = 1;
    }
    printk("\n");
    return found;
}

}  // namespace partitions
