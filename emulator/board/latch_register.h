// A byte register that only keeps what is written (the A3000's register at 0xde0002 and
// similar board latches); every write is logged.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include "board/device.h"

namespace ruze {

class LatchRegister final : public ByteDevice {
public:
    LatchRegister(std::string name, uint32_t offset) : name_(std::move(name)), offset_(offset) {}
    uint8_t read_byte(uint32_t offset) override { return offset == offset_ ? value_ : 0xff; }
    void write_byte(uint32_t offset, uint8_t value) override {
        if (offset != offset_) return;
        value_ = value;
        if (log) {
            char text[96];
            snprintf(text, sizeof text, "%s <- 0x%02x", name_.c_str(), value);
            log(text);
        }
    }
    uint8_t value() const { return value_; }
    std::function<void(const std::string&)> log;

private:
    std::string name_;
    uint32_t offset_;
    uint8_t value_ = 0;
};

} // namespace ruze
