// Stand-ins for memory-management routines whose owners are not built yet: swap. Each does
// what the kernel without that piece honestly can; the piece that builds a routine deletes
// its stand-in here (the link checks that no routine has both).
#include <tavek/initcalls.h>
#include <tavek/errno.h>
#include <tavek/swap.h>
#include <tavek/pagemap.h>
#include <tavek/address_space.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/sysinfo.h>
#include <tavek/wait.h>
#include "memory/page_ref.h"

// No swap area is ever in service: no slots, no page in the swap cache. An entry handed in is
// therefore bad, and is reported and treated as absent, as the swap layer does with entries
// of areas it does not have.
extern "C" {
constinit long free_swap_slots = 0;
constinit long total_swap_slots = 0;
constinit address_space swap_cache_space = {
    .clean_pages = LIST_HEAD_INIT(swap_cache_space.clean_pages),
    .dirty_pages = LIST_HEAD_INIT(swap_cache_space.dirty_pages),
    .io_pages = LIST_HEAD_INIT(swap_cache_space.io_pages),
};

void get_swap_totals(sysinfo* info) { info->totalswap = info->freeswap = 0; }

void swap_free(swap_entry entry) {
    printk("<3>swap_free: Bad swap file entry %08lx\n", (unsigned long)entry);
}
int swap_dup(swap_entry entry) {
    printk("<3>swap_dup: Bad swap file entry %08lx\n", (unsigned long)entry);
    return 0;
}
void swap_free_and_cache(swap_entry entry) { swap_free(entry); }
page* swap_cache_lookup(swap_entry) { return nullptr; }
// No area in service: no slot to give, and no entry to add a page under.
swap_entry swap_slot_alloc() { return 0; }
int swap_cache_add(page*, swap_entry) { return -ENOENT; }
void swap_cache_remove_held(page*) { panic("swap_cache_remove_held: no swap cache"); }
page* swap_cache_read_async(swap_entry) { return nullptr; }
int swap_cluster_range(swap_entry, u32*) { return 0; }

// Without a swap cache the page's own reference is all there is to drop.
void page_free_and_swap_cache(page* p) { page_release(p); }
// Whether a page is shared with nobody is the swap layer's word; without it, nobody vouches,
// so a written page is copied.
int swap_page_shareable(page*) { return 0; }
int swap_drop_exclusive(page*) { return 0; }
}

// No swap area can be switched on yet.
extern "C" int is_active_swap_device(dev_t) { return 0; }
