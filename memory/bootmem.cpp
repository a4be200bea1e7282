// The boot-time allocator: a bitmap over the node's page frames, used from the memory layout
// set-up until the page allocator takes every still-free page over; boot-time code only.
#include <tavek/bootmem.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/string.h>

#include <ruze/ruze.h>

namespace {

constinit bootmem_data node0_bootmem{};

bool bit_test(const u32* map, u32 i) { return (map[i >> 5] >> (i & 31)) & 1; }
void bit_set(u32* map, u32 i) { map[i >> 5] |= 1u << (i & 31); }
void bit_clear(u32* map, u32 i) { map[i >> 5] &= ~(1u << (i & 31)); }

u32 pages_covered(const bootmem_data* d) { return d->end_pfn - (d->start_paddr >> PAGE_SHIFT); }

u32 round_up(u32 v, u32 align) { return align > 1 ? (v + align - 1) & ~(align - 1) : v; }

// First index of [from, end) with areasize clear bits, moving in steps of step.
bool find_area(const bootmem_data* d, u32 from, u32 end, u32 step, u32 areasize, u32* found) {
    for (u32 i = from; i < end; i += step) {
        if (bit_test(d->bitmap, i)) continue;
        u32 j = i + 1;
        for (; j < i + areasize; ++j)
            if (j >= end || bit_test(d->bitmap, j)) break;
        if (j == i + areasize) {
            *found = i;
            return true;
        }
        if (j >= end) return false;
        // Skip past the taken page, staying on the step grid.
        while (i + step <= j) i += step;
    }
    return false;
}

}  // namespace

extern "C" {

constinit memory_node* memory_node_list = nullptr;

__init u32 bootmem_init_map(memory_node* node, u32 bitmap_frame, u32 start_frame, u32 end_frame) {
    if (node == &memory_node0 && !node->bdata) node->bdata = &node0_bootmem;
    bootmem_data* d = node->bdata;
    node->next = memory_node_list;
    memory_node_list = node;
    u32 size = round_up((end_frame - start_frame + 7) / 8, 4);
    d->bitmap = (u32*)mm_ptov(bitmap_frame << PAGE_SHIFT);
    d->start_paddr = start_frame << PAGE_SHIFT;
    d->end_pfn = end_frame;
    d->last_offset = 0;
    d->last_pos = 0;
    memset(d->bitmap, 0xff, size);
    return size;
}

__init void bootmem_release_range_core(bootmem_data* d, u32 paddr, u32 size) {
    if (size == 0) BUG();
    if ((paddr + size) >> PAGE_SHIFT > d->end_pfn) BUG();
    u32 first = ((paddr + PAGE_SIZE - 1) >> PAGE_SHIFT) - (d->start_paddr >> PAGE_SHIFT);
    u32 end = (paddr + size - d->start_paddr) >> PAGE_SHIFT;
    for (u32 i = first; i < end; ++i) {
        if (!bit_test(d->bitmap, i)) BUG();
        bit_clear(d->bitmap, i);
    }
}

__init void bootmem_release_range(u32 paddr, u32 size) {
    bootmem_release_range_core(memory_node0.bdata, paddr, size);
}

__init void* bootmem_alloc_core(bootmem_data* d, u32 size, u32 align, u32 goal) {
    if (size == 0) BUG();
    if (align & (align - 1)) BUG();

    u32 offset = 0;
    if (align && (d->start_paddr & (align - 1))) offset = align - (d->start_paddr & (align - 1));
    offset >>= PAGE_SHIFT;

    u32 end = pages_covered(d);
    u32 preferred = 0;
    if (goal >= d->start_paddr && goal < d->end_pfn << PAGE_SHIFT) preferred = goal - d->start_paddr;
    preferred = (round_up(preferred, align) >> PAGE_SHIFT) + offset;
    u32 step = align >> PAGE_SHIFT;
    if (step == 0) step = 1;
    u32 areasize = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;

    u32 start;
    if (!find_area(d, preferred, end, step, areasize, &start)) {
        if (preferred == offset || !find_area(d, offset, end, step, areasize, &start))
            return nullptr;
    }

    // Small allocations share the tail of the previous one's last page.
    u32 result_paddr;
    if (align <= PAGE_SIZE && d->last_offset && d->last_pos + 1 == start) {
        u32 start_off = round_up(d->last_offset, align);
        if (start_off > PAGE_SIZE) BUG();
        u32 room = PAGE_SIZE - start_off;
        result_paddr = d->start_paddr + d->last_pos * PAGE_SIZE + start_off;
        if (size <= room) {
            areasize = 0;
            d->last_offset = start_off + size;
        } else {
            areasize = (size - room + PAGE_SIZE - 1) >> PAGE_SHIFT;
            d->last_pos = start + areasize - 1;
            d->last_offset = size - room;
        }
    } else {
        result_paddr = d->start_paddr + start * PAGE_SIZE;
        d->last_pos = start + areasize - 1;
        d->last_offset = size;
    }
    d->last_offset &= PAGE_SIZE - 1;

    for (u32 i = start; i < start + areasize; ++i) {
        if (bit_test(d->bitmap, i)) BUG();
        bit_set(d->bitmap, i);
    }
    void* result = mm_ptov(result_paddr);
    memset(result, 0, size);
    return result;
}

__init void* bootmem_alloc_node(memory_node* node, u32 size, u32 align, u32 goal) {
    if (void* p = bootmem_alloc_core(node->bdata, size, align, goal)) return p;
    printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", (unsigned long)size);
    panic("Out of memory");
}

__init void* bootmem_alloc(u32 size, u32 align, u32 goal) {
    for (memory_node* n = memory_node_list; n; n = n->next)
        if (void* p = bootmem_alloc_core(n->bdata, size, align, goal)) return p;
    printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", (unsigned long)size);
    panic("Out of memory");
}

__init u32 bootmem_hand_over() {
    memory_node* node = &memory_node0;
    bootmem_data* d = node->bdata;
    if (!d || !d->bitmap) BUG();
    page* first = node->node_mem_map + ((d->start_paddr - node->node_start_paddr) >> PAGE_SHIFT);
    u32 idx_end = pages_covered(d);
    u32 freed = 0;

    auto give = [&](page* p) {
        page_clear(p, pg_reserved);
        p->use_count = 1;
        __free_pages(p, 0);
        ++freed;
    };
    for (u32 i = 0; i < idx_end; ++i)
        if (!bit_test(d->bitmap, i)) give(first + i);

    page* map_page = first + ((__pa(d->bitmap) - d->start_paddr) >> PAGE_SHIFT);
    u32 map_pages = (idx_end / 8 + PAGE_SIZE - 1) / PAGE_SIZE;
    for (u32 i = 0; i < map_pages; ++i) give(map_page + i);

    d->bitmap = nullptr;
    return freed;
}

}  // extern "C"
