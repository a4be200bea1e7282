// Stand-ins for memory-management routines whose owners are not built yet: tmpfs and the swap
// daemon. Each does what the kernel without that piece honestly can; the piece that builds a
// routine deletes its stand-in here (the link checks that no routine has both).
#include <tavek/initcalls.h>
#include <tavek/errno.h>
#include <tavek/shmem.h>
#include <tavek/swap.h>
#include <tavek/pagemap.h>

extern "C" {
// Boot-time set-up of pieces not built yet: there is nothing to set up.
int kswapd_init() { return -ENODEV; }
int tmpfs_init() { return -ENODEV; }

// Segments and shared anonymous mappings get no tmpfs file: they are refused.
file* shmem_file_setup(const char*, unsigned long) { return ERR_PTR<file>(-ENOSYS); }
int setup_shared_zero_area(vm_area_struct*) { return -ENODEV; }

// Reached only through a tmpfs file, and none exists: nothing to lock, no page to give, no
// pages to count.
void shmem_set_locked(file*, int) {}
page* shmem_fault_page(vm_area_struct*, unsigned long, int) { return nullptr; }
void shmem_file_pages(file*, unsigned long* resident, unsigned long* swapped) {
    *resident = *swapped = 0;
}
}

// Without reclaim there are no active and inactive lists: pages stay off them, and nothing
// looks for them there.
void lru_add_page(page*) {}
void lru_remove_page(page*) {}
void page_activate(page*) {}

// The fault road of file maps is not built: a fault on one ends as a bus error for the task
// rather than pretending there is data.
page* filemap_nopage(vm_area_struct*, unsigned long, int) { return nullptr; }
