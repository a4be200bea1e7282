// The heap: do_brk maps anonymous memory at a fixed address (the break, program loaders),
// and the brk call moves the break within the data-size limit.
#include <asm/pgtable.h>
#include <tavek/errno.h>
#include <tavek/fork.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/vm_area.h>

namespace {

constexpr unsigned long brk_area_flags =
    AREA_READ | AREA_WRITE | AREA_EXEC | AREA_MAY_READ | AREA_MAY_WRITE | AREA_MAY_EXEC;

}  // namespace

extern "C" {

unsigned long do_brk(unsigned long address, unsigned long len) {
    mm_struct* map = current->mm;
    if (!map) return -ENOMEM;
    // Areas start on pages; an unaligned start would break every range computed from it.
    if (address & ~PAGE_MASK) return -EINVAL;
    if (len > TASK_SIZE) return -EINVAL;
    len = page_align(len);
    if (!len) return address;
    unsigned long end = address + len, pages = len >> PAGE_SHIFT;
    if (end < address || end > TASK_SIZE) return -EINVAL;
    const rlimit* limits = current->limits;
    if ((map->default_flags & AREA_LOCKED) &&
        u64(map->locked_pages) * PAGE_SIZE + len > limits[RLIMIT_MEMLOCK].rlim_cur)
        return -EAGAIN;

    vm_area_struct* prev;
    rb_node** link;
    rb_node* parent;
    for (;;) {
        vm_area_struct* found = find_area_slot(map, address, &prev, &link, &parent);
        if (!found || found->start >= end) break;
        if (do_munmap(map, address, len)) return -ENOMEM;
    }
    if (u64(map->total_pages) * PAGE_SIZE + len > limits[RLIMIT_AS].rlim_cur) return -ENOMEM;
    if (map->area_count >= max_map_count) return -ENOMEM;
    if (!memory_commit_ok(pages)) return -ENOMEM;

    unsigned long flags = map->default_flags | brk_area_flags;
    if (!parent || !merge_anon_area(map, prev, parent, address, end, flags)) {
        auto* area = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cache, gfp_kernel));
        if (!area) return -ENOMEM;
        *area = {};
        area->map = map;
        area->start = address;
        area->end = end;
        area->flags = flags;
        area->prot = area_prot_table[flags & 0xf];
        link_area(map, area, prev, link, parent);
        ++map->area_count;
    }
    map->total_pages += pages;
    if (flags & AREA_LOCKED) {
        map->locked_pages += pages;
        fault_in_range(address, end);
    }
    return address;
}

long sys_brk(long new_break, long, long, long, long, long, exception_frame*) {
    mm_struct* map = current->mm;
    if (!map) return 0;
    unsigned long brk = (unsigned long)new_break;
    write_guard held(&map->map_sem);
    if (brk < map->code_end || brk > TASK_SIZE) return long(map->heap_end);
    unsigned long new_top = page_align(brk), old_top = page_align(map->heap_end);
    if (new_top == old_top) {
        map->heap_end = brk;
        return long(brk);
    }
    if (brk <= map->heap_end) {
        if (!do_munmap(map, new_top, old_top - new_top)) map->heap_end = brk;
        return long(map->heap_end);
    }
    unsigned long data_limit = current->limits[RLIMIT_DATA].rlim_cur;
    if (data_limit < RLIM_INFINITY && brk - map->data_start > data_limit)
        return long(map->heap_end);
    // The heap keeps one free page between itself and the next area.
    vm_area_struct* next = find_vma(map, old_top);
    if (next && next->start < new_top + PAGE_SIZE) return long(map->heap_end);
    if (!memory_commit_ok((new_top - old_top) >> PAGE_SHIFT)) return long(map->heap_end);
    if (do_brk(old_top, new_top - old_top) != old_top) return long(map->heap_end);
    map->heap_end = brk;
    return long(brk);
}

}  // extern "C"
