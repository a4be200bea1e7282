// File-system types and super blocks: the registry of types and the life of the mounted
// instances.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/errno.h>
#include <tavek/rwsem.h>
#include <asm/semaphore.h>

// Links file-system types to their mounted instances. A registered type supplies read_super to
// fill a super_block, and the block then carries the type's operations in sb_op, its own state and
// the list links that tie it to its type, files and inodes. Callers find a block by device or
// create one, hold it through its counts and sb_umount, and give it back with the matching release
// call.
struct inode;
struct dentry;
struct file;
struct vfsmount;
struct seq_file;
struct statfs;
struct bdev;
struct loaded_module;
struct super_block;

struct super_operations {
    void (*read_inode)(inode* i);
    void (*read_inode2)(inode* i, void* opaque);
    void (*dirty_inode)(inode* i);
    void (*write_inode)(inode* i, int sync);
    void (*put_inode)(inode* i);
    void (*delete_inode)(inode* i);
    void (*put_super)(super_block* sb);
    void (*write_super)(super_block* sb);
    int (*sync_fs)(super_block* sb);
    void (*lockfs)(super_block* sb);
    void (*unlockfs)(super_block* sb);
    int (*statfs)(super_block* sb, statfs* buf);
    // flags comes by pointer so that the file system can change the requested flags, while
    // remount_super_block takes them by value.
    int (*remount_fs)(super_block* sb, int* flags, char* data);
    void (*clear_inode)(inode* i);
    void (*umount_begin)(super_block* sb);
    dentry* (*fh_to_dentry)(super_block* sb, u32* fh, int len, int fhtype, int parent);
    int (*dentry_to_fh)(dentry* d, u32* fh, int* lenp, int need_parent);
    int (*show_options)(seq_file* m, vfsmount* mnt);
};

// fs_flags
enum : u32 {
    // These bits are a separate number space from sb_flags: 0x10 is FSTYPE_NOMOUNT here but
    // SB_SYNCHRONOUS there, so the two sets must not be mixed.
    FSTYPE_REQUIRES_DEV = 0x1,
    FSTYPE_SINGLE = 0x8,
    FSTYPE_NOMOUNT = 0x10,
    FSTYPE_KEEP_TREE = 0x20,
    FSTYPE_OWN_RENAME_MOVE = 0x8000,
};

struct file_system_type {
    const char* name;
    u32 fs_flags;
    super_block* (*read_super)(super_block* sb, void* data, int silent);
    loaded_module* owner;
    file_system_type* next;
    list_link fs_supers;
};

// sb_flags; the low bits are the mount flag values.
enum : u32 {
    SB_RDONLY = 0x1,
    SB_SYNCHRONOUS = 0x10,
    SB_MANDLOCK = 0x40,
    SB_NOATIME = 0x400,
    SB_NODIRATIME = 0x800,
    SB_VERBOSE = 0x8000,
    SB_ACTIVE = 0x40000000,
    // Bit 31 fits the u32 sb_flags but turns negative in the int flags of remount_super_block and
    // remount_fs, so test it with a mask, not by comparison.
    SB_NOUSER = 0x80000000,
    // 0x800 + 0x400 + 0x40 + 0x10 + 0x1: the two atime flags, mandatory locking, synchronous and
    // read-only. SB_VERBOSE, SB_ACTIVE and SB_NOUSER lie outside it.
    SB_REMOUNT_MASK = 0xC51,
};

// Equal in value to SB_ACTIVE but a signed quantity, not a flag. An s32 holding it once has room
// for 0x3fffffff more; adding it twice overflows.
constexpr s32 SB_BIAS = 0x40000000;

struct quota_state {
    u32 flags;
    semaphore dqio_sem;
    semaphore dqoff_sem;
    file* files[2];
    u32 inode_expire[2];
    u32 block_expire[2];
    u8 rsquash[2];
};

struct super_block {
    list_link sb_list;
    dev_t sb_dev;
    u32 sb_blocksize;
    u8 sb_blocksize_bits;
    u8 sb_dirt;
    u64 sb_maxbytes;
    file_system_type* sb_type;
    const super_operations* sb_op;
    const void* sb_quota_op;
    u32 sb_flags;
    u32 sb_magic;
    dentry* sb_root;
    rw_semaphore sb_umount;
    semaphore sb_lock;
    s32 sb_count;
    int sb_active;  // atomic
    list_link sb_dirty;
    list_link sb_locked_inodes;
    list_link sb_files;
    bdev* sb_bdev;
    list_link sb_instances;
    quota_state sb_quota;
    // Both members share the same storage, so a file system uses either the bytes in place, at
    // most 268 of them, or the pointer; writing one destroys the other.
    union {
        u8 bytes[268];
        void* pointer;
    } sb_u;
    semaphore sb_rename_sem;
    semaphore sb_free_path_sem;
};

extern "C" {
extern list_link super_blocks;
extern file_system_type* file_systems;

int register_filesystem(file_system_type* fs);
int unregister_filesystem(file_system_type* fs);
file_system_type* get_fs_type(const char* name);
void fs_type_put(file_system_type* fs);
int filesystem_list_text(char* page);
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
long sys_ustat(dev_t dev, void* buffer);
// A new super block comes with its sb_umount held for writing: whoever fills it releases it
// (or kill_super_block does, through remove_super_block).
super_block* alloc_super_block();
// The mounted super block of dev with a reference and its sb_umount held for reading, or
// null; drop_super releases both.
super_block* get_super(dev_t dev);
void drop_super(super_block* sb);
void sync_super_blocks(dev_t dev, int wait);
int remount_super_block(super_block* sb, int flags, void* data);
vfsmount* mount_fs_type(const char* type, int flags, const char* dev_name, void* data);
vfsmount* kern_mount(file_system_type* fs);
void kill_super_block(super_block* sb);
}
