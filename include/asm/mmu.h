// The hashed page table, BATs and early I/O mappings (declarations the board code needs).
#pragma once
#include <tavek/types.h>

struct bat_range {
    unsigned long start;  // virtual
    unsigned long limit;  // virtual, inclusive
    unsigned long phys;
};

// One early or run-time I/O mapping made by __ioremap.
struct io_mapping_record {
    unsigned long phys;
    unsigned long size;
    unsigned long virt;
};
constexpr int IO_MAPPING_RECORDS = 32;

extern "C" {
extern io_mapping_record io_mapping_records[IO_MAPPING_RECORDS];
extern int io_mapping_count;
// Physical address of the board memory the kernel runs in (0xc0000000 maps onto it).
extern unsigned long ppc_memstart;
extern bat_range bat_ranges[4];
extern int mem_init_done;
void io_block_map(unsigned long virt, unsigned long phys, unsigned int size, int flags);
}

// BAT registers as the boot code loads them: per BAT {instruction upper, instruction lower,
// data upper, data lower}. BATs 0 and 1 map I/O blocks, 2 and 3 map RAM.
struct bat_pair_set {
    u32 iu, il, du, dl;
};

// Page-table entry bits.
enum : u32 {
    pte_present = 0x001,
    pte_hashed = 0x002,
    pte_user = 0x004,
    pte_guarded = 0x008,
    pte_coherent = 0x010,
    pte_no_cache = 0x020,
    pte_write_through = 0x040,
    pte_dirty = 0x080,
    pte_accessed = 0x100,
    pte_no_hash = 0x200,
    pte_rw = 0x400,
    pte_kernel_data = 0x581,
    pte_kernel_text = 0x105,
    pte_io = 0x5a9,
};

struct mm_struct;
struct vm_area_struct;

extern "C" {
extern bat_pair_set bat_registers[4];
extern u32 sdr1_value;
extern u32* hash_table;
extern u32 hash_table_size, hash_table_mask;
extern u32* hash_table_end;
extern u32 htab_reloads, htab_preloads, htab_evicts, primary_pteg_full, htab_hash_searches;
extern u32 htab_evict_slot;
extern unsigned long total_memory, total_lowmem, max_memory, bat2_size, bat3_size;
extern unsigned long io_virt_bottom;
extern int next_io_bat;
extern unsigned long mmu_context_map[];
extern unsigned long next_mmu_context;

void mmu_boot_init();
void bat_set(int number, unsigned long virt, unsigned long phys, unsigned long size, int flags);
unsigned long bat_virt_to_phys(unsigned long address);
unsigned long bat_phys_to_virt(unsigned long phys);
int kernel_map_page(unsigned long virt, unsigned long phys, u32 flags);
void* __ioremap(unsigned long phys, unsigned long size, u32 flags);
void* ioremap(unsigned long phys, unsigned long size);
void iounmap(void* address);
unsigned long iopa(unsigned long address);

void hash_add_page(unsigned long context, unsigned long address, u32* pte);
void flush_hash_page(unsigned long context, unsigned long address, u32* pte);
void hash_preload_pte(vm_area_struct* area, unsigned long address, u32* pte);
void hash_flush_page(vm_area_struct* area, unsigned long address);
void hash_flush_range(mm_struct* mm, unsigned long start, unsigned long end);
void hash_flush_mm(mm_struct* mm);
void hash_flush_kernel();
// The table itself is reached with data translation off (entry.S).
void hash_write_entry(u32 segment, unsigned long address, u32 new_pte, u32 old_pte);
void hash_remove_entry(u32 segment, unsigned long address);
}

// Segment register of a memory map's address: the VSID the hashed table is tagged with.
constexpr u32 segment_id(unsigned long context, unsigned long address) {
    return (context * 0x3810 + (address >> 28) * 0x111) & 0xffffff;
}
