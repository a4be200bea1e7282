// The boot-time allocator: one bit per page frame of a memory node, set while the page is
// reserved or used. It serves the early allocations until the page allocator takes over.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct memory_node;

struct bootmem_data {
    u32 start_paddr;
    u32 end_pfn;
    u32* bitmap;       // bit i & 31 of word i >> 5 covers page start_paddr + i * 4096
    u32 last_offset;   // bytes used in the last page of the latest allocation
    u32 last_pos;      // bitmap index of that page
};

extern "C" {
u32 bootmem_init_map(memory_node* node, u32 bitmap_frame, u32 start_frame, u32 end_frame);
void bootmem_release_range(u32 paddr, u32 size);
void* bootmem_alloc(u32 size, u32 align, u32 goal);
void* bootmem_alloc_node(memory_node* node, u32 size, u32 align, u32 goal);
u32 bootmem_hand_over();

// The same work on one node's data; the boot entries above use memory_node0's.
void bootmem_release_range_core(bootmem_data* data, u32 paddr, u32 size);
void* bootmem_alloc_core(bootmem_data* data, u32 size, u32 align, u32 goal);
}
