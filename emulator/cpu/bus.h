// What the processor sees of the machine: physical memory. RAM is reached through host
// pointers (the fast path); everything else goes through read/write, which the board routes
// to its devices.
#pragma once
#include <cstdint>

namespace ruze {

class Bus {
public:
    virtual ~Bus() = default;

    // Host pointer to the byte at physical `pa` when it is plain RAM, with `avail` set to the
    // number of bytes that stay contiguous from there (at least to the end of the 4 KB page).
    // nullptr for device space or holes. Callers may cache the result per page.
    virtual uint8_t* ram_pointer(uint32_t pa, uint32_t& avail) = 0;

    // Device or slow-path access of 1, 2, 4 or 8 bytes; `value` is the big-endian value.
    // Returns false when nothing answers at `pa` (transfer error).
    virtual bool read(uint32_t pa, unsigned size, uint64_t& value) = 0;
    virtual bool write(uint32_t pa, unsigned size, uint64_t value) = 0;
    // A device register whose reads have no side effect and whose value changes only at a
    // timeline event or a write (see Device::quiet).
    virtual bool quiet(uint32_t pa, unsigned size) { (void)pa, (void)size; return false; }

    // Bumped whenever the RAM map changes, so that cached host pointers are dropped.
    uint32_t map_generation = 0;
};

} // namespace ruze
