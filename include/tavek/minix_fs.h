// minix: volumes of the two revisions (16- and 32-bit zone numbers), with 14- or 30-byte names.
// Every field is in the processor's byte order.
#pragma once
#include <tavek/types.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/readdir.h>

// Lays out the disk records of both revisions, the state kept in memory for a mounted volume and
// for an inode, and the calls that work on them. Disk records must match the volume byte for byte,
// so asserts pin their sizes. The in-memory records occupy byte areas inside super_block and
// inode, reached through minix_sb and minix_i, and need no allocation of their own. The s_version
// field tells which revision's inode layout applies.
struct buffer_head;
struct dentry;
struct file;
struct page;
struct statfs;

enum : u32 {
    MINIX_BLOCK = 1024,
    MINIX_ROOT_INO = 1,
    MINIX_SUPER_MAGIC = 0x137f,
    MINIX_SUPER_MAGIC2 = 0x138f,
    MINIX2_SUPER_MAGIC = 0x2468,
    MINIX2_SUPER_MAGIC2 = 0x2478,
    MINIX_VALID_FS = 1,
    MINIX_ERROR_FS = 2,
    MINIX_V1 = 1,
    MINIX_V2 = 2,
    // Bits held by one bitmap block, 8192: bit 8200 of a map is bit 8 of its second block.
    MINIX_BITS_PER_BLOCK = 8 * MINIX_BLOCK,
};

struct minix_super_block {
    u16 s_ninodes;
    u16 s_nzones;
    u16 s_imap_blocks;
    u16 s_zmap_blocks;
    u16 s_firstdatazone;
    u16 s_log_zone_size;
    u32 s_max_size;
    u16 s_magic;
    u16 s_state;
    // A 32-bit zone count, as s_nzones cannot express more than 65535.
    u32 s_zones;
};
static_assert(sizeof(minix_super_block) == 24);

// One block holds 32 of these. Group and link count have 8 bits each, so a value above 255 would
// be cut on storing.
struct minix_inode {
    u16 i_mode;
    u16 i_uid;
    u32 i_size;
    u32 i_time;
    u8 i_gid;
    u8 i_nlinks;
    // Seven direct zones, one single indirect and one double indirect; the tenth entry in
    // minix2_inode adds a triple indirect one.
    u16 i_zone[9];
};
static_assert(sizeof(minix_inode) == 32);

struct minix2_inode {
    u16 i_mode;
    u16 i_nlinks;
    u16 i_uid;
    u16 i_gid;
    u32 i_size;
    u32 i_atime;
    u32 i_mtime;
    u32 i_ctime;
    u32 i_zone[10];
};
static_assert(sizeof(minix2_inode) == 64);

struct minix_dir_entry {
    u16 inode;
    char name[30];  // as long as the volume's names: never sized by this record
};

struct minix_sb_info {
    u32 s_ninodes;
    u32 s_nzones;
    u32 s_imap_blocks;
    u32 s_zmap_blocks;
    u32 s_firstdatazone;
    u32 s_log_zone_size;
    u32 s_max_size;
    // Bytes per directory entry: 2 for the inode number plus the name, so 16 or 32. Stepping by
    // sizeof(minix_dir_entry), which is 32, would skip every other entry with 14-byte names.
    u32 s_dirsize;
    u32 s_namelen;
    u32 s_link_max;
    buffer_head** s_imap;
    buffer_head** s_zmap;
    buffer_head* s_sbh;
    minix_super_block* s_ms;
    u16 s_mount_state;
    u16 s_version;
};
static_assert(sizeof(minix_sb_info) <= sizeof(super_block::sb_u));

struct minix_inode_info {
    // Both arrays share the same bytes, so zone numbers must be read back at the width they were
    // stored with.
    union {
        u16 i1_data[16];
        u32 i2_data[16];
    } u;
};
static_assert(sizeof(minix_inode_info) <= sizeof(inode::i_fs_info));

inline minix_sb_info* minix_sb(super_block* sb) { return reinterpret_cast<minix_sb_info*>(sb->sb_u.bytes); }
inline minix_inode_info* minix_i(inode* i) { return reinterpret_cast<minix_inode_info*>(i->i_fs_info.bytes); }

extern "C" {
int minix_boot_init();
void minix_exit();
super_block* minix_read_super(super_block* sb, void* data, int silent);
int minix_statfs(super_block* sb, statfs* buf);
void minix_read_inode(inode* i);
void minix_write_inode(inode* i, int wait);
void minix_delete_inode(inode* i);
void minix_put_super(super_block* sb);
void minix_write_super(super_block* sb);
int minix_remount(super_block* sb, int* flags, char* data);
void minix_set_inode(inode* i, int rdev);
int minix_sync_inode(inode* i);
int minix_sync_file(file* f, dentry* d, int datasync);

inode* minix_new_inode(inode* dir, int* error);
void minix_free_inode(inode* i);
u32 minix_new_block(inode* i);
void minix_free_block(inode* i, u32 zone);
u32 minix_count_free_blocks(super_block* sb);
u32 minix_count_free_inodes(super_block* sb);
u32 minix_count_free(buffer_head** map, u32 blocks, u32 bits);
minix_inode* minix_V1_raw_inode(super_block* sb, u32 ino, buffer_head** bh);
minix2_inode* minix_V2_raw_inode(super_block* sb, u32 ino, buffer_head** bh);

int minix_get_block(inode* i, long block, buffer_head* bh_result, int create);
void minix_truncate(inode* i);

int minix_readdir(file* f, void* buffer, readdir_callback fill);
// The entry lies inside the page handed back through res_page; minix_delete_entry and
// minix_set_link take the two together.
minix_dir_entry* minix_find_entry(dentry* d, page** res_page);
int minix_add_link(dentry* d, inode* i);
int minix_delete_entry(minix_dir_entry* de, page* p);
int minix_make_empty(inode* i, inode* dir);
int minix_empty_dir(inode* i);
void minix_set_link(minix_dir_entry* de, page* p, inode* i);
minix_dir_entry* minix_dotdot(inode* dir, page** p);
u32 minix_inode_by_name(dentry* d);
}

// The largest file the zone tree of the revision can address, in bytes.
u64 minix_tree_capacity(u32 version);
extern const file_operations minix_file_operations;
extern const inode_operations minix_file_inode_operations;
extern const file_operations minix_dir_operations;
extern const inode_operations minix_dir_inode_operations;
extern const address_space_operations minix_aops;
