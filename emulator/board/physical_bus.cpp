/*
 * Routes each physical access to RAM, then to a device window, then to the open bus or a failure.
 * Reads and writes share access(), which carries values with the most significant byte at the
 * lowest address. An access that does not fit in one region is split into bytes, each routed by
 * itself.
 */
#include "board/physical_bus.h"
#include <cstdio>

namespace ruze {

void PhysicalBus::map_ram(uint32_t pa, uint32_t size, uint8_t* host, std::string name) {
    ram_.push_back({pa, size, host, std::move(name)});
    map_generation++;
}

void PhysicalBus::map_device(uint32_t pa, uint32_t size, Device* device, std::string name) {
    devices_.push_back({pa, size, device, std::move(name)});
    map_generation++;
}

// The unsigned subtraction checks both ends at once: with a start of 0x1000, address 0x0fff wraps
// to 0xffffffff and fails the size test. Where regions overlap, the one mapped first answers.
const PhysicalBus::RamRegion* PhysicalBus::find_ram(uint32_t pa) const {
    for (const RamRegion& r : ram_)
        if (pa - r.start < r.size) return &r;
    return nullptr;
}

const PhysicalBus::DeviceWindow* PhysicalBus::find_device(uint32_t pa) const {
    for (const DeviceWindow& d : devices_)
        if (pa - d.start < d.size) return &d;
    return nullptr;
}

// On null, `avail` is left untouched; otherwise it counts the bytes from `pa` to the end of the
// region.
uint8_t* PhysicalBus::ram_pointer(uint32_t pa, uint32_t& avail) {
    const RamRegion* r = find_ram(pa);
    if (!r) return nullptr;
    avail = r->size - (pa - r->start);
    return r->host + (pa - r->start);
}

bool PhysicalBus::access(uint32_t pa, unsigned size, uint64_t& value, bool is_write) {
    if (const RamRegion* r = find_ram(pa); r && r->size - (pa - r->start) >= size) {
        uint8_t* p = r->host + (pa - r->start);
        if (is_write) {
            // Writing 0x1234 with size 2 stores 0x12 at p[0] and 0x34 at p[1], whatever the host's
            // byte order.
            for (unsigned i = 0; i < size; i++) p[i] = uint8_t(value >> (8 * (size - 1 - i)));
        } else {
            value = 0;
            for (unsigned i = 0; i < size; i++) value = (value << 8) | p[i];
        }
        return true;
    }
    if (const DeviceWindow* d = find_device(pa); d && d->size - (pa - d->start) >= size) {
        uint32_t off = pa - d->start;
        // Devices see at most 4 bytes per call, so 8 bytes become two calls, upper half first at
        // the lower offset.
        if (size == 8) {
            if (is_write) {
                d->device->write(off, 4, uint32_t(value >> 32));
                d->device->write(off + 4, 4, uint32_t(value));
            } else {
                uint64_t hi = d->device->read(off, 4);
                value = (hi << 32) | d->device->read(off + 4, 4);
            }
        } else if (is_write) {
            d->device->write(off, size, uint32_t(value));
        } else {
            value = d->device->read(off, size);
        }
        return true;
    }
    if (size > 1) {
        // Straddles two regions or a hole: byte by byte, so each part goes where it belongs.
        bool ok = true;
        uint64_t v = 0;
        for (unsigned i = 0; i < size; i++) {
            uint64_t b = is_write ? (value >> (8 * (size - 1 - i))) & 0xff : 0;
            // The recursion is one level deep, as size 1 never gets here. A failed byte does not
            // stop the loop, so a write that returns false may still have stored its other bytes.
            ok &= access(pa + i, 1, b, is_write);
            v = (v << 8) | (b & 0xff);
        }
        if (!is_write) value = v;
        return ok;
    }
    // Only single bytes get this far, so a wide read of a hole repeats the open-bus byte, and a
    // write there is dropped but succeeds.
    if (pa < amiga_space_end) {
        if (!is_write) value = open_bus_;
        return true;
    }
    return false;
}

bool PhysicalBus::read(uint32_t pa, unsigned size, uint64_t& value) {
    return access(pa, size, value, false);
}

bool PhysicalBus::write(uint32_t pa, unsigned size, uint64_t value) {
    return access(pa, size, value, true);
}

// True only when one device window holds the whole access and the device agrees; RAM, holes and
// 8-byte accesses give false.
bool PhysicalBus::quiet(uint32_t pa, unsigned size) {
    if (find_ram(pa)) return false;
    const DeviceWindow* d = find_device(pa);
    return d && size <= 4 && d->size - (pa - d->start) >= size && d->device->quiet(pa - d->start, size);
}

std::string PhysicalBus::describe(uint32_t pa) const {
    if (const RamRegion* r = find_ram(pa)) return r->name;
    if (const DeviceWindow* d = find_device(pa)) return d->name;
    return pa < amiga_space_end ? "open bus" : "nothing";
}

} // namespace ruze
