// mprotect on a private map: the areas it splits and merges, the rights the fault road then
// enforces, and the arguments it refuses.
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include "tests/vm/ktest/mmap_fixture.h"

namespace {

constexpr unsigned long pg = PAGE_SIZE;
constexpr unsigned long base = 0x40000000;
constexpr unsigned long rw = PROT_READ | PROT_WRITE;

long mprotect(unsigned long start, unsigned long len, unsigned long prot) {
    return sys_mprotect(long(start), long(len), long(prot), 0, 0, 0, nullptr);
}

u32* word(unsigned long address) { return reinterpret_cast<u32*>(address); }

struct span {
    unsigned long start, end, flags;
};

bool areas_are(const map_fixture& m, const span* want, int n) {
    if (m.count() != n || !m.consistent()) return false;
    for (int i = 0; i < n; ++i) {
        vm_area_struct* a = m.area(i);
        if (a->start != want[i].start || a->end != want[i].end ||
            (a->flags & 7) != want[i].flags)
            return false;
    }
    return true;
}

}  // namespace

KTEST(mprotect, splits_at_each_end_and_in_the_middle_then_merges_back) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT_EQ(m.mmap(base, 8 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    // Same rights: nothing changes.
    KT_EXPECT_EQ(mprotect(base + 2 * pg, 2 * pg, rw), 0);
    KT_EXPECT_EQ(m.count(), 1);

    KT_EXPECT_EQ(mprotect(base + 3 * pg, 2 * pg, PROT_READ), 0);  // middle
    span middle[] = {{base, base + 3 * pg, rw},
                     {base + 3 * pg, base + 5 * pg, PROT_READ},
                     {base + 5 * pg, base + 8 * pg, rw}};
    KT_EXPECT(areas_are(m, middle, 3));
    KT_EXPECT_EQ(m.area(2)->page_offset, 5);

    KT_EXPECT_EQ(mprotect(base, pg, PROT_READ), 0);  // head
    KT_EXPECT_EQ(mprotect(base + 7 * pg, pg, PROT_READ), 0);  // tail
    span ends[] = {{base, base + pg, PROT_READ},
                   {base + pg, base + 3 * pg, rw},
                   {base + 3 * pg, base + 5 * pg, PROT_READ},
                   {base + 5 * pg, base + 7 * pg, rw},
                   {base + 7 * pg, base + 8 * pg, PROT_READ}};
    KT_EXPECT(areas_are(m, ends, 5));

    // Making the head's neighbour alike moves the boundary. Across the whole map a changed
    // piece joins the area before it; pieces left as they were stay records of their own.
    KT_EXPECT_EQ(mprotect(base + pg, pg, PROT_READ), 0);
    KT_EXPECT_EQ(m.count(), 5);
    KT_EXPECT_EQ(m.area(0)->end, base + 2 * pg);
    KT_EXPECT_EQ(m.area(1)->page_offset, 2);
    KT_EXPECT_EQ(mprotect(base, 8 * pg, rw), 0);
    span joined[] = {{base, base + 2 * pg, rw},
                     {base + 2 * pg, base + 5 * pg, rw},
                     {base + 5 * pg, base + 8 * pg, rw}};
    KT_EXPECT(areas_are(m, joined, 3));

    // The area after the range joins only once the range is done.
    KT_EXPECT_EQ(mprotect(base + 2 * pg, 3 * pg, PROT_READ), 0);
    KT_EXPECT_EQ(mprotect(base + 2 * pg, 3 * pg, rw), 0);
    span last[] = {{base, base + 8 * pg, rw}};
    KT_EXPECT(areas_are(m, last, 1));
}

KTEST(mprotect, read_only_pages_refuse_writes_until_writable_again) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT_EQ(m.mmap(base, 4 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    KT_EXPECT_EQ(user_write_value(u32(0x1234), word(base + pg)), 0);
    KT_EXPECT_EQ(mprotect(base + pg, pg, PROT_READ), 0);

    u32* pte = pte_lookup(m.map, base + pg);
    KT_EXPECT(pte && pte_is_present(*pte) && !(*pte & pte_rw));
    KT_EXPECT_EQ(user_write_value(u32(0x5678), word(base + pg)), -EFAULT);
    u32 value = 0;
    KT_EXPECT_EQ(user_read_value(value, word(base + pg)), 0);
    KT_EXPECT_EQ(value, 0x1234);
    // The neighbours keep their rights.
    KT_EXPECT_EQ(user_write_value(u32(1), word(base + 2 * pg)), 0);

    KT_EXPECT_EQ(mprotect(base + pg, pg, rw), 0);
    KT_EXPECT_EQ(user_write_value(u32(0x5678), word(base + pg)), 0);
    KT_EXPECT_EQ(user_read_value(value, word(base + pg)), 0);
    KT_EXPECT_EQ(value, 0x5678);
    KT_EXPECT(m.consistent());
}

KTEST(mprotect, refuses_bad_arguments_and_holes) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT_EQ(m.mmap(base, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    KT_EXPECT_EQ(m.mmap(base + 3 * pg, pg, rw, MAP_PRIVATE | MAP_FIXED), base + 3 * pg);
    struct {
        unsigned long start, len, prot;
        long result;
    } cases[] = {
        {base + 1, pg, PROT_READ, -EINVAL},                  // unaligned start
        {base, pg, 8, -EINVAL},                              // unknown right
        {base, ~0ul - pg, PROT_READ, -EINVAL},               // range wraps
        {base, ~0ul, PROT_READ, -EINVAL},                    // rounds to nothing
        {base, 0, PROT_READ, 0},                             // empty
        {base - pg, 2 * pg, PROT_READ, -ENOMEM},             // starts before any area
        {base + 2 * pg, pg, PROT_READ, -ENOMEM},             // in the hole
        {base, 4 * pg, PROT_READ, -ENOMEM},                  // runs across the hole
    };
    for (auto& c : cases) KT_EXPECT_EQ(mprotect(c.start, c.len, c.prot), c.result);
    KT_EXPECT(m.consistent());

    // A right the area may never have.
    m.area(1)->flags &= ~AREA_MAY_EXEC;
    KT_EXPECT_EQ(mprotect(base + 3 * pg, pg, PROT_READ | PROT_EXEC), -EACCES);
    KT_EXPECT_EQ(m.area(1)->flags & 7, rw);
}
