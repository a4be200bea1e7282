// The on-disk records shared by ext2 and ext3: super block, group descriptor, inode and
// directory entry. Every integer on disk is little-endian; fields are converted at each use.
#pragma once
#include <tavek/types.h>
#include <tavek/byteorder.h>

constexpr u16 EXT2_SUPER_MAGIC = 0xEF53;
constexpr u32 EXT2_ROOT_INO = 2;
constexpr u32 EXT2_GOOD_OLD_FIRST_INO = 11;
constexpr u32 EXT2_GOOD_OLD_INODE_SIZE = 128;
constexpr u32 EXT2_MIN_BLOCK_SIZE = 1024;
// Twelve direct slots are followed by one slot each for single, double and triple indirection.
// With 1024-byte blocks an indirect block holds 256 pointers, so slot 12 covers file blocks 12 to
// 267 and slot 13 starts at 268.
constexpr u32 EXT2_NDIR_BLOCKS = 12;
constexpr u32 EXT2_IND_BLOCK = 12;
constexpr u32 EXT2_DIND_BLOCK = 13;
constexpr u32 EXT2_TIND_BLOCK = 14;
constexpr u32 EXT2_N_BLOCKS = 15;
constexpr u32 EXT2_LINK_MAX = 32000;
constexpr u32 EXT2_NAME_LEN = 255;
constexpr u32 EXT2_DEFAULT_PREALLOC = 8;
constexpr u16 EXT2_DFL_MAX_MNT_COUNT = 20;

// s_state
constexpr u16 EXT2_VALID_FS = 0x0001;
// State values are separate bits, so the error bit can be set or tested without disturbing
// EXT2_VALID_FS.
constexpr u16 EXT2_ERROR_FS = 0x0002;
// s_errors
constexpr u16 EXT2_ERRORS_RO = 2;
constexpr u16 EXT2_ERRORS_PANIC = 3;

// Feature words.
constexpr u32 EXT3_FEATURE_COMPAT_HAS_JOURNAL = 0x0004;
constexpr u32 EXT2_FEATURE_INCOMPAT_FILETYPE = 0x0002;
constexpr u32 EXT3_FEATURE_INCOMPAT_RECOVER = 0x0004;
constexpr u32 EXT3_FEATURE_INCOMPAT_JOURNAL_DEV = 0x0008;
constexpr u32 EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x0001;
constexpr u32 EXT2_FEATURE_RO_COMPAT_LARGE_FILE = 0x0002;
constexpr u32 EXT2_FEATURE_RO_COMPAT_BTREE_DIR = 0x0004;
// An unknown incompatible feature forbids mounting at all. A set EXT3_FEATURE_INCOMPAT_RECOVER
// (0x0004) falls outside this mask, so a journal still waiting for replay counts as unsupported
// here.
constexpr u32 EXT2_FEATURE_INCOMPAT_SUPP = EXT2_FEATURE_INCOMPAT_FILETYPE;
// Unknown bits in this word forbid only writing. The mask is the sum of the three
// read-only-compatible features above, 1 + 2 + 4, and must grow with them.
constexpr u32 EXT2_FEATURE_RO_COMPAT_SUPP = 0x0007;

// Inode flags (i_flags on disk).
constexpr u32 EXT2_SYNC_FL = 0x0008;
constexpr u32 EXT2_IMMUTABLE_FL = 0x0010;
constexpr u32 EXT2_APPEND_FL = 0x0020;
constexpr u32 EXT2_NOATIME_FL = 0x0080;
constexpr u32 EXT2_BTREE_FL = 0x1000;
constexpr u32 EXT2_FL_USER_VISIBLE = 0x1FFF;
// EXT2_BTREE_FL (0x1000) is inside the visible mask but outside this one, so a program can see it
// and not change it.
constexpr u32 EXT2_FL_USER_MODIFIABLE = 0x00FF;

struct ext2_super_block {
    u32 s_inodes_count;
    u32 s_blocks_count;
    u32 s_r_blocks_count;
    u32 s_free_blocks_count;
    u32 s_free_inodes_count;
    u32 s_first_data_block;
    // A shift count applied to EXT2_MIN_BLOCK_SIZE: 0 means 1024-byte blocks and 2 means 1024 << 2
    // = 4096.
    u32 s_log_block_size;
    u32 s_log_frag_size;
    u32 s_blocks_per_group;
    u32 s_frags_per_group;
    u32 s_inodes_per_group;
    u32 s_mtime;
    u32 s_wtime;
    u16 s_mnt_count;
    // Signed because a negative value turns off the check by mount count.
    s16 s_max_mnt_count;
    u16 s_magic;
    u16 s_state;
    u16 s_errors;
    u16 s_minor_rev_level;
    u32 s_lastcheck;
    u32 s_checkinterval;
    u32 s_creator_os;
    u32 s_rev_level;
    u16 s_def_resuid;
    u16 s_def_resgid;
    // This field and those after it carry meaning only from revision 1 on; for revision 0 the
    // EXT2_GOOD_OLD constants supply the first inode and the inode size.
    u32 s_first_ino;
    u16 s_inode_size;
    u16 s_block_group_nr;
    u32 s_feature_compat;
    u32 s_feature_incompat;
    u32 s_feature_ro_compat;
    u8 s_uuid[16];
    u8 s_volume_name[16];
    u8 s_last_mounted[64];
    u32 s_algorithm_usage_bitmap;
    u8 s_prealloc_blocks;
    u8 s_prealloc_dir_blocks;
    u16 s_padding1;
    u8 s_journal_uuid[16];
    u32 s_journal_inum;
    u32 s_journal_dev;
    u32 s_last_orphan;
    // The named fields end at byte 236, and 197 words fill the remaining 788 bytes up to 1024. A
    // new field must take its space from here.
    u32 s_reserved[197];
};
static_assert(sizeof(ext2_super_block) == 1024);
static_assert(__builtin_offsetof(ext2_super_block, s_magic) == 56);
static_assert(__builtin_offsetof(ext2_super_block, s_errors) == 60);
static_assert(__builtin_offsetof(ext2_super_block, s_lastcheck) == 64);
static_assert(__builtin_offsetof(ext2_super_block, s_rev_level) == 76);
static_assert(__builtin_offsetof(ext2_super_block, s_def_resuid) == 80);
static_assert(__builtin_offsetof(ext2_super_block, s_first_ino) == 84);
static_assert(__builtin_offsetof(ext2_super_block, s_inode_size) == 88);
static_assert(__builtin_offsetof(ext2_super_block, s_feature_compat) == 92);
static_assert(__builtin_offsetof(ext2_super_block, s_uuid) == 104);
static_assert(__builtin_offsetof(ext2_super_block, s_prealloc_blocks) == 204);
static_assert(__builtin_offsetof(ext2_super_block, s_journal_uuid) == 208);
static_assert(__builtin_offsetof(ext2_super_block, s_journal_inum) == 224);
static_assert(__builtin_offsetof(ext2_super_block, s_last_orphan) == 232);

struct ext2_group_desc {
    u32 bg_block_bitmap;
    u32 bg_inode_bitmap;
    u32 bg_inode_table;
    u16 bg_free_blocks_count;
    u16 bg_free_inodes_count;
    u16 bg_used_dirs_count;
    u16 bg_pad;
    u32 bg_reserved[3];
};
static_assert(sizeof(ext2_group_desc) == 32);
static_assert(__builtin_offsetof(ext2_group_desc, bg_free_blocks_count) == 12);
static_assert(__builtin_offsetof(ext2_group_desc, bg_used_dirs_count) == 16);

struct ext2_inode {
    u16 i_mode;
    // Low half of the owner, with the high half in i_uid_high. User 70000 is stored as 4464 here
    // and 1 there, and each half is converted from little-endian separately.
    u16 i_uid;
    u32 i_size;
    u32 i_atime;
    u32 i_ctime;
    u32 i_mtime;
    u32 i_dtime;
    u16 i_gid;
    u16 i_links_count;
    // Counted in 512-byte units whatever the block size, so one 4096-byte block adds 8. Indirect
    // blocks are included.
    u32 i_blocks;
    u32 i_flags;
    u32 i_reserved1;
    u32 i_block[EXT2_N_BLOCKS];
    u32 i_generation;
    u32 i_file_acl;
    u32 i_size_high;  // regular files; i_dir_acl for the others
    u32 i_faddr;
    u8 i_frag;
    u8 i_fsize;
    u16 i_pad1;
    u16 i_uid_high;
    u16 i_gid_high;
    u32 i_reserved2;
};
static_assert(sizeof(ext2_inode) == 128);
static_assert(__builtin_offsetof(ext2_inode, i_dtime) == 20);
static_assert(__builtin_offsetof(ext2_inode, i_links_count) == 26);
static_assert(__builtin_offsetof(ext2_inode, i_flags) == 32);
static_assert(__builtin_offsetof(ext2_inode, i_block) == 40);
static_assert(__builtin_offsetof(ext2_inode, i_generation) == 100);
static_assert(__builtin_offsetof(ext2_inode, i_size_high) == 108);
static_assert(__builtin_offsetof(ext2_inode, i_frag) == 116);
static_assert(__builtin_offsetof(ext2_inode, i_uid_high) == 120);

// Records vary in length, so step by rec_len and never by sizeof, which reflects the longest name.
// A 5-byte name needs only 16 bytes. An inode of 0 marks an unused record, and name has no
// terminating zero.
struct ext2_dir_entry {
    u32 inode;
    u16 rec_len;
    u8 name_len;
    // Meaningful only when EXT2_FEATURE_INCOMPAT_FILETYPE is set.
    u8 file_type;
    char name[EXT2_NAME_LEN];
};
static_assert(__builtin_offsetof(ext2_dir_entry, rec_len) == 4);
static_assert(__builtin_offsetof(ext2_dir_entry, name) == 8);

// The smallest record for a name of n bytes.
constexpr unsigned ext2_dir_rec_len(unsigned n) { return (n + 8 + 3) & ~3u; }

// File-type codes of directory entries.
enum : u8 {
    EXT2_FT_UNKNOWN = 0,
    EXT2_FT_REG_FILE = 1,
    EXT2_FT_DIR = 2,
    EXT2_FT_CHRDEV = 3,
    EXT2_FT_BLKDEV = 4,
    EXT2_FT_FIFO = 5,
    EXT2_FT_SOCK = 6,
    EXT2_FT_SYMLINK = 7,
    EXT2_FT_MAX = 8,
};

// The file-type byte of a directory entry for an inode mode, and the readdir type of a byte.
constexpr u8 ext2_type_by_mode(u32 mode) {
    // The mask keeps the format bits and drops the permissions: 0100644 becomes 0100000, a regular
    // file.
    switch (mode & 0170000) {
    case 0100000: return EXT2_FT_REG_FILE;
    case 0040000: return EXT2_FT_DIR;
    case 0020000: return EXT2_FT_CHRDEV;
    case 0060000: return EXT2_FT_BLKDEV;
    case 0010000: return EXT2_FT_FIFO;
    case 0140000: return EXT2_FT_SOCK;
    case 0120000: return EXT2_FT_SYMLINK;
    default: return EXT2_FT_UNKNOWN;
    }
}
// Indexed by the EXT2_FT codes; each value equals the mode's format bits shifted right by 12, so a
// directory (0040000) gives 4. A byte read from disk must be checked against EXT2_FT_MAX before it
// is used as an index.
inline constexpr u8 ext2_dirent_type[EXT2_FT_MAX] = {0, 8, 4, 2, 6, 1, 12, 10};
