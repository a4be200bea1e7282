// vmalloc: kernel areas contiguous in virtual space, made of single pages mapped through the
// kernel's own page tables. The same first-fit range serves ioremap.
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/failalloc.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/slab.h>
#include <tavek/vmalloc.h>
#include "page_ref.h"
#include "page_table_internal.h"


// Hands out ranges of kernel virtual space and backs them with single pages. One list, sorted by
// address, records the ranges: reserve_vm_area links a new record into the first gap that fits,
// then vmalloc_map_pages fills the kernel page tables for it. vfree goes the other way, unlinking
// the record, clearing the entries and freeing the pages. The range reader and writer need the
// same address order to walk gaps and areas in one pass. Each area's size counts one unmapped
// guard page at its end.
constinit vmalloc_area* vm_area_list = nullptr;

namespace {

constexpr unsigned long guard_size = PAGE_SIZE;
constexpr unsigned long base_align = 16ul << 20;
constexpr u32 vmalloc_gfp = gfp_kernel | gfp_highmem;

// End of the piece of [address, end) that one page table covers. In the last DIR_SIZE block of the
// address space next wraps to 0, so end is taken instead.
unsigned long block_end(unsigned long address, unsigned long end) {
    unsigned long next = (address & ~(DIR_SIZE - 1)) + DIR_SIZE;
    return next == 0 || next > end ? end : next;
}

unsigned long area_start(const vmalloc_area* a) { return reinterpret_cast<unsigned long>(a->addr); }
// End of the mapped part: the guard page is never read or written.
unsigned long area_data_end(const vmalloc_area* a) { return area_start(a) + a->size - guard_size; }

}  // namespace

extern "C" {

// The first 16 MB boundary strictly above high_memory, so a gap lies between them: 0xc8100000
// gives 0xc9000000, and so does 0xc8000000, though it is on a boundary itself.
unsigned long vmalloc_base() {
    return (reinterpret_cast<unsigned long>(high_memory) + base_align) & ~(base_align - 1);
}

unsigned long vmalloc_limit() { return io_virt_bottom; }

// First fit: candidate starts at the base and jumps behind each area that leaves too small a gap
// before it. This claims address space alone; the caller has to map it.
vmalloc_area* reserve_vm_area(unsigned long size, u32 flags) {
    auto* area = static_cast<vmalloc_area*>(kmalloc(sizeof(vmalloc_area), gfp_kernel));
    if (!area) return nullptr;
    size += guard_size;
    if (size < guard_size) {
        kfree(area);
        return nullptr;
    }
    unsigned long candidate = vmalloc_base(), limit = vmalloc_limit();
    // Compared by subtraction because candidate + size could wrap; size > limit is tested first so
    // that the subtraction cannot.
    if (size > limit || candidate > limit - size) {
        kfree(area);
        return nullptr;
    }
    vmalloc_area** link = &vm_area_list;
    for (vmalloc_area* next; (next = *link); link = &next->next) {
        if (candidate + size < candidate) {
            kfree(area);
            return nullptr;
        }
        // The new area, guard included, fits before next. link still addresses the pointer that
        // leads to next, so inserting there keeps the list sorted.
        if (candidate + size <= area_start(next)) break;
        candidate = area_start(next) + next->size;
        if (candidate > limit - size) {
            kfree(area);
            return nullptr;
        }
    }
    area->flags = flags;
    area->addr = reinterpret_cast<void*>(candidate);
    area->size = u32(size);
    area->next = *link;
    *link = area;
    return area;
}

// Maps a fresh page at each address. On -ENOMEM the pages mapped so far stay in place, and
// __vmalloc gets rid of them through vfree.
int vmalloc_map_pages(unsigned long address, unsigned long size, u32 gfp_mask, u32 prot) {
    unsigned long end = address + size;
    while (address < end) {
        unsigned long stop = block_end(address, end);
        u32* pte = alloc_pte_table(&init_mm, &init_mm.page_dir[dir_index(address)], address);
        if (!pte) return -ENOMEM;
        for (; address < stop; address += PAGE_SIZE, ++pte) {
            if (!pte_none(pte_read(pte))) printk("<3>alloc_area_pte: page already exists\n");
            page* p = alloc_page(gfp_mask);
            if (!p) return -ENOMEM;
            pte_store(pte, mk_pte(p, prot));
        }
    }
    return 0;
}

void vmalloc_unmap_pages(unsigned long address, unsigned long size) {
    unsigned long end = address + size;
    while (address < end) {
        unsigned long stop = block_end(address, end);
        unsigned long* dir = &init_mm.page_dir[dir_index(address)];
        if (dir_none(*dir)) {
            address = stop;
            continue;
        }
        if (dir_bad(*dir)) {
            report_bad_dir(*dir);
            *dir = 0;
            address = stop;
            continue;
        }
        u32* pte = dir_table(*dir) + table_index(address);
        for (; address < stop; address += PAGE_SIZE, ++pte) {
            u32 e = pte_clear(pte);
            if (pte_none(e)) continue;
            if (pte_is_present(e)) {
                page* p = pte_page(e);
                // An entry may point at an address with no page record or at a reserved page;
                // neither goes back to the page allocator, so just the entry is cleared.
                if (p && !page_test(p, pg_reserved)) __free_page(p);
                continue;
            }
            printk("<2>Whee.. Swapped out page in kernel page table\n");
        }
    }
    hash_flush_kernel();
}

void* __vmalloc(unsigned long size, u32 gfp_mask, u32 prot) {
    // A size within a page of the maximum wraps to 0 here, and the next test turns it away.
    size = page_align(size);
    // Nobody asks for nothing or for more than there is; neither gets an area.
    if (!size || (size >> PAGE_SHIFT) > num_physpages) return nullptr;
    if (failalloc_should_fail(failalloc_vmalloc)) return nullptr;
    vmalloc_area* area = reserve_vm_area(size, vm_area_alloc);
    if (!area) return nullptr;
    unsigned long address = area_start(area);
    if (vmalloc_map_pages(address, size, gfp_mask, prot)) {
        vfree(area->addr);
        return nullptr;
    }
    return area->addr;
}

void* vmalloc(unsigned long size) { return __vmalloc(size, vmalloc_gfp, pte_kernel_data); }

void vfree(void* address) {
    if (!address) return;
    if (reinterpret_cast<unsigned long>(address) & ~PAGE_MASK) {
        printk("<3>Trying to vfree() bad address (%p)\n", address);
        return;
    }
    for (vmalloc_area** link = &vm_area_list; *link; link = &(*link)->next) {
        vmalloc_area* area = *link;
        if (area->addr != address) continue;
        *link = area->next;
        vmalloc_unmap_pages(area_start(area), area->size);
        kfree(area);
        return;
    }
    printk("<3>Trying to vfree() nonexistent vm area (%p)\n", address);
}

// Gaps and guard pages that lie before a later area read as zeros. The walk ends after the last
// area, so the result can be less than count, even 0.
long read_vmalloc_range(char* buffer, char* address, unsigned long count) {
    unsigned long a = reinterpret_cast<unsigned long>(address);
    // Cut at the top of the address space: from 0xfffff000 a count of 0x2000 becomes 0x1000.
    if (a + count < a) count = -a;
    char* out = buffer;
    for (vmalloc_area* area = vm_area_list; area && count; area = area->next) {
        unsigned long start = area_start(area), end = area_data_end(area);
        if (a >= end) continue;
        for (; a < start && count; ++a, --count) *out++ = 0;
        // Device registers are not memory: a read of them could change the device's state.
        bool device = area->flags & vm_area_ioremap;
        for (; a < end && count; ++a, --count)
            *out++ = device ? 0 : *reinterpret_cast<const char*>(a);
    }
    return out - buffer;
}

// Input for gaps and ioremap areas is stepped over without being stored, yet it counts in the
// result.
long write_vmalloc_range(char* buffer, char* address, unsigned long count) {
    unsigned long a = reinterpret_cast<unsigned long>(address);
    if (a + count < a) count = -a;
    char* in = buffer;
    for (vmalloc_area* area = vm_area_list; area && count; area = area->next) {
        unsigned long start = area_start(area), end = area_data_end(area);
        if (a >= end) continue;
        for (; a < start && count; ++a, --count) ++in;
        bool device = area->flags & vm_area_ioremap;
        for (; a < end && count; ++a, --count, ++in)
            if (!device) *reinterpret_cast<char*>(a) = *in;
    }
    return in - buffer;
}

}  // extern "C"

EXPORT_SYMBOL(__vmalloc);
EXPORT_SYMBOL(vmalloc);
EXPORT_SYMBOL(vfree);
