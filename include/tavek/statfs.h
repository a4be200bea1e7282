// The file-system statistics record that statfs operations fill and the statfs calls copy out.
#pragma once
#include <tavek/types.h>

struct statfs {
    u32 f_type;
    u32 f_bsize;
    u32 f_blocks;
    u32 f_bfree;
    u32 f_bavail;
    u32 f_files;
    u32 f_ffree;
    u32 f_fsid[2];
    u32 f_namelen;
    u32 f_spare[6];
};
static_assert(sizeof(statfs) == 64);

struct super_block;

extern "C" {
// Zeroes the record and asks the super block's statfs operation.
int vfs_statfs(super_block* sb, statfs* buf);
}
