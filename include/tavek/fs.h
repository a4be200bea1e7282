// The file-system layer's boot steps and calls that the kernel core makes.
#pragma once
#include <tavek/compiler.h>
#include <tavek/types.h>

extern "C" {
void vfs_caches_boot_init(unsigned long mempages);
void buffer_hash_boot_init(unsigned long mempages);
long sys_sync();
// A pipe's two descriptors, read end first; 0 or a negative error.
int create_pipe_pair(int fds[2]);
// Pages held by the buffer cache, and its report for the memory summary.
extern u32 buffer_mem_pages;
void print_buffer_usage();
struct dentry;
// The size of a file set to length through its attribute change; 0 or an error.
int do_truncate(dentry* d, loff_t length);
}
