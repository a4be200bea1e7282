// Boot-time hash tables: 2^order contiguous pages taken without sleeping, smaller orders tried
// when memory is short.
#include "boot_hash.h"
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/init.h>

boot_hash __init boot_hash_alloc(unsigned long bytes_wanted, const char* failure_message) {
    u32 order = 0;
    while ((4096ul << order) < bytes_wanted) ++order;
    unsigned long table = 0;
    for (;;) {
        table = __get_free_pages(gfp_atomic, order);
        if (table || order == 0) break;
        --order;
    }
    if (!table) panic("%s", failure_message);
    boot_hash h = {reinterpret_cast<list_link*>(table), order, (4096u << order) / 8};
    for (u32 n = 0; n < h.entries; ++n) list_init(&h.table[n]);
    return h;
}
