// The file-system layer's boot steps and calls that the kernel core makes.
#pragma once
#include <tavek/compiler.h>
#include <tavek/types.h>

extern "C" {
void vfs_caches_boot_init(unsigned long mempages);
void buffer_hash_boot_init(unsigned long mempages);
long sys_sync();
struct dentry;
// The size of a file set to length through its attribute change; 0 or an error.
int do_truncate(dentry* d, loff_t length);
}
