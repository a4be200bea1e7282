// Group descriptors and the two bitmap caches, which ext3 keeps the same way in the same
// record: each file system passes the reports it makes.
#include "ext2.h"
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>
#include <tavek/errno.h>

namespace {

// Moves slot `from` of a cache to the front, the others down one.
void move_to_front(u32* numbers, buffer_head** bitmaps, int from) {
    u32 number = numbers[from];
    buffer_head* bh = bitmaps[from];
    // Runs from the back so each entry is copied before it is overwritten: numbers 7, 3, 9 with
    // from = 2 become 9, 7, 3.
    for (int j = from; j > 0; j--) {
        numbers[j] = numbers[j - 1];
        bitmaps[j] = bitmaps[j - 1];
    }
    numbers[0] = number;
    bitmaps[0] = bh;
}

// Finds group among the loaded slots and puts it first; a group not loaded gets the first slot,
// dropping the last buffer when the cache is full. True when the group was loaded.
bool front_slot(u32* numbers, buffer_head** bitmaps, u16* loaded, u32 group) {
    int i = 0;
    while (i < *loaded && numbers[i] != group) i++;
    if (i < *loaded) {
        move_to_front(numbers, bitmaps, i);
        return true;
    }
    // A cache still growing gains an unused slot at its end; a full one gives up the slot used
    // longest ago. Either way that slot moves to the front.
    if (*loaded < EXT2_MAX_GROUP_LOADED) ++*loaded;
    else brelse(bitmaps[EXT2_MAX_GROUP_LOADED - 1]);
    move_to_front(numbers, bitmaps, *loaded - 1);
    numbers[0] = group;
    // The moved slot may still hold the pointer just released, so it is cleared before anything
    // can use it.
    bitmaps[0] = nullptr;
    return false;
}

// Reads group's block or inode bitmap into a cache slot; the slot holds no buffer when that
// fails.
int read_bitmap(super_block* sb, u32 group, int slot, bool inodes, const ext2_reports* r) {
    ext2_sb_info* s = EXT2_SB(sb);
    // On failure the slot records the group with a null buffer, which is why the lookups test the
    // buffer as well as the number: the next request then reads again instead of using nothing.
    buffer_head* bh = ext2_read_group_bitmap(sb, group, inodes, r);
    (inodes ? s->s_inode_bitmap_number : s->s_block_bitmap_number)[slot] = group;
    (inodes ? s->s_inode_bitmap : s->s_block_bitmap)[slot] = bh;
    return bh ? 0 : -EIO;
}

int read_block_bitmap(super_block* sb, u32 group, int slot, const ext2_reports* r) {
    return read_bitmap(sb, group, slot, false, r);
}

int read_inode_bitmap(super_block* sb, u32 group, int slot, const ext2_reports* r) {
    return read_bitmap(sb, group, slot, true, r);
}

int __load_block_bitmap(super_block* sb, u32 group, const ext2_reports* r) {
    ext2_sb_info* s = EXT2_SB(sb);
    if (group >= s->s_groups_count)
        r->panic(sb, "load_block_bitmap", "block_group >= groups_count - block_group = %d, groups_count = %lu",
                 int(group), (unsigned long)s->s_groups_count);
    // With few enough groups each has its own slot, indexed by the group number, and nothing is
    // moved or dropped. Larger volumes use the slots in order of recent use.
    if (s->s_groups_count <= EXT2_MAX_GROUP_LOADED) {
        if (s->s_block_bitmap[group]) {
            if (s->s_block_bitmap_number[group] == group) return int(group);
            r->error(sb, "__load_block_bitmap", "block_group != block_bitmap_number");
            brelse(s->s_block_bitmap[group]);
        }
        int result = read_block_bitmap(sb, group, int(group), r);
        return result < 0 ? result : int(group);
    }
    int result = 0;
    // A group found in the cache may still lack its buffer after an earlier failed read, and then
    // it is read again into slot 0.
    if (!front_slot(s->s_block_bitmap_number, s->s_block_bitmap, &s->s_loaded_block_bitmaps, group) ||
        !s->s_block_bitmap[0])
        result = read_block_bitmap(sb, group, 0, r);
    return result < 0 ? result : 0;
}

}  // namespace

ext2_group_desc* ext2_find_group_desc(super_block* sb, u32 group, buffer_head** bh, const ext2_reports* r) {
    ext2_sb_info* s = EXT2_SB(sb);
    if (group >= s->s_groups_count) {
        r->error(sb, r->group_desc, "block_group >= groups_count - block_group = %d, groups_count = %lu", int(group),
                 (unsigned long)s->s_groups_count);
        return nullptr;
    }
    // Splits the group number into a descriptor block and a place in it; s_desc_per_block must be
    // a power of two for the mask. With 128 descriptors per block, group 300 is entry 44 of block
    // 2.
    u32 block = group >> s->s_desc_per_block_bits;
    u32 offset = group & (s->s_desc_per_block - 1);
    if (!s->s_group_desc[block]) {
        r->error(sb, r->group_desc, "Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu",
                 int(group), (unsigned long)block, (unsigned long)offset);
        return nullptr;
    }
    // Takes no reference of its own: the caller may mark the buffer dirty but must not release it.
    if (bh) *bh = s->s_group_desc[block];
    return reinterpret_cast<ext2_group_desc*>(s->s_group_desc[block]->b_data) + offset;
}

buffer_head* ext2_read_group_bitmap(super_block* sb, u32 group, bool inodes, const ext2_reports* r) {
    ext2_group_desc* gdp = ext2_find_group_desc(sb, group, nullptr, r);
    // Without a descriptor nothing is read, and the report gives block 0.
    u32 block = gdp ? le32_to_cpu(inodes ? gdp->bg_inode_bitmap : gdp->bg_block_bitmap) : 0;
    buffer_head* bh = gdp ? bread(sb->sb_dev, block, sb->sb_blocksize) : nullptr;
    if (!bh) {
        if (inodes)
            r->error(sb, "read_inode_bitmap", "Cannot read inode bitmap - block_group = %lu, inode_bitmap = %lu",
                     (unsigned long)group, (unsigned long)block);
        else
            r->error(sb, "read_block_bitmap", "Cannot read block bitmap - block_group = %d, block_bitmap = %lu",
                     int(group), (unsigned long)block);
    }
    return bh;
}

// Returns the slot holding the group's bitmap, or a negative error; 0 is a slot, not just success.
// On a large volume a later load for another group reorders the slots, so the index must be used
// before then. The two tests here answer the common cases without touching the order.
int ext2_load_block_bitmap(super_block* sb, u32 group, const ext2_reports* r) {
    ext2_sb_info* s = EXT2_SB(sb);
    if (s->s_loaded_block_bitmaps > 0 && s->s_block_bitmap_number[0] == group && s->s_block_bitmap[0]) return 0;
    // The group is compared with the group count before it indexes the arrays; one out of range
    // goes on to the slow path, which reports it.
    if (s->s_groups_count <= EXT2_MAX_GROUP_LOADED && group < s->s_groups_count &&
        s->s_block_bitmap_number[group] == group && s->s_block_bitmap[group])
        return int(group);
    return __load_block_bitmap(sb, group, r);
}

int ext2_load_inode_bitmap(super_block* sb, u32 group, const ext2_reports* r) {
    ext2_sb_info* s = EXT2_SB(sb);
    if (group >= s->s_groups_count)
        r->panic(sb, "load_inode_bitmap", "block_group >= groups_count - block_group = %d, groups_count = %lu",
                 int(group), (unsigned long)s->s_groups_count);
    if (s->s_loaded_inode_bitmaps > 0 && s->s_inode_bitmap_number[0] == group && s->s_inode_bitmap[0]) return 0;
    if (s->s_groups_count <= EXT2_MAX_GROUP_LOADED) {
        if (s->s_inode_bitmap[group]) {
            // A slot indexed by group must hold that group. Unlike the block bitmap lookup, which
            // reports a mismatch and reads again, this one panics.
            if (s->s_inode_bitmap_number[group] != group)
                r->panic(sb, "load_inode_bitmap", "block_group != inode_bitmap_number");
            return int(group);
        }
        int error = read_inode_bitmap(sb, group, int(group), r);
        return error < 0 ? error : int(group);
    }
    if (front_slot(s->s_inode_bitmap_number, s->s_inode_bitmap, &s->s_loaded_inode_bitmaps, group) &&
        s->s_inode_bitmap[0])
        return 0;
    int error = read_inode_bitmap(sb, group, 0, r);
    return error < 0 ? error : 0;
}
