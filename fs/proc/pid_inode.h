// The per-process inodes of /proc: what the inode's file-system union holds for them, their
// entry types, and the routines the files of a process directory share.
#pragma once
#include "proc_internal.h"
#include <tavek/inode.h>

struct task_struct;
struct dentry;
struct vfsmount;

// The get-link routine of a link entry: the dentry and mount it stands for, each with a
// reference, or an error.
using proc_get_link_fn = int (*)(inode* i, dentry** d, vfsmount** mnt);
// The text routine of a text entry: writes the whole text into the page, returns its length.
using proc_text_fn = int (*)(task_struct* task, char* page);

struct proc_inode_info {
    task_struct* task;
    int type;
    union {
        proc_get_link_fn get_link;
        proc_text_fn text;
    } op;
    file* held_file;
};
static_assert(sizeof(proc_inode_info) <= sizeof(inode::i_fs_info));

inline proc_inode_info* proc_info(inode* i) {
    return reinterpret_cast<proc_inode_info*>(i->i_fs_info.bytes);
}
inline task_struct* proc_task(inode* i) { return proc_info(i)->task; }

// Entry types: the low 16 bits of a per-process inode's number.
enum : int {
    PROC_SELF = 2,  // the "self" link; as a pid inode's type, the pid directory
    PROC_PID_INO = 2,
    PROC_PID_STATUS = 3,
    PROC_PID_MEM = 4,
    PROC_PID_CWD = 5,
    PROC_PID_ROOT = 6,
    PROC_PID_EXE = 7,
    PROC_PID_FD = 8,
    PROC_PID_ENVIRON = 9,
    PROC_PID_CMDLINE = 10,
    PROC_PID_STAT = 11,
    PROC_PID_STATM = 12,
    PROC_PID_MAPS = 13,
    PROC_PID_MOUNTS = 15,
    PROC_PID_FD_DIR = 0x8000,
};

inline u32 proc_pid_ino(int pid, int type) { return (u32(pid) << 16) | u32(type); }

// The decimal value of a name without leading zeros (a lone "0" only where allowed), or -1.
long proc_name_number(const u8* name, u32 len, bool zero_allowed);

// The fd directory and mem: the ordinary permission test, then the root rule.
int proc_permission(inode* i, int mask);
int proc_check_root(inode* i);

extern const inode_operations proc_pid_link_inode_operations;
extern const inode_operations proc_fd_inode_operations;
extern const file_operations proc_fd_operations;
extern const dentry_operations pid_fd_dentry_operations;
extern const file_operations proc_maps_operations;
extern const file_operations proc_mem_operations;
extern const inode_operations proc_mem_inode_operations;
extern const file_operations proc_mounts_operations;
extern const inode_operations proc_self_inode_operations;

int proc_cwd_link(inode* i, dentry** d, vfsmount** mnt);
int proc_root_link(inode* i, dentry** d, vfsmount** mnt);
int proc_exe_link(inode* i, dentry** d, vfsmount** mnt);
int proc_fd_link(inode* i, dentry** d, vfsmount** mnt);

int proc_pid_environ(task_struct* task, char* page);
int proc_pid_cmdline(task_struct* task, char* page);
int proc_pid_status(task_struct* task, char* page);
int proc_pid_stat(task_struct* task, char* page);
int proc_pid_statm(task_struct* task, char* page);
