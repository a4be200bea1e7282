// The Zorro expansion bus: the boards the loader described, their ids and names, their
// claims on I/O memory, and the Zorro II memory that no kernel memory chunk uses.
#include "zorro_internal.h"
#include "zorro_names.h"
#include <amiga/amigahw.h>
#include <asm/mmu.h>
#include <tavek/export.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

// Scans the boards in zorro_autocon and records what they occupy. zorro_probe claims the bus
// windows first, then gives each board its id, its name and its resource, in that order, because
// the name is looked up by id and the resource borrows the name. Last, it builds the bitmap of
// Zorro II memory: memory boards set bits, then the kernel's own chunks clear them, so kernel use
// wins where the two overlap.
constinit resource zorro_res[4] = {
    {"Zorro II exp", 0x00e80000, 0x00efffff, 0, nullptr, nullptr, nullptr},
    {"Zorro II mem", 0x00200000, 0x009fffff, 0, nullptr, nullptr, nullptr},
    {"Zorro III exp", 0xff000000, 0xffffffff, 0, nullptr, nullptr, nullptr},
    {"Zorro III cfg", 0x40000000, 0x7fffffff, 0, nullptr, nullptr, nullptr},
};
// Number of leading windows in use: 2 without Zorro III, otherwise 4. While it is 0,
// zorro_board_claim places boards directly under iomem_resource.
constinit unsigned int zorro_num_res = 0;
// One bit per 64 KB chunk: the 8 MB window has 128 chunks, which fill these four words.
constinit u32 zorro_unused_z2ram[4] = {};

namespace {
constexpr u32 z2ram_start = 0x00200000;
constexpr u32 z2ram_end = 0x00a00000;  // exclusive
constexpr u32 z2ram_chunk = 0x10000;
constexpr u32 io_window_end = 0x01000000;

void z2ram_chunks(u32 start, u32 end, bool set) {
    if (start < z2ram_start) start = z2ram_start;
    if (end > z2ram_end) end = z2ram_end;
    for (u32 a = start; a < end; a += z2ram_chunk) {
        // Address 0x00450000 is chunk 37, so bit 5 of word 1.
        u32 n = (a - z2ram_start) / z2ram_chunk;
        if (set)
            zorro_unused_z2ram[n >> 5] |= 1u << (n & 31);
        else
            zorro_unused_z2ram[n >> 5] &= ~(1u << (n & 31));
    }
}

u64 round_up_chunk(u64 a) { return (a + z2ram_chunk - 1) & ~u64(z2ram_chunk - 1); }
u64 round_down_chunk(u64 a) { return a & ~u64(z2ram_chunk - 1); }

// 64-bit so that a range ending at 0xffffffff does not wrap.
void z2ram_range(u64 start, u64 end, bool set) {
    if (end <= start || end <= z2ram_start || start >= z2ram_end) return;
    z2ram_chunks(u32(start), u32(end > z2ram_end ? z2ram_end : end), set);
}
}  // namespace

// Both ends are inclusive and rounded inwards, so a chunk counts as free only if the board covers
// it whole: 0x208000 to 0x23ffff marks chunks 1 to 3.
void zorro_z2ram_mark(u32 start, u32 end) {
    z2ram_range(round_up_chunk(start), round_down_chunk(u64(end) + 1), true);
}

// Rounded outwards, the other way from marking: a chunk the kernel touches at all is taken, so
// 0x208000 to 0x23ffff clears chunks 0 to 3.
void zorro_z2ram_take(u32 start, u32 end) {
    z2ram_range(round_down_chunk(start), round_up_chunk(u64(end) + 1), false);
}

u32 zorro_board_id(const zorro_device* dev) {
    u32 id = u32(dev->rom.manufacturer) << 16 | u32(dev->rom.product) << 8;
    if (id != ZORRO_GVP_SHARED_ID) return id;
    u32 at = dev->resource.start + 0x8000;
    const volatile u16* word;
    // Addresses below 16 MB are read through amiga_io; higher ones need a mapping of their own. If
    // that fails, the id keeps a sub-code of 0.
    if (at < io_window_end)
        word = reinterpret_cast<const volatile u16*>(amiga_io(at));
    else
        word = static_cast<const volatile u16*>(ioremap(at, sizeof(u16)));
    if (!word) return id;
    return id | (*word & 0xf8);
}

void zorro_board_name(zorro_device* dev) {
    u32 id = dev->id;
    const zorro_manufacturer_name* man = nullptr;
    for (const auto& m : zorro_manufacturers)
        if (m.id == id >> 16) {
            man = &m;
            break;
        }
    if (!man) {
        snprintf(dev->name, sizeof(dev->name), "Zorro device %08x", id);
        return;
    }
    zorro_product_name* prod = nullptr;
    for (u16 i = 0; i < man->product_count; i++)
        if (man->products[i].code == (id & 0xffff)) {
            prod = &man->products[i];
            break;
        }
    if (!prod) {
        snprintf(dev->name, sizeof(dev->name), "Zorro device %08x (%s)", id, man->name);
        return;
    }
    int n = snprintf(dev->name, sizeof(dev->name), "%s %s", man->name, prod->name);
    // snprintf returns the full length even when it cuts the text, so n may exceed the buffer; the
    // suffix is then left out, but the board is still counted.
    if (prod->seen && n < int(sizeof(dev->name)))
        snprintf(dev->name + n, sizeof(dev->name) - n, " (#%d)", prod->seen + 1);
    prod->seen++;
}

void zorro_bus_windows_claim() {
    zorro_num_res = (amiga_hw_present & ZORRO3) ? 4 : 2;
    for (unsigned i = 0; i < zorro_num_res; i++) request_resource(&iomem_resource, &zorro_res[i]);
}

int zorro_board_claim(zorro_device* dev) {
    resource* r = &dev->resource;
    resource* parent = &iomem_resource;
    for (unsigned i = 0; i < zorro_num_res; i++)
        if (zorro_res[i].start <= r->start && r->end <= zorro_res[i].end) {
            parent = &zorro_res[i];
            break;
        }
    int error = request_resource(parent, r);
    if (error)
        printk("<3>Zorro: Address space collision on device %s [%lx:%lx]\n", dev->name,
               (unsigned long)r->start, (unsigned long)r->end);
    return error;
}

zorro_device* zorro_find_device(u32 id, zorro_device* from) {
    if (!(amiga_hw_present & ZORRO)) return nullptr;
    // To walk through the matches, pass the previous result back as from; it must point into
    // zorro_autocon.
    zorro_device* dev = from ? from + 1 : &zorro_autocon[0];
    for (; dev < &zorro_autocon[zorro_num_autocon]; dev++)
        if (id == ZORRO_ANY_ID || dev->id == id) return dev;
    return nullptr;
}

void zorro_probe() {
    if (!(amiga_hw_present & ZORRO)) return;
    printk("Zorro: Probing AutoConfig expansion devices: %d device%s\n", zorro_num_autocon,
           zorro_num_autocon == 1 ? "" : "s");
    zorro_bus_windows_claim();
    for (unsigned i = 0; i < zorro_num_autocon; i++) {
        zorro_device* dev = &zorro_autocon[i];
        dev->id = zorro_board_id(dev);
        zorro_board_name(dev);
        dev->resource.name = dev->name;
        zorro_board_claim(dev);
    }
    for (unsigned i = 0; i < zorro_num_autocon; i++) {
        const zorro_device* dev = &zorro_autocon[i];
        if (dev->rom.type & ZORRO_TYPE_MEMORY) zorro_z2ram_mark(dev->resource.start, dev->resource.end);
    }
    for (int i = 0; i < memory_chunk_count; i++)
        if (memory[i].addr <= 0xffffff && memory[i].size)
            zorro_z2ram_take(memory[i].addr, memory[i].addr + memory[i].size - 1);
}

EXPORT_SYMBOL(zorro_find_device);
EXPORT_SYMBOL(zorro_unused_z2ram);
