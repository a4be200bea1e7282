// The allocator's inner steps, shared by the zone set-up, the reports and the tests, which
// drive zones of their own through them.
#pragma once
#include <tavek/mm.h>

// Takes a block of 2^order pages from the zone's free areas, splitting a larger one.
page* free_area_take(zone* z, u32 order);
// Gives a block back to its zone, merging it with free buddies.
void free_area_release(zone* z, page* p, u32 order);
// The last reference of a block is gone: checks, then to the task's own list or the zone.
void pages_free_core(page* p, u32 order);

// Watermark base of a zone of the given size and number: size / ratio within [min, max].
u32 zone_watermark_base(u32 size, u32 zone_nr);
// One zone's records: free areas, bitmaps and wait table from room(bytes), every page
// reserved. room must hand out zeroed memory.
void zone_setup(zone* z, memory_node* node, u32 zone_nr, page* first, u32 start_paddr,
                u32 start_index, u32 size, void* (*room)(u32 bytes));
// The sixteen zone lists of a node from its zone sizes.
void zone_lists_build(memory_node* node);
