// What the page tables use of the swap layer and of reclaim. A swap entry: bits 0-5 the area,
// the rest the slot.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>

struct address_space;
struct mm_struct;
struct page;
struct sysinfo;
struct task_struct;
struct wait_queue_head;
struct zone;
using swap_entry = u32;

extern "C" {
extern long free_swap_slots;
extern long total_swap_slots;
// The mapping of the swap cache: a page whose mapping it is sits in the swap cache.
extern address_space swap_cache_space;
page* swap_cache_lookup(swap_entry entry);
// A free slot's entry, or 0 when no area has one.
swap_entry swap_slot_alloc();
// 0 with the page locked in the swap cache under entry; -ENOENT (entry freed) or -EEXIST.
int swap_cache_add(page* p, swap_entry entry);
// Takes a locked page out of the swap cache.
void swap_cache_remove_held(page* p);
page* swap_cache_read_async(swap_entry entry);
void swap_free(swap_entry entry);
// 1 when the entry got one more reference, 0 for a bad entry (reported).
int swap_dup(swap_entry entry);
int swap_cluster_range(swap_entry entry, u32* first);
int swap_page_shareable(page* p);
int swap_drop_exclusive(page* p);
void page_free_and_swap_cache(page* p);
void swap_free_and_cache(swap_entry entry);
// The swap fields of the sysinfo record.
void get_swap_totals(sysinfo* info);

// Reclaim: its daemon's queue, the pages one allocation may free, the unmapping cursor over
// the list of user maps and that list's length, and the lengths of the two LRU lists.
extern wait_queue_head kswapd_wait;
int zone_free_pages_try(zone* z, u32 gfp_mask);
extern mm_struct* swap_mm;
extern int mmlist_nr;
extern u32 nr_active_pages, nr_inactive_pages;
// sysctl "kswapd": the daemon's tuning; "page-cluster": read-ahead of 2^n swap slots.
extern int kswapd_params[3];
extern int page_cluster;
// Reclaim's active and inactive lists.
extern list_link active_list, inactive_list;
void lru_add_page(page* p);
void lru_remove_page(page* p);
void page_activate(page* p);
// The steps of one reclaim round, each taking the pages still wanted and giving back those
// still missing; the refill moves up to count unreferenced pages to the inactive list.
void inactive_list_refill(u32 count);
int inactive_list_shrink(int need, zone* z, u32 gfp_mask, int priority);
int reclaim_caches(zone* z, int priority, u32 gfp_mask, int need);

// The out-of-memory killer: the check reclaim runs when every priority failed, the score of
// a task (0 without a map), the kill of the worst; and the square-root estimate it scores by.
void out_of_memory();
unsigned long badness(task_struct* t);
void oom_kill();
unsigned long oom_int_sqrt(unsigned long x);

// Non-zero when the device is an active swap area.
int is_active_swap_device(dev_t dev);
// Frees what pages it can without the flags' forbidden means; non-zero when any were freed.
int reclaim_memory(u32 gfp_mask);
}
