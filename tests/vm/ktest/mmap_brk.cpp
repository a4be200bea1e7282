// The break and the limits on a private map: brk growth, shrink and refusals, stack growth
// within its limits, the commit test, and locked mappings faulted in at once.
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include <tavek/swap.h>
#include "mmap_fixture.h"

namespace {

constexpr unsigned long rw = PROT_READ | PROT_WRITE;
constexpr unsigned long pg = PAGE_SIZE;
constexpr unsigned long code_end = 0x10004000;

// An empty heap one page above the end of the code; its start is returned.
unsigned long heap_after_code(map_fixture& m) {
    m.map->code_end = m.map->data_start = code_end;
    m.map->heap_start = m.map->heap_end = code_end + pg;
    return code_end + pg;
}

}  // namespace

KTEST(mmap, brk_grows_shrinks_and_refuses) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    const unsigned long heap = heap_after_code(m);

    KT_EXPECT_EQ(m.brk(heap + 100), heap + 100);
    KT_EXPECT_EQ(m.count(), 1);
    KT_EXPECT(m.area(0)->start == heap && m.area(0)->end == heap + pg);
    KT_EXPECT_EQ(m.area(0)->flags, 0x77ul);
    KT_EXPECT_EQ(m.brk(heap + 0x800), heap + 0x800);  // the same page: only the value moves
    KT_EXPECT_EQ(m.count(), 1);
    KT_EXPECT_EQ(m.brk(heap + 4 * pg), heap + 4 * pg);
    KT_EXPECT_EQ(m.count(), 1);  // merged with the heap so far
    KT_EXPECT_EQ(m.area(0)->end, heap + 4 * pg);
    KT_EXPECT_EQ(m.brk(heap + pg), heap + pg);
    KT_EXPECT_EQ(m.area(0)->end, heap + pg);
    KT_EXPECT_EQ(m.map->total_pages, 1);

    // Refusals answer the unchanged break.
    KT_EXPECT_EQ(m.brk(code_end - 1), heap + pg);
    KT_EXPECT_EQ(m.brk(0xfffff000), heap + pg);
    {
        scoped_value<unsigned long> data(current->limits[RLIMIT_DATA].rlim_cur, 8 * pg);
        KT_EXPECT_EQ(m.brk(code_end + 8 * pg + 1), heap + pg);
        KT_EXPECT_EQ(m.brk(code_end + 8 * pg), code_end + 8 * pg);
    }
    // The page just below another area stays free.
    constexpr unsigned long other = 0x10020000;
    KT_EXPECT_EQ(m.mmap(other, pg, PROT_READ, MAP_PRIVATE | MAP_FIXED), other);
    KT_EXPECT_EQ(m.brk(other - pg + 1), code_end + 8 * pg);
    KT_EXPECT_EQ(m.brk(other - pg), other - pg);
    KT_EXPECT_EQ(m.count(), 2);
    KT_EXPECT(m.consistent());

    // do_brk itself: length 0, and ranges that leave the user space.
    write_guard held(&m.map->map_sem);
    KT_EXPECT_EQ(do_brk(0x20000000, 0), 0x20000000);
    KT_EXPECT_EQ(long(do_brk(TASK_SIZE - pg, 2 * pg)), -EINVAL);
    KT_EXPECT_EQ(long(do_brk(0x20000800, pg)), -EINVAL);
}

KTEST(mmap, stack_area_grows_down_within_its_limits) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    constexpr unsigned long top = 0x7f000000;
    KT_EXPECT_EQ(m.mmap(top - 2 * pg, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN),
                 top - 2 * pg);
    KT_EXPECT_EQ(m.mmap(0x40000000, pg, rw, MAP_PRIVATE | MAP_FIXED), 0x40000000);
    vm_area_struct* stack = find_vma(m.map, top - pg);
    KT_EXPECT(stack && (stack->flags & AREA_GROWS_DOWN));
    if (!stack) return;
    scoped_value<unsigned long> limit(current->limits[RLIMIT_STACK].rlim_cur, 6 * pg);

    KT_EXPECT(find_extend_area(m.map, top - pg + 5) == stack);  // inside: unchanged
    KT_EXPECT(find_extend_area(m.map, top - 4 * pg + 8) == stack);
    KT_EXPECT_EQ(stack->start, top - 4 * pg);
    KT_EXPECT_EQ(m.map->total_pages, 5);
    KT_EXPECT(find_extend_area(m.map, top - 7 * pg) == nullptr);  // 7 pages > the limit
    KT_EXPECT_EQ(stack->start, top - 4 * pg);
    {
        scoped_value<unsigned long> space(current->limits[RLIMIT_AS].rlim_cur, 6 * pg);
        KT_EXPECT(find_extend_area(m.map, top - 6 * pg) == nullptr);  // 7 pages in the map
    }
    KT_EXPECT(find_extend_area(m.map, top - 6 * pg) == stack);
    // Below an ordinary area nothing grows.
    KT_EXPECT(find_extend_area(m.map, 0x40000000 - pg) == nullptr);
    KT_EXPECT(m.consistent());
}

KTEST(mmap, commit_test_and_its_exemptions) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT(memory_commit_ok(0));
    // More than all of memory and swap, whatever the page cache and swap hold now.
    unsigned long pages = 2 * num_physpages + unsigned(total_swap_slots) + 256;
    KT_EXPECT(!memory_commit_ok(pages));
    unsigned long len = pages * PAGE_SIZE;
    KT_EXPECT_EQ(m.mmap(0, len, rw), -ENOMEM);
    KT_EXPECT_EQ(m.count(), 0);
    // Shared or read-only mappings commit nothing; MAP_NORESERVE asks not to.
    long ro = m.mmap(0, len, PROT_READ);
    KT_EXPECT(ro > 0);
    long unreserved = m.mmap(0, len, rw, MAP_PRIVATE | MAP_NORESERVE);
    KT_EXPECT(unreserved > 0);
    {
        scoped_value<int> always(overcommit_memory, 1);
        KT_EXPECT(memory_commit_ok(pages));
        KT_EXPECT(m.mmap(0, len, rw) > 0);
    }
    // The address-space limit counts every area's pages.
    scoped_value<unsigned long> space(current->limits[RLIMIT_AS].rlim_cur,
                                      (m.map->total_pages + 1) * PAGE_SIZE);
    KT_EXPECT(m.mmap(0, pg, PROT_READ) > 0);
    KT_EXPECT_EQ(m.mmap(0, pg, PROT_READ), -ENOMEM);
    KT_EXPECT(m.consistent());
}

KTEST(mmap, locked_mappings_fault_in_and_honour_the_limit) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    m.map->default_flags = AREA_LOCKED;
    scoped_value<unsigned long> lock(current->limits[RLIMIT_MEMLOCK].rlim_cur, 3 * pg);
    KT_EXPECT_EQ(m.mmap(0x40000000, 4 * pg, rw, MAP_PRIVATE | MAP_FIXED), -EAGAIN);
    KT_EXPECT_EQ(m.mmap(0x40000000, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED), 0x40000000);
    KT_EXPECT_EQ(m.map->locked_pages, 2);
    KT_EXPECT_EQ(m.map->resident_pages, 2);  // written in by the fault road, not left to faults
    for (unsigned long a = 0x40000000; a < 0x40002000; a += pg) {
        u32* pte = pte_lookup(m.map, a);
        KT_EXPECT(pte && pte_is_present(*pte) && (*pte & pte_rw));
    }
    KT_EXPECT_EQ(m.munmap(0x40000000, pg), 0);
    KT_EXPECT_EQ(m.map->locked_pages, 1);
    KT_EXPECT_EQ(m.map->resident_pages, 1);
    {
        write_guard held(&m.map->map_sem);
        KT_EXPECT_EQ(long(do_brk(0x50000000, 3 * pg)), -EAGAIN);
        KT_EXPECT_EQ(do_brk(0x50000000, 2 * pg), 0x50000000);
    }
    KT_EXPECT_EQ(m.map->locked_pages, 3);
    KT_EXPECT(m.consistent());
}

KTEST(mmap, brk_stops_exactly_at_the_address_space_limit) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    const unsigned long heap = heap_after_code(m);
    KT_EXPECT_EQ(m.brk(heap + pg), heap + pg);
    scoped_value<unsigned long> space(current->limits[RLIMIT_AS].rlim_cur, 3 * pg);
    // Two more pages fill the limit to the byte; one page past it is refused.
    KT_EXPECT_EQ(m.brk(heap + 3 * pg), heap + 3 * pg);
    KT_EXPECT_EQ(m.map->total_pages, 3);
    KT_EXPECT_EQ(m.brk(heap + 3 * pg + 1), heap + 3 * pg);
    KT_EXPECT_EQ(m.map->total_pages, 3);
}

// mmap and brk used to allow one area more than the limit that munmap's split keeps to.
KTEST(mmap, mmap_and_brk_make_no_area_past_max_map_count) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    heap_after_code(m);
    constexpr unsigned long a = 0x30000000;
    KT_EXPECT_EQ(m.mmap(a, pg, rw, MAP_PRIVATE | MAP_FIXED), a);
    scoped_value<int> limit(max_map_count, 2);
    KT_EXPECT_EQ(m.mmap(a + 2 * pg, pg, PROT_READ, MAP_PRIVATE | MAP_FIXED), a + 2 * pg);
    KT_EXPECT_EQ(m.count(), 2);
    KT_EXPECT_EQ(m.mmap(a + 4 * pg, pg, PROT_READ, MAP_PRIVATE | MAP_FIXED), -ENOMEM);
    KT_EXPECT_EQ(m.brk(code_end + 2 * pg), code_end + pg);  // unchanged break
    KT_EXPECT_EQ(m.count(), 2);
    KT_EXPECT(m.consistent());
}
