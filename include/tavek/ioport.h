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

extern "C" {
extern resource ioport_resource;
extern resource iomem_resource;
int request_resource(resource* parent, resource* res);
int release_resource(resource* res);
int check_resource(resource* parent, u32 start, u32 length);
int allocate_resource(resource* parent, resource* res, u32 size, u32 min, u32 max, u32 align,
                      void (*alignf)(void*, resource*, u32), void* alignf_data);
resource* __request_region(resource* parent, u32 start, u32 length, const char* name);
int __check_region(resource* parent, u32 start, u32 length);
void __release_region(resource* parent, u32 start, u32 length);
}
