// Benchmark loads, not checks of behaviour: bench/reclaim boots both suites and divides the
// difference of the emulator's instruction counts by the difference of the pages reclaimed.
// Both fill the page cache with the same clean pages; one reclaims 256 of them, the other all.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/pagemap.h>
#include <tavek/swap.h>

namespace {

constexpr u32 filled = 4096;

void fill_and_reclaim(ktest_context* kt, u32 wanted) {
    static address_space mapping = {};
    list_init(&mapping.clean_pages);
    list_init(&mapping.dirty_pages);
    list_init(&mapping.io_pages);
    mapping.gfp_mask = gfp_highuser;
    for (u32 i = 0; i < filled; ++i) {
        page* p = alloc_page(gfp_highuser);
        KT_EXPECT(p != nullptr);
        if (!p) return;
        page_cache_add(p, &mapping, i);
        page_set(p, pg_uptodate);
        unlock_page(p);
        __free_page(p);  // the cache's reference is the only one left
    }
    zone* z = memory_node0.zone_lists[gfp_highuser & gfp_zone_mask].zones[0];
    u32 reclaimed = 0;
    while (reclaimed < wanted) {
        u32 before = mapping.nr_pages;
        inactive_list_shrink(int(min<u32>(32, wanted - reclaimed)), z, gfp_highuser, 1);
        if (mapping.nr_pages == before) break;
        reclaimed += before - mapping.nr_pages;
    }
    KT_EXPECT_EQ(reclaimed, wanted);
    printk("bench: pages %u\n", reclaimed);
}

}  // namespace

KTEST(bench_reclaim_base, clean_cache_pages) { fill_and_reclaim(kt, 256); }
KTEST(bench_reclaim, clean_cache_pages) { fill_and_reclaim(kt, filled); }
