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

// The Hydra: an 8390 whose 16 KB of buffer memory (pages 0x00-0x3f) the host reads and writes
// directly at the board's start; register N on the odd address 0xffe1 + 2N (D7-D0 of a word
// at 0xffe0 + 2N), the address PROM on the even addresses 0xffc0..0xffca. Ring headers read
// as two big-endian words that the driver swaps, so the chip keeps them as [next, status,
// count low, count high].
class HydraBoard final : public ZorroBoard, public Device {
public:
    static constexpr uint16_t manufacturer = 0x0849;
    static constexpr uint8_t product = 0x01;
    static constexpr uint32_t board_size = 0x10000, memory_size = 0x4000, prom_offset = 0xffc0,
                              registers_offset = 0xffe0;
    static NetChipLayout layout();

    HydraBoard(const AutoConfigRom& rom, uint32_t address, const NetChipSettings& settings);
    Dp8390& chip() { return chip_; }
    void attach(PhysicalBus& bus) override { bus.map_device(address(), size(), this, name()); }
    std::string name() const override { return "Hydra"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    uint8_t read_byte(uint32_t offset);
    void write_byte(uint32_t offset, uint8_t value);
    Dp8390 chip_;
};

} // namespace ruze
