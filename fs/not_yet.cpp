// File-system layer routines that other code already calls but that are not built yet. Each
// does the honest thing for a layer that is not there.
#include <tavek/kernel.h>
#include <tavek/genhd.h>
#include <tavek/errno.h>
#include <tavek/fasync.h>
#include <tavek/proc_fs.h>
#include <tavek/irq.h>
#include <tavek/seq_file.h>
#include <tavek/inode.h>
#include <tavek/blkdev.h>
#include <tavek/file_table.h>
#include <tavek/list.h>
#include <tavek/dcache.h>
#include <tavek/fs.h>
#include <tavek/namei.h>
#include <tavek/initcalls.h>
#include <tavek/buffer_head.h>
#include <tavek/dnotify.h>
#include <tavek/file_lock.h>

// No /proc/tty yet: a driver has no entry to gain or lose.
extern "C" void proc_tty_add_driver(tty_driver*) {}
extern "C" void proc_tty_remove_driver(tty_driver*) {}

// Without asynchronous notification no owner is ever listed, so there is nobody to signal.
extern "C" int fasync_helper(int, file*, int, fasync_struct**) { return -ENOSYS; }
extern "C" void kill_fasync(fasync_struct**, int, int) {}

// Moving a file between lists is all the terminal layer needs of the open-file layer's list
// handling until that layer is built.
extern "C" void move_file_to_list(file* f, list_link* list) {
    if (!list) return;
    list_move(&f->f_link, list);
}

// No descriptor tables are filled yet: no descriptor names a file, so none can be released.
extern "C" file* fget(unsigned int) { return nullptr; }
extern "C" void fput(file*) { panic("fput: the open-file layer is not built"); }

// The path walk, opening and descriptor routines execution calls. Those that only a success
// elsewhere could reach stop the kernel.
extern "C" {

char* getname(const char*) { return ERR_PTR<char>(-ENOSYS); }
void putname(const char*) { panic("putname: no path name was ever copied"); }
int path_init_walk(const char*, u32, path_walk_state*) { return -ENOSYS; }
int __user_walk(const char*, u32, path_walk_state*) { return -ENOSYS; }
void path_release(path_walk_state*) { panic("path_release: no walk was ever made"); }
int permission(inode*, int) { return -ENOSYS; }
file* dentry_open(dentry*, vfsmount*, int) { return ERR_PTR<file>(-ENOSYS); }
file* filp_open(const char*, int, int) { return ERR_PTR<file>(-ENOSYS); }
int get_unused_fd() { return -ENOSYS; }
void fd_install(unsigned int, file*) { panic("fd_install: no file was ever opened"); }
int forbid_file_writes(file*) { return -ENOSYS; }
long sys_close(unsigned int) { return -ENOSYS; }
int do_truncate(dentry*, loff_t) { return -ENOSYS; }

}  // extern "C"

extern "C" {
// Boot-time set-up of pieces not built yet: there is nothing to set up.
int pipefs_boot_init() { return -ENODEV; }
int fasync_cache_init() { return -ENODEV; }
int filelock_boot_init() { return -ENODEV; }
int dnotify_cache_init() { return -ENODEV; }
int ext3_boot_init() { return -ENODEV; }
int journal_boot_init() { return -ENODEV; }
int ext2_boot_init() { return -ENODEV; }
int cramfs_boot_init() { return -ENODEV; }
int ramfs_boot_init() { return -ENODEV; }
int minix_boot_init() { return -ENODEV; }
int fat_boot_init() { return -ENODEV; }
int msdos_boot_init() { return -ENODEV; }
int vfat_boot_init() { return -ENODEV; }
int isofs_boot_init() { return -ENODEV; }
int hfs_boot_init() { return -ENODEV; }
int nfs_boot_init() { return -ENODEV; }
int affs_boot_init() { return -ENODEV; }
int romfs_boot_init() { return -ENODEV; }
int devpts_boot_init() { return -ENODEV; }
}

// No process file system: no entry can be made, so there is none to remove or fill; the
// /proc/sys files have no operations, and no sequential file exists to print into.
extern "C" {
void proc_boot_init() {}
void irq_proc_init() {}
constinit proc_entry* proc_sys_root = nullptr;
constinit proc_entry* proc_bus = nullptr;
proc_entry* proc_mkdir(const char*, proc_entry*) { return nullptr; }
proc_entry* create_proc_entry(const char*, u32, proc_entry*) { return nullptr; }
void remove_proc_entry(const char*, proc_entry*) { panic("remove_proc_entry: no /proc entry was ever made"); }
constinit file_operations proc_sys_file_operations = {};
constinit inode_operations proc_sys_inode_operations = {};
int seq_printf(seq_file*, const char*, ...) { panic("seq_printf: no sequential file was ever opened"); }
}

extern "C" {
// Both are reached only through records their owners fill: directory watches and locks.
void inode_dir_notify(inode*, u32) { panic("inode_dir_notify: no directory notification yet\n"); }
int locks_mandatory_area(int, inode*, file*, loff_t, size_t) {
    panic("locks_mandatory_area: no file locks yet\n");
}
}

// The inode and dentry caches: no inode or dentry exists before them, so nothing can be
// marked, synced, linked or referenced.
extern "C" {
u32 event = 0;
void __mark_inode_dirty(inode*, u32) { panic("__mark_inode_dirty: no inode cache yet\n"); }
void update_atime(inode*) { panic("update_atime: no inode cache yet\n"); }
int sync_inode_osync(inode*, int) { panic("sync_inode_osync: no inode cache yet\n"); }
dentry* dget(dentry*) { panic("dget: no dentry cache yet\n"); }
void dput(dentry*) { panic("dput: no dentry cache yet\n"); }
int vfs_readlink(dentry*, char*, int, const char*) { panic("vfs_readlink: no path walk yet\n"); }
int vfs_follow_link(path_walk_state*, const char*) { panic("vfs_follow_link: no path walk yet\n"); }
long sys_unlink(const char*) { return -ENOSYS; }
long sys_symlink(const char*, const char*) { return -ENOSYS; }
}

// Device files are plain nodes here: there is nothing to register.
extern "C" void devfs_register_partitions(gendisk*, int, int) {}

// A driver without a disk record has no table to read; one with a record needs the
// partition readers, and going on would leave its partitions silently missing.
extern "C" void register_disk(gendisk* disk, dev_t, unsigned, const block_device_operations*,
                              long) {
    if (disk) panic("register_disk: no partition readers yet\n");
}
