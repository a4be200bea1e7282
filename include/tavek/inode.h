// The in-memory inode, its operations, and the inode cache that finds, writes back and frees
// inodes.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/wait.h>
#include <asm/semaphore.h>
#include <tavek/address_space.h>

// Describes a file system object in memory and the calls that look it up, mark it dirty, write it
// back and drop it. Lookups go by super block and inode number through iget4, with iget as the
// short form for callers that need no extra match test. A change is reported through the
// mark_inode_dirty helpers, which pass i_state bits to __mark_inode_dirty. The file system's own
// behaviour hangs off i_ops and i_fops, and its private data sits in the union at the end of the
// inode.
struct dentry;
struct file;
struct file_lock;
struct file_operations;
struct super_block;
struct path_walk_state;
struct inode_attr_change;
struct pipe_inode_info;
struct bdev;
struct cdev;
struct dnotify_struct;
struct inode;

struct inode_operations {
    int (*create)(inode* dir, dentry* d, int mode);
    dentry* (*lookup)(inode* dir, dentry* d);
    int (*link)(dentry* old, inode* dir, dentry* d);
    int (*unlink)(inode* dir, dentry* d);
    int (*symlink)(inode* dir, dentry* d, const char* text);
    int (*mkdir)(inode* dir, dentry* d, int mode);
    int (*rmdir)(inode* dir, dentry* d);
    int (*mknod)(inode* dir, dentry* d, int mode, int dev);
    int (*rename)(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d);
    int (*readlink)(dentry* d, char* buffer, int len);
    int (*follow_link)(dentry* d, path_walk_state* walk);
    void (*truncate)(inode* i);
    int (*permission)(inode* i, int mask);
    int (*revalidate)(dentry* d);
    int (*setattr)(dentry* d, inode_attr_change* change);
    int (*getattr)(dentry* d, inode_attr_change* change);
    int (*setxattr)(dentry* d, const char* name, void* value, size_t size, int flags);
    ssize_t (*getxattr)(dentry* d, const char* name, void* buffer, size_t size);
    ssize_t (*listxattr)(dentry* d, char* buffer, size_t size);
    int (*removexattr)(dentry* d, const char* name);
};

// File types and permission bits of i_mode.
enum : u32 {
    // The type is a value in the four bits of this mask, not a set of independent flags. S_IFSOCK
    // (0140000) has the bits of both S_IFREG (0100000) and S_IFDIR (040000), so testing a single
    // bit would take a socket for a directory.
    S_IFMT = 0170000,
    S_IFSOCK = 0140000,
    S_IFLNK = 0120000,
    S_IFREG = 0100000,
    S_IFBLK = 060000,
    S_IFDIR = 040000,
    S_IFCHR = 020000,
    S_IFIFO = 010000,
    S_ISUID = 04000,
    S_ISGID = 02000,
    S_ISVTX = 01000,
};
// Masks first and then compares the whole type: 040755 & 0170000 gives 040000, a directory,
// whatever the permission bits are.
inline bool S_ISDIR(u32 m) { return (m & S_IFMT) == S_IFDIR; }
inline bool S_ISREG(u32 m) { return (m & S_IFMT) == S_IFREG; }
inline bool S_ISLNK(u32 m) { return (m & S_IFMT) == S_IFLNK; }
inline bool S_ISCHR(u32 m) { return (m & S_IFMT) == S_IFCHR; }
inline bool S_ISBLK(u32 m) { return (m & S_IFMT) == S_IFBLK; }
inline bool S_ISFIFO(u32 m) { return (m & S_IFMT) == S_IFIFO; }
inline bool S_ISSOCK(u32 m) { return (m & S_IFMT) == S_IFSOCK; }

// i_state
enum : u32 {
    INODE_DIRTY_SYNC = 1,
    INODE_DIRTY_DATASYNC = 2,
    INODE_DIRTY_PAGES = 4,
    // The union of the three dirty bits, 1 | 2 | 4. The state bits from INODE_LOCKED upwards lie
    // outside it, so masking i_state with this value tells dirtiness apart from locking and
    // freeing.
    INODE_DIRTY = 7,
    INODE_LOCKED = 8,
    INODE_FREEING = 0x10,
    INODE_CLEARED = 0x20,
    INODE_WRITE_ERROR = 0x40,   // a write-back of its pages or buffers failed with nobody waiting to hear it
};

// i_flags; the other bits belong to file systems.
enum : u32 {
    INODE_FLAG_SYNC = 1,
    INODE_FLAG_NOATIME = 2,
    INODE_FLAG_APPEND = 8,
    INODE_FLAG_IMMUTABLE = 0x10,
    INODE_FLAG_DEAD_DIR = 0x20,
};

struct inode {
    // The links are embedded in the inode, so it can be on several lists at once without further
    // allocation. Each link must be off its list before the inode's memory is reused.
    list_link i_hash_link;
    list_link i_list_link;
    list_link i_dentries;
    list_link i_dirty_buffers;
    list_link i_dirty_data_buffers;
    u32 i_ino;
    int i_count;  // atomic
    dev_t i_dev;
    u16 i_mode;
    u16 i_nlink;
    uid_t i_uid;
    gid_t i_gid;
    dev_t i_rdev;
    s64 i_size;
    time_t i_atime;
    time_t i_mtime;
    time_t i_ctime;
    u32 i_blkbits;
    u32 i_blksize;
    u32 i_blocks;
    u32 i_version;
    semaphore i_content_sem;
    semaphore i_dirop_sem;
    const inode_operations* i_ops;
    const file_operations* i_fops;
    super_block* i_sb;
    wait_queue_head i_wait;
    file_lock* i_locks;
    // A pointer kept beside the embedded i_data, so the two need not be the same object. Code must
    // not assume that i_data is the mapping in use.
    address_space* i_mapping;
    address_space i_data;
    void* i_dquot[2];
    list_link i_devices_link;
    pipe_inode_info* i_pipe;
    bdev* i_bdev;
    cdev* i_cdev;
    u32 i_dnotify_mask;
    dnotify_struct* i_dnotify;
    u32 i_state;
    u32 i_flags;
    u8 i_is_socket;
    int i_writecount;  // atomic
    u32 i_attr_flags;
    u32 i_generation;
    // Per-file-system storage with a fixed size of 176 bytes: a private record laid over bytes
    // must fit in that, or it overruns the inode. The pointer member shares the same memory, so a
    // file system uses one form or the other, not both.
    union {
        u8 bytes[176];
        void* pointer;
    } i_fs_info;
};

// The statistics shown by the sysctls "inode-nr" and "inode-state".
struct inodes_stat_t {
    int nr_inodes;
    int nr_idle;
    int dummy[5];
};

// The match test of iget4: non-zero accepts the inode.
using inode_match = int (*)(inode* i, unsigned long ino, void* opaque);

extern "C" {
extern inodes_stat_t inodes_stat;
extern list_link inode_in_use;
extern list_link inode_idle;

void inode_init(unsigned long mempages);
inode* get_empty_inode();
inode* iget4(super_block* sb, unsigned long ino, inode_match match, void* opaque);
inode* igrab(inode* i);
u32 iunique(super_block* sb, u32 max_reserved);
void insert_inode_hash(inode* i);
void remove_inode_hash(inode* i);
void iput(inode* i);
void __mark_inode_dirty(inode* i, u32 bits);
void write_inode_now(inode* i, int sync);
// What to sync: the metadata buffers, the data buffers, the inode itself.
enum : int { OSYNC_METADATA = 1, OSYNC_DATA = 2, OSYNC_INODE = 4 };
// The second argument is a mask of the OSYNC bits: OSYNC_METADATA | OSYNC_DATA, which is 3, asks
// for both kinds of buffers but not for the inode itself.
int sync_inode_osync(inode* i, int what);
// -EIO once after a write-back of the inode's pages failed, else 0.
int inode_take_write_error(inode* i);
void sync_inodes(dev_t dev);
void sync_inodes_sb(super_block* sb);
void sync_unlocked_inodes();
void clear_inode(inode* i);
int invalidate_inodes(super_block* sb);
int invalidate_device(dev_t dev, int do_sync);
void prune_icache(int count);
int icache_reclaim(int priority, u32 gfp_mask);
void force_delete(inode* i);
int bmap(inode* i, int block);
void update_atime(inode* i);
}

// Passes no match test, so the inode number alone must identify the object within the super block.
// A file system whose numbers can repeat calls iget4 with a test and its opaque argument instead.
inline inode* iget(super_block* sb, unsigned long ino) { return iget4(sb, ino, nullptr, nullptr); }
// Reports all three kinds of dirtiness at once, while mark_inode_dirty_sync reports only
// INODE_DIRTY_SYNC and so makes no claim about data pages or datasync state.
inline void mark_inode_dirty(inode* i) { __mark_inode_dirty(i, INODE_DIRTY); }
inline void mark_inode_dirty_sync(inode* i) { __mark_inode_dirty(i, INODE_DIRTY_SYNC); }
