// ISO 9660 CD-ROM volumes: the per-mount and per-inode records, the on-disc record offsets
// and the routines the folder's files share.
#pragma once
#include <tavek/types.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/readdir.h>

struct nls_table;
struct buffer_head;
struct dentry;
struct dentry_operations;
struct file;
struct page;
struct address_space;
struct file_operations;
struct address_space_operations;
struct statfs;

constexpr u32 ISOFS_SUPER_MAGIC = 0x9660;

struct isofs_sb_info {
    u32 s_ninodes;
    u32 s_nzones;
    u32 s_firstdatazone;
    u32 s_log_zone_size;
    u32 s_max_size;
    u8 s_high_sierra;
    char s_mapping;
    s32 s_rock_offset;
    u8 s_rock;
    u8 s_joliet_level;
    u8 s_utf8;
    char s_cruft;
    char s_unhide;
    u8 s_nocompress;
    u32 s_mode;
    gid_t s_gid;
    uid_t s_uid;
    nls_table* s_nls_iocharset;
};

struct isofs_inode_info {
    u32 i_first_extent;
    u8 i_file_format;
    u8 i_format_parm[2];
    u32 i_next_section_ino;
    u32 i_section_size;
};

enum : u8 { isofs_file_normal = 0, isofs_file_compressed = 2 };

inline isofs_sb_info* ISOFS_SB(super_block* sb) { return reinterpret_cast<isofs_sb_info*>(sb->sb_u.bytes); }
inline isofs_inode_info* ISOFS_I(inode* i) { return reinterpret_cast<isofs_inode_info*>(i->i_fs_info.bytes); }

// Directory record offsets.
enum : u32 {
    ISO_DR_LENGTH = 0,
    ISO_DR_EXT_ATTR = 1,
    ISO_DR_EXTENT = 2,
    ISO_DR_SIZE = 10,
    ISO_DR_DATE = 18,
    ISO_DR_FLAGS = 25,
    ISO_DR_UNIT = 26,
    ISO_DR_INTERLEAVE = 27,
    ISO_DR_NAME_LEN = 32,
    ISO_DR_NAME = 33,
};

enum : u8 { ISO_FLAG_HIDDEN = 0x01, ISO_FLAG_DIR = 0x02, ISO_FLAG_ASSOC = 0x04, ISO_FLAG_MORE = 0x80 };

inline u32 isonum_733(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | u32(p[3]) << 24; }
inline u32 isonum_723(const u8* p) { return u32(p[0] | p[1] << 8); }

// The flags byte of a record: one place earlier on High Sierra volumes.
inline u8 isofs_record_flags(super_block* sb, const u8* de) {
    return de[ISO_DR_FLAGS - ISOFS_SB(sb)->s_high_sierra];
}

// A record whose fields all lie inside it: at least the fixed part, and the identifier
// inside the record's length.
inline bool isofs_record_sound(const u8* de) {
    return de[ISO_DR_LENGTH] >= ISO_DR_NAME && u32(ISO_DR_NAME) + de[ISO_DR_NAME_LEN] <= de[ISO_DR_LENGTH];
}

// The walk over a directory's records, shared by lookup, listing and the section sizes.
struct isofs_walk {
    inode* dir;
    s64 pos;              // byte offset in the directory's data of the next record
    s64 end;              // where the directory's data ends
    buffer_head* bh;
    u32 bh_block;         // file block held in bh
    u8* copy;             // 256 bytes for a record that crosses a device block
};

struct isofs_record {
    const u8* de;         // the whole record, checked
    s64 pos;              // its position in the directory
    u32 ino;              // its byte address on the device
};

extern "C" {
extern const file_operations isofs_dir_operations;
extern const inode_operations isofs_dir_inode_operations;
extern const dentry_operations isofs_dentry_ops[4];
extern const address_space_operations isofs_aops;
extern const address_space_operations isofs_symlink_aops;
extern const address_space_operations zisofs_aops;

int init_iso9660_fs();
void exit_iso9660_fs();
super_block* isofs_read_super(super_block* sb, void* data, int silent);
int isofs_get_last_session(super_block* sb, s32 track);
int isofs_statfs(super_block* sb, statfs* buf);
void isofs_put_super(super_block* sb);

void isofs_read_inode(inode* i);
void isofs_read_inode2(inode* i, void* relocation);
int isofs_read_level3_size(inode* i);
int isofs_date(const u8* date, int high_sierra);
int isofs_get_blocks(inode* i, long first, buffer_head** bh, unsigned long count);
int isofs_get_block(inode* i, long block, buffer_head* bh, int create);
u32 isofs_block_map(inode* i, u32 block);
buffer_head* isofs_bread(inode* i, u32 block);

void isofs_walk_start(isofs_walk* w, inode* dir, s64 pos, u8* copy);
int isofs_walk_next(isofs_walk* w, isofs_record* r);
void isofs_walk_end(isofs_walk* w);

dentry* isofs_lookup(inode* dir, dentry* d);
int isofs_readdir(file* f, void* buffer, readdir_callback fill);
int isofs_name_translate(const u8* de, char* out, inode* i);
int isofs_get_acorn_filename(const u8* de, char* out, inode* i);
int isofs_get_joliet_filename(const u8* de, char* out, inode* i);
int isofs_uni16_to_x8(u8* out, const u8* be_chars, int count, nls_table* nls);
int isofs_wcsntombs_be(u8* out, const u8* be_chars, int count, int limit);
int isofs_entry_name(inode* dir, const u8* de, char* out);

int isofs_get_rock_ridge_filename(const u8* de, char* out, inode* i);
void isofs_parse_rock_ridge_inode(const u8* de, inode* i, bool relocated);
int isofs_rock_ridge_symlink_readpage(file* f, page* p);

int zisofs_init();
void zisofs_cleanup();
int zisofs_readpage(file* f, page* p);
}
