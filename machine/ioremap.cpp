// Mapping I/O into kernel space: a BAT block when one covers it, else pages below the early
// I/O region at boot and vmalloc areas once memory management runs.
#include <tavek/mm.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>
#include <tavek/vmalloc.h>

// __ioremap tries a BAT block first, then takes virtual space from one of two places depending on
// mem_init_done and enters the pages one by one. iounmap tells these cases apart by address alone,
// and iopa translates back through the BATs or the page tables.
constinit io_mapping_record io_mapping_records[IO_MAPPING_RECORDS] = {};
constinit int io_mapping_count = 0;

asmlinkage void* __ioremap(unsigned long phys, unsigned long size, u32 flags) {
    unsigned long p = phys & PAGE_MASK;
    // Whole pages are mapped: phys 0x01f00ff0 with size 0x20 crosses a boundary, so p is
    // 0x01f00000 and length 0x2000.
    unsigned long length = page_align(phys + size) - p;
    if (mem_init_done && p >= __pa((void*)KERNELBASE) && p < __pa(high_memory)) {
        printk("__ioremap(): phys addr %0lx is RAM lr %p\n", p, __builtin_return_address(0));
        return nullptr;
    }
    if (size == 0) return nullptr;
    // A BAT hit uses no pages and leaves no record, and iounmap ignores such addresses.
    if (unsigned long v = bat_phys_to_virt(p)) return (void*)(v + (phys & ~PAGE_MASK));

    unsigned long virt;
    if (mem_init_done) {
        vmalloc_area* area = reserve_vm_area(length, vm_area_ioremap);
        if (!area) return nullptr;
        virt = (unsigned long)area->addr;
    } else {
        // Boot mappings are stacked downwards and not given back; io_virt_bottom is also the upper
        // limit of what iounmap frees.
        io_virt_bottom -= length;
        virt = io_virt_bottom;
    }
    // The table only grows; past its end a mapping still works but mm_ptov cannot find it.
    if (io_mapping_count < IO_MAPPING_RECORDS)
        io_mapping_records[io_mapping_count++] = {p, length, virt};
    printk("ioremap: %08lx (%08lx) -> %08lx\n", p, length, virt);

    // Flags without the present bit, as ioremap passes, get the kernel's defaults added; with it,
    // the caller's access bits stand.
    if (!(flags & pte_present)) flags |= pte_kernel_data;
    // Guarded keeps the processor from speculative accesses, which could disturb a device.
    if (flags & pte_no_cache) flags |= pte_guarded;
    for (unsigned long off = 0; off < length; off += PAGE_SIZE) {
        if (kernel_map_page(virt + off, p + off, flags)) {
            if (mem_init_done) vfree((void*)virt);
            return nullptr;
        }
    }
    return (void*)(virt + (phys & ~PAGE_MASK));
}

asmlinkage void* ioremap(unsigned long phys, unsigned long size) {
    return __ioremap(phys, size, pte_no_cache);
}

asmlinkage void iounmap(void* address) {
    unsigned long a = (unsigned long)address;
    if (bat_virt_to_phys(a)) return;
    // The page offset that __ioremap added is masked off to get back to the area's start.
    if (a > (unsigned long)high_memory && a < io_virt_bottom)
        vfree((void*)(a & PAGE_MASK));
}

asmlinkage unsigned long iopa(unsigned long address) {
    if (unsigned long p = bat_virt_to_phys(address)) return p;
    mm_struct* map = address >= 0x80000000 ? &init_mm : current->mm;
    if (!map || !map->page_dir) return 0;
    unsigned long dir = map->page_dir[address >> 22];
    if (!(dir & PAGE_MASK)) return 0;
    // For 0xc0101234 the directory index is 0x300, the table index 0x101 and the offset 0x234. A
    // result of 0 means no translation was found.
    u32 pte = reinterpret_cast<u32*>(dir & PAGE_MASK)[(address >> 12) & 0x3ff];
    if (!pte) return 0;
    return (pte & PAGE_MASK) | (address & ~PAGE_MASK);
}
