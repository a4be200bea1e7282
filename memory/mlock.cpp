// mlock and friends: areas marked locked, their pages faulted in at once and counted against
// the locked-memory limit.
#include <asm/pgtable.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/vm_area.h>
#include "area_split.h"

// Sets or clears AREA_LOCKED on areas of the current map, over a page range or the whole map, and
// keeps map->locked_pages in step. Each system call takes map_sem for writing and, when locking,
// compares page counts with lock_limit_pages before it changes anything. The range walk and the
// whole-map walk both hand one area at a time to lock_fixup, which does the flag change, the split
// and the counting. The capability test sits in the two walkers, so it comes after the limit test.
struct exception_frame;

namespace {

constexpr unsigned long MCL_CURRENT = 0x2000;
constexpr unsigned long MCL_FUTURE = 0x4000;

// flags may differ from area->flags only in AREA_LOCKED. Past the early return the bit therefore
// really flips, and no page is added or subtracted twice. A failed split returns before the
// counter moves.
int lock_fixup(mm_struct* map, vm_area_struct* area, unsigned long s, unsigned long e,
               unsigned long flags) {
    if (area->flags == flags) return 0;
    if (s == area->start && e == area->end) {
        area->flags = flags;
    } else {
        vm_area_struct* piece;
        if (split_area_range(map, area, s, e, flags, area->prot, &piece)) return -EAGAIN;
    }
    unsigned long pages = (e - s) >> PAGE_SHIFT;
    if (flags & AREA_LOCKED) {
        map->locked_pages += pages;
        fault_in_range(s, e);
    } else {
        map->locked_pages -= pages;
    }
    return 0;
}

int do_lock_range(unsigned long start, unsigned long len, int on) {
    if (on && !capable(CAP_IPC_LOCK)) return -EPERM;
    unsigned long rounded = (len + PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long end = start + rounded;
    // With 32-bit words a len of 0xfffff001 rounds to 0; the first test catches that before it can
    // pass as an empty range.
    if (rounded < len || end < start) return -EINVAL;
    if (end == start) return 0;
    mm_struct* map = current->mm;
    vm_area_struct* area = find_vma(map, start);
    if (!area || area->start > start) return -ENOMEM;
    for (unsigned long s = start;;) {
        unsigned long flags = on ? area->flags | AREA_LOCKED : area->flags & ~AREA_LOCKED;
        // Read before lock_fixup, because a split can change what area->next names.
        vm_area_struct* following = area->next;
        unsigned long e = area->end < end ? area->end : end;
        int error = lock_fixup(map, area, s, e, flags);
        if (error || e == end) return error;
        s = e;
        area = following;
        // A hole ends the walk with -ENOMEM, and the areas already handled keep their new flags.
        if (!area || area->start != s) return -ENOMEM;
    }
}

int do_lock_all(unsigned long how) {
    if (!capable(CAP_IPC_LOCK)) return -EPERM;
    mm_struct* map = current->mm;
    // Assigned, not or-ed: do_mmap_pgoff adds default_flags to new areas, and how = 0 from
    // sys_munlockall stops that.
    map->default_flags = how & MCL_FUTURE ? AREA_LOCKED : 0;
    for (vm_area_struct* area = map->areas; area;) {
        vm_area_struct* following = area->next;
        unsigned long flags = how & MCL_CURRENT ? area->flags | AREA_LOCKED
                                                : area->flags & ~AREA_LOCKED;
        int error = lock_fixup(map, area, area->start, area->end, flags);
        if (error) return error;
        area = following;
    }
    return 0;
}

unsigned long lock_limit_pages() {
    unsigned long limit = current->limits[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT;
    unsigned long half = num_physpages / 2;
    return limit < half ? limit : half;
}

// start rounded down, the length grown by what that added; false when it wraps.
bool page_span(unsigned long& start, unsigned long& len) {
    // A start of 0x1ff0 with len 0x20 gives grown 0x1010 and rounded 0x2000, so the span is two
    // pages from 0x1000.
    unsigned long grown = len + (start & ~PAGE_MASK);
    if (grown < len) return false;
    unsigned long rounded = (grown + PAGE_SIZE - 1) & PAGE_MASK;
    if (rounded < grown) return false;
    start &= PAGE_MASK;
    len = rounded;
    return start + len >= start;
}

}  // namespace

extern "C" {

long sys_mlock(long start_arg, long len_arg, long, long, long, long, exception_frame*) {
    unsigned long start = start_arg, len = len_arg;
    mm_struct* map = current->mm;
    write_guard held(&map->map_sem);
    if (!page_span(start, len)) return -EINVAL;
    if (map->locked_pages + (len >> PAGE_SHIFT) > lock_limit_pages()) return -ENOMEM;
    return do_lock_range(start, len, 1);
}

long sys_munlock(long start_arg, long len_arg, long, long, long, long, exception_frame*) {
    unsigned long start = start_arg, len = len_arg;
    write_guard held(&current->mm->map_sem);
    if (!page_span(start, len)) return -EINVAL;
    return do_lock_range(start, len, 0);
}

long sys_mlockall(long flags_arg, long, long, long, long, long, exception_frame*) {
    unsigned long how = flags_arg;
    mm_struct* map = current->mm;
    write_guard held(&map->map_sem);
    // Zero is refused here because do_lock_all takes it to mean unlock everything.
    if (!how || (how & ~(MCL_CURRENT | MCL_FUTURE))) return -EINVAL;
    if (map->total_pages > lock_limit_pages()) return -ENOMEM;
    return do_lock_all(how);
}

long sys_munlockall(long, long, long, long, long, long, exception_frame*) {
    write_guard held(&current->mm->map_sem);
    return do_lock_all(0);
}

}  // extern "C"
