// The in-memory file system, under the names "ramfs" and "rootfs".
#pragma once
#include <tavek/types.h>

constexpr u32 RAM_FS_MAGIC = 0x858458F6;

extern "C" {
int ramfs_boot_init();
void ramfs_exit();
int rootfs_register();
}
