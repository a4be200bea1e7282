// Kernel memory that is contiguous in virtual space only: areas of the range above RAM, each
// followed by an unmapped guard page, shared with ioremap's mappings of device memory.
#pragma once
#include <tavek/types.h>

struct vmalloc_area {
    u32 flags;
    void* addr;
    u32 size;  // with the guard page
    vmalloc_area* next;
};
static_assert(sizeof(vmalloc_area) == 16);

enum : u32 {
    vm_area_ioremap = 1,
    vm_area_alloc = 2,
};

extern "C" {
extern vmalloc_area* vm_area_list;
// First address of the range, and the first address past it.
unsigned long vmalloc_base();
unsigned long vmalloc_limit();

vmalloc_area* reserve_vm_area(unsigned long size, u32 flags);
void* __vmalloc(unsigned long size, u32 gfp_mask, u32 prot);
void* vmalloc(unsigned long size);
void vfree(void* address);
int vmalloc_map_pages(unsigned long address, unsigned long size, u32 gfp_mask, u32 prot);
void vmalloc_unmap_pages(unsigned long address, unsigned long size);
long read_vmalloc_range(char* buffer, char* address, unsigned long count);
long write_vmalloc_range(char* buffer, char* address, unsigned long count);
}
