// What the allocators printed: the kernel log's text written since a mark.
#pragma once
#include "core/printk/log_ring.h"

inline u32 log_mark() { return log_write_pos; }

inline const char* log_since(u32 mark, char* buf, unsigned size) {
    unsigned n = 0;
    for (u32 i = mark; i != log_write_pos && n < size - 1; ++i) buf[n++] = log_ring[i & LOG_RING_MASK];
    buf[n] = 0;
    return buf;
}

// The same without the level tag at the start of each line.
inline const char* log_text_since(u32 mark, char* buf, unsigned size) {
    unsigned n = 0;
    bool line_start = true;
    for (u32 i = mark; i != log_write_pos && n < size - 1; ++i) {
        char c = log_ring[i & LOG_RING_MASK];
        if (line_start && c == '<' && log_write_pos - i >= 3 && log_ring[(i + 2) & LOG_RING_MASK] == '>') {
            i += 2;
            line_start = false;
            continue;
        }
        line_start = c == '\n';
        buf[n++] = c;
    }
    buf[n] = 0;
    return buf;
}
