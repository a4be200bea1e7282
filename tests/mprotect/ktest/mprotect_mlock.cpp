// mlock, munlock, mlockall and munlockall on a private map: the locked flag on exactly the
// range asked for, its pages present at once, the count kept, and the limit and capability.
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include "tests/vm/ktest/mmap_fixture.h"

namespace {

// Checks page locking through the system calls themselves, comparing their results with the map's
// areas, page tables and locked_pages count. Each test builds its own map and sets the task's
// capability and lock limit through scoped values, so the order of those scopes matters. The three
// tests cover ranges, then privilege and limit, then the whole-map calls with their default flags
// for later areas.
constexpr unsigned long pg = PAGE_SIZE;
constexpr unsigned long base = 0x40000000;
constexpr unsigned long rw = PROT_READ | PROT_WRITE;
constexpr unsigned long MCL_CURRENT_FLAG = 0x2000;
constexpr unsigned long MCL_FUTURE_FLAG = 0x4000;

long mlock(unsigned long start, unsigned long len) {
    return sys_mlock(long(start), long(len), 0, 0, 0, 0, nullptr);
}
long munlock(unsigned long start, unsigned long len) {
    return sys_munlock(long(start), long(len), 0, 0, 0, 0, nullptr);
}
long mlockall(unsigned long flags) { return sys_mlockall(long(flags), 0, 0, 0, 0, 0, nullptr); }

// Looks only at the page table. Reading the address instead could fault the page in and spoil the
// check.
bool present(const map_fixture& m, unsigned long address) {
    u32* pte = pte_lookup(m.map, address);
    return pte && pte_is_present(*pte);
}

// A missing area counts as not locked, so a negated check also passes when there is no such area.
bool locked(const vm_area_struct* a) { return a && (a->flags & AREA_LOCKED); }

}  // namespace

KTEST(mprotect, mlock_marks_and_fills_the_range_munlock_clears_it) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    scoped_value<unsigned long> caps(current->caps_effective, 1ul << CAP_IPC_LOCK);
    scoped_value<unsigned long> limit(current->limits[RLIMIT_MEMLOCK].rlim_cur, 16 * pg);
    KT_EXPECT_EQ(m.mmap(base, 6 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    KT_EXPECT_EQ(mlock(base, 0), 0);
    KT_EXPECT_EQ(m.count(), 1);

    // An unaligned start takes in its whole page.
    KT_EXPECT_EQ(mlock(base + 2 * pg + 8, pg), 0);
    // The range runs from 8 bytes into page 2 to 8 bytes into page 4 less one page, that is base +
    // 2 * pg + 8 to base + 3 * pg + 8. Rounded outwards it covers pages 2 and 3, which cuts the
    // single area into three.
    KT_EXPECT_EQ(m.count(), 3);
    KT_EXPECT(m.consistent());
    KT_EXPECT(!locked(m.area(0)) && locked(m.area(1)) && !locked(m.area(2)));
    KT_EXPECT_EQ(m.area(1)->start, base + 2 * pg);
    KT_EXPECT_EQ(m.area(1)->end, base + 4 * pg);
    KT_EXPECT_EQ(m.map->locked_pages, 2);
    KT_EXPECT(present(m, base + 2 * pg) && present(m, base + 3 * pg));
    // Untouched pages of a private map stay absent, so presence in the locked range comes from
    // mlock alone.
    KT_EXPECT(!present(m, base + pg) && !present(m, base + 4 * pg));

    // Locking again counts nothing twice; unlocking an unlocked range changes nothing.
    KT_EXPECT_EQ(mlock(base + 2 * pg, 2 * pg), 0);
    KT_EXPECT_EQ(m.map->locked_pages, 2);
    KT_EXPECT_EQ(munlock(base, pg), 0);
    KT_EXPECT_EQ(m.count(), 3);
    KT_EXPECT_EQ(munlock(base, 6 * pg), 0);
    KT_EXPECT_EQ(m.map->locked_pages, 0);
    KT_EXPECT(!locked(m.area(1)));

    // A hole inside the range.
    KT_EXPECT_EQ(m.munmap(base + 5 * pg, pg), 0);
    // The range covers pages 4 to 6, of which only page 4 is still mapped; the next call starts
    // beyond the last area.
    KT_EXPECT_EQ(mlock(base + 4 * pg, 3 * pg), -ENOMEM);
    KT_EXPECT_EQ(mlock(base + 8 * pg, pg), -ENOMEM);
}

KTEST(mprotect, mlock_needs_the_capability_and_stays_in_the_limit) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    scoped_value<unsigned long> limit(current->limits[RLIMIT_MEMLOCK].rlim_cur, 4 * pg);
    KT_EXPECT_EQ(m.mmap(base, 8 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    {
        // This value lives only in the inner block, so the capability set further down is not
        // mixed up with it.
        scoped_value<unsigned long> caps(current->caps_effective, 0);
        KT_EXPECT_EQ(mlock(base, pg), -EPERM);
        // Unlocking needs no privilege.
        KT_EXPECT_EQ(munlock(base, pg), 0);
    }
    scoped_value<unsigned long> caps(current->caps_effective, 1ul << CAP_IPC_LOCK);
    // The limit is 4 pages: 5 at once is too many, exactly 4 is allowed, and after that a single
    // further page is refused.
    KT_EXPECT_EQ(mlock(base, 5 * pg), -ENOMEM);
    KT_EXPECT_EQ(mlock(base, 4 * pg), 0);
    KT_EXPECT_EQ(mlock(base + 4 * pg, pg), -ENOMEM);
    // Rounding this length up to whole pages overflows. It must be reported as invalid, not
    // treated like the empty range, which succeeds.
    KT_EXPECT_EQ(mlock(base, ~0ul - 2), -EINVAL);
    // The refused calls left the count at the 4 pages locked before.
    KT_EXPECT_EQ(m.map->locked_pages, 4);
    // The whole map is over the limit; bad flags are refused first.
    KT_EXPECT_EQ(mlockall(0), -EINVAL);
    KT_EXPECT_EQ(mlockall(0x1), -EINVAL);
    // The map has 8 pages against a limit of 4, even though half of them are locked already.
    KT_EXPECT_EQ(mlockall(MCL_CURRENT_FLAG), -ENOMEM);
}

KTEST(mprotect, mlockall_future_alone_unlocks_the_present_areas) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    scoped_value<unsigned long> caps(current->caps_effective, 1ul << CAP_IPC_LOCK);
    scoped_value<unsigned long> limit(current->limits[RLIMIT_MEMLOCK].rlim_cur, 64 * pg);
    KT_EXPECT_EQ(m.mmap(base, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    KT_EXPECT_EQ(m.mmap(base + 4 * pg, 2 * pg, PROT_READ, MAP_PRIVATE | MAP_FIXED), base + 4 * pg);
    {
        scoped_value<unsigned long> none(current->caps_effective, 0);
        KT_EXPECT_EQ(mlockall(MCL_CURRENT_FLAG), -EPERM);
        // The refused call must not have marked an area before noticing the missing capability.
        KT_EXPECT(!locked(m.area(0)));
    }
    KT_EXPECT_EQ(mlockall(MCL_CURRENT_FLAG), 0);
    KT_EXPECT(locked(m.area(0)) && locked(m.area(1)));
    // Two areas of 2 pages each; the gap between them is neither counted nor an error.
    KT_EXPECT_EQ(m.map->locked_pages, 4);
    // The last page of each area is checked, so the read-only area has to be filled too.
    KT_EXPECT(present(m, base + pg) && present(m, base + 5 * pg));
    KT_EXPECT_EQ(m.map->default_flags, 0);

    // Without the current flag the call replaces the earlier state: existing areas lose their
    // lock, and only default_flags carries it on to later ones.
    KT_EXPECT_EQ(mlockall(MCL_FUTURE_FLAG), 0);
    KT_EXPECT(!locked(m.area(0)) && !locked(m.area(1)));
    KT_EXPECT_EQ(m.map->locked_pages, 0);
    KT_EXPECT_EQ(m.map->default_flags, AREA_LOCKED);
    KT_EXPECT_EQ(sys_munlockall(0, 0, 0, 0, 0, 0, nullptr), 0);
    // munlockall also ends the locking of future areas, not just that of present ones.
    KT_EXPECT_EQ(m.map->default_flags, 0);
}
