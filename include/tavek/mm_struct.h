// The record of one address space. Its areas and page tables are the memory manager's; the
// scheduler reads the page directory and the MMU context and counts references.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/rbtree.h>
#include <tavek/rwsem.h>

struct vm_area_struct;

struct mm_struct {
    vm_area_struct* areas;
    rb_root area_tree;
    vm_area_struct* area_cache;
    unsigned long* page_dir;
    int users;  // atomic
    int refs;   // atomic; all users count as one
    int area_count;
    rw_semaphore map_sem;
    u32 table_lock;  // no-op lock on one processor
    list_link map_list_link;
    unsigned long code_start, code_end, data_start, data_end;
    unsigned long heap_start, heap_end;
    unsigned long stack_start;
    unsigned long args_start, args_end, env_start, env_end;
    unsigned long resident_pages;
    unsigned long total_pages;
    unsigned long locked_pages;
    unsigned long default_flags;
    unsigned long cpu_mask;
    unsigned long swap_cursor;
    unsigned dumpable : 1;
    unsigned long mmu_context;
};
static_assert(sizeof(mm_struct) == 132);

extern "C" {
extern mm_struct init_mm;
void mm_free(mm_struct* mm);
}
