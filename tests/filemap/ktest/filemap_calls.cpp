// The calls over mapped ranges: msync's flags and ranges, madvise's advice values and the
// areas they split, mincore's vector over partly cached files and holes.
#include "filemap_fixture.h"
#include <tavek/syscalls.h>

namespace {

// A file of `pages` pages with only the pages of the mask written (and so cached).
bool file_with_pages(cache_file& c, unsigned pages, u32 cached) {
    for (unsigned index = 0; index < 32; ++index)
        if ((cached >> index) & 1 && c.write_at(loff_t(index) * fm_pg, "x", 1) != 1) return false;
    // The size without caching the last page: a byte past it, then that page dropped.
    if (c.write_at(loff_t(pages) * fm_pg, "e", 1) != 1) return false;
    down(&c.node()->i_content_sem);
    int error = vmtruncate(c.node(), loff_t(pages) * fm_pg);
    up(&c.node()->i_content_sem);
    return !error;
}

}  // namespace

KTEST(filemap, msync_refuses_bad_flags_and_ranges_and_reports_holes) {
    file_map_fixture fx("fm-msync");
    FILE_MAP_READY(fx);
    KT_EXPECT(file_with_pages(fx.file, 4, 1u << 0));
    KT_EXPECT_EQ(fx.map(fm_base, 2 * fm_pg, MAP_SHARED), long(fm_base));
    KT_EXPECT_EQ(fx.map(fm_base + 3 * fm_pg, fm_pg, MAP_PRIVATE, 3), long(fm_base + 3 * fm_pg));
    struct {
        const char* what;
        unsigned long start;
        size_t length;
        int flags;
        long result;
    } const cases[] = {
        {"MS_ASYNC and MS_SYNC together", fm_base, fm_pg, 1 | 4, -EINVAL},
        {"an unknown flag", fm_base, fm_pg, 8, -EINVAL},
        {"a start inside a page", fm_base + 1, fm_pg, 1, -EINVAL},
        {"a length that wraps", fm_base, ~0ul - 10, 1, -EINVAL},
        {"an empty range", fm_base + 20 * fm_pg, 0, 4, 0},
        {"nothing mapped", fm_base + 20 * fm_pg, fm_pg, 4, -ENOMEM},
        {"a hole between two maps", fm_base, 4 * fm_pg, 4, -ENOMEM},
        {"the shared map, synchronously", fm_base, 2 * fm_pg, 4 | 2, 0},
        {"the private map does nothing", fm_base + 3 * fm_pg, fm_pg, 4, 0},
    };
    for (const auto& c : cases) {
        long got = sys_msync(c.start, c.length, c.flags);
        if (got != c.result) printk("msync, %s: %ld\n", c.what, got);
        KT_EXPECT_EQ(got, c.result);
    }
    // Invalidating a locked area is refused.
    fx.area_at(fm_base)->flags |= AREA_LOCKED;
    KT_EXPECT_EQ(sys_msync(fm_base, fm_pg, 2), -EBUSY);
    fx.area_at(fm_base)->flags &= ~AREA_LOCKED;
}

KTEST(filemap, madvise_hints_split_areas_and_steer_read_ahead) {
    file_map_fixture fx("fm-madvise");
    FILE_MAP_READY(fx);
    KT_EXPECT(file_with_pages(fx.file, 64, 0));
    KT_EXPECT_EQ(fx.map(fm_base, 64 * fm_pg, MAP_SHARED, 0, PROT_READ), long(fm_base));
    KT_EXPECT_EQ(sys_madvise(fm_base, fm_pg, 9), -EINVAL);
    KT_EXPECT_EQ(sys_madvise(fm_base, fm_pg, -1), -EINVAL);
    KT_EXPECT_EQ(sys_madvise(fm_base + 3, fm_pg, 1), -EINVAL);

    // Random on the middle: three areas, only the middle one with the hint.
    KT_EXPECT_EQ(sys_madvise(fm_base + 8 * fm_pg, 4 * fm_pg, 1), 0);
    KT_EXPECT_EQ(fx.maps.count(), 3);
    KT_EXPECT(fx.maps.consistent());
    vm_area_struct* middle = fx.area_at(fm_base + 8 * fm_pg);
    KT_EXPECT(middle->start == fm_base + 8 * fm_pg && middle->end == fm_base + 12 * fm_pg);
    KT_EXPECT_EQ(middle->page_offset, 8ul);
    KT_EXPECT(middle->flags & AREA_RAND_READ);
    KT_EXPECT(!(fx.area_at(fm_base)->flags & (AREA_RAND_READ | AREA_SEQ_READ)));
    KT_EXPECT(!(fx.area_at(fm_base + 12 * fm_pg)->flags & (AREA_RAND_READ | AREA_SEQ_READ)));
    // Normal takes the hint away again; the areas stay as they are.
    KT_EXPECT_EQ(sys_madvise(fm_base + 8 * fm_pg, 4 * fm_pg, 0), 0);
    KT_EXPECT(!(middle->flags & AREA_RAND_READ));

    // Sequential over the tail: a fault half a window before the mark reads the next window.
    vm_area_struct* tail = fx.area_at(fm_base + 12 * fm_pg);
    KT_EXPECT_EQ(sys_madvise(fm_base + 12 * fm_pg, 52 * fm_pg, 2), 0);
    KT_EXPECT(tail->flags & AREA_SEQ_READ);
    u8 v;
    KT_EXPECT_EQ(user_read_value(v, static_cast<const u8*>(fm_user(fm_base + 12 * fm_pg))), 0);
    const unsigned long window = unsigned(inode_max_readahead(fx.file.node()));
    KT_EXPECT_EQ(tail->ra_end, 12 + window);
    KT_EXPECT(!fx.file.cached(12 + window + 2));
    unsigned long trigger = 12 + window - window / 2;
    KT_EXPECT_EQ(user_read_value(v, static_cast<const u8*>(fm_user(fm_base + trigger * fm_pg))), 0);
    KT_EXPECT(fx.file.cached(12 + window + 2));
    KT_EXPECT_EQ(tail->ra_end, 12 + 2 * window);

    // Pre-reading brings pages in; discarding drops the map's entries, not the cache.
    KT_EXPECT(!fx.file.cached(2));
    KT_EXPECT_EQ(sys_madvise(fm_base, 4 * fm_pg, 3), 0);
    KT_EXPECT(fx.file.cached(2));
    KT_EXPECT_EQ(user_read_value(v, static_cast<const u8*>(fm_user(fm_base + fm_pg))), 0);
    KT_EXPECT(pte_lookup(fx.maps.map, fm_base + fm_pg) != nullptr);
    KT_EXPECT_EQ(sys_madvise(fm_base, 4 * fm_pg, 4), 0);
    u32* pte = pte_lookup(fx.maps.map, fm_base + fm_pg);
    KT_EXPECT(!pte || pte_none(*pte));
    KT_EXPECT(fx.file.cached(1));
    middle->flags |= AREA_LOCKED;
    KT_EXPECT_EQ(sys_madvise(fm_base + 8 * fm_pg, fm_pg, 4), -EINVAL);
    middle->flags &= ~AREA_LOCKED;

    // Anonymous memory has nothing to pre-read; a hole is reported after the mapped part.
    KT_EXPECT_EQ(fx.anon(fm_base + 80 * fm_pg, 2 * fm_pg), long(fm_base + 80 * fm_pg));
    KT_EXPECT_EQ(sys_madvise(fm_base + 80 * fm_pg, fm_pg, 3), -EBADF);
    KT_EXPECT_EQ(sys_madvise(fm_base + 60 * fm_pg, 22 * fm_pg, 2), -ENOMEM);
    KT_EXPECT(fx.area_at(fm_base + 80 * fm_pg)->flags & AREA_SEQ_READ);
}

KTEST(filemap, mincore_vector_over_cached_pages_and_holes) {
    file_map_fixture fx("fm-mincore");
    FILE_MAP_READY(fx);
    KT_EXPECT(file_with_pages(fx.file, 6, 1u << 0 | 1u << 2 | 1u << 5));
    // File pages 0-2 and 4-5 in two maps with a hole of two pages between them.
    KT_EXPECT_EQ(fx.map(fm_base, 3 * fm_pg, MAP_PRIVATE), long(fm_base));
    KT_EXPECT_EQ(fx.map(fm_base + 5 * fm_pg, 2 * fm_pg, MAP_SHARED, 4), long(fm_base + 5 * fm_pg));

    u8 vec[8];
    memset(vec, 0x55, sizeof vec);
    KT_EXPECT_EQ(sys_mincore(fm_base, 3 * fm_pg, vec), 0);
    KT_EXPECT(vec[0] == 1 && vec[1] == 0 && vec[2] == 1 && vec[3] == 0x55);
    // Over the hole: the mapped pages' bytes follow each other, and the answer is -ENOMEM.
    memset(vec, 0x55, sizeof vec);
    KT_EXPECT_EQ(sys_mincore(fm_base, 7 * fm_pg - 1, vec), -ENOMEM);
    const u8 want[] = {1, 0, 1, 0, 1, 0x55};
    KT_EXPECT(memcmp(vec, want, sizeof want) == 0);
    KT_EXPECT_EQ(sys_mincore(fm_base + 3 * fm_pg, fm_pg, vec), -ENOMEM);
    KT_EXPECT_EQ(sys_mincore(fm_base + 1, fm_pg, vec), -EINVAL);
    KT_EXPECT_EQ(sys_mincore(fm_base, 0, vec), 0);
    // Anonymous areas are not file pages; a vector nobody can write is a fault.
    KT_EXPECT_EQ(fx.anon(fm_base + 20 * fm_pg, fm_pg), long(fm_base + 20 * fm_pg));
    KT_EXPECT_EQ(sys_mincore(fm_base + 20 * fm_pg, fm_pg, vec), -ENOMEM);
    KT_EXPECT_EQ(sys_mincore(fm_base, fm_pg, static_cast<u8*>(fm_user(fm_base + 40 * fm_pg))),
                 -EFAULT);
}
