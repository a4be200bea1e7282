// The process file system: its entry record, the calls that make and remove entries, and
// what the boot order calls.
#pragma once
#include <tavek/types.h>
#include <tavek/inode.h>

struct inode_operations;
struct file_operations;
struct loaded_module;
struct file;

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


extern "C" {
void proc_boot_init();
extern proc_entry* proc_sys_root;
extern proc_entry* proc_bus;
// The new entry, or null when it cannot be made.
proc_entry* proc_mkdir(const char* name, proc_entry* parent);
proc_entry* create_proc_entry(const char* name, u32 mode, proc_entry* parent);
proc_entry* proc_symlink(const char* name, proc_entry* parent, const char* dest);
void remove_proc_entry(const char* name, proc_entry* parent);
// The operation tables of the files under /proc/sys.
extern file_operations proc_sys_file_operations;
extern inode_operations proc_sys_inode_operations;
}

struct tty_driver;

extern "C" {
// The /proc/tty/driver entry of a terminal driver with a read_proc routine.
void proc_tty_add_driver(tty_driver* driver);
void proc_tty_remove_driver(tty_driver* driver);
}
