// Inodes between the inode table and memory, and the mapping of file blocks through the direct
// and indirect pointers, allocating missing branches on demand.
#include "ext2.h"
#include "inode_fields.h"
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
#include <tavek/time.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Moves inodes between their table records and memory, and maps file blocks to device blocks for
// the page operations. Loading and saving share one lookup that turns an inode number into a held
// buffer and a byte offset. Mapping turns a block number into a path of offsets and follows it
// into a chain of pointers. A missing tail is built out of sight and then linked in by a single
// pointer store. The chain is checked again before that store, and a path that changed meanwhile
// sends the mapping back to its start.
bool inode_is_sync(inode* i) {
    return (i->i_flags & INODE_FLAG_SYNC) || (i->i_sb->sb_flags & SB_SYNCHRONOUS);
}

}  // namespace

// Inode numbers start at 1, hence the subtraction. With 8192 inodes of 128 bytes per group and
// 4096-byte blocks, inode 8300 is index 107 of group 1: byte 13696, so block 3 of the table at
// offset 1408. The caller must brelse the result, and offset is set only on success.
buffer_head* ext2_inode_record(super_block* sb, u32 ino, ext2_report report, const char* function, u32* offset) {
    ext2_sb_info* s = EXT2_SB(sb);
    u32 group = (ino - 1) / s->s_inodes_per_group;
    if (group >= s->s_groups_count) {
        report(sb, function, "group >= groups count");
        return nullptr;
    }
    buffer_head* desc_bh = s->s_group_desc[group >> s->s_desc_per_block_bits];
    if (!desc_bh) {
        report(sb, function, "Descriptor not loaded");
        return nullptr;
    }
    // The high bits of the group choose the descriptor block and the low bits the entry in it:
    // with 128 descriptors per block, group 130 is entry 2 of block 1.
    auto* gdp = reinterpret_cast<ext2_group_desc*>(desc_bh->b_data) + (group & (s->s_desc_per_block - 1));
    u32 byte = ((ino - 1) % s->s_inodes_per_group) * s->s_inode_size;
    u32 block = le32_to_cpu(gdp->bg_inode_table) + (byte >> sb->sb_blocksize_bits);
    buffer_head* bh = bread(sb->sb_dev, block, sb->sb_blocksize);
    if (!bh) {
        report(sb, function, "unable to read inode block - inode=%lu, block=%lu", (unsigned long)ino,
               (unsigned long)block);
        return nullptr;
    }
    *offset = byte & (sb->sb_blocksize - 1);
    return bh;
}

void ext2_set_inode_flags(inode* i) { ext2_flags_to_inode(i, EXT2_I(i)->i_flags); }

void ext2_mark_sync_buffer(inode* i, buffer_head* bh) {
    mark_buffer_dirty(bh);
    buffer_insert_inode_queue(bh, i);
    // A regular file on a synchronous mount, without the inode's own sync flag, does not wait
    // here; its buffer is just dirtied and queued on the inode.
    if ((S_ISDIR(i->i_mode) && (i->i_sb->sb_flags & SB_SYNCHRONOUS)) || (i->i_flags & INODE_FLAG_SYNC)) {
        ll_rw_block(WRITE, 1, &bh);
        wait_on_buffer(bh);
    }
}

// Depends on i_mode, i_blocks and the first pointer, so a loaded inode must have its whole record
// copied before this runs.
void ext2_pick_inode_ops(inode* i, const ext2_inode_tables& t, u32 first_pointer) {
    if (S_ISREG(i->i_mode)) {
        i->i_ops = t.file;
        i->i_fops = t.file_fops;
        i->i_mapping->a_ops = t.aops;
    } else if (S_ISDIR(i->i_mode)) {
        i->i_ops = t.dir;
        i->i_fops = t.dir_fops;
        i->i_mapping->a_ops = t.aops;
    } else if (S_ISLNK(i->i_mode)) {
        // A link without blocks keeps its target text in the pointer array itself, the way
        // ext2_symlink stores short targets.
        if (!i->i_blocks) {
            i->i_ops = t.fast_symlink;
        } else {
            i->i_ops = &page_symlink_inode_operations;
            i->i_mapping->a_ops = t.aops;
        }
    } else {
        // Device inodes keep their device number in the first pointer slot. The slot is still in
        // disk byte order in memory, hence the conversion.
        init_special_inode(i, i->i_mode, int(le32_to_cpu(first_pointer)));
    }
}

void ext2_set_inode_ops(inode* i) {
    static constexpr ext2_inode_tables tables = {
        .file = &ext2_file_inode_operations,
        .file_fops = &ext2_file_operations,
        .dir = &ext2_dir_inode_operations,
        .dir_fops = &ext2_dir_operations,
        .fast_symlink = &ext2_fast_symlink_inode_operations,
        .aops = &ext2_aops,
    };
    if (i->i_ino == 3 || i->i_ino == 4) return;
    ext2_pick_inode_ops(i, tables, EXT2_I(i)->i_data[0]);
}

void ext2_read_inode(inode* i) {
    super_block* sb = i->i_sb;
    ext2_sb_info* s = EXT2_SB(sb);
    ext2_inode_info* ei = EXT2_I(i);
    u32 ino = i->i_ino;
    // The record fills only part of this structure. The allocation hints read by ext2_find_goal,
    // among others, must start from zero.
    memset(ei, 0, sizeof(*ei));
    if ((ino != EXT2_ROOT_INO && ino != 3 && ino != 4 && ino < s->s_first_ino) || ino > ext2_inodes_count(s)) {
        ext2_error(sb, "ext2_read_inode", "bad inode number: %lu", (unsigned long)ino);
        make_bad_inode(i);
        return;
    }
    u32 offset;
    buffer_head* bh = ext2_inode_record(sb, ino, ext2_error, "ext2_read_inode", &offset);
    if (!bh) {
        make_bad_inode(i);
        return;
    }
    auto* raw = reinterpret_cast<ext2_inode*>(bh->b_data + offset);
    ext2_inode_head_from_disk(i, raw, ei, !(s->s_mount_opt & EXT2_MOUNT_NO_UID32));
    // No links together with no mode or a set deletion time marks a freed record. One with no
    // links but a mode and no deletion time is still loaded.
    if (!i->i_nlink && (!i->i_mode || ei->i_dtime)) {
        brelse(bh);
        make_bad_inode(i);
        return;
    }
    // Must come before brelse, since raw points into the buffer. It also adds the high half of a
    // regular file's size, so the size can be judged only after it.
    ext2_inode_rest_from_disk(i, raw, ei);
    brelse(bh);
    // A size beyond what the pointers can reach is damage, not a file.
    if (i->i_size < 0 || u64(i->i_size) > sb->sb_maxbytes) {
        ext2_error(sb, "ext2_read_inode", "bad inode size - inode=%lu", (unsigned long)ino);
        make_bad_inode(i);
        return;
    }
    ext2_set_inode_ops(i);
    ext2_set_inode_flags(i);
}

int ext2_write_inode(inode* i, int wait) {
    super_block* sb = i->i_sb;
    ext2_sb_info* s = EXT2_SB(sb);
    ext2_inode_info* ei = EXT2_I(i);
    u32 ino = i->i_ino;
    if ((ino != EXT2_ROOT_INO && ino < s->s_first_ino) || ino > ext2_inodes_count(s)) {
        ext2_error(sb, "ext2_write_inode", "bad inode number: %lu", (unsigned long)ino);
        return -EIO;
    }
    u32 offset;
    buffer_head* bh = ext2_inode_record(sb, ino, ext2_error, "ext2_write_inode", &offset);
    if (!bh) return -EIO;
    auto* raw = reinterpret_cast<ext2_inode*>(bh->b_data + offset);
    // True for a regular file above 0x7fffffff bytes when the super block does not announce large
    // files yet. The revision is raised first because feature flags belong to revision 1.
    if (ext2_inode_to_disk(i, raw, ei, !(s->s_mount_opt & EXT2_MOUNT_NO_UID32), i->i_size)) {
        ext2_update_dynamic_rev(sb);
        s->s_es->s_feature_ro_compat |= cpu_to_le32(EXT2_FEATURE_RO_COMPAT_LARGE_FILE);
        ext2_write_super(sb);
    }
    mark_buffer_dirty(bh);
    int error = 0;
    // Without wait the record is only dirtied, and a later write failure does not show in the
    // return value.
    if (wait) {
        ll_rw_block(WRITE, 1, &bh);
        wait_on_buffer(bh);
        if (buffer_req(bh) && !buffer_uptodate(bh)) {
            printk("IO error syncing ext2 inode [%s:%08lx]\n", bdevname(sb->sb_dev), (unsigned long)ino);
            error = -EIO;
        }
    }
    brelse(bh);
    return error;
}

void ext2_write_inode_op(inode* i, int wait) {
    // The operation answers nothing: the inode keeps the failure for the caller that waits.
    if (ext2_write_inode(i, wait) && wait) i->i_state |= INODE_WRITE_ERROR;
}

void ext2_delete_inode(inode* i) {
    // A read-only mount writes nothing, not even for an inode found with no links.
    if (is_bad_inode(i) || i->i_ino == 3 || i->i_ino == 4 || (i->i_sb->sb_flags & SB_RDONLY)) {
        clear_inode(i);
        return;
    }
    // The deletion time is put in the record before any block is given back, so that
    // ext2_read_inode takes the record for a deleted one.
    EXT2_I(i)->i_dtime = u32(xtime.tv_sec);
    mark_inode_dirty(i);
    ext2_write_inode(i, inode_is_sync(i));
    i->i_size = 0;
    // The block test also keeps short symlinks out of truncation, where their target text would be
    // taken for block pointers.
    if (i->i_blocks) ext2_truncate(i);
    ext2_free_inode(i);
}

// Returns the depth of the path, 1 to 4, or 0 after a warning. In the ext2 layout with 1024-byte
// blocks, block 5 is the path {5} and block 20 is {12, 8}.
int ext2_block_to_path(inode* i, long block, int offsets[4]) {
    const char* complaint = nullptr;
    int n = ext2_path_of_block(EXT2_SB(i->i_sb)->s_addr_per_block_bits, block, offsets, &complaint);
    if (!n) ext2_warning(i->i_sb, "ext2_block_to_path", "%s", complaint);
    return n;
}

// Returns null when the whole path exists, else the last link filled in. With err 0 that link is a
// hole, its key being 0; otherwise err tells why the walk stopped there. The first link has no
// buffer, as its slot lies in the inode; later ones hold a buffer that the caller gives back with
// ext2_release_path.
ext2_indirect* ext2_read_branch(super_block* sb, u32* slots, int depth, const int* offsets, ext2_indirect chain[4],
                                int* err) {
    ext2_indirect* p = chain;
    *err = 0;
    ext2_add_chain(p, nullptr, slots + *offsets);
    if (!p->key) return p;
    while (--depth) {
        buffer_head* bh = bread(sb->sb_dev, le32_to_cpu(p->key), sb->sb_blocksize);
        if (!bh) {
            *err = -EIO;
            return p;
        }
        // bread can sleep, and the pointers already followed may be changed meanwhile. The block
        // just read counts only if they still hold.
        if (!ext2_verify_chain(chain, p)) {
            brelse(bh);
            *err = -EAGAIN;
            return p;
        }
        ext2_add_chain(++p, bh, reinterpret_cast<u32*>(bh->b_data) + *++offsets);
        if (!p->key) return p;
    }
    return nullptr;
}

ext2_indirect* ext2_get_branch(inode* i, int depth, const int* offsets, ext2_indirect chain[4], int* err) {
    return ext2_read_branch(i->i_sb, EXT2_I(i)->i_data, depth, offsets, chain, err);
}

namespace {

// Builds the missing tail unseen by lookups. For num 3 and new blocks A, B and C, branch[0].key is
// A, A's buffer points to B and B's to C, the data block. The slot that should hold A stays empty
// until splice_branch fills it.
int alloc_branch(inode* i, int num, const int* offsets, ext2_indirect* branch, u32 goal) {
    super_block* sb = i->i_sb;
    int error;
    int n = 0;
    u32 parent = ext2_alloc_one_block(i, goal, &error);
    branch[0].key = cpu_to_le32(parent);
    if (parent) {
        for (n = 1; n < num; n++) {
            u32 nr = ext2_alloc_one_block(i, parent, &error);
            if (!nr) break;
            branch[n].key = cpu_to_le32(nr);
            // getblk reads nothing from disk, so the block is cleared under its lock and marked up
            // to date only once it holds the new pointer.
            buffer_head* bh = getblk(sb->sb_dev, parent, sb->sb_blocksize);
            lock_buffer(bh);
            memset(bh->b_data, 0, sb->sb_blocksize);
            branch[n].bh = bh;
            branch[n].p = reinterpret_cast<u32*>(bh->b_data) + offsets[n];
            *branch[n].p = branch[n].key;
            mark_buffer_uptodate(bh, 1);
            unlock_buffer(bh);
            ext2_mark_sync_buffer(i, bh);
            parent = nr;
        }
    }
    // Here n counts the blocks obtained, and links 1 to n - 1 have a buffer. Failing on the third
    // block gives n = 2: one buffer to forget and two blocks to free.
    if (n == num) return 0;
    for (int k = 1; k < n; k++) bforget(branch[k].bh);
    for (int k = 0; k < n; k++) ext2_free_blocks(i, le32_to_cpu(branch[k].key), 1);
    return error;
}

int splice_branch(inode* i, long block, ext2_indirect chain[4], ext2_indirect* where, int num) {
    ext2_inode_info* ei = EXT2_I(i);
    // The check stops before where, because alloc_branch has already put the new block number in
    // its key. That slot is tested on its own and must still be empty.
    if (!ext2_verify_chain(chain, where - 1) || *where->p) {
        for (int k = 1; k < num; k++) bforget(where[k].bh);
        for (int k = 0; k < num; k++) ext2_free_blocks(i, le32_to_cpu(where[k].key), 1);
        return -EAGAIN;
    }
    *where->p = where->key;
    // Remembered for writing in order: if block 9 was put at 5000, ext2_find_goal moves both hints
    // on and asks for 5001 for block 10.
    ei->i_next_alloc_block = u32(block);
    ei->i_next_alloc_goal = le32_to_cpu(where[num - 1].key);
    i->i_ctime = xtime.tv_sec;
    if (where->bh) ext2_mark_sync_buffer(i, where->bh);
    mark_inode_dirty(i);
    return 0;
}

}  // namespace

// A pointer into the volume's own records (or past its end) is never mapped: writing through
// it would overwrite an inode table or the super block.
static bool ext2_chain_valid(inode* i, const ext2_indirect* chain, const ext2_indirect* end) {
    for (const ext2_indirect* p = chain; p < end; ++p) {
        u32 nr = le32_to_cpu(p->key);
        // Zero is a hole and passes.
        if (nr && !ext2_data_block_valid(i->i_sb, nr)) {
            ext2_error(i->i_sb, "ext2_get_block", "block pointer out of range, inode=%ld, block=%u",
                       long(i->i_ino), nr);
            return false;
        }
    }
    return true;
}

int ext2_get_block(inode* i, long iblock, buffer_head* bh_result, int create) {
    int offsets[4];
    ext2_indirect chain[4];
    int depth = ext2_block_to_path(i, iblock, offsets);
    if (depth == 0) return -EIO;
    for (;;) {
        int error;
        ext2_indirect* partial = ext2_get_branch(i, depth, offsets, chain, &error);
        if (!error && !ext2_chain_valid(i, chain, partial ? partial : chain + depth)) {
            ext2_release_path(chain, partial ? partial : chain + depth - 1);
            return -EIO;
        }
        bool fresh = false;
        if (partial) {
            // A plain lookup of a hole returns 0 with bh_result left as it was, so the caller sees
            // a hole by the missing BH_MAPPED.
            if (!create || error == -EIO) {
                ext2_release_path(chain, partial);
                return error;
            }
            u32 goal = 0;
            if (error == -EAGAIN || ext2_find_goal(i, EXT2_I(i), iblock, chain, partial, &goal) < 0) {
                ext2_release_path(chain, partial);
                continue;
            }
            // With depth 3 and the gap at the second link, left is 2: an indirect block and the
            // data block.
            int left = int((chain + depth) - partial);
            error = alloc_branch(i, left, offsets + (partial - chain), partial, goal);
            if (error) {
                // Releases just the buffers gained by reading the path; alloc_branch has already
                // dropped its own.
                ext2_release_path(chain, partial);
                return error;
            }
            if (splice_branch(i, iblock, chain, partial, left) < 0) {
                ext2_release_path(chain, partial);
                continue;
            }
            fresh = true;
        }
        bh_result->b_dev = i->i_dev;
        bh_result->b_block = le32_to_cpu(chain[depth - 1].key);
        // BH_NEW tells the caller that the block's old contents mean nothing and that parts it
        // does not write must be cleared.
        buffer_set(bh_result, fresh ? BH_MAPPED | BH_NEW : BH_MAPPED);
        ext2_release_path(chain, chain + depth - 1);
        return 0;
    }
}

namespace {

int ext2_readpage(file*, page* p) { return block_read_full_page(p, ext2_get_block); }
int ext2_writepage(page* p) {
    inode* i = p->mapping->host;
    int error = block_write_full_page(p, ext2_get_block);
    // A page a shared map dirtied is written after the last close and iput, which give back
    // the preallocation window: one opened here would stay taken with no owner.
    if (!__atomic_load_n(&i->i_count, __ATOMIC_SEQ_CST)) ext2_release_prealloc(i);
    return error;
}
int ext2_prepare_write(file*, page* p, unsigned from, unsigned to) {
    return block_prepare_write(p, from, to, ext2_get_block);
}
int ext2_bmap(address_space* mapping, long block) { return generic_block_bmap(mapping, block, ext2_get_block); }
int ext2_direct_IO(int rw, inode* i, kiobuf* iobuf, unsigned long block, int size) {
    return generic_direct_IO(rw, i, iobuf, block, size, ext2_get_block);
}

}  // namespace

constinit const address_space_operations ext2_aops = {
    .writepage = ext2_writepage,
    .readpage = ext2_readpage,
    .sync_page = block_sync_page,
    .prepare_write = ext2_prepare_write,
    .commit_write = generic_commit_write,
    .bmap = ext2_bmap,
    .direct_IO = ext2_direct_IO,
};
