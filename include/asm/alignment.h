// Software completion of loads and stores the processor refused for their alignment.
#pragma once
#include <tavek/types.h>

struct exception_frame;

// One entry per DSISR instruction index.
struct alignment_entry {
    u8 length;
    u8 flags;
};

enum : u8 {
    ALIGN_LOAD = 0x01,
    ALIGN_STORE = 0x02,
    ALIGN_SIGNED = 0x04,
    ALIGN_FLOAT = 0x08,
    ALIGN_UPDATE = 0x10,
    ALIGN_MULTIPLE = 0x20,
    ALIGN_SWAP = 0x40,    // byte-reversed (integer)
    ALIGN_SINGLE = 0x40,  // single precision (floating point)
    ALIGN_SPECIAL = 0x80,
};

constexpr unsigned alignment_dcbz_index = 0x5f;

extern "C" {
extern const alignment_entry alignment_table[128];
// 1: done, the caller steps over the instruction; 0: not handled (SIGBUS); -14: bad address.
int fix_alignment(exception_frame* frame);
void single_to_double(const void* source, void* destination, u64* fpscr_slot);
void double_to_single(const void* source, void* destination, u64* fpscr_slot);
}
