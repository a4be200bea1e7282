// The Amiga boards that carry an NCR 53C7xx SCSI processor (scsi/scripts_engine.h). The
// chip sits on a big-endian bus: its register r answers at base + (r ^ 3), and the four-byte
// registers are read and written as whole words at their own offsets. The chip moves data
// and fetches its program from RAM through the machine's bus, and its interrupt drives INT2.
//   A4000T: built in, registers at 0xdd0040.
//   A4091: a Zorro III board of 16 MB (Commodore, product 0x54), chip at +0x800000.
//   Warp Engine: a Zorro III board of 16 MB (manufacturer 0x089b, product 0x13), chip at +0x40000.
//   Blizzard 603e+: an accelerator announcing itself as manufacturer 0x2140, product 0x6e
//   (a 64 KB Zorro II entry with nothing behind it), chip at 0xf40000.
//   CyberStorm PPC: a 53C770 (128 registers) at 0xf40000 with its 4 KB of SCRIPTS RAM at
//   0xf41000; the accelerator announces itself as manufacturer 0x2140, product 0x64. Its
//   32-bit registers are whole words; every other word is its four byte registers.
// The chip's own memory moves reach its registers at the base's physical address.
#pragma once
#include <cstdint>
#include <string>
#include "board/device.h"
#include "scsi/scripts_engine.h"
#include "scsi/scsi_bus.h"
#include "zorro/zorro_board.h"

namespace ruze {

enum class Ncr710BoardKind { a4000t, a4091, warpengine, blizzard603e, cyberstormppc };

class Ncr710Board final : public ZorroBoard, public Device {
public:
    static constexpr uint32_t a4000t_base = 0xdd0040, blizzard603e_base = 0xf40000;
    static constexpr uint32_t a4091_chip = 0x800000, warpengine_chip = 0x40000, zorro3_size = 0x1000000;
    static constexpr uint32_t window = 0x40;   // the register file; the rest of a board reads all ones
    static constexpr uint32_t cyberstormppc_base = 0xf40000, ncr770_window = 0x80;
    static constexpr uint32_t onchip_ram = 0x1000, onchip_ram_size = 0x1000;   // offset from the chip

    Ncr710Board(Ncr710BoardKind kind, const AutoConfigRom& rom, uint32_t address, uint32_t size, Timeline& timeline);

    ScsiBus& scsi_bus() { return bus_; }
    ScriptsEngine& chip() { return chip_; }
    // Physical address of the chip's registers.
    uint32_t register_base() const;

    // A fault for the driver's register test: the window answers as if a data cache stood
    // before it, each byte the processor wrote reading back as written.
    void set_cached_registers(bool on) { cached_ = on; }

    void attach(PhysicalBus& bus) override;
    std::string name() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    bool dma(uint32_t addr, uint8_t* in, const uint8_t* out, uint32_t n);
    // The register window's offset of a bus offset, or false outside it.
    bool chip_offset(uint32_t offset, uint32_t& at) const;
    uint32_t window_size() const { return kind_ == Ncr710BoardKind::cyberstormppc ? ncr770_window : window; }
    bool whole_word(uint32_t at) const;

    Ncr710BoardKind kind_;
    ScsiBus bus_;
    ScriptsEngine chip_;
    PhysicalBus* memory_ = nullptr;
    bool line_ = false;
    bool cached_ = false;
    uint8_t cache_[ncr770_window] = {};
    bool cache_valid_[ncr770_window] = {};
};

} // namespace ruze
