// What an IDE channel sees of a drive on it: the task-file side of an ATA disk or of an
// ATAPI packet device. Both share the channel's registers (AtaTaskFile) and drive its INTRQ.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace ruze {

class IdeDevice {
public:
    virtual ~IdeDevice() = default;
    virtual const std::string& name() const = 0;
    virtual uint8_t status() const = 0;
    virtual uint8_t error() const = 0;
    // The status register read: the pending interrupt clears.
    virtual uint8_t read_status() = 0;
    virtual void command(uint8_t code) = 0;
    // The channel wrote the control register (both drives see it).
    virtual void control_written(uint8_t old_value) = 0;
    // Data register, as the processor's 16-bit value: the ATA low byte (D7-D0) is the high
    // byte, so a byte stream lands in memory unchanged.
    virtual uint16_t read_data() = 0;
    virtual void write_data(uint16_t value) = 0;
    // The drive's INTRQ output: an interrupt is pending, nIEN is clear and it is selected.
    virtual bool intrq() const = 0;
    std::function<void()> on_intrq_change;
};

} // namespace ruze
