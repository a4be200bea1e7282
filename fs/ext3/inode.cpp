// ext3 inodes: records read and written through the journal, block mapping with allocation
// inside a handle, and the page operations of the three data modes.
#include "ext3.h"
#include "../ext2/inode_fields.h"
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/page_io.h>
#include <tavek/writeback.h>
#include <tavek/pagemap.h>
#include <tavek/namei.h>
#include <tavek/attr.h>
#include <tavek/file_table.h>
#include <tavek/chrdev.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Allocates num blocks and links them among themselves: the number of each block is stored in the
// block before it. Nothing on the inode points at the branch yet, so it stays invisible until
// splice_branch stores branch[0].key.
int alloc_branch(handle* h, inode* i, int num, const int* offsets, ext3_indirect* branch, u32 goal) {
    super_block* sb = i->i_sb;
    int err = 0;
    int n = 0;
    u32 parent = ext3_new_block(h, i, goal, nullptr, nullptr, &err);
    branch[0].key = cpu_to_le32(parent);
    if (parent) {
        for (n = 1; n < num; n++) {
            u32 nr = ext3_new_block(h, i, parent, nullptr, nullptr, &err);
            if (!nr) break;
            branch[n].key = cpu_to_le32(nr);
            buffer_head* bh = getblk(sb->sb_dev, parent, sb->sb_blocksize);
            branch[n].bh = bh;
            lock_buffer(bh);
            // Create access suits a block whose old contents do not matter: it is zeroed below
            // instead of being read from disk. The buffer stays locked until it is marked up to
            // date, so nobody takes a half-filled block for a valid one.
            err = __ext3_journal_get_create_access("ext3_alloc_branch", h, bh);
            if (err) {
                unlock_buffer(bh);
                brelse(bh);
                break;
            }
            memset(bh->b_data, 0, sb->sb_blocksize);
            branch[n].p = reinterpret_cast<u32*>(bh->b_data) + offsets[n];
            *branch[n].p = branch[n].key;
            mark_buffer_uptodate(bh, 1);
            unlock_buffer(bh);
            err = __ext3_journal_dirty_metadata("ext3_alloc_branch", h, bh);
            if (err) break;
            parent = nr;
        }
    }
    if (n == num) return 0;
    for (int k = 1; k < n; k++) journal_forget(h, branch[k].bh);
    for (int k = 0; k < n; k++) ext3_free_blocks(h, i, le32_to_cpu(branch[k].key), 1);
    return err;
}

// Hooks the finished branch into the tree by storing a single pointer at where->p. A null
// where->bh means that the pointer sits in the inode itself, so there is no index block to claim
// and the inode record carries the change.
int splice_branch(handle* h, inode* i, long block, ext3_indirect chain[4], ext3_indirect* where, int num) {
    ext3_inode_info* ei = EXT3_I(i);
    int err = 0;
    if (where->bh) {
        err = __ext3_journal_get_write_access("ext3_splice_branch", h, where->bh);
        if (err) goto err_out;
    }
    // Allocation can sleep, and other tasks may hold truncate_sem for reading too, so the path
    // above and the empty slot are checked again. If either has changed, -EAGAIN makes
    // ext3_get_block_handle walk the tree afresh.
    if (!ext2_verify_chain(chain, where - 1) || *where->p) {
        err = -EAGAIN;
        goto err_out;
    }
    *where->p = where->key;
    ei->i_next_alloc_block = u32(block);
    ei->i_next_alloc_goal = le32_to_cpu(where[num - 1].key);
    i->i_ctime = xtime.tv_sec;
    ext3_dirty_inode_record(h, i);
    if (where->bh) {
        err = __ext3_journal_dirty_metadata("ext3_splice_branch", h, where->bh);
        if (err) goto err_out;
    }
    return 0;
err_out:
    for (int k = 1; k < num; k++) journal_forget(h, where[k].bh);
    // On -EAGAIN nothing points at the new blocks, so they can go back. A journal error may come
    // after the pointer was stored, and freeing then would leave the tree pointing at free blocks.
    if (err == -EAGAIN)
        for (int k = 0; k < num; k++) ext3_free_blocks(h, i, le32_to_cpu(where[k].key), 1);
    return err;
}

// Copies the inode into its on-disk record inside the handle. It uses up the reference in iloc->bh
// on each path, so the caller must not touch that buffer afterwards.
int ext3_do_update_inode(handle* h, inode* i, ext3_iloc* iloc) {
    super_block* sb = i->i_sb;
    ext3_sb_info* s = EXT3_SB(sb);
    ext3_inode_info* ei = EXT3_I(i);
    ext2_inode* raw = iloc->raw_inode;
    buffer_head* bh = iloc->bh;
    int err = __ext3_journal_get_write_access("ext3_do_update_inode", h, bh);
    if (err) {
        brelse(bh);
        return err;
    }
    if (ei->i_state & EXT3_STATE_NEW) memset(raw, 0, sizeof *raw);
    // A nonzero result means that the volume must carry the large-file feature, so the super block
    // is changed under the same handle as the record.
    if (ext2_inode_to_disk(i, raw, ei, !(s->s_mount_opt & EXT3_MOUNT_NO_UID32), ei->i_disksize)) {
        ext2_super_block* es = s->s_es;
        err = __ext3_journal_get_write_access("ext3_do_update_inode", h, s->s_sbh);
        if (err) {
            brelse(bh);
            return err;
        }
        ext3_update_dynamic_rev(sb);
        es->s_feature_ro_compat |= cpu_to_le32(EXT2_FEATURE_RO_COMPAT_LARGE_FILE);
        sb->sb_dirt = 1;
        ext3_journal_set_sync(h);
        err = __ext3_journal_dirty_metadata("ext3_do_update_inode", h, s->s_sbh);
    }
    int rc = __ext3_journal_dirty_metadata("ext3_do_update_inode", h, bh);
    if (!err) err = rc;
    ei->i_state &= ~EXT3_STATE_NEW;
    brelse(bh);
    return err;
}

int ext3_readpage(file*, page* p) { return block_read_full_page(p, ext3_get_block); }

// Calls fn for every buffer of the page that overlaps [from, to); stops at an error.
template <typename F> int walk_page_buffers(page* p, unsigned from, unsigned to, bool* partial, F fn) {
    // The page must already have buffers. With 1024-byte buffers and the range 1000 to 2100, fn is
    // called for the first three; the fourth starts at 3072 and only has its up-to-date state
    // noted in partial.
    buffer_head* head = p->buffers;
    buffer_head* bh = head;
    unsigned start = 0;
    int err = 0;
    do {
        buffer_head* next = bh->b_page_next;
        unsigned end = start + bh->b_size;
        if (end <= from || start >= to) {
            if (partial && !buffer_uptodate(bh)) *partial = true;
        } else {
            int ret = fn(bh);
            if (!err) err = ret;
            if (err) break;
        }
        start = end;
        bh = next;
    } while (bh != head);
    return err;
}

// On success the handle stays open: the data is copied next, and ext3_commit_write picks the
// handle up with journal_current_handle and stops it. Only a failure stops it here.
int ext3_prepare_write(file*, page* p, unsigned from, unsigned to) {
    inode* i = p->mapping->host;
    handle* h = ext3_journal_start(i, ext3_page_write_credits(i));
    if (IS_ERR(h)) return int(PTR_ERR(h));
    int err = block_prepare_write(p, from, to, ext3_get_block);
    if (!err && ext3_should_journal_data(i))
        err = walk_page_buffers(p, from, to, nullptr, [h](buffer_head* bh) {
            return __ext3_journal_get_write_access("do_journal_get_write_access", h, bh);
        });
    if (err) {
        int stop = journal_stop(h);
        if (stop) ext3_report_errno(i->i_sb, "ext3_prepare_write", stop);
    }
    return err;
}

int ext3_commit_write(file* f, page* p, unsigned from, unsigned to) {
    handle* h = journal_current_handle();
    inode* i = p->mapping->host;
    int ret = 0;
    if (ext3_should_journal_data(i)) {
        bool partial = false;
        ret = walk_page_buffers(p, from, to, &partial, [h](buffer_head* bh) {
            mark_buffer_uptodate(bh, 1);
            return __ext3_journal_dirty_metadata("commit_write_fn", h, bh);
        });
        if (!partial) page_set(p, pg_uptodate);
        // This branch bypasses generic_commit_write, so it moves i_size itself: with 4096-byte
        // pages, page 2 and a to of 100 give an end of 8292.
        loff_t end = (loff_t(p->index) << PAGE_SHIFT) + to;
        if (end > i->i_size) i->i_size = end;
        EXT3_I(i)->i_state |= EXT3_STATE_JDATA;
    } else {
        if (ext3_should_order_data(i))
            ret = walk_page_buffers(p, from, to, nullptr, [h, i](buffer_head* bh) {
                // Ordered mode files the buffers with the running transaction, so that the data
                // reaches the disk before the commit that makes its blocks visible.
                int err = __ext3_journal_dirty_data("journal_dirty_sync_data", h, bh, 0);
                buffer_insert_inode_data_queue(bh, i);
                return err;
            });
        int rc = generic_commit_write(f, p, from, to);
        if (!ret) ret = rc;
    }
    // i_disksize grows inside the handle that covers the write, so the longer size is journalled
    // together with the blocks behind it.
    if (i->i_size > EXT3_I(i)->i_disksize) {
        EXT3_I(i)->i_disksize = i->i_size;
        int rc = ext3_dirty_inode_record(h, i);
        if (!ret) ret = rc;
    }
    int rc = __ext3_journal_stop("ext3_commit_write", i->i_sb, h);
    if (!ret) ret = rc;
    return ret;
}

int ext3_writepage(page* p) {
    J_ASSERT(page_test(p, pg_locked));
    inode* i = p->mapping->host;
    // A task already inside a transaction has set no credits aside for this page, so the page goes
    // back on the dirty list for a later attempt and the call reports success.
    if (journal_current_handle()) goto redirty;
    {
        int credits = ext3_page_write_credits(i);
        // A task that is reclaiming memory must not wait for journal space, as the commit it waits
        // for may itself need memory; journal_try_start fails instead of blocking.
        handle* h = (current->flags & PF_MEMALLOC) ? journal_try_start(EXT3_JOURNAL(i), credits)
                                                   : ext3_journal_start(i, credits);
        if (IS_ERR(h)) {
            if (is_journal_aborted(EXT3_JOURNAL(i))) {
                // Never writable again: back on the dirty list it would come straight back
                // to the write-out loop that called us, for ever. The bit keeps the data.
                __atomic_fetch_or(&p->flags, 1u << pg_dirty, __ATOMIC_SEQ_CST);
                page_set(p, pg_error);
            } else {
                set_page_dirty(p);
            }
            unlock_page(p);
            return int(PTR_ERR(h));
        }
        bool track = ext3_should_order_data(i) || ext3_should_journal_data(i);
        if (track) {
            if (!p->buffers) create_empty_buffers(p, i->i_dev, i->i_sb->sb_blocksize);
            walk_page_buffers(p, 0, PAGE_SIZE, nullptr, [](buffer_head* bh) {
                get_bh(bh);
                return 0;
            });
        }
        // The page is unlocked by the write; its buffers are still held here.
        buffer_head* head = p->buffers;
        int ret = block_write_full_page(p, ext3_get_block);
        if (track && head) {
            buffer_head* bh = head;
            do {
                // The next pointer is read before put_bh, because the buffer may be freed once its
                // reference is gone.
                buffer_head* next = bh->b_page_next;
                int err = __ext3_journal_dirty_data("journal_dirty_async_data", h, bh, 1);
                buffer_insert_inode_data_queue(bh, i);
                put_bh(bh);
                if (!ret) ret = err;
                bh = next;
            } while (bh != head);
        }
        int rc = __ext3_journal_stop("ext3_writepage", i->i_sb, h);
        if (!ret) ret = rc;
        return ret;
    }
redirty:
    set_page_dirty(p);
    unlock_page(p);
    return 0;
}

int ext3_block_map(address_space* mapping, long block) {
    inode* i = mapping->host;
    if (EXT3_I(i)->i_state & EXT3_STATE_JDATA) {
        // Journalled data may not have reached its final block yet, so the journal is flushed
        // before a block number is handed out. The flag is cleared first, so a later query flushes
        // again only after another journalled write. A failed flush yields 0, meaning no mapping.
        EXT3_I(i)->i_state &= ~EXT3_STATE_JDATA;
        journal* j = EXT3_JOURNAL(i);
        journal_lock_updates(j);
        int err = journal_flush(j);
        journal_unlock_updates(j);
        if (err) return 0;
    }
    return generic_block_bmap(mapping, block, ext3_get_block);
}

int ext3_flush_page(page* p, unsigned long offset) {
    return journal_flushpage(EXT3_JOURNAL(p->mapping->host), p, offset);
}

int ext3_release_page(page* p, int gfp_mask) {
    return journal_try_to_free_buffers(EXT3_JOURNAL(p->mapping->host), p, u32(gfp_mask));
}

}  // namespace

// If the blocks of a page divide the 12 direct pointers evenly, no page straddles the direct and
// indirect ranges. With 4 blocks per page the result is 2 * (4 + 3) + 2 = 16, or 23 for journalled
// data; with 8, a page can cover blocks 8 to 15, and the results are 28 and 41.
int ext3_page_write_credits(inode* i) {
    int b = journal_blocks_per_page(i);
    int indirect = (12 % b == 0) ? 3 : 5;
    return ext3_should_journal_data(i) ? 3 * (b + indirect) + 2 : 2 * (b + indirect) + 2;
}

int ext3_truncate_credits(inode* i) {
    u32 blocks = i->i_blocks > 64 ? 64 : i->i_blocks;
    return 22 + int(blocks);
}

void ext3_set_inode_flags(inode* i) { ext2_flags_to_inode(i, EXT3_I(i)->i_flags); }

void ext3_set_inode_ops(inode* i) {
    static constexpr ext2_inode_tables tables = {
        .file = &ext3_file_inode_operations,
        .file_fops = &ext3_file_operations,
        .dir = &ext3_dir_inode_operations,
        .dir_fops = &ext3_dir_operations,
        .fast_symlink = &ext3_fast_symlink_inode_operations,
        .aops = &ext3_aops,
    };
    ext2_pick_inode_ops(i, tables, EXT3_I(i)->i_data[0]);
}

// Finds the buffer that holds the on-disk record. On success the caller owns the reference in
// iloc->bh; on failure iloc is not filled in.
int ext3_get_inode_loc(inode* i, ext3_iloc* iloc) {
    super_block* sb = i->i_sb;
    ext3_sb_info* s = EXT3_SB(sb);
    u32 ino = i->i_ino;
    // Reserved numbers are refused apart from the few listed. The separate test for zero matters
    // when s_journal_inum is 0, because number 0 would then match the journal inode and pass.
    if ((ino != EXT2_ROOT_INO && ino != 3 && ino != 4 && ino != le32_to_cpu(s->s_es->s_journal_inum) &&
         ino < s->s_first_ino) ||
        ino > ext3_inodes_count(s) || !ino) {
        ext3_report_error(sb, "ext3_get_inode_loc", "bad inode number: %lu", (unsigned long)ino);
        return -EIO;
    }
    u32 offset;
    buffer_head* bh = ext2_inode_record(sb, ino, ext3_report_error, "ext3_get_inode_loc", &offset);
    if (!bh) return -EIO;
    iloc->bh = bh;
    iloc->raw_inode = reinterpret_cast<ext2_inode*>(bh->b_data + offset);
    iloc->block_group = (ino - 1) / s->s_inodes_per_group;
    return 0;
}

void ext3_inode_read(inode* i) {
    super_block* sb = i->i_sb;
    ext3_sb_info* s = EXT3_SB(sb);
    ext3_inode_info* ei = EXT3_I(i);
    // The zeroing has to come before the semaphore and the list are set up, as it would wipe them;
    // both are then usable even if the read fails below.
    memset(ei, 0, sizeof *ei);
    init_rwsem(&ei->truncate_sem);
    list_init(&ei->i_orphan);
    ext3_iloc iloc;
    if (ext3_get_inode_loc(i, &iloc)) {
        make_bad_inode(i);
        return;
    }
    ext2_inode* raw = iloc.raw_inode;
    ext2_inode_head_from_disk(i, raw, ei, !(s->s_mount_opt & EXT3_MOUNT_NO_UID32));
    // A record without links is deleted, unless the orphan clean-up is about to finish it.
    if (!i->i_nlink && (!i->i_mode || !(s->s_mount_state & EXT3_ORPHAN_FS))) {
        brelse(iloc.bh);
        make_bad_inode(i);
        return;
    }
    ext2_inode_rest_from_disk(i, raw, ei);
    ei->i_disksize = i->i_size;
    brelse(iloc.bh);
    if (i->i_size < 0 || u64(i->i_size) > sb->sb_maxbytes) {
        ext3_report_error(sb, "ext3_inode_read", "bad inode size - inode=%lu", (unsigned long)i->i_ino);
        make_bad_inode(i);
        return;
    }
    if (i->i_ino != 3 && i->i_ino != 4) ext3_set_inode_ops(i);
    ext3_set_inode_flags(i);
}

// Pins the inode's record and gets write access to it for a later ext3_mark_iloc_dirty. Without a
// handle it returns 0 and leaves iloc unset, so callers must check the handle themselves.
int ext3_reserve_inode_write(handle* h, inode* i, ext3_iloc* iloc) {
    if (!h) return 0;
    int err = ext3_get_inode_loc(i, iloc);
    if (!err) {
        err = __ext3_journal_get_write_access("ext3_reserve_inode_write", h, iloc->bh);
        if (err) {
            brelse(iloc->bh);
            iloc->bh = nullptr;
        }
    }
    if (err) ext3_report_errno(i->i_sb, "ext3_reserve_inode_write", err);
    return err;
}

int ext3_mark_iloc_dirty(handle* h, inode* i, ext3_iloc* iloc) {
    if (!h) {
        printk(KERN_EMERG "%s: called with no handle!\n", "ext3_mark_iloc_dirty");
        brelse(iloc->bh);
        return 0;
    }
    // The record buffer was claimed by the reservation; the update claims it again (a no-op)
    // and drops the reservation's reference.
    return ext3_do_update_inode(h, i, iloc);
}

int ext3_dirty_inode_record(handle* h, inode* i) {
    ext3_iloc iloc;
    int err = ext3_reserve_inode_write(h, i, &iloc);
    if (!err && h) err = ext3_mark_iloc_dirty(h, i, &iloc);
    return err;
}

// Puts the inode's state into a transaction as soon as it is marked dirty. Inside an open handle
// the start nests and returns that same handle, so a differing transaction is reported and nothing
// is written.
void ext3_dirty_inode(inode* i) {
    handle* current_handle = journal_current_handle();
    handle* h = ext3_journal_start(i, 1);
    if (IS_ERR(h)) return;
    if (current_handle && current_handle->h_transaction != h->h_transaction) {
        printk(KERN_EMERG "%s: transactions do not match!\n", "ext3_dirty_inode");
    } else {
        ext3_dirty_inode_record(h, i);
    }
    journal_stop(h);
}

// Writes no record itself: dirtying the inode has already put it into a transaction, so a waiting
// caller needs just a commit. A task with an open handle would wait for itself, and one reclaiming
// memory could block on a commit that needs memory.
void ext3_inode_write(inode* i, int wait) {
    if (current->flags & PF_MEMALLOC) return;
    if (journal_current_handle() || !wait) return;
    ext3_commit_now(i->i_sb);
}

void ext3_put_inode(inode*) {}

// Returns how many pointers lead to the block, from 1 to 4, or 0 after a warning. With 1024-byte
// blocks, block 11 needs one pointer, block 12 two and block 268 three.
int ext3_block_to_path(inode* i, long block, int offsets[4]) {
    const char* complaint = nullptr;
    int n = ext2_path_of_block(EXT3_SB(i->i_sb)->s_addr_per_block_bits, block, offsets, &complaint);
    if (!n) ext3_report_warning(i->i_sb, "ext3_block_to_path", "%s", complaint);
    return n;
}

// A null result means the whole chain is present; otherwise the result points at the link where
// the walk stopped, and *err tells a hole from a failed read or a changed chain.
ext3_indirect* ext3_get_branch(inode* i, int depth, const int* offsets, ext3_indirect chain[4], int* err) {
    return ext2_read_branch(i->i_sb, EXT3_I(i)->i_data, depth, offsets, chain, err);
}

// A pointer into the volume's own records (or past its end) is never mapped: writing through
// it would overwrite an inode table or the super block.
static bool ext3_chain_valid(inode* i, const ext3_indirect* chain, const ext3_indirect* end) {
    for (const ext3_indirect* p = chain; p < end; ++p) {
        u32 nr = le32_to_cpu(p->key);
        if (nr && !ext3_data_block_valid(i->i_sb, nr)) {
            ext3_report_error(i->i_sb, "ext3_get_block", "block pointer out of range, inode=%ld, block=%u",
                              long(i->i_ino), nr);
            return false;
        }
    }
    return true;
}

// Maps a file block, allocating it and its missing index blocks if create is set. Each turn of the
// loop walks the tree from the inode; a turn that finds the chain changed during allocation
// releases its buffers and starts over.
int ext3_get_block_handle(handle* h, inode* i, long iblock, buffer_head* bh_result, int create) {
    int offsets[4];
    ext3_indirect chain[4];
    int depth = ext3_block_to_path(i, iblock, offsets);
    if (depth == 0) return -EIO;
    ext3_inode_info* ei = EXT3_I(i);
    for (;;) {
        int err;
        ext3_indirect* partial = ext3_get_branch(i, depth, offsets, chain, &err);
        if (!err && !ext3_chain_valid(i, chain, partial ? partial : chain + depth)) {
            ext2_release_path(chain, partial ? partial : chain + depth - 1);
            return -EIO;
        }
        bool fresh = false;
        if (partial) {
            // A lookup that meets a hole returns 0 and leaves bh_result unmapped, which is how
            // callers recognise a hole.
            if (!create || err == -EIO) {
                ext2_release_path(chain, partial);
                return err;
            }
            if (err == -EAGAIN) {
                ext2_release_path(chain, partial);
                continue;
            }
            // Holding truncate_sem for reading keeps truncation from cutting the chain between the
            // choice of a goal and the splice.
            down_read(&ei->truncate_sem);
            u32 goal = 0;
            if (ext2_find_goal(i, ei, iblock, chain, partial, &goal) < 0) {
                up_read(&ei->truncate_sem);
                ext2_release_path(chain, partial);
                continue;
            }
            // With depth 3 and the gap at chain + 1, two blocks are needed: one index block and
            // the data block.
            int left = int((chain + depth) - partial);
            err = alloc_branch(h, i, left, offsets + (partial - chain), partial, goal);
            if (!err) err = splice_branch(h, i, iblock, chain, partial, left);
            up_read(&ei->truncate_sem);
            if (err == -EAGAIN) {
                ext2_release_path(chain, partial);
                continue;
            }
            if (err) {
                ext2_release_path(chain, partial);
                return err;
            }
            if (ei->i_disksize < i->i_size) ei->i_disksize = i->i_size;
            fresh = true;
        }
        bh_result->b_dev = i->i_dev;
        bh_result->b_block = le32_to_cpu(chain[depth - 1].key);
        if (fresh) buffer_set(bh_result, BH_MAPPED | BH_NEW);
        else {
            buffer_clear(bh_result, BH_NEW);
            buffer_set(bh_result, BH_MAPPED);
        }
        ext2_release_path(chain, chain + depth - 1);
        return 0;
    }
}

// This callback has no parameter for a handle, so a creating caller must have one open in the
// current task, as ext3_prepare_write and ext3_writepage do.
int ext3_get_block(inode* i, long block, buffer_head* bh_result, int create) {
    handle* h = nullptr;
    if (create) {
        h = journal_current_handle();
        J_ASSERT(h != 0);
    }
    return ext3_get_block_handle(h, i, block, bh_result, create);
}

// The mapping is collected in a throw-away buffer head and then turned into a real one, which the
// caller must release. A null result with *errp at 0 means a hole.
buffer_head* ext3_getblk(handle* h, inode* i, long block, int create, int* errp) {
    J_ASSERT(h != nullptr || create == 0);
    buffer_head dummy;
    memset(&dummy, 0, sizeof dummy);
    *errp = ext3_get_block_handle(h, i, block, &dummy, create);
    if (*errp || !buffer_mapped(&dummy)) return nullptr;
    buffer_head* bh = getblk(dummy.b_dev, dummy.b_block, i->i_sb->sb_blocksize);
    if (!bh) {
        *errp = -EIO;
        return nullptr;
    }
    if (buffer_new(&dummy)) {
        J_ASSERT(create != 0);
        J_ASSERT(h != 0);
        // Zeroing a new block under the buffer lock hides its old contents, and marking it up to
        // date spares ext3_read_block a disk read.
        lock_buffer(bh);
        int err = __ext3_journal_get_create_access("ext3_getblk", h, bh);
        if (!err) {
            memset(bh->b_data, 0, i->i_sb->sb_blocksize);
            mark_buffer_uptodate(bh, 1);
        }
        unlock_buffer(bh);
        if (!err) err = __ext3_journal_dirty_metadata("ext3_getblk", h, bh);
        if (err) {
            *errp = err;
            brelse(bh);
            return nullptr;
        }
    }
    return bh;
}

buffer_head* ext3_read_block(handle* h, inode* i, long block, int create, int* err) {
    buffer_head* bh = ext3_getblk(h, i, block, create, err);
    if (!bh || buffer_uptodate(bh)) return bh;
    ll_rw_block(READ, 1, &bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh)) return bh;
    brelse(bh);
    *err = -EIO;
    return nullptr;
}

// Drops a freed block from the journal. Metadata also needs a revoke record: the block may be
// reused for data that is not journalled, and replaying the old copy after a crash would overwrite
// it. If the mount journals all data, the newer contents are in the log too, so forgetting is
// enough.
int ext3_forget(handle* h, int is_metadata, inode* i, buffer_head* bh, u32 block) {
    if (ext3_data_mode(i->i_sb) == EXT3_MOUNT_JOURNAL_DATA || (!is_metadata && !ext3_should_journal_data(i))) {
        if (bh) journal_forget(h, bh);
        return 0;
    }
    // A crafted volume can name one block twice on a branch: the second revoke is damage to
    // report, not a broken journal invariant.
    if (bh && buffer_test(bh, BH_Revoked)) {
        ext3_report_error(i->i_sb, "ext3_forget", "block freed twice, inode=%ld, block=%ld",
                          long(i->i_ino), long(block));
        __brelse(bh);
        return -EIO;
    }
    int err = journal_revoke(h, block, bh);
    if (err) {
        ext3_journal_abort_handle("ext3_forget", "__ext3_journal_revoke", bh, h, err);
        ext3_abort(i->i_sb, "ext3_forget", "error %d when attempting revoke", err);
    }
    return err;
}

void ext3_delete_inode(inode* i) {
    if (is_bad_inode(i) || i->i_ino == 3 || i->i_ino == 4) {
        clear_inode(i);
        return;
    }
    handle* h = ext3_journal_start(i, ext3_truncate_credits(i));
    if (IS_ERR(h)) {
        // Without a handle the inode leaves only the list in memory; the chain on disk
        // brings it back at the next mount.
        ext3_orphan_del(nullptr, i);
        if (PTR_ERR(h) != -EROFS || !(i->i_sb->sb_flags & SB_RDONLY))
            ext3_report_errno(i->i_sb, "ext3_delete_inode", int(PTR_ERR(h)));
        clear_inode(i);
        return;
    }
    if (ext3_inode_is_sync(i)) ext3_journal_set_sync(h);
    i->i_size = 0;
    // A fast symbolic link has no blocks, and its pointer area holds text that must not be read as
    // block numbers.
    if (i->i_blocks) ext3_truncate(i);
    // Until the inode is off the orphan chain, i_dtime is the link to the next orphan, so the
    // deletion time can be stored only afterwards.
    ext3_orphan_del(h, i);
    EXT3_I(i)->i_dtime = u32(xtime.tv_sec);
    // If the record could not be written, the number stays allocated. ext3_free_inode calls
    // clear_inode itself, which is why that branch does not.
    if (ext3_dirty_inode_record(h, i)) clear_inode(i);
    else ext3_free_inode(h, i);
    __ext3_journal_stop("ext3_delete_inode", i->i_sb, h);
}

int ext3_setattr(dentry* d, inode_attr_change* change) {
    inode* i = d->d_inode;
    int error = inode_change_ok(i, change);
    if (error) return error;
    int rc = 0;
    if (S_ISREG(i->i_mode) && (change->ac_valid & CHG_SIZE) && change->ac_size < i->i_size) {
        handle* h = ext3_journal_start(i, 3);
        if (IS_ERR(h)) {
            error = int(PTR_ERR(h));
            goto err_out;
        }
        // A separate transaction puts the inode on the orphan chain and lowers i_disksize before
        // inode_setattr starts to free blocks. If the machine stops during the truncation, the
        // next mount finds the inode there and can finish the job.
        error = ext3_orphan_add(h, i);
        EXT3_I(i)->i_disksize = change->ac_size;
        rc = ext3_dirty_inode_record(h, i);
        if (!error) error = rc;
        rc = __ext3_journal_stop("ext3_setattr", i->i_sb, h);
        if (!error) error = rc;
    }
    rc = inode_setattr(i, change);
    if (!error) error = rc;
    // A truncate that failed half way leaves the inode on the chain for the next mount.
    if (i->i_nlink) ext3_orphan_del(nullptr, i);
err_out:
    if (error) ext3_report_errno(i->i_sb, "ext3_setattr", error);
    return error;
}

int ext3_change_inode_journal_flag(inode* i, int on) {
    journal* j = EXT3_JOURNAL(i);
    if (is_journal_aborted(j) || (i->i_sb->sb_flags & SB_RDONLY)) return -EROFS;
    journal_lock_updates(j);
    // Buffers already in a transaction were filed under the old mode, so the journal is flushed
    // with updates locked before the flag flips.
    journal_flush(j);
    if (on) EXT3_I(i)->i_flags |= EXT3_JOURNAL_DATA_FL;
    else EXT3_I(i)->i_flags &= ~EXT3_JOURNAL_DATA_FL;
    journal_unlock_updates(j);
    // The update lock has to go first, as starting a handle waits for it. The handle is made
    // synchronous so that the changed flag is committed when it stops.
    handle* h = ext3_journal_start(i, 1);
    if (IS_ERR(h)) return int(PTR_ERR(h));
    int err = ext3_dirty_inode_record(h, i);
    ext3_journal_set_sync(h);
    int rc = journal_stop(h);
    if (!err) err = rc;
    if (err) ext3_report_errno(i->i_sb, "ext3_change_inode_journal_flag", err);
    return err;
}

constinit const address_space_operations ext3_aops = {
    .writepage = ext3_writepage,
    .readpage = ext3_readpage,
    .sync_page = block_sync_page,
    .prepare_write = ext3_prepare_write,
    .commit_write = ext3_commit_write,
    .bmap = ext3_block_map,
    .flushpage = ext3_flush_page,
    .releasepage = ext3_release_page,
    .direct_IO = nullptr,
};
