// Page size and the fixed offset between kernel virtual and physical addresses.
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE 4096
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define KERNELBASE 0xc0000000
#define PAGE_OFFSET 0xc0000000
#define L1_CACHE_BYTES 32

#ifndef __ASSEMBLY__
#include <tavek/types.h>

// Kernel virtual minus physical; set by the board before memory management starts.
extern "C" unsigned long ppc_memoffset;
// The first kernel address past directly mapped memory.
extern "C" void* high_memory;

inline unsigned long __pa(const volatile void* v) { return (unsigned long)v - ppc_memoffset; }
inline void* __va(unsigned long p) { return (void*)(p + ppc_memoffset); }

constexpr unsigned long page_align(unsigned long a) { return (a + PAGE_SIZE - 1) & PAGE_MASK; }
#endif
