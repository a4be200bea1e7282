// mremap on a private map: shrinking where it lies, growing in place into free space, and
// moving with the data following the mapping.
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include "mmap_fixture.h"

namespace {

// All sizes and addresses below are whole multiples of this, so expected page totals can be added
// up by hand.
constexpr unsigned long pg = PAGE_SIZE;
constexpr unsigned long base = 0x40000000;
constexpr unsigned long rw = PROT_READ | PROT_WRITE;

// The flags are passed as bare numbers: 1 lets the mapping move, 2 asks for the exact address in
// `to` and needs 1 as well. Failures come back as negative error codes.
long mremap(unsigned long address, unsigned long old_len, unsigned long new_len,
            unsigned long flags, unsigned long to = 0) {
    return sys_mremap(long(address), long(old_len), long(new_len), long(flags), long(to), 0,
                      nullptr);
}

u32* word(unsigned long address) { return reinterpret_cast<u32*>(address); }

// A failed read gives 0xdeadbeef, which is how the tests recognise an unmapped page, so no test
// may store that value itself.
u32 read_word(unsigned long address) {
    u32 v = 0xdeadbeef;
    return user_read_value(v, word(address)) == 0 ? v : 0xdeadbeef;
}

}  // namespace

KTEST(mprotect, mremap_shrinks_and_grows_in_place) {
    map_fixture m;
    if (!m.ok()) return;
    KT_EXPECT_EQ(m.mmap(base, 4 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    // This area is the wall: the first can grow to exactly 8 pages before touching it.
    KT_EXPECT_EQ(m.mmap(base + 8 * pg, pg, rw, MAP_PRIVATE | MAP_FIXED), base + 8 * pg);
    KT_EXPECT_EQ(user_write_value(u32(11), word(base)), 0);
    // Written in the fourth page, which the shrink to two pages drops.
    KT_EXPECT_EQ(user_write_value(u32(33), word(base + 3 * pg)), 0);

    KT_EXPECT_EQ(mremap(base, 4 * pg, 2 * pg, 0), base);
    KT_EXPECT_EQ(m.area(0)->end, base + 2 * pg);
    // Two pages left of the first area plus the one-page wall.
    KT_EXPECT_EQ(m.map->total_pages, 3);
    KT_EXPECT_EQ(read_word(base + 3 * pg), 0xdeadbeef);  // gone

    KT_EXPECT_EQ(mremap(base, 2 * pg, 8 * pg, 0), base);
    KT_EXPECT_EQ(m.area(0)->end, base + 8 * pg);
    KT_EXPECT_EQ(m.map->total_pages, 9);
    KT_EXPECT_EQ(read_word(base), 11);
    // Zero and not 33: growing again must not bring the dropped page back.
    KT_EXPECT_EQ(read_word(base + 3 * pg), 0);  // fresh memory this time
    KT_EXPECT(m.consistent());

    // The next area is right behind: no room without moving.
    KT_EXPECT_EQ(mremap(base, 8 * pg, 9 * pg, 0), -ENOMEM);
    KT_EXPECT_EQ(m.area(0)->end, base + 8 * pg);
}

KTEST(mprotect, mremap_moves_the_mapping_with_its_data) {
    map_fixture m;
    if (!m.ok()) return;
    KT_EXPECT_EQ(m.mmap(base, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    // Sits directly behind the first area, so growing that one has to move it.
    KT_EXPECT_EQ(m.mmap(base + 2 * pg, pg, PROT_READ, MAP_PRIVATE | MAP_FIXED), base + 2 * pg);
    KT_EXPECT_EQ(user_write_value(u32(0xa1), word(base)), 0);
    // An offset inside the second page shows that each page lands at its own place.
    KT_EXPECT_EQ(user_write_value(u32(0xb2), word(base + pg + 4)), 0);

    long to = mremap(base, 2 * pg, 4 * pg, 1);
    KT_EXPECT(to > 0 && (to & ~PAGE_MASK) == 0 && to != long(base));
    if (to <= 0) return;
    KT_EXPECT_EQ(read_word(to), 0xa1);
    KT_EXPECT_EQ(read_word(to + pg + 4), 0xb2);
    KT_EXPECT_EQ(read_word(to + 3 * pg), 0);
    KT_EXPECT_EQ(read_word(base), 0xdeadbeef);
    // Four moved pages plus the read-only one; the old two are no longer counted.
    KT_EXPECT_EQ(m.map->total_pages, 5);
    KT_EXPECT(m.consistent());

    // To a fixed place, shrinking on the way.
    constexpr unsigned long fixed_at = 0x50000000;
    KT_EXPECT_EQ(mremap(to, 4 * pg, 2 * pg, 3, fixed_at), long(fixed_at));
    KT_EXPECT_EQ(read_word(fixed_at), 0xa1);
    KT_EXPECT_EQ(read_word(fixed_at + pg + 4), 0xb2);
    KT_EXPECT_EQ(read_word(to), 0xdeadbeef);
    KT_EXPECT_EQ(m.map->total_pages, 3);
    KT_EXPECT(m.consistent());
}

KTEST(mprotect, mremap_refuses_bad_arguments) {
    map_fixture m;
    if (!m.ok()) return;
    KT_EXPECT_EQ(m.mmap(base, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    // Rows share one two-page mapping, so each refusal must leave it whole for the next. In the
    // overlap row the two-page target starts at base - pg and so covers base, the page being
    // moved.
    struct {
        unsigned long address, old_len, new_len, flags, to;
        long result;
    } cases[] = {
        {base, pg, 2 * pg, 4, 0, -EINVAL},                       // unknown flag
        {base + 8, pg, 2 * pg, 1, 0, -EINVAL},                   // unaligned
        {base, pg, 2 * pg, 2, 0x50000000, -EINVAL},              // fixed without may move
        {base, pg, 2 * pg, 3, 0x50000008, -EINVAL},              // unaligned target
        {base, pg, 2 * pg, 3, base - pg, -EINVAL},               // overlapping target
        {base, pg, 2 * pg, 3, TASK_SIZE - pg, -EINVAL},          // target past user space
        {base, ~0ul, 2 * pg, 1, 0, -EINVAL},                     // old length wraps
        {base + 4 * pg, pg, 2 * pg, 1, 0, -EFAULT},              // no area
        {base, 3 * pg, 4 * pg, 1, 0, -EFAULT},                   // past the area
    };
    for (auto& c : cases)
        KT_EXPECT_EQ(mremap(c.address, c.old_len, c.new_len, c.flags, c.to), c.result);
    // Still one area: no refused call split it or left a new one behind.
    KT_EXPECT_EQ(m.count(), 1);
    KT_EXPECT(m.consistent());
}
