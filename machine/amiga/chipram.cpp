// The Chip RAM allocator: every block is a child of the "Chip RAM" claim, so the free space
// is whatever lies between the children.
#include <amiga/amigachip.h>
#include <amiga/amigahw.h>
#include <tavek/export.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>

constexpr u32 CHIP_PAGE = 4096;

// Marks the records amiga_chip_alloc made itself: boot-time blocks live in their caller's
// records, which must not reach kfree.
constexpr u32 CHIP_BLOCK_KMALLOC = 0x1;

constinit resource chipram_res = {.name = "Chip RAM"};
static u32 chipavail;
// Without Chip RAM (a size of 0) nothing can be handed out.
static bool chipram_ready;

static u32 chip_round(unsigned long size) { return u32((size + CHIP_PAGE - 1) & ~(CHIP_PAGE - 1)); }

void amiga_chip_init() {
    if (!amiga_chip_size) return;
    chipram_res.end = amiga_chip_size - 1;
    request_resource(&iomem_resource, &chipram_res);
    chipavail = amiga_chip_size;
    chipram_ready = true;
}

void* amiga_chip_alloc(unsigned long size, const char* name) {
    if (!chipram_ready || !size || size > amiga_chip_size) return nullptr;
    resource* res = static_cast<resource*>(kmalloc(sizeof(resource), gfp_kernel));
    if (!res) return nullptr;
    memset(res, 0, sizeof(resource));
    res->name = name;
    res->flags = CHIP_BLOCK_KMALLOC;
    u32 rounded = chip_round(size);
    if (allocate_resource(&chipram_res, res, rounded, 0, 0xffffffff, CHIP_PAGE, nullptr, nullptr)) {
        kfree(res);
        return nullptr;
    }
    chipavail -= rounded;
    return reinterpret_cast<void*>(uintptr_t(res->start + AMIGA_IO_BASE));
}

void* amiga_chip_alloc_res(unsigned long size, resource* res) {
    if (!chipram_ready || !size || size > amiga_chip_size) return nullptr;
    u32 rounded = chip_round(size);
    res->flags &= ~CHIP_BLOCK_KMALLOC;
    // Just below the blocks taken so far: boot-time blocks stack down from the top.
    u32 min = chipavail >= rounded ? chipavail - rounded : 0;
    if (allocate_resource(&chipram_res, res, rounded, min, 0xffffffff, CHIP_PAGE, nullptr,
                          nullptr)) {
        printk("amiga_chip_alloc_res: first alloc failed!\n");
        if (allocate_resource(&chipram_res, res, rounded, 0, 0xffffffff, CHIP_PAGE, nullptr,
                              nullptr))
            return nullptr;
    }
    chipavail -= rounded;
    return reinterpret_cast<void*>(uintptr_t(res->start + AMIGA_IO_BASE));
}

void amiga_chip_free(void* address) {
    u32 start = u32(reinterpret_cast<uintptr_t>(address)) - AMIGA_IO_BASE;
    for (resource* res = chipram_res.child; res; res = res->sibling) {
        if (res->start != start) continue;
        release_resource(res);
        chipavail += res->end - res->start + 1;
        if (res->flags & CHIP_BLOCK_KMALLOC) kfree(res);
        return;
    }
    printk("amiga_chip_free: trying to free nonexistent region at %p\n", address);
}

unsigned long amiga_chip_avail() { return chipavail; }

EXPORT_SYMBOL(amiga_chip_alloc);
EXPORT_SYMBOL(amiga_chip_free);
EXPORT_SYMBOL(amiga_chip_avail);
