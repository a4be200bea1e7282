// Routines of the page cache that are not built yet. Without it no page enters a mapping, so
// there is nothing to truncate or write; reads and writes through it are refused.
#include <tavek/pagemap.h>
#include <tavek/address_space.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" {

ssize_t generic_file_read(file*, char*, size_t, loff_t*) { return -ENOSYS; }
ssize_t generic_file_write(file*, const char*, size_t, loff_t*) { return -ENOSYS; }
int generic_file_mmap(file*, vm_area_struct*) { return -ENODEV; }
int fail_writepage(page*) { return -ENOSYS; }

void truncate_inode_pages(address_space* mapping, loff_t) {
    if (mapping->nr_pages) panic("page cache pages without a page cache");
}
int filemap_fdatasync(address_space*) { return 0; }
int filemap_fdatawait(address_space*) { return 0; }

page* read_cache_page(address_space*, unsigned long, int (*)(void*, page*), void*) {
    return ERR_PTR<page>(-ENOSYS);
}

void page_cache_release(page*) { panic("page cache pages without a page cache"); }

}  // extern "C"
