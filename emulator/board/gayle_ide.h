// The main board's IDE interface: Gayle's A4000-style decode at 0xdd2020 with its own
// interrupt-status register, or the A1200 style at 0xda0000 whose interrupt goes through
// Gayle's request register. An "IDE doubler" puts a second channel 0x1000 above the first,
// over the addresses of the first channel's control register.
#pragma once
#include <cstdint>
#include <functional>
#include "board/ata_channel.h"
#include "board/device.h"

namespace ruze {

class GayleIde final : public Device {
public:
    enum class Style { a4000, a1200 };
    static constexpr uint32_t window = 0x2000;
    static constexpr uint32_t a4000_base = 0xdd2020, a1200_base = 0xda0000;
    static constexpr uint32_t channel_stride = 0x1000, control_offset = 0x101a;
    static constexpr uint32_t a4000_irq_offset = 0x1000;   // 0xdd3020, from the interface base

    GayleIde(Style style, bool doubler);
    Style style() const { return style_; }
    uint32_t interface_base() const { return style_ == Style::a4000 ? a4000_base : a1200_base; }
    uint32_t window_base() const { return interface_base() & ~0xfffu; }
    unsigned channel_count() const { return doubler_ ? 2 : 1; }
    AtaChannel& channel(unsigned i) { return channels_[i & 1]; }

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // Any channel's INTRQ: the A4000 register's bit 7, the A1200 Gayle's IDE source.
    bool line() const;
    std::function<void(bool asserted)> on_line_change;

private:
    // The channel and register an address reaches, or false for none.
    bool decode(uint32_t offset, unsigned size, unsigned& channel, int& reg) const;
    Style style_;
    bool doubler_;
    AtaChannel channels_[2];
    bool line_ = false;
};

} // namespace ruze
