// Whole ranges of a map's entries: the fork copy of one area, removing a range with its
// pages and swap slots, and mapping the zero page or device memory over a range.
#include <asm/pgtable.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/swap.h>
#include <tavek/vm_area.h>
#include "page_ref.h"
#include "page_table_internal.h"

namespace {

// End of the 4 MB block of address, or end when that comes first.
unsigned long block_end(unsigned long address, unsigned long end) {
    unsigned long next = (address & ~(DIR_SIZE - 1)) + DIR_SIZE;
    return next == 0 || next > end ? end : next;
}

// The entry's page is dropped; device memory and reserved pages were never counted.
void free_pte_page(u32 entry) {
    page* p = pte_page(entry);
    if (!p || page_test(p, pg_reserved)) return;
    if (entry & pte_dirty) set_page_dirty(p);
    page_free_and_swap_cache(p);
}

// Every empty entry of [address, end) is made by value(offset). An entry a racing fault has
// filled meanwhile keeps its page; the new value, which holds no page reference, is dropped.
template <class F>
int fill_range(unsigned long address, unsigned long size, F value) {
    BUG_ON(address + size <= address);
    mm_struct* map = current->mm;
    unsigned long start = address, end = address + size;
    int error = 0;
    while (address < end && !error) {
        unsigned long stop = block_end(address, end);
        u32* pte = alloc_pte_table(map, &map->page_dir[dir_index(address)], address);
        if (!pte) {
            error = -ENOMEM;
            break;
        }
        for (; address < stop; address += PAGE_SIZE, ++pte) {
            if (!pte_none(pte_read(pte))) continue;
            u32 v = value(address - start);
            if (v) pte_store(pte, v);
        }
    }
    hash_flush_range(map, start, end);
    return error;
}

}  // namespace

extern "C" {

int copy_area_page_tables(mm_struct* child, mm_struct* parent, vm_area_struct* area) {
    bool cow = (area->flags & (AREA_SHARED | AREA_MAY_WRITE)) == AREA_MAY_WRITE;
    unsigned long address = area->start, end = area->end;
    while (address < end) {
        unsigned long stop = block_end(address, end);
        unsigned long* from = &parent->page_dir[dir_index(address)];
        if (dir_none(*from) || dir_bad(*from)) {
            if (!dir_none(*from)) {
                report_bad_dir(*from);
                *from = 0;
            }
            address = stop;
            continue;
        }
        u32* dst = alloc_pte_table(child, &child->page_dir[dir_index(address)], address);
        if (!dst) return -ENOMEM;
        u32* src = dir_table(*from) + table_index(address);
        for (; address < stop; address += PAGE_SIZE, ++src, ++dst) {
            u32 e = pte_read(src);
            if (pte_none(e)) continue;
            if (!pte_is_present(e)) {
                swap_dup(pte_to_swap_entry(e));
                pte_store(dst, e);
                continue;
            }
            page* p = pte_page(e);
            if (!p || page_test(p, pg_reserved)) {
                pte_store(dst, e);
                continue;
            }
            if (cow) {
                pte_clear_bits(src, pte_rw);
                e &= ~pte_rw;
            }
            if (area->flags & AREA_SHARED) e &= ~pte_dirty;
            page_get(p);
            pte_store(dst, e & ~pte_accessed);
            ++child->resident_pages;
        }
    }
    return 0;
}

void clear_user_page_range(mm_struct* map, unsigned long address, unsigned long size) {
    BUG_ON(address + size <= address);
    unsigned long start = address, end = address + size, freed = 0;
    for_each_table_entry(map, start, end, [&freed](unsigned long, u32* pte) {
        u32 e = pte_clear(pte);
        if (pte_none(e)) return;
        if (pte_is_present(e)) {
            page* p = pte_page(e);
            if (p && !page_test(p, pg_reserved)) ++freed;
            free_pte_page(e);
        } else {
            swap_free_and_cache(pte_to_swap_entry(e));
        }
    });
    hash_flush_range(map, start, end);
    map->resident_pages = map->resident_pages > freed ? map->resident_pages - freed : 0;
}

int map_zero_page_range(unsigned long address, unsigned long size, u32 prot) {
    u32 value = mk_pte(zero_page_record(), prot & ~pte_rw);
    return fill_range(address, size, [value](unsigned long) { return value; });
}

int remap_page_range(unsigned long from, unsigned long phys, unsigned long size, u32 prot) {
    return fill_range(from, size, [phys, prot](unsigned long offset) -> u32 {
        u32 value = u32((phys + offset) & PAGE_MASK) | (prot & ~PAGE_MASK);
        // ordinary RAM is never handed to a user map this way
        page* p = pte_page(value);
        return !p || page_test(p, pg_reserved) ? value : 0;
    });
}

}  // extern "C"
