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
// sysctl values of the buffer flush daemon, quotas, leases and directory notification.
extern int bdflush_params[9], bdflush_min[9], bdflush_max[9];
extern int dquot_stat[2];
extern int leases_enable, dir_notify_enable, lease_break_time;
struct dentry;
// The size of a file set to length through its attribute change; 0 or an error.
int do_truncate(dentry* d, loff_t length);
}
