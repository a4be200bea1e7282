// Page reclaim: free clusters of 32 pages from the inactive list, refilled from the active
// one; dirty pages are written out first, and when too many pages are still mapped, entries
// are taken out of the user maps so their pages can go next time.
#include <asm/pgtable.h>
#include <tavek/buffer_head.h>
#include <tavek/dcache.h>
#include <tavek/fork.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/swap.h>
#include <tavek/vm_area.h>
#include "page_ref.h"
#include "page_table_internal.h"

extern "C" {
// Frees page frames in rounds that grow harsher. reclaim_memory tries each node, and
// zone_free_pages_try lowers the priority from 6 to 1, handing on what is still needed. In a round
// slab memory goes first, then active pages age onto the inactive list, whose tail is scanned for
// pages to write, strip of buffers or free. Too many mapped pages there start swap_out_scan, which
// moves swap_mm round the ring of maps and resumes each map at its swap_cursor.
constinit mm_struct* swap_mm = &init_mm;
constinit int mmlist_nr = 0;
}

namespace {

constexpr int cluster_pages = 32;
constexpr int gentlest_priority = 6;
constexpr unsigned long map_done = 0x80000000;

page* lru_page(list_link* l) { return list_entry(l, page, lru); }

bool test_and_clear(page* p, page_flag_bit bit) {
    return __atomic_fetch_and(&p->flags, ~(1u << bit), __ATOMIC_SEQ_CST) & (1u << bit);
}

// Pages of other nodes or of zones above z cannot help an allocation from z.
bool outside_class(const page* p, const zone* z) {
    const zone* pz = page_zone(p);
    // Within a node the zones stand in one array in the order DMA, Normal, HighMem, so a higher
    // address means a higher zone.
    return pz->node != z->node || pz > z;
}

// Only the cache's reference is left (the buffers hold one of their own).
bool freeable(const page* p) { return p->use_count - (p->buffers ? 1 : 0) == 1; }

// Takes the entry's page out of the map. 1 when the page may now be freeable.
int unmap_one(mm_struct* map, vm_area_struct* area, unsigned long address, u32* pte, page* p,
              zone* z) {
    // Pages in a locked area stay mapped. Elsewhere testing the accessed bit also clears it, so a
    // page not used again can go on the next visit.
    if ((area->flags & AREA_LOCKED) || (pte_clear_bits(pte, pte_accessed) & pte_accessed)) {
        // The hashed copy would keep the page reachable without setting the bit again.
        hash_flush_page(area, address);
        note_page_access(p);
        return 0;
    }
    if (page_test(p, pg_active) || outside_class(p, z) || !page_trylock(p)) return 0;

    u32 old = pte_clear(pte);
    hash_flush_page(area, address);
    // The dirty bit was in the entry just cleared; it must reach the page before pg_dirty is
    // tested below.
    if (old & pte_dirty) set_page_dirty(p);

    swap_entry entry = 0;
    // Three outcomes: a swap-cache page leaves its slot number in the entry, a dirty page with no
    // mapping gets a new slot first, and the rest leave the entry empty.
    if (p->mapping == &swap_cache_space) {
        entry = p->index;
        swap_dup(entry);
    } else if (!p->mapping && page_test(p, pg_dirty)) {
        if (p->buffers) {
            pte_store(pte, old);
            unlock_page(p);
            return 0;
        }
        // A fresh slot: its first reference is the entry's, the cache takes another.
        for (;;) {
            entry = swap_slot_alloc();
            if (!entry) {
                pte_store(pte, old);
                unlock_page(p);
                return 0;
            }
            if (swap_cache_add(p, entry) == 0) break;
            swap_free(entry);
        }
        page_set(p, pg_uptodate);
        set_page_dirty(p);
    }
    if (entry) pte_store(pte, swap_entry_to_pte(entry));
    if (map->resident_pages) --map->resident_pages;
    unlock_page(p);
    // The count still includes this map's reference, so 2 means the cache and this map. A count of
    // 3 passes with buffers (3 - 1 = 2) and fails without. It is read before page_release, after
    // which the page may be gone.
    bool may_free = p->use_count - (p->buffers ? 1 : 0) <= 2;
    page_release(p);
    return may_free;
}

// Unmaps from [address, area end) until count pages are counted; the count left.
int unmap_area(mm_struct* map, vm_area_struct* area, unsigned long address, int count, zone* z) {
    if (area->flags & AREA_RESERVED) return count;
    unsigned long end = area->end;
    if (address >= end) BUG();
    bool enough = for_each_table_entry_until(map, address, end, [&](unsigned long at, u32* pte) {
        u32 e = pte_read(pte);
        if (!pte_is_present(e)) return false;
        page* p = pte_page(e);
        if (!p || page_test(p, pg_reserved)) return false;
        count -= unmap_one(map, area, at, pte, p, z);
        if (count) return false;
        // The next walk starts behind this page, so successive calls get through the whole map.
        map->swap_cursor = at + PAGE_SIZE;
        return true;
    });
    if (enough) return 0;
    map->swap_cursor = end;
    return count;
}

int unmap_from_map(mm_struct* map, int count, zone* z) {
    unsigned long address = map->swap_cursor;
    for (vm_area_struct* area = find_vma(map, address); area; area = area->next) {
        if (address < area->start) address = area->start;
        count = unmap_area(map, area, address, count, z);
        if (!count) return 0;
    }
    map->swap_cursor = map_done;
    return count;
}

int swap_out_scan(int, u32, zone* z) {
    int counter = mmlist_nr;
    while (--counter >= 0) {
        cond_resched();
        mm_struct* start = swap_mm;
        mm_struct* map = start;
        // Finished maps and init_mm are passed over and their cursors reset for the next sweep.
        // When the circle closes, this call finds nothing, but the next one can start from 0.
        while (map == &init_mm || map->swap_cursor == map_done) {
            map->swap_cursor = 0;
            map = list_entry(map->map_list_link.next, mm_struct, map_list_link);
            if (map == start) return 0;
        }
        swap_mm = map;
        __atomic_add_fetch(&map->users, 1, __ATOMIC_SEQ_CST);
        int left = unmap_from_map(map, cluster_pages, z);
        mm_drop_user(map);
        if (!left) return 1;
    }
    return 0;
}

// Wants the page locked and freeable. The slot number is read before the page leaves the swap
// cache, then the cache's reference to the slot is dropped; the page's own last reference goes at
// the end.
void free_cached_page(page* p) {
    if (p->mapping == &swap_cache_space) {
        swap_entry entry = p->index;
        swap_cache_remove_held(p);
        swap_free(entry);
    } else {
        page_cache_remove_held(p);
    }
    lru_remove_page(p);
    unlock_page(p);
    page_release(p);
}

}  // namespace

extern "C" {

void inactive_list_refill(u32 count) {
    // Each page is looked at once per pass, even one sent back to the head.
    u32 left = nr_active_pages;
    list_link* l = active_list.prev;
    while (count > 0 && left-- > 0 && l != &active_list) {
        page* p = lru_page(l);
        l = l->prev;
        if (test_and_clear(p, pg_referenced)) {
            list_move(&p->lru, &active_list);
            continue;
        }
        list_del(&p->lru);
        page_clear(p, pg_active);
        --nr_active_pages;
        list_add(&p->lru, &inactive_list);
        ++nr_inactive_pages;
        page_set(p, pg_referenced);
        --count;
    }
}

int inactive_list_shrink(int need, zone* z, u32 gfp_mask, int priority) {
    int max_scan = int(nr_inactive_pages / u32(priority));
    // With 6000 inactive pages and need 32, priority 6 scans 1000 and tolerates min(512, 100) =
    // 100 mapped ones; priority 1 scans 6000 and tolerates 600.
    int max_mapped = min(need << (10 - priority), max_scan / 10);
    while (--max_scan >= 0 && !list_empty(&inactive_list)) {
        if (current->resched_needed) {
            __cond_resched();
            continue;
        }
        page* p = lru_page(inactive_list.prev);
        if (!page_test(p, pg_lru) || page_test(p, pg_active)) BUG();
        // Moved to the far end before the tests, so that each continue below leads to a different
        // page next time.
        list_move(&p->lru, &inactive_list);
        if (p->use_count == 0 || outside_class(p, z)) continue;

        bool mapped = !p->buffers && (p->use_count != 1 || !p->mapping);
        if (!mapped) {
            if (!page_trylock(p)) {
                // Waiting for a page under writeout slows allocators to the pace of the disk.
                // Without gfp_fs the caller may hold file system locks that the write needs, so it
                // does not wait.
                if (page_test(p, pg_launder) && (gfp_mask & gfp_fs)) {
                    page_get(p);
                    wait_on_page(p);
                    page_release(p);
                }
                continue;
            }
            address_space* mapping = p->mapping;
            if (page_test(p, pg_dirty) && freeable(p) && mapping && mapping->a_ops &&
                mapping->a_ops->writepage && (gfp_mask & gfp_fs)) {
                // Cleared before the write starts, so that a change made during it marks the page
                // dirty again. writepage unlocks the page, which is why no unlock_page follows.
                page_clear(p, pg_dirty);
                page_set(p, pg_launder);
                page_get(p);
                mapping->a_ops->writepage(p);
                page_release(p);
                continue;
            }
            if (p->buffers) {
                page_get(p);
                if (!release_page_buffers(p, gfp_mask)) {
                    unlock_page(p);
                    page_release(p);
                    continue;
                }
                if (!p->mapping) {
                    // An anonymous page that was a swap page: the last reference is ours.
                    unlock_page(p);
                    lru_remove_page(p);
                    page_release(p);
                    if (--need == 0) return 0;
                    continue;
                }
                page_release(p);
            }
            // Tested now that the page is locked and its buffers are gone; a page with another
            // user counts as mapped after all.
            if (!p->mapping || !freeable(p)) {
                unlock_page(p);
                mapped = true;
            } else if (page_test(p, pg_dirty)) {
                unlock_page(p);
                continue;
            }
        }
        if (mapped) {
            if (--max_mapped < 0) {
                swap_out_scan(priority, gfp_mask, z);
                return need;
            }
            continue;
        }
        free_cached_page(p);
        if (--need == 0) return 0;
    }
    return need;
}

int reclaim_caches(zone* z, int priority, u32 gfp_mask, int need) {
    need -= slab_caches_reap(gfp_mask);
    if (need <= 0) return 0;
    // Need 32 with 9000 active and 2999 inactive pages moves 32 * 9000 / 6000 = 48. The + 1 keeps
    // an empty inactive list from dividing by 0, and 64 bits hold the product.
    u64 move = u64(need) * nr_active_pages / ((u64(nr_inactive_pages) + 1) * 2);
    inactive_list_refill(u32(min<u64>(move, 0xffffffffu)));
    need = inactive_list_shrink(need, z, gfp_mask, priority);
    if (need <= 0) return 0;
    // What these two free is not taken off need; it can show up in slab_caches_reap on the next
    // round.
    dcache_reclaim(priority, gfp_mask);
    icache_reclaim(priority, gfp_mask);
    return need;
}

int zone_free_pages_try(zone* z, u32 gfp_mask) {
    // Reclaim for a PF_NOIO task must not start I/O, so the mask loses the bits that allow it.
    if (current->flags & PF_NOIO) gfp_mask &= ~(gfp_io | gfp_highio | gfp_fs);
    int need = cluster_pages;
    for (int priority = gentlest_priority; priority >= 1; --priority) {
        need = reclaim_caches(z, priority, gfp_mask, need);
        if (need <= 0) return 1;
    }
    out_of_memory();
    return 0;
}

int reclaim_memory(u32 gfp_mask) {
    task_struct* self = current;
    // Just this one bit is saved and put back, so other flags changed meanwhile survive.
    unsigned long saved = self->flags & pf_free_pages;
    self->flags &= ~pf_free_pages;
    int freed = 0;
    for (memory_node* n = memory_node_list; n; n = n->next)
        if (zone* z = n->zone_lists[gfp_mask & gfp_zone_mask].zones[0])
            freed |= zone_free_pages_try(z, gfp_mask);
    self->flags |= saved;
    return freed;
}

}  // extern "C"
