// Zorro boards with an NE2000-type Ethernet chip: the register block (register N at +2N,
// the 16-bit data port at +0x20, the reset port at +0x3e) and the Ariadne II, which has
// nothing else. The X-Surf carries the same block beside its IDE channels.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "board/dp8390.h"
#include "zorro/zorro_board.h"

namespace ruze {

constexpr uint32_t ne2000_block_size = 0x40;
// Byte accesses reach one register or data byte; a 16-bit access on the even address
// carries the register on D15-D8 (the data port gives two chip bytes).
uint32_t ne2000_block_read(Dp8390& chip, uint32_t offset, unsigned size);
void ne2000_block_write(Dp8390& chip, uint32_t offset, unsigned size, uint32_t value);

class Ariadne2Board final : public ZorroBoard, public Device {
public:
    static constexpr uint16_t manufacturer = 0x0877;
    static constexpr uint8_t product = 0xca;
    static constexpr uint32_t board_size = 0x10000, block_offset = 0x0600;

    Ariadne2Board(const AutoConfigRom& rom, uint32_t address, const NetChipSettings& settings);
    Dp8390& chip() { return chip_; }
    void attach(PhysicalBus& bus) override { bus.map_device(address(), size(), this, name()); }
    std::string name() const override { return "Ariadne II"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    Dp8390 chip_;
};

} // namespace ruze
