// The colour look-up table of the VGA-style graphics chips: 256 entries of three 6-bit
// components, written and read through one data port each from an index that moves on to the
// next entry after its third component.
#pragma once
#include <cstdint>

namespace ruze {

class VgaDac {
public:
    void start_write(uint8_t index) { write_index_ = index, write_component_ = 0; }
    void start_read(uint8_t index) { read_index_ = index, read_component_ = 0; }
    uint8_t write_index() const { return write_index_; }
    void write(uint8_t v) {
        entry_[write_index_][write_component_] = v & 0x3f;
        if (++write_component_ == 3) write_component_ = 0, write_index_ = uint8_t(write_index_ + 1);
    }
    uint8_t read() {
        uint8_t v = entry_[read_index_][read_component_];
        if (++read_component_ == 3) read_component_ = 0, read_index_ = uint8_t(read_index_ + 1);
        return v;
    }
    const uint8_t* operator[](unsigned index) const { return entry_[index & 0xff]; }

private:
    uint8_t entry_[256][3] = {};
    uint8_t write_index_ = 0, read_index_ = 0;
    unsigned write_component_ = 0, read_component_ = 0;
};

}  // namespace ruze
