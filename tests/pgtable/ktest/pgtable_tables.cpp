// Page-table pages of a map: allocation behind an empty directory entry, reuse of the quick
// list, damaged directory entries, giving tables back and trimming the quick lists.
#include <asm/pgtable.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>

namespace {

// A map with a directory of its own and nothing else; the tables go with it.
struct test_map {
    mm_struct map = {};
    bool ok() const { return map.page_dir != nullptr; }
    test_map() { map.page_dir = reinterpret_cast<unsigned long*>(get_zeroed_page(gfp_kernel)); }
    ~test_map() {
        if (!ok()) return;
        release_page_tables(&map, 0, PTRS_PER_DIR);
        free_page((unsigned long)map.page_dir);
    }
};

struct saved_quicklists {
    pgtable_quicklists lists = pgtable_cache;
    int marks[2] = {pgtable_cache_marks[0], pgtable_cache_marks[1]};
    ~saved_quicklists() {
        pgtable_cache = lists;
        pgtable_cache_marks[0] = marks[0];
        pgtable_cache_marks[1] = marks[1];
    }
};

bool table_is_clear(const u32* t) {
    for (unsigned i = 0; i < PTRS_PER_TABLE; ++i)
        if (t[i]) return false;
    return true;
}

}  // namespace

KTEST(pgtable, table_allocated_once_per_block) {
    u32 free_before = count_free_pages();
    {
        test_map t;
        KT_EXPECT(t.ok());
        if (!t.ok()) return;
        unsigned long* dir = &t.map.page_dir[dir_index(0x10403000)];
        u32* pte = alloc_pte_table(&t.map, dir, 0x10403000);
        KT_EXPECT(pte != nullptr);
        if (!pte) return;
        KT_EXPECT(!dir_none(*dir) && !dir_bad(*dir));
        KT_EXPECT_EQ(pte - dir_table(*dir), 3);
        KT_EXPECT(table_is_clear(dir_table(*dir)));
        KT_EXPECT_EQ(count_free_pages(), free_before - 2);
        // the same 4 MB block: the same table, nothing new allocated
        unsigned long first = *dir;
        KT_EXPECT(alloc_pte_table(&t.map, dir, 0x107ff000) == dir_table(first) + 0x3ff);
        KT_EXPECT_EQ(*dir, first);
        KT_EXPECT_EQ(count_free_pages(), free_before - 2);
        KT_EXPECT(pte_lookup(&t.map, 0x10403000) == pte);
        KT_EXPECT(pte_lookup(&t.map, 0x10803000) == nullptr);
    }
    KT_EXPECT_EQ(count_free_pages(), free_before);
}

KTEST(pgtable, table_taken_from_quick_list) {
    saved_quicklists saved;
    test_map t;
    KT_EXPECT(t.ok());
    if (!t.ok()) return;
    // a list page carries its link in the first word, and nothing else
    u32* cached = reinterpret_cast<u32*>(get_zeroed_page(gfp_kernel));
    KT_EXPECT(cached != nullptr);
    if (!cached) return;
    cached[0] = (u32)(unsigned long)saved.lists.tables;
    pgtable_cache.tables = cached;
    ++pgtable_cache.count;
    u32 free_before = count_free_pages();
    unsigned long* dir = &t.map.page_dir[5];
    KT_EXPECT(alloc_pte_table(&t.map, dir, 5 * DIR_SIZE) == cached);
    KT_EXPECT_EQ(cached[0], 0u);
    KT_EXPECT(pgtable_cache.tables == saved.lists.tables);
    KT_EXPECT_EQ(pgtable_cache.count, saved.lists.count);
    KT_EXPECT_EQ(count_free_pages(), free_before);
}

KTEST(pgtable, release_skips_empty_and_clears_bad_entries) {
    test_map t;
    KT_EXPECT(t.ok());
    if (!t.ok()) return;
    KT_EXPECT(alloc_pte_table(&t.map, &t.map.page_dir[1], DIR_SIZE) != nullptr);
    KT_EXPECT(alloc_pte_table(&t.map, &t.map.page_dir[3], 3 * DIR_SIZE) != nullptr);
    t.map.page_dir[2] = 0xc0001234;  // damaged: reported and cleared, nothing freed
    u32 free_before = count_free_pages();
    release_page_tables(&t.map, 0, 4);
    for (unsigned i = 0; i < 4; ++i) KT_EXPECT_EQ(t.map.page_dir[i], 0);
    KT_EXPECT_EQ(count_free_pages(), free_before + 2);
    // a damaged entry is not handed out as a table either
    t.map.page_dir[7] = 0xc0001001;
    KT_EXPECT(alloc_pte_table(&t.map, &t.map.page_dir[7], 7 * DIR_SIZE) == nullptr);
    KT_EXPECT_EQ(t.map.page_dir[7], 0);
}

KTEST(pgtable, trim_keeps_quick_lists_between_marks) {
    saved_quicklists saved;
    pgtable_cache = {};
    u32 free_before = count_free_pages();
    u32* pages[5];
    for (auto& p : pages) {
        p = reinterpret_cast<u32*>(__get_free_page(gfp_kernel));
        KT_EXPECT(p != nullptr);
        if (!p) return;
    }
    // three directories and two tables
    for (int i = 0; i < 5; ++i) {
        u32** list = i < 3 ? &pgtable_cache.dirs : &pgtable_cache.tables;
        pages[i][0] = (u32)(unsigned long)*list;
        *list = pages[i];
        ++pgtable_cache.count;
    }
    pgtable_cache_marks[0] = 1;
    pgtable_cache_marks[1] = 5;
    trim_pgtable_cache();  // not above the high mark: nothing happens
    KT_EXPECT_EQ(pgtable_cache.count, 5u);
    pgtable_cache_marks[1] = 4;
    trim_pgtable_cache();  // one of each list per round until at most the low mark
    KT_EXPECT_EQ(pgtable_cache.count, 1u);
    KT_EXPECT(pgtable_cache.dirs == pages[0]);
    KT_EXPECT(pgtable_cache.tables == nullptr);
    KT_EXPECT_EQ(count_free_pages(), free_before - 1);
    free_page((unsigned long)pages[0]);
}
