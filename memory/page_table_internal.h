// Shared between the page-table files: the report of a damaged directory entry, naming the
// source file and line that met it, and the walk over a range's existing entries.
#pragma once
#include <asm/pgtable.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>

#define report_bad_dir(entry)                                                                \
    printk("%s:%d: bad pmd %08lx.\n", __kernel_file_stem(__FILE__), __LINE__,                \
           (unsigned long)(entry))

// op (address, entry) for each entry of [start, end) whose page table exists, until op
// answers true; a damaged directory entry is reported, cleared and its 4 MB skipped. True
// when op stopped the walk.
template <class Op> bool for_each_table_entry_until(mm_struct* map, unsigned long start,
                                                     unsigned long end, Op op) {
    for (unsigned long address = start; address < end;) {
        unsigned long next = (address & ~(DIR_SIZE - 1)) + DIR_SIZE;
        unsigned long stop = next == 0 || next > end ? end : next;
        unsigned long* dir = &map->page_dir[dir_index(address)];
        if (dir_none(*dir) || dir_bad(*dir)) {
            if (!dir_none(*dir)) {
                report_bad_dir(*dir);
                *dir = 0;
            }
            address = stop;
            continue;
        }
        u32* pte = dir_table(*dir) + table_index(address);
        for (; address < stop; address += PAGE_SIZE, ++pte)
            if (op(address, pte)) return true;
    }
    return false;
}

// op (address, entry) for each entry of [start, end) whose page table exists.
template <class Op> void for_each_table_entry(mm_struct* map, unsigned long start,
                                               unsigned long end, Op op) {
    for_each_table_entry_until(map, start, end, [&](unsigned long address, u32* pte) {
        op(address, pte);
        return false;
    });
}
