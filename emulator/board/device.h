// A chip on the board: a small register window and its own state. The physical bus hands
// each access to the device whose window contains it, with the offset inside that window.
#pragma once
#include <cstdint>

namespace ruze {

class Device {
public:
    virtual ~Device() = default;
    // `size` is 1, 2 or 4; values are big-endian. A device always answers.
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
    // True when reading here has no side effect and the value changes only at a timeline
    // event or a write, so a loop polling it may be run ahead to the next event.
    virtual bool quiet(uint32_t offset, unsigned size) const { (void)offset, (void)size; return false; }
};

// Devices built of byte registers: wider accesses become byte accesses, high byte first.
class ByteDevice : public Device {
public:
    uint32_t read(uint32_t offset, unsigned size) override {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; i++) v = (v << 8) | read_byte(offset + i);
        return v;
    }
    void write(uint32_t offset, unsigned size, uint32_t value) override {
        for (unsigned i = 0; i < size; i++) write_byte(offset + i, uint8_t(value >> (8 * (size - 1 - i))));
    }
    virtual uint8_t read_byte(uint32_t offset) = 0;
    virtual void write_byte(uint32_t offset, uint8_t value) = 0;
};

} // namespace ruze
