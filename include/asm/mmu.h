// The hashed page table, BATs and early I/O mappings (declarations the board code needs).
#pragma once
#include <tavek/types.h>

struct bat_range {
    unsigned long start;  // virtual
    unsigned long limit;  // virtual, inclusive
    unsigned long phys;
};

// One early or run-time I/O mapping made by __ioremap.
struct io_mapping_record {
    unsigned long phys;
    unsigned long size;
    unsigned long virt;
};
constexpr int IO_MAPPING_RECORDS = 32;

extern "C" {
extern io_mapping_record io_mapping_records[IO_MAPPING_RECORDS];
extern int io_mapping_count;
// Physical address of the board memory the kernel runs in (0xc0000000 maps onto it).
extern unsigned long ppc_memstart;
extern bat_range bat_ranges[4];
extern int mem_init_done;
void io_block_map(unsigned long virt, unsigned long phys, unsigned int size, int flags);
}
