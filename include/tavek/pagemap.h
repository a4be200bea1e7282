// The page cache: file data in whole pages, each belonging to one address_space at one index,
// found through one global hash table; the page lock and marks the page tables use; the
// generic read and write paths with their read-ahead window.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/mm.h>
#include <tavek/address_space.h>

struct page;
struct file;
struct inode;
struct vm_area_struct;

// What a read actor is handed: bytes done, bytes still wanted, where they go, the error.
struct read_descriptor {
    size_t written;
    size_t count;
    union {
        char* buffer;
        file* out;
    } dest;
    int error;
};
using read_actor = int (*)(read_descriptor* desc, page* p, unsigned long offset,
                           unsigned long size);

// Fills a locked page that is not up to date; unlocks it when done.
using page_filler = int (*)(void* data, page* p);

extern "C" {
extern u32 page_hash_bits;
extern page** page_hash_table;
extern u32 page_cache_pages;
extern int vm_max_readahead;
extern int vm_min_readahead;

void page_cache_hash_init(unsigned long mempages);
page** page_hash_bucket(address_space* mapping, u32 index);

void page_cache_add_locked(page* p, address_space* mapping, u32 index);
void page_cache_add(page* p, address_space* mapping, u32 index);
int page_cache_add_unique(page* p, address_space* mapping, u32 index, page** bucket);
void page_cache_remove(page* p);
void page_cache_remove_held(page* p);

page* __find_get_page(address_space* mapping, u32 index, page** bucket);
page* page_cache_trylock(address_space* mapping, u32 index);
page* __find_lock_page(address_space* mapping, u32 index, page** bucket);
page* find_or_create_page(address_space* mapping, u32 index, u32 gfp_mask);
page* grab_cache_page_nowait(address_space* mapping, u32 index);

void lock_page(page* p);
void lock_page_wait(page* p);
void unlock_page(page* p);
void ___wait_on_page(page* p);

void set_page_dirty(page* p);
void note_page_access(page* p);

void invalidate_inode_pages(inode* i);
void truncate_inode_pages(address_space* mapping, loff_t offset);
void invalidate_inode_pages_all(address_space* mapping);

int filemap_fdatasync(address_space* mapping);
int filemap_fdatawait(address_space* mapping);
int generic_buffer_fdatasync(inode* i, u32 first, u32 end);
int fail_writepage(page* p);

int page_cache_fill(file* f, u32 index);
int page_cache_fill_cluster(file* f, u32 index, u32 size_in_pages);
int inode_max_readahead(inode* i);
void file_readahead(int ok, file* f, inode* i, page* p);

page* read_cache_page(address_space* mapping, unsigned long index, page_filler filler, void* data);
// Stores a link's text, with its terminating zero, in page 0 of the link inode's mapping.
int block_symlink(inode* link, const char* text, int len);

void do_generic_file_read(file* f, loff_t* position, read_descriptor* desc, read_actor actor);
int read_to_user_actor(read_descriptor* desc, page* p, unsigned long offset,
                       unsigned long size);
ssize_t generic_file_read(file* f, char* buffer, size_t count, loff_t* pos);
ssize_t generic_file_write(file* f, const char* buffer, size_t count, loff_t* pos);
void clear_suid_bits(inode* i);
ssize_t file_direct_io(int rw, file* f, char* buffer, size_t count, loff_t offset);

int generic_file_mmap(file* f, vm_area_struct* area);
// The area operations of file maps; their nopage brings a file's page in on a fault.
extern struct vm_operations file_area_ops;
page* filemap_nopage(vm_area_struct* area, unsigned long address, int write);
// Moves the dirty bits of the range's entries into their pages; 0.
int filemap_sync(vm_area_struct* area, unsigned long address, unsigned long size,
                 unsigned long flags);

}

inline page* find_get_page(address_space* mapping, u32 index) {
    return __find_get_page(mapping, index, page_hash_bucket(mapping, index));
}
inline page* find_lock_page(address_space* mapping, u32 index) {
    return __find_lock_page(mapping, index, page_hash_bucket(mapping, index));
}
// The page locked and referenced, created when absent.
inline page* grab_cache_page(address_space* mapping, u32 index) {
    return find_or_create_page(mapping, index, mapping->gfp_mask);
}
inline void wait_on_page(page* p) {
    if (page_test(p, pg_locked)) ___wait_on_page(p);
}
inline page* page_cache_alloc(address_space* mapping) { return alloc_page(mapping->gfp_mask); }
