// Mount records and name spaces: the tree of mounted file systems that tasks share, and the
// hash through which path lookup crosses from a mount point into the mount on it.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/rwsem.h>

struct dentry;
struct super_block;
struct task_struct;
struct seq_file;
struct seq_operations;

// mnt_flags
enum : u32 {
    MNTF_NOSUID = 0x1,
    MNTF_NODEV = 0x2,
    MNTF_NOEXEC = 0x4,
};

// The flag word of mount(2).
enum : u32 {
    MOUNT_RDONLY = 0x1,
    MOUNT_NOSUID = 0x2,
    MOUNT_NODEV = 0x4,
    MOUNT_NOEXEC = 0x8,
    MOUNT_SYNCHRONOUS = 0x10,
    MOUNT_REMOUNT = 0x20,
    MOUNT_MANDLOCK = 0x40,
    MOUNT_NOATIME = 0x400,
    MOUNT_NODIRATIME = 0x800,
    MOUNT_BIND = 0x1000,
    MOUNT_MOVE = 0x2000,
    MOUNT_REC = 0x4000,
    MOUNT_VERBOSE = 0x8000,
    MOUNT_MAGIC = 0xC0ED0000,
    MOUNT_MAGIC_MASK = 0xFFFF0000,
};

// umount flags
enum : u32 { UMOUNT_FORCE = 0x1, UMOUNT_DETACH = 0x2 };

struct vfsmount {
    list_link mnt_hash_link;
    vfsmount* mnt_parent;
    dentry* mnt_point;
    dentry* mnt_root;
    super_block* mnt_sb;
    list_link mnt_children;
    list_link mnt_sibling;
    int mnt_count;  // atomic
    u32 mnt_flags;
    char* mnt_devname;
    list_link mnt_ns_link;
};
static_assert(sizeof(vfsmount) == 60);

// The mount name space ("namespace" is a keyword here).
struct namespace_ {
    int ns_count;  // atomic
    vfsmount* ns_root;
    list_link ns_mounts;
    rw_semaphore ns_sem;
};
static_assert(sizeof(namespace_) == 32);

constexpr unsigned long CLONE_NEWNS = 0x20000;

extern "C" {
void mount_cache_boot_init(unsigned long mempages);
vfsmount* alloc_vfsmount(const char* dev_name);
void free_vfsmount(vfsmount* mnt);
vfsmount* lookup_mnt(vfsmount* mnt, dentry* d);
vfsmount* mount_get(vfsmount* mnt);
void mount_put(vfsmount* mnt);
void __mntput(vfsmount* mnt);
int may_umount(vfsmount* mnt);
int clone_namespace(unsigned long flags, task_struct* task);
void put_namespace(namespace_* ns);
long sys_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long flags,
               const void* data);
long sys_umount(const char* name, int flags);
long sys_oldumount(const char* name);
long sys_pivot_root(const char* new_root, const char* put_old);
// The text of /proc/mounts over the name space in the sequential file's private pointer.
void* mounts_seq_start(seq_file* m, loff_t* pos);
void* mounts_seq_next(seq_file* m, void* v, loff_t* pos);
void mounts_seq_stop(seq_file* m, void* v);
int mounts_seq_show(seq_file* m, void* v);
extern const seq_operations mounts_op;
}
