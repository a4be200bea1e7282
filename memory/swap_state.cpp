// The swap cache: pages in transit between memory and swap, in a mapping of their own indexed
// by swap entry, and the rules for when a page may leave it or be written to by its one user.
#include <tavek/blkdev.h>
#include <tavek/buffer_head.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/pagemap.h>
#include <tavek/swap.h>
#include <tavek/writeback.h>
#include "page_ref.h"

namespace {

// Keeps pages findable by swap entry while they are tied to a slot. The cache holds one reference
// on the slot and one on the page; adding takes both, and the removal paths give both back.
// Weighing these against the other references shows when a single user is left, so that the page
// can leave the cache, marked dirty, and its slot reference be dropped. Adding leaves the page
// locked, and removal requires the lock.
constinit const address_space_operations swap_aops = {
    .writepage = swap_write_page,
    .sync_page = block_sync_page,
};

bool in_swap_cache(const page* p) { return p->mapping == &swap_cache_space; }
// Users of the page other than its buffers.
int users(const page* p) { return p->use_count - (p->buffers ? 1 : 0); }

}  // namespace

extern "C" {

constinit address_space swap_cache_space = {
    .clean_pages = LIST_HEAD_INIT(swap_cache_space.clean_pages),
    .dirty_pages = LIST_HEAD_INIT(swap_cache_space.dirty_pages),
    .io_pages = LIST_HEAD_INIT(swap_cache_space.io_pages),
    .a_ops = &swap_aops,
};
constinit swap_cache_counts swap_cache_stats = {};

void swap_cache_stats_print() {
    const swap_cache_counts& s = swap_cache_stats;
    printk("Swap cache: add %lu, delete %lu, find %lu/%lu, race %lu+%lu\n", s.add, s.remove,
           s.find_hits, s.find_total, s.freed_races, s.exist_races);
}

// The slot reference is taken before the page goes in, so the slot cannot be freed under a cached
// page; losing the race to another page gives it back.
int swap_cache_add(page* p, swap_entry entry) {
    if (p->mapping) BUG();
    if (!swap_dup(entry)) {
        ++swap_cache_stats.freed_races;
        return -ENOENT;
    }
    if (page_cache_add_unique(p, &swap_cache_space, entry,
                              page_hash_bucket(&swap_cache_space, entry))) {
        swap_free(entry);
        ++swap_cache_stats.exist_races;
        return -EEXIST;
    }
    if (!page_test(p, pg_locked) || !in_swap_cache(p)) BUG();
    ++swap_cache_stats.add;
    return 0;
}

// Leaves the cache's slot and page references for the caller to drop.
void swap_cache_remove_held(page* p) {
    if (!page_test(p, pg_locked) || !in_swap_cache(p)) BUG();
    page_clear(p, pg_dirty);
    page_cache_remove_held(p);
    ++swap_cache_stats.remove;
}

// The caller needs a page reference of its own, as the cache's is dropped here. Buffers that
// cannot be discarded end in BUG.
void swap_cache_remove(page* p) {
    if (!page_test(p, pg_locked)) BUG();
    if (!discard_bh_page(p, 0)) BUG();
    swap_entry entry = p->index;
    swap_cache_remove_held(p);
    swap_free(entry);
    page_release(p);
}

page* swap_cache_lookup(swap_entry entry) {
    ++swap_cache_stats.find_total;
    page* p = find_get_page(&swap_cache_space, entry);
    if (p) ++swap_cache_stats.find_hits;
    return p;
}

// Returns a referenced page whose read may still be running, or null if memory is short or the
// slot was freed. After -EEXIST the unused page is kept for the next round.
page* swap_cache_read_async(swap_entry entry) {
    page* fresh = nullptr;
    for (;;) {
        if (page* found = find_get_page(&swap_cache_space, entry)) {
            if (fresh) page_release(fresh);
            return found;
        }
        // The allocation may sleep while someone else reads the page in: look again after it.
        if (!fresh) {
            fresh = alloc_page(gfp_highuser);
            if (!fresh) return nullptr;
            continue;
        }
        int error = swap_cache_add(fresh, entry);
        if (!error) {
            rw_swap_page(READ, fresh);
            return fresh;
        }
        if (error != -EEXIST) {
            page_release(fresh);
            return nullptr;
        }
    }
}

// The cache accounts for the one slot reference and for one of the two page users, which leaves a
// single user.
int swap_page_exclusive(page* p) { return swap_count(p) == 1 && users(p) == 2; }

int swap_page_shareable(page* p) {
    if (!page_test(p, pg_locked)) BUG();
    int count = p->use_count;
    if (count == 1) return !page_test(p, pg_reserved);
    // A count of 3 with buffers is the cache, one user and the buffers, so users() gives 2.
    if (count == 2 || (count == 3 && p->buffers))
        return in_swap_cache(p) ? swap_page_exclusive(p) : 0;
    return 0;
}

int swap_drop_exclusive(page* p) {
    if (!page_test(p, pg_locked)) BUG();
    if (!in_swap_cache(p) || users(p) != 2 || swap_count(p) != 1) return 0;
    // Buffers that cannot go keep the page where it is, unchanged.
    if (p->buffers && !try_to_free_buffers(p, 0)) return 0;
    swap_entry entry = p->index;
    swap_cache_remove_held(p);
    // Memory now holds the copy that counts. This has to follow the removal, which clears the
    // dirty bit.
    set_page_dirty(p);
    swap_free(entry);
    page_release(p);
    return 1;
}

void swap_free_and_cache(swap_entry entry) {
    swap_area* a = swap_area_of_entry(entry);
    if (!a) return;
    u32 left = swap_map_release(a, swap_entry_slot(entry));
    swap_area_put(a);
    if (left != 1) return;
    page* p = page_cache_trylock(&swap_cache_space, entry);
    if (!p) return;
    page_get(p);
    // Two users are the cache and the reference just taken. With over half the slots in use the
    // page leaves even if others use it: of 1000 slots, 499 free gives 998 < 1000.
    if (users(p) == 2 || free_swap_slots * 2 < total_swap_slots) {
        swap_cache_remove(p);
        set_page_dirty(p);
    }
    unlock_page(p);
    page_release(p);
}

void page_free_and_swap_cache(page* p) {
    // If the lock is taken, the page stays cached and just the caller's reference goes.
    if (in_swap_cache(p) && page_trylock(p)) {
        swap_drop_exclusive(p);
        unlock_page(p);
    }
    page_release(p);
}

// Skips the write when the cache holds the last slot reference and the page has one other user. A
// failed write is not reported here: rw_swap_page marks the page dirty again.
int swap_write_page(page* p) {
    if (swap_drop_exclusive(p)) {
        unlock_page(p);
        return 0;
    }
    rw_swap_page(WRITE, p);
    return 0;
}

}  // extern "C"
