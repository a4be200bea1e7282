// The process file system: its entry record, the calls that make and remove entries, and
// what the boot order calls.
#pragma once
#include <tavek/types.h>
#include <tavek/inode.h>
#include <tavek/readdir.h>

struct inode_operations;
struct file_operations;
struct dentry_operations;
struct loaded_module;
struct file;
struct dentry;
struct super_block;
struct vfsmount;
struct task_struct;
struct file_system_type;

using proc_read_fn = int (*)(char* page, char** start, long offset, int count, int* eof,
                             void* data);
using proc_write_fn = int (*)(file* f, const char* buffer, unsigned long count, void* data);
using proc_get_info_fn = int (*)(char* page, char** start, long offset, int count);

struct proc_entry {
    u16 low_ino;
    u16 namelen;
    const char* name;
    u32 mode;
    u16 nlink;
    u32 uid;
    u32 gid;
    u32 size;
    inode_operations* proc_iops;
    file_operations* proc_fops;
    proc_get_info_fn get_info;
    loaded_module* owner;
    proc_entry* next;
    proc_entry* parent;
    proc_entry* subdir;
    void* data;
    proc_read_fn read_proc;
    proc_write_fn write_proc;
    int count;  // atomic
    int deleted;
    u16 rdev;
};

constexpr u32 PROC_ROOT_INODE = 1;
constexpr u32 PROC_DYNAMIC_BASE = 4096;
constexpr u32 PROC_DYNAMIC_COUNT = 4096;
constexpr u32 PROC_FS_MAGIC = 0x9FA0;
// Listing positions of the root from here on are the process directories.
constexpr loff_t PID_DIR_FIRST_ENTRY = 256;
// Bytes a producer is asked for per call; it may write on into the rest of the page.
constexpr int PROC_READ_CHUNK = 3072;

// An inode whose number has bits above the low 16 is a per-process one.
inline bool proc_is_pid_inode(u32 ino) { return (ino >> 16) != 0; }
// The entry of a registered inode; none for per-process inodes.
inline proc_entry* proc_entry_of(inode* i) { return static_cast<proc_entry*>(i->i_fs_info.pointer); }

extern "C" {
void proc_boot_init();
extern proc_entry proc_root;
extern proc_entry* proc_net;
extern proc_entry* proc_sys_root;
extern proc_entry* proc_root_fs;
extern proc_entry* proc_root_driver;
extern proc_entry* proc_bus;
extern proc_entry* proc_tty_ldisc;
extern proc_entry* proc_tty_driver;
extern proc_entry* proc_root_kcore;
extern vfsmount* proc_mnt;
extern file_system_type proc_fs_type;

// The new entry, or null when it cannot be made. Without a parent the name is a path below
// /proc whose directories must exist.
proc_entry* create_proc_entry(const char* name, u32 mode, proc_entry* parent);
proc_entry* proc_mkdir(const char* name, proc_entry* parent);
proc_entry* proc_mknod(const char* name, u32 mode, proc_entry* parent, u16 rdev);
proc_entry* proc_symlink(const char* name, proc_entry* parent, const char* target);
void remove_proc_entry(const char* name, proc_entry* parent);
void de_get(proc_entry* de);
void de_put(proc_entry* de);
inode* proc_iget(super_block* sb, u32 ino, proc_entry* de);

// The generic operations of registered entries.
extern const file_operations proc_file_operations;
extern const file_operations proc_dir_operations;
extern const inode_operations proc_dir_inode_operations;
extern const inode_operations proc_link_inode_operations;
extern const dentry_operations proc_dentry_operations;
extern const file_operations proc_root_operations;
extern const inode_operations proc_root_inode_operations;
int proc_readdir(file* f, void* buffer, readdir_callback fill);
dentry* proc_lookup(inode* dir, dentry* d);

// The per-process part of the root: "self" and the pid directories.
dentry* proc_pid_lookup(inode* dir, dentry* d);
int proc_pid_readdir(file* f, void* buffer, readdir_callback fill);
void proc_pid_delete_inode(inode* i);
inode* proc_pid_make_inode(super_block* sb, task_struct* task, int type);

// The system files made at boot, and the terminal lists.
void proc_misc_boot_init();
void proc_tty_boot_init();

// The operation tables of the files under /proc/sys.
extern file_operations proc_sys_file_operations;
extern inode_operations proc_sys_inode_operations;
}

inline proc_entry* create_proc_read_entry(const char* name, u32 mode, proc_entry* parent,
                                          proc_read_fn read_proc, void* data) {
    proc_entry* de = create_proc_entry(name, mode, parent);
    if (de) {
        de->read_proc = read_proc;
        de->data = data;
    }
    return de;
}

inline proc_entry* create_proc_info_entry(const char* name, u32 mode, proc_entry* parent,
                                          proc_get_info_fn get_info) {
    proc_entry* de = create_proc_entry(name, mode, parent);
    if (de) de->get_info = get_info;
    return de;
}

inline proc_entry* proc_net_create(const char* name, u32 mode, proc_get_info_fn get_info) {
    return create_proc_info_entry(name, mode, proc_net, get_info);
}

inline void proc_net_remove(const char* name) { remove_proc_entry(name, proc_net); }

struct tty_driver;

extern "C" {
// The /proc/tty/driver entry of a terminal driver with a read_proc routine.
void proc_tty_add_driver(tty_driver* driver);
void proc_tty_remove_driver(tty_driver* driver);
}
