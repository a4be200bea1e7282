// cramfs: the compressed read-only image of packed inode records, each file page its own zlib
// stream.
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
    CRAMFS_MAGIC = 0x28cd3d45,
    CRAMFS_FLAG_FSID_VERSION_2 = 0x001,
    CRAMFS_FLAG_SORTED_DIRS = 0x002,
    CRAMFS_FLAG_SHIFTED_ROOT_OFFSET = 0x400,
    CRAMFS_SUPPORTED_FLAGS = 0x7ff,
    CRAMFS_PAGE = 4096,
    CRAMFS_WINDOW = 4 * CRAMFS_PAGE,
    CRAMFS_MAXNAME = 252,
    CRAMFS_SUPER_SIZE = 76,
};

// An inode record in host order: the three words of the image, unpacked.
struct cramfs_inode {
    u32 mode, uid, size, gid, namelen, offset;
};

struct cramfs_super {
    u32 magic, size, flags, future;
    u8 signature[16];
    u32 crc, edition, blocks, files;
    u8 name[16];
    u32 root[3];
};
static_assert(sizeof(cramfs_super) == CRAMFS_SUPER_SIZE);

struct cramfs_sb_info {
    u32 magic;
    u32 size;    // no offset at or past it is read
    u32 blocks;
    u32 files;
    u32 flags;
};
static_assert(sizeof(cramfs_sb_info) <= sizeof(super_block::sb_u));

inline cramfs_sb_info* cramfs_sb(super_block* sb) { return reinterpret_cast<cramfs_sb_info*>(sb->sb_u.bytes); }

// The inode's record offset in bytes, kept beside the VFS inode.
struct cramfs_inode_info {
    u32 offset;
};
static_assert(sizeof(cramfs_inode_info) <= sizeof(inode::i_fs_info));
inline u32& cramfs_offset(inode* i) { return reinterpret_cast<cramfs_inode_info*>(i->i_fs_info.bytes)->offset; }

extern "C" {
int init_cramfs_fs();
void exit_cramfs_fs();
const void* cramfs_read(super_block* sb, u32 offset, u32 length);
super_block* cramfs_read_super(super_block* sb, void* data, int silent);
int cramfs_statfs(super_block* sb, statfs* buf);
inode* get_cramfs_inode(super_block* sb, const cramfs_inode* ci);
int cramfs_readdir(file* f, void* buffer, readdir_callback fill);
dentry* cramfs_lookup(inode* dir, dentry* d);
int cramfs_readpage(file* f, page* p);
int cramfs_uncompress_init();
int cramfs_uncompress_exit();
int cramfs_uncompress_block(void* dst, int dstlen, const void* src, int srclen);
}

// Unpacks a 12-byte record as it lies in the image.
cramfs_inode cramfs_unpack(const void* record);
// True when [offset, offset + length) lies inside the image.
bool cramfs_in_image(super_block* sb, u32 offset, u32 length);
// Empties both read windows of sb (all windows when sb is null).
void cramfs_forget(super_block* sb);
// The read lock over the windows and the decompression stream.
void cramfs_lock();
void cramfs_unlock();
extern const file_operations cramfs_dir_operations;
extern const inode_operations cramfs_dir_inode_operations;
extern const address_space_operations cramfs_aops;
