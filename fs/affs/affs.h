// Amiga fast and old file systems: the on-disk records, the AFFS parts of the super block and
// the inode, and the routines the AFFS files share.
#pragma once
#include <tavek/types.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/dcache.h>
#include <tavek/readdir.h>
#include <asm/semaphore.h>

struct file;
struct page;
struct statfs;
struct inode_attr_change;
struct file_operations;
struct address_space_operations;

constexpr u32 AFFS_SUPER_MAGIC = 0xadff;
// A name is stored as a length byte and its characters, so 30 of them fit the 32-byte name field.
constexpr int AFFS_NAME_MAX = 30;

// Block types (word 0) and secondary types (last word).
enum : s32 {
    T_SHORT = 2,
    T_LIST = 16,
    T_DATA = 8,
    ST_ROOT = 1,
    ST_USERDIR = 2,
    ST_SOFTLINK = 3,
    ST_LINKDIR = 4,
    // File types are negative, so the big-endian word must be converted and then read as signed. A
    // positive value does not prove a directory, as ST_SOFTLINK is 3.
    ST_FILE = -3,
    ST_LINKFILE = -4,
};

// Mount flags.
enum : u32 {
    // Each flag has its own bit, so they can be combined in one word.
    SF_INTL = 0x1,
    SF_PROTECT = 0x4,
    SF_SETUID = 0x10,
    SF_SETGID = 0x20,
    SF_SETMODE = 0x40,
    SF_MUFS = 0x100,
    SF_OFS = 0x200,
    SF_PREFIX = 0x400,
    SF_VERBOSE = 0x800,
    SF_READONLY = 0x1000,
};

// Protection bits: the owner's four deny, the group's and others' allow.
enum : u32 {
    // Because these four deny, a protection word of 0 gives the owner everything and the group and
    // others nothing. Setting 0x4 takes writing from the owner, while setting 0x400 grants it to
    // the group.
    FIBF_DELETE = 0x1,
    FIBF_EXECUTE = 0x2,
    FIBF_WRITE = 0x4,
    FIBF_READ = 0x8,
    FIBF_GRP_EXECUTE = 0x200,
    FIBF_GRP_WRITE = 0x400,
    FIBF_GRP_READ = 0x800,
    FIBF_OTR_EXECUTE = 0x2000,
    FIBF_OTR_WRITE = 0x4000,
    FIBF_OTR_READ = 0x8000,
};

struct affs_date {
    // Days count from 1 January 1978, minutes from midnight, and ticks are fiftieths of a second
    // within the minute: 90 minutes and 150 ticks are 01:30:03.
    u32 days;
    u32 mins;
    u32 ticks;
};

// The head of a header, extension or root block.
struct affs_head {
    // The disk holds these words big-endian, but they are declared as plain integers, so the
    // compiler will not catch a missing conversion.
    u32 ptype;
    u32 key;
    u32 block_count;
    u32 spare1;
    u32 first_data;
    // Chosen so that all 32-bit words of the block add up to 0, with wraparound. A word that grows
    // by n needs the checksum lowered by n.
    u32 checksum;
    // The declared length of 1 is a placeholder, so sizeof(affs_head) is not the size of the head.
    // In a 512-byte block, 24 bytes of head and 200 of tail leave 288 bytes, or 72 entries.
    u32 table[1];
};
static_assert(__builtin_offsetof(affs_head, checksum) == 20);
static_assert(__builtin_offsetof(affs_head, table) == 24);

// The last 200 bytes of a header or extension block.
struct affs_tail {
    u32 spare1;
    u16 uid;
    u16 gid;
    u32 protect;
    u32 size;
    // Starts with a length byte, as name does, and need not end in a zero.
    u8 comment[92];
    affs_date change;
    u8 name[32];
    u32 spare2;
    // For a hard link, the header block of the file or directory it stands for.
    u32 original;
    u32 link_chain;
    u32 spare3[5];
    // The next header in the same directory whose name falls in the same hash slot, or 0 at the
    // end of the chain.
    u32 hash_chain;
    u32 parent;
    // The next extension block of a file whose block list does not fit in its table, or 0 when
    // there is none.
    u32 extension;
    // The last word of the block here and in the root block alike, so it can be read before the
    // kind of block is known.
    u32 stype;
};
static_assert(sizeof(affs_tail) == 200);
// The offsets are written as distances back from the end of the block, since the tail is found
// from there: the change date lies 92 bytes before the end.
static_assert(__builtin_offsetof(affs_tail, change) == 200 - 92);
static_assert(__builtin_offsetof(affs_tail, name) == 200 - 80);
static_assert(__builtin_offsetof(affs_tail, original) == 200 - 44);
static_assert(__builtin_offsetof(affs_tail, hash_chain) == 200 - 16);

// The last 200 bytes of the root block.
struct affs_root_tail {
    u32 bm_flag;
    // The first 25 bitmap blocks; a larger volume lists the rest in blocks chained from bm_ext.
    u32 bm_blk[25];
    u32 bm_ext;
    affs_date root_change;
    u8 disk_name[32];
    u32 spare1[2];
    affs_date disk_change;
    affs_date disk_create;
    u32 spare2[3];
    u32 stype;
};
static_assert(sizeof(affs_root_tail) == 200);
static_assert(__builtin_offsetof(affs_root_tail, bm_ext) == 200 - 96);
static_assert(__builtin_offsetof(affs_root_tail, disk_change) == 200 - 40);

// An OFS data block's header.
struct affs_data_head {
    u32 ptype;
    u32 key;
    // Counts the data blocks of the file from 1, not 0.
    u32 sequence;
    u32 size;
    u32 next;
    u32 checksum;
    // The header takes 24 bytes, so a 512-byte block carries 488 bytes of file data.
    u8 data[1];
};
static_assert(__builtin_offsetof(affs_data_head, data) == 24);

struct affs_bm_info {
    u32 bm_key;
    u32 bm_free;
};

struct affs_sb_info {
    u32 s_partition_size;
    u32 s_reserved;
    u32 s_data_blksize;
    u32 s_root_block;
    u32 s_hashsize;
    u32 s_flags;
    uid_t s_uid;
    gid_t s_gid;
    u16 s_mode;
    buffer_head* s_root_bh;
    semaphore s_bmlock;
    affs_bm_info* s_bitmap;
    u32 s_bmap_count;
    u32 s_bmap_bits;
    s32 s_last_bmap;
    buffer_head* s_bmap_bh;
    char* s_prefix;
    char s_volume[32];
};
// AFFS_SB() lays this structure over bytes inside the super block, so a field that made it too big
// would overwrite what follows. The build stops here instead.
static_assert(sizeof(affs_sb_info) <= sizeof(super_block::sb_u));

// One entry of the associative extension cache.
struct affs_ext_key {
    u32 ext;
    u32 key;
};

struct affs_inode_info {
    u32 i_opencnt;
    semaphore i_link_lock;
    semaphore i_hash_lock;
    u32 i_blkcnt;
    u32 i_extcnt;
    u32* i_lc;
    u32 i_lc_size;
    u32 i_lc_shift;
    u32 i_lc_mask;
    affs_ext_key* i_ac;
    u32 i_ext_last;
    buffer_head* i_ext_bh;
    unsigned long i_mmu_private;
    u32 i_protect;
    u32 i_lastalloc;
    u32 i_pa_cnt;
};
// The same limit for the area that AFFS_I() uses inside the inode.
static_assert(sizeof(affs_inode_info) <= sizeof(inode::i_fs_info));

// Nothing is allocated: the result points into the super block and lives exactly as long.
inline affs_sb_info* AFFS_SB(super_block* sb) { return reinterpret_cast<affs_sb_info*>(sb->sb_u.bytes); }
inline affs_inode_info* AFFS_I(inode* i) { return reinterpret_cast<affs_inode_info*>(i->i_fs_info.bytes); }

inline affs_head* AFFS_HEAD(buffer_head* bh) { return reinterpret_cast<affs_head*>(bh->b_data); }
inline affs_tail* AFFS_TAIL(super_block* sb, buffer_head* bh) {
    // Counted from the end, so it holds for each block size: offset 312 in a 512-byte block, 824
    // in a 1024-byte one.
    return reinterpret_cast<affs_tail*>(bh->b_data + sb->sb_blocksize - sizeof(affs_tail));
}
inline affs_root_tail* AFFS_ROOT_TAIL(super_block* sb, buffer_head* bh) {
    return reinterpret_cast<affs_root_tail*>(bh->b_data + sb->sb_blocksize - sizeof(affs_root_tail));
}
inline affs_data_head* AFFS_DATA_HEAD(buffer_head* bh) { return reinterpret_cast<affs_data_head*>(bh->b_data); }
// Holds hash chain heads in a root or directory block, and data block numbers in a file header or
// extension block.
inline u32* AFFS_TABLE(buffer_head* bh) { return AFFS_HEAD(bh)->table; }
// Table slot of position k: the tables fill from their end.
inline u32& AFFS_BLOCK(super_block* sb, buffer_head* bh, u32 k) {
    // With 72 slots, position 0 is slot 71 and position 71 is slot 0. k must be below s_hashsize,
    // or the unsigned subtraction wraps. The reference leads straight into the buffer, so what is
    // stored must be in disk byte order and the block's checksum must follow.
    return AFFS_HEAD(bh)->table[AFFS_SB(sb)->s_hashsize - 1 - k];
}
inline bool affs_in_partition(super_block* sb, u32 block) {
    // The upper bound is exclusive: with 2 reserved blocks and a partition of 1760, blocks 2 to
    // 1759 pass.
    return block >= AFFS_SB(sb)->s_reserved && block < AFFS_SB(sb)->s_partition_size;
}

extern "C" {
// Reports, volume and mount.
void affs_error(super_block* sb, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The attribute has the compiler check the arguments from the fourth on against the format string.
void affs_warning(super_block* sb, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int affs_boot_init();
void affs_exit();

// Blocks, headers, names and hash chains.
buffer_head* affs_bread(super_block* sb, u32 block);
buffer_head* affs_getzeroblk(super_block* sb, u32 block);
buffer_head* affs_getemptyblk(super_block* sb, u32 block);
void affs_brelse(buffer_head* bh);
u32 affs_checksum_block(super_block* sb, buffer_head* bh);
void affs_fix_checksum(super_block* sb, buffer_head* bh);
void affs_adjust_checksum(buffer_head* bh, u32 delta);
void affs_adjust_bitmap_checksum(buffer_head* bh, u32 delta);
time_t affs_datestamp_to_secs(const affs_date* d);
void affs_secs_to_datestamp(time_t secs, affs_date* d);
u16 affs_prot_to_mode(u32 prot);
void affs_mode_to_prot(inode* i);
int affs_check_name(const u8* name, int len);
int affs_copy_name(u8* bstr, dentry* d);
u32 affs_hash_name(super_block* sb, const u8* name, u32 len);
buffer_head* affs_find_entry(inode* dir, dentry* d);
int affs_insert_hash(inode* dir, buffer_head* bh);
int affs_remove_hash(inode* dir, buffer_head* bh);
int affs_chain_too_long(super_block* sb, u32* steps, const char* function);
int affs_readdir(file* f, void* buffer, readdir_callback fill);
extern const dentry_operations affs_dentry_operations;
// International volumes fold accented letters as well as a to z, which changes both hashing and
// comparison of names, so they need their own operations.
extern const dentry_operations affs_intl_dentry_operations;

// Allocation bitmap.
int affs_init_bitmap(super_block* sb);
u32 affs_count_free_blocks(super_block* sb);
u32 affs_count_free_bits(u32 bytes, const u8* data);
u32 affs_balloc(inode* i, u32 goal);
void affs_free_block(super_block* sb, u32 block);
void affs_free_prealloc(inode* i);

// Inodes and directory operations.
void affs_read_inode(inode* i);
void affs_write_inode(inode* i, int wait);
void affs_put_inode(inode* i);
void affs_delete_inode(inode* i);
void affs_clear_inode(inode* i);
int affs_notify_change(dentry* d, inode_attr_change* attr);
inode* affs_new_inode(inode* dir);
int affs_add_entry(inode* dir, inode* i, dentry* d, s32 type);
int affs_remove_header(dentry* d);
dentry* affs_lookup(inode* dir, dentry* d);
int affs_create(inode* dir, dentry* d, int mode);
int affs_mkdir(inode* dir, dentry* d, int mode);
int affs_unlink(inode* dir, dentry* d);
int affs_rmdir(inode* dir, dentry* d);
int affs_link(dentry* old, inode* dir, dentry* d);
int affs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d);
int affs_symlink(inode* dir, dentry* d, const char* target);
extern const inode_operations affs_dir_inode_operations;
extern const file_operations affs_dir_operations;

// Files.
int affs_get_block(inode* i, long block, buffer_head* bh, int create);
buffer_head* affs_get_extblock(inode* i, u32 ext);
void affs_truncate(inode* i);
int affs_file_open(inode* i, file* f);
int affs_file_release(inode* i, file* f);
extern const file_operations affs_file_operations;
extern const inode_operations affs_file_inode_operations;
extern const address_space_operations affs_aops;
// Old file system blocks hold only 488 data bytes in 512, so file pages do not line up with disk
// blocks and need operations of their own.
extern const address_space_operations affs_aops_ofs;

// Symbolic links.
extern const inode_operations affs_symlink_inode_operations;
extern const address_space_operations affs_symlink_aops;
}
