// The IOBlix serial board: a Zorro II board with a 16C654 quad UART (channel n at 0x1000 +
// 0x80 n, register r at + (r << 4)) and a control byte at offset 2 (bit 5 the Ethernet part's
// bit, bit 7 the interrupt enable). The channels' interrupt outputs, each gated by its MCR
// OUT2, drive INT6 while the enable is set. A channel left out answers 0xff everywhere, as an
// empty socket floats.
#pragma once
#include <array>
#include <memory>
#include <string>
#include "board/device.h"
#include "board/uart16c654.h"
#include "backend/serial_backend.h"
#include "zorro/zorro_board.h"

namespace ruze {

class IoblixBoard final : public ZorroBoard, public ByteDevice {
public:
    static constexpr uint32_t board_size = 0x10000;
    static constexpr uint16_t manufacturer = 0x1267;
    static constexpr uint8_t product = 0x01;
    static constexpr uint64_t baud_base = 1'500'000;
    static constexpr unsigned channels = 4;

    // `uarts`: how many channels are fitted, from channel 0 up.
    IoblixBoard(const AutoConfigRom& rom, uint32_t address, unsigned index, unsigned uarts, Timeline& timeline);

    void attach(PhysicalBus& bus) override { bus.map_device(address(), size(), this, name()); }
    std::string name() const override;
    uint8_t read_byte(uint32_t offset) override;
    void write_byte(uint32_t offset, uint8_t value) override;

    unsigned index() const { return index_; }
    // Null for a channel that is not fitted.
    Uart16c654* uart(unsigned n) { return n < channels ? uarts_[n].get() : nullptr; }
    uint8_t control() const { return control_; }
    // The host end of a channel's line; without one the line is idle. The peer's lines
    // start asserted, as a cable to a ready device has them.
    void set_backend(unsigned channel, std::unique_ptr<SerialBackend> backend);

private:
    bool decode(uint32_t offset, unsigned& channel, unsigned& reg) const;
    void update();
    unsigned index_;
    std::array<std::unique_ptr<Uart16c654>, channels> uarts_;
    std::array<std::unique_ptr<SerialBackend>, channels> backends_;
    uint8_t control_ = 0;
    bool int6_on_ = false;
};

} // namespace ruze
