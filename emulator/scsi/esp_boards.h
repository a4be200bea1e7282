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
#pragma once
#include <cstdint>
#include <string>
#include "board/device.h"
#include "scsi/esp.h"
#include "scsi/scsi_bus.h"
#include "zorro/zorro_board.h"

namespace ruze {

enum class EspBoardKind { oktagon, fastlane };

class EspScsiBoard final : public ZorroBoard, public Device {
public:
    static constexpr uint32_t oktagon_chip = 0x3000, oktagon_port = 0x1000;
    static constexpr uint32_t fastlane_chip = 0x1000001, fastlane_control = 0x1000041, fastlane_clear = 0x1000081;
    static constexpr uint32_t fastlane_size = 0x2000000;

    EspScsiBoard(EspBoardKind kind, const AutoConfigRom& rom, uint32_t address, Esp::Part part, Timeline& timeline);

    ScsiBus& scsi_bus() { return bus_; }
    Esp& chip() { return chip_; }
    uint64_t port_bytes() const { return port_bytes_; }
    uint64_t dma_bytes() const { return dma_bytes_; }

    void attach(PhysicalBus& bus) override;
    std::string name() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    void update();
    size_t move(ScsiBus& bus, bool in, size_t max);
    bool chip_register(uint32_t offset, unsigned size, unsigned& n) const;

    EspBoardKind kind_;
    ScsiBus bus_;
    Esp chip_;
    PhysicalBus* memory_ = nullptr;
    bool line_ = false;
    uint8_t control_ = 0;
    uint32_t dma_address_ = 0;
    uint64_t port_bytes_ = 0, dma_bytes_ = 0;
};

} // namespace ruze
