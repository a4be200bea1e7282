// mprotect: new access rights over a range of the current map, splitting areas at the
// range's ends, merging anonymous private neighbours that became alike, and rewriting the
// present entries under the new protection.
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <tavek/errno.h>
#include <tavek/fork.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/vm_area.h>
#include "area_split.h"
#include "page_table_internal.h"

// Walks the areas of a range in address order and gives each the new access bits, then rewrites
// the page table entries already present. sys_mprotect holds map_sem for writing and checks each
// area's rights just before protect_fixup changes the records. prev follows the walk as the area
// behind the current one, which lets equal neighbours merge leftwards; one last merge joins the
// end of the range to what follows.
struct exception_frame;

namespace {

// Bits kept from the old entry; the rest come from prot. An old 0x12345583 with prot 0x105 becomes
// 0x12345180 | 0x005 = 0x12345185.
constexpr u32 kept_entry_bits = 0xfffff180;

unsigned long pages_between(unsigned long from, unsigned long to) {
    return (to - from) >> PAGE_SHIFT;
}

bool anon_private(const vm_area_struct* a) { return !a->file && !(a->flags & AREA_SHARED); }

// prev may swallow its right neighbour area (or its head) only when both are plain memory.
bool merges_into(const vm_area_struct* prev, const vm_area_struct* area, unsigned long flags) {
    // flags comes from area with only its low three bits changed, so equality with prev->flags
    // also means that prev is not shared.
    return prev && prev->end == area->start && !prev->file && prev->flags == flags &&
           anon_private(area);
}

void unlink_next(mm_struct* map, vm_area_struct* prev, vm_area_struct* area) {
    prev->next = area->next;
    rb_erase(&area->tree_node, &map->area_tree);
    if (map->area_cache == area) map->area_cache = prev;
    --map->area_count;
    kmem_cache_free(vm_area_cache, area);
}

int protect_fixup(mm_struct* map, vm_area_struct* area, vm_area_struct** prev, unsigned long s,
                  unsigned long e, unsigned long flags) {
    if (area->flags == flags) {
        *prev = area;
        return 0;
    }
    u32 prot = area_prot_table[flags & 0xf];
    if (s == area->start && e == area->end) {
        if (merges_into(*prev, area, flags)) {
            (*prev)->end = e;
            unlink_next(map, *prev, area);
        } else {
            area->flags = flags;
            area->prot = prot;
            *prev = area;
        }
    } else if (s == area->start && merges_into(*prev, area, flags)) {
        (*prev)->end = e;
        // Uses the old area->start, so it must come before the next line. An area at 0x10000 with
        // page_offset 0 and e at 0x12000 gets offset 2.
        area->page_offset += pages_between(area->start, e);
        area->start = e;
    } else {
        int error = split_area_range(map, area, s, e, flags, prot, prev);
        if (error) return error;
    }
    change_range_prot(s, e, prot);
    return 0;
}

}  // namespace

extern "C" {

void change_range_prot(unsigned long start, unsigned long end, u32 prot) {
    // sys_mprotect returns early for an empty range, so it cannot trip this.
    BUG_ON(start >= end);
    mm_struct* map = current->mm;
    for_each_table_entry(map, start, end, [prot](unsigned long, u32* pte) {
        u32 old = pte_read(pte);
        if (pte_is_present(old)) pte_store(pte, (old & kept_entry_bits) | (prot & ~kept_entry_bits));
    });
    // The entries are stored first, so a hashed copy loaded after the flush carries the new
    // protection.
    hash_flush_range(map, start, end);
}

long sys_mprotect(long start_arg, long len_arg, long prot_arg, long, long, long,
                  exception_frame*) {
    unsigned long start = start_arg, len = len_arg, protection = prot_arg;
    if (start & ~PAGE_MASK) return -EINVAL;
    len = (len + PAGE_SIZE - 1) & PAGE_MASK;
    // a length near the top of the word rounds to 0 and must not pass as empty
    if (len < (unsigned long)len_arg) return -EINVAL;
    unsigned long end = start + len;
    if (end < start) return -EINVAL;
    if (protection & ~(PROT_READ | PROT_WRITE | PROT_EXEC)) return -EINVAL;
    if (end == start) return 0;

    mm_struct* map = current->mm;
    write_guard held(&map->map_sem);
    vm_area_struct* prev = nullptr;
    vm_area_struct* area = find_area_and_prev(map, start, &prev);
    if (!area || area->start > start) return -ENOMEM;
    unsigned long s = start;
    for (;;) {
        unsigned long flags = protection | (area->flags & ~7ul);
        // Each permission bit sits four places above the access bit it allows. Low bits of 0x53
        // give 3 & ~5 = 2, a write that is not permitted.
        if (flags & ~(flags >> 4) & 0xf) return -EACCES;
        // The next area and the end are read now because protect_fixup may free area in a merge.
        vm_area_struct* following = area->next;
        unsigned long area_end = area->end;
        unsigned long e = area_end < end ? area_end : end;
        int error = protect_fixup(map, area, &prev, s, e, flags);
        if (error) return error;
        if (e == end) break;
        s = e;
        area = following;
        // A hole reports -ENOMEM with the areas before it already changed.
        if (!area || area->start != s) return -ENOMEM;
    }
    vm_area_struct* next = prev->next;
    if (next && prev->end == end && next->start == end && !next->file &&
        next->flags == prev->flags && anon_private(prev)) {
        prev->end = next->end;
        unlink_next(map, prev, next);
    }
    return 0;
}

}  // extern "C"
