// The hashed page table as a cache of the kernel's two-level page tables: entering entries
// ahead of a fault, flushing them when a page-table entry changes, and the kernel's own
// mappings. Without a hashed table (the 603 family) every flush invalidates the TLB instead.
#include <tavek/errno.h>
#include <asm/cputable.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/system.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>

extern "C" {
void tlb_invalidate_all();
void tlb_invalidate_page(unsigned long address);
}

// The leading fields of a memory area, which is the memory manager's record.
struct area_prefix {
    mm_struct* map;
    unsigned long start, end;
    area_prefix* next;
};

constinit u32* hash_table = nullptr;
constinit u32 hash_table_size = 0, hash_table_mask = 0;
constinit u32* hash_table_end = nullptr;
constinit u32 htab_reloads, htab_preloads, htab_evicts, primary_pteg_full, htab_hash_searches;
constinit u32 htab_evict_slot;
constinit int mem_init_done = 0;

// Atomic read-modify-write of one page-table entry; returns the old value.
template <class F> static inline u32 pte_update(u32* pte, F change) {
    u32 old, val;
    do {
        old = __atomic_load_n(pte, __ATOMIC_RELAXED);
        val = change(old);
    } while (!__atomic_compare_exchange_n(pte, &old, val, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return old;
}

asmlinkage void hash_add_page(unsigned long context, unsigned long address, u32* pte) {
    irq_save_guard guard;
    u32 old = *pte;
    if (old & pte_hashed) return;
    old = pte_update(pte, [](u32 v) { return v | pte_accessed | pte_hashed; });
    if (!(old & pte_hashed)) {
        hash_write_entry(segment_id(context, address), address, old | pte_accessed | pte_hashed,
                         old);
        ++htab_preloads;
    }
}

asmlinkage void flush_hash_page(unsigned long context, unsigned long address, u32* pte) {
    irq_save_guard guard;
    u32 old = pte_update(pte, [](u32 v) { return v & ~pte_hashed; });
    if (!(old & pte_hashed)) return;
    if (hash_table) hash_remove_entry(segment_id(context, address), address);
    asm volatile("sync" : : : "memory");
    tlb_invalidate_page(address);
}

// The page-table entry of address in map, or null where there is no table.
static u32* pte_find(mm_struct* map, unsigned long address) {
    if (!map || !map->page_dir) return nullptr;
    unsigned long dir = map->page_dir[address >> 22];
    if (!(dir & PAGE_MASK)) return nullptr;
    return reinterpret_cast<u32*>(dir & PAGE_MASK) + ((address >> 12) & 0x3ff);
}

static mm_struct* map_of(vm_area_struct* area, unsigned long address) {
    if (address >= 0x80000000) return &init_mm;
    return area ? reinterpret_cast<area_prefix*>(area)->map : nullptr;
}

asmlinkage void hash_preload_pte(vm_area_struct* area, unsigned long address, u32* pte) {
    if (!hash_table || !(*pte & pte_accessed)) return;
    mm_struct* map = map_of(area, address);
    if (map && map->page_dir && (map->page_dir[address >> 22] & PAGE_MASK))
        hash_add_page(map->mmu_context, address, pte);
}

asmlinkage void hash_flush_page(vm_area_struct* area, unsigned long address) {
    if (!hash_table) {
        tlb_invalidate_page(address);
        return;
    }
    mm_struct* map = map_of(area, address);
    u32* pte = pte_find(map, address);
    if (pte && (*pte & pte_hashed)) flush_hash_page(map->mmu_context, address, pte);
}

asmlinkage void hash_flush_range(mm_struct* map, unsigned long start, unsigned long end) {
    if (!hash_table) {
        tlb_invalidate_all();
        return;
    }
    start &= PAGE_MASK;
    while (start < end) {
        unsigned long table_end = (start & ~0x3ffffful) + 0x400000;
        if (table_end > end || table_end == 0) table_end = end;
        u32* pte = pte_find(map, start);
        // A block without a page table has nothing in the hash table.
        if (!pte) {
            if (table_end == 0) break;
            start = table_end;
            continue;
        }
        for (; start < table_end; start += PAGE_SIZE, pte = pte ? pte + 1 : nullptr) {
            if (pte && (*pte & pte_hashed)) flush_hash_page(map->mmu_context, start, pte);
            // The last page of the address space: start would wrap to 0 and go round again.
            if (start == static_cast<unsigned long>(PAGE_MASK)) return;
        }
        if (table_end == 0 || start == 0) break;
    }
}

asmlinkage void hash_flush_mm(mm_struct* map) {
    if (!hash_table) {
        tlb_invalidate_all();
        return;
    }
    if (!map->areas) {
        hash_flush_range(map, 0, 0x80000000);
        return;
    }
    for (auto* a = reinterpret_cast<area_prefix*>(map->areas); a; a = a->next)
        hash_flush_range(map, a->start, a->end);
}

asmlinkage void hash_flush_kernel() { hash_flush_range(&init_mm, 0x80000000, 0xffffffff); }

asmlinkage int kernel_map_page(unsigned long virt, unsigned long phys, u32 flags) {
    unsigned long* dir = &init_mm.page_dir[virt >> 22];
    u32* pte = alloc_pte_table(&init_mm, dir, virt);
    if (!pte) return -ENOMEM;
    u32 value = (phys & PAGE_MASK) | (flags & ~pte_hashed);
    u32 old = pte_update(pte, [value](u32 v) { return value | (v & pte_hashed); });
    if (mem_init_done) {
        if (hash_table && cpu_has_feature(feature_hash_table))
            flush_hash_page(0, virt, pte);
        else
            tlb_invalidate_page(virt);
    }
    (void)old;
    return 0;
}
