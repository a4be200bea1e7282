// New anonymous areas reached through the real fault road: the kernel's user copies touch a
// private map that the current task carries, the page-fault entry finds the area, and the
// memory manager fills it in. Refused accesses come back as -EFAULT, never as an oops.
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include "mmap_fixture.h"

namespace {

constexpr unsigned long pg = PAGE_SIZE;
constexpr unsigned long base = 0x40000000;

void* user(unsigned long address) { return reinterpret_cast<void*>(address); }

// The task's segment registers must name the context the fixture borrowed.
bool context_matches(const map_fixture& m) {
    unsigned long segment;
    asm volatile("mfsrin %0, %1" : "=r"(segment) : "r"(base));
    return (segment & 0xffffff) == segment_id(m.map->mmu_context, base);
}

}  // namespace

KTEST(mmap, fault_fills_a_new_anonymous_area) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT(context_matches(m));
    if (kt->failures) return;
    KT_EXPECT_EQ(m.mmap(base, 4 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), base);
    KT_EXPECT_EQ(m.mmap(base + 8 * pg, pg, PROT_READ, MAP_PRIVATE | MAP_FIXED), base + 8 * pg);
    KT_EXPECT(pte_lookup(m.map, base) == nullptr);  // nothing until the first touch

    const char text[] = "written through a fault";
    KT_EXPECT_EQ(user_write_block(user(base + pg + 12), text, sizeof(text)), 0);
    u32* pte = pte_lookup(m.map, base + pg);
    KT_EXPECT(pte && pte_is_present(*pte) && (*pte & pte_rw));
    if (!pte || !pte_is_present(*pte)) return;
    KT_EXPECT_EQ(m.map->resident_pages, 1);
    const char* kernel_alias = static_cast<const char*>(page_address(pte_page(*pte)));
    KT_EXPECT(memcmp(kernel_alias + 12, text, sizeof(text)) == 0);

    char back[sizeof(text)] = {};
    KT_EXPECT_EQ(user_read_block(back, user(base + pg + 12), sizeof(back)), 0);
    KT_EXPECT(memcmp(back, text, sizeof(text)) == 0);
    // A read of an untouched page sees zeroes from the shared zero page.
    u32 word = 1;
    KT_EXPECT_EQ(user_read_value(word, static_cast<const u32*>(user(base + 3 * pg))), 0);
    KT_EXPECT_EQ(word, 0);
    KT_EXPECT_EQ(m.map->resident_pages, 1);

    // Writing a read-only area, or where no area is, fails cleanly.
    KT_EXPECT_EQ(user_write_value(u32(7), static_cast<u32*>(user(base + 8 * pg))), -EFAULT);
    KT_EXPECT_EQ(user_write_value(u32(7), static_cast<u32*>(user(base + 6 * pg))), -EFAULT);
    KT_EXPECT(pte_lookup(m.map, base + 8 * pg) == nullptr || !pte_is_present(*pte_lookup(m.map, base + 8 * pg)));

    // After munmap the page is gone and its address faults for good.
    u32 free_before = count_free_pages();
    KT_EXPECT_EQ(m.munmap(base + pg, pg), 0);
    KT_EXPECT_EQ(m.map->resident_pages, 0);
    KT_EXPECT(count_free_pages() > free_before);
    KT_EXPECT_EQ(user_read_value(word, static_cast<const u32*>(user(base + pg))), -EFAULT);
    KT_EXPECT(m.consistent());
}

KTEST(mmap, tear_down_returns_pages_and_tables) {
    map_fixture m;
    MAP_FIXTURE_READY(m);
    KT_EXPECT(context_matches(m));
    if (kt->failures) return;
    // Two 4 MB blocks, so that two page tables are made.
    KT_EXPECT_EQ(m.mmap(base + 0x3fe000, 4 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED),
                 base + 0x3fe000);
    for (unsigned long i = 0; i < 4; ++i)
        KT_EXPECT_EQ(user_write_value(u32(i + 1), static_cast<u32*>(user(base + 0x3fe000 + i * pg))), 0);
    KT_EXPECT_EQ(m.map->resident_pages, 4);
    KT_EXPECT(m.map->page_dir[dir_index(base)] && m.map->page_dir[dir_index(base) + 1]);

    // munmap of the upper block's pages frees its table; the lower one stays in use.
    KT_EXPECT_EQ(m.munmap(base + 0x400000, 2 * pg), 0);
    KT_EXPECT(m.map->page_dir[dir_index(base)] != 0);
    KT_EXPECT_EQ(m.map->page_dir[dir_index(base) + 1], 0);

    release_all_areas(m.map);
    KT_EXPECT_EQ(m.map->area_count, 0);
    KT_EXPECT(m.map->areas == nullptr && m.map->area_tree.node == nullptr);
    KT_EXPECT_EQ(m.map->resident_pages, 0);
    KT_EXPECT_EQ(m.map->total_pages, 0);
    bool tables_left = false;
    for (unsigned i = 0; i < USER_DIR_ENTRIES; ++i) tables_left |= m.map->page_dir[i] != 0;
    KT_EXPECT(!tables_left);
    u32 word = 0;
    KT_EXPECT_EQ(user_read_value(word, static_cast<const u32*>(user(base + 0x3fe000))), -EFAULT);
}
