// The resource trees: claims on port numbers and on I/O memory, each child inside its parent
// and apart from its siblings.
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>

// The roots span the whole 32-bit space.
constinit resource ioport_resource = {.name = "PCI IO", .end = 0xffffffff, .flags = RESOURCE_IO};
constinit resource iomem_resource = {.name = "PCI mem", .end = 0xffffffff, .flags = RESOURCE_MEM};

// Links res among parent's children in address order; returns what stands in the way: the
// parent when res does not fit inside it, else the overlapping child.
static resource* resource_insert(resource* parent, resource* res) {
    if (res->end < res->start || res->start < parent->start || res->end > parent->end)
        return parent;
    resource** p = &parent->child;
    for (;;) {
        resource* tmp = *p;
        if (!tmp || tmp->start > res->end) {
            res->sibling = tmp;
            *p = res;
            res->parent = parent;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < res->start) continue;
        return tmp;
    }
}

static int resource_unlink(resource* res) {
    resource* parent = res->parent;
    if (!parent) return -EINVAL;
    for (resource** p = &parent->child; *p; p = &(*p)->sibling) {
        if (*p == res) {
            *p = res->sibling;
            res->parent = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

int request_resource(resource* parent, resource* res) {
    return resource_insert(parent, res) ? -EBUSY : 0;
}

int release_resource(resource* res) { return resource_unlink(res); }

int check_resource(resource* parent, u32 start, u32 length) {
    resource probe = {.start = start, .end = start + length - 1};
    if (resource_insert(parent, &probe)) return -EBUSY;
    resource_unlink(&probe);
    return 0;
}

// Tries the candidate [start, end] of one gap; fills res when size fits.
static bool resource_try_gap(resource* res, u32 start, u32 end, u32 size, u32 min, u32 max,
                             u32 align, resource_align_fn alignf, void* alignf_data) {
    if (start < min) start = min;
    if (end > max) end = max;
    if (align > 1) {
        u32 rounded = (start + align - 1) & ~(align - 1);
        if (rounded < start) return false;  // rounding ran past the top of the space
        start = rounded;
    }
    res->start = start;
    res->end = end;
    if (alignf) alignf(alignf_data, res, size, align);
    start = res->start;
    end = res->end;
    // A one-unit gap has start == end.
    if (start <= end && end - start >= size - 1) {
        res->end = start + size - 1;
        return true;
    }
    return false;
}

static int resource_find_gap(resource* parent, resource* res, u32 size, u32 min, u32 max, u32 align,
                             resource_align_fn alignf, void* alignf_data) {
    if (!size) return -EBUSY;
    u32 start = parent->start;
    for (resource* child = parent->child;; child = child->sibling) {
        // A child at the candidate's start leaves no gap before it.
        bool gap = !child || child->start > start;
        u32 end = child ? child->start - 1 : parent->end;
        if (gap && resource_try_gap(res, start, end, size, min, max, align, alignf, alignf_data))
            return 0;
        if (!child || child->end == 0xffffffff) return -EBUSY;
        start = child->end + 1;
    }
}

int allocate_resource(resource* parent, resource* res, u32 size, u32 min, u32 max, u32 align,
                      resource_align_fn alignf, void* alignf_data) {
    if (resource_find_gap(parent, res, size, min, max, align, alignf, alignf_data)) return -EBUSY;
    return resource_insert(parent, res) ? -EBUSY : 0;
}

resource* __request_region(resource* parent, u32 start, u32 length, const char* name) {
    resource* res = static_cast<resource*>(kmalloc(sizeof(resource), gfp_kernel));
    if (!res) return nullptr;
    memset(res, 0, sizeof(resource));
    res->name = name;
    res->start = start;
    res->end = start + length - 1;
    res->flags = RESOURCE_BUSY;
    for (;;) {
        resource* conflict = resource_insert(parent, res);
        if (!conflict) return res;
        if (conflict == parent || (conflict->flags & RESOURCE_BUSY)) break;
        parent = conflict;  // a bus or board range: the claim nests inside it
    }
    kfree(res);
    return nullptr;
}

int __check_region(resource* parent, u32 start, u32 length) {
    resource* res = __request_region(parent, start, length, "check-region");
    if (!res) return -EBUSY;
    release_resource(res);
    kfree(res);
    return 0;
}

void __release_region(resource* parent, u32 start, u32 length) {
    u32 end = start + length - 1;
    resource** p = &parent->child;
    while (resource* res = *p) {
        if (res->start <= start && res->end >= end) {
            if (!(res->flags & RESOURCE_BUSY)) {
                p = &res->child;
                continue;
            }
            if (res->start != start || res->end != end) break;
            *p = res->sibling;
            kfree(res);
            return;
        }
        p = &res->sibling;
    }
    printk("Trying to free nonexistent resource <%08lx-%08lx>\n", (unsigned long)start,
           (unsigned long)end);
}

EXPORT_SYMBOL(ioport_resource);
EXPORT_SYMBOL(iomem_resource);
EXPORT_SYMBOL(request_resource);
EXPORT_SYMBOL(release_resource);
EXPORT_SYMBOL(check_resource);
EXPORT_SYMBOL(allocate_resource);
EXPORT_SYMBOL(__request_region);
EXPORT_SYMBOL(__check_region);
EXPORT_SYMBOL(__release_region);
