// AFFS inodes: an inode is its header block. Reading, writing back, attribute changes,
// release and deletion, and new headers.
#include "affs.h"
#include <tavek/attr.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Gives the private part a known start, both for a header read from disk and for a new one.
// i_extcnt begins at 1, the value an empty file keeps, and i_ext_last gets the same marker that
// affs_clear_inode puts back when it drops i_ext_bh.
void clear_affs_part(inode* i) {
    affs_inode_info* ai = AFFS_I(i);
    memset(ai, 0, sizeof *ai);
    sema_init(&ai->i_link_lock, 1);
    sema_init(&ai->i_hash_lock, 1);
    ai->i_extcnt = 1;
    ai->i_ext_last = ~0u - 1;
}

// A stored 0 means the header names no owner, so the mount's id stands in, as it does when the
// mount forces one. With mufs set, 0xffff on disk is id 0: a file of root is stored as 0xffff and
// read back as 0.
u32 id_from_disk(u16 id, bool forced, u32 forced_id, bool mufs) {
    if (!id || forced) return forced_id;
    if (id == 0xffff && mufs) return 0;
    return id;
}

// Reverse of id_from_disk. With mufs the values 0 and 0xffff change places, since a plain 0 would
// be read back as the mount's id and not as root.
u16 id_to_disk(u32 id, bool mufs) {
    if (mufs && id == 0) return 0xffff;
    if (mufs && id == 0xffff) return 0;
    return u16(id);
}

}  // namespace

extern "C" void affs_read_inode(inode* i) {
    super_block* sb = i->i_sb;
    affs_sb_info* s = AFFS_SB(sb);
    buffer_head* bh = affs_bread(sb, i->i_ino);
    if (!bh) {
        affs_warning(sb, "read_inode", "Cannot read block %d", int(i->i_ino));
        make_bad_inode(i);
        return;
    }
    // Nothing in the block is used before its checksum and type hold. A bad inode is later skipped
    // by affs_write_inode, and affs_delete_inode leaves its block allocated.
    if (affs_checksum_block(sb, bh) || be32_to_cpu(AFFS_HEAD(bh)->ptype) != u32(T_SHORT)) {
        affs_warning(sb, "read_inode", "Checksum or type (ptype=%d) error on inode %d",
                     int(be32_to_cpu(AFFS_HEAD(bh)->ptype)), int(i->i_ino));
        affs_brelse(bh);
        make_bad_inode(i);
        return;
    }
    affs_tail* t = AFFS_TAIL(sb, bh);
    affs_inode_info* ai = AFFS_I(i);
    i->i_size = 0;
    i->i_nlink = 1;
    i->i_mode = 0;
    clear_affs_part(i);
    ai->i_protect = be32_to_cpu(t->protect);
    i->i_mode = (s->s_flags & SF_SETMODE) ? s->s_mode : affs_prot_to_mode(ai->i_protect);
    bool mufs = s->s_flags & SF_MUFS;
    i->i_uid = id_from_disk(be16_to_cpu(t->uid), s->s_flags & SF_SETUID, s->s_uid, mufs);
    i->i_gid = id_from_disk(be16_to_cpu(t->gid), s->s_flags & SF_SETGID, s->s_gid, mufs);
    i->i_blksize = sb->sb_blocksize;
    i->i_blkbits = sb->sb_blocksize_bits;
    s32 stype = s32(be32_to_cpu(t->stype));
    switch (stype) {
    case ST_ROOT:
        i->i_uid = s->s_uid;
        i->i_gid = s->s_gid;
        [[fallthrough]];
    case ST_USERDIR:
        // The root takes this branch only when the mount sets a mode; otherwise it gets a fixed
        // 0755. Each read bit brings its search bit, so 0640 becomes 0750.
        if (stype == ST_USERDIR || (s->s_flags & SF_SETMODE)) {
            // Read permission lets the directory be searched.
            if (i->i_mode & 0400) i->i_mode |= 0100;
            if (i->i_mode & 040) i->i_mode |= 010;
            if (i->i_mode & 04) i->i_mode |= 01;
            i->i_mode |= S_IFDIR;
        } else {
            i->i_mode = S_IFDIR | 0755;
        }
        // The link count is a flag and not a total: 2 stands for any number of link headers on the
        // chain. remove_link relies on that and returns it to 1 when the chain runs empty.
        if (t->link_chain) i->i_nlink = 2;
        i->i_ops = &affs_dir_inode_operations;
        i->i_fops = &affs_dir_operations;
        break;
    case ST_SOFTLINK:
        i->i_mode |= S_IFLNK;
        i->i_ops = &affs_symlink_inode_operations;
        i->i_data.a_ops = &affs_symlink_aops;
        break;
    case ST_LINKDIR:
        i->i_mode |= S_IFDIR;
        break;
    // affs_lookup follows a link header to its original before calling iget, so a link header is
    // not accepted as an object in its own right.
    case ST_LINKFILE:
        affs_warning(sb, "read_inode", "inode is LINKFILE");
        affs_brelse(bh);
        make_bad_inode(i);
        return;
    case ST_FILE: {
        u32 size = be32_to_cpu(t->size);
        i->i_size = size;
        ai->i_mmu_private = size;
        if (size) {
            // blocks is the index of the last data block, so an exact fit adds nothing. With 512
            // data bytes per block and a table of 72, size 36864 gives index 71, 72 blocks and
            // i_extcnt 1; one byte more gives index 72, 73 blocks and i_extcnt 2.
            u32 blocks = (size - 1) / s->s_data_blksize;
            ai->i_blkcnt = blocks + 1;
            ai->i_extcnt = blocks / s->s_hashsize + 1;
        }
        if (t->link_chain) i->i_nlink = 2;
        i->i_mode |= S_IFREG;
        i->i_ops = &affs_file_inode_operations;
        i->i_fops = &affs_file_operations;
        i->i_data.a_ops = (s->s_flags & SF_OFS) ? &affs_aops_ofs : &affs_aops;
        break;
    }
    default:
        break;
    }
    // Counts 512-byte units, rounded up: size 513 gives 2. The sum is done in 64 bits so that a
    // size close to 4 GiB does not wrap.
    i->i_blocks = u32((u64(i->i_size) + 511) >> 9);
    i->i_atime = i->i_mtime = i->i_ctime = affs_datestamp_to_secs(&t->change);
    affs_brelse(bh);
}

extern "C" void affs_write_inode(inode* i, int) {
    super_block* sb = i->i_sb;
    affs_sb_info* s = AFFS_SB(sb);
    // An inode without links is about to have its header freed, and a bad one never matched its
    // block, so neither is written.
    if (!i->i_nlink || is_bad_inode(i)) return;
    buffer_head* bh = affs_bread(sb, i->i_ino);
    if (!bh) {
        affs_error(sb, "write_inode", "Cannot read block %lu", static_cast<unsigned long>(i->i_ino));
        return;
    }
    affs_tail* t = AFFS_TAIL(sb, bh);
    if (s32(be32_to_cpu(t->stype)) == ST_ROOT) {
        affs_secs_to_datestamp(i->i_mtime, &AFFS_ROOT_TAIL(sb, bh)->root_change);
    } else {
        t->protect = cpu_to_be32(AFFS_I(i)->i_protect);
        t->size = cpu_to_be32(u32(i->i_size));
        affs_secs_to_datestamp(i->i_mtime, &t->change);
        if (i->i_ino != s->s_root_block) {
            bool mufs = s->s_flags & SF_MUFS;
            // A forced id exists only in memory. The owner on disk is left alone, so a later mount
            // without the option still finds it.
            if (!(s->s_flags & SF_SETUID)) t->uid = cpu_to_be16(id_to_disk(i->i_uid, mufs));
            if (!(s->s_flags & SF_SETGID)) t->gid = cpu_to_be16(id_to_disk(i->i_gid, mufs));
        }
    }
    // Must follow the last change to the block, or affs_read_inode would reject the header next
    // time.
    affs_fix_checksum(sb, bh);
    mark_buffer_dirty(bh);
    buffer_insert_inode_queue(bh, i);
    affs_brelse(bh);
}

extern "C" int affs_notify_change(dentry* d, inode_attr_change* attr) {
    inode* i = d->d_inode;
    u32 flags = AFFS_SB(i->i_sb)->s_flags;
    int error = inode_change_ok(i, attr);
    if (error) return error;
    // Refuses changes to values the mount options dictate; affs_write_inode would not store a
    // forced owner, for instance.
    if (((attr->ac_valid & CHG_UID) && (flags & SF_SETUID)) || ((attr->ac_valid & CHG_GID) && (flags & SF_SETGID)) ||
        ((attr->ac_valid & CHG_MODE) && (flags & (SF_SETMODE | SF_PROTECT))))
        return -EPERM;
    error = inode_setattr(i, attr);
    // The header holds protection bits, not a mode. Without this step affs_write_inode would store
    // the old i_protect and the change would be lost on the next read.
    if (!error && (attr->ac_valid & CHG_MODE)) affs_mode_to_prot(i);
    return error;
}

extern "C" void affs_put_inode(inode* i) {
    // Directories take blocks for their entries' headers the same way.
    affs_free_prealloc(i);
    // A count of 1 means the caller holds the last reference. affs_read_inode sets both sizes
    // equal, so a file whose size has not moved skips the truncate.
    if (i->i_count == 1 && S_ISREG(i->i_mode) && !(i->i_sb->sb_flags & SB_RDONLY) &&
        u64(i->i_size) != AFFS_I(i)->i_mmu_private)
        affs_truncate(i);
}

// Runs once the last reference to an unlinked inode is gone. Size 0 makes the truncate give up the
// file's data, and the header block goes last: once free, it can come back from affs_new_inode
// under the same inode number, so this inode's state has to be gone by then.
extern "C" void affs_delete_inode(inode* i) {
    i->i_size = 0;
    bool writable = !(i->i_sb->sb_flags & SB_RDONLY);
    if (S_ISREG(i->i_mode) && writable && !is_bad_inode(i)) affs_truncate(i);
    // Its buffers stay dirty in the cache and reach the disk; the inode no longer tracks them.
    drop_inode_buffer_lists(i);
    clear_inode(i);
    if (writable && !is_bad_inode(i)) affs_free_block(i->i_sb, i->i_ino);
}

extern "C" void affs_clear_inode(inode* i) {
    affs_inode_info* ai = AFFS_I(i);
    if (ai->i_lc) {
        // One page is released for both pointers: i_ac is reset along with i_lc and is not freed
        // by itself.
        free_page(reinterpret_cast<unsigned long>(ai->i_lc));
        ai->i_lc = nullptr;
        ai->i_ac = nullptr;
    }
    affs_brelse(ai->i_ext_bh);
    ai->i_ext_bh = nullptr;
    ai->i_ext_last = ~0u - 1;
}

// Returns a hashed inode with one link and one reference, its header block zeroed and dirty. Mode
// and operations are left to the caller, and affs_add_entry fills in the header. Null means that
// no inode, block or buffer could be had.
extern "C" inode* affs_new_inode(inode* dir) {
    super_block* sb = dir->i_sb;
    inode* i = get_empty_inode();
    if (!i) return nullptr;
    i->i_sb = sb;
    i->i_dev = sb->sb_dev;
    i->i_blkbits = sb->sb_blocksize_bits;
    i->i_blksize = sb->sb_blocksize;
    clear_affs_part(i);
    u32 block = affs_balloc(dir, dir->i_ino);
    if (!block) {
        iput(i);
        return nullptr;
    }
    buffer_head* bh = affs_getzeroblk(sb, block);
    if (!bh) {
        // The inode does not carry this block number yet, so the block has to be given back by
        // hand.
        affs_free_block(sb, block);
        iput(i);
        return nullptr;
    }
    mark_buffer_dirty(bh);
    buffer_insert_inode_queue(bh, i);
    affs_brelse(bh);
    i->i_uid = current->fsuid;
    i->i_gid = current->fsgid;
    // The header's block number is the inode number, and it must be set before insert_inode_hash,
    // which files the inode under it.
    i->i_ino = block;
    i->i_nlink = 1;
    i->i_mtime = i->i_atime = i->i_ctime = xtime.tv_sec;
    insert_inode_hash(i);
    return i;
}
