// The orphan list: inodes being truncated or whose last link is gone, chained from the super
// block through their deletion-time words, so that a crash cannot leak their blocks.
#include "ext3.h"
#include <tavek/buffer_head.h>
#include <tavek/errno.h>

// Keeps the chain of unfinished inodes twice: on disk from s_last_orphan through i_dtime, and in
// memory on s_orphan. Adding pushes at the head of both, so they share one order, and deletion
// relies on this to find the predecessor whose link must skip the inode. Both work under the
// super-block lock, and both return 0 without a change if the inode is already listed, or already
// unlisted.
int ext3_orphan_add(handle* h, inode* i) {
    super_block* sb = i->i_sb;
    ext3_sb_info* s = EXT3_SB(sb);
    ext3_inode_info* ei = EXT3_I(i);
    ext3_lock_super(sb);
    if (!list_empty(&ei->i_orphan)) {
        ext3_unlock_super(sb);
        return 0;
    }
    J_ASSERT(S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode) || i->i_nlink == 0);
    int err = __ext3_journal_get_write_access("ext3_orphan_add", h, s->s_sbh);
    ext3_iloc iloc;
    if (!err) err = ext3_reserve_inode_write(h, i, &iloc);
    if (!err) {
        // With 12 at the head, adding inode 15 stores 12 in its i_dtime and makes 15 the head.
        ei->i_dtime = le32_to_cpu(s->s_es->s_last_orphan);
        s->s_es->s_last_orphan = cpu_to_le32(u32(i->i_ino));
        err = __ext3_journal_dirty_metadata("ext3_orphan_add", h, s->s_sbh);
        int rc = ext3_mark_iloc_dirty(h, i, &iloc);
        if (!err) err = rc;
        // Only an inode whose place in the chain reached the log is listed in memory.
        if (!err) list_add(&ei->i_orphan, &s->s_orphan);
    }
    ext3_unlock_super(sb);
    if (err) ext3_report_errno(sb, "ext3_orphan_add", err);
    return err;
}

// A null handle takes the inode off the memory list only and leaves the disk alone.
int ext3_orphan_del(handle* h, inode* i) {
    super_block* sb = i->i_sb;
    ext3_sb_info* s = EXT3_SB(sb);
    ext3_inode_info* ei = EXT3_I(i);
    ext3_lock_super(sb);
    if (list_empty(&ei->i_orphan)) {
        ext3_unlock_super(sb);
        return 0;
    }
    u32 next = ei->i_dtime;
    // Must be read before list_init makes the link point to itself.
    list_link* prev = ei->i_orphan.prev;
    list_del(&ei->i_orphan);
    list_init(&ei->i_orphan);
    int err = 0;
    if (h) {
        ext3_iloc iloc;
        err = ext3_reserve_inode_write(h, i, &iloc);
        if (!err) {
            // First in memory means first on disk, so the super block's word is changed; otherwise
            // the previous inode's i_dtime takes over next.
            if (prev == &s->s_orphan) {
                err = __ext3_journal_get_write_access("ext3_orphan_del", h, s->s_sbh);
                if (!err) {
                    s->s_es->s_last_orphan = cpu_to_le32(next);
                    err = __ext3_journal_dirty_metadata("ext3_orphan_del", h, s->s_sbh);
                }
            } else {
                inode* before = reinterpret_cast<inode*>(reinterpret_cast<char*>(list_entry(prev, ext3_inode_info, i_orphan)) -
                                                         __builtin_offsetof(inode, i_fs_info));
                ext3_iloc iloc2;
                err = ext3_reserve_inode_write(h, before, &iloc2);
                if (!err) {
                    EXT3_I(before)->i_dtime = next;
                    err = ext3_mark_iloc_dirty(h, before, &iloc2);
                }
            }
            // Ends the word's use as a chain link.
            ei->i_dtime = 0;
            int rc = ext3_mark_iloc_dirty(h, i, &iloc);
            if (!err) err = rc;
        }
    }
    ext3_unlock_super(sb);
    if (err) ext3_report_errno(sb, "ext3_orphan_del", err);
    return err;
}
