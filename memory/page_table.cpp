// Page-table pages: getting the table behind a directory entry (from the quick list, the page
// allocator, or the boot-time page source before it runs), giving tables back, and trimming
// the quick lists of free directory and table pages.
#include <asm/mem_pieces.h>
#include <asm/pgtable.h>
#include <asm/system.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/string.h>
#include "page_table_internal.h"

constinit pgtable_quicklists pgtable_cache = {};
constinit int pgtable_cache_marks[2] = {25, 50};

// Read faults on anonymous memory all share this page; it is part of the image, so it is
// reserved and never counted or freed.
[[gnu::aligned(PAGE_SIZE), gnu::section(".data.zero_page")]] constinit u8 zero_page[PAGE_SIZE] = {};

namespace {

u32* table_page_new() {
    {
        irq_save_guard masked;
        if (u32* p = pgtable_cache.tables) {
            pgtable_cache.tables = reinterpret_cast<u32*>(p[0]);
            p[0] = 0;
            --pgtable_cache.count;
            return p;
        }
    }
    // Kernel tables are needed before the page allocator exists, for RAM beyond the BATs.
    void* p = mem_init_done ? (void*)get_zeroed_page(gfp_kernel) : boot_page_alloc();
    if (p && !mem_init_done) memset(p, 0, PAGE_SIZE);
    return static_cast<u32*>(p);
}

}  // namespace

extern "C" {

u32* alloc_pte_table(mm_struct* map, unsigned long* dir_entry, unsigned long address) {
    (void)map;
    if (dir_none(*dir_entry)) {
        u32* table = table_page_new();
        if (!table) return nullptr;
        // The allocation may have slept; another path may have filled the entry meanwhile.
        if (!dir_none(*dir_entry)) {
            free_page((unsigned long)table);
        } else {
            *dir_entry = (unsigned long)table;
        }
    }
    if (dir_bad(*dir_entry)) {
        report_bad_dir(*dir_entry);
        *dir_entry = 0;
        return nullptr;
    }
    return dir_table(*dir_entry) + table_index(address);
}

u32* pte_lookup(mm_struct* map, unsigned long address) {
    if (!map || !map->page_dir) return nullptr;
    unsigned long d = map->page_dir[dir_index(address)];
    if (dir_none(d) || dir_bad(d)) return nullptr;
    return dir_table(d) + table_index(address);
}

void release_page_tables(mm_struct* map, unsigned first, unsigned count) {
    unsigned long* dir = map->page_dir + first;
    for (unsigned i = 0; i < count && first + i < PTRS_PER_DIR; ++i) {
        unsigned long d = dir[i];
        if (dir_none(d)) continue;
        dir[i] = 0;
        if (dir_bad(d)) {
            report_bad_dir(d);
            continue;
        }
        free_page(d);
    }
    trim_pgtable_cache();
}

void trim_pgtable_cache() {
    trim_pgtable_quicklists(pgtable_cache_marks[0], pgtable_cache_marks[1]);
}

page* vmalloc_to_page(unsigned long address) {
    u32* pte = pte_lookup(&init_mm, address);
    if (!pte || !pte_is_present(pte_read(pte))) return nullptr;
    return pte_page(pte_read(pte));
}

}  // extern "C"
