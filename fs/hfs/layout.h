// What the three directory layouts share: name tests, child lookup and listing, the cached
// dentries that a new name makes stale, and the fill of a fork inode.
#pragma once
#include "hfs.h"

struct file;

inline void hfs_cat_ref(hfs_cat_entry* e) { e->count++; }

// The dentry's host name is this name, compared as catalog names are.
bool hfs_name_is(dentry* d, const hfs_name* name);
// The entry the dentry's name translates to in its directory, referenced, or none; *error
// is -EIO when the catalog could not be read.
hfs_cat_entry* hfs_lookup_child(inode* dir, dentry* d, int* error = nullptr);
// Lists the directory's children from position first, per positions each (the second, in the
// AppleDouble layout, is the child's "%" header), up to end: 0 when all were listed, 1 when the
// callback stopped, or a negative error.
int hfs_list_children(file* f, void* buffer, readdir_callback fill, u32 first, u32 per, u32 end, bool skip_dirs,
                      const char* header_prefix);
// Unhashes a negative dentry of name in parent, or in parent's child directory dir_name.
void hfs_drop_child(dentry* parent, const u8* name, u32 len);
void hfs_drop_named_in(dentry* parent, const char* dir_name, const u8* name, u32 len);
void hfs_drop_named(dentry* d, const char* dir_name, const u8* name, u32 len);
void hfs_fill_fork(inode* i, hfs_fork* fork, u16 mode);

// Positions 0 and 1: "." and "..", whose inode number is up. False when the callback stopped.
bool hfs_readdir_dots(file* f, void* buffer, readdir_callback fill, u32 up);

// A name that a layout lists after the children, at a fixed position.
struct hfs_extra_name {
    u32 at;
    const hfs_name* name;
    u32 ino;
    bool shown;
    int type;
};
// Lists the extras from the file position on.
void hfs_readdir_extras(file* f, void* buffer, readdir_callback fill, const hfs_extra_name* extras, int n);
