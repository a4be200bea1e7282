// The page cache: what the boot order calls, and the page lock and marks that the page
// tables use (weak until the page cache is linked in).
#pragma once
#include <tavek/types.h>

struct page;
struct file;
struct inode;
struct address_space;
struct vm_area_struct;

extern "C" {
void page_cache_hash_init(unsigned long mempages);
ssize_t generic_file_read(file* f, char* buffer, size_t count, loff_t* pos);
ssize_t generic_file_write(file* f, const char* buffer, size_t count, loff_t* pos);
int generic_file_mmap(file* f, vm_area_struct* area);
int fail_writepage(page* p);
void truncate_inode_pages(address_space* mapping, loff_t from);
int filemap_fdatasync(address_space* mapping);
int filemap_fdatawait(address_space* mapping);
// A referenced page of the mapping, filled by `filler` when it is not cached; or an error
// pointer.
page* read_cache_page(address_space* mapping, unsigned long index,
                      int (*filler)(void* data, page* p), void* data);
// Drops a reference taken by the page-cache lookups.
void page_cache_release(page* p);
// Stores a link's text, with its terminating zero, in page 0 of the link inode's mapping.
int block_symlink(inode* link, const char* text, int len);
[[gnu::weak]] void lock_page(page* p);
[[gnu::weak]] void unlock_page(page* p);
[[gnu::weak]] void ___wait_on_page(page* p);
[[gnu::weak]] void set_page_dirty(page* p);
[[gnu::weak]] void note_page_access(page* p);
}
