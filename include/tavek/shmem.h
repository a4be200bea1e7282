// The shared-memory file system (tmpfs): files whose pages live in the page cache and swap,
// behind System V segments and shared anonymous mappings.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/swap.h>
#include <asm/semaphore.h>

struct file;
struct inode;
struct page;
struct super_block;
struct vfsmount;
struct vm_area_struct;
struct vm_operations;

constexpr u32 TMPFS_MAGIC = 0x01021994;
constexpr u32 SHMEM_DIRECT = 16;
constexpr u32 SHMEM_WORDS = 1024;  // words in one table page
constexpr u32 SHMEM_MAX_INDEX = SHMEM_DIRECT + 512 * SHMEM_WORDS + 512 * SHMEM_WORDS * SHMEM_WORDS;
constexpr u64 SHMEM_MAX_BYTES = u64(SHMEM_MAX_INDEX) << 12;
constexpr u32 SHMEM_INLINE_LINK = 112;  // a link target (with its zero) that fits in the record

// The tmpfs part of an inode.
struct shmem_inode_info {
    u32 lock;
    semaphore sem;
    u32 next_index;
    swap_entry direct[SHMEM_DIRECT];
    void** indirect;
    u32 swapped;
    u32 locked;
    list_link list_link;
    inode* inode;
};
static_assert(sizeof(shmem_inode_info) == SHMEM_INLINE_LINK);

// The tmpfs part of a super block, counted in pages and inodes.
struct shmem_sb_info {
    u32 max_blocks;
    u32 free_blocks;
    u32 max_inodes;
    u32 free_inodes;
    u32 stat_lock;
};

extern "C" {
extern list_link shmem_inode_list;
extern vfsmount* shmem_internal_mount;
extern vm_operations shmem_area_ops;

// A file of size bytes for a segment, or an error pointer.
file* shmem_file_setup(const char* name, unsigned long long size);
void shmem_set_locked(file* f, int locked);
page* shmem_fault_page(vm_area_struct* area, unsigned long address, int write);
// The page-cache and swap page counts of a tmpfs file (its inode mapping's nr_pages and its
// tmpfs swapped count).
void shmem_file_pages(file* f, unsigned long* resident, unsigned long* swapped);
// Gives a shared anonymous area its tmpfs file; 0 or a negative error.
int setup_shared_zero_area(vm_area_struct* area);
// swapoff: gives the page back to the tmpfs file whose table holds the entry.
void shmem_unuse_entry(swap_entry entry, page* p);
// 0 with an unlocked referenced page, else the error with null or NOPAGE_OOM in *result.
int shmem_page_get(inode* i, u32 index, page** result);
int tmpfs_init();
void tmpfs_exit();

// Parses a mount-option text; 0, or 1 after reporting the fault.
int shmem_parse_mount_options(char* text, u32* mode, uid_t* uid, gid_t* gid, u32* blocks,
                              u32* inodes);
int shmem_set_limits(shmem_sb_info* info, u32 blocks, u32 inodes);
}
