// Truncation: frees every block past the size, from the partial indirect blocks of the last
// kept block down through the whole trees behind it.
#include "ext2.h"
#include <tavek/ext2_path.h>
#include <tavek/buffer_head.h>
#include <tavek/page_io.h>
#include <tavek/time.h>
#include <tavek/kernel.h>

namespace {

bool all_zeroes(const u32* p, const u32* q) {
    while (p < q)
        if (*p++) return false;
    return true;
}


// Pointers that cannot be the file's (outside the data zone, or the volume's own records)
// mean the block holding them is damaged, a data block read as an indirect one: its other
// pointers are no better, and freeing them would hand out other files' blocks. The first is
// reported, as freeing it reports it, and the branch is left allocated.
bool damaged(inode* i, const u32* p, const u32* q) {
    for (; p < q; p++) {
        u32 nr = le32_to_cpu(*p);
        if (nr && !ext2_data_block_valid(i->i_sb, nr)) {
            ext2_free_blocks(i, nr, 1);
            return true;
        }
    }
    return false;
}

// In an indirect block (in_block), a run that holds a block already free is damage too (a
// block named twice): the rest is left alone, or a block repeated all over the range would be
// reported for every copy. The inode's own few pointers are each worth freeing.
bool free_data(inode* i, u32* p, u32* q, bool in_block) {
    if (in_block && damaged(i, p, q)) return false;
    u32 first = 0, count = 0;
    for (; p < q; p++) {
        u32 nr = le32_to_cpu(*p);
        if (!nr) continue;
        if (count && first + count == nr) {
            *p = 0;
            count++;
            continue;
        }
        if (count) {
            mark_inode_dirty(i);
            if (ext2_free_blocks(i, first, count) < 0 && in_block) return false;
        }
        *p = 0;
        first = nr;
        count = 1;
    }
    if (count) {
        mark_inode_dirty(i);
        if (ext2_free_blocks(i, first, count) < 0 && in_block) return false;
    }
    return true;
}

}  // namespace

ext2_indirect* ext2_find_shared(super_block* sb, u32* slots, int depth, int offsets[4], ext2_indirect chain[4],
                                u32* top, bool clear_top) {
    *top = 0;
    int k = depth;
    while (k > 1 && !offsets[k - 1]) k--;
    int error;
    ext2_indirect* partial = ext2_read_branch(sb, slots, k, offsets, chain, &error);
    if (!partial) partial = chain + k - 1;
    // The file grew under us: the missing slot is filled now, nothing to detach.
    if (!partial->key && *partial->p) return partial;
    ext2_indirect* p = partial;
    while (p > chain && all_zeroes(reinterpret_cast<u32*>(p->bh->b_data), p->p)) p--;
    if (p == chain + k - 1 && p > chain) {
        p->p--;
    } else {
        *top = *p->p;
        if (clear_top) *p->p = 0;
    }
    while (partial > p) {
        brelse(partial->bh);
        partial--;
    }
    return partial;
}

bool ext2_free_branches(inode* i, u32* p, u32* q, int depth) {
    if (!depth) return free_data(i, p, q, true);
    if (damaged(i, p, q)) return false;
    super_block* sb = i->i_sb;
    u32 per_block = sb->sb_blocksize / 4;
    u32 previous = 0;
    bool repeated = false;
    for (; p < q; p++) {
        u32 nr = le32_to_cpu(*p);
        if (!nr) continue;
        *p = 0;
        // A damaged block filled with one pointer names one branch over and over: it was
        // released the first time, and walking it again would report every block under it.
        // Its now clear bit reports the repetition once.
        if (nr == previous) {
            if (!repeated) ext2_free_blocks(i, nr, 1);
            repeated = true;
            continue;
        }
        previous = nr;
        repeated = false;
        buffer_head* bh = bread(sb->sb_dev, nr, sb->sb_blocksize);
        if (!bh) {
            ext2_error(sb, "ext2_free_branches", "Read failure, inode=%ld, block=%ld", long(i->i_ino), long(nr));
            continue;
        }
        auto* slots = reinterpret_cast<u32*>(bh->b_data);
        bool whole = ext2_free_branches(i, slots, slots + per_block, depth - 1);
        bforget(bh);
        // Below a damaged block nothing more of this branch is trusted, this block included.
        if (!whole) return false;
        int err = ext2_free_blocks(i, nr, 1);
        mark_inode_dirty(i);
        if (err < 0) return false;
    }
    return true;
}

void ext2_truncate(inode* i) {
    if (!(S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode))) return;
    if (i->i_flags & (INODE_FLAG_APPEND | INODE_FLAG_IMMUTABLE)) return;
    super_block* sb = i->i_sb;
    ext2_inode_info* ei = EXT2_I(i);
    u32* data = ei->i_data;
    u32 per_block = sb->sb_blocksize / 4;
    ext2_release_prealloc(i);
    long iblock = long((u64(i->i_size) + sb->sb_blocksize - 1) >> sb->sb_blocksize_bits);
    block_truncate_page(i->i_mapping, i->i_size, ext2_get_block);
    int offsets[4];
    int n = ext2_block_to_path(i, iblock, offsets);
    if (n == 0) return;
    if (n == 1) {
        free_data(i, data + offsets[0], data + EXT2_NDIR_BLOCKS, false);
    } else {
        ext2_indirect chain[4];
        u32 top;
        ext2_indirect* partial = ext2_find_shared(i->i_sb, EXT2_I(i)->i_data, n, offsets, chain, &top, true);
        if (top) {
            if (partial == chain) mark_inode_dirty(i);
            else ext2_mark_sync_buffer(i, partial->bh);
            ext2_free_branches(i, &top, &top + 1, int((chain + n - 1) - partial));
        }
        while (partial > chain) {
            auto* slots = reinterpret_cast<u32*>(partial->bh->b_data);
            ext2_free_branches(i, partial->p + 1, slots + per_block, int((chain + n - 1) - partial));
            ext2_mark_sync_buffer(i, partial->bh);
            brelse(partial->bh);
            partial--;
        }
    }
    // The whole trees behind the truncation point.
    ext2_for_each_tree_past(data, offsets[0], [i](u32* slot, int depth) {
        u32 nr = *slot;
        *slot = 0;
        mark_inode_dirty(i);
        ext2_free_branches(i, &nr, &nr + 1, depth);
    });
    i->i_mtime = i->i_ctime = xtime.tv_sec;
    if ((i->i_flags & INODE_FLAG_SYNC) || (sb->sb_flags & SB_SYNCHRONOUS)) {
        fsync_buffers_list(&i->i_dirty_buffers);
        ext2_write_inode(i, 1);
    } else {
        mark_inode_dirty(i);
    }
}
