// Cache, TLB and page maintenance on 32-byte lines and 4096-byte pages.
#pragma once
#include <tavek/compiler.h>

extern "C" {
void flush_instruction_cache();
void flush_icache_range(unsigned long start, unsigned long end);
void dcache_range_clean(unsigned long start, unsigned long end);
void flush_dcache_range(unsigned long start, unsigned long end);
void dcache_range_invalidate(unsigned long start, unsigned long end);
void page_icache_sync(unsigned long address);
void clear_page(void* page);
void copy_page(void* to, const void* from);
void tlb_invalidate_all();
void tlb_invalidate_page(unsigned long address);

// Whole pages kept coherent between the data and instruction caches.
struct page;
struct vm_area_struct;
void flush_dcache_page(page* p);
void flush_icache_page(vm_area_struct* area, page* p);
void flush_icache_user_range(vm_area_struct* area, page* p, unsigned long address,
                             unsigned long length);
void clear_page_coherent(void* address, page* p);
void copy_page_coherent(void* to, const void* from, page* p);
}
