// The volume bitmap: one bit per allocation block, most significant bit first, in the 512-byte
// sectors the volume record keeps.
#include "hfs.h"
#include <tavek/kernel.h>

namespace {

bool bit_of(hfs_mdb* mdb, u32 n) {
    const u8* s = reinterpret_cast<u8*>(mdb->bitmap[n >> 12]->b_data);
    return s[(n & 4095) >> 3] & (0x80 >> (n & 7));
}

// The 32 bits from n on (n a multiple of 32), most significant first.
u32 word_of(hfs_mdb* mdb, u32 n) {
    return hfs_get_hl(reinterpret_cast<u8*>(mdb->bitmap[n >> 12]->b_data) + ((n & 4095) >> 3));
}

// The first set bit from n on, before limit and the volume's end.
u32 clear_upto(hfs_mdb* mdb, u32 n, u32 limit) {
    if (limit > mdb->fs_ablocks) limit = mdb->fs_ablocks;
    while (n < limit) {
        if (!(n & 31) && n + 32 <= limit && !word_of(mdb, n)) n += 32;
        else if (!bit_of(mdb, n)) n++;
        else break;
    }
    return n;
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
    if (!set && changed && start < mdb->vbm_all_set_below) mdb->vbm_all_set_below = start;
    mdb->free_ablocks = u16(set ? mdb->free_ablocks - changed : mdb->free_ablocks + changed);
    mdb->sys_mdb->sb_dirt = 1;
    unlock_bitmap(mdb);
    return result;
}

}  // namespace

// Clear bits from block on, counting no further than limit.
u16 hfs_vbm_count_free_upto(hfs_mdb* mdb, u16 block, u16 limit) {
    return u16(clear_upto(mdb, block, u32(block) + limit) - block);
}

extern "C" u16 hfs_vbm_count_free(hfs_mdb* mdb, u16 block) { return hfs_vbm_count_free_upto(mdb, block, 0xffff); }

extern "C" u16 hfs_vbm_search_free(hfs_mdb* mdb, u16* num_bits) {
    if (!*num_bits) return 0;
    if (!mdb || mdb->magic != 0x4803) {
        printk("<4>hfs_vbm_search_free: not a valid MDB\n");
        *num_bits = 0;
        return 0;
    }
    // Every allocation searches from block 0: blocks known to be in use are skipped at once,
    // and words of set or clear bits stepped over whole, or the search grows with the volume.
    u32 best_start = 0, best_len = 0, total = mdb->fs_ablocks;
    bool first = true;
    for (u32 n = mdb->vbm_all_set_below < total ? mdb->vbm_all_set_below : total; n < total;) {
        if (bit_of(mdb, n)) {
            n++;
            while (n + 32 <= total && !(n & 31) && word_of(mdb, n) == 0xffffffff) n += 32;
            continue;
        }
        if (first) mdb->vbm_all_set_below = n;
        first = false;
        u32 start = n;
        while (n < total && !bit_of(mdb, n)) {
            n++;
            if (n - start >= *num_bits) {
                // Long enough: count on to the end of this sector or the first set bit.
                n = clear_upto(mdb, n, (n + 4095) & ~4095u);
                *num_bits = u16(n - start);
                return u16(start);
            }
            if (n + 32 - start < *num_bits && !(n & 31) && n + 32 <= total && !word_of(mdb, n)) n += 31;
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
