// The buddy page allocator: taking and giving back blocks of 2^order pages per zone, the
// watermark walk over a zone list, and the caller's own reclaim when memory runs low.
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/wait.h>
#include <tavek/interrupt.h>
#include <asm/system.h>
#include <tavek/swap.h>
#include <tavek/failalloc.h>
#include "memory/buddy.h"

namespace {

// Each zone has one free list per order and a bitmap whose bit is set when exactly one block of a
// buddy pair is free. An allocation tries the zone list at the low marks, then wakes kswapd and
// tries the min marks, and at last reclaims in the caller's own context. Freed blocks pass through
// pages_free_core, which merges them with free buddies or, while the current task reclaims, parks
// one block on that task for it to pick up. Lists, bitmaps and free_pages change with interrupts
// masked.
bool toggle_bit(u32* map, u32 bit) {
    u32 mask = 1u << (bit & 31);
    u32 old = map[bit >> 5];
    map[bit >> 5] = old ^ mask;
    return old & mask;
}

bool page_outside_mem_map(const page* p) {
    const memory_node* n = &memory_node0;
    return p < n->node_mem_map || p >= n->node_mem_map + n->node_size;
}

// The marks add up along the walk, so a fallback zone must have more to spare. For order 2 and
// marks of 20 and 30, the first zone needs more than 4 + 20 = 24 free pages and the second more
// than 54; with quarter set, more than 9 and 16. Without watermark_of no mark is checked.
page* take_from_list(zone_list* list, u32 order, u32 watermark_of(const zone*), bool quarter) {
    u32 need = 1u << order;
    for (zone** zp = list->zones; *zp; ++zp) {
        zone* z = *zp;
        u32 mark = watermark_of ? watermark_of(z) : 0;
        need += quarter ? mark / 4 : mark;
        if (!watermark_of || z->free_pages > need)
            if (page* p = free_area_take(z, order)) return p;
    }
    return nullptr;
}

u32 low_mark(const zone* z) { return z->watermark_low; }
u32 min_mark(const zone* z) { return z->watermark_min; }

// The first local block of the wanted order from a zone of z0's node at or below z0.
bool local_block_fits(const page* p, u32 order, const zone* z0) {
    // While a block is parked, index holds its order, stored by pages_free_core.
    if (p->index != order) return false;
    const zone* z = page_zone(p);
    return z->node == z0->node && z <= z0;
}

page* zone_balance_reclaim(zone* z0, u32 gfp_mask, u32 order) {
    if (!(gfp_mask & gfp_wait)) return nullptr;
    if (in_interrupt()) BUG();

    task_struct* t = current;
    t->reclaim_order = order;
    // pf_memalloc keeps allocations made during reclaim from reclaiming in turn; pf_free_pages
    // makes pages_free_core park the first block this task frees.
    t->flags |= pf_memalloc | pf_free_pages;
    int freed = zone_free_pages_try(z0, gfp_mask);
    t->flags &= ~(pf_memalloc | pf_free_pages);

    page* taken = nullptr;
    if (t->reclaimed_page_count) {
        if (freed) {
            for (list_link* l = t->reclaimed_pages.next; l != &t->reclaimed_pages; l = l->next) {
                page* p = list_entry(l, page, list);
                if (!local_block_fits(p, order, z0)) continue;
                list_del(&p->list);
                // A parked block did not pass through free_area_take, so its reference is set
                // here.
                p->use_count = 1;
                if (p->buffers || p->mapping || page_outside_mem_map(p) || page_test(p, pg_locked) ||
                    page_test(p, pg_lru) || page_test(p, pg_active) || page_test(p, pg_dirty))
                    BUG();
                taken = p;
                break;
            }
        }
        // A block of the wrong order or zone, or one left when nothing was reported freed, goes on
        // to the buddy lists. The count is still nonzero here, so it cannot be parked again.
        while (!list_empty(&t->reclaimed_pages)) {
            page* p = list_entry(t->reclaimed_pages.prev, page, list);
            list_del(&p->list);
            pages_free_core(p, p->index);
        }
        t->reclaimed_page_count = 0;
    }
    return taken;
}

}  // namespace

// Takes the first block of the smallest order that has one and splits it down. Returns null when
// no list from order upwards has a block.
page* free_area_take(zone* z, u32 order) {
    page* p = nullptr;
    {
        irq_save_guard masked;
        u32 k = order;
        free_area* fa = &z->free_areas[order];
        for (; k < max_order; ++k, ++fa)
            if (!list_empty(&fa->free_list)) break;
        if (k >= max_order) return nullptr;

        p = list_entry(fa->free_list.next, page, list);
        list_del(&p->list);
        u32 index = u32(p - z->first_page);
        // Blocks of the top order have no buddy to merge with, so they have no bit.
        if (k != max_order - 1) toggle_bit(fa->map, index >> (k + 1));
        // Only the wanted size is deducted: the halves split off below stay free.
        z->free_pages -= 1u << order;

        // Halve until the block has the wanted size: the lower half stays free.
        while (k > order) {
            // For order 0 from an order-2 block at index 8: page 8 goes on the order-1 list, page
            // 10 on the order-0 list, and page 11 is returned.
            --k;
            --fa;
            u32 half = 1u << k;
            list_add(&p->list, &fa->free_list);
            toggle_bit(fa->map, index >> (k + 1));
            index += half;
            p += half;
        }
    }
    p->use_count = 1;
    if (page_test(p, pg_lru) || page_test(p, pg_active)) BUG();
    return p;
}

// Merges upwards while the buddy is free. Page 11 joins 10, then the pair at 10 joins the pair at
// 8, giving an order-2 block at index 8.
void free_area_release(zone* z, page* p, u32 order) {
    irq_save_guard masked;
    z->free_pages += 1u << order;
    u32 index = u32(p - z->first_page);
    // A block starts at a multiple of its size; the buddy arithmetic below depends on it.
    if (index & ((1u << order) - 1)) BUG();
    free_area* fa = &z->free_areas[order];
    while (order < max_order - 1) {
        // This block was in use until now, so a clear bit means its buddy is in use too. The
        // toggle records that one of the pair is now free.
        if (!toggle_bit(fa->map, index >> (order + 1))) break;  // the buddy is still in use
        page* buddy = z->first_page + (index ^ (1u << order));
        list_del(&buddy->list);
        index &= ~(1u << order);
        ++order;
        ++fa;
    }
    list_add(&z->first_page[index].list, &fa->free_list);
}

void pages_free_core(page* p, u32 order) {
    if (page_test(p, pg_lru)) {
        if (in_interrupt()) BUG();
        lru_remove_page(p);
    }
    if (p->buffers || p->mapping || page_outside_mem_map(p) || page_test(p, pg_locked) ||
        page_test(p, pg_active))
        BUG();
    page_clear(p, pg_referenced);
    page_clear(p, pg_dirty);

    task_struct* t = current;
    // One block is parked per reclaim. An interrupt is kept out because current is then merely the
    // task it interrupted.
    if ((t->flags & pf_free_pages) && t->reclaimed_page_count == 0 && !in_interrupt()) {
        list_add(&p->list, &t->reclaimed_pages);
        // The index field can carry the order because the page was checked above to have no
        // mapping.
        p->index = order;
        t->reclaimed_page_count++;
        return;
    }
    free_area_release(page_zone(p), p, order);
}

extern "C" {

page* __alloc_pages(u32 gfp_mask, u32 order, zone_list* list) {
    // No block is that large; refused before any shift by the order, reclaim or wake-up.
    if (order >= max_order) return nullptr;
    if (failalloc_should_fail(failalloc_page)) return nullptr;
    zone* z0 = list->zones[0];
    if (!z0) return nullptr;

    if (page* p = take_from_list(list, order, low_mark, false)) return p;

    z0->need_balance = 1;
    if (waitqueue_active(&kswapd_wait)) wake_up_interruptible(&kswapd_wait);

    // A caller that cannot wait may dig down to a quarter of the min marks, as it has no reclaim
    // to fall back on.
    if (page* p = take_from_list(list, order, min_mark, !(gfp_mask & gfp_wait))) return p;

    for (;;) {
        // Tested on each round, so a task marked by oom_kill while it loops here gets pages
        // regardless of the marks.
        if (current->flags & (pf_memalloc | pf_memdie))
            return take_from_list(list, order, nullptr, false);
        if (!(gfp_mask & gfp_wait)) return nullptr;

        if (page* p = zone_balance_reclaim(z0, gfp_mask, order)) return p;
        if (page* p = take_from_list(list, order, min_mark, false)) return p;

        // Orders above 3 get one round of reclaim; blocks of up to 8 pages are retried until
        // something is found.
        if (order > 3) return nullptr;
        yield();
    }
}

page* _alloc_pages(u32 gfp_mask, u32 order) {
    return __alloc_pages(gfp_mask, order, &memory_node0.zone_lists[gfp_mask & gfp_zone_mask]);
}

page* alloc_pages_node(memory_node*, u32 gfp_mask, u32 order) {
    if (order >= max_order) return nullptr;
    return _alloc_pages(gfp_mask, order);
}

unsigned long __get_free_pages(u32 gfp_mask, u32 order) {
    if (order >= max_order) return 0;
    page* p = _alloc_pages(gfp_mask, order);
    return p ? (unsigned long)page_address(p) : 0;
}

unsigned long get_zeroed_page(u32 gfp_mask) {
    unsigned long addr = __get_free_pages(gfp_mask, 0);
    if (addr) memset((void*)addr, 0, PAGE_SIZE);
    return addr;
}

// The order must be the one allocated, as the block does not record it. Reserved pages are left
// alone.
void __free_pages(page* p, u32 order) {
    if (page_test(p, pg_reserved)) return;
    bool last;
    {
        irq_save_guard masked;
        last = --p->use_count == 0;
    }
    if (last) pages_free_core(p, order);
}

void free_pages(unsigned long addr, u32 order) {
    if (addr) __free_pages(virt_to_page(addr), order);
}

}  // extern "C"

EXPORT_SYMBOL(__alloc_pages);
EXPORT_SYMBOL(_alloc_pages);
EXPORT_SYMBOL(alloc_pages_node);
EXPORT_SYMBOL(__get_free_pages);
EXPORT_SYMBOL(get_zeroed_page);
EXPORT_SYMBOL(__free_pages);
EXPORT_SYMBOL(free_pages);
