// The file-system statistics record that statfs operations fill and the statfs calls copy out.
#pragma once
#include <tavek/types.h>

#include <tavek/abi/statfs.h>

struct super_block;

extern "C" {
// Zeroes the record and asks the super block's statfs operation.
int vfs_statfs(super_block* sb, statfs* buf);
}
