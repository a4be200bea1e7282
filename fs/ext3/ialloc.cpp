// Inode numbers of ext3: the inode-bitmap cache, allocation and release inside a handle, and
// the loading of orphans for the clean-up at mount.
#include "ext3.h"
#include "../ext2/inode_fields.h"
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>
#include <tavek/attr.h>
#include <tavek/file_table.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// The group chosen for a new inode; the choice changes no counter.
int find_group_dir(super_block* sb) {
    ext3_sb_info* s = EXT3_SB(sb);
    // The average is rounded down: 1000 free inodes in 8 groups give 125, and a group holding 124
    // is passed over. If the counters agree with each other, at least one group reaches the
    // average.
    u32 average = le32_to_cpu(s->s_es->s_free_inodes_count) / s->s_groups_count;
    int best = -1;
    ext2_group_desc* best_desc = nullptr;
    for (u32 g = 0; g < s->s_groups_count; g++) {
        ext2_group_desc* desc = ext3_get_group_desc(sb, g, nullptr);
        if (!desc || !desc->bg_free_inodes_count) continue;
        if (le16_to_cpu(desc->bg_free_inodes_count) < average) continue;
        // Among the groups that reach the average, the most free blocks win; the strict comparison
        // keeps the lower group number on a tie.
        if (!best_desc || le16_to_cpu(desc->bg_free_blocks_count) > le16_to_cpu(best_desc->bg_free_blocks_count)) {
            best = int(g);
            best_desc = desc;
        }
    }
    return best < 0 ? -ENOSPC : best;
}

// Prefers the parent directory's own group, which keeps a file near its directory, and probes
// other groups only if that one has no free inode.
int find_group_other(super_block* sb, u32 parent) {
    ext3_sb_info* s = EXT3_SB(sb);
    u32 count = s->s_groups_count;
    if (parent >= count) parent = 0;
    u32 group = parent;
    ext2_group_desc* desc = ext3_get_group_desc(sb, group, nullptr);
    if (desc && desc->bg_free_inodes_count) return int(group);
    // The steps double, so the probes lie 1, 3 and 7 groups past the start: from group 5 of 8 they
    // hit 6, 0 and 4. Both group and step are below count, so one subtraction is enough to wrap.
    for (u32 step = 1; step < count; step <<= 1) {
        group += step;
        if (group >= count) group -= count;
        desc = ext3_get_group_desc(sb, group, nullptr);
        if (desc && desc->bg_free_inodes_count) return int(group);
    }
    group = parent + 1;
    for (u32 k = 2; k < count; k++) {
        if (++group >= count) group = 0;
        desc = ext3_get_group_desc(sb, group, nullptr);
        if (desc && desc->bg_free_inodes_count) return int(group);
    }
    return -ENOSPC;
}

}  // namespace

int load_inode_bitmap3(super_block* sb, u32 group) { return ext2_load_inode_bitmap(sb, group, &ext3_reports); }

// Gives the number back by changing the bitmap, the group descriptor and the super block under one
// lock and within the caller's handle. An inode that still has links or a second user is logged
// and left alone.
void ext3_free_inode(handle* h, inode* i) {
    if (!i->i_dev) {
        printk("ext3_free_inode: inode has no device\n");
        return;
    }
    if (i->i_count > 1) {
        printk("ext3_free_inode: inode has count=%d\n", int(i->i_count));
        return;
    }
    if (i->i_nlink) {
        printk("ext3_free_inode: inode has nlink=%d\n", int(i->i_nlink));
        return;
    }
    super_block* sb = i->i_sb;
    if (!sb) {
        printk("ext3_free_inode: inode on nonexistent device\n");
        return;
    }
    ext3_sb_info* s = EXT3_SB(sb);
    // The number and the type are copied now because clear_inode ends the use of the inode. It
    // runs before the bit is cleared, so the number cannot be given out again while the old inode
    // is still live.
    u32 ino = i->i_ino;
    bool is_dir = S_ISDIR(i->i_mode);
    clear_inode(i);
    ext3_lock_super(sb);
    int err = 0;
    if (ino < s->s_first_ino || ino > ext3_inodes_count(s)) {
        ext3_report_error(sb, "ext3_free_inode", "reserved or nonexistent inode %lu", (unsigned long)ino);
        goto out;
    }
    {
        // Inode numbers start at 1, hence the subtraction: with 2000 inodes per group, inode 2001
        // is bit 0 of group 1. The enclosing block lets the goto above skip these initialised
        // locals, which C++ would otherwise reject.
        u32 group = (ino - 1) / s->s_inodes_per_group;
        u32 bit = (ino - 1) % s->s_inodes_per_group;
        int slot = load_inode_bitmap3(sb, group);
        if (slot < 0) goto out;
        buffer_head* bitmap_bh = s->s_inode_bitmap[slot];
        err = __ext3_journal_get_write_access("ext3_free_inode", h, bitmap_bh);
        if (err) goto out;
        // A bit that was already clear means the number was freed before, so the counters stay as
        // they are; raising them would count the inode twice.
        if (!ext2_clear_bit(bit, bitmap_bh->b_data)) {
            ext3_report_error(sb, "ext3_free_inode", "bit already cleared for inode %lu", (unsigned long)ino);
        } else {
            buffer_head* gd_bh;
            ext2_group_desc* gdp = ext3_get_group_desc(sb, group, &gd_bh);
            if (gdp) {
                err = __ext3_journal_get_write_access("ext3_free_inode", h, gd_bh);
                if (!err) err = __ext3_journal_get_write_access("ext3_free_inode", h, s->s_sbh);
                if (!err) {
                    ext3_le16_add(&gdp->bg_free_inodes_count, 1);
                    if (is_dir) ext3_le16_add(&gdp->bg_used_dirs_count, -1);
                    ext3_le32_add(&s->s_es->s_free_inodes_count, 1);
                    int ret = __ext3_journal_dirty_metadata("ext3_free_inode", h, gd_bh);
                    if (!err) err = ret;
                    ret = __ext3_journal_dirty_metadata("ext3_free_inode", h, s->s_sbh);
                    if (!err) err = ret;
                }
            }
        }
        int ret = __ext3_journal_dirty_metadata("ext3_free_inode", h, bitmap_bh);
        if (!err) err = ret;
        sb->sb_dirt = 1;
    }
out:
    if (err) ext3_report_errno(sb, "ext3_free_inode", err);
    ext3_unlock_super(sb);
}

// Returns a hashed inode whose record is already in the transaction, or an ERR_PTR. The caller's
// handle pays for the bitmap, the group descriptor, the super block and the inode record.
inode* ext3_new_inode(handle* h, inode* dir, int mode) {
    if (!dir || !dir->i_nlink) return ERR_PTR<inode>(-EPERM);
    super_block* sb = dir->i_sb;
    ext3_sb_info* s = EXT3_SB(sb);
    inode* i = get_empty_inode();
    if (!i) return ERR_PTR<inode>(-ENOMEM);
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    ext3_inode_info* ei = EXT3_I(i);
    memset(ei, 0, sizeof *ei);
    init_rwsem(&ei->truncate_sem);
    list_init(&ei->i_orphan);
    ext3_lock_super(sb);
    int err = 0;
    int group;
    u32 ino = 0;
    for (;;) {
        group = S_ISDIR(u32(mode)) ? find_group_dir(sb) : find_group_other(sb, EXT3_I(dir)->i_block_group);
        if (group < 0) {
            err = -ENOSPC;
            goto fail;
        }
        int slot = load_inode_bitmap3(sb, u32(group));
        if (slot < 0) {
            err = -EIO;
            goto fail;
        }
        buffer_head* bitmap_bh = s->s_inode_bitmap[slot];
        u32 bit = ext2_find_next_zero_bit(bitmap_bh->b_data, s->s_inodes_per_group, 0);
        buffer_head* gd_bh;
        ext2_group_desc* gdp = ext3_get_group_desc(sb, u32(group), &gd_bh);
        if (!gdp) {
            err = -EIO;
            goto fail;
        }
        if (bit < s->s_inodes_per_group) {
            err = __ext3_journal_get_write_access("ext3_new_inode", h, bitmap_bh);
            if (err) goto fail;
            if (ext2_set_bit(bit, bitmap_bh->b_data)) {
                ext3_report_error(sb, "ext3_new_inode", "bit already set for inode %d", int(bit));
                continue;
            }
            err = __ext3_journal_dirty_metadata("ext3_new_inode", h, bitmap_bh);
            if (err) goto fail;
            // Bit 10 of group 1 with 2000 inodes per group becomes inode 1 * 2000 + 10 + 1 = 2011,
            // the reverse of the split in ext3_free_inode.
            ino = u32(group) * s->s_inodes_per_group + bit + 1;
            if (ino < s->s_first_ino || ino > ext3_inodes_count(s)) {
                ext3_report_error(sb, "ext3_new_inode",
                                  "reserved inode or inode > inodes count - block_group = %d,inode=%d", group, int(ino));
                err = -EIO;
                goto fail;
            }
            err = __ext3_journal_get_write_access("ext3_new_inode", h, gd_bh);
            if (err) goto fail;
            ext3_le16_add(&gdp->bg_free_inodes_count, -1);
            if (S_ISDIR(u32(mode))) ext3_le16_add(&gdp->bg_used_dirs_count, 1);
            err = __ext3_journal_dirty_metadata("ext3_new_inode", h, gd_bh);
            if (err) goto fail;
            err = __ext3_journal_get_write_access("ext3_new_inode", h, s->s_sbh);
            if (err) goto fail;
            ext3_le32_add(&s->s_es->s_free_inodes_count, -1);
            err = __ext3_journal_dirty_metadata("ext3_new_inode", h, s->s_sbh);
            if (err) goto fail;
            sb->sb_dirt = 1;
            break;
        }
        // Reaching this point means the bitmap has no clear bit. If the descriptor still claims
        // free inodes, it is wrong, and its count is set to zero below so that the next turn's
        // group search passes this group over.
        if (gdp->bg_free_inodes_count)
            ext3_report_error(sb, "ext3_new_inode", "Free inodes count corrupted in group %d", group);
        // Without that correction the search could pick the same group again and again, and a
        // read-only volume cannot be corrected, so the allocation gives up.
        if (sb->sb_flags & SB_RDONLY) {
            err = -ENOSPC;
            goto fail;
        }
        err = __ext3_journal_get_write_access("ext3_new_inode", h, gd_bh);
        if (err) goto fail;
        gdp->bg_free_inodes_count = 0;
        err = __ext3_journal_dirty_metadata("ext3_new_inode", h, gd_bh);
        if (err) goto fail;
    }
    i->i_ino = ino;
    ext2_init_new_inode(i, dir, EXT3_I(dir), ei, mode, u32(group), s->s_mount_opt & EXT3_MOUNT_GRPID);
    if (ext3_inode_is_sync(i)) ext3_journal_set_sync(h);
    i->i_generation = s->s_next_generation++;
    // The flag makes the first record write zero the on-disk slot, so no bytes of a former inode
    // survive; it has to be set before ext3_dirty_inode_record runs.
    ei->i_state = EXT3_STATE_NEW;
    insert_inode_hash(i);
    err = ext3_dirty_inode_record(h, i);
    if (err) {
        // The lock is dropped before iput, because the zero link count sends the inode to
        // deletion, where ext3_free_inode takes the same lock.
        ext3_unlock_super(sb);
        ext3_report_errno(sb, "ext3_new_inode", err);
        i->i_nlink = 0;
        iput(i);
        return ERR_PTR<inode>(err);
    }
    ext3_unlock_super(sb);
    return i;
fail:
    ext3_unlock_super(sb);
    ext3_report_errno(sb, "ext3_new_inode", err);
    // ext3_delete_inode merely clears a bad inode, so iput does not go on to truncate or free one
    // that was never fully set up.
    make_bad_inode(i);
    iput(i);
    return ERR_PTR<inode>(err);
}

// Returns the inode with the reference taken by iget, which the caller must drop, or null if the
// number is refused.
inode* ext3_orphan_get(super_block* sb, u32 ino) {
    ext3_sb_info* s = EXT3_SB(sb);
    u32 max_ino = ext3_inodes_count(s);
    if (ino > max_ino || ino < 1) {
        ext3_report_warning(sb, "ext3_orphan_get", "bad orphan ino %ld!  e2fsck was run?\n", long(ino));
        return nullptr;
    }
    u32 group = (ino - 1) / s->s_inodes_per_group;
    u32 bit = (ino - 1) % s->s_inodes_per_group;
    int slot = load_inode_bitmap3(sb, group);
    buffer_head* bitmap_bh = slot < 0 ? nullptr : s->s_inode_bitmap[slot];
    if (!bitmap_bh) {
        ext3_report_warning(sb, "ext3_orphan_get", "inode bitmap error for orphan %ld\n", long(ino));
        return nullptr;
    }
    inode* i = nullptr;
    int set = ext2_test_bit(bit, bitmap_bh->b_data);
    if (set) i = iget(sb, ino);
    // While an inode is on the orphan chain, i_dtime holds the number of the next orphan instead
    // of a time, so a value above max_ino cannot be a valid link.
    if (!set || !i || is_bad_inode(i) || EXT3_I(i)->i_dtime > max_ino) {
        ext3_report_warning(sb, "ext3_orphan_get", "bad orphan inode %ld!  e2fsck was run?\n", long(ino));
        printk(KERN_NOTICE "ext3_test_bit(bit=%d, block=%ld) = %d\n", int(bit), long(bitmap_bh->b_block), set);
        printk(KERN_NOTICE "inode=%p\n", static_cast<void*>(i));
        if (i) {
            printk(KERN_NOTICE "is_bad_inode(inode)=%d\n", int(is_bad_inode(i)));
            printk(KERN_NOTICE "NEXT_ORPHAN(inode)=%d\n", int(EXT3_I(i)->i_dtime));
            printk(KERN_NOTICE "max_ino=%ld\n", long(max_ino));
            // No blocks are freed for an inode the chain names wrongly.
            if (!i->i_nlink) i->i_blocks = 0;
            iput(i);
        }
        return nullptr;
    }
    return i;
}

u32 ext3_total_free_inodes(super_block* sb) { return le32_to_cpu(EXT3_SB(sb)->s_es->s_free_inodes_count); }
