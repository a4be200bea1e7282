// The inode fields ext2 and ext3 keep alike: the copy between the on-disk record and memory,
// and the choice of a goal block. Each file system keeps its own inode record, so these take
// it as a parameter; only the fields both records name are touched.
#pragma once
#include "ext2.h"
#include <tavek/ext2_path.h>
#include <tavek/file_table.h>
#include <tavek/buffer_head.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <asm/page.h>

// Written for an id that does not fit the 16 bits of a record without the high halves.
constexpr u16 EXT2_OVERFLOW_ID = 65534;

// The identity, link count, size and times of a record, and its deletion time.
template <typename Info> void ext2_inode_head_from_disk(inode* i, const ext2_inode* raw, Info* ei, bool uid32) {
    i->i_mode = le16_to_cpu(raw->i_mode);
    i->i_uid = le16_to_cpu(raw->i_uid);
    i->i_gid = le16_to_cpu(raw->i_gid);
    if (uid32) {
        i->i_uid |= uid_t(le16_to_cpu(raw->i_uid_high)) << 16;
        i->i_gid |= gid_t(le16_to_cpu(raw->i_gid_high)) << 16;
    }
    i->i_nlink = le16_to_cpu(raw->i_links_count);
    i->i_size = le32_to_cpu(raw->i_size);
    i->i_atime = time_t(le32_to_cpu(raw->i_atime));
    i->i_ctime = time_t(le32_to_cpu(raw->i_ctime));
    i->i_mtime = time_t(le32_to_cpu(raw->i_mtime));
    ei->i_dtime = le32_to_cpu(raw->i_dtime);
}

// The rest of a record that is in use: block count, flags, the high size half and the pointers.
template <typename Info> void ext2_inode_rest_from_disk(inode* i, const ext2_inode* raw, Info* ei) {
    i->i_blksize = PAGE_SIZE;
    i->i_blkbits = i->i_sb->sb_blocksize_bits;
    i->i_blocks = le32_to_cpu(raw->i_blocks);
    i->i_version = ++event;
    ei->i_flags = le32_to_cpu(raw->i_flags);
    ei->i_faddr = le32_to_cpu(raw->i_faddr);
    ei->i_frag_no = raw->i_frag;
    ei->i_frag_size = raw->i_fsize;
    ei->i_file_acl = le32_to_cpu(raw->i_file_acl);
    if (S_ISREG(i->i_mode)) i->i_size |= s64(le32_to_cpu(raw->i_size_high)) << 32;
    else ei->i_dir_acl = le32_to_cpu(raw->i_size_high);
    i->i_generation = le32_to_cpu(raw->i_generation);
    ei->i_block_group = (u32(i->i_ino) - 1) / EXT2_SB(i->i_sb)->s_inodes_per_group;
    for (u32 k = 0; k < EXT2_N_BLOCKS; k++) ei->i_data[k] = raw->i_block[k];
}

// Fills a record from memory, with size as the size on disk. True when the size needs the
// large-file feature the super block does not have yet; setting it is the caller's.
template <typename Info>
bool ext2_inode_to_disk(const inode* i, ext2_inode* raw, const Info* ei, bool uid32, s64 size) {
    raw->i_mode = cpu_to_le16(i->i_mode);
    if (uid32) {
        raw->i_uid = cpu_to_le16(u16(i->i_uid));
        raw->i_gid = cpu_to_le16(u16(i->i_gid));
        raw->i_uid_high = ei->i_dtime ? 0 : cpu_to_le16(u16(i->i_uid >> 16));
        raw->i_gid_high = ei->i_dtime ? 0 : cpu_to_le16(u16(i->i_gid >> 16));
    } else {
        raw->i_uid = cpu_to_le16(i->i_uid > 0xffff ? EXT2_OVERFLOW_ID : u16(i->i_uid));
        raw->i_gid = cpu_to_le16(i->i_gid > 0xffff ? EXT2_OVERFLOW_ID : u16(i->i_gid));
        raw->i_uid_high = 0;
        raw->i_gid_high = 0;
    }
    raw->i_links_count = cpu_to_le16(i->i_nlink);
    raw->i_size = cpu_to_le32(u32(size));
    raw->i_atime = cpu_to_le32(u32(i->i_atime));
    raw->i_ctime = cpu_to_le32(u32(i->i_ctime));
    raw->i_mtime = cpu_to_le32(u32(i->i_mtime));
    raw->i_blocks = cpu_to_le32(i->i_blocks);
    raw->i_dtime = cpu_to_le32(ei->i_dtime);
    raw->i_flags = cpu_to_le32(ei->i_flags);
    raw->i_faddr = cpu_to_le32(ei->i_faddr);
    raw->i_frag = ei->i_frag_no;
    raw->i_fsize = ei->i_frag_size;
    raw->i_file_acl = cpu_to_le32(ei->i_file_acl);
    bool large = false;
    if (!S_ISREG(i->i_mode)) {
        raw->i_size_high = cpu_to_le32(ei->i_dir_acl);
    } else {
        raw->i_size_high = cpu_to_le32(u32(u64(size) >> 32));
        ext2_super_block* es = EXT2_SB(i->i_sb)->s_es;
        large = size > 0x7fffffff &&
                (!(es->s_feature_ro_compat & cpu_to_le32(EXT2_FEATURE_RO_COMPAT_LARGE_FILE)) || es->s_rev_level == 0);
    }
    raw->i_generation = cpu_to_le32(i->i_generation);
    if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode))
        raw->i_block[0] = cpu_to_le32(u32(i->i_rdev));
    else
        for (u32 k = 0; k < EXT2_N_BLOCKS; k++) raw->i_block[k] = ei->i_data[k];
    return large;
}

// Near the pointer before the missing one, else the indirect block holding it, else the start
// of the inode's group.
template <typename Info> u32 ext2_find_near(inode* i, Info* ei, ext2_indirect* ind) {
    const u32* start = ind->bh ? reinterpret_cast<u32*>(ind->bh->b_data) : ei->i_data;
    for (const u32* p = ind->p; p > start;)
        if (*--p) return le32_to_cpu(*p);
    if (ind->bh) return ind->bh->b_block;
    ext2_sb_info* s = EXT2_SB(i->i_sb);
    return ei->i_block_group * s->s_blocks_per_group + ext2_first_data_block(s);
}

// The goal for a new block: the next after the last allocated when writing goes on in order.
// -EAGAIN when the path changed under the lookup.
template <typename Info>
int ext2_find_goal(inode* i, Info* ei, long block, ext2_indirect chain[4], ext2_indirect* partial, u32* goal) {
    if (u32(block) == ei->i_next_alloc_block + 1) {
        ei->i_next_alloc_block++;
        ei->i_next_alloc_goal++;
    }
    if (!ext2_verify_chain(chain, partial)) return -EAGAIN;
    if (u32(block) == ei->i_next_alloc_block) *goal = ei->i_next_alloc_goal;
    if (!*goal) *goal = ext2_find_near(i, ei, partial);
    return 0;
}

inline void ext2_release_path(ext2_indirect* chain, ext2_indirect* partial) {
    for (; partial > chain; partial--) brelse(partial->bh);
}

// The generic inode's marks follow the on-disk flags.
inline void ext2_flags_to_inode(inode* i, u32 flags) {
    i->i_flags &= ~(INODE_FLAG_SYNC | INODE_FLAG_APPEND | INODE_FLAG_IMMUTABLE | INODE_FLAG_NOATIME);
    if (flags & EXT2_SYNC_FL) i->i_flags |= INODE_FLAG_SYNC;
    if (flags & EXT2_APPEND_FL) i->i_flags |= INODE_FLAG_APPEND;
    if (flags & EXT2_IMMUTABLE_FL) i->i_flags |= INODE_FLAG_IMMUTABLE;
    if (flags & EXT2_NOATIME_FL) i->i_flags |= INODE_FLAG_NOATIME;
    i->i_attr_flags = i->i_flags;
}

// A new inode in dir: its owner and group (the directory's with grpid or a set-group-id
// directory, which a new directory inherits), mode, sizes and times, and the flags it takes
// from the directory.
template <typename Info>
void ext2_init_new_inode(inode* i, const inode* dir, const Info* dir_ei, Info* ei, int mode, u32 group, bool grpid) {
    i->i_uid = current->fsuid;
    if (grpid) {
        i->i_gid = dir->i_gid;
    } else if (dir->i_mode & S_ISGID) {
        i->i_gid = dir->i_gid;
        if (S_ISDIR(u32(mode))) mode |= S_ISGID;
    } else {
        i->i_gid = current->fsgid;
    }
    i->i_mode = u16(mode);
    i->i_blkbits = i->i_sb->sb_blocksize_bits;
    i->i_blksize = PAGE_SIZE;
    i->i_blocks = 0;
    i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
    ei->i_flags = dir_ei->i_flags & ~EXT2_BTREE_FL;
    if (S_ISLNK(u32(mode))) ei->i_flags &= ~(EXT2_IMMUTABLE_FL | EXT2_APPEND_FL);
    ei->i_block_group = group;
    if (ei->i_flags & EXT2_SYNC_FL) i->i_flags |= INODE_FLAG_SYNC;
}
