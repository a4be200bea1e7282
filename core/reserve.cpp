// "reserve=": ranges kept away from the drivers' probes, given as start,count pairs.
#include <tavek/init.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>

// Parses start,count pairs from the boot command line and claims each range as busy in the port or
// memory tree, so that a later claim overlapping it is refused.
constexpr int MAX_RESERVED = 4;
static resource reserved[MAX_RESERVED];
static int reserved_count;

int __init reserve_option(char* str) {
    for (;;) {
        int start, count;
        if (get_option(&str, &start) != 2) break;
        if (!get_option(&str, &count)) break;
        if (reserved_count >= MAX_RESERVED) continue;
        resource* res = &reserved[reserved_count];
        res->name = "reserved";
        res->start = u32(start);
        res->end = u32(start) + u32(count) - 1;
        res->flags = RESOURCE_BUSY;
        // A start of 0xffff still counts as a port, 0x10000 as memory.
        resource* root = u32(start) > 0xffff ? &iomem_resource : &ioport_resource;
        // A refused range does not use up its slot; the next pair overwrites it.
        if (!request_resource(root, res)) reserved_count++;
    }
    return 1;
}
BOOT_OPTION(16, "reserve=", reserve_option);
