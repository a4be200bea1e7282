// Anonymous mappings on a private map: where mmap puts them (hints, MAP_FIXED, the first-fit
// search), merging of compatible neighbours, munmap trimming and splitting, and the lookups.
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include "mmap_fixture.h"

namespace {

constexpr unsigned long rw = PROT_READ | PROT_WRITE;
constexpr unsigned long pg = PAGE_SIZE;
constexpr unsigned long may = AREA_MAY_READ | AREA_MAY_WRITE | AREA_MAY_EXEC;

}  // namespace

KTEST(mmap, placement_hints_fixed_and_search) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT_EQ(m.mmap(0, pg, rw), UNMAPPED_BASE);
    KT_EXPECT_EQ(m.mmap(0x40000000, 2 * pg, rw), 0x40000000);
    // A hint is rounded up to its page.
    KT_EXPECT_EQ(m.mmap(0x50000001, pg, PROT_READ), 0x50001000);
    // A hint that overlaps an area: the search starts at the base and takes the first gap.
    KT_EXPECT_EQ(m.mmap(0x40001000, pg, PROT_READ), UNMAPPED_BASE + pg);
    // A hint that runs past the user range does not fit either.
    KT_EXPECT_EQ(m.mmap(TASK_SIZE - pg, 2 * pg, PROT_READ), UNMAPPED_BASE + 2 * pg);
    KT_EXPECT_EQ(m.mmap(0x10000000, pg, rw, MAP_PRIVATE | MAP_FIXED), 0x10000000);
    KT_EXPECT(m.consistent());
    int areas = m.count();

    struct refusal {
        unsigned long address, len, prot, flags;
        long result;
    } refusals[] = {
        {0x20000800, pg, rw, MAP_PRIVATE | MAP_FIXED, -EINVAL},
        {TASK_SIZE - pg, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED, -ENOMEM},
        {0, TASK_SIZE + pg, PROT_READ, MAP_PRIVATE, -EINVAL},
        {0, 0xfffff001, PROT_READ, MAP_PRIVATE, -EINVAL},  // would round to nothing
        {0, pg, rw, 0, -EINVAL},                           // no mapping type
        {0, pg, rw, 3, -EINVAL},
    };
    for (const refusal& r : refusals) KT_EXPECT_EQ(m.mmap(r.address, r.len, r.prot, r.flags), r.result);
    // Length 0 answers the address and maps nothing.
    KT_EXPECT_EQ(m.mmap(0x60000000, 0, rw), 0x60000000);
    KT_EXPECT_EQ(m.count(), areas);
    KT_EXPECT(m.consistent());
}

KTEST(mmap, search_fails_when_the_range_above_the_base_is_full) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    // Read-only needs no commitment, so the whole upper range can be mapped.
    KT_EXPECT_EQ(m.mmap(UNMAPPED_BASE, TASK_SIZE - UNMAPPED_BASE, PROT_READ, MAP_PRIVATE | MAP_FIXED),
                 UNMAPPED_BASE);
    KT_EXPECT_EQ(m.mmap(0, pg, PROT_READ), -ENOMEM);
    KT_EXPECT_EQ(m.mmap(0x1000000, pg, PROT_READ), 0x1000000);  // a hint below still fits
    KT_EXPECT_EQ(m.munmap(0x50000000, 3 * pg), 0);
    KT_EXPECT_EQ(m.mmap(0, 3 * pg, PROT_READ), 0x50000000);
    KT_EXPECT_EQ(m.mmap(0, pg, PROT_READ), -ENOMEM);
    KT_EXPECT(m.consistent());
}

KTEST(mmap, compatible_neighbours_merge) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    constexpr unsigned long a = 0x40000000;
    // Growing upwards, downwards, and a fill between two that joins all three.
    KT_EXPECT_EQ(m.mmap(a, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED), a);
    KT_EXPECT_EQ(m.mmap(a + 2 * pg, pg, rw, MAP_PRIVATE | MAP_FIXED), a + 2 * pg);
    KT_EXPECT_EQ(m.count(), 1);
    KT_EXPECT_EQ(m.mmap(a - pg, pg, rw, MAP_PRIVATE | MAP_FIXED), a - pg);
    KT_EXPECT_EQ(m.count(), 1);
    KT_EXPECT_EQ(m.mmap(a + 5 * pg, pg, rw, MAP_PRIVATE | MAP_FIXED), a + 5 * pg);
    KT_EXPECT_EQ(m.count(), 2);
    KT_EXPECT_EQ(m.mmap(a + 3 * pg, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED), a + 3 * pg);
    KT_EXPECT_EQ(m.count(), 1);
    vm_area_struct* one = m.area(0);
    KT_EXPECT(one && one->start == a - pg && one->end == a + 6 * pg);
    if (one) {
        KT_EXPECT_EQ(one->flags, AREA_READ | AREA_WRITE | may);
        KT_EXPECT_EQ(one->prot, 0x305);  // private writable: no write bit until a copy
    }
    KT_EXPECT_EQ(m.map->total_pages, 7);
    // Different protection stays apart.
    KT_EXPECT_EQ(m.mmap(a + 6 * pg, pg, PROT_READ, MAP_PRIVATE | MAP_FIXED), a + 6 * pg);
    KT_EXPECT_EQ(m.mmap(a - 2 * pg, pg, rw | PROT_EXEC, MAP_PRIVATE | MAP_FIXED), a - 2 * pg);
    KT_EXPECT_EQ(m.count(), 3);
    KT_EXPECT_EQ(m.area(1)->start, a - pg);
    KT_EXPECT(m.consistent());
}

KTEST(mmap, munmap_trims_and_splits) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    constexpr unsigned long a = 0x40000000;
    KT_EXPECT_EQ(m.mmap(a, 10 * pg, rw, MAP_PRIVATE | MAP_FIXED), a);
    m.area(0)->page_offset = 100;  // as a file mapping would carry it

    KT_EXPECT_EQ(m.munmap(a + 4 * pg, 2 * pg), 0);  // the middle: two pieces
    KT_EXPECT_EQ(m.count(), 2);
    vm_area_struct *low = m.area(0), *high = m.area(1);
    KT_EXPECT(low && low->start == a && low->end == a + 4 * pg && low->page_offset == 100);
    KT_EXPECT(high && high->start == a + 6 * pg && high->end == a + 10 * pg);
    if (high) {
        KT_EXPECT_EQ(high->page_offset, 106);
        KT_EXPECT_EQ(high->flags, low->flags);
        KT_EXPECT_EQ(high->prot, low->prot);
    }
    KT_EXPECT_EQ(m.map->total_pages, 8);

    KT_EXPECT_EQ(m.munmap(a, pg), 0);  // the head moves its offset
    KT_EXPECT(m.area(0)->start == a + pg && m.area(0)->page_offset == 101);
    KT_EXPECT_EQ(m.munmap(a + 9 * pg, 0x1234), 0);  // the tail; the length rounds up
    KT_EXPECT_EQ(m.area(1)->end, a + 9 * pg);
    // Across the gap from inside one piece into the other.
    KT_EXPECT_EQ(m.munmap(a + 3 * pg, 4 * pg), 0);
    KT_EXPECT_EQ(m.count(), 2);
    KT_EXPECT(m.area(0)->end == a + 3 * pg && m.area(1)->start == a + 7 * pg);
    KT_EXPECT_EQ(m.map->total_pages, 4);
    KT_EXPECT(m.consistent());

    struct row {
        unsigned long address, len;
        int result;
    } rows[] = {
        {a + 3 * pg, 4 * pg, 0},      // entirely in the gap
        {0x10000000, pg, 0},          // no area there at all
        {a + 7 * pg, 0, -EINVAL},     // length 0
        {a + 7 * pg + 8, pg, -EINVAL},
        {TASK_SIZE + pg, pg, -EINVAL},
        {TASK_SIZE - pg, 2 * pg, -EINVAL},
    };
    for (const row& r : rows) KT_EXPECT_EQ(m.munmap(r.address, r.len), r.result);
    KT_EXPECT_EQ(m.count(), 2);

    // A hole at the map-count limit is refused; trimming an end still works.
    KT_EXPECT_EQ(m.mmap(a + 9 * pg, pg, rw, MAP_PRIVATE | MAP_FIXED), a + 9 * pg);
    KT_EXPECT_EQ(m.count(), 2);
    {
        scoped_value<int> limit(max_map_count, m.count());
        KT_EXPECT_EQ(m.munmap(a + 8 * pg, pg), -ENOMEM);
        KT_EXPECT_EQ(m.munmap(a + 9 * pg, pg), 0);
        KT_EXPECT_EQ(m.count(), 2);
    }
    // MAP_FIXED over the middle of an area replaces that part.
    KT_EXPECT_EQ(m.mmap(a + 20 * pg, 3 * pg, rw, MAP_PRIVATE | MAP_FIXED), a + 20 * pg);
    KT_EXPECT_EQ(m.mmap(a + 21 * pg, pg, PROT_READ, MAP_PRIVATE | MAP_FIXED), a + 21 * pg);
    KT_EXPECT_EQ(m.count(), 5);
    KT_EXPECT(m.area(3)->start == a + 21 * pg && m.area(3)->end == a + 22 * pg);
    KT_EXPECT_EQ(m.area(3)->flags & (AREA_READ | AREA_WRITE), AREA_READ);
    KT_EXPECT_EQ(m.area(4)->start, a + 22 * pg);
    KT_EXPECT(m.consistent());
}

KTEST(mmap, find_vma_and_prev_on_a_table_of_addresses) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    // Three areas, added out of order so that the tree is not a plain chain.
    const unsigned long starts[] = {0x40000000, 0x20000000, 0x60000000};
    for (unsigned long s : starts) KT_EXPECT_EQ(m.mmap(s, 2 * pg, PROT_READ, MAP_PRIVATE | MAP_FIXED), long(s));
    vm_area_struct *a0 = m.area(0), *a1 = m.area(1), *a2 = m.area(2);
    struct row {
        unsigned long address;
        vm_area_struct* found;
        vm_area_struct* prev;
    } rows[] = {
        {0, a0, nullptr},
        {0x20000000, a0, nullptr},
        {0x20001fff, a0, nullptr},
        {0x20002000, a1, a0},  // an area's end is outside it
        {0x3fffffff, a1, a0},
        {0x40001000, a1, a0},
        {0x50000000, a2, a1},
        {0x60001fff, a2, a1},
        {0x60002000, nullptr, a2},
        {0xfffff000, nullptr, a2},
    };
    for (const row& r : rows) {
        m.map->area_cache = nullptr;
        KT_EXPECT(find_vma(m.map, r.address) == r.found);
        // Once more through the cache the first lookup left.
        KT_EXPECT(find_vma(m.map, r.address) == r.found);
        vm_area_struct* prev = reinterpret_cast<vm_area_struct*>(1);
        KT_EXPECT(find_area_and_prev(m.map, r.address, &prev) == r.found);
        KT_EXPECT(prev == r.prev);
    }
    KT_EXPECT(find_vma(nullptr, 0) == nullptr);
    // The tree rebuilt from the list finds the same.
    rebuild_area_tree(m.map);
    KT_EXPECT(m.consistent());
    m.map->area_cache = nullptr;
    KT_EXPECT(find_vma(m.map, 0x50000000) == a2);
}
