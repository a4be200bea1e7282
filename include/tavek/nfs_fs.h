// The NFS client: the records its version operations exchange, the table of those operations,
// the per-mount record inside the super block and the NFS part of every inode.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/timer.h>
#include <tavek/nfs_mount.h>
#include <tavek/kernel.h>
#include <tavek/rpc_debug.h>

struct rpc_clnt;
struct rpc_cred;
struct rpc_message;
struct rpc_program;
struct rpc_stats;
struct rpc_procedure;
struct rpc_request_slot;
struct page;
struct file;
struct file_lock;
struct inode_attr_change;
struct statfs;
struct seq_file;
struct vfsmount;
struct vm_area_struct;
struct file_operations;
struct nfs_server_info;
struct nfs_writeback_state;

constexpr u32 NFS_PROGRAM = 100003;
constexpr u32 NFS_SUPER_MAGIC = 0x6969;
constexpr u32 NFS_MAXFHSIZE = 64;
constexpr u32 NFS_MAXNAMLEN = 255;
constexpr u32 NFS2_MAXPATHLEN = 1024;
constexpr u32 NFS3_MAXPATHLEN = 4096;
// Room for a link's target in the readlink page: the length word and a NUL around it.
constexpr u32 NFS_READLINK_MAX = 4088;
constexpr u32 NFS_ERR_BADCOOKIE = 523;
constexpr u32 NFS_ERR_JUKEBOX = 528;

// Debug classes of nfs_debug.
enum : u32 {
    NFSDBG_VFS = 0x0001,
    NFSDBG_PAGECACHE = 0x0008,
    NFSDBG_PROC = 0x0010,
    NFSDBG_XDR = 0x0020,
    NFSDBG_FILE = 0x0040,
};
// The arguments are evaluated only when one of the bits in nfs_debug is set, so they must have no
// side effects that the caller relies on. The do/while wrapper makes the macro one statement,
// which keeps it usable as the unbraced body of an if that has an else.
#define nfs_dprintk(bit, ...)                                                                \
    do {                                                                                     \
        if (unlikely(nfs_debug & (bit))) printk(__VA_ARGS__);                                \
    } while (0)

// The 2-byte size and the 64 data bytes leave no padding, which gives the asserted 66 bytes.
// nfs_handle_equal compares raw memory and relies on that.
struct nfs_handle {
    u16 size;
    u8 data[NFS_MAXFHSIZE];
};
static_assert(sizeof(nfs_handle) == 66);

// Compares all 66 bytes, including those past size. The unused tail therefore has to be filled the
// same way, for instance with zeros, in every handle: two 32-byte handles with equal contents
// still differ if any of the 32 bytes behind them differ.
inline bool nfs_handle_equal(const nfs_handle* a, const nfs_handle* b) {
    return __builtin_memcmp(a, b, sizeof *a) == 0;
}

// nfs_attributes.valid
enum : u16 { NFS_ATTR_WCC = 0x0001, NFS_ATTR_FATTR = 0x0002, NFS_ATTR_FATTR_V3 = 0x0004 };

// File types, in the version-2 numbering.
enum : u32 {
    NFNON = 0, NFREG = 1, NFDIR = 2, NFBLK = 3, NFCHR = 4, NFLNK = 5, NFSOCK = 6, NFBAD = 7,
    NFFIFO = 8,
};

// Attributes in a form common to both protocol versions. Test valid before reading a field,
// because a reply may carry only part of them.
struct nfs_attributes {
    u16 valid;
    u64 pre_size;
    u64 pre_mtime;
    u64 pre_ctime;
    u32 type;
    u32 mode;
    u32 nlink;
    u32 uid;
    u32 gid;
    u64 size;
    // Both arms share the same 8 bytes, so read only the one that was filled. On a little-endian
    // machine a blocksize of 4096 with 8 blocks would read back through nfs3.used as
    // 0x0000000800001000.
    union {
        struct {
            u32 blocksize;
            u32 blocks;
        } nfs2;
        struct {
            u64 used;
        } nfs3;
    } space;
    u32 rdev;
    u64 fsid;
    u64 fileid;
    u64 atime;
    u64 mtime;
    u64 ctime;
};

// Seconds are the upper half of a wire time.
inline u32 nfs_time_seconds(u64 t) { return u32(t >> 32); }

struct nfs_fs_limits {
    u32 rtmax, rtpref, rtmult;
    u32 wtmax, wtpref, wtmult;
    u32 dtpref;
    u64 maxfilesize;
    u64 bsize;
    u64 tbytes, fbytes, abytes;
    u64 tfiles, ffiles, afiles;
    u32 linkmax, namelen;
};

// One directory entry as decode_dirent delivers it. The name is only a pointer and len gives its
// length, so it stays usable no longer than the memory it points into; copy it if it must outlive
// that.
struct nfs_dir_entry {
    u64 ino;
    u64 cookie;
    u64 prev_cookie;
    const char* name;
    u32 len;
    u32 eof;
    nfs_handle handle;
    nfs_attributes attributes;
};

// offset is the position in the file, page_base the position inside the first page of the array.
// With 4096-byte pages, a page_base of 512 and a count of 8192 touch three pages, so the array
// needs three entries.
struct nfs_read_args {
    nfs_handle* handle;
    u64 offset;
    u32 count;
    u32 page_base;
    page** pages;
};

// The server may return fewer bytes than were asked for without having reached the end of the
// file. A short count alone is therefore no proof of the end; eof is.
struct nfs_read_result {
    nfs_attributes* attributes;
    u32 count;
    u32 eof;
};

// Data written as NFS_UNSTABLE may be lost if the server restarts before a commit. The verifier
// shows this: if the one from the commit differs from the one the write returned, the data has to
// be sent again, so pages must be kept until the two have been compared.
struct nfs_write_verifier {
    u32 committed;
    u8 verifier[8];
};

struct nfs_write_args {
    nfs_handle* handle;
    u64 offset;
    u32 count;
    u32 stable;
    u32 page_base;
    page** pages;
};

struct nfs_write_result {
    nfs_attributes* attributes;
    nfs_write_verifier* verifier;
    u32 count;
};

struct nfs_commit_args {
    nfs_handle* handle;
    u64 offset;
    u32 count;
};

struct nfs_commit_result {
    nfs_attributes* attributes;
    nfs_write_verifier* verifier;
};

// Stability levels of a write.
enum : u32 { NFS_UNSTABLE = 0, NFS_DATA_SYNC = 1, NFS_FILE_SYNC = 2 };
// The write slot's "how" bits.
enum : int { NFS_RW_SYNC = 1, NFS_RW_SWAP = 2 };

// One constant table per protocol version, reached through NFS_PROTO so that callers need not know
// the version. getroot and statfs take the server record instead of an inode; for getroot no inode
// can exist yet, since it supplies the handle the root inode is made from.
struct nfs_version_ops {
    u32 version;
    int (*getroot)(nfs_server_info* server, nfs_handle* handle, nfs_attributes* attr);
    int (*getattr)(inode* i, nfs_attributes* attr);
    int (*setattr)(inode* i, nfs_attributes* attr, inode_attr_change* change);
    int (*lookup)(inode* dir, hashed_name* name, nfs_handle* handle, nfs_attributes* attr);
    int (*access)(inode* i, int mode, int use_real_ids);
    int (*readlink)(inode* i, page* p);
    int (*read)(inode* i, rpc_cred* cred, nfs_attributes* attr, int flags, unsigned base,
                unsigned count, page* p, int* eof);
    // how takes the NFS_RW_ bits, not the FLUSH_ bits of the write-back calls. The value 2 is
    // NFS_RW_SWAP here but FLUSH_WAIT there, so the two sets must not be passed on for one
    // another.
    int (*write)(inode* i, rpc_cred* cred, nfs_attributes* attr, int how, unsigned base,
                 unsigned count, page* p, nfs_write_verifier* verf);
    int (*commit)();
    int (*create)(inode* dir, hashed_name* name, inode_attr_change* change, int flags,
                  nfs_handle* handle, nfs_attributes* attr);
    int (*remove)(inode* dir, hashed_name* name);
    int (*unlink_setup)(rpc_message* msg, dentry* dir, hashed_name* name);
    void (*unlink_done)(dentry* dir, rpc_message* msg);
    int (*rename)(inode* old_dir, hashed_name* old_name, inode* new_dir, hashed_name* new_name);
    int (*link)(inode* i, inode* dir, hashed_name* name);
    int (*symlink)(inode* dir, hashed_name* name, hashed_name* target, inode_attr_change* change,
                   nfs_handle* handle, nfs_attributes* attr);
    int (*mkdir)(inode* dir, hashed_name* name, inode_attr_change* change, nfs_handle* handle,
                 nfs_attributes* attr);
    int (*rmdir)(inode* dir, hashed_name* name);
    // Entries stay in wire form in the page and are decoded one at a time by decode_dirent, whose
    // result is the p of the next call. plus changes the layout of the entries, so decoding needs
    // the same value that the page was read with.
    int (*readdir)(inode* dir, rpc_cred* cred, u64 cookie, page* p, unsigned count, int plus);
    int (*mknod)(inode* dir, hashed_name* name, inode_attr_change* change, dev_t rdev,
                 nfs_handle* handle, nfs_attributes* attr);
    int (*statfs)(nfs_server_info* server, nfs_handle* handle, nfs_fs_limits* info);
    // The next entry's position, or ERR_PTR of -EAGAIN (more to read) or -NFS_ERR_BADCOOKIE
    // (the end of the directory).
    u32* (*decode_dirent)(u32* p, nfs_dir_entry* entry, int plus);
};

// Lives inside the super block's sb_u area, not in an allocation of its own. The four queue heads
// are embedded, and linked entries point back at them, so the record must not be copied or moved
// while a queue is in use.
struct nfs_server_info {
    rpc_clnt* client;
    const nfs_version_ops* version_ops;
    u32 flags;
    u32 rsize, read_pages;
    u32 wsize, write_pages;
    u32 dir_read_size;
    // These are clock ticks, not seconds, because nfs_attr_expire subtracts the maxima directly
    // from jiffies. At 100 ticks a second, a limit of 60 seconds is stored as 6000.
    u32 acregmin, acregmax, acdirmin, acdirmax;
    u32 name_max;
    char* server_name;
    nfs_writeback_state* writeback;
    list_link read_queue;
    list_link dirty_queue;
    list_link commit_queue;
    list_link busy_queue;
};
// NFS_SB casts the raw bytes of sb_u, so a record that outgrew them would overwrite whatever
// follows. The check turns that into a build error.
static_assert(sizeof(nfs_server_info) <= sizeof(super_block::sb_u));

// nfs_inode_state.flags
enum : u16 { NFS_INO_STALE = 0x1, NFS_INO_REVALIDATING = 0x4 };

// Overlaid on the inode's i_fs_info bytes and found through NFS_I, so it lives exactly as long as
// the inode.
struct nfs_inode_state {
    u64 fileid;
    nfs_handle handle;
    u16 flags;
    // Together with attr_timeout this decides freshness: with 1000 here and a timeout of 300,
    // nfs_attr_fresh is true at tick 1299 and false at 1300.
    u32 attr_time;
    u64 cached_ctime;
    u64 cached_mtime;
    u64 cached_size;
    u32 attr_timeout;
    u32 attr_timeout_stamp;
    u32 mtime_change_time;
    u32 cookie_verifier[2];
    list_link read;
    list_link dirty;
    list_link commit;
    list_link writeback;
    u32 nread, ndirty, ncommit, npages;
    rpc_cred* mapping_cred;
};
static_assert(sizeof(nfs_inode_state) <= sizeof(inode::i_fs_info));

// A plain cast with no check of the file system type, so pass only NFS super blocks. NFS_I makes
// the same demand of inodes, and NFS_SERVER also needs i_sb to be set.
inline nfs_server_info* NFS_SB(super_block* sb) { return reinterpret_cast<nfs_server_info*>(sb->sb_u.bytes); }
inline nfs_server_info* NFS_SERVER(inode* i) { return NFS_SB(i->i_sb); }
inline nfs_inode_state* NFS_I(inode* i) { return reinterpret_cast<nfs_inode_state*>(i->i_fs_info.bytes); }
inline rpc_clnt* NFS_CLIENT(inode* i) { return NFS_SERVER(i)->client; }
inline const nfs_version_ops* NFS_PROTO(inode* i) { return NFS_SERVER(i)->version_ops; }
inline nfs_handle* NFS_FH(inode* i) { return &NFS_I(i)->handle; }
inline bool nfs_is_stale(inode* i) { return NFS_I(i)->flags & NFS_INO_STALE; }

inline u32 nfs_attr_min(inode* i) {
    return S_ISDIR(i->i_mode) ? NFS_SERVER(i)->acdirmin : NFS_SERVER(i)->acregmin;
}
// attr_timeout has to stay within this bound for nfs_attr_expire to work. At tick 10000 with a
// maximum of 6000, attr_time becomes 3999, so even the longest timeout ended at 9999. A timeout of
// 7000 would run to 10999 and still count as fresh.
inline u32 nfs_attr_max(inode* i) {
    return S_ISDIR(i->i_mode) ? NFS_SERVER(i)->acdirmax : NFS_SERVER(i)->acregmax;
}
// The cached attributes may still be used.
inline bool nfs_attr_fresh(inode* i) {
    // time_before compares by signed difference, so the test stays right when jiffies wraps
    // around.
    return time_before(jiffies, NFS_I(i)->attr_time + NFS_I(i)->attr_timeout);
}
// The next check goes to the server.
inline void nfs_attr_expire(inode* i) { NFS_I(i)->attr_time = u32(jiffies - nfs_attr_max(i) - 1); }

extern "C" {
extern const nfs_version_ops nfs_v2_ops;
extern const nfs_version_ops nfs_v3_ops;
extern rpc_program nfs_rpc_program;
extern rpc_stats nfs_rpc_statistics;
extern file_system_type nfs_type_record;
extern const super_operations nfs_super_ops;
extern const dentry_operations nfs_dentry_ops;
extern const inode_operations nfs_file_inode_ops;
extern const inode_operations nfs_dir_inode_ops;
extern const inode_operations nfs_symlink_inode_ops;
extern const file_operations nfs_file_ops;
extern const file_operations nfs_dir_ops;
extern const address_space_operations nfs_file_aops;

int nfs_stat_to_errno(int status);

// Mount and the per-mount record.
super_block* nfs_read_super(super_block* sb, void* data, int silent);
// Reads the mount program's record into *out as a current-layout record and its root handle
// into *root; 0, or -EINVAL for a record that cannot be used.
int nfs_mount_record_take(const nfs_mount_record* data, nfs_mount_record* out, nfs_handle* root);
// A terminated kmalloc copy of the record's host name, or none.
char* nfs_mount_hostname(const nfs_mount_record* data);
u32 nfs_normalise_size(u32 size);
u32 nfs_pow2_floor(u32 size, u8* bits);
// The sizes a mount takes from the server's limits once its root is found.
void nfs_take_server_limits(super_block* sb, nfs_server_info* server, const nfs_mount_record* data,
                            const nfs_fs_limits* info);
inode* nfs_get_root(super_block* sb, nfs_handle* root);
int nfs_statfs(super_block* sb, statfs* buf);
int nfs_print_options(seq_file* m, vfsmount* mnt);
void nfs_force_unmount(super_block* sb);
void nfs_unmount(super_block* sb);
int nfs_client_init();
void nfs_client_exit();

// Inodes and the attribute cache.
inode* nfs_fhget(dentry* d, nfs_handle* handle, nfs_attributes* attr);
inode* __nfs_fhget(super_block* sb, nfs_handle* handle, nfs_attributes* attr);
int nfs_refresh_inode(inode* i, nfs_attributes* attr);
int nfs_revalidate_inode(nfs_server_info* server, inode* i);
int nfs_attr_revalidate(dentry* d);
int nfs_notify_change(dentry* d, inode_attr_change* change);
void nfs_drop_inode_caches(inode* i);
void nfs_mark_inode_bad(inode* i);
int nfs_open_credential(inode* i, file* f);
int nfs_release_credential(inode* i, file* f);
void nfs_inode_setup(inode* i);
void nfs_inode_writeback(inode* i, int sync);
void nfs_delete_inode(inode* i);
void nfs_inode_clear(inode* i);
int nfs_inode_flag_wait(inode* i, u16 flag);
// The attribute check of reads, writes and maps.
int nfs_revalidate_if_needed(inode* i);

// Names.
dentry* nfs_dir_lookup(inode* dir, dentry* d);
int nfs_lookup_validate(dentry* d, int flags);
int nfs_dir_create(inode* dir, dentry* d, int mode);
int nfs_dir_mknod(inode* dir, dentry* d, int mode, int rdev);
int nfs_dir_mkdir(inode* dir, dentry* d, int mode);
int nfs_dir_rmdir(inode* dir, dentry* d);
int nfs_dir_unlink(inode* dir, dentry* d);
int nfs_dir_symlink(inode* dir, dentry* d, const char* text);
int nfs_dir_link(dentry* old, inode* dir, dentry* d);
int nfs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d);
int nfs_access_check(inode* i, int mask);
// The server keeps no record of open files in these protocol versions, so removing a name in use
// would take the file from its users. Renaming it to a hidden name keeps the data reachable until
// the last use ends.
int nfs_silly_rename(inode* dir, dentry* d);
int nfs_safe_remove(dentry* d);

// Files.
ssize_t nfs_read_file(file* f, char* buffer, size_t count, loff_t* pos);
ssize_t nfs_write_file(file* f, const char* buffer, size_t count, loff_t* pos);
int nfs_map_file(file* f, vm_area_struct* area);
int nfs_close_flush(file* f);
int nfs_fsync_file(file* f, dentry* d, int datasync);
int nfs_lock(file* f, int cmd, file_lock* fl);

// Reads.
int nfs_readpage(file* f, page* p);
int nfs_sync_page(page* p);
int nfs_pagein_inode(inode* i, u32 first, u32 count);
int nfs_pagein_list(list_link* head, u32 max_pages);
int nfs_read_queue_take(nfs_server_info* server, list_link* dst);
int nfs_read_queue_take_expired(nfs_server_info* server, list_link* dst);
int nfs_read_cache_init();
void nfs_read_cache_destroy();

// Writes, directory reading, links and delayed unlink (not built yet where they stand in
// fs/nfs/not_yet.cpp).
int nfs_writepage(page* p);
// Brackets the copy of data into the page, with nfs_commit_write after it. from is included and to
// is not: bytes 100 to 299 are passed as 100 and 300.
int nfs_prepare_write(file* f, page* p, unsigned from, unsigned to);
int nfs_commit_write(file* f, page* p, unsigned from, unsigned to);
// Write-back flags.
int nfs_sync_requests(inode* i, file* f, u32 first, u32 count, int how);
// how combines the FLUSH_ bits defined below; waiting for a stable write is 2 | 4 = 6.
int nfs_flush_list(list_link* head, u32 max_pages, int how);
int nfs_commit_list(list_link* head, int how);
int nfs_dirty_queue_take_expired(nfs_server_info* server, list_link* dst);
int nfs_commit_queue_take_expired(nfs_server_info* server, list_link* dst);
int nfs_dirty_queue_take(nfs_server_info* server, list_link* dst);
int nfs_commit_queue_take(nfs_server_info* server, list_link* dst);
int nfs_unlink_schedule(dentry* d);
void nfs_unlink_finish(dentry* d);
int nfs_writeback_start(nfs_server_info* server);
int writecache_init(nfs_server_info* server);
void reqlist_exit(nfs_server_info* server);
void nfs_writeback_free(nfs_server_info* server);
int nfs_write_cache_init();
void nfs_write_cache_destroy();
}

// nfs_sync_requests flags.
enum : int { FLUSH_WAIT = 0x2, FLUSH_STABLE = 0x4 };

// Dentry flag of a name hidden by a silly rename.
constexpr u32 DCACHE_NFSFS_RENAMED = 0x2;
