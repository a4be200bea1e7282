// The buddy allocator: watermarks, splitting and merging, the watermark walk over a zone
// list, the allocation flags and the task's own free list.
#include <tavek/boot_options.h>
#include <tavek/ktest.h>
#include <tavek/sched.h>
#include <tavek/kernel.h>
#include "mem_fixture.h"
#include "mem_log.h"


// With the ratio of 128 that these cases show, the base is size / 128 held between 20 and 255:
// 4096 gives 32, 1024 would give 8 and is raised to 20, 65536 would give 512 and is cut to 255.
KTEST(page_alloc, watermarks_follow_size_within_bounds) {
    static const struct {
        u32 size, min;
    } cases[] = {{4096, 32}, {1024, 20}, {65536, 255}, {128 * 20, 20}, {128 * 100, 100}};
    for (auto& c : cases) KT_EXPECT_EQ(zone_watermark_base(c.size, zone_dma), c.min);

    // The last argument decides whether the zone starts with its pages free; with false they stay
    // reserved. The marks are one, two and three times the base of 32, and the shift of 28 is 32
    // minus the 4 bits that index 16 wait queues.
    TEST_ZONE(t, 4096, false);
    KT_EXPECT_EQ(t.z()->watermark_min, 32);
    KT_EXPECT_EQ(t.z()->watermark_low, 64);
    KT_EXPECT_EQ(t.z()->watermark_high, 96);
    KT_EXPECT_EQ(t.z()->wait_table_size, 16);
    KT_EXPECT_EQ(t.z()->wait_table_shift, 28);
    KT_EXPECT(page_test(&t.pages[4095], pg_reserved));
    test_zone_drop(&t);
}

// Frees pages 2 and 3 one at a time to watch the pair bit. Two buddies share one bit, which is set
// while exactly one of them is free, so the second free finds it set and merges instead of
// queueing another order-0 block.
KTEST(page_alloc, two_free_buddies_merge) {
    TEST_ZONE(t, 1024, false);
    zone* z = t.z();
    page_clear(&t.pages[2], pg_reserved);
    free_area_release(z, &t.pages[2], 0);
    KT_EXPECT_EQ(free_blocks(z, 0), 1);
    KT_EXPECT(pair_bit(z, 0, 2));
    page_clear(&t.pages[3], pg_reserved);
    free_area_release(z, &t.pages[3], 0);
    KT_EXPECT_EQ(free_blocks(z, 0), 0);
    KT_EXPECT_EQ(free_blocks(z, 1), 1);
    KT_EXPECT(!pair_bit(z, 0, 2));
    KT_EXPECT(pair_bit(z, 1, 2));  // its order-1 buddy (pages 0-1) is still reserved
    // The counter is in pages, not blocks: one order-1 block counts as 2.
    KT_EXPECT_EQ(z->free_pages, 2);
    test_zone_drop(&t);
}

// Takes blocks from a full zone and puts them back, following the free lists of each order. The
// zone must end exactly as it began, with two order-9 blocks and no pair bit left set below them.
KTEST(page_alloc, split_takes_upper_halves_and_merges_back) {
    TEST_ZONE(t, 1024, true);
    zone* z = t.z();
    KT_EXPECT_EQ(z->free_pages, 1024);
    KT_EXPECT_EQ(free_blocks(z, 9), 2);

    // The block freed last (pages 512-1023) heads the list and is split first.
    page* p = free_area_take(z, 0);
    KT_EXPECT(p == &t.pages[1023]);
    KT_EXPECT_EQ(p->use_count, 1);
    KT_EXPECT_EQ(z->free_pages, 1023);
    // Each halving keeps the lower half free and goes on with the upper one. Getting page 1023 out
    // of 512-1023 leaves 512-767 at order 8, and so on down to 1020-1021 at order 1 and page 1022
    // at order 0.
    for (u32 order = 0; order < 9; ++order) KT_EXPECT_EQ(free_blocks(z, order), 1);
    KT_EXPECT_EQ(free_blocks(z, 9), 1);

    // The free order-3 block left by that split is pages 1008-1015, so it is taken whole and
    // nothing more is split.
    page* q = free_area_take(z, 3);
    KT_EXPECT(q == &t.pages[1008]);
    KT_EXPECT_EQ(z->free_pages, 1015);

    // Page 1023 merges upwards as far as 1016-1023 and stops there, because its order-3 buddy at
    // 1008 is still in use. Releasing that buddy lets the merge run on to 512-1023.
    free_area_release(z, p, 0);
    free_area_release(z, q, 3);
    KT_EXPECT_EQ(z->free_pages, 1024);
    KT_EXPECT_EQ(free_blocks(z, 9), 2);
    bool all_clear = true;
    for (u32 order = 0; order < 9; ++order) {
        all_clear &= free_blocks(z, order) == 0;
        // The step is two blocks of this order, as one bit serves both buddies: pages 0, 2, 4 at
        // order 0, and 0, 512 at order 8.
        for (u32 i = 0; i < 1024; i += 2u << order) all_clear &= !pair_bit(z, order, i);
    }
    KT_EXPECT(all_clear);

    page* big[2] = {free_area_take(z, 9), free_area_take(z, 9)};
    KT_EXPECT(big[0] && big[1]);
    KT_EXPECT(free_area_take(z, 0) == nullptr);
    test_zone_drop(&t);
}

namespace {
// Leaves exactly n pages free in the zone (taken from a fully free one, in order 0 pieces).
void leave_free(zone* z, u32 n) {
    while (z->free_pages > n) free_area_take(z, 0);
}
}  // namespace

// The first walk over the list asks each zone to stay above its low mark. A zone is flagged for
// balancing only when that walk finds no page, so need_balance tells which walk served the
// request.
KTEST(page_alloc, falls_back_to_the_next_zone_below_the_low_mark) {
    TEST_ZONE(a, 1024, true);
    TEST_ZONE(b, 1024, true);
    leave_free(a.z(), 40);  // low mark 40: not above 1 + 40
    zone_list list = {{a.z(), b.z(), nullptr, nullptr}};
    page* p = __alloc_pages(gfp_atomic, 0, &list);
    // Each test zone has its own page array, so the address of the page shows which zone it came
    // from.
    KT_EXPECT(p >= b.pages && p < b.pages + 1024);
    KT_EXPECT(!a.z()->need_balance);

    zone_list only_a = {{a.z(), nullptr, nullptr, nullptr}};
    // With no second zone the low-mark walk fails and the zone is flagged. The next walk uses the
    // lower limit for atomic requests, which 40 free pages easily pass.
    page* q = __alloc_pages(gfp_atomic, 0, &only_a);
    KT_EXPECT(q >= a.pages && q < a.pages + 1024);
    KT_EXPECT(a.z()->need_balance);
    test_zone_drop(&a);
    test_zone_drop(&b);
}

// The comparison is strict. With 7 pages free, 7 > 6 holds and one page goes out; with 6 left, 6 >
// 6 fails and the count must not move.
KTEST(page_alloc, atomic_requests_reach_a_quarter_of_the_min_mark) {
    TEST_ZONE(t, 1024, true);
    zone_list list = {{t.z(), nullptr, nullptr, nullptr}};
    leave_free(t.z(), 7);  // min 20: an atomic order-0 request needs more than 1 + 5
    KT_EXPECT(__alloc_pages(gfp_atomic, 0, &list) != nullptr);
    KT_EXPECT_EQ(t.z()->free_pages, 6);
    KT_EXPECT(t.z()->need_balance);
    KT_EXPECT(__alloc_pages(gfp_atomic, 0, &list) == nullptr);
    KT_EXPECT_EQ(t.z()->free_pages, 6);
    test_zone_drop(&t);
}

KTEST(page_alloc, large_order_fails_after_reclaim) {
    TEST_ZONE(t, 1024, true);
    zone_list list = {{t.z(), nullptr, nullptr, nullptr}};
    leave_free(t.z(), 30);
    // Pages 0-29 are left, because single pages are taken from the top down, so pages 0-15 still
    // form a free order-4 block. The request fails on the mark: it needs more than 16 + 20 pages
    // and only 30 are free.
    KT_EXPECT(__alloc_pages(gfp_kernel, 4, &list) == nullptr);
    KT_EXPECT_EQ(current->reclaimed_page_count, 0);
    // Neither flag may outlive the call. A leftover pf_memalloc would let this task allocate below
    // the marks, and a leftover pf_free_pages would divert a block it frees to its own list.
    KT_EXPECT(!(current->flags & (pf_memalloc | pf_free_pages)));
    test_zone_drop(&t);
}

// 1 << order was worked out for orders of 32 and more, and reclaim and kswapd were troubled,
// before the allocator failed.
KTEST(page_alloc, order_past_the_largest_block_is_refused_first) {
    TEST_ZONE(t, 1024, true);
    zone_list list = {{t.z(), nullptr, nullptr, nullptr}};
    u32 free_before = t.z()->free_pages;
    // The first value is just past the largest valid order. From 32 on, shifting a 32-bit 1 by the
    // order is undefined in C++, so the order has to be rejected before any page count is computed
    // from it.
    const u32 orders[] = {max_order, 31, 32, 33, 64, 0xffffffff};
    for (u32 order : orders) {
        // Cleared in each round, so that the check below speaks for this order alone.
        t.z()->need_balance = 0;
        KT_EXPECT(__alloc_pages(gfp_kernel, order, &list) == nullptr);
        KT_EXPECT(__alloc_pages(gfp_atomic, order, &list) == nullptr);
        KT_EXPECT(_alloc_pages(gfp_kernel, order) == nullptr);
        KT_EXPECT_EQ(__get_free_pages(gfp_kernel, order), 0ul);
        KT_EXPECT(!t.z()->need_balance);
        KT_EXPECT_EQ(t.z()->free_pages, free_before);
        KT_EXPECT_EQ(current->reclaimed_page_count, 0);
    }
    test_zone_drop(&t);
}

// Shows that pf_memalloc lifts the marks but not the need for a real block: the zone can be
// emptied to 0 pages, after which even this task gets null.
KTEST(page_alloc, memalloc_task_goes_below_every_mark) {
    TEST_ZONE(t, 1024, true);
    zone_list list = {{t.z(), nullptr, nullptr, nullptr}};
    leave_free(t.z(), 3);  // pages 0-2: a pair and a single page
    KT_EXPECT(__alloc_pages(gfp_atomic, 0, &list) == nullptr);
    unsigned long saved = current->flags;
    current->flags |= pf_memalloc;
    // The order-0 list is used first, so the single page 2 goes out and the pair 0-1 stays whole
    // for the order-1 request that follows.
    page* p = __alloc_pages(gfp_kernel, 0, &list);
    page* q = __alloc_pages(gfp_atomic, 1, &list);
    page* r = __alloc_pages(gfp_atomic, 0, &list);
    current->flags = saved;
    KT_EXPECT(p == &t.pages[2]);
    KT_EXPECT(q == &t.pages[0]);
    KT_EXPECT(r == nullptr);
    KT_EXPECT_EQ(t.z()->free_pages, 0);
    test_zone_drop(&t);
}

// Each list starts at the zone the flags ask for and falls back only to lower zones, leaving out
// those of size 0. Where both zone flags are given, gfp_dma wins. A DMA request on a node without
// DMA pages gets an empty list, as normal memory cannot stand in for it.
KTEST(page_alloc, zone_lists_follow_the_flags) {
    static memory_node n;
    static const struct {
        u32 sizes[3];
        u32 flags;
        int want[4];  // zone numbers, -1 ends
    } cases[] = {
        {{8, 8, 8}, 0, {zone_normal, zone_dma, -1}},
        {{8, 8, 8}, gfp_dma, {zone_dma, -1}},
        {{8, 8, 8}, gfp_highmem, {zone_highmem, zone_normal, zone_dma, -1}},
        {{8, 8, 8}, gfp_dma | gfp_highmem, {zone_dma, -1}},
        {{8, 8, 8}, gfp_kernel, {zone_normal, zone_dma, -1}},
        {{8, 0, 0}, gfp_highuser, {zone_dma, -1}},
        {{8, 0, 0}, gfp_kernel, {zone_dma, -1}},
        {{0, 8, 0}, gfp_dma, {-1}},
    };
    for (auto& c : cases) {
        for (u32 j = 0; j < zones_per_node; ++j) n.zones[j].size = c.sizes[j];
        // The node is reused by each row, so the lists must be rebuilt after the sizes change.
        zone_lists_build(&n);
        zone_list* l = &n.zone_lists[c.flags & gfp_zone_mask];
        for (int k = 0; k < 4; ++k) {
            zone* want = c.want[k] < 0 ? nullptr : &n.zones[c.want[k]];
            KT_EXPECT(l->zones[k] == want);
            // The null entry has been compared by now; slots after the end of the list are not
            // looked at.
            if (!want) break;
        }
    }
    KT_EXPECT(memory_node0.zone_lists[gfp_kernel & gfp_zone_mask].zones[0] == &memory_node0.zones[zone_dma]);
}

// Uses the kernel's own node instead of a test zone, so the counts hold only while nothing else
// allocates or frees pages in between.
KTEST(page_alloc, real_pages_come_and_go) {
    u32 before = count_free_pages();
    unsigned long a = __get_free_pages(gfp_kernel, 2);
    KT_EXPECT(a != 0);
    // A block is aligned to its own size: four pages give a 16 kB boundary.
    KT_EXPECT_EQ(a & (4 * PAGE_SIZE - 1), 0);
    KT_EXPECT_EQ(count_free_pages(), before - 4);
    KT_EXPECT_EQ(virt_to_page(a)->use_count, 1);
    free_pages(a, 2);
    KT_EXPECT_EQ(count_free_pages(), before);

    unsigned long z = get_zeroed_page(gfp_kernel);
    bool zero = z != 0;
    for (u32 i = 0; z && i < PAGE_SIZE / 4; ++i) zero &= ((u32*)z)[i] == 0;
    KT_EXPECT(zero);
    free_page(z);

    KT_EXPECT_EQ(__get_free_pages(gfp_kernel, 10), 0);
    KT_EXPECT(alloc_pages_node(&memory_node0, gfp_kernel, 10) == nullptr);
    free_pages(0, 0);  // ignored

    page* shared = alloc_page(gfp_kernel);
    KT_EXPECT(shared != nullptr);
    // A second reference, so the first __free_page only lowers the count and the page returns to
    // the allocator with the last one.
    shared->use_count++;
    __free_page(shared);
    KT_EXPECT_EQ(count_free_pages(), before - 1);  // one reference is left
    __free_page(shared);
    KT_EXPECT_EQ(count_free_pages(), before);
}

// While pf_free_pages is set, the first block the task frees is hung on its reclaimed_pages list
// instead of going back to the zone. The count is in blocks, so this two-page block counts as 1,
// and index remembers its order.
KTEST(page_alloc, reclaiming_task_keeps_its_first_freed_block) {
    page* p = alloc_pages(gfp_kernel, 1);
    page* q = alloc_page(gfp_kernel);
    KT_EXPECT(p && q);
    u32 before = count_free_pages();
    unsigned long saved = current->flags;
    current->flags |= pf_free_pages;
    __free_pages(p, 1);
    __free_page(q);  // only the first block is kept
    current->flags = saved;
    KT_EXPECT_EQ(current->reclaimed_page_count, 1);
    KT_EXPECT(current->reclaimed_pages.next == &p->list);
    KT_EXPECT_EQ(p->index, 1);
    KT_EXPECT_EQ(count_free_pages(), before + 1);

    // The test has to undo this by hand: unlink the block, reset the count, and return it with its
    // order. The free total then rises by the two pages held back. A count left at 1 would upset
    // the tests that expect 0.
    list_del(&p->list);
    current->reclaimed_page_count = 0;
    pages_free_core(p, 1);
    KT_EXPECT_EQ(count_free_pages(), before + 3);
}

// Numbers are assigned in order: ratios not named keep their value, a zero is passed over, and a
// fourth number is ignored.
KTEST(page_alloc, memfrac_sets_the_ratios_it_is_given) {
    static const struct {
        const char* option;
        u32 want[3];
        const char* report;
    } cases[] = {
        {"64", {64, 128, 128}, "setup_mem_frac: 64  128  128  \n"},
        {"32,16,8", {32, 16, 8}, "setup_mem_frac: 32  16  8  \n"},
        {"0,50,300,7", {128, 50, 300}, "setup_mem_frac: 128  50  300  \n"},  // 0 would divide by zero
    };
    u32 saved[3];
    memcpy(saved, zone_balance_ratio, sizeof saved);
    zone* dma = &memory_node0.zones[zone_dma];
    u32 saved_marks[3] = {dma->watermark_min, dma->watermark_low, dma->watermark_high};
    for (auto& c : cases) {
        char option[16], got[80];
        strcpy(option, c.option);
        u32 mark = log_mark();
        KT_EXPECT_EQ(setup_mem_frac(option), 1);
        for (int j = 0; j < 3; ++j) KT_EXPECT_EQ(zone_balance_ratio[j], c.want[j]);
        const char* text = log_since(mark, got, sizeof got);
        if (text[0] == '<') text += 3;  // the default level's tag
        KT_EXPECT_STREQ(text, c.report);
        // The boot zone follows at once: the option is read after the zones are set up.
        u32 m = zone_watermark_base(dma->size, zone_dma);
        KT_EXPECT_EQ(dma->watermark_min, m);
        KT_EXPECT_EQ(dma->watermark_high, 3 * m);
        // Each row expects to start from the default ratios. Without this the third row would find
        // 32 from the second one where it expects 128.
        memcpy(zone_balance_ratio, saved, sizeof saved);
    }
    // Setting the ratios also rewrote the marks of the live DMA zone, so these need restoring as
    // well as the ratios.
    dma->watermark_min = saved_marks[0];
    dma->watermark_low = saved_marks[1];
    dma->watermark_high = saved_marks[2];
    zone_balance_ratio[0] = 64;
    // Half the ratio doubles the base: 4096 / 64 = 64, against 32 at the default.
    KT_EXPECT_EQ(zone_watermark_base(4096, zone_dma), 64);
    memcpy(zone_balance_ratio, saved, sizeof saved);
}

// Rebuilds the expected text from the zone fields, at 4 kB a page, and compares it with what was
// logged. The free total must not change between the report and the count after it.
KTEST(page_alloc, free_area_report_adds_up) {
    static char got[1024], want[1024];
    u32 mark = log_mark();
    print_free_areas();
    u32 free = count_free_pages();
    log_text_since(mark, got, sizeof got);

    const zone* z = memory_node0.zones;
    int n = snprintf(want, sizeof want, "Free pages:      %6dkB (%6dkB HighMem)\n", int(free * 4), 0);
    for (int j = 0; j < 3; ++j)
        n += snprintf(want + n, sizeof want - n,
                      "Zone:%s freepages:%6lukB min:%6lukB low:%6lukB high:%6lukB\n", z[j].name,
                      (unsigned long)z[j].free_pages * 4, (unsigned long)z[j].watermark_min * 4,
                      (unsigned long)z[j].watermark_low * 4, (unsigned long)z[j].watermark_high * 4);
    // Only the first n characters are compared, since the report goes on with lines checked
    // separately below.
    KT_EXPECT(!strncmp(got, want, n));

    // The per-order line of the DMA zone ends with its free total; the empty zones show 0.
    const char* dma_total = strstr(got, "kB = ");
    char total[32];
    snprintf(total, sizeof total, "kB = %lukB)\n", (unsigned long)free * 4);
    KT_EXPECT(dma_total && !strncmp(dma_total, total, strlen(total)));
    const char* tail = dma_total ? strchr(dma_total, '\n') : nullptr;
    // The tail starts at the newline closing the DMA line, so this also proves that nothing
    // follows the two empty zones.
    KT_EXPECT_STREQ(tail, "\n= 0kB)\n= 0kB)\n");
    KT_EXPECT(strstr(got, "( Active: ") != nullptr);
}
