// The dentry cache: one entry per name looked up, positive or negative, linked into the tree
// of the name space and found again by (parent, name).
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>

struct inode;
struct super_block;
struct vfsmount;
struct dentry;

struct hashed_name {
    const u8* name;
    u32 len;
    u32 hash;
};

// The standard name hash, one byte at a time.
inline u32 name_hash_step(u8 c, u32 hash) { return (hash + (u32(c) << 4) + (c >> 4)) * 11; }
inline u32 full_name_hash(const u8* name, u32 len) {
    u32 hash = 0;
    while (len--) hash = name_hash_step(*name++, hash);
    return hash;
}

struct dentry_operations {
    int (*revalidate)(dentry* d, int flags);
    int (*hash)(dentry* parent, hashed_name* name);
    int (*compare)(dentry* parent, hashed_name* cached, hashed_name* name);
    int (*delete_entry)(dentry* d);
    void (*release)(dentry* d);
    void (*iput)(dentry* d, inode* i);
};

constexpr int DNAME_INLINE_LEN = 16;

// d_cache_flags
enum : u32 { DENTRY_REFERENCED = 8 };

struct dentry {
    int d_count;  // atomic
    u32 d_fs_flags;
    inode* d_inode;
    dentry* d_parent;
    list_link d_hash_link;
    list_link d_lru_link;
    list_link d_child_link;
    list_link d_children;
    list_link d_alias_link;
    int d_mount_count;
    hashed_name d_name;
    u32 d_time;
    const dentry_operations* d_ops;
    super_block* d_sb;
    u32 d_cache_flags;
    void* d_fs_data;
    u8 d_inline_name[DNAME_INLINE_LEN];
};

struct dentry_stat_t {
    int nr_dentry;
    int nr_idle;
    int age_limit;
    int want_pages;
    int dummy[2];
};

inline bool d_unhashed(const dentry* d) { return list_empty(&d->d_hash_link); }
inline bool d_mountpoint(const dentry* d) { return d->d_mount_count != 0; }
inline bool IS_ROOT(const dentry* d) { return d->d_parent == d; }

extern "C" {
extern dentry_stat_t dentry_stat;
extern list_link dentry_idle;
extern u32 dcache_lock;

void dcache_init(unsigned long mempages);
dentry* d_alloc(dentry* parent, const hashed_name* name);
dentry* d_alloc_root(inode* root);
void d_instantiate(dentry* d, inode* i);
void d_rehash(dentry* d);
void d_drop(dentry* d);
dentry* d_lookup(dentry* parent, hashed_name* name);
dentry* dget(dentry* d);
dentry* dget_locked(dentry* d);
void dput(dentry* d);
void d_delete(dentry* d);
int d_invalidate(dentry* d);
void d_move(dentry* d, dentry* target);
dentry* d_find_alias(inode* i);
void d_prune_aliases(inode* i);
int d_validate(dentry* d, dentry* parent);
int is_subdir(dentry* d, dentry* ancestor);
int have_submounts(dentry* d);
u32 find_inode_number(dentry* dir, hashed_name* name);
void dentry_tree_put(dentry* root);
void prune_dcache(int count);
void shrink_dcache_sb(super_block* sb);
void shrink_dcache_parent(dentry* d);
int dcache_reclaim(int priority, u32 gfp_mask);
char* __d_path(dentry* d, vfsmount* mnt, dentry* root, vfsmount* root_mnt, char* buffer,
               int buflen);
// Whether the entry on that mount can be reached from the given root (a chroot hides the rest).
bool d_path_reachable(dentry* d, vfsmount* mnt, dentry* root, vfsmount* root_mnt);
long sys_getcwd(char* buffer, unsigned long size);
}

// A dentry with its inode, after `d_instantiate`, hashed.
inline void d_add(dentry* d, inode* i) {
    d_instantiate(d, i);
    d_rehash(d);
}
