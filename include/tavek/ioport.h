// Claims on I/O memory and ports: a tree of resources per address space.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct resource {
    const char* name;
    u32 start;
    u32 end;  // inclusive
    u32 flags;
    resource* parent;
    resource* sibling;
    resource* child;
};
static_assert(sizeof(resource) == 28);

enum : u32 {
    RESOURCE_IO = 0x100,
    RESOURCE_MEM = 0x200,
    RESOURCE_BUSY = 0x80000000,
};

// May move a candidate range of allocate_resource: (data, candidate, size, alignment).
typedef void (*resource_align_fn)(void* data, resource* candidate, u32 size, u32 align);

extern "C" {
extern resource ioport_resource;
extern resource iomem_resource;
int request_resource(resource* parent, resource* res);
int release_resource(resource* res);
int check_resource(resource* parent, u32 start, u32 length);
int allocate_resource(resource* parent, resource* res, u32 size, u32 min, u32 max, u32 align,
                      resource_align_fn alignf, void* alignf_data);
resource* __request_region(resource* parent, u32 start, u32 length, const char* name);
int __check_region(resource* parent, u32 start, u32 length);
void __release_region(resource* parent, u32 start, u32 length);

// The text of /proc/ioports and /proc/iomem; returns its length.
int resource_list_text(resource* root, char* buf, int size);

// "reserve=start,count,...": keeps up to four ranges from the drivers.
int reserve_option(char* str);
}
