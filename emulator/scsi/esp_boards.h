// The Amiga boards that carry a 53C9x chip (scsi/esp.h). Only the BSC Oktagon so far: a
// Zorro II board of 64 KB with the chip at +0x3000 (registers 2 bytes apart) and a 32-bit
// data port at +0x1000 instead of a DMA engine: the processor moves the data of a DMA
// command through the port, four bytes per access (fewer at the counter's end; a port
// access while no transfer runs moves nothing and reads 0xffffffff). The interrupt (INT2)
// follows the chip's.
#pragma once
#include <cstdint>
#include <string>
#include "board/device.h"
#include "scsi/esp.h"
#include "scsi/scsi_bus.h"
#include "zorro/zorro_board.h"

namespace ruze {

enum class EspBoardKind { oktagon };

class EspScsiBoard final : public ZorroBoard, public Device {
public:
    static constexpr uint32_t oktagon_chip = 0x3000, oktagon_port = 0x1000;

    EspScsiBoard(EspBoardKind kind, const AutoConfigRom& rom, uint32_t address, Esp::Part part, Timeline& timeline);

    ScsiBus& scsi_bus() { return bus_; }
    Esp& chip() { return chip_; }
    uint64_t port_bytes() const { return port_bytes_; }

    void attach(PhysicalBus& bus) override;
    std::string name() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    void update();

    EspBoardKind kind_;
    ScsiBus bus_;
    Esp chip_;
    bool line_ = false;
    uint64_t port_bytes_ = 0;
};

} // namespace ruze
