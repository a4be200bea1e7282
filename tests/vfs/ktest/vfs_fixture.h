// Shared by the file-system suites: calls on kernel path names, walks, and the open files
// and identities a test sets up for its own length.
#pragma once
#include <tavek/ktest.h>
#include <tavek/namei.h>
#include <tavek/file_table.h>
#include <tavek/fs_struct.h>
#include <tavek/mount.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/super.h>
#include <tavek/syscalls.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/ramfs.h>

// The suites run before the boot-time initialisation list registers "ramfs".
inline void ramfs_ready() {
    if (file_system_type* t = get_fs_type("ramfs"))
        fs_type_put(t);
    else
        ramfs_boot_init();
}

// A ramfs instance mounted on a directory of the caller's tree.
inline long ramfs_mount(const char* dir, unsigned long flags = 0) {
    ramfs_ready();
    return sys_mount("none", dir, "ramfs", flags, nullptr);
}

inline long vfs_mkdir(const char* path) { return sys_mkdir(path, 0755); }

// A regular file with the given bytes; 0 or an error.
inline long vfs_file(const char* path, const char* text = "") {
    long fd = sys_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return fd;
    long n = sys_write(unsigned(fd), text, strlen(text));
    sys_close(unsigned(fd));
    return n < 0 ? n : 0;
}

// The walk's result for a kernel path: its dentry (the reference dropped), or an error
// pointer.
inline dentry* vfs_walk(const char* path, u32 flags = WALK_FOLLOW | WALK_POSITIVE) {
    path_walk_state w;
    int error = path_init_walk(path, flags, &w);
    if (error) return ERR_PTR<dentry>(error);
    dentry* d = w.pw_dentry;
    path_release(&w);
    return d;
}

inline int vfs_walk_error(const char* path, u32 flags = WALK_FOLLOW | WALK_POSITIVE) {
    dentry* d = vfs_walk(path, flags);
    return IS_ERR(d) ? int(PTR_ERR(d)) : 0;
}

// A user of no privilege for the length of a scope: ids 1000, no capabilities.
struct plain_user_scope {
    task_struct* t = current;
    uid_t uid = t->fsuid;
    gid_t gid = t->fsgid;
    unsigned long caps = t->caps_effective;
    plain_user_scope() {
        t->fsuid = 1000;
        t->fsgid = 1000;
        t->caps_effective = 0;
    }
    ~plain_user_scope() {
        t->fsuid = uid;
        t->fsgid = gid;
        t->caps_effective = caps;
    }
};

// Addresses are checked as user addresses for the length of a scope.
struct user_addresses_scope {
    unsigned long saved = current->thread.address_limit;
    user_addresses_scope() { current->thread.address_limit = 1; }
    ~user_addresses_scope() { current->thread.address_limit = saved; }
};
