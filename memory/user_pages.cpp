// User pages pinned for the kernel: faulting in a run of pages of a map and handing back
// their page records, and faulting in the range of a locked area.
#include <asm/pgtable.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>
#include <tavek/vm_area.h>
#include "page_ref.h"

namespace {

// The page record a present entry names (possibly beyond mem_map, for device memory); for
// a write only when the entry is writable and dirty already.
page* find_page_of(mm_struct* map, unsigned long address, int write) {
    u32* pte = pte_lookup(map, address);
    if (!pte) return nullptr;
    u32 e = pte_read(pte);
    if (!pte_is_present(e)) return nullptr;
    if (write && (e & (pte_rw | pte_dirty)) != (pte_rw | pte_dirty)) return nullptr;
    return mem_map + ((pte_phys(e) - __pa((void*)PAGE_OFFSET)) >> PAGE_SHIFT);
}

bool in_mem_map(const page* p) { return p >= mem_map && p < mem_map + max_mapnr; }

}  // namespace

extern "C" {

int get_user_pages(task_struct* task, mm_struct* map, unsigned long start, int count, int write,
                   int force, page** pages, vm_area_struct** areas) {
    unsigned long need = write ? (force ? AREA_MAY_WRITE : AREA_WRITE)
                               : (force ? AREA_MAY_READ : AREA_READ);
    int done = 0;
    while (count > 0) {
        vm_area_struct* area = find_extend_area(map, start);
        if (!area || (pages && (area->flags & AREA_IO)) || !(area->flags & need))
            return done ? done : -EFAULT;
        do {
            page* p;
            while (!(p = find_page_of(map, start, write))) {
                int r = handle_mm_fault(map, area, start, write);
                if (r == 1) {
                    ++task->minor_faults;
                } else if (r == 2) {
                    ++task->major_faults;
                } else {
                    if (done) return done;
                    return r == 0 ? -EFAULT : -ENOMEM;
                }
            }
            if (pages) {
                if (!in_mem_map(p)) {
                    for (int i = 0; i < done; ++i) page_release(pages[i]);
                    return -EFAULT;
                }
                page_get(p);
                pages[done] = p;
            }
            if (areas) areas[done] = area;
            ++done;
            start += PAGE_SIZE;
        } while (--count > 0 && start < area->end);
    }
    return done;
}

int fault_in_range(unsigned long start, unsigned long end) {
    mm_struct* map = current->mm;
    vm_area_struct* area = find_vma(map, start);
    BUG_ON(!area || start >= end || end > area->end);
    int pages = int((end + PAGE_SIZE - 1) / PAGE_SIZE - start / PAGE_SIZE);
    int got = get_user_pages(current, map, start, pages, (area->flags & AREA_WRITE) ? 1 : 0, 0,
                             nullptr, nullptr);
    return got == pages ? 0 : -1;
}

}  // extern "C"
