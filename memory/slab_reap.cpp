// Giving free slabs back when reclaim asks: one cache at a time, chosen among the next ten
// by the pages its free slabs would release.
#include <tavek/slab.h>
#include <asm/system.h>
#include "memory/slab_internal.h"

namespace {
constexpr int reap_scan = 10;
constexpr u32 reap_perfect = 10;

u32 count_free_slabs(kmem_cache* c) {
    u32 n = 0;
    list_for_each(l, &c->slabs_free) ++n;
    return n;
}

// Slabs with constructors, and multi-page ones, cost more to rebuild: they count for less.
u32 reap_value(kmem_cache* c, u32 free_slabs) {
    u32 pages = free_slabs << c->page_order;
    if (c->ctor) pages = (pages * 4 + 1) / 5;
    if (c->page_order) pages = (pages * 4 + 1) / 5;
    return pages;
}

bool chain_try_down() __try_acquires(true, &cache_chain_sem) __no_lock_analysis {
    irq_save_guard masked;
    if (cache_chain_sem.count <= 0) return false;
    cache_chain_sem.count = cache_chain_sem.count - 1;
    return true;
}
}  // namespace

extern "C" int slab_caches_reap(u32 flags) {
    if (flags & gfp_wait)
        down(&cache_chain_sem);
    else if (!chain_try_down())
        return 0;
    semaphore_guard held(&cache_chain_sem, adopt_held);

    kmem_cache* best = nullptr;
    u32 best_pages = 0, best_free = 0;
    kmem_cache* c = reap_cursor;
    bool perfect = false;
    for (int scan = 0; scan < reap_scan && !perfect; ++scan, c = slab_cache_next(c)) {
        if (c->flags & slab_no_reap) continue;
        irq_save_guard masked;
        if (c->growing) continue;
        if (c->dyn_flags & 1) {
            c->dyn_flags &= ~1u;
            continue;
        }
        u32 free_slabs = count_free_slabs(c);
        u32 pages = reap_value(c, free_slabs);
        if (pages > best_pages) {
            best = c;
            best_pages = pages;
            best_free = free_slabs;
            perfect = pages >= reap_perfect;
        }
    }
    reap_cursor = c;

    int destroyed = 0;
    if (best) destroyed = slab_destroy_free(best, int(best_free + 1) / 2) << best->page_order;
    return destroyed;
}
