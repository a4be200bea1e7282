// What the tmpfs files share among themselves: the records in the inode and super block, the
// swap-entry table and the page lookup.
#pragma once
#include <tavek/shmem.h>
#include <tavek/inode.h>
#include <tavek/super.h>

inline shmem_inode_info* SHMEM_I(inode* i) {
    return reinterpret_cast<shmem_inode_info*>(i->i_fs_info.bytes);
}
inline shmem_sb_info* SHMEM_SB(super_block* sb) {
    return reinterpret_cast<shmem_sb_info*>(sb->sb_u.bytes);
}

// The slot of the page's swap entry; with spare given, a missing table page is filled from it
// (*spare becomes null). Null when a table page is needed.
swap_entry* shmem_entry_slot(shmem_inode_info* info, u32 index, void** spare);
// The slot, with table pages allocated as needed; or an error pointer (-EFBIG, -ENOMEM).
swap_entry* shmem_alloc_entry(shmem_inode_info* info, u32 index);
// Releases the entries from index on and the table pages wholly beyond it.
void shmem_release_from(shmem_inode_info* info, u32 index);
// Gives back the blocks that no longer hold a page in memory or on swap.
void shmem_settle_blocks(inode* i);
// With sem held: the page at index, locked and referenced, or an error pointer.
page* shmem_page_locked(shmem_inode_info* info, inode* i, u32 index);
void shmem_truncate_pages(inode* i);
inode* shmem_inode_new(super_block* sb, int mode, int dev);
extern const struct file_operations shmem_file_operations;
extern const struct address_space_operations shmem_aops;
extern const struct inode_operations shmem_file_inode_operations;
extern const struct inode_operations shmem_symlink_inline_operations;
extern const struct inode_operations shmem_symlink_page_operations;
