// The Amiga boards that carry a 53C9x chip (scsi/esp.h); the interrupt (INT2) follows the
// chip's on each.
//   BSC Oktagon: a Zorro II board of 64 KB with the chip at +0x3000 (registers 2 bytes
//   apart) and a 32-bit data port at +0x1000 instead of a DMA engine: the processor moves
//   the data of a DMA command through the port, four bytes per access (fewer at the
//   counter's end; a port access while no transfer runs moves nothing and reads 0xffffffff).
//   Fastlane: a Zorro III board of 32 MB with the chip at +0x1000001 (registers 4 bytes
//   apart) and a DMA engine. A 32-bit write anywhere in the first 16 MB sets the DMA address
//   to the value written; the control register at +0x1000041 enables the engine (0x04) and
//   sets its direction (0x08: out of memory); reading it gives the condition: 0x20 while
//   the chip interrupts (0x80 busy and 0x40 another board's interrupt never show). A write
//   to +0x1000081 clears the engine. An address that is not RAM moves nothing.
// The accelerator boards below take their DMA address a byte at a time and have no room for
// address bit 0: the CyberStorms carry the direction in it, the Blizzards take a word address
// (bit 31 of it: out of memory). So a buffer at an odd address is moved from the even address
// below it. Registers 4 bytes apart on all four; the engine is armed by the address's last byte.
//   CyberStorm: a 64 KB board, chip at +0xf400; address bytes 31-24 .. 7-0 at +0xf800, +0xf802,
//   +0xf804, +0xf806 (bit 0 of the last: 1 out of memory); +0xfc02 control (write) and
//   condition (read: 0x80 while the chip interrupts).
//   CyberStorm Mk II: 128 KB, chip at +0x1ff03; address bytes at +0x1ff83, +0x1ff87, +0x1ff8b,
//   +0x1ff8f (bit 0 of the last the direction); +0x1ff43 the LED register (bit 0x02).
//   Blizzard 2060: 128 KB, chip at +0x1ff00; word-address bytes 7-0 .. 31-24 at +0x1fffc,
//   +0x1fff8, +0x1fff4, +0x1fff0 (in that order); +0x1ffe0 the LED register.
//   Blizzard 1230 IV: 128 KB, chip at +0x8000; a latch at +0x18000 takes bits 31-24 of the
//   word address, then +0x10000 takes its four bytes 31-24 .. 7-0 in turn.
#pragma once
#include <cstdint>
#include <string>
#include "board/device.h"
#include "scsi/esp.h"
#include "scsi/scsi_bus.h"
#include "zorro/zorro_board.h"

namespace ruze {

enum class EspBoardKind { oktagon, fastlane, cyberstorm, cyberstorm2, blizzard2060, blizzard1230 };

class EspScsiBoard final : public ZorroBoard, public Device {
public:
    static constexpr uint32_t oktagon_chip = 0x3000, oktagon_port = 0x1000;
    static constexpr uint32_t fastlane_chip = 0x1000001, fastlane_control = 0x1000041, fastlane_clear = 0x1000081;
    static constexpr uint32_t fastlane_size = 0x2000000;
    // Where each kind has its chip, how far apart its registers are, and its board's size.
    struct Layout { uint32_t chip, step, size; };
    static Layout layout(EspBoardKind kind);

    EspScsiBoard(EspBoardKind kind, const AutoConfigRom& rom, uint32_t address, Esp::Part part, Timeline& timeline);

    ScsiBus& scsi_bus() { return bus_; }
    Esp& chip() { return chip_; }
    uint64_t port_bytes() const { return port_bytes_; }
    uint64_t dma_bytes() const { return dma_bytes_; }
    uint8_t led() const { return led_; }

    void attach(PhysicalBus& bus) override;
    std::string name() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    void update();
    size_t move(ScsiBus& bus, bool in, size_t max);
    bool chip_register(uint32_t offset, unsigned size, unsigned& n) const;
    // An accelerator's address byte; the engine arms with the last one.
    void address_byte(unsigned index, uint8_t v, bool last);
    void arm(bool out_of_memory, uint32_t address);

    EspBoardKind kind_;
    Layout layout_;
    ScsiBus bus_;
    Esp chip_;
    PhysicalBus* memory_ = nullptr;
    bool line_ = false;
    uint8_t control_ = 0, led_ = 0;
    bool armed_ = false, out_ = false;
    uint32_t dma_address_ = 0, latch_ = 0;
    unsigned latch_bytes_ = 0;
    uint64_t port_bytes_ = 0, dma_bytes_ = 0;
};

} // namespace ruze
