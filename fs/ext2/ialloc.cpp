// Inode numbers: the inode-bitmap cache, the choice of a group for a new inode, allocation and
// release.
#include "ext2.h"
#include "inode_fields.h"
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>
#include <tavek/attr.h>
#include <tavek/file_table.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Hands out and takes back inode numbers, keeping the group bitmap, the group descriptor's counts
// and the super block's free total in step. Allocation picks a group, lowers its free count as a
// reservation, then claims the first clear bit of its bitmap and derives the number from group and
// bit; freeing does the reverse sum. Both hold the super-block lock throughout, and the group
// finders rely on their caller for it. If the bitmap cannot be read or the number is out of range,
// the reservation is handed back.
int find_group_dir(super_block* sb) {
    ext2_sb_info* s = EXT2_SB(sb);
    u32 average = le32_to_cpu(s->s_es->s_free_inodes_count) / s->s_groups_count;
    int best = -1;
    ext2_group_desc* best_desc = nullptr;
    buffer_head* best_bh = nullptr;
    for (u32 g = 0; g < s->s_groups_count; g++) {
        buffer_head* bh;
        ext2_group_desc* desc = ext2_get_group_desc(sb, g, &bh);
        // Zero reads the same in either byte order, so no conversion is needed. The test matters
        // when the average rounds down to 0, which would let a full group through.
        if (!desc || !desc->bg_free_inodes_count) continue;
        // Directories go to groups with at least the average of free inodes: with 100 free in 4
        // groups, one with 24 is passed over and one with 25 is considered.
        if (le16_to_cpu(desc->bg_free_inodes_count) < average) continue;
        // Among those the most free blocks wins; the strict comparison keeps the lowest-numbered
        // group on a tie.
        if (!best_desc || le16_to_cpu(desc->bg_free_blocks_count) > le16_to_cpu(best_desc->bg_free_blocks_count)) {
            best = int(g);
            best_desc = desc;
            best_bh = bh;
        }
    }
    if (best < 0) return -ENOSPC;
    le16_add(&best_desc->bg_free_inodes_count, -1);
    le16_add(&best_desc->bg_used_dirs_count, 1);
    mark_buffer_dirty(best_bh);
    return best;
}

int find_group_other(super_block* sb, u32 parent) {
    ext2_sb_info* s = EXT2_SB(sb);
    u32 count = s->s_groups_count;
    // A parent group beyond the file system falls back to group 0.
    if (parent >= count) parent = 0;
    buffer_head* bh;
    ext2_group_desc* desc;
    u32 group = parent;
    desc = ext2_get_group_desc(sb, group, &bh);
    if (desc && desc->bg_free_inodes_count) goto found;
    // Strides double from the parent's group: from 3 of 8 this tries 4, 6 and 2. Group and step
    // are both below count, so one subtraction is enough to wrap.
    for (u32 step = 1; step < count; step <<= 1) {
        group += step;
        if (group >= count) group -= count;
        desc = ext2_get_group_desc(sb, group, &bh);
        if (desc && desc->bg_free_inodes_count) goto found;
    }
    group = parent + 1;
    for (u32 k = 2; k < count; k++) {
        if (++group >= count) group = 0;
        desc = ext2_get_group_desc(sb, group, &bh);
        if (desc && desc->bg_free_inodes_count) goto found;
    }
    return -ENOSPC;
found:
    le16_add(&desc->bg_free_inodes_count, -1);
    mark_buffer_dirty(bh);
    return int(group);
}

}  // namespace

buffer_head* load_inode_bitmap(super_block* sb, u32 group) {
    int slot = ext2_load_inode_bitmap(sb, group, &ext2_own_reports);
    // The cache's negative error travels on as an error pointer, so callers test with IS_ERR, not
    // for null. A good buffer stays in the cache's slot, and callers here do not release it.
    if (slot < 0) return ERR_PTR<buffer_head>(slot);
    return EXT2_SB(sb)->s_inode_bitmap[slot];
}

void ext2_free_inode(inode* i) {
    super_block* sb = i->i_sb;
    ext2_sb_info* s = EXT2_SB(sb);
    u32 ino = i->i_ino;
    lock_super(sb);
    // The type and number are saved before clear_inode; nothing below reads the inode again.
    bool is_dir = S_ISDIR(i->i_mode);
    clear_inode(i);
    if (ino < s->s_first_ino || ino > ext2_inodes_count(s)) {
        ext2_error(sb, "ext2_free_inode", "reserved or nonexistent inode %lu", (unsigned long)ino);
        unlock_super(sb);
        return;
    }
    // Numbers start at 1 and bits at 0: with 1000 inodes per group, inode 1001 is bit 0 of group
    // 1.
    u32 group = (ino - 1) / s->s_inodes_per_group;
    u32 bit = (ino - 1) % s->s_inodes_per_group;
    buffer_head* bh = load_inode_bitmap(sb, group);
    if (IS_ERR(bh)) {
        unlock_super(sb);
        return;
    }
    // The old bit value guards the counts: freeing a number twice is reported and does not raise
    // them again.
    if (!ext2_clear_bit(bit, bh->b_data)) {
        ext2_error(sb, "ext2_free_inode", "bit already cleared for inode %lu", (unsigned long)ino);
    } else {
        buffer_head* desc_bh;
        ext2_group_desc* gdp = ext2_get_group_desc(sb, group, &desc_bh);
        if (gdp) {
            le16_add(&gdp->bg_free_inodes_count, 1);
            if (is_dir) le16_add(&gdp->bg_used_dirs_count, -1);
            mark_buffer_dirty(desc_bh);
        }
        le32_add(&s->s_es->s_free_inodes_count, 1);
        mark_buffer_dirty(s->s_sbh);
    }
    mark_buffer_dirty(bh);
    ext2_sync_bitmap(sb, bh);
    sb->sb_dirt = 1;
    unlock_super(sb);
}

inode* ext2_new_inode(inode* dir, int mode) {
    super_block* sb = dir->i_sb;
    ext2_sb_info* s = EXT2_SB(sb);
    inode* i = get_empty_inode();
    if (!i) return ERR_PTR<inode>(-ENOMEM);
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    memset(EXT2_I(i), 0, sizeof(ext2_inode_info));
    lock_super(sb);
    int error;
    int group;
    // Another round happens only when a group's descriptor promised a free inode that its bitmap
    // does not have.
    for (;;) {
        group = S_ISDIR(u32(mode)) ? find_group_dir(sb) : find_group_other(sb, EXT2_I(dir)->i_block_group);
        if (group < 0) {
            error = -ENOSPC;
            goto fail;
        }
        buffer_head* bh = load_inode_bitmap(sb, u32(group));
        if (IS_ERR(bh)) {
            error = -EIO;
            goto fail_counts;
        }
        u32 bit = ext2_find_next_zero_bit(bh->b_data, s->s_inodes_per_group, 0);
        if (bit >= s->s_inodes_per_group) {
            ext2_error(sb, "ext2_new_inode", "Free inodes count corrupted in group %d", group);
            if (sb->sb_flags & SB_RDONLY) {
                error = -ENOSPC;
                goto fail;
            }
            buffer_head* desc_bh;
            ext2_group_desc* gdp = ext2_get_group_desc(sb, u32(group), &desc_bh);
            if (gdp) {
                // With its count at zero the finders pass this group by, so the next round picks
                // another.
                gdp->bg_free_inodes_count = 0;
                mark_buffer_dirty(desc_bh);
            }
            continue;
        }
        ext2_set_bit(bit, bh->b_data);
        mark_buffer_dirty(bh);
        ext2_sync_bitmap(sb, bh);
        u32 ino = u32(group) * s->s_inodes_per_group + bit + 1;
        if (ino < s->s_first_ino || ino > ext2_inodes_count(s)) {
            ext2_error(sb, "ext2_new_inode", "reserved inode or inode > inodes count - block_group = %d,inode=%ld",
                       group, long(ino));
            error = -EIO;
            goto fail_counts;
        }
        i->i_ino = ino;
        break;
    }
    // The super block's total drops only once a number is secured, so the failure paths have
    // nothing to restore there.
    le32_add(&s->s_es->s_free_inodes_count, -1);
    mark_buffer_dirty(s->s_sbh);
    sb->sb_dirt = 1;
    {
        // The braces confine this initialised variable, because C++ does not let the gotos above
        // jump past one in the same scope.
        ext2_inode_info* ei = EXT2_I(i);
        ei->i_new_inode = 1;
        ext2_init_new_inode(i, dir, EXT2_I(dir), ei, mode, u32(group), s->s_mount_opt & EXT2_MOUNT_GRPID);
        // Hashing comes after i_ino is set, since the number is part of the hash key.
        insert_inode_hash(i);
        i->i_generation = event++;
        mark_inode_dirty(i);
    }
    unlock_super(sb);
    return i;

// Undoes what the group finder reserved: one free inode and, for a directory, one used directory.
// Control then falls through to the common exit.
fail_counts: {
    buffer_head* desc_bh;
    ext2_group_desc* gdp = ext2_get_group_desc(sb, u32(group), &desc_bh);
    if (gdp) {
        le16_add(&gdp->bg_free_inodes_count, 1);
        if (S_ISDIR(u32(mode))) le16_add(&gdp->bg_used_dirs_count, -1);
        mark_buffer_dirty(desc_bh);
    }
}
fail:
    unlock_super(sb);
    // The number is assigned only on success, so this inode stands for nothing on disk and is
    // marked bad before its reference is dropped.
    make_bad_inode(i);
    iput(i);
    return ERR_PTR<inode>(error);
}

u32 ext2_total_free_inodes(super_block* sb) { return le32_to_cpu(EXT2_SB(sb)->s_es->s_free_inodes_count); }
