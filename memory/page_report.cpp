// Free-page counts and the free-area report of the memory summary.
#include <tavek/swap.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <asm/system.h>

extern "C" {
// The LRU lists may be missing from an image; their counts then read as 0.

u32 count_free_pages() {
    u32 sum = 0;
    for (memory_node* n = memory_node_list; n; n = n->next)
        for (zone& z : n->zones) sum += z.free_pages;
    return sum;
}

// Sums, over the zones in each node's first zone list, the pages above the zone's high watermark.
// The list ends at a null pointer. The comparison keeps the unsigned subtraction from wrapping: a
// zone of 1000 pages with a high mark of 200 adds 800, one of 150 pages adds nothing.
u32 usable_buffer_pages() {
    u32 sum = 0;
    for (memory_node* n = memory_node_list; n; n = n->next)
        for (zone** zp = n->zone_lists[0].zones; *zp; ++zp)
            if ((*zp)->size > (*zp)->watermark_high) sum += (*zp)->size - (*zp)->watermark_high;
    return sum;
}

void print_free_areas() {
    printk("Free pages:      %6dkB (%6dkB HighMem)\n", int(count_free_pages() * 4), 0);
    for (memory_node* n = memory_node_list; n; n = n->next)
        for (zone& z : n->zones)
            printk("Zone:%s freepages:%6lukB min:%6lukB low:%6lukB high:%6lukB\n", z.name,
                   (unsigned long)z.free_pages * 4, (unsigned long)z.watermark_min * 4,
                   (unsigned long)z.watermark_low * 4, (unsigned long)z.watermark_high * 4);
    printk("( Active: %d, inactive: %d, free: %d )\n", int(nr_active_pages),
           int(nr_inactive_pages), int(count_free_pages()));

    // Unlike the lines above, which cover every node, the breakdown by block size covers only the
    // zones of memory_node0.
    for (zone& z : memory_node0.zones) {
        unsigned long total = 0;
        if (z.size) {
            // Interrupts stay masked for all orders of the zone, so that no interrupt handler on
            // this processor can relink a free list during the walk.
            irq_save_guard masked;
            for (int order = 0; order < max_order; ++order) {
                unsigned long blocks = 0;
                list_for_each(l, &z.free_areas[order].free_list) ++blocks;
                // A block of order n holds 1 << n pages: three blocks of order 2 add 12 pages and
                // print as 3*16kB.
                total += blocks << order;
                printk("%lu*%lukB ", blocks, 4ul << order);
            }
        }
        printk("= %lukB)\n", total * 4);
    }
}
}

EXPORT_SYMBOL(count_free_pages);
