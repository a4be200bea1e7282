// Routines of the file-system layer that are not built yet: each refuses honestly, and those
// that only a success elsewhere could reach stop the kernel.
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/fs.h>
#include <tavek/kernel.h>
#include <tavek/namei.h>

extern "C" {

char* getname(const char*) { return ERR_PTR<char>(-ENOSYS); }
void putname(const char*) { panic("putname: no path name was ever copied"); }
int path_init_walk(const char*, u32, path_walk_state*) { return -ENOSYS; }
int __user_walk(const char*, u32, path_walk_state*) { return -ENOSYS; }
void path_release(path_walk_state*) { panic("path_release: no walk was ever made"); }
int permission(inode*, int) { return -ENOSYS; }
file* dentry_open(dentry*, vfsmount*, int) { return ERR_PTR<file>(-ENOSYS); }
file* filp_open(const char*, int, int) { return ERR_PTR<file>(-ENOSYS); }
void fput(file*) { panic("fput: no file was ever opened"); }
int get_unused_fd() { return -ENOSYS; }
void fd_install(unsigned int, file*) { panic("fd_install: no file was ever opened"); }
int forbid_file_writes(file*) { return -ENOSYS; }
long sys_close(unsigned int) { return -ENOSYS; }
int do_truncate(dentry*, loff_t) { return -ENOSYS; }

}  // extern "C"
