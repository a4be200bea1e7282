// Physical memory from the MMU set-up until the page allocator owns it: the list of pieces
// still free, the hand-over to the boot-time allocator and to the zones, the memory summary,
// and the freeing of the initialisation sections and of the initial RAM disk.
#include <asm/mem_pieces.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <tavek/bootmem.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <asm/sections.h>

constinit memory_pieces avail_memory = {};
constinit int bootmem_ready = 0;
constinit unsigned long min_low_pfn, max_low_pfn;
constinit unsigned long total_ram_pages, total_high_pages;

constinit u32 num_physpages, max_mapnr;
constinit void* high_memory;

static void print_pieces(const memory_pieces* p) {
    for (int i = 0; i < p->count; ++i)
        printk(" [%x, %x)", p->regions[i].address, p->regions[i].address + p->regions[i].size);
    printk("\n");
}

asmlinkage void memory_pieces_remove(memory_pieces* pieces, u32 start, u32 size,
                                     int must_exist) {
    u32 end = start + size;
    int i = 0;
    while (i < pieces->count && pieces->regions[i].address + pieces->regions[i].size <= start)
        ++i;
    if (i == pieces->count || pieces->regions[i].address >= end) {
        if (must_exist) printk("mem_pieces_remove: [%x,%x) not in any region\n", start, end);
        return;
    }
    bool first = true;
    while (i < pieces->count && pieces->regions[i].address < end) {
        memory_region& r = pieces->regions[i];
        u32 r_end = r.address + r.size;
        if (must_exist && first && (start < r.address || end > r_end)) {
            printk("mem_pieces_remove: bad overlap [%x,%x) with", start, end);
            print_pieces(pieces);
        }
        first = false;
        if (r.address < start) {
            r.size = start - r.address;
            if (r_end > end) {
                if (pieces->count >= memory_piece_slots) panic("eek... mem_pieces overflow");
                for (int j = pieces->count; j > i + 1; --j) pieces->regions[j] = pieces->regions[j - 1];
                pieces->regions[i + 1] = {end, r_end - end};
                ++pieces->count;
                return;
            }
            ++i;
        } else if (r_end > end) {
            r = {end, r_end - end};
            return;
        } else {
            for (int j = i; j + 1 < pieces->count; ++j) pieces->regions[j] = pieces->regions[j + 1];
            --pieces->count;
        }
    }
}

asmlinkage void* memory_pieces_find(unsigned long size, unsigned long align) {
    for (int i = 0; i < avail_memory.count; ++i) {
        memory_region& r = avail_memory.regions[i];
        u32 a = (r.address + align - 1) & ~(align - 1);
        if (a >= r.address && a + size <= r.address + r.size) {
            memory_pieces_remove(&avail_memory, a, size, 1);
            return __va(a);
        }
    }
    panic("Couldn't find %u bytes at %u alignment\n", unsigned(size), unsigned(align));
}

asmlinkage __init void avail_memory_init(unsigned long lowmem) {
    avail_memory.count = 1;
    avail_memory.regions[0] = {u32(ppc_memstart), u32(lowmem)};
    memory_pieces_remove(&avail_memory, __pa((void*)KERNELBASE),
                         page_align(klimit - KERNELBASE), 0);
    memory_pieces_remove(&avail_memory, 0, 0x4000, 0);
    if (initrd_image_start)
        memory_pieces_remove(&avail_memory, __pa((void*)initrd_image_start),
                             initrd_image_end - initrd_image_start, 1);
}

asmlinkage void* boot_page_alloc() {
    if (bootmem_ready) return bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0xffffffff);
    return memory_pieces_find(PAGE_SIZE, PAGE_SIZE);
}

// The region for the boot-time allocator's bitmap: the first one larger than 0x20fff bytes,
// else the largest (the first of equal ones).
asmlinkage int bootmem_bitmap_region(const memory_pieces* pieces) {
    int best = 0;
    for (int i = 0; i < pieces->count; ++i) {
        if (pieces->regions[i].size > pieces->regions[best].size) best = i;
        if (pieces->regions[i].size > 0x20fff) return i;
    }
    return best;
}

asmlinkage __init void bootmem_setup() {
    int best = bootmem_bitmap_region(&avail_memory);
    u32 start = page_align(avail_memory.regions[best].address);
    min_low_pfn = start >> PAGE_SHIFT;
    max_low_pfn = (ppc_memstart + total_lowmem) >> PAGE_SHIFT;
    u32 size = bootmem_init_map(&memory_node0, min_low_pfn, ppc_memstart >> PAGE_SHIFT,
                                max_low_pfn);
    memory_pieces_remove(&avail_memory, start, size, 1);
    for (int i = 0; i < avail_memory.count; ++i)
        bootmem_release_range(avail_memory.regions[i].address, avail_memory.regions[i].size);
    bootmem_ready = 1;
}

asmlinkage __init void paging_zones_init() {
    u32 sizes[3] = {u32(total_lowmem >> PAGE_SHIFT), 0, 0};
    zones_init(sizes);
}

asmlinkage __init void mem_boot_finish() {
    max_mapnr = num_physpages = total_memory >> PAGE_SHIFT;
    high_memory = __va(ppc_memstart + total_lowmem);
    total_ram_pages += bootmem_hand_over();
    if (initrd_image_start)
        for (unsigned long a = initrd_image_start; a < initrd_image_end; a += PAGE_SIZE)
            page_clear(virt_to_page(a), pg_reserved);
    unsigned long code = 0, init = 0, data = 0;
    for (unsigned long a = KERNELBASE; a < (unsigned long)high_memory; a += PAGE_SIZE) {
        if (!page_test(virt_to_page(a), pg_reserved)) continue;
        if (a < (unsigned long)_etext) ++code;
        else if (a >= (unsigned long)__init_begin && a < (unsigned long)__init_end) ++init;
        else if (a < klimit) ++data;
    }
    printk("<6>Memory: %luk available (%dk kernel code, %dk data, %dk init, %ldk highmem)\n",
           (unsigned long)count_free_pages() << 2, int(code << 2), int(data << 2),
           int(init << 2), long(total_high_pages << 2));
    mem_init_done = 1;
}

static void page_give_back(unsigned long a) {
    page* p = virt_to_page(a);
    page_clear(p, pg_reserved);
    p->use_count = 1;
    free_page(a);
}

asmlinkage void free_init_sections() {
    printk("<6>Freeing unused kernel memory:");
    unsigned long pages = 0;
    for (unsigned long a = (unsigned long)__init_begin; a < (unsigned long)__bss_start;
         a += PAGE_SIZE, ++pages)
        page_give_back(a);
    if (pages) {
        printk(" %ldk %s", long(pages << 2), "init");
        total_ram_pages += pages;
    }
    printk("\n");
}

asmlinkage void initrd_mem_free(unsigned long start, unsigned long end) {
    printk("<6>Freeing initrd memory: %ldk freed\n", long((end - start) >> 10));
    for (; start < end; start += PAGE_SIZE) {
        page_give_back(start);
        ++total_ram_pages;
    }
}
