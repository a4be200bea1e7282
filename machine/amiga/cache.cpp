// Cache maintenance and address translation for the Amiga drivers, which hand physical
// addresses of DMA buffers around.
#include <asm/mmu.h>
#include <asm/page.h>
#include <ruze/ruze.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>


// Translates physical to kernel virtual addresses, flushes cache lines and changes the cache
// attributes of pages. Both cache routines pass their physical address through mm_ptov, which
// tries the low 16 MB, then the I/O mapping records, then falls back to board RAM.
// kernel_set_cachemode takes a virtual address and edits the kernel page tables directly.
void* mm_ptov(unsigned long phys) {
    if (phys < 0x1000000) return reinterpret_cast<void*>(phys + 0x80000000);
    for (int i = 0; i < io_mapping_count; i++) {
        const io_mapping_record& r = io_mapping_records[i];
        // Subtracting before comparing avoids an overflow of r.phys + r.size for a mapping that
        // reaches the top of the address space.
        if (phys >= r.phys && phys - r.phys < r.size)
            return reinterpret_cast<void*>(phys - r.phys + r.virt);
    }
    // Board RAM is not at physical 0: 0xc0000000 maps onto its start.
    return reinterpret_cast<void*>(phys + ppc_memoffset);
}

constexpr unsigned long LINE = 32;
constexpr int CACHE_LIMIT = 8192;

void cache_push(unsigned long phys, int length) {
    unsigned long v = reinterpret_cast<unsigned long>(mm_ptov(phys));
    if (length > CACHE_LIMIT) length = CACHE_LIMIT;
    unsigned long end = v + length + (v % LINE);
    for (unsigned long a = v & ~(LINE - 1); a < end; a += LINE) __asm__ volatile("dcbf 0,%0" ::"r"(a) : "memory");
    __asm__ volatile("sync" ::: "memory");
}

void cache_clear(unsigned long phys, int length) {
    unsigned long v = reinterpret_cast<unsigned long>(mm_ptov(phys));
    if (length > CACHE_LIMIT) length = CACHE_LIMIT;
    unsigned long end = v + length + (v % LINE);
    unsigned long a = v & ~(LINE - 1);
    do {
        // dcbf writes a dirty line back before dropping it, so neighbouring data in the same line
        // survives; icbi drops stale instructions too.
        __asm__ volatile("dcbf 0,%0; sync; icbi 0,%0; isync" ::"r"(a) : "memory");
        a += LINE;
    } while (a < end);
}

void* find_path_device(const char*) { return nullptr; }

// Drivers switch the cache off for pages the custom chips or a board read by DMA.
void kernel_set_cachemode(unsigned long address, unsigned long size, unsigned int mode) {
    if (mode > 1) panic("kernel_set_cachemode() doesn't support mode %d\n", mode);
    address &= PAGE_MASK;
    while (size) {
        // Ten bits pick the directory entry and the next ten the page entry: 0x80dff000 uses
        // directory slot 0x203 and page slot 0x1ff.
        unsigned long dir = init_mm.page_dir[address >> 22];
        u32* pte = (dir & PAGE_MASK) ? reinterpret_cast<u32*>(dir & PAGE_MASK) + ((address >> 12) & 0x3ff)
                                     : nullptr;
        if (!pte) {
            printk("pte NULL in kernel_set_cachemode()\n");
            return;
        }
        if (mode)
            *pte |= pte_no_cache | pte_guarded;
        else
            *pte &= ~(pte_no_cache | pte_guarded);
        // The hash table may still hold the old entry, and the processor would go on using it
        // without this flush.
        hash_flush_page(nullptr, address);
        address += PAGE_SIZE;
        size = size > PAGE_SIZE ? size - PAGE_SIZE : 0;
    }
}
