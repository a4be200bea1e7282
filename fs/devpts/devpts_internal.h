// The one devpts instance: its record and the routines its files share.
#pragma once
#include <tavek/types.h>
#include <tavek/super.h>

// Defines the state devpts keeps per super block, with the typed accessor and the declarations its
// routines share.
struct super_block;
struct inode;
struct dentry;
struct vfsmount;
struct inode_operations;
struct file_operations;

constexpr u32 DEVPTS_SBI_MAGIC = 0x01da1d02;
constexpr u32 DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr unsigned DEVPTS_SLOTS = 256;

struct devpts_sb_info {
    u32 magic;
    u32 setuid;
    u32 setgid;
    u32 uid;
    u32 gid;
    u16 mode;
    u32 max_ptys;
    inode** inodes;
};

// The cast is unchecked, so sb_u.pointer must already hold a devpts_sb_info.
inline devpts_sb_info* devpts_info(super_block* sb) {
    return static_cast<devpts_sb_info*>(sb->sb_u.pointer);
}

namespace devpts {
extern vfsmount* kernel_mount;
extern const inode_operations root_inode_ops;
extern const file_operations root_file_ops;
}

extern "C" {
// Reads mount options into info, which the caller provides.
int devpts_parse_options(char* options, devpts_sb_info* info);
int devpts_revalidate(dentry* d, int flags);
}
