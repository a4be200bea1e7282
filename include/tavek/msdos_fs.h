// FAT volumes: the on-disk records, the FAT parts of the super block and the inode, the
// compressed-volume format record, and the routines the FAT core shares with its msdos and
// vfat front ends and with format modules.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/readdir.h>
#include <asm/semaphore.h>

struct nls_table;
struct buffer_head;
struct dentry;
struct file;
struct statfs;
struct inode_operations;
struct inode_attr_change;

constexpr u32 MSDOS_SUPER_MAGIC = 0x4d44;
constexpr u32 MSDOS_ROOT_INO = 1;
constexpr u32 FAT_HANDLE_TYPE = 3;

// Entry attributes.
enum : u8 {
    ATTR_RO = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYS = 0x04,
    ATTR_VOLUME = 0x08,
    ATTR_DIR = 0x10,
    ATTR_ARCH = 0x20,
    ATTR_EXT = 0x0f,
};
// Case flags: base and extension shown in lower case.
enum : u8 { CASE_LOWER_BASE = 0x08, CASE_LOWER_EXT = 0x10 };
constexpr u8 DELETED_FLAG = 0xe5;

// shortname: display rules in the low byte, creation rules in the high byte.
enum : u16 {
    SHORTNAME_SHOW_LOWER = 0x01,
    SHORTNAME_SHOW_WIN95 = 0x02,
    SHORTNAME_SHOW_WINNT = 0x04,
    SHORTNAME_CREATE_UPPER = 0x100,
    SHORTNAME_CREATE_MIXED = 0x200,
};

struct fat_dir_entry {
    u8 base_name[8];
    u8 extension[3];
    u8 attributes;
    u8 case_flags;
    u8 create_time_fine;
    u16 create_time;
    u16 create_date;
    u16 access_date;
    u16 first_cluster_high;
    u16 write_time;
    u16 write_date;
    u16 first_cluster;
    u32 file_size;
} __attribute__((packed));
static_assert(sizeof(fat_dir_entry) == 32);

struct fat_long_slot {
    u8 sequence;
    u8 name_part1[10];
    u8 attributes;
    u8 reserved;
    u8 checksum;
    u8 name_part2[12];
    u16 first_cluster;
    u8 name_part3[4];
} __attribute__((packed));
static_assert(sizeof(fat_long_slot) == 32);

struct fat_options {
    uid_t uid;
    gid_t gid;
    u16 umask;
    u16 codepage;
    char* iocharset;
    u16 shortname;
    char check;
    char conv;
    u8 quiet : 1, showexec : 1, sys_immutable : 1, dotsOK : 1, long_names : 1, utf8 : 1, uni_xlate : 1,
        posix : 1;
    u8 numeric_tail : 1, nocase : 1;
};

struct cvf_format;

struct fat_volume_info {
    u16 sectors_per_cluster;
    u16 cluster_shift;
    u8 fat_count;
    u8 fat_width;
    u16 first_fat_sector;
    u32 sectors_per_fat;
    u32 root_dir_sector;
    u16 root_dir_entries;
    u32 first_data_sector;
    u32 cluster_count;
    u32 root_first_cluster;
    u32 info_sector;
    semaphore table_lock;
    u32 alloc_cursor;
    s32 free_count;
    fat_options options;
    nls_table* name_codepage;
    nls_table* io_charset;
    cvf_format* volume_format;
    const inode_operations* dir_inode_ops;
    void* format_private;
    u32 entries_per_sector;
    u32 entries_per_sector_shift;
};
static_assert(sizeof(fat_volume_info) <= sizeof(super_block::sb_u));

struct fat_inode_info {
    unsigned long allocated_size;  // the page layer's zero-filling grows it
    u32 start_cluster;
    u32 disk_start_cluster;
    u32 kept_attributes;
    u8 create_time_fine;
    u32 entry_key;
    inode* owner_inode;
    list_link hash_link;
};
static_assert(sizeof(fat_inode_info) <= sizeof(inode::i_fs_info));

inline fat_volume_info* FAT_SB(super_block* sb) { return reinterpret_cast<fat_volume_info*>(sb->sb_u.bytes); }
inline fat_inode_info* FAT_I(inode* i) { return reinterpret_cast<fat_inode_info*>(i->i_fs_info.bytes); }

struct cvf_format {
    int version_id;
    const char* name;
    unsigned long flags;
    int (*detect)(super_block* sb);
    int (*mount)(super_block* sb, char* options);
    void (*unmount)(super_block* sb);
    buffer_head* (*read_block)(super_block* sb, u32 block);
    buffer_head* (*get_block_buffer)(super_block* sb, u32 block);
    void (*release_block)(super_block* sb, buffer_head* bh);
    void (*mark_block_dirty)(super_block* sb, buffer_head* bh);
    void (*set_block_uptodate)(super_block* sb, buffer_head* bh, int value);
    int (*block_is_uptodate)(super_block* sb, buffer_head* bh);
    void (*submit_blocks)(super_block* sb, int rw, int count, buffer_head** bh);
    int (*fat_access)(super_block* sb, int cluster, int new_value);
    int (*statfs)(super_block* sb, statfs* buf, int size);
    int (*bmap)(inode* i, int sector);
    ssize_t (*file_read)(file* f, char* buffer, size_t count, loff_t* pos);
    ssize_t (*file_write)(file* f, const char* buffer, size_t count, loff_t* pos);
    int (*mmap)(file* f, void* area);
    int (*readpage)(file* f, void* p);
    int (*writepage)(void* p);
    int (*dir_ioctl)(inode* i, file* f, unsigned int cmd, unsigned long arg);
    void (*zero_cluster)(inode* i, int cluster);
};

// The directory ioctl record.
struct fat_ioctl_dirent {
    u32 d_ino;
    u32 d_off;
    u16 d_reclen;
    char d_name[256];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(fat_ioctl_dirent) == 268);
constexpr unsigned FAT_IOCTL_READDIR_BOTH = 0x42187201;
constexpr unsigned FAT_IOCTL_READDIR_SHORT = 0x42187202;

// Largest long name in 16-bit characters and in slots.
constexpr int FAT_LONG_NAME_MAX = 260;
constexpr int FAT_MAX_SLOTS = 20;

extern "C" {
// super.cpp
super_block* fat_read_super(super_block* sb, void* data, int silent, const inode_operations* dir_ops);
void fat_put_super(super_block* sb);
int fat_statfs(super_block* sb, statfs* buf);
extern const super_operations fat_super_operations;

// cvf.cpp: the buffer layer and the format registry.
extern cvf_format default_cvf;
buffer_head* fat_read_block(super_block* sb, u32 block);
buffer_head* fat_get_block_buffer(super_block* sb, u32 block);
void fat_brelse(super_block* sb, buffer_head* bh);
void fat_mark_buffer_dirty(super_block* sb, buffer_head* bh);
void fat_set_block_uptodate(super_block* sb, buffer_head* bh, int value);
int fat_block_is_uptodate(super_block* sb, buffer_head* bh);
void fat_submit_blocks(super_block* sb, int rw, int count, buffer_head** bh);
int register_cvf_format(cvf_format* format);
int unregister_cvf_format(cvf_format* format);
void dec_cvf_format_use_count_by_version(int version);
void inc_cvf_format_use_count_by_version(int version);
int cvf_detect_format(super_block* sb, const char* forced);
cvf_format* cvf_format_in_slot(int slot);

// fatent.cpp, cache.cpp
int fat_access(super_block* sb, int cluster, int new_value);
int default_fat_access(super_block* sb, int cluster, int new_value);
int fat_get_cluster(inode* i, int index);
int fat_sector_map(inode* i, int sector);
int default_fat_bmap(inode* i, int sector);
int fat_free(inode* i, int keep);
int fat_append_cluster(inode* i);
void fat_clusters_flush(super_block* sb);
void fat_table_lock(super_block* sb);
void fat_table_unlock(super_block* sb);
void fat_cache_setup();
void fat_cache_find(inode* i, int wanted, int* index, int* cluster);
void fat_cache_note(inode* i, int index, int cluster);
void fat_cache_forget_inode(inode* i);
void fat_cache_forget_device(dev_t dev);
void fat_volume_panic(super_block* sb, const char* text);
// The length in clusters of the chain from first, bounded by the volume's cluster count;
// -EIO (the volume reported) when the chain meets a free entry or loops.
int fat_chain_length(super_block* sb, u32 first, u32 ino);

// inode.cpp, file.cpp, misc.cpp
void fat_hash_init();
void fat_attach(inode* i, u32 key);
void fat_detach(inode* i);
inode* fat_find_inode(super_block* sb, u32 key);
inode* fat_build_inode(super_block* sb, fat_dir_entry* de, u32 key, int* error);
void fat_write_inode(inode* i, int wait);
void fat_delete_inode(inode* i);
void fat_clear_inode(inode* i);
int fat_notify_change(dentry* d, inode_attr_change* change);
void fat_truncate(inode* i);
int fat_get_block(inode* i, long block, buffer_head* bh, int create);
ssize_t fat_file_read(file* f, char* buffer, size_t count, loff_t* pos);
ssize_t fat_file_write(file* f, const char* buffer, size_t count, loff_t* pos);
ssize_t default_fat_file_write(file* f, const char* buffer, size_t count, loff_t* pos);
void fat_date_unix2dos(time_t seconds, u16* time, u16* date);
time_t fat_dos_to_unix_time(u16 time, u16 date);
dentry* fat_handle_to_dentry(super_block* sb, u32* fh, int len, int fhtype, int parent);
int fat_dentry_to_handle(dentry* d, u32* fh, int* lenp, int need_parent);
u32 fat_entry_cluster(super_block* sb, const fat_dir_entry* de);
void fat_set_entry_cluster(fat_dir_entry* de, u32 cluster);
void fat_stamp_entry(fat_dir_entry* de, time_t when, bool with_create);
// The end of a rename in both front ends: a replaced inode loses its link; a moved
// directory's ".." names its new parent, and a link moves with it.
void fat_rename_links(inode* old_dir, inode* new_dir, inode* target, bool is_dir, buffer_head* dotdot_bh,
                      fat_dir_entry* dotdot);
extern const file_operations fat_file_operations;
extern const inode_operations fat_file_inode_operations;
extern const address_space_operations fat_aops;

// dir.cpp
int fat__get_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, u32* key);
int fat_next_entry(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, u32* key);
int fat_scan(inode* dir, const u8* name, buffer_head** bh, fat_dir_entry** de, u32* key);
int fat_count_subdirs(inode* dir);
int fat_search_long(inode* dir, const u8* name, int len, int anycase, loff_t* spos, loff_t* lpos);
int fat_readdir(file* f, void* buffer, readdir_callback fill);
int fat_dir_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg);
int fat_dir_empty(inode* dir);
int fat_add_entries(inode* dir, int count, buffer_head** bh, fat_dir_entry** de, u32* key);
int fat_new_dir(inode* dir, inode* parent, int long_names);
buffer_head* fat_grow_dir(inode* dir);
u8 fat_checksum(const u8* name);
int fat_unicode_to_charset(super_block* sb, const u16* uni, int count, u8* out);
extern const file_operations fat_dir_operations;

// The front ends.
super_block* msdos_read_super(super_block* sb, void* data, int silent);
super_block* vfat_read_super(super_block* sb, void* data, int silent);
// The 8.3 form of a name under the mount's options; a negative error for a name it refuses.
int msdos_format_name(const u8* name, int len, u8* res, const fat_options* o);
// Unregister the front ends (the exit halves of their boot set-up).
void msdos_exit();
void vfat_exit();
}
