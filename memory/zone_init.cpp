// Zone set-up of the one memory node: the page array, watermarks, buddy bitmaps, page-lock
// wait tables and the zone lists that allocation flags select; and "memfrac=".
#include <tavek/boot_options.h>
#include <tavek/mm.h>
#include <tavek/bootmem.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <tavek/wait.h>
#include "memory/buddy.h"
#include <tavek/init.h>

extern "C" {
// Builds the tables the page allocator starts from. zones_init adds up the pages, places the array
// of page records in boot memory and lays the zones end to end over it through zone_setup.
// zone_lists_build then writes, for each zone mask, the zones to try in order; it comes last
// because it takes in just the zones whose size is set. setup_mem_frac can later change the ratios
// and reworks the watermarks from them.
constinit memory_node memory_node0{};
constinit page* mem_map = nullptr;
// Indexed by the number that zone_setup stores in the upper bits of each page's flags.
constinit zone* zone_table[zones_per_node] = {};
constinit u32 zone_balance_ratio[zones_per_node] = {128, 128, 128};
constinit u32 zone_balance_min[zones_per_node] = {20, 20, 20};
constinit u32 zone_balance_max[zones_per_node] = {255, 255, 255};
}

namespace {
const char* const zone_names[zones_per_node] = {"DMA", "Normal", "HighMem"};

__init void* boot_room(u32 bytes) { return bootmem_alloc(bytes, 4, 0); }

u32 log2_of(u32 v) {
    u32 n = 0;
    while ((1u << n) < v) ++n;
    return n;
}
}  // namespace

// Size over ratio, held between minimum and maximum. At a ratio of 128, 16384 pages give 128, 1000
// give 7, raised to 20, and 65536 give 512, cut to 255.
u32 zone_watermark_base(u32 size, u32 zone_nr) {
    u32 m = size / zone_balance_ratio[zone_nr];
    if (m < zone_balance_min[zone_nr]) m = zone_balance_min[zone_nr];
    if (m > zone_balance_max[zone_nr]) m = zone_balance_max[zone_nr];
    return m;
}

namespace {
void zone_watermarks_set(zone* z, u32 zone_nr) {
    u32 m = zone_watermark_base(z->size, zone_nr);
    z->watermark_min = m;
    z->watermark_low = 2 * m;
    z->watermark_high = 3 * m;
}
}  // namespace

// room supplies memory for the wait table and the bitmaps. An empty zone gets its name, node and
// empty free lists but neither of these.
void zone_setup(zone* z, memory_node* node, u32 zone_nr, page* first, u32 start_paddr,
                u32 start_index, u32 size, void* (*room)(u32 bytes)) {
    z->size = size;
    z->name = zone_names[zone_nr % zones_per_node];
    z->node = node;
    z->free_pages = 0;
    z->need_balance = 0;
    for (free_area& fa : z->free_areas) {
        list_init(&fa.free_list);
        fa.map = nullptr;
    }
    if (size == 0) return;

    // The smallest power of two that reaches size / 256, at most 4096: 16384 pages give 64 queues
    // and a shift of 32 - 6 = 26, which leaves the top 6 bits of a 32-bit hash as the index.
    u32 entries = 1;
    while (entries < size / 256 && entries < 4096) entries <<= 1;
    z->wait_table_size = entries;
    z->wait_table_shift = 32 - log2_of(entries);
    z->wait_table = (wait_queue_head*)room(entries * sizeof(wait_queue_head));
    for (u32 i = 0; i < entries; ++i) init_waitqueue_head(&z->wait_table[i]);

    zone_watermarks_set(z, zone_nr);

    z->first_page = first;
    z->start_index = start_index;
    z->start_paddr = start_paddr;
    // The largest buddy block spans 2^(max_order - 1) pages and has to begin on a multiple of
    // that.
    if ((start_paddr >> PAGE_SHIFT) & ((1u << (max_order - 1)) - 1))
        printk("BUG: wrong zone alignment, it will crash\n");

    u32 number = node->node_id * zones_per_node + zone_nr;
    for (u32 i = 0; i < size; ++i) {
        page* p = first + i;
        p->use_count = 0;
        p->flags = (number << page_zone_shift) | (1u << pg_reserved);
        list_init(&p->list);
    }

    for (u32 order = 0; order < max_order - 1; ++order) {
        // One bit serves a pair of buddies, so at order 0 a byte covers 16 pages: 16384 pages need
        // (16383 >> 4) + 1 = 1024 bytes, already whole words. The top order has no larger block to
        // merge into and keeps a null map.
        u32 bytes = (((size - 1) >> (order + 4)) + 1 + 3) & ~3u;
        z->free_areas[order].map = (u32*)room(bytes);
    }
}

void zone_lists_build(memory_node* node) {
    for (u32 i = 0; i <= gfp_zone_mask; ++i) {
        static const u32 dma_only[] = {zone_dma};
        static const u32 high_first[] = {zone_highmem, zone_normal, zone_dma};
        static const u32 normal_first[] = {zone_normal, zone_dma};
        const u32* order = normal_first;
        u32 count = 2;
        // gfp_dma wins when both zone bits are set, since such memory must suit the device.
        if (i & gfp_dma) {
            order = dma_only;
            count = 1;
        } else if (i & gfp_highmem) {
            order = high_first;
            count = 3;
        }
        zone_list* list = &node->zone_lists[i];
        u32 n = 0;
        for (u32 k = 0; k < count; ++k)
            if (node->zones[order[k]].size) list->zones[n++] = &node->zones[order[k]];
        while (n <= zones_per_node) list->zones[n++] = nullptr;
    }
}

extern "C" __init void zones_init(u32* sizes) {
    memory_node* node = &memory_node0;
    u32 total = 0;
    for (int j = 0; j < zones_per_node; ++j) total += sizes[j];
    printk("On node %d totalpages: %lu\n", 0, (unsigned long)total);

    node->node_id = 0;
    node->node_start_paddr = __pa((void*)PAGE_OFFSET);
    node->node_start_index = 0;
    node->node_size = total;
    node->nr_zones = zones_per_node;

    if (!node->node_mem_map) {
        // One spare record lets the array start at a physical multiple of its record size.
        auto raw = (uintptr_t)bootmem_alloc((total + 1) * sizeof(page), 32, 0);
        u32 phys = __pa((void*)raw);
        // With records of 48 bytes, a physical address of 128 moves up to 144.
        u32 aligned = (phys + sizeof(page) - 1) / sizeof(page) * sizeof(page);
        node->node_mem_map = (page*)(raw + (aligned - phys));
    }
    mem_map = node->node_mem_map;

    u32 paddr = node->node_start_paddr, index = 0;
    for (u32 j = 0; j < zones_per_node; ++j) {
        zone* z = &node->zones[j];
        zone_table[j] = z;
        printk("zone(%lu): %lu pages.\n", (unsigned long)j, (unsigned long)sizes[j]);
        zone_setup(z, node, j, mem_map + index, paddr, index, sizes[j], boot_room);
        paddr += sizes[j] * PAGE_SIZE;
        index += sizes[j];
    }
    // This set-up supports no high memory: the zone exists but must be empty.
    if (node->zones[zone_highmem].size) BUG();
    zone_lists_build(node);
}

// "memfrac=": ratios for the zones in order; values past the third have no zone and a
// ratio below 1 would divide by zero, so both are left out. The zones are set up before the
// command line is read, so their watermarks follow the new ratios at once.
extern "C" __init int setup_mem_frac(char* str) {
    int ints[1 + zones_per_node + 1];
    get_options(str, ARRAY_SIZE(ints), ints);
    // "memfrac=32,64" sets the first two ratios and leaves the third as it was.
    int given = ints[0] < zones_per_node ? ints[0] : zones_per_node;
    for (int j = 0; j < given; ++j)
        if (ints[1 + j] > 0) zone_balance_ratio[j] = ints[1 + j];
    for (u32 j = 0; j < zones_per_node; ++j)
        if (memory_node0.zones[j].size) zone_watermarks_set(&memory_node0.zones[j], j);
    printk("setup_mem_frac: ");
    for (int j = 0; j < zones_per_node; ++j) printk("%d  ", (int)zone_balance_ratio[j]);
    printk("\n");
    return 1;
}
BOOT_OPTION(17, "memfrac=", setup_mem_frac);

EXPORT_SYMBOL(zone_table);
EXPORT_SYMBOL(mem_map);
