// Internal file systems that only the kernel mounts (pipes, sockets): a root directory that
// belongs to root with mode 040600, named for the file system, and dentries dropped when unused.
#pragma once
#include <tavek/types.h>

struct super_block;
struct super_operations;
struct dentry_operations;
struct statfs;

extern "C" {
// Fills a super block of block size 1024 with the magic; null when out of memory.
super_block* pseudo_fs_fill_super(super_block* sb, u32 magic, const char* root_name,
                                  const super_operations* ops);
// Reports the super block's magic, block size 1024 and names up to 255 bytes.
int pseudo_fs_statfs(super_block* sb, statfs* buf);
extern const dentry_operations pseudo_fs_dentry_operations;
}
