// Zorro boards with a LANCE-family chip and 32 KB of RAM at board + 0x8000 (chip addresses
// 0x8000-0xffff): the A2065 (Am7990; RDP at +0x4000, RAP at +0x4002, natural byte order) and
// the Ariadne (Am79C960; its block at +0x0360 with RDP +0x10, RAP +0x12, RESET +0x14 and IDP
// +0x16, wired byte-swapped: every 16-bit value crosses with its two bytes exchanged).
#pragma once
#include <cstdint>
#include <string>
#include "board/lance.h"
#include "zorro/zorro_board.h"

namespace ruze {

class LanceBoard : public ZorroBoard, public Device {
public:
    static constexpr uint32_t board_size = 0x10000, ram_offset = 0x8000;
    LanceBoard(const AutoConfigRom& rom, uint32_t address, Lance::Kind kind, const NetChipSettings& settings);
    Lance& chip() { return chip_; }
    void attach(PhysicalBus& bus) override { bus.map_device(address(), size(), this, name()); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

protected:
    // A 16-bit port at an even offset: the value the bus sees; false when none is there.
    virtual bool port_read(uint32_t offset, uint16_t& value) = 0;
    virtual bool port_write(uint32_t offset, uint16_t value) = 0;
    Lance chip_;

private:
    uint32_t read16(uint32_t offset);
    void write16(uint32_t offset, uint16_t value);
};

class A2065Board final : public LanceBoard {
public:
    // Commodore's two ids and Ameristar's.
    static constexpr uint32_t ids[3] = {0x02025a00, 0x02027000, 0x041d0100};
    A2065Board(const AutoConfigRom& rom, uint32_t address, const NetChipSettings& settings)
        : LanceBoard(rom, address, Lance::Kind::am7990, settings) {}
    std::string name() const override { return "A2065"; }

private:
    bool port_read(uint32_t offset, uint16_t& value) override;
    bool port_write(uint32_t offset, uint16_t value) override;
};

class AriadneBoard final : public LanceBoard {
public:
    static constexpr uint16_t manufacturer = 0x0877;
    static constexpr uint8_t product = 0xc9;
    AriadneBoard(const AutoConfigRom& rom, uint32_t address, const NetChipSettings& settings)
        : LanceBoard(rom, address, Lance::Kind::am79c960, settings) {}
    std::string name() const override { return "Ariadne"; }

private:
    bool port_read(uint32_t offset, uint16_t& value) override;
    bool port_write(uint32_t offset, uint16_t value) override;
};

} // namespace ruze
