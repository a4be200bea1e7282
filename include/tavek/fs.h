// The file-system layer's boot steps and calls that the kernel core makes.
#pragma once
#include <tavek/compiler.h>

extern "C" {
void vfs_caches_boot_init(unsigned long mempages);
void buffer_hash_boot_init(unsigned long mempages);
long sys_sync();
}
