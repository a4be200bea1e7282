// romfs: the read-only image of 16-byte-aligned headers, each followed by its name and data.
#pragma once
#include <tavek/types.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/readdir.h>

struct dentry;
struct file;
struct page;
struct statfs;

enum : u32 {
    ROMFS_MAGIC = 0x7275,
    ROMFS_MAXFN = 128,          // longest name counted into the metadata
    ROMFS_BLOCK = 1024,
    ROMFS_WORD0 = 0x2d726f6d,   // "-rom"
    ROMFS_WORD1 = 0x3166732d,   // "1fs-"
    ROMFS_TYPE = 7,
    ROMFS_EXEC = 8,
    ROMFS_HARDLINK = 0,
    ROMFS_DIRECTORY = 1,
    ROMFS_REGULAR = 2,
    ROMFS_SYMLINK = 3,
};

inline u32 romfs_round16(u32 n) { return (n + 15) & ~15u; }

// A header as it lies in the image, words big-endian.
struct romfs_header {
    u32 next;
    u32 spec;
    u32 size;
    u32 checksum;
};
static_assert(sizeof(romfs_header) == 16);

struct romfs_sb_info {
    u32 maxsize;    // the image size: no offset at or past it is read
};
static_assert(sizeof(romfs_sb_info) <= sizeof(super_block::sb_u));

struct romfs_inode_info {
    u32 metasize;    // header and padded name
    u32 dataoffset;
};
static_assert(sizeof(romfs_inode_info) <= sizeof(inode::i_fs_info));

inline romfs_sb_info* romfs_sb(super_block* sb) { return reinterpret_cast<romfs_sb_info*>(sb->sb_u.bytes); }
inline romfs_inode_info* romfs_i(inode* i) { return reinterpret_cast<romfs_inode_info*>(i->i_fs_info.bytes); }

extern "C" {
int init_romfs_fs();
void exit_romfs_fs();
super_block* romfs_read_super(super_block* sb, void* data, int silent);
int romfs_statfs(super_block* sb, statfs* buf);
void romfs_read_inode(inode* i);
u32 romfs_checksum(const void* data, int size);
int romfs_strnlen(inode* i, unsigned long offset, unsigned long count);
int romfs_copyfrom(inode* i, void* dest, unsigned long offset, unsigned long count);
int romfs_readdir(file* f, void* buffer, readdir_callback fill);
dentry* romfs_lookup(inode* dir, dentry* d);
int romfs_readpage(file* f, page* p);
}

// The header at offset in host order; false when it cannot be read.
bool romfs_read_header(inode* i, u32 offset, romfs_header* h);
extern const file_operations romfs_dir_operations;
extern const inode_operations romfs_dir_inode_operations;
extern const address_space_operations romfs_aops;
