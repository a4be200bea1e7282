// Resolving a fault on a user map: an anonymous page or the shared zero page, a page from
// the area's nopage operation, a page back from swap, or a copy on write. Every road that
// may sleep re-reads the entry afterwards and backs out when someone else changed it.
#include <asm/cache.h>
#include <asm/pgtable.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/swap.h>
#include <tavek/vm_area.h>
#include "page_ref.h"

namespace {

constexpr u32 write_dirty = pte_rw | pte_dirty;  // 0x480

struct fault_site {
    mm_struct* map;
    vm_area_struct* area;
    unsigned long address;
    u32* pte;
    u32 orig;  // the entry as the fault found it
    int write;
};

void install(const fault_site& f, u32 entry) {
    pte_store(f.pte, entry);
    hash_preload_pte(f.area, f.address, f.pte);
}

// A present entry changes: the stale hashed copy goes first.
void replace(const fault_site& f, u32 entry) {
    pte_store(f.pte, entry);
    hash_flush_page(f.area, f.address);
    hash_preload_pte(f.area, f.address, f.pte);
}

u32 area_prot(const fault_site& f) { return u32(f.area->prot); }

int fault_anon_page(const fault_site& f) {
    if (!f.write) {
        install(f, mk_pte(zero_page_record(), area_prot(f) & ~pte_rw));
        return 1;
    }
    page* p = alloc_page(gfp_highuser);
    if (!p) return -1;
    clear_page_coherent(page_address(p), p);
    if (!pte_none(pte_read(f.pte))) {
        page_release(p);
        return 1;
    }
    ++f.map->resident_pages;
    lru_add_page(p);
    note_page_access(p);
    install(f, mk_pte(p, area_prot(f) | write_dirty));
    return 1;
}

int fault_no_page(const fault_site& f) {
    if (!f.area->ops || !f.area->ops->nopage) return fault_anon_page(f);
    page* p = f.area->ops->nopage(f.area, f.address & PAGE_MASK, 0);
    if (!p) return 0;
    if (p == NOPAGE_OOM) return -1;
    // A write into a private mapping copies now instead of mapping the file's page first.
    if (f.write && !(f.area->flags & AREA_SHARED)) {
        page* copy = alloc_page(gfp_highuser);
        if (!copy) {
            page_release(p);
            return -1;
        }
        copy_page_coherent(page_address(copy), page_address(p), copy);
        page_release(p);
        lru_add_page(copy);
        p = copy;
    }
    if (!pte_none(pte_read(f.pte))) {
        page_release(p);
        return 1;
    }
    ++f.map->resident_pages;
    flush_icache_page(f.area, p);
    install(f, mk_pte(p, area_prot(f) | (f.write ? write_dirty : 0)));
    return 2;
}

int fault_swap_page(const fault_site& f) {
    // Only the swap layer writes swap entries: one naming no area in use is damage. An area
    // being switched off is still in use, its pages still to be read back.
    swap_entry entry = pte_to_swap_entry(f.orig);
    u32 area = swap_entry_area(entry);
    if (area >= u32(swap_area_count) || !(swap_areas[area].flags & SWAP_AREA_USED)) {
        printk("<3>fault_swap_page: swap entry %08lx without swap\n", (unsigned long)f.orig);
        return 0;
    }
    int result = 1;
    page* p = swap_cache_lookup(entry);
    if (!p) {
        swap_in_cluster(entry);
        p = swap_cache_read_async(entry);
        if (!p) return pte_same(pte_read(f.pte), f.orig) ? -1 : 1;
        result = 2;
    }
    note_page_access(p);
    lock_page(p);
    if (!pte_same(pte_read(f.pte), f.orig)) {
        unlock_page(p);
        page_release(p);
        return 1;
    }
    // A read that failed leaves the page not up to date: the entry and the slot stay as they
    // are and the access cannot be satisfied.
    if (!page_test(p, pg_uptodate)) {
        unlock_page(p);
        page_release(p);
        return 0;
    }
    swap_free(entry);
    if (free_swap_slots * 2 < total_swap_slots) swap_drop_exclusive(p);
    ++f.map->resident_pages;
    u32 value = mk_pte(p, area_prot(f));
    if (f.write && swap_page_shareable(p)) value |= write_dirty;
    unlock_page(p);
    flush_icache_page(f.area, p);
    install(f, value);
    return result;
}

int do_wp_page(const fault_site& f) {
    page* old = pte_page(f.orig);
    if (!old) {
        // Device memory mapped read-only has no page to copy: the write cannot be satisfied,
        // which is no shortage of memory.
        printk("do_wp_page: bogus page at address %08lx (page 0x%lx)\n", f.address,
               pte_phys(f.orig));
        return 0;
    }
    // Reuse needs the swap layer's word that nobody else holds the page; else copy.
    if (page_trylock(old)) {
        bool only_user = swap_page_shareable(old);
        unlock_page(old);
        if (only_user) {
            replace(f, f.orig | pte_rw | pte_dirty | pte_accessed);
            return 1;
        }
    }
    page_get(old);
    page* fresh = alloc_page(gfp_highuser);
    if (!fresh) {
        page_release(old);
        return -1;
    }
    if (old == zero_page_record())
        clear_page_coherent(page_address(fresh), fresh);
    else
        copy_page_coherent(page_address(fresh), page_address(old), fresh);
    if (!pte_same(pte_read(f.pte), f.orig)) {
        page_release(fresh);
        page_release(old);
        return 1;
    }
    if (page_test(old, pg_reserved)) ++f.map->resident_pages;
    replace(f, mk_pte(fresh, area_prot(f) | write_dirty));
    lru_add_page(fresh);
    // the reference taken above and the one the entry held
    page_release(old);
    page_release(old);
    return 1;
}

}  // namespace

extern "C" {

void swap_in_cluster(swap_entry entry) {
    u32 first = 0;
    int count = swap_cluster_range(entry, &first);
    for (int i = 0; i < count; ++i) {
        page* p = swap_cache_read_async((entry & 0x3f) | ((first + i) << 6));
        if (!p) break;
        page_release(p);
    }
}

int handle_mm_fault(mm_struct* map, vm_area_struct* area, unsigned long address, int write) {
    set_current_state(TASK_RUNNING);
    u32* pte = alloc_pte_table(map, &map->page_dir[dir_index(address)], address);
    if (!pte) return -1;
    fault_site f{map, area, address, pte, pte_read(pte), write};
    if (!pte_is_present(f.orig)) return pte_none(f.orig) ? fault_no_page(f) : fault_swap_page(f);
    if (write && !(f.orig & pte_rw)) return do_wp_page(f);
    replace(f, f.orig | pte_accessed | (write ? pte_dirty : 0));
    return 1;
}

}  // extern "C"
