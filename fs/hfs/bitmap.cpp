// The volume bitmap: one bit per allocation block, most significant bit first, in the 512-byte
// sectors the volume record keeps.
#include "hfs.h"
#include <tavek/kernel.h>

namespace {

bool bit_of(hfs_mdb* mdb, u32 n) {
    const u8* s = reinterpret_cast<u8*>(mdb->bitmap[n >> 12]->b_data);
    return s[(n & 4095) >> 3] & (0x80 >> (n & 7));
}

void lock_bitmap(hfs_mdb* mdb) {
    while (mdb->bitmap_lock) sleep_on(&mdb->bitmap_wait);
    mdb->bitmap_lock = 1;
}

void unlock_bitmap(hfs_mdb* mdb) {
    mdb->bitmap_lock = 0;
    wake_up(&mdb->bitmap_wait);
}

int change_bits(hfs_mdb* mdb, u16 start, u16 count, bool set) {
    if (!mdb) return -3;
    if (!count) return 0;
    if (u32(start) + count > mdb->fs_ablocks) return -2;
    lock_bitmap(mdb);
    int result = 0;
    u32 n = start;
    for (u32 end = u32(start) + count; n < end; n++) {
        u8* s = reinterpret_cast<u8*>(mdb->bitmap[n >> 12]->b_data);
        u8 mask = u8(0x80 >> (n & 7));
        if (bool(s[(n & 4095) >> 3] & mask) == set) {
            result = -1;
            mark_buffer_dirty(mdb->bitmap[n >> 12]);
            break;
        }
        s[(n & 4095) >> 3] ^= mask;
        if ((n & 4095) == 4095 || n + 1 == end) mark_buffer_dirty(mdb->bitmap[n >> 12]);
    }
    u32 changed = n - start;
    mdb->free_ablocks = u16(set ? mdb->free_ablocks - changed : mdb->free_ablocks + changed);
    mdb->sys_mdb->sb_dirt = 1;
    unlock_bitmap(mdb);
    return result;
}

}  // namespace

// Clear bits from block on, counting no further than limit.
u16 hfs_vbm_count_free_upto(hfs_mdb* mdb, u16 block, u16 limit) {
    u32 n = block, end = u32(block) + limit;
    while (n < mdb->fs_ablocks && n < end && !bit_of(mdb, n)) n++;
    return u16(n - block);
}

extern "C" u16 hfs_vbm_count_free(hfs_mdb* mdb, u16 block) { return hfs_vbm_count_free_upto(mdb, block, 0xffff); }

extern "C" u16 hfs_vbm_search_free(hfs_mdb* mdb, u16* num_bits) {
    if (!*num_bits) return 0;
    if (!mdb || mdb->magic != 0x4803) {
        printk("<4>hfs_vbm_search_free: not a valid MDB\n");
        *num_bits = 0;
        return 0;
    }
    u32 best_start = 0, best_len = 0;
    for (u32 n = 0; n < mdb->fs_ablocks;) {
        if (bit_of(mdb, n)) {
            n++;
            continue;
        }
        u32 start = n;
        while (n < mdb->fs_ablocks && !bit_of(mdb, n)) {
            n++;
            if (n - start >= *num_bits) {
                // Long enough: count on to the end of this sector or the first set bit.
                while (n < mdb->fs_ablocks && (n & 4095) && !bit_of(mdb, n)) n++;
                *num_bits = u16(n - start);
                return u16(start);
            }
        }
        if (n - start > best_len) {
            best_len = n - start;
            best_start = start;
        }
    }
    *num_bits = u16(best_len);
    return u16(best_start);
}

extern "C" int hfs_set_vbm_bits(hfs_mdb* mdb, u16 start, u16 count) { return change_bits(mdb, start, count, true); }
extern "C" int hfs_clear_vbm_bits(hfs_mdb* mdb, u16 start, u16 count) { return change_bits(mdb, start, count, false); }
