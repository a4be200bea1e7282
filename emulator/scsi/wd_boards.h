// The three WD33C93 host adapters: the Amiga 3000's built-in controller (a fixed window of
// 256 bytes at 0xdd0000), the Commodore A2091/A590 and the GVP Series II (Zorro II boards of
// 64 KB). Each puts a WD33C93 (scsi/wd33c93.h) behind a DMA controller of its own:
//
//   register             A3000   A2091   GVP II
//   DAWR                 +0x02   +0x8e   -        written, ignored
//   CNTR (control)       +0x0a   +0x42   +0x40    interrupt enable 0x04 / 0x10 / 0x08;
//                                                 GVP reads 0x02 interrupt pending, 0x01 busy
//   ACR (address, 32)    +0x0c   +0x84   +0x70
//   start DMA            +0x12   +0xe0   +0x76    strobes, by any write
//   stop DMA             +0x3e   +0xe2   +0x78
//   flush / clear int    +0x16 / +0x1a, +0xe8 / +0xe4 (nothing to do: data moves at once)
//   ISTR (status)        +0x1e   +0x40   -        0x80 int follows, 0x40 chip int,
//                                                 0x10 int pending, 0x01 FIFO empty
//   bank (GVP)           -       -       +0x68    address bits 24-26 in bits 6-8
//   SASR / SCMD          +0x41 / +0x43, +0x91 / +0x93, +0x61 / +0x63
//   sub-type word (GVP)  +0x8000: the identity in bits 3-7, bit 0 clock select
//
// The DMA reaches 32 address bits on the A3000, 24 on the A2091, and on the GVP 24, 25 or 27
// by identity (0xf0/0xf8; 0xb0/0xd0/0x70; 0x30/0x40). The interrupt (INT2) is asserted while
// the chip interrupts and the control register enables it. A DMA address that is not RAM
// moves nothing: the chip's data phase waits, as on a bus that never answers.
#pragma once
#include <cstdint>
#include <string>
#include "board/device.h"
#include "scsi/scsi_bus.h"
#include "scsi/wd33c93.h"
#include "zorro/zorro_board.h"

namespace ruze {

enum class WdBoardKind { a3000, a2091, a590, gvp2 };

class WdScsiBoard final : public ZorroBoard, public ByteDevice {
public:
    static constexpr uint32_t a3000_base = 0x00dd0000, a3000_window = 0x100;

    // rom and address are the board's AutoConfig record (unused for the A3000); sub is the
    // GVP's sub-type word.
    WdScsiBoard(WdBoardKind kind, const AutoConfigRom& rom, uint32_t address, Wd33c93::Part part, uint16_t sub,
                Timeline& timeline);

    ScsiBus& scsi_bus() { return bus_; }
    Wd33c93& chip() { return chip_; }
    WdBoardKind kind() const { return kind_; }
    // Bytes the DMA has moved, for the trace and the tests.
    uint64_t dma_bytes() const { return dma_bytes_; }

    void attach(PhysicalBus& bus) override;
    std::string name() const override;
    uint8_t read_byte(uint32_t offset) override;
    void write_byte(uint32_t offset, uint8_t value) override;

private:
    struct Layout {
        uint32_t cntr, acr, st_dma, sp_dma, istr, sasr, scmd, bank;
        uint8_t inten;
    };
    size_t move(ScsiBus& bus, bool in, size_t max);
    uint32_t dma_address() const;
    void update();

    WdBoardKind kind_;
    Layout l_;
    uint16_t sub_;
    uint32_t reach_;   // address bits the DMA drives
    ScsiBus bus_;
    Wd33c93 chip_;
    PhysicalBus* memory_ = nullptr;
    uint8_t cntr_ = 0;
    uint32_t acr_ = 0;
    uint16_t bank_ = 0;
    bool running_ = false, line_ = false;
    uint64_t dma_bytes_ = 0;
};

} // namespace ruze
