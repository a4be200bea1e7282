// Free-block maps of ext3: the block-bitmap cache and block allocation inside a handle, which
// never hands out a block freed by a transaction that has not committed yet.
#include "ext3.h"
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>
#include <tavek/capability.h>
#include <tavek/user.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// i_blocks counts 512-byte units, so one 4096-byte block adds 8. A negative count relies on
// unsigned wraparound: -1 becomes 2^32 - 8, which takes 8 off in 32-bit arithmetic.
void add_blocks(inode* i, int count) {
    i->i_blocks += u32(count) * (i->i_sb->sb_blocksize >> 9);
    mark_inode_dirty(i);
}

// Null means no committed copy restricts the bitmap, and callers then go by b_data alone. The
// buffer_jbd test has to come first, because bh2jh has a journal head to return only for such
// buffers.
const u8* committed_copy(buffer_head* bh) {
    if (!buffer_jbd(bh)) return nullptr;
    return reinterpret_cast<const u8*>(bh2jh(bh)->b_committed_data);
}

}  // namespace

ext2_group_desc* ext3_get_group_desc(super_block* sb, u32 group, buffer_head** bh) {
    return ext2_find_group_desc(sb, group, bh, &ext3_reports);
}

int load_block_bitmap3(super_block* sb, u32 group) { return ext2_load_block_bitmap(sb, group, &ext3_reports); }

// A block is usable only if its bit is clear in both the live bitmap and the committed copy. One
// freed by the running transaction is clear in the first but still set in the second, so the
// answer is 0.
int ext3_block_allocatable(u32 bit, buffer_head* bh) {
    if (ext2_test_bit(bit, bh->b_data)) return 0;
    const u8* copy = committed_copy(bh);
    return !copy || !ext2_test_bit(bit, copy);
}

// Searches in three passes of falling quality: near start, then a wholly free byte, then any
// usable bit. A start of 0 or -1 skips the first pass. The result is a bit within the group, or
// -1.
int find_next_usable_block(int start, buffer_head* bh, u32 maxblocks) {
    const u8* map = reinterpret_cast<const u8*>(bh->b_data);
    if (start > 0) {
        // The near window ends at the next multiple of 64: start 70 searches bits 70 to 127. A
        // start already on a multiple, such as 64, gives an empty window and falls through to the
        // byte scan.
        u32 end_goal = (u32(start) + 63) & ~63u;
        if (end_goal > maxblocks) end_goal = maxblocks;
        u32 here = ext2_find_next_zero_bit(map, end_goal, u32(start));
        if (here < end_goal && ext3_block_allocatable(here, bh)) return int(here);
    }
    u32 here = start > 0 ? u32(start) : 0;
    // The scan begins with the byte that holds start, so the result may lie slightly before it:
    // start 70 can return bit 64.
    for (u32 byte = here >> 3; byte < (maxblocks + 7) >> 3; byte++) {
        if (map[byte]) continue;
        u32 bit = byte << 3;
        if (bit < maxblocks && ext3_block_allocatable(bit, bh)) return int(bit);
    }
    // Bits free in the bitmap may still be held by the committed copy: step past them.
    const u8* copy = committed_copy(bh);
    while (here < maxblocks) {
        here = ext2_find_next_zero_bit(map, maxblocks, here);
        if (here >= maxblocks) return -1;
        if (ext3_block_allocatable(here, bh)) return int(here);
        J_ASSERT(copy != nullptr);
        // The bit at here is set in the copy, so every round moves forward at least one bit. The
        // loop alternates between the two maps until one bit is clear in both.
        here = ext2_find_next_zero_bit(copy, maxblocks, here);
    }
    return -1;
}

// Works through the run one group at a time under the super block lock. i_blocks drops only by the
// bits really cleared, and does so even when a later group fails.
int ext3_free_blocks(handle* h, inode* i, u32 block, u32 count) {
    super_block* sb = i->i_sb;
    if (!sb) {
        printk("ext3_free_blocks: nonexistent device");
        return -ENODEV;
    }
    ext3_lock_super(sb);
    ext3_sb_info* s = EXT3_SB(sb);
    ext2_super_block* es = s->s_es;
    u32 first = ext3_first_data_block(s);
    u32 freed = 0;
    // err holds journal failures and goes to ext3_report_errno at the end; damage holds what is
    // wrong with the volume or the request and does not. If both are set, err is returned.
    int err = 0, damage = 0;
    // Comparing with total - count avoids a wrap in block + count, and testing count first keeps
    // that subtraction from going below zero. With 1000 blocks and a count of 10, block 990 passes
    // and 991 is refused.
    if (block < first || count > ext3_blocks_count(s) || block > ext3_blocks_count(s) - count) {
        ext3_report_error(sb, "ext3_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu",
                          (unsigned long)block, (unsigned long)count);
        damage = -EIO;
        goto out;
    }
    while (count) {
        // count is cut to the part inside this group and overflow keeps the rest. With 8192 blocks
        // per group and first 0, block 8190 with count 5 gives 2 here and 3 for the next round.
        auto [group, bit, overflow] = ext2_split_run(block, &count, first, s->s_blocks_per_group);
        int slot = load_block_bitmap3(sb, group);
        if (slot < 0) {
            damage = slot;
            break;
        }
        buffer_head* bitmap_bh = s->s_block_bitmap[slot];
        buffer_head* gd_bh;
        ext2_group_desc* gdp = ext3_get_group_desc(sb, group, &gd_bh);
        if (!gdp) {
            damage = -EIO;
            break;
        }
        if (ext2_run_in_system_zone(sb, group, gdp, block, count)) {
            ext3_report_error(sb, "ext3_free_blocks", "Freeing blocks in system zones - Block = %lu, count = %lu",
                              (unsigned long)block, (unsigned long)count);
            damage = -EIO;
            break;
        }
        // Journal access to all three buffers is obtained before any of them changes, so a failure
        // here leaves this group untouched. Undo access also provides the committed copy that the
        // loop below marks.
        err = __ext3_journal_get_undo_access("ext3_free_blocks", h, bitmap_bh);
        if (!err) err = __ext3_journal_get_write_access("ext3_free_blocks", h, gd_bh);
        if (!err) err = __ext3_journal_get_write_access("ext3_free_blocks", h, s->s_sbh);
        if (err) break;
        char* committed = bh2jh(bitmap_bh)->b_committed_data;
        J_ASSERT(committed != nullptr);
        for (u32 k = 0; k < count; k++) {
            // The free counters rise only for a bit that was set, so freeing a block twice does
            // not inflate them. The loop carries on with the remaining blocks either way.
            if (!ext2_clear_bit(bit + k, bitmap_bh->b_data)) {
                ext3_report_error(sb, "ext3_free_blocks", "bit already cleared for block %lu",
                                  (unsigned long)(block + k));
                damage = -EIO;
            } else {
                freed++;
                ext3_le16_add(&gdp->bg_free_blocks_count, 1);
                ext3_le32_add(&es->s_free_blocks_count, 1);
            }
            // Not to be handed out again before this transaction commits.
            ext2_set_bit(bit + k, committed);
        }
        // All three buffers have been modified by now, so each is passed to the journal even if an
        // earlier call failed; the first error is kept.
        int ret = __ext3_journal_dirty_metadata("ext3_free_blocks", h, bitmap_bh);
        if (!err) err = ret;
        ret = __ext3_journal_dirty_metadata("ext3_free_blocks", h, gd_bh);
        if (!err) err = ret;
        ret = __ext3_journal_dirty_metadata("ext3_free_blocks", h, s->s_sbh);
        if (!err) err = ret;
        if (err) break;
        block += count;
        count = overflow;
    }
    sb->sb_dirt = 1;
out:
    if (err) ext3_report_errno(sb, "ext3_free_blocks", err);
    ext3_unlock_super(sb);
    if (freed) add_blocks(i, -int(freed));
    return err ? err : damage;
}

// The range test must precede the group arithmetic, since block - first would wrap for a smaller
// block. A missing group descriptor counts as not valid.
bool ext3_data_block_valid(super_block* sb, u32 block) {
    ext3_sb_info* s = EXT3_SB(sb);
    u32 first = ext3_first_data_block(s);
    if (block < first || block >= ext3_blocks_count(s)) return false;
    u32 group = (block - first) / s->s_blocks_per_group;
    ext2_group_desc* gdp = ext3_get_group_desc(sb, group, nullptr);
    return gdp && !ext2_system_block(sb, group, gdp, block);
}

// Tries the goal itself, then the rest of its group, then the other groups. Returns 0 on failure
// with the reason in errp; the initial -ENOSPC stands unless a specific error replaces it.
u32 ext3_new_block(handle* h, inode* i, u32 goal, u32*, u32*, int* errp) {
    *errp = -ENOSPC;
    super_block* sb = i->i_sb;
    if (!sb) {
        printk("ext3_new_block: nonexistent device");
        return 0;
    }
    // The space is counted before anything else and taken back if no block comes of it.
    add_blocks(i, 1);
    ext3_lock_super(sb);
    ext3_sb_info* s = EXT3_SB(sb);
    ext2_super_block* es = s->s_es;
    const u32 first = ext3_first_data_block(s);
    const u32 bpg = s->s_blocks_per_group;
    int err = 0;
    u32 group;
    int j = -1;
    buffer_head* bitmap_bh = nullptr;
    buffer_head* gd_bh = nullptr;
    ext2_group_desc* gdp = nullptr;
    // Once free blocks are down to the reserve, only the reserved user, members of a nonzero
    // reserved group or holders of the capability may go on. Others leave with err 0, hence
    // -ENOSPC.
    if (le32_to_cpu(es->s_free_blocks_count) <= le32_to_cpu(es->s_r_blocks_count) &&
        s->s_resuid != current->fsuid && (s->s_resgid == 0 || !in_group_p(s->s_resgid)) &&
        !capable(CAP_SYS_RESOURCE))
        goto out;
    if (goal < first || goal >= ext3_blocks_count(s)) goal = first;
retry:
    group = (goal - first) / bpg;
    gdp = ext3_get_group_desc(sb, group, &gd_bh);
    if (!gdp) goto io_error;
    if (le16_to_cpu(gdp->bg_free_blocks_count) > 0) {
        u32 bit = (goal - first) % bpg;
        int slot = load_block_bitmap3(sb, group);
        if (slot < 0) goto io_error;
        bitmap_bh = s->s_block_bitmap[slot];
        if (ext3_block_allocatable(bit, bitmap_bh)) {
            j = int(bit);
            goto got_block;
        }
        j = find_next_usable_block(int(bit), bitmap_bh, bpg);
        if (j >= 0) goto search_back;
    }
    // The group number advances before use, so the goal's group comes last: with 4 groups and goal
    // group 2 the order is 3, 0, 1, 2. That last visit covers the bits before the goal.
    for (u32 k = 0; k < s->s_groups_count; k++) {
        if (++group >= s->s_groups_count) group = 0;
        gdp = ext3_get_group_desc(sb, group, &gd_bh);
        if (!gdp) goto io_error;
        if (!le16_to_cpu(gdp->bg_free_blocks_count)) continue;
        int slot = load_block_bitmap3(sb, group);
        if (slot < 0) goto io_error;
        bitmap_bh = s->s_block_bitmap[slot];
        j = find_next_usable_block(-1, bitmap_bh, bpg);
        if (j >= 0) goto search_back;
    }
    goto out;
search_back:
    // The byte scan returns only the first bit of a byte, though free bits may precede it. If 61
    // to 63 are usable and 60 is not, a hit at 64 moves back to 61, leaving no small gap.
    for (int k = 0; k < 7 && j > 0 && ext3_block_allocatable(u32(j - 1), bitmap_bh); k++) j--;
got_block : {
    err = __ext3_journal_get_undo_access("ext3_new_block", h, bitmap_bh);
    if (!err) err = __ext3_journal_get_write_access("ext3_new_block", h, gd_bh);
    if (!err) err = __ext3_journal_get_write_access("ext3_new_block", h, s->s_sbh);
    if (err) goto out;
    u32 block = u32(j) + group * bpg + first;
    if (ext2_system_block(sb, group, gdp, block)) {
        // A bitmap that shows the group's own records free is wrong: they are marked in use,
        // never handed out, and the search goes on.
        ext3_report_error(sb, "ext3_new_block", "Allocating block in system zone - block = %u", block);
        ext2_set_bit(u32(j), bitmap_bh->b_data);
        // The bitmap was wrong, so the counters may be too; the zero checks keep them from
        // wrapping.
        if (le16_to_cpu(gdp->bg_free_blocks_count)) ext3_le16_add(&gdp->bg_free_blocks_count, -1);
        if (le32_to_cpu(es->s_free_blocks_count)) ext3_le32_add(&es->s_free_blocks_count, -1);
        err = __ext3_journal_dirty_metadata("ext3_new_block", h, bitmap_bh);
        if (!err) err = __ext3_journal_dirty_metadata("ext3_new_block", h, gd_bh);
        if (!err) err = __ext3_journal_dirty_metadata("ext3_new_block", h, s->s_sbh);
        if (err) goto out;
        // The search may go on in another group, whose bitmap and descriptor the caller's
        // credits did not count: a damaged volume must not overrun the handle.
        if (journal_extend(h, 2)) goto io_error;
        // The goal is unchanged, but the bit just set can no longer be found, so each retry has
        // one candidate fewer.
        j = -1;
        goto retry;
    }
    J_ASSERT(!ext2_test_bit(u32(j), bitmap_bh->b_data));
    if (const u8* copy = committed_copy(bitmap_bh)) J_ASSERT(!ext2_test_bit(u32(j), copy));
    ext2_set_bit(u32(j), bitmap_bh->b_data);
    err = __ext3_journal_dirty_metadata("ext3_new_block", h, bitmap_bh);
    if (block >= ext3_blocks_count(s)) {
        ext3_report_error(sb, "ext3_new_block", "block(%d) >= blocks count(%d) - block_group = %d, es == %p ",
                          int(block), int(ext3_blocks_count(s)), int(group), (void*)es);
        goto out;
    }
    ext3_le16_add(&gdp->bg_free_blocks_count, -1);
    ext3_le32_add(&es->s_free_blocks_count, -1);
    int ret = __ext3_journal_dirty_metadata("ext3_new_block", h, gd_bh);
    if (!err) err = ret;
    ret = __ext3_journal_dirty_metadata("ext3_new_block", h, s->s_sbh);
    if (!err) err = ret;
    sb->sb_dirt = 1;
    if (err) goto out;
    ext3_unlock_super(sb);
    *errp = 0;
    return block;
}
io_error:
    err = -EIO;
out:
    // An err of 0 means no space or no permission to use the reserve: errp keeps -ENOSPC and
    // nothing is reported as a volume error.
    if (err) {
        *errp = err;
        ext3_report_errno(sb, "ext3_new_block", err);
    }
    ext3_unlock_super(sb);
    add_blocks(i, -1);
    return 0;
}

// Reads the counter without the super block lock, so the value may already be out of date when the
// caller uses it.
u32 ext3_total_free_blocks(super_block* sb) { return le32_to_cpu(EXT3_SB(sb)->s_es->s_free_blocks_count); }

// The ext2 part of the super block leads the ext3 part: the sparse-copy rules are shared.
int ext3_group_has_super_copy(super_block* sb, u32 group) { return ext2_group_has_super_copy(sb, group); }

u32 ext3_group_desc_copy_blocks(super_block* sb, u32 group) { return ext2_group_desc_copy_blocks(sb, group); }
