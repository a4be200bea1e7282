// Path-name lookup: the walk record, its flags, the permission check, the copy of user path
// names, and the name-space operations that file systems and other kernel code call.
#pragma once
#include <tavek/types.h>
#include <tavek/dcache.h>

// Resolves path names to a dentry and the mount it lies on, and changes directories through what
// was found. A walk is set up by path_init with the WALK_ flags, run by path_walk and given up
// with path_release; path_walk_state carries the position between them. __user_walk does the same
// from a user-space string. The sys_ calls take such strings, while the vfs_ operations take
// directory inodes and dentries that are already looked up.
struct inode;
struct inode_operations;
struct vfsmount;
struct kmem_cache;

// Walk flags.
enum : u32 {
    WALK_FOLLOW = 1,
    WALK_DIRECTORY = 2,
    WALK_CONTINUE = 4,
    WALK_POSITIVE = 8,
    WALK_PARENT = 16,
    WALK_NO_ALTROOT = 32,
};

// Kinds of the last component.
enum : u32 {
    // Plain numbers, not bits like the walk flags: 3 is also 1 | 2, so a kind must be compared
    // with ==.
    COMPONENT_NORMAL = 0,
    COMPONENT_ROOT = 1,
    COMPONENT_DOT = 2,
    COMPONENT_DOTDOT = 3,
    COMPONENT_BIND = 4,
};

// Permission bits.
enum : int { PERM_EXEC = 1, PERM_WRITE = 2, PERM_READ = 4 };

constexpr int PATH_MAX = 4096;
// Bounds links met while another link is being resolved; the next constant bounds the links of a
// whole walk, nested or not.
constexpr int MAX_NESTED_LINKS = 5;
constexpr int MAX_LINKS_PER_WALK = 40;

struct path_walk_state {
    dentry* pw_dentry;
    vfsmount* pw_mount;
    // With WALK_PARENT the walk stops at the parent directory, and the unresolved last component
    // is left here with its kind in pw_last_type.
    hashed_name pw_last;
    u32 pw_flags;
    u32 pw_last_type;
};

extern "C" {
extern kmem_cache* names_cache;

char* getname(const char* user_path);
void putname(const char* name);
int permission(inode* i, int mask);
int vfs_permission(inode* i, int mask);
int path_init(const char* name, u32 flags, path_walk_state* walk);
int path_walk(const char* name, path_walk_state* walk);
int path_init_walk(const char* name, u32 flags, path_walk_state* walk);
int __user_walk(const char* user_path, u32 flags, path_walk_state* walk);
void path_release(path_walk_state* walk);
// Both arguments are pointers because crossing a mount point changes the mount and the dentry
// together; a dentry means a place in the tree only with its own mount.
int follow_up(vfsmount** mnt, dentry** d);
int follow_down(vfsmount** mnt, dentry** d);
dentry* lookup_hash(hashed_name* name, dentry* base);
dentry* lookup_one_len(const char* text, dentry* base, int len);
int open_path_lookup(const char* name, int flags, int mode, path_walk_state* walk);
int vfs_create(inode* dir, dentry* d, int mode);
int vfs_mknod(inode* dir, dentry* d, int mode, int dev);
int vfs_mkdir(inode* dir, dentry* d, int mode);
int vfs_symlink(inode* dir, dentry* d, const char* text);
int vfs_link(dentry* old_dentry, inode* dir, dentry* new_dentry);
int vfs_rmdir(inode* dir, dentry* d);
int vfs_unlink(inode* dir, dentry* d);
int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
int vfs_readlink(dentry* d, char* user_buffer, int buflen, const char* text);
int vfs_follow_link(path_walk_state* walk, const char* text);
int page_readlink(dentry* d, char* user_buffer, int buflen);
int page_follow_link(dentry* d, path_walk_state* walk);
extern const inode_operations page_symlink_inode_operations;
long sys_link(const char* old_path, const char* new_path);
long sys_unlink(const char* path);
long sys_mknod(const char* path, int mode, unsigned int dev);
long sys_rename(const char* old_path, const char* new_path);
long sys_mkdir(const char* path, int mode);
long sys_rmdir(const char* path);
long sys_symlink(const char* text, const char* path);
}

inline int user_path_walk(const char* path, path_walk_state* walk) {
    return __user_walk(path, WALK_FOLLOW | WALK_POSITIVE, walk);
}
inline int user_path_walk_link(const char* path, path_walk_state* walk) {
    // Leaves out WALK_FOLLOW, so a symbolic link in last place is itself the result. Links earlier
    // in the path are still followed.
    return __user_walk(path, WALK_POSITIVE, walk);
}
