// What the page tables use of the swap layer and of reclaim's LRU lists. Weak until those
// are linked in; callers look them up. A swap entry: bits 0-5 the area, the rest the slot.
#pragma once
#include <tavek/types.h>

struct page;
using swap_entry = u32;

extern "C" {
[[gnu::weak]] extern long free_swap_slots;
[[gnu::weak]] extern long total_swap_slots;
[[gnu::weak]] page* swap_cache_lookup(swap_entry entry);
[[gnu::weak]] page* swap_cache_read_async(swap_entry entry);
[[gnu::weak]] void swap_free(swap_entry entry);
[[gnu::weak]] int swap_dup(swap_entry entry);
[[gnu::weak]] int swap_cluster_range(swap_entry entry, u32* first);
[[gnu::weak]] int swap_page_shareable(page* p);
[[gnu::weak]] int swap_drop_exclusive(page* p);
[[gnu::weak]] void page_free_and_swap_cache(page* p);
[[gnu::weak]] void swap_free_and_cache(swap_entry entry);
// Reclaim's active and inactive lists.
void lru_add_page(page* p);
void lru_remove_page(page* p);
void page_activate(page* p);
}
