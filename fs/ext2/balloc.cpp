// Free-block maps: group descriptors, the block-bitmap cache, and block allocation with the
// per-file preallocation window.
#include "ext2.h"
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>
#include <tavek/capability.h>
#include <tavek/user.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Allocates and frees blocks by flipping bits in each group's block bitmap, with the free counts
// in the group descriptor and super block changed alongside. ext2_alloc_one_block serves a file
// from its preallocated window when the goal fits and otherwise returns the window and calls
// ext2_new_block, which picks a bit and may reserve a new window. Both ext2_new_block and
// ext2_free_blocks hold the super block lock from the first bitmap lookup to the last count. Runs
// and single blocks are checked against the group's own records, so that metadata is neither freed
// nor handed out.
bool in_range(u32 b, u32 first, u32 len) { return b >= first && b - first < len; }

void add_blocks(inode* i, int count) {
    // i_blocks counts 512-byte units, so one 4096-byte block adds 8.
    i->i_blocks += u32(count) * (i->i_sb->sb_blocksize >> 9);
    mark_inode_dirty(i);
}

// The super block and descriptor copies at the start of a group.
u32 copy_blocks(super_block* sb, u32 group) {
    // One block for the super block plus the descriptor blocks. A group without copies gives 0,
    // and a range of length 0 contains no block.
    return ext2_group_has_super_copy(sb, group) ? 1 + ext2_group_desc_copy_blocks(sb, group) : 0;
}

}  // namespace

bool ext2_system_block(super_block* sb, u32 group, const ext2_group_desc* gdp, u32 block) {
    ext2_sb_info* s = EXT2_SB(sb);
    u32 group_start = group * s->s_blocks_per_group + ext2_first_data_block(s);
    return in_range(block, group_start, copy_blocks(sb, group)) ||
           block == le32_to_cpu(gdp->bg_block_bitmap) || block == le32_to_cpu(gdp->bg_inode_bitmap) ||
           in_range(block, le32_to_cpu(gdp->bg_inode_table), s->s_itb_per_group);
}

// The run must lie inside the one group, as ext2_free_blocks arranges by splitting. The copies sit
// at the group's start, so a run touching them must begin in them and testing its first block is
// enough. The inode table needs three tests: with a table at 10 to 17, a run from 5 to 24 has both
// ends outside, and only the table's start falling in the run reveals the overlap.
bool ext2_run_in_system_zone(super_block* sb, u32 group, const ext2_group_desc* gdp, u32 block, u32 count) {
    ext2_sb_info* s = EXT2_SB(sb);
    u32 group_start = group * s->s_blocks_per_group + ext2_first_data_block(s);
    u32 table = le32_to_cpu(gdp->bg_inode_table);
    return block - group_start < copy_blocks(sb, group) ||
           in_range(le32_to_cpu(gdp->bg_block_bitmap), block, count) ||
           in_range(le32_to_cpu(gdp->bg_inode_bitmap), block, count) || in_range(block, table, s->s_itb_per_group) ||
           in_range(block + count - 1, table, s->s_itb_per_group) || in_range(table, block, count);
}

ext2_group_desc* ext2_get_group_desc(super_block* sb, u32 group, buffer_head** bh) {
    return ext2_find_group_desc(sb, group, bh, &ext2_own_reports);
}

int load_block_bitmap(super_block* sb, u32 group) { return ext2_load_block_bitmap(sb, group, &ext2_own_reports); }

int ext2_free_blocks(inode* i, u32 block, u32 count) {
    super_block* sb = i->i_sb;
    if (!sb) {
        printk("ext2_free_blocks: nonexistent device");
        return -ENODEV;
    }
    lock_super(sb);
    ext2_sb_info* s = EXT2_SB(sb);
    ext2_super_block* es = s->s_es;
    u32 first = ext2_first_data_block(s);
    // Written without block + count, which could wrap. The count is compared first so that the
    // subtraction cannot go below zero: with 1000 blocks, block 990 and count 20 fail because 990
    // > 980.
    if (block < first || count > ext2_blocks_count(s) || block > ext2_blocks_count(s) - count) {
        ext2_error(sb, "ext2_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu",
                   (unsigned long)block, (unsigned long)count);
        unlock_super(sb);
        return -EIO;
    }
    u32 freed = 0;
    int err = 0;
    while (count) {
        // Cuts the run at the group's end: count becomes the part inside this group and overflow
        // the rest. With 8192 blocks per group and first block 1, freeing 10 blocks from 8190
        // clears bits 8189 to 8191 of group 0, then 7 blocks from bit 0 of group 1.
        auto [group, bit, overflow] = ext2_split_run(block, &count, first, s->s_blocks_per_group);
        int slot = load_block_bitmap(sb, group);
        if (slot < 0) {
            err = slot;
            break;
        }
        buffer_head* bh = s->s_block_bitmap[slot];
        buffer_head* desc_bh;
        ext2_group_desc* gdp = ext2_get_group_desc(sb, group, &desc_bh);
        if (!gdp) {
            err = -EIO;
            break;
        }
        if (ext2_run_in_system_zone(sb, group, gdp, block, count)) {
            ext2_error(sb, "ext2_free_blocks", "Freeing blocks in system zones - Block = %lu, count = %lu",
                       (unsigned long)block, (unsigned long)count);
            // Freed, the group's own records would be handed out as file blocks and overwritten.
            err = -EIO;
            break;
        }
        for (u32 k = 0; k < count; k++) {
            // Reported and left as it is: the rest of the run is still the file's to give back.
            if (!ext2_clear_bit(bit + k, bh->b_data)) {
                ext2_error(sb, "ext2_free_blocks", "bit already cleared for block %lu", (unsigned long)(block + k));
                continue;
            }
            freed++;
            le16_add(&gdp->bg_free_blocks_count, 1);
            le32_add(&es->s_free_blocks_count, 1);
        }
        mark_buffer_dirty(desc_bh);
        mark_buffer_dirty(s->s_sbh);
        mark_buffer_dirty(bh);
        ext2_sync_bitmap(sb, bh);
        block += count;
        count = overflow;
    }
    // Reached after an error too: groups already handled stay freed, so the inode is charged back
    // for exactly the bits that were cleared.
    if (freed) add_blocks(i, -int(freed));
    sb->sb_dirt = 1;
    unlock_super(sb);
    return err;
}

bool ext2_data_block_valid(super_block* sb, u32 block) {
    ext2_sb_info* s = EXT2_SB(sb);
    u32 first = ext2_first_data_block(s);
    // The range test comes first because the group number is worked out from block - first, which
    // would wrap for a block below first.
    if (block < first || block >= ext2_blocks_count(s)) return false;
    u32 group = (block - first) / s->s_blocks_per_group;
    ext2_group_desc* gdp = ext2_get_group_desc(sb, group, nullptr);
    return gdp && !ext2_system_block(sb, group, gdp, block);
}

// Returns the block number with *err set to 0, or 0 with the error in *err, which starts as
// -ENOSPC. The search goes from the goal itself to nearby bits, then a wholly free byte, then any
// free bit in the group, then the other groups.
u32 ext2_new_block(inode* i, u32 goal, u32* prealloc_count, u32* prealloc_block, int* err) {
    *err = -ENOSPC;
    super_block* sb = i->i_sb;
    if (!sb) {
        printk("ext2_new_block: nonexistent device");
        return 0;
    }
    lock_super(sb);
    ext2_sb_info* s = EXT2_SB(sb);
    ext2_super_block* es = s->s_es;
    const u32 first = ext2_first_data_block(s);
    const u32 bpg = s->s_blocks_per_group;
    // The last s_r_blocks_count free blocks are kept for the reserved user, the reserved group and
    // tasks with the capability. A reserved group of 0 means none is set, so members of group 0
    // get no access through it.
    if (le32_to_cpu(es->s_free_blocks_count) <= le32_to_cpu(es->s_r_blocks_count) &&
        s->s_resuid != current->fsuid && (s->s_resgid == 0 || !in_group_p(s->s_resgid)) &&
        !capable(CAP_SYS_RESOURCE))
        goto out;
    // Every continue below leaves the rejected bit set in the bitmap, so the next round finds a
    // different one.
    for (;;) {
        if (goal < first || goal >= ext2_blocks_count(s)) goal = first;
        u32 group = (goal - first) / bpg;
        buffer_head* desc_bh;
        ext2_group_desc* gdp = ext2_get_group_desc(sb, group, &desc_bh);
        if (!gdp) goto io_error;
        buffer_head* bh = nullptr;
        u32 j = 0;
        bool found = false, search_back = false;
        if (le16_to_cpu(gdp->bg_free_blocks_count) > 0) {
            j = (goal - first) % bpg;
            int slot = load_block_bitmap(sb, group);
            if (slot < 0) goto io_error;
            bh = s->s_block_bitmap[slot];
            u8* map = reinterpret_cast<u8*>(bh->b_data);
            if (!ext2_test_bit(j, map)) {
                found = true;
            } else {
                if (j) {
                    // Looks first at the rest of the goal's 64-bit stretch: j = 100 gives end_goal
                    // 128 and tries bits 100 to 127. A goal already on a multiple of 64 gives an
                    // empty stretch and falls through to the byte search.
                    u32 end_goal = (j + 63) & ~63u;
                    if (end_goal > bpg) end_goal = bpg;
                    j = ext2_find_next_zero_bit(map, end_goal, j);
                    if (j < end_goal) found = true;
                }
                if (!found && j < bpg) {
                    u8* start = map + (j >> 3);
                    // A zero byte is eight free blocks in a row, a better start for a growing file
                    // than a lone bit. When there is none, memscan returns the end of the area, k
                    // is at least bpg, and single bits are tried.
                    u8* r = static_cast<u8*>(memscan(start, 0, (bpg - j + 7) >> 3));
                    u32 k = u32(r - map) << 3;
                    if (k < bpg) {
                        j = k;
                        found = search_back = true;
                    } else {
                        k = ext2_find_next_zero_bit(map, bpg, j);
                        if (k < bpg) {
                            j = k;
                            found = true;
                        }
                    }
                }
            }
        }
        if (!found) {
            u32 k;
            for (k = 0; k < s->s_groups_count; k++) {
                // The increment comes first, so the search starts at the next group, wraps round
                // and comes to the goal's group last.
                if (++group >= s->s_groups_count) group = 0;
                gdp = ext2_get_group_desc(sb, group, &desc_bh);
                if (!gdp) goto io_error;
                if (le16_to_cpu(gdp->bg_free_blocks_count) > 0) break;
            }
            if (k >= s->s_groups_count) goto out;
            int slot = load_block_bitmap(sb, group);
            if (slot < 0) goto io_error;
            bh = s->s_block_bitmap[slot];
            u8* map = reinterpret_cast<u8*>(bh->b_data);
            u8* r = static_cast<u8*>(memscan(map, 0, bpg >> 3));
            j = u32(r - map) << 3;
            if (j < bpg) {
                search_back = true;
            } else {
                j = ext2_find_next_zero_bit(map, bpg, 0);
                if (j >= bpg) {
                    ext2_error(sb, "ext2_new_block", "Free blocks count corrupted for block group %d", int(group));
                    goto out;
                }
            }
        }
        u8* map = reinterpret_cast<u8*>(bh->b_data);
        // The byte found may follow a few free bits of the byte before it. Stepping back up to 7
        // takes the run from its start: byte 20 gives j = 160, and if bits 158 and 159 are free
        // too, j becomes 158.
        if (search_back)
            for (int k = 0; k < 7 && j > 0 && !ext2_test_bit(j - 1, map); k++) j--;
        u32 block = j + group * bpg + first;
        // Charged before the block is certain, so each later path that does not hand the block out
        // takes the charge back with add_blocks(i, -1).
        add_blocks(i, 1);
        if (ext2_system_block(sb, group, gdp, block)) {
            ext2_error(sb, "ext2_new_block", "Allocating block in system zone - block = %u", block);
            // A bitmap that shows the group's own records free is wrong: they are marked in use
            // again, with the counts that took them as free, and never handed out as file blocks.
            ext2_set_bit(j, map);
            // The tests for zero keep counts that are already exhausted from wrapping to a huge
            // value.
            if (le16_to_cpu(gdp->bg_free_blocks_count)) le16_add(&gdp->bg_free_blocks_count, -1);
            if (le32_to_cpu(es->s_free_blocks_count)) le32_add(&es->s_free_blocks_count, -1);
            mark_buffer_dirty(bh);
            ext2_sync_bitmap(sb, bh);
            mark_buffer_dirty(desc_bh);
            mark_buffer_dirty(s->s_sbh);
            sb->sb_dirt = 1;
            add_blocks(i, -1);
            continue;
        }
        if (ext2_set_bit(j, map)) {
            ext2_warning(sb, "ext2_new_block", "bit already set for block %d", int(j));
            add_blocks(i, -1);
            continue;
        }
        // A window is reserved only for a caller that passes one, and only when it is empty;
        // filling a window in use would lose track of its blocks.
        if (prealloc_count && !*prealloc_count) {
            u32 goal_count = es->s_prealloc_blocks ? es->s_prealloc_blocks : EXT2_DEFAULT_PREALLOC;
            *prealloc_block = block + 1;
            // The last group's bitmap may go on past the volume's end.
            u32 end = ext2_blocks_count(s);
            // k starts at 1 because the block itself is part of the goal: a goal of 8 reserves at
            // most 7 more.
            for (u32 k = 1; k < goal_count && j + k < bpg && block + k < end; k++) {
                add_blocks(i, 1);
                // The order matters: ext2_set_bit changes the bitmap, so it runs last, after the
                // tests that can refuse the block. The first refusal ends the loop, which keeps
                // the window one unbroken run.
                if (*prealloc_block + *prealloc_count != block + k || ext2_system_block(sb, group, gdp, block + k) ||
                    ext2_set_bit(j + k, map)) {
                    add_blocks(i, -1);
                    break;
                }
                (*prealloc_count)++;
            }
            // Window blocks are already marked in use, so they leave the free counts now, not when
            // the file takes them.
            le16_add(&gdp->bg_free_blocks_count, -int(*prealloc_count));
            le32_add(&es->s_free_blocks_count, -s32(*prealloc_count));
        }
        mark_buffer_dirty(bh);
        ext2_sync_bitmap(sb, bh);
        if (block >= ext2_blocks_count(s)) {
            ext2_error(sb, "ext2_new_block", "block(%d) >= blocks count(%d) - block_group = %d, es == %p ",
                       int(block), int(ext2_blocks_count(s)), int(group), (void*)es);
            add_blocks(i, -1);
            goto out;
        }
        le16_add(&gdp->bg_free_blocks_count, -1);
        le32_add(&es->s_free_blocks_count, -1);
        mark_buffer_dirty(desc_bh);
        mark_buffer_dirty(s->s_sbh);
        sb->sb_dirt = 1;
        unlock_super(sb);
        *err = 0;
        return block;
    }
io_error:
    *err = -EIO;
out:
    unlock_super(sb);
    return 0;
}

// Gives the unused window back. The fields are cleared before the blocks are freed, so a repeated
// call finds a count of 0 and does nothing.
void ext2_release_prealloc(inode* i) {
    ext2_inode_info* ei = EXT2_I(i);
    if (!ei->i_prealloc_count) return;
    u32 count = ei->i_prealloc_count;
    u32 block = ei->i_prealloc_block;
    ei->i_prealloc_count = 0;
    ei->i_prealloc_block = 0;
    ext2_free_blocks(i, block, count);
}

u32 ext2_alloc_one_block(inode* i, u32 goal, int* err) {
    ext2_inode_info* ei = EXT2_I(i);
    // With a window of 7 blocks at 501, a goal of 500 or 501 gets block 501 and leaves 6 at 502.
    // No bitmap, count or i_blocks changes here, since ext2_new_block settled them when it
    // reserved the window. Any other goal gives the window up.
    if (ei->i_prealloc_count && (goal == ei->i_prealloc_block || goal + 1 == ei->i_prealloc_block)) {
        ei->i_prealloc_count--;
        *err = 0;
        return ei->i_prealloc_block++;
    }
    ext2_release_prealloc(i);
    if (S_ISREG(i->i_mode))
        return ext2_new_block(i, goal, &ei->i_prealloc_count, &ei->i_prealloc_block, err);
    // Anything but a regular file allocates one block at a time and never holds a window.
    return ext2_new_block(i, goal, nullptr, nullptr, err);
}

u32 ext2_total_free_blocks(super_block* sb) { return le32_to_cpu(EXT2_SB(sb)->s_es->s_free_blocks_count); }

namespace {
// True for b to any power, 1 included: 27 goes 9, 3, 1, while 45 by 3 stops at 5. a must not be 0,
// for which the division would never end; the caller handles groups 0 and 1 first.
bool power_of(u32 a, u32 b) {
    while (a % b == 0) a /= b;
    return a == 1;
}
}  // namespace

int ext2_group_has_super_copy(super_block* sb, u32 group) {
    // Without the sparse feature every group carries copies; with it, only groups 0, 1 and the
    // powers of 3, 5 and 7.
    if (!(EXT2_SB(sb)->s_es->s_feature_ro_compat & cpu_to_le32(EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER)))
        return 1;
    if (group <= 1) return 1;
    return power_of(group, 3) || power_of(group, 5) || power_of(group, 7);
}

u32 ext2_group_desc_copy_blocks(super_block* sb, u32 group) {
    return ext2_group_has_super_copy(sb, group) ? EXT2_SB(sb)->s_gdb_count : 0;
}
