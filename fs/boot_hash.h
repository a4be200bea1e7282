// Hash tables of list heads that the caches size to memory at boot.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>

struct boot_hash {
    list_link* table;
    u32 order;    // the table is 2^order pages
    u32 entries;  // heads, a power of two
};

// The smallest table of at least bytes_wanted bytes, or a smaller one when memory is short;
// every head empty. Stops the kernel with failure_message when not one page can be had.
boot_hash boot_hash_alloc(unsigned long bytes_wanted, const char* failure_message);
