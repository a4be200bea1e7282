// Switching a swap area off: every used slot is read back into memory and each page-table
// entry, tmpfs file and cache reference to it is turned back into the page, map by map.
#include <asm/pgtable.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/capability.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/fork.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/mount.h>
#include <tavek/namei.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/shmem.h>
#include <tavek/swap.h>
#include <tavek/vm_area.h>
#include <tavek/vmalloc.h>
#include "page_ref.h"
#include "page_table_internal.h"

namespace {

mm_struct* next_map(mm_struct* map) {
    return list_entry(map->map_list_link.next, mm_struct, map_list_link);
}

void map_get(mm_struct* map) { __atomic_add_fetch(&map->users, 1, __ATOMIC_SEQ_CST); }

// Removes references to entry from one map (tmpfs for the kernel's own).
void unuse_from(mm_struct* map, swap_entry entry, page* p) {
    if (map == &init_mm)
        shmem_unuse_entry(entry, p);
    else
        unuse_map(map, entry, p);
}

}  // namespace

extern "C" {

int unuse_map(mm_struct* map, swap_entry entry, page* p) {
    u32 wanted = swap_entry_to_pte(entry);
    int found = 0;
    // No map_sem: a task faulting under it may wait for the page we hold locked. Nothing here
    // sleeps, so the areas cannot change under the walk.
    for (vm_area_struct* area = map->areas; area; area = area->next) {
        for_each_table_entry(map, area->start, area->end, [&](unsigned long, u32* pte) {
            if (!pte_same(pte_read(pte), wanted)) return;
            pte_store(pte, mk_pte(p, u32(area->prot) & ~pte_accessed));
            page_get(p);
            swap_free(entry);
            ++map->resident_pages;
            found = 1;
        });
    }
    return found;
}

int swapoff_unuse_all(swap_area* a) {
    u32 n = u32(a - swap_areas);
    mm_struct* start = &init_mm;
    map_get(start);
    bool overflow_reset = false;
    int error = 0;
    for (u32 slot = 0; (slot = next_used_slot(a, slot));) {
        swap_entry entry = swap_entry_make(n, slot);
        u16* count = &a->slot_counts[slot];
        page* p = swap_cache_read_async(entry);
        if (!p) {
            if (!*count) continue;
            error = -ENOMEM;
            break;
        }
        // Its owner is exiting: only our reference keeps the map.
        if (start != &init_mm && start->users == 1) {
            mm_drop_user(start);
            start = &init_mm;
            map_get(start);
        }
        wait_on_page(p);
        lock_page(p);
        // A read that failed left stale memory in the page: it must not take the data's place.
        if (!page_test(p, pg_uptodate)) {
            if (p->mapping == &swap_cache_space) swap_cache_remove(p);
            unlock_page(p);
            page_release(p);
            error = -EIO;
            break;
        }
        if (*count > 1) {
            u16 before = *count;
            unuse_from(start, entry, p);
            bool lowered = *count < before;
            bool passed_init = start == &init_mm;
            // Each map is held while the next one is picked: it stays on the list meanwhile.
            mm_struct* map = start;
            map_get(map);
            for (;;) {
                mm_struct* following = next_map(map);
                if (following == start || *count <= 1) break;
                map_get(following);
                mm_drop_user(map);
                map = following;
                if (map == &init_mm) passed_init = true;
                u16 was = *count;
                unuse_from(map, entry, p);
                if ((!lowered || passed_init) && *count < was && map != start) {
                    map_get(map);
                    mm_drop_user(start);
                    start = map;
                    lowered = true;
                }
            }
            mm_drop_user(map);
        }
        if (*count == SLOT_SATURATED) {
            *count = 1;
            ++free_swap_slots;
            overflow_reset = true;
        }
        if (*count > 1 && page_test(p, pg_dirty) && p->mapping == &swap_cache_space) {
            rw_swap_page(WRITE, p);
            lock_page(p);
        }
        if (p->mapping == &swap_cache_space) swap_cache_remove(p);
        set_page_dirty(p);
        unlock_page(p);
        page_release(p);
        cond_resched();
    }
    mm_drop_user(start);
    if (overflow_reset) {
        printk("<4>swapoff: cleared swap entry overflow\n");
        swap_saturations = 0;
    }
    return error;
}

long sys_swapoff(const char* path) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    path_walk_state walk;
    int error = user_path_walk(path, &walk);
    if (error) return error;
    int prev = -1, n = swap_order.first;
    for (; n >= 0; prev = n, n = swap_areas[n].next_area) {
        swap_area* a = &swap_areas[n];
        if ((a->flags & SWAP_AREA_WRITABLE) == SWAP_AREA_WRITABLE && a->file == walk.pw_dentry)
            break;
    }
    path_release(&walk);
    if (n < 0) return -EINVAL;
    swap_area* a = &swap_areas[n];
    if (prev < 0)
        swap_order.first = a->next_area;
    else
        swap_areas[prev].next_area = a->next_area;
    if (swap_order.try_next == n) swap_order.try_next = swap_order.first;
    free_swap_slots -= a->good_pages;
    total_swap_slots -= a->good_pages;
    a->flags = SWAP_AREA_USED;

    error = swapoff_unuse_all(a);
    if (error) {
        swap_area_insert(n);
        free_swap_slots += a->good_pages;
        total_swap_slots += a->good_pages;
        a->flags = SWAP_AREA_WRITABLE;
        return error;
    }
    if (a->device) {
        inode* i = a->file->d_inode;
        if (i->i_bdev) blkdev_put(i->i_bdev, BDEV_SWAP);
    }
    path_walk_state held = {.pw_dentry = a->file, .pw_mount = a->mount};
    u16* map = a->slot_counts;
    a->file = nullptr;
    a->mount = nullptr;
    a->device = 0;
    a->nr_slots = 0;
    a->slot_counts = nullptr;
    a->flags = 0;
    vfree(map);
    path_release(&held);
    return 0;
}

}  // extern "C"
