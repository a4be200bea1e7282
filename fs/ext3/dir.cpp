// ext3 directories, block by block through the buffer cache: checked entries, reading with
// read-ahead, lookup in batches of blocks, adding and removing entries inside a handle.
#include "ext3.h"
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>
#include <tavek/file_table.h>
#include <tavek/readdir.h>
#include <tavek/dcache.h>
#include <tavek/time.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/sched.h>

namespace {

using dirent = ext2_dir_entry;

// Records are reached by casting into the block's data, so the result is usable only while the
// caller holds its reference on bh. No bounds are tested here; callers keep offset inside the
// block.
dirent* entry_at(buffer_head* bh, u32 offset) { return reinterpret_cast<dirent*>(bh->b_data + offset); }

// An inode number of zero marks an unused record, which never matches even when its old name bytes
// are still there. Zero is the same in either byte order, so the field needs no conversion. The
// lengths are compared first, so memcmp reads only len bytes.
bool name_matches(unsigned len, const char* name, dirent* de) {
    return de->inode && len == de->name_len && !memcmp(name, de->name, len);
}

// Without the filetype feature the byte stays 0, and readdir then reports type 0 too.
void set_de_type(super_block* sb, dirent* de, inode* i) {
    de->file_type = 0;
    if (i && ext3_has_filetype(sb)) de->file_type = ext2_type_by_mode(i->i_mode);
}

}  // namespace

// Returns 1 for a usable entry and 0 for a bad one, after reporting it; the report may abort the
// journal or panic, as the error policy says. The offset argument appears only in the message,
// because the position in the block comes from the pointers.
int ext3_check_entry(const char* function, inode* dir, ext2_dir_entry* de, buffer_head* bh, u32 offset) {
    const char* error = nullptr;
    unsigned rlen = le16_to_cpu(de->rec_len);
    u32 in_block = u32(reinterpret_cast<char*>(de) - bh->b_data);
    // The order matters for the message, as only the first failure is named. A record has 8 bytes
    // of header plus the name, rounded up to 4: a 5-byte name needs 13, so 16, and a rec_len of 12
    // fails the third test. The minimum of 12 also guarantees that a walk over checked entries
    // moves forward.
    if (rlen < 12) error = "rec_len is smaller than minimal";
    else if (rlen % 4) error = "rec_len % 4 != 0";
    else if (rlen < ext2_dir_rec_len(de->name_len)) error = "rec_len is too small for name_len";
    else if (in_block + rlen > bh->b_size) error = "directory entry across blocks";
    else if (le32_to_cpu(de->inode) > ext3_inodes_count(EXT3_SB(dir->i_sb))) error = "inode out of bounds";
    if (error)
        ext3_report_error(dir->i_sb, function,
                          "bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d",
                          (unsigned long)dir->i_ino, error, (unsigned long)offset,
                          (unsigned long)le32_to_cpu(de->inode), int(rlen), int(de->name_len));
    return error == nullptr;
}

// Hands out entries from at most one block per call once something has been stored; holes, and
// blocks with nothing in use, are passed over until an entry turns up or the directory ends. The
// file position is the only cursor between calls, so it moves past an entry only after fill has
// accepted it.
int ext3_readdir(file* f, void* buffer, readdir_callback fill) {
    inode* dir = f->f_dentry->d_inode;
    super_block* sb = dir->i_sb;
    u32 bs = sb->sb_blocksize;
    u32 stored = 0;
    int error = 0;
    // Remembered so that the signal test is skipped on the first pass, and a call always tries at
    // least one block.
    loff_t first = f->f_pos;
    while (!error && !stored && f->f_pos < dir->i_size) {
        // A walk over a huge damaged directory goes back to user space between blocks when a
        // signal waits, so Ctrl-C ends it; the position keeps where it stopped.
        if (f->f_pos != first && current->signal_pending) return -ERESTARTSYS;
        long blk = long(u64(f->f_pos) >> sb->sb_blocksize_bits);
        u32 offset = u32(f->f_pos & (bs - 1));
        int err;
        buffer_head* bh = ext3_read_block(nullptr, dir, blk, 0, &err);
        if (!bh) {
            ext3_report_error(sb, "ext3_readdir", "directory #%lu contains a hole at offset %lu",
                              (unsigned long)dir->i_ino, (unsigned long)f->f_pos);
            // Moves to the start of the next block: with 1024-byte blocks, position 1500 has
            // offset 476, so 548 is added and reading goes on at 2048.
            f->f_pos += bs - offset;
            continue;
        }
        if (!offset) {
            // Read-ahead covers 8 KB whatever the block size: 1024-byte blocks give 16 >> 1 = 8
            // blocks, 4096-byte blocks give 16 >> 3 = 2. It starts only at a block's beginning, so
            // resuming in the middle does not ask again.
            u32 ahead = 16u >> (sb->sb_blocksize_bits - 9);
            buffer_head* batch[16];
            u32 n = 0;
            for (u32 k = 1; k <= ahead; k++) {
                buffer_head* tmp = ext3_getblk(nullptr, dir, blk + long(k), 0, &err);
                if (!tmp) continue;
                if (!buffer_uptodate(tmp) && !buffer_locked(tmp)) batch[n++] = tmp;
                else brelse(tmp);
            }
            if (n) ll_rw_block(READA, int(n), batch);
            // The references were needed only to submit the reads. The blocks stay in the buffer
            // cache, where a later ext3_read_block can find them.
            for (u32 k = 0; k < n; k++) brelse(batch[k]);
        }
    revalidate:
        // The directory changed since this position was stored, so the position may now lie inside
        // a merged record. Walking from the block's start finds the first entry boundary at or
        // after it. With records of 12, 28 and 40 bytes, a stored offset of 24 becomes 40.
        if (f->f_version != dir->i_version) {
            u32 k = 0;
            while (k < bs && k < offset) {
                dirent* de = entry_at(bh, k);
                // These lengths have not been checked yet; one below 12, zero above all, could
                // keep the walk from advancing.
                if (le16_to_cpu(de->rec_len) < 12) break;
                k += le16_to_cpu(de->rec_len);
            }
            offset = k;
            f->f_pos = (f->f_pos & ~loff_t(bs - 1)) | offset;
            f->f_version = dir->i_version;
        }
        while (!error && f->f_pos < dir->i_size && offset < bs) {
            dirent* de = entry_at(bh, offset);
            if (!ext3_check_entry("ext3_readdir", dir, de, bh, offset)) {
                // After a bad entry the rest of the block cannot be walked, so the position goes
                // to the next block and the following call continues from there.
                f->f_pos = (f->f_pos | (bs - 1)) + 1;
                brelse(bh);
                return int(stored);
            }
            offset += le16_to_cpu(de->rec_len);
            if (le32_to_cpu(de->inode)) {
                u32 version = f->f_version;
                // The type byte comes from the disk and is tested against the table's size before
                // it is used as an index.
                u32 type = ext3_has_filetype(sb) && de->file_type < EXT2_FT_MAX ? ext2_dirent_type[de->file_type] : 0;
                error = fill(buffer, de->name, de->name_len, f->f_pos, le32_to_cpu(de->inode), type);
                // The position still names this entry, so the next call offers it again.
                if (error) break;
                if (version != f->f_version) goto revalidate;
                stored++;
            }
            f->f_pos += le16_to_cpu(de->rec_len);
        }
        brelse(bh);
    }
    update_atime(dir);
    return 0;
}

// On success returns the buffer holding the entry, with a reference the caller must release, and
// sets res_dir to point into it. Null means not found, or a search cut short by a bad record. The
// search starts at the block of the last hit and goes round to it again, with up to eight reads in
// flight.
buffer_head* ext3_find_entry(dentry* d, ext2_dir_entry** res_dir) {
    inode* dir = d->d_parent->d_inode;
    super_block* sb = dir->i_sb;
    const char* name = reinterpret_cast<const char*>(d->d_name.name);
    unsigned namelen = d->d_name.len;
    *res_dir = nullptr;
    if (namelen > EXT2_NAME_LEN) return nullptr;
    constexpr int NAMEI_RA = 8;
    buffer_head* batch[NAMEI_RA] = {};
    u32 nblocks = u32(u64(dir->i_size) >> sb->sb_blocksize_bits);
    u32 start = EXT3_I(dir)->i_dir_start_lookup;
    // The remembered block may lie past the end of the directory as it is now.
    if (start >= nblocks) start = 0;
    u32 block = start;
    int ra_max = 0, ra_ptr = 0;
    // Two cursors run over the same sequence: next is the block to request, block the one being
    // searched. With 10 blocks and start 5, the first batch is 5 to 9 and 0 to 2, the second 3 and
    // 4.
    u32 next = start;
    buffer_head* found = nullptr;
restart:
    do {
        if (ra_ptr >= ra_max) {
            ra_ptr = ra_max = 0;
            // The next blocks from here, without passing the end or coming round to the start.
            for (int k = 0; k < NAMEI_RA; k++) {
                if (next >= nblocks || (k && next == start)) break;
                int err;
                buffer_head* bh = ext3_getblk(nullptr, dir, long(next++), 0, &err);
                // A hole is stored as null rather than left out, so that batch slots stay in step
                // with block, which moves on by one per slot.
                batch[ra_max++] = bh;
                if (bh && !buffer_uptodate(bh) && !buffer_locked(bh)) ll_rw_block(READ, 1, &bh);
                // Wraps only when the search began past block 0; from block 0, reaching the end
                // already means all blocks were requested.
                if (next == nblocks && start) next = 0;
                if (next == start) break;
            }
            if (!ra_max) break;
        }
        buffer_head* bh = batch[ra_ptr++];
        if (bh) {
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) {
                brelse(bh);
            } else {
                u32 offset = 0;
                while (offset + 8 <= bh->b_size) {
                    dirent* de = entry_at(bh, offset);
                    // The name must end inside the block before it is compared, since this entry
                    // has not been checked yet.
                    if (offset + 8 + namelen <= bh->b_size && name_matches(namelen, name, de)) {
                        // Only a matching entry gets the full check. For the others the loop
                        // relies on its own bounds and on the test for a zero length, which would
                        // otherwise repeat the same entry forever.
                        if (!ext3_check_entry("ext3_find_entry", dir, de, bh, offset)) {
                            brelse(bh);
                            goto out;
                        }
                        // The next lookup in this directory begins at this block.
                        EXT3_I(dir)->i_dir_start_lookup = block;
                        *res_dir = de;
                        found = bh;
                        goto out;
                    }
                    unsigned rlen = le16_to_cpu(de->rec_len);
                    if (!rlen) {
                        brelse(bh);
                        goto out;
                    }
                    offset += rlen;
                }
                brelse(bh);
            }
        }
        if (++block >= nblocks) block = 0;
    } while (block != start);
    // The directory grew while it was searched: its new blocks too.
    if (u32(u64(dir->i_size) >> sb->sb_blocksize_bits) > nblocks) {
        // Setting start to 0 makes the loop end when block wraps, so just the added blocks are
        // searched: growth from 4 to 6 searches 4 and 5.
        block = nblocks;
        start = 0;
        next = nblocks;
        nblocks = u32(u64(dir->i_size) >> sb->sb_blocksize_bits);
        goto restart;
    }
// Blocks requested but not yet searched still hold references; the slot in use was already taken
// out of the batch.
out:
    while (ra_ptr < ra_max) brelse(batch[ra_ptr++]);
    return found;
}

// Puts the name into the first record with enough room, walking from block 0 and appending a block
// when none has it. The caller supplies a running handle. Here offset counts through the whole
// directory and in_block within the current block; both advance by the same record length.
int ext3_add_entry(handle* h, dentry* d, inode* i) {
    inode* dir = d->d_parent->d_inode;
    super_block* sb = dir->i_sb;
    const char* name = reinterpret_cast<const char*>(d->d_name.name);
    unsigned namelen = d->d_name.len;
    if (!namelen) return -EINVAL;
    u32 bs = sb->sb_blocksize;
    unsigned rlen = ext2_dir_rec_len(namelen);
    int retval;
    buffer_head* bh = ext3_read_block(h, dir, 0, 0, &retval);
    if (!bh) return retval;
    u32 offset = 0, in_block = 0;
    for (;;) {
        if (in_block >= bs) {
            brelse(bh);
            bh = ext3_read_block(h, dir, long(offset >> sb->sb_blocksize_bits), 1, &retval);
            if (!bh) return retval;
            in_block = 0;
            if (dir->i_size <= offset) {
                if (!dir->i_size) {
                    brelse(bh);
                    return -ENOENT;
                }
                // A new block: one unused entry over all of it.
                retval = __ext3_journal_get_write_access("ext3_add_entry", h, bh);
                if (retval) {
                    brelse(bh);
                    return retval;
                }
                // The new block must hold a valid record chain before the walk below checks it. An
                // unused record of the full block size passes the check and leaves room for the
                // name.
                dirent* de = entry_at(bh, 0);
                de->inode = 0;
                de->rec_len = cpu_to_le16(u16(bs));
                de->name_len = 0;
                de->file_type = 0;
                dir->i_size = offset + bs;
                EXT3_I(dir)->i_disksize = dir->i_size;
                EXT3_I(dir)->i_flags &= ~EXT2_BTREE_FL;
                ext3_dirty_inode_record(h, dir);
                __ext3_journal_dirty_metadata("ext3_add_entry", h, bh);
                retval = __ext3_journal_get_write_access("ext3_add_entry", h, bh);
                if (retval) {
                    brelse(bh);
                    return retval;
                }
            }
        }
        dirent* de = entry_at(bh, in_block);
        if (!ext3_check_entry("ext3_add_entry", dir, de, bh, offset)) {
            brelse(bh);
            return -ENOENT;
        }
        if (name_matches(namelen, name, de)) {
            brelse(bh);
            return -EEXIST;
        }
        unsigned have = le16_to_cpu(de->rec_len);
        // An unused record needs room for the new name alone, a used one for both names. A 3-byte
        // name takes 12 bytes and a 9-byte one 20, so a used record of 40 bytes has room for both:
        // 12 + 20 = 32.
        if ((!le32_to_cpu(de->inode) && have >= rlen) ||
            (le32_to_cpu(de->inode) && have >= ext2_dir_rec_len(de->name_len) + rlen)) {
            retval = __ext3_journal_get_write_access("ext3_add_entry", h, bh);
            // A failed claim has aborted the handle; a name written into the block anyway
            // could still reach the disk through the buffer, outside any transaction.
            if (retval) {
                brelse(bh);
                return retval;
            }
            if (le32_to_cpu(de->inode)) {
                unsigned used = ext2_dir_rec_len(de->name_len);
                // The new record takes all the slack, so the records still cover the block without
                // a gap: the 40 bytes above become 12 and 28.
                dirent* split = entry_at(bh, in_block + used);
                split->rec_len = cpu_to_le16(u16(have - used));
                de->rec_len = cpu_to_le16(u16(used));
                de = split;
            }
            set_de_type(sb, de, i);
            de->inode = cpu_to_le32(i ? u32(i->i_ino) : 0);
            de->name_len = u8(namelen);
            memcpy(de->name, name, namelen);
            dir->i_mtime = dir->i_ctime = xtime.tv_sec;
            // The name was placed without updating any hash index, so the directory must not go on
            // being marked as indexed.
            EXT3_I(dir)->i_flags &= ~EXT2_BTREE_FL;
            // The new version makes open readers find an entry boundary again before they
            // continue.
            dir->i_version = ++event;
            ext3_dirty_inode_record(h, dir);
            int err = __ext3_journal_dirty_metadata("ext3_add_entry", h, bh);
            brelse(bh);
            return err;
        }
        in_block += have;
        offset += have;
    }
}

// The entry must lie in bh, which stays referenced for the caller on every return. The walk from
// the block's start is needed because records have no back link and removal needs the predecessor.
int ext3_delete_entry(handle* h, inode* dir, ext2_dir_entry* de_del, buffer_head* bh) {
    dirent* prev = nullptr;
    u32 offset = 0;
    while (offset < bh->b_size) {
        dirent* de = entry_at(bh, offset);
        if (!ext3_check_entry("ext3_delete_entry", dir, de, bh, offset)) return -EIO;
        if (de == de_del) {
            // Write access comes before the change, so the journal can keep the old contents for a
            // transaction still committing.
            int err = __ext3_journal_get_write_access("ext3_delete_entry", h, bh);
            if (err) return err;
            // The predecessor absorbs the record: 12 and 16 bytes become one of 28, and the walk
            // no longer visits the removed name. The first record in a block has no predecessor,
            // so it is marked unused and keeps its length.
            if (prev) prev->rec_len = cpu_to_le16(u16(le16_to_cpu(prev->rec_len) + le16_to_cpu(de->rec_len)));
            else de->inode = 0;
            dir->i_version = ++event;
            return __ext3_journal_dirty_metadata("ext3_delete_entry", h, bh);
        }
        offset += le16_to_cpu(de->rec_len);
        prev = de;
    }
    return -ENOENT;
}

// Returns nonzero for empty. The first two records must be the directory's own "." and ".."; after
// them, a single record with an inode number makes the answer 0.
int ext3_empty_dir(inode* i) {
    super_block* sb = i->i_sb;
    int err;
    // A block that cannot be read, or an entry that fails its check, may hide names:
    // removing the directory would leave their inodes with no name, so it is not empty.
    buffer_head* bh = i->i_size >= 24 ? ext3_read_block(nullptr, i, 0, 0, &err) : nullptr;
    if (!bh) {
        ext3_report_warning(sb, "empty_dir", "bad directory (dir #%lu) - no data block", (unsigned long)i->i_ino);
        // Below 24 bytes there is no room for two minimal 12-byte records, hence no other names,
        // and it counts as empty. At 24 or more, the block could not be read and the answer is 0.
        return i->i_size < 24;
    }
    dirent* de = entry_at(bh, 0);
    // The second record is used only if it starts more than 12 bytes before the block's end.
    // Otherwise de1 falls back to de, which the next test rejects.
    dirent* de1 = entry_at(bh, le16_to_cpu(de->rec_len) < sb->sb_blocksize - 12 ? le16_to_cpu(de->rec_len) : 0);
    if (le32_to_cpu(de->inode) != i->i_ino || !le32_to_cpu(de1->inode) || de1 == de || de->name_len != 1 ||
        de->name[0] != '.' || de1->name_len != 2 || de1->name[0] != '.' || de1->name[1] != '.') {
        ext3_report_warning(sb, "empty_dir", "bad directory (dir #%lu) - no `.' or `..'", (unsigned long)i->i_ino);
        brelse(bh);
        return 1;
    }
    u32 bs = sb->sb_blocksize;
    u32 offset = le16_to_cpu(de->rec_len) + le16_to_cpu(de1->rec_len);
    // If ".." fills the rest of the block, for example 12 + 1012 with 1024-byte blocks, the loop
    // starts by reading block 1.
    u32 in_block = offset;
    while (offset < i->i_size) {
        if (!bh || in_block >= bs) {
            brelse(bh);
            bh = ext3_read_block(nullptr, i, long(offset >> sb->sb_blocksize_bits), 0, &err);
            in_block = 0;
            if (!bh) return 0;
        }
        dirent* e = entry_at(bh, in_block);
        if (!ext3_check_entry("empty_dir", i, e, bh, offset)) {
            brelse(bh);
            return 0;
        }
        if (le32_to_cpu(e->inode)) {
            brelse(bh);
            return 0;
        }
        in_block += le16_to_cpu(e->rec_len);
        offset += le16_to_cpu(e->rec_len);
    }
    brelse(bh);
    return 1;
}
