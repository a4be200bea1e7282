// Truncation inside handles: the blocks past the new end are freed in runs, the handle
// extended or restarted as its credits run out, with the inode on the orphan list meanwhile.
#include "ext3.h"
#include <tavek/buffer_head.h>
#include <tavek/page_io.h>
#include <tavek/pagemap.h>
#include <tavek/mm.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/blkdev.h>

namespace {

// Room for the next run: the handle is extended, or else the transaction restarted with the
// buffer handed back and claimed again.
void try_to_extend(handle* h, inode* i, buffer_head* bh) {
    if (h->h_buffer_credits > EXT3_RESERVE_TRANS_BLOCKS) return;
    u32 blocks = i->i_blocks > 64 ? 64 : i->i_blocks;
    if (!journal_extend(h, EXT3_RESERVE_TRANS_BLOCKS + int(blocks))) return;
    if (bh) __ext3_journal_dirty_metadata("ext3_clear_blocks", h, bh);
    ext3_dirty_inode_record(h, i);
    journal_restart(h, ext3_truncate_credits(i));
    if (bh) __ext3_journal_get_write_access("ext3_clear_blocks", h, bh);
}

int clear_blocks(handle* h, inode* i, buffer_head* bh, u32 block, u32 count, u32* first, u32* last) {
    try_to_extend(h, i, bh);
    super_block* sb = i->i_sb;
    for (u32* p = first; p < last; p++) {
        u32 nr = le32_to_cpu(*p);
        if (!nr) continue;
        *p = 0;
        ext3_forget(h, 0, i, get_hash_table(sb->sb_dev, nr, sb->sb_blocksize), nr);
    }
    return ext3_free_blocks(h, i, block, count);
}

// Pointers that cannot be the file's (outside the data zone, or the volume's own records)
// mean the block holding them is damaged, a data block read as an indirect one: its other
// pointers are no better, and freeing them would hand out other files' blocks. The first is
// reported, as freeing it reports it, and the branch is left allocated.
bool damaged(handle* h, inode* i, const u32* p, const u32* q, const buffer_head* holder = nullptr) {
    for (; p < q; p++) {
        u32 nr = le32_to_cpu(*p);
        // A block that names itself would be freed once as data and again as the indirect
        // block; the second free would hit a buffer the first already gave up.
        if (holder && nr == holder->b_block) {
            ext3_report_error(i->i_sb, "ext3_free_branches", "block freed twice, inode=%ld, block=%ld",
                              long(i->i_ino), long(nr));
            return true;
        }
        if (nr && !ext3_data_block_valid(i->i_sb, nr)) {
            ext3_free_blocks(h, i, nr, 1);
            return true;
        }
    }
    return false;
}

// In an indirect block (this_bh), a run that holds a block already free is damage too (a
// block named twice): the rest is left alone, or a block repeated all over the range would be
// reported for every copy. The inode's own few pointers are each worth freeing.
bool free_data(handle* h, inode* i, buffer_head* this_bh, u32* first, u32* last) {
    if (this_bh && damaged(h, i, first, last, this_bh)) return false;
    if (this_bh && __ext3_journal_get_write_access("ext3_free_data", h, this_bh)) return false;
    bool whole = true;
    u32 block_to_free = 0, count = 0;
    u32* run_start = nullptr;
    u32* p;
    for (p = first; p < last; p++) {
        u32 nr = le32_to_cpu(*p);
        if (!nr) continue;
        // The inode's own pointer to one of the volume's records, or past its end: refused
        // and reported, and never forgotten from the journal (the buffer is the record's).
        if (!this_bh && !ext3_data_block_valid(i->i_sb, nr)) {
            if (count) clear_blocks(h, i, this_bh, block_to_free, count, run_start, p);
            count = 0;
            ext3_free_blocks(h, i, nr, 1);
            *p = 0;
            continue;
        }
        if (!count) {
            block_to_free = nr;
            run_start = p;
            count = 1;
        } else if (nr == block_to_free + count) {
            count++;
        } else {
            if (clear_blocks(h, i, this_bh, block_to_free, count, run_start, p) < 0 && this_bh) {
                whole = false;
                count = 0;
                break;
            }
            block_to_free = nr;
            run_start = p;
            count = 1;
        }
    }
    if (count && clear_blocks(h, i, this_bh, block_to_free, count, run_start, p) < 0 && this_bh) whole = false;
    if (this_bh) __ext3_journal_dirty_metadata("ext3_free_data", h, this_bh);
    return whole;
}

// False when it stopped at a damaged indirect block (reported, left allocated).
bool free_branches(handle* h, inode* i, buffer_head* parent_bh, u32* first, u32* last, int depth) {
    if (is_handle_aborted(h)) return false;
    if (!depth) return free_data(h, i, parent_bh, first, last);
    if (damaged(h, i, first, last, parent_bh)) return false;
    super_block* sb = i->i_sb;
    u32 per_block = sb->sb_blocksize / 4;
    for (u32* p = last; p-- > first;) {
        u32 nr = le32_to_cpu(*p);
        if (!nr) continue;
        buffer_head* bh = bread(sb->sb_dev, nr, sb->sb_blocksize);
        if (!bh) {
            ext3_report_error(sb, "ext3_free_branches", "Read failure, inode=%ld, block=%ld", long(i->i_ino), long(nr));
            continue;
        }
        auto* slots = reinterpret_cast<u32*>(bh->b_data);
        // Below a damaged block nothing more of this branch is trusted, this block included.
        if (!free_branches(h, i, bh, slots, slots + per_block, depth - 1)) {
            brelse(bh);
            return false;
        }
        // The indirect block goes: revoked, so that no older copy of it is replayed over
        // whatever the block holds next.
        if (ext3_forget(h, 1, i, bh, nr) == -EIO) return false;  // freed twice: reported
        if (is_handle_aborted(h)) return false;
        if (h->h_buffer_credits <= EXT3_RESERVE_TRANS_BLOCKS) {
            ext3_dirty_inode_record(h, i);
            try_to_extend(h, i, nullptr);
        }
        int err = ext3_free_blocks(h, i, nr, 1);
        if (parent_bh) {
            if (!__ext3_journal_get_write_access("ext3_free_branches", h, parent_bh)) {
                *p = 0;
                __ext3_journal_dirty_metadata("ext3_free_branches", h, parent_bh);
            }
        } else {
            *p = 0;
        }
        if (err < 0) return false;
    }
    return true;
}

handle* start_transaction(inode* i) {
    handle* h = ext3_journal_start(i, ext3_truncate_credits(i));
    if (IS_ERR(h)) ext3_report_errno(i->i_sb, "start_transaction", int(PTR_ERR(h)));
    return h;
}

}  // namespace

int ext3_block_truncate_page(handle* h, address_space* mapping, loff_t from) {
    inode* i = mapping->host;
    unsigned blocksize = i->i_sb->sb_blocksize;
    unsigned offset = unsigned(from & (PAGE_SIZE - 1));
    unsigned length = blocksize - (offset & (blocksize - 1));
    if (length == blocksize) return 0;
    page* p = grab_cache_page(mapping, u32(from >> PAGE_SHIFT));
    if (!p) return -ENOMEM;
    int err = 0;
    if (!p->buffers) create_empty_buffers(p, i->i_dev, blocksize);
    buffer_head* bh = p->buffers;
    unsigned pos = blocksize;
    long iblock = long(u64(p->index) << (PAGE_SHIFT - i->i_sb->sb_blocksize_bits));
    while (offset >= pos) {
        bh = bh->b_page_next;
        iblock++;
        pos += blocksize;
    }
    if (!buffer_mapped(bh)) {
        if (buffer_uptodate(bh)) goto unlock;
        ext3_get_block(i, iblock, bh, 0);
        if (!buffer_mapped(bh)) goto unlock;
    }
    if (page_test(p, pg_uptodate)) mark_buffer_uptodate(bh, 1);
    if (!buffer_uptodate(bh)) {
        err = -EIO;
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) goto unlock;
        err = 0;
    }
    if (ext3_should_journal_data(i)) {
        err = __ext3_journal_get_write_access("ext3_block_truncate_page", h, bh);
        if (err) goto unlock;
    }
    memset(static_cast<char*>(page_address(p)) + offset, 0, length);
    if (ext3_should_journal_data(i)) {
        err = __ext3_journal_dirty_metadata("ext3_block_truncate_page", h, bh);
    } else {
        if (ext3_should_order_data(i)) err = __ext3_journal_dirty_data("ext3_block_truncate_page", h, bh, 0);
        mark_buffer_dirty(bh);
    }
unlock:
    unlock_page(p);
    __free_page(p);
    return err;
}

void ext3_truncate(inode* i) {
    if (!(S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode))) return;
    if (S_ISLNK(i->i_mode) && !i->i_blocks) return;
    if (i->i_flags & (INODE_FLAG_APPEND | INODE_FLAG_IMMUTABLE)) return;
    handle* h = start_transaction(i);
    if (IS_ERR(h)) return;
    super_block* sb = i->i_sb;
    ext3_inode_info* ei = EXT3_I(i);
    u32* data = ei->i_data;
    u32 per_block = sb->sb_blocksize / 4;
    long last_block = long((u64(i->i_size) + sb->sb_blocksize - 1) >> sb->sb_blocksize_bits);
    ext3_block_truncate_page(h, i->i_mapping, i->i_size);
    int offsets[4];
    int n = ext3_block_to_path(i, last_block, offsets);
    if (n == 0) goto out_stop;
    if (ext3_orphan_add(h, i)) goto out_stop;
    ei->i_disksize = i->i_size;
    down_write(&ei->truncate_sem);
    if (n == 1) {
        free_data(h, i, nullptr, data + offsets[0], data + EXT2_NDIR_BLOCKS);
    } else {
        ext3_indirect chain[4];
        u32 top;
        // The detached slot is cleared by the caller inside its handle.
        ext3_indirect* partial = ext2_find_shared(i->i_sb, EXT3_I(i)->i_data, n, offsets, chain, &top, false);
        if (top) {
            if (partial == chain) {
                *partial->p = 0;
                ext3_dirty_inode_record(h, i);
            } else if (!__ext3_journal_get_write_access("ext3_truncate", h, partial->bh)) {
                *partial->p = 0;
                __ext3_journal_dirty_metadata("ext3_truncate", h, partial->bh);
            }
            free_branches(h, i, nullptr, &top, &top + 1, int((chain + n - 1) - partial));
        }
        while (partial > chain) {
            auto* slots = reinterpret_cast<u32*>(partial->bh->b_data);
            free_branches(h, i, partial->bh, partial->p + 1, slots + per_block, int((chain + n - 1) - partial));
            brelse(partial->bh);
            partial--;
        }
    }
    ext2_for_each_tree_past(data, offsets[0], [h, i](u32* slot, int depth) {
        u32 nr = *slot;
        free_branches(h, i, nullptr, &nr, &nr + 1, depth);
        *slot = 0;
    });
    up_write(&ei->truncate_sem);
    i->i_mtime = i->i_ctime = xtime.tv_sec;
    ext3_dirty_inode_record(h, i);
    if (ext3_inode_is_sync(i)) ext3_journal_set_sync(h);
out_stop:
    if (i->i_nlink) ext3_orphan_del(h, i);
    __ext3_journal_stop("ext3_truncate", sb, h);
}
