// The shared-memory file system (tmpfs): files whose pages live in the page cache and swap,
// behind System V segments and shared anonymous mappings.
#pragma once

struct file;
struct page;
struct vm_area_struct;

extern "C" {
// A file of size bytes for a segment, or an error pointer.
file* shmem_file_setup(const char* name, unsigned long size);
void shmem_set_locked(file* f, int locked);
page* shmem_fault_page(vm_area_struct* area, unsigned long address, int write);
// The page-cache and swap page counts of a tmpfs file (its inode mapping's nr_pages and its
// tmpfs swapped count).
void shmem_file_pages(file* f, unsigned long* resident, unsigned long* swapped);
// Gives a shared anonymous area its tmpfs file; 0 or a negative error.
int setup_shared_zero_area(vm_area_struct* area);
}
