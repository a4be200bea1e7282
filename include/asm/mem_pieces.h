// The list of physical memory still free between the MMU set-up and the boot-time allocator.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct memory_region {
    u32 address;
    u32 size;
};
constexpr int memory_piece_slots = 32;
struct memory_pieces {
    s32 count;
    memory_region regions[memory_piece_slots];
};

extern "C" {
extern memory_pieces avail_memory;
void memory_pieces_remove(memory_pieces* pieces, u32 start, u32 size, int must_exist);
void* memory_pieces_find(unsigned long size, unsigned long align);
void avail_memory_init(unsigned long lowmem);
void* boot_page_alloc();
int bootmem_bitmap_region(const memory_pieces* pieces);
}
