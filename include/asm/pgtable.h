// Two-level page tables: a 1024-entry directory of 4 MB blocks, each naming a 1024-entry
// table of page-table entries. The entry bits are those of the hashed table's reference
// (asm/mmu.h); the hashed bit belongs to the hash code, so every store here keeps it.
#pragma once
#include <asm/mmu.h>
#include <asm/page.h>
#include <tavek/mm.h>
#include <tavek/types.h>

constexpr unsigned DIR_SHIFT = 22;
constexpr unsigned PTRS_PER_DIR = 1024;
constexpr unsigned PTRS_PER_TABLE = 1024;
constexpr unsigned long DIR_SIZE = 1ul << DIR_SHIFT;
constexpr unsigned USER_DIR_ENTRIES = 0x80000000u >> DIR_SHIFT;

constexpr unsigned dir_index(unsigned long address) { return address >> DIR_SHIFT; }
constexpr unsigned table_index(unsigned long address) {
    return (address >> PAGE_SHIFT) & (PTRS_PER_TABLE - 1);
}

// A directory entry is 0 or the kernel address of a table; low bits set mean it is damaged.
constexpr bool dir_none(unsigned long d) { return d == 0; }
constexpr bool dir_bad(unsigned long d) { return (d & ~PAGE_MASK) != 0; }
inline u32* dir_table(unsigned long d) { return reinterpret_cast<u32*>(d & PAGE_MASK); }

constexpr bool pte_none(u32 pte) { return (pte & ~pte_hashed) == 0; }
constexpr bool pte_is_present(u32 pte) { return pte & pte_present; }
constexpr bool pte_same(u32 a, u32 b) { return ((a ^ b) & ~pte_hashed) == 0; }
constexpr unsigned long pte_phys(u32 pte) { return pte & PAGE_MASK; }

// A swapped-out page: the swap entry shifted past the present and hashed bits.
constexpr u32 swap_entry_to_pte(u32 entry) { return entry << 2; }
constexpr u32 pte_to_swap_entry(u32 pte) { return pte >> 2; }

inline u32 pte_read(const u32* pte) { return __atomic_load_n(pte, __ATOMIC_RELAXED); }

// Stores value with the entry's current hashed bit; returns the old entry.
inline u32 pte_store(u32* pte, u32 value) {
    u32 old = pte_read(pte);
    while (!__atomic_compare_exchange_n(pte, &old, (value & ~pte_hashed) | (old & pte_hashed),
                                        false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return old;
}
inline u32 pte_clear(u32* pte) { return pte_store(pte, 0); }

// Clears bits atomically (the hashed bit stays); returns the old entry.
inline u32 pte_clear_bits(u32* pte, u32 bits) {
    return __atomic_fetch_and(pte, ~(bits & ~pte_hashed), __ATOMIC_SEQ_CST);
}

// The page record of a present entry, or null for memory without one (device memory).
inline page* pte_page(u32 pte) {
    unsigned long index = (pte_phys(pte) - __pa((void*)PAGE_OFFSET)) >> PAGE_SHIFT;
    return index < max_mapnr ? mem_map + index : nullptr;
}
inline u32 mk_pte(const page* p, u32 prot) {
    return u32(__pa(page_address(p))) | (prot & ~PAGE_MASK);
}

// Free directory and table pages kept for reuse; a free page's first word links on.
struct pgtable_quicklists {
    u32* dirs;
    u32* tables;
    u32 count;
};

struct mm_struct;
struct vm_area_struct;
struct inode;
struct kiobuf;
struct task_struct;

extern "C" {
extern unsigned long swapper_pg_dir[PTRS_PER_DIR];
extern pgtable_quicklists pgtable_cache;
// sysctl vm "pagetable_cache": the low and high marks of the quick lists.
extern int pgtable_cache_marks[2];
// The one all-zero page mapped read-only wherever anonymous memory was only read.
extern u8 zero_page[PAGE_SIZE];

u32* alloc_pte_table(mm_struct* map, unsigned long* dir_entry, unsigned long address);
void release_page_tables(mm_struct* map, unsigned first, unsigned count);
void trim_pgtable_cache();
int trim_pgtable_quicklists(int low, int high);
// The entry of address in map, or null where there is no table.
u32* pte_lookup(mm_struct* map, unsigned long address);

int handle_mm_fault(mm_struct* map, vm_area_struct* area, unsigned long address, int write);
void swap_in_cluster(u32 entry);
int copy_area_page_tables(mm_struct* child, mm_struct* parent, vm_area_struct* area);
void clear_user_page_range(mm_struct* map, unsigned long address, unsigned long size);
// A file's new size: mappings and cached pages past it are cut; 0 or -EFBIG.
int vmtruncate(struct inode* i, long long size);
int map_zero_page_range(unsigned long address, unsigned long size, u32 prot);
int remap_page_range(unsigned long from, unsigned long phys, unsigned long size, u32 prot);
page* vmalloc_to_page(unsigned long address);
int get_user_pages(task_struct* task, mm_struct* map, unsigned long start, int count, int write,
                   int force, page** pages, vm_area_struct** areas);
int fault_in_range(unsigned long start, unsigned long end);
}

inline page* zero_page_record() { return virt_to_page(zero_page); }
