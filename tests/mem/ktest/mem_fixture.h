// A private zone for the allocator tests: its own page records, bitmaps and wait table,
// so that splitting, merging and watermarks can be watched without touching real memory.
#pragma once
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include "memory/buddy.h"

struct test_zone {
    memory_node node;
    page* pages;
    u32 pages_order;
    void* room[max_order + 1];
    int rooms;

    zone* z() { return &node.zones[zone_dma]; }
};

inline test_zone* test_zone_current;

inline void* test_zone_room(u32 bytes) {
    test_zone* t = test_zone_current;
    void* p = kmalloc(bytes, gfp_kernel);
    if (p) memset(p, 0, bytes);
    t->room[t->rooms++] = p;
    return p;
}

// Sets up a zone of size pages, all reserved; with free_all every page is given to it.
inline bool test_zone_make(test_zone* t, u32 size, bool free_all) {
    memset(t, 0, sizeof(*t));
    while ((u32(PAGE_SIZE) << t->pages_order) < size * sizeof(page)) ++t->pages_order;
    t->pages = (page*)__get_free_pages(gfp_kernel, t->pages_order);
    if (!t->pages) return false;
    memset(t->pages, 0, size * sizeof(page));
    test_zone_current = t;
    zone_setup(t->z(), &t->node, zone_dma, t->pages, 0, 0, size, test_zone_room);
    for (int i = 0; i < t->rooms; ++i)
        if (!t->room[i]) return false;
    t->node.zones[zone_dma].size = size;
    zone_lists_build(&t->node);
    if (free_all)
        for (u32 i = 0; i < size; ++i) {
            page_clear(&t->pages[i], pg_reserved);
            free_area_release(t->z(), &t->pages[i], 0);
        }
    return true;
}

#define TEST_ZONE(t, size, free_all)                                                          \
    test_zone t;                                                                             \
    if (!test_zone_make(&t, size, free_all)) {                                               \
        KT_EXPECT(!"no memory for the test zone");                                           \
        return;                                                                              \
    }

inline void test_zone_drop(test_zone* t) {
    for (int i = 0; i < t->rooms; ++i) kfree(t->room[i]);
    free_pages((unsigned long)t->pages, t->pages_order);
}

inline u32 free_blocks(zone* z, u32 order) {
    u32 n = 0;
    list_for_each(l, &z->free_areas[order].free_list) ++n;
    return n;
}

inline bool pair_bit(zone* z, u32 order, u32 index) {
    u32 bit = index >> (order + 1);
    return (z->free_areas[order].map[bit >> 5] >> (bit & 31)) & 1;
}
