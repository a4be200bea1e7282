// Directory reading: the callback through which a readdir operation hands over one entry at a
// time, and the generic directory operations of in-memory file systems.
#pragma once
#include <tavek/types.h>

struct file;
struct inode;
struct dentry;
struct file_operations;

// (buffer, name, name length, position of this entry, inode number, entry type) -> 0 to go
// on, negative to stop.
using readdir_callback = int (*)(void* buffer, const char* name, int len, loff_t offset, u32 ino,
                                 u32 type);

enum : u32 { DIRENT_TYPE_UNKNOWN = 0, DIRENT_TYPE_DIR = 4 };

extern "C" {
extern const file_operations dcache_dir_ops;
int vfs_readdir(file* f, readdir_callback fill, void* buffer);
int dcache_dir_open(inode* dir, file* f);
int dcache_dir_close(inode* dir, file* f);
loff_t dcache_dir_lseek(file* f, loff_t offset, int origin);
int dcache_dir_fsync(file* f, dentry* d, int datasync);
int dcache_readdir(file* f, void* buffer, readdir_callback fill);
// 1 when no child of the directory is positive and hashed.
int dcache_dir_empty(dentry* d);
long sys_old_readdir(unsigned int fd, void* record, unsigned int count);
long sys_getdents(unsigned int fd, void* buffer, unsigned int count);
long sys_getdents64(unsigned int fd, void* buffer, unsigned int count);
}
