// What the allocators printed: the kernel log's text written since a mark.
#pragma once
#include "core/log_ring.h"

inline u32 log_mark() { return log_write_pos; }

inline const char* log_since(u32 mark, char* buf, unsigned size) {
    unsigned n = 0;
    for (u32 i = mark; i != log_write_pos && n < size - 1; ++i) buf[n++] = log_ring[i & LOG_RING_MASK];
    buf[n] = 0;
    return buf;
}
