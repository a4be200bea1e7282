// mremap on a private map: shrinking where it lies, growing in place into free space, and
// moving with the data following the mapping.
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include "tests/vm/ktest/mmap_fixture.h"

namespace {

constexpr unsigned long pg = PAGE_SIZE;
constexpr unsigned long base = 0x40000000;
constexpr unsigned long rw = PROT_READ | PROT_WRITE;

long mremap(unsigned long address, unsigned long old_len, unsigned long new_len,
            unsigned long flags, unsigned long to = 0) {
    return sys_mremap(long(address), long(old_len), long(new_len), long(flags), long(to), 0,
                      nullptr);
}

u32* word(unsigned long address) { return reinterpret_cast<u32*>(address); }

u32 read_word(unsigned long address) {
    u32 v = 0xdeadbeef;
    return user_read_value(v, word(address)) == 0 ? v : 0xdeadbeef;
}

}  // namespace

KTEST(mprotect, mremap_shrinks_and_grows_in_place) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT_EQ(m.mmap(base, 4 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    KT_EXPECT_EQ(m.mmap(base + 8 * pg, pg, rw, MAP_PRIVATE | MAP_FIXED), base + 8 * pg);
    KT_EXPECT_EQ(user_write_value(u32(11), word(base)), 0);
    KT_EXPECT_EQ(user_write_value(u32(33), word(base + 3 * pg)), 0);

    KT_EXPECT_EQ(mremap(base, 4 * pg, 2 * pg, 0), base);
    KT_EXPECT_EQ(m.area(0)->end, base + 2 * pg);
    KT_EXPECT_EQ(m.map->total_pages, 3);
    KT_EXPECT_EQ(read_word(base + 3 * pg), 0xdeadbeef);  // gone

    KT_EXPECT_EQ(mremap(base, 2 * pg, 8 * pg, 0), base);
    KT_EXPECT_EQ(m.area(0)->end, base + 8 * pg);
    KT_EXPECT_EQ(m.map->total_pages, 9);
    KT_EXPECT_EQ(read_word(base), 11);
    KT_EXPECT_EQ(read_word(base + 3 * pg), 0);  // fresh memory this time
    KT_EXPECT(m.consistent());

    // The next area is right behind: no room without moving.
    KT_EXPECT_EQ(mremap(base, 8 * pg, 9 * pg, 0), -ENOMEM);
    KT_EXPECT_EQ(m.area(0)->end, base + 8 * pg);
}

KTEST(mprotect, mremap_moves_the_mapping_with_its_data) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT_EQ(m.mmap(base, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    KT_EXPECT_EQ(m.mmap(base + 2 * pg, pg, PROT_READ, MAP_PRIVATE | MAP_FIXED), base + 2 * pg);
    KT_EXPECT_EQ(user_write_value(u32(0xa1), word(base)), 0);
    KT_EXPECT_EQ(user_write_value(u32(0xb2), word(base + pg + 4)), 0);

    long to = mremap(base, 2 * pg, 4 * pg, 1);
    KT_EXPECT(to > 0 && (to & ~PAGE_MASK) == 0 && to != long(base));
    if (to <= 0) return;
    KT_EXPECT_EQ(read_word(to), 0xa1);
    KT_EXPECT_EQ(read_word(to + pg + 4), 0xb2);
    KT_EXPECT_EQ(read_word(to + 3 * pg), 0);
    KT_EXPECT_EQ(read_word(base), 0xdeadbeef);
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
    MAP_FIXTURE_READY(m);
    KT_EXPECT_EQ(m.mmap(base, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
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
    KT_EXPECT_EQ(m.count(), 1);
    KT_EXPECT(m.consistent());
}

// A zero length used to make an empty area, which stopped the kernel when the map was torn
// down.
KTEST(mprotect, mremap_zero_length_makes_no_empty_area) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT_EQ(m.mmap(base, 2 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    struct {
        unsigned long old_len, new_len, flags, to;
    } cases[] = {
        {0, 0, 3, 0x50000000},  // both zero, to a fixed place
        {0, 0, 1, 0},
        {0, pg, 1, 0},          // zero old length of a private mapping
        {0, pg, 3, 0x50000000},
        {pg, 0, 0, 0},          // zero new length
        {2 * pg, 0, 3, 0x50000000},
    };
    for (auto& c : cases)
        KT_EXPECT_EQ(mremap(base, c.old_len, c.new_len, c.flags, c.to), -EINVAL);
    KT_EXPECT_EQ(m.count(), 1);
    KT_EXPECT_EQ(m.map->total_pages, 2);
    KT_EXPECT(m.consistent());
}

// At the area limit a move of an area's middle used to leave the old range mapped beside the
// new one, and a shrink to leave the tail mapped, both reporting success.
KTEST(mprotect, mremap_at_max_map_count_changes_nothing) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT_EQ(m.mmap(base, 4 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    for (unsigned i = 0; i < 4; ++i)
        KT_EXPECT_EQ(user_write_value(u32(0x100 + i), word(base + i * pg)), 0);
    {
        scoped_value<int> limit(max_map_count, 1);
        struct {
            unsigned long address, old_len, new_len, flags, to;
        } cases[] = {
            {base + pg, pg, pg, 3, 0x50000000},           // the middle, to a fixed place
            {base + pg, pg, 2 * pg, 1, 0},                // the middle, growing anywhere
            {base + pg, 2 * pg, pg, 0, 0},                // a shrink that cuts a hole
            {base + pg, 2 * pg, pg, 3, 0x50000000},       // the same, moving what is left
            {base + 3 * pg, pg, pg, 3, 0x50000000},       // the tail: one area more
        };
        for (auto& c : cases) {
            KT_EXPECT_EQ(mremap(c.address, c.old_len, c.new_len, c.flags, c.to), -ENOMEM);
            KT_EXPECT_EQ(m.count(), 1);
            KT_EXPECT(m.area(0)->start == base && m.area(0)->end == base + 4 * pg);
            for (unsigned i = 0; i < 4; ++i)
                KT_EXPECT_EQ(read_word(base + i * pg), 0x100 + i);
            KT_EXPECT_EQ(read_word(0x50000000), 0xdeadbeef);
        }
        // A whole area moves at the limit: the count does not change.
        KT_EXPECT_EQ(mremap(base, 4 * pg, 4 * pg, 3, 0x50000000), 0x50000000);
        KT_EXPECT_EQ(m.count(), 1);
        KT_EXPECT_EQ(read_word(0x50000000 + 3 * pg), 0x103);
    }
    KT_EXPECT(m.consistent());
}

namespace {

// No page can be had from the kernel's zones, nor a page table from the quick list, while it
// lives.
struct no_free_pages {
    zone_list saved = memory_node0.zone_lists[gfp_kernel & gfp_zone_mask];
    pgtable_quicklists saved_tables = pgtable_cache;
    no_free_pages() {
        memory_node0.zone_lists[gfp_kernel & gfp_zone_mask] = {};
        pgtable_cache.tables = nullptr;
        pgtable_cache.count = 0;
    }
    ~no_free_pages() {
        memory_node0.zone_lists[gfp_kernel & gfp_zone_mask] = saved;
        pgtable_cache = saved_tables;
    }
};

}  // namespace

// A move whose page table could not be had used to fail after the neighbours at the target
// had already grown over it, or been merged.
KTEST(mprotect, mremap_failed_move_leaves_the_neighbours_alone) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    constexpr unsigned long to = 0x50000000;  // a page-directory entry of its own
    KT_EXPECT_EQ(m.mmap(base, pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    KT_EXPECT_EQ(m.mmap(to - pg, pg, rw, MAP_PRIVATE | MAP_FIXED), to - pg);
    KT_EXPECT_EQ(m.mmap(to + pg, pg, rw, MAP_PRIVATE | MAP_FIXED), to + pg);
    KT_EXPECT_EQ(user_write_value(u32(0x5a), word(base)), 0);
    KT_EXPECT_EQ(m.count(), 3);
    {
        no_free_pages starved;
        KT_EXPECT_EQ(mremap(base, pg, pg, 3, to), -ENOMEM);
    }
    KT_EXPECT_EQ(m.count(), 3);
    KT_EXPECT(m.area(1)->start == to - pg && m.area(1)->end == to);
    KT_EXPECT(m.area(2)->start == to + pg && m.area(2)->end == to + 2 * pg);
    KT_EXPECT_EQ(m.map->total_pages, 3);
    KT_EXPECT_EQ(read_word(base), 0x5a);
    KT_EXPECT(m.consistent());
    // With memory the same move joins all three.
    KT_EXPECT_EQ(mremap(base, pg, pg, 3, to), long(to));
    KT_EXPECT_EQ(m.count(), 1);
    KT_EXPECT(m.area(0)->start == to - pg && m.area(0)->end == to + 2 * pg);
    KT_EXPECT_EQ(read_word(to), 0x5a);
    KT_EXPECT(m.consistent());
}

namespace {

// Takes every free area record, and with it every page a new slab would need; gives back
// `left` of them at once and the rest when it goes.
struct area_records_taken {
    no_free_pages starved;
    void* taken[1024];
    int count = 0;
    bool all = false;
    explicit area_records_taken(int left) {
        while (count < 1024) {
            void* r = kmem_cache_alloc(vm_area_cache, gfp_kernel);
            if (!r) {
                all = true;
                break;
            }
            taken[count++] = r;
        }
        while (left-- > 0 && count > 0) kmem_cache_free(vm_area_cache, taken[--count]);
    }
    ~area_records_taken() {
        while (count > 0) kmem_cache_free(vm_area_cache, taken[--count]);
    }
};

}  // namespace

// A move of an area's middle whose old range could not be unmapped for want of a record
// reported success with the old range still mapped beside the new one.
KTEST(mprotect, mremap_without_a_record_for_the_split_changes_nothing) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    constexpr unsigned long to = base + 16 * pg;  // in the same page table as the source
    KT_EXPECT_EQ(m.mmap(base, 3 * pg, rw, MAP_PRIVATE | MAP_FIXED), base);
    for (unsigned i = 0; i < 3; ++i)
        KT_EXPECT_EQ(user_write_value(u32(0x200 + i), word(base + i * pg)), 0);
    {
        area_records_taken one_left(1);
        KT_EXPECT(one_left.all);
        KT_EXPECT_EQ(mremap(base + pg, pg, pg, 3, to), -ENOMEM);
    }
    KT_EXPECT_EQ(m.count(), 1);
    KT_EXPECT(m.area(0)->start == base && m.area(0)->end == base + 3 * pg);
    for (unsigned i = 0; i < 3; ++i) KT_EXPECT_EQ(read_word(base + i * pg), 0x200 + i);
    KT_EXPECT_EQ(read_word(to), 0xdeadbeef);
    KT_EXPECT(m.consistent());
    {
        area_records_taken two_left(2);
        KT_EXPECT(two_left.all);
        KT_EXPECT_EQ(mremap(base + pg, pg, pg, 3, to), long(to));
    }
    KT_EXPECT_EQ(m.count(), 3);
    KT_EXPECT_EQ(read_word(to), 0x201);
    KT_EXPECT_EQ(read_word(base + pg), 0xdeadbeef);
    KT_EXPECT(m.consistent());
}
