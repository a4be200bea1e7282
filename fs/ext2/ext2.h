// ext2's private records: its parts of the super block and of the inode, and the routines its
// files share.
#pragma once
#include <tavek/ext2_fs.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/compiler.h>
#include <tavek/kernel.h>
#include <tavek/readdir.h>

struct buffer_head;
struct page;
struct file;
struct dentry;

constexpr int EXT2_MAX_GROUP_LOADED = 8;

// Mount options.
enum : u32 {
    EXT2_MOUNT_CHECK = 0x0001,
    EXT2_MOUNT_GRPID = 0x0004,
    EXT2_MOUNT_DEBUG = 0x0008,
    EXT2_MOUNT_ERRORS_CONT = 0x0010,
    EXT2_MOUNT_ERRORS_RO = 0x0020,
    EXT2_MOUNT_ERRORS_PANIC = 0x0040,
    EXT2_MOUNT_MINIX_DF = 0x0080,
    EXT2_MOUNT_NO_UID32 = 0x0200,
};

struct statfs;

// How ext2 and ext3 each report a fault they share the finding of: ext2_error or ext3's.
using ext2_report = void (*)(super_block* sb, const char* function, const char* fmt, ...);
struct ext2_reports {
    ext2_report error;
    ext2_report panic;
    const char* group_desc;  // the name descriptor faults are reported under
};

struct ext2_sb_info {
    u32 s_frag_size;
    u32 s_frags_per_block;
    u32 s_inodes_per_block;
    u32 s_frags_per_group;
    u32 s_blocks_per_group;
    u32 s_inodes_per_group;
    u32 s_itb_per_group;
    u32 s_gdb_count;
    u32 s_desc_per_block;
    u32 s_groups_count;
    buffer_head* s_sbh;
    ext2_super_block* s_es;
    buffer_head** s_group_desc;
    u16 s_loaded_inode_bitmaps;
    u16 s_loaded_block_bitmaps;
    u32 s_inode_bitmap_number[EXT2_MAX_GROUP_LOADED];
    buffer_head* s_inode_bitmap[EXT2_MAX_GROUP_LOADED];
    u32 s_block_bitmap_number[EXT2_MAX_GROUP_LOADED];
    buffer_head* s_block_bitmap[EXT2_MAX_GROUP_LOADED];
    u32 s_mount_opt;
    uid_t s_resuid;
    gid_t s_resgid;
    u16 s_mount_state;
    u32 s_addr_per_block_bits;
    u32 s_desc_per_block_bits;
    u32 s_inode_size;
    u32 s_first_ino;
};
static_assert(sizeof(ext2_sb_info) <= sizeof(super_block::sb_u));

struct ext2_inode_info {
    u32 i_data[EXT2_N_BLOCKS];  // disk byte order
    u32 i_flags;
    u32 i_faddr;
    u8 i_frag_no;
    u8 i_frag_size;
    u32 i_file_acl;
    u32 i_dir_acl;
    u32 i_dtime;
    u32 i_block_group;
    u32 i_next_alloc_block;
    u32 i_next_alloc_goal;
    u32 i_prealloc_block;
    u32 i_prealloc_count;
    u32 i_dir_start_lookup;
    u8 i_new_inode;
};
static_assert(sizeof(ext2_inode_info) <= sizeof(inode::i_fs_info));

inline ext2_sb_info* EXT2_SB(super_block* sb) { return reinterpret_cast<ext2_sb_info*>(sb->sb_u.bytes); }
inline ext2_inode_info* EXT2_I(inode* i) { return reinterpret_cast<ext2_inode_info*>(i->i_fs_info.bytes); }

inline u32 ext2_blocks_count(ext2_sb_info* s) { return le32_to_cpu(s->s_es->s_blocks_count); }
inline u32 ext2_first_data_block(ext2_sb_info* s) { return le32_to_cpu(s->s_es->s_first_data_block); }
inline u32 ext2_inodes_count(ext2_sb_info* s) { return le32_to_cpu(s->s_es->s_inodes_count); }
inline bool ext2_has_filetype(super_block* sb) {
    return EXT2_SB(sb)->s_es->s_feature_incompat & cpu_to_le32(EXT2_FEATURE_INCOMPAT_FILETYPE);
}
inline void le32_add(u32* field, s32 delta) { *field = cpu_to_le32(u32(s32(le32_to_cpu(*field)) + delta)); }
inline void le16_add(u16* field, int delta) { *field = cpu_to_le16(u16(le16_to_cpu(*field) + delta)); }

inline void lock_super(super_block* sb) { down(&sb->sb_lock); }
inline void unlock_super(super_block* sb) { up(&sb->sb_lock); }

// bitmap.cpp
int ext2_test_bit(u32 nr, const void* addr);
int ext2_set_bit(u32 nr, void* addr);
int ext2_clear_bit(u32 nr, void* addr);
// The first clear bit from offset below size, or size.
u32 ext2_find_next_zero_bit(const void* addr, u32 size, u32 offset);
u32 ext2_count_zero_bits(buffer_head* bh, u32 bytes);
// bitmap_cache.cpp, shared with ext3: a group's descriptor; a group's block or inode bitmap,
// read, none (reported) when it cannot be; the caches, which load a group's bitmap and return
// its slot.
ext2_group_desc* ext2_find_group_desc(super_block* sb, u32 group, buffer_head** bh, const ext2_reports* r);
buffer_head* ext2_read_group_bitmap(super_block* sb, u32 group, bool inodes, const ext2_reports* r);
int ext2_load_block_bitmap(super_block* sb, u32 group, const ext2_reports* r);
int ext2_load_inode_bitmap(super_block* sb, u32 group, const ext2_reports* r);
// On a synchronous mount a changed bitmap is written at once.
void ext2_sync_bitmap(super_block* sb, buffer_head* bh);

// A run of blocks to free, cut at the end of its group: the group, the run's first bit in the
// group's bitmap, and how many blocks of the run lie past the group for the next round.
struct ext2_group_run {
    u32 group;
    u32 bit;
    u32 overflow;
};
inline ext2_group_run ext2_split_run(u32 block, u32* count, u32 first_data_block, u32 per_group) {
    ext2_group_run run = {(block - first_data_block) / per_group, (block - first_data_block) % per_group, 0};
    if (run.bit + *count > per_group) {
        run.overflow = run.bit + *count - per_group;
        *count -= run.overflow;
    }
    return run;
}

extern "C" {
// balloc.cpp
ext2_group_desc* ext2_get_group_desc(super_block* sb, u32 group, buffer_head** bh);
int load_block_bitmap(super_block* sb, u32 group);
// -EIO when the run was refused or held a block already free (both reported): damage.
int ext2_free_blocks(inode* i, u32 block, u32 count);
// Shared with ext3: whether block is one of its group's own records (the super-block and
// descriptor copies at the group's start, its bitmaps, its inode table).
bool ext2_system_block(super_block* sb, u32 group, const ext2_group_desc* gdp, u32 block);
// Whether a run of count blocks from block, inside the group, touches those records.
bool ext2_run_in_system_zone(super_block* sb, u32 group, const ext2_group_desc* gdp, u32 block, u32 count);
// Whether block can be one of a file's: inside the data zone and none of its group's own
// records.
bool ext2_data_block_valid(super_block* sb, u32 block);
u32 ext2_new_block(inode* i, u32 goal, u32* prealloc_count, u32* prealloc_block, int* err);
u32 ext2_total_free_blocks(super_block* sb);
int ext2_group_has_super_copy(super_block* sb, u32 group);
// Statistics from the geometry, which ext3 shares: the overhead of the groups' own blocks is
// left out of the total when count_overhead is set.
int ext2_fill_statfs(super_block* sb, statfs* buf, bool count_overhead, u32 free_blocks, u32 free_inodes);
u32 ext2_group_desc_copy_blocks(super_block* sb, u32 group);
void ext2_release_prealloc(inode* i);
u32 ext2_alloc_one_block(inode* i, u32 goal, int* err);
// ialloc.cpp
buffer_head* load_inode_bitmap(super_block* sb, u32 group);
void ext2_free_inode(inode* i);
inode* ext2_new_inode(inode* dir, int mode);
u32 ext2_total_free_inodes(super_block* sb);
// inode.cpp, truncate.cpp, ioctl.cpp
void ext2_read_inode(inode* i);
int ext2_write_inode(inode* i, int wait);
void ext2_write_inode_op(inode* i, int wait);
void ext2_delete_inode(inode* i);
int ext2_block_to_path(inode* i, long block, int offsets[4]);
int ext2_get_block(inode* i, long block, buffer_head* bh_result, int create);
void ext2_truncate(inode* i);
// False when it stopped at a damaged indirect block (reported, left allocated).
bool ext2_free_branches(inode* i, u32* p, u32* q, int depth);
int ext2_ioctl(inode* i, file* f, unsigned int command, unsigned long argument);
void ext2_set_inode_ops(inode* i);
// The operation tables a file system gives its inodes by type; ext3 shares the choice.
struct ext2_inode_tables {
    const inode_operations* file;
    const file_operations* file_fops;
    const inode_operations* dir;
    const file_operations* dir_fops;
    const inode_operations* fast_symlink;
    const address_space_operations* aops;
};
// first_pointer: the record's first block pointer (disk order), a device's number.
void ext2_pick_inode_ops(inode* i, const ext2_inode_tables& t, u32 first_pointer);
// The generic inode's marks follow the ext2 flags.
void ext2_set_inode_flags(inode* i);
void ext2_mark_sync_buffer(inode* i, buffer_head* bh);
// The inode-table block holding inode ino's record, read, and the record's offset in it; none
// (reported under function's name) when it cannot be. ext3 shares it.
buffer_head* ext2_inode_record(super_block* sb, u32 ino, ext2_report report, const char* function, u32* offset);
// file.cpp: a fast link's text in the pointer area, -EIO when it has no end there (shared
// with ext3).
const char* ext2_fast_link_text(const u32 (&data)[EXT2_N_BLOCKS]);
// dir.cpp
int ext2_add_entry(dentry* d, inode* i);
ext2_dir_entry* ext2_find_entry(inode* dir, dentry* d, page** res_page);
ext2_dir_entry* ext2_dotdot_entry(inode* dir, page** p);
int ext2_readdir(file* f, void* buffer, readdir_callback fill);
u32 ext2_lookup_ino(inode* dir, dentry* d);
int ext2_relink_entry(inode* dir, ext2_dir_entry* de, page* p, inode* i);
int ext2_delete_entry(ext2_dir_entry* de, page* p);
int ext2_init_dir_chunk(inode* i, inode* parent);
int ext2_empty_dir(inode* i);
void ext2_put_page(page* p);
// super.cpp
extern const ext2_reports ext2_own_reports;
void ext2_error(super_block* sb, const char* function, const char* fmt, ...) __printf(3, 4);
__noreturn void ext2_panic(super_block* sb, const char* function, const char* fmt, ...) __printf(3, 4);
void ext2_warning(super_block* sb, const char* function, const char* fmt, ...) __printf(3, 4);
void ext2_update_dynamic_rev(super_block* sb);
void ext2_write_super(super_block* sb);
void ext2_write_super_now(super_block* sb, ext2_super_block* es);
int ext2_parse_options(char* options, u32* sb_block, uid_t* resuid, gid_t* resgid, u32* mount_opt);
u64 ext2_max_file_size(int bits);
int ext2_check_descriptors(super_block* sb);
// Shared with ext3: the next name of a comma-separated option list and its value after '='
// (none without one), empty names skipped, none at the end; the geometry taken from the super
// block; the group sizes a mount can use and from them the group count, false (said with the
// file system's prefix and its text for damage) when the super block is damaged; the check
// that each group's bitmaps and table lie in it; releasing descriptors and cached bitmaps.
char* ext2_next_option(char** rest, char** value);
// The inode size and first inode of the super block's revision; false (said with the prefix)
// for an inode size other than the one this code reads.
bool ext2_read_inode_size(super_block* sb, ext2_super_block* es, const char* fs);
void ext2_setup_geometry(super_block* sb, ext2_super_block* es, uid_t resuid, gid_t resgid);
bool ext2_check_groups(super_block* sb, const char* fs, const char* corrupt);
int ext2_check_group_descs(super_block* sb, ext2_report report, const char* function);
void ext2_release_descriptors(ext2_sb_info* s, u32 count);
void ext2_release_bitmaps(ext2_sb_info* s);
super_block* ext2_read_super(super_block* sb, void* data, int silent);
// Unregisters the file system (the exit half of its boot set-up).
void ext2_exit();

extern const inode_operations ext2_file_inode_operations;
extern const inode_operations ext2_dir_inode_operations;
extern const inode_operations ext2_fast_symlink_inode_operations;
extern const file_operations ext2_file_operations;
extern const file_operations ext2_dir_operations;
extern const address_space_operations ext2_aops;
}
