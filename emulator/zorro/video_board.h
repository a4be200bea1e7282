// Graphics boards: each scans its own video memory out into a picture, decoding the chip's
// registers (where the screen starts, how it is laid out, its colours), never what a driver
// believes about them.
#pragma once
#include <functional>
#include <string>
#include "board/chip_display.h"
#include "zorro/vga_dac.h"
#include "zorro/zorro_board.h"

namespace ruze {

class VideoBoard {
public:
    virtual ~VideoBoard() = default;
    // The name a picture request gives ("fm2", "cvppc", "sd64", ...).
    virtual std::string screen_name() const = 0;
    virtual Picture picture() const = 0;
    // Reads of the status registers a driver polls (engine idle, FIFO room), for -stats.
    uint64_t status_polls = 0;
};

// The FrameMaster II and the Rainbow II: 768 32-bit pixels (0x00RRGGBB) a line in 2 MB of
// memory, and one control byte in the last 8 bytes that shows (bit 0 set) or blanks it. The
// board scans out 576 lines on a PAL machine and 480 on an NTSC one.
class FrameMasterBoard final : public ZorroBoard, public VideoBoard, public ByteDevice {
public:
    static constexpr uint32_t board_size = 0x200000, register_offset = 0x1ffff8;
    FrameMasterBoard(const AutoConfigRom& rom, uint32_t address, bool rainbow, bool pal)
        : ZorroBoard(rom, address, board_size), rainbow_(rainbow), pal_(pal), ram_(register_offset) {}
    void attach(PhysicalBus& bus) override;
    std::string name() const override { return rainbow_ ? "Rainbow II" : "FrameMaster II"; }
    std::string screen_name() const override { return rainbow_ ? "rainbow2" : "fm2"; }
    Picture picture() const override;
    uint8_t read_byte(uint32_t offset) override { return offset == 0 ? control_ : 0xff; }
    void write_byte(uint32_t offset, uint8_t value) override { if (offset == 0) control_ = value; }

private:
    bool rainbow_, pal_;
    uint8_t control_ = 0;
    std::vector<uint8_t> ram_;
};

} // namespace ruze

namespace ruze {

class PhysicalBus;

// The Permedia2 of the CVisionPPC/BVisionPPC behind the accelerator's PCI bridge: PCI
// configuration at 0xfffc0000, the bridge register at 0xfffe0000, 8 MB of frame buffer at
// 0xe0000000 and the registers at 0xef000000 (little-endian aperture) and 0xef010000
// (big-endian). It models the handshakes the driver waits on (reset, FIFO room, sync, PLL
// lock), the RAMDAC and palette, the screen timing and base, and the rectangle engine's
// fills and copies.
class Permedia2Board final : public VideoBoard {
public:
    static constexpr uint32_t config_base = 0xfffc0000, bridge_base = 0xfffe0000;
    static constexpr uint32_t fb_base = 0xe0000000, fb_size = 0x800000, regs_base = 0xef000000;
    Permedia2Board();
    void attach(PhysicalBus& bus);
    std::string screen_name() const override { return "cvppc"; }
    Picture picture() const override;

    // The chip's state, for the emulator's own tests.
    uint32_t reg(uint32_t offset) const { return regs_[(offset & 0xfffc) >> 2]; }
    uint8_t ramdac(uint8_t index) const { return ramdac_[index]; }
    uint8_t* memory() { return fb_.data(); }

private:
    struct Config final : Device {
        uint32_t words[64] = {};
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, unsigned size, uint32_t value) override;
    };
    struct Bridge final : Device {
        uint32_t value = 0;
        uint32_t read(uint32_t, unsigned) override { return value; }
        void write(uint32_t, unsigned, uint32_t v) override { value = v; }
    };
    struct Registers final : Device {
        Permedia2Board* chip;
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, unsigned size, uint32_t value) override;
    };
    uint32_t read_register(uint32_t offset);
    void write_register(uint32_t offset, uint32_t value);
    void render(uint32_t command);
    unsigned engine_bytes() const;   // bytes a pixel as the engine reads them
    unsigned engine_stride() const;  // pixels a line, from the read mode's partial products
    unsigned depth() const;          // bits a pixel of the scan-out, from the RAMDAC colour mode

    Config config_;
    Bridge bridge_;
    Registers registers_;
    std::vector<uint8_t> fb_;
    std::vector<uint32_t> regs_;
    uint8_t ramdac_[256] = {};
    uint8_t palette_[256][3] = {};
    unsigned palette_index_ = 0, palette_component_ = 0;
    unsigned syncs_ = 0;   // 0x188 words waiting in the output FIFO
};

} // namespace ruze

namespace ruze {

// A Cirrus Logic board: VGA-style byte registers at their port numbers in the register
// window (sequencer, CRT, graphics, attribute controller, the DAC with its hidden register
// behind four reads of the pixel mask, the special function registers at 0x8000 and 0x9000)
// and the video memory. Two-part boards show the memory and the registers as two Zorro
// boards; the Picasso IV is one Zorro III board with its registers at +0x600000 and its
// memory at +0x1000000. The scan-out decodes the start address, the row offset, the depth
// and the DAC, whose colour order (R, G, B or B, G, R) is the board's own.
enum class CirrusKind { sd64, piccolo, picasso, spectrum, picasso4 };

class CirrusChip final : public ByteDevice {
public:
    CirrusChip(CirrusKind kind, uint32_t memory);
    uint8_t read_byte(uint32_t offset) override;
    void write_byte(uint32_t offset, uint8_t value) override;
    Picture picture() const;
    uint8_t* memory() { return vram_.data(); }
    uint32_t memory_size() const { return uint32_t(vram_.size()); }
    uint8_t sr(unsigned i) const { return sr_[i & 0xff]; }
    uint8_t cr(unsigned i) const { return cr_[i & 0xff]; }
    uint8_t gr(unsigned i) const { return gr_[i & 0xff]; }
    uint8_t sfr() const { return sfr_; }
    std::function<void()> on_poll;   // a read of the blitter's status

private:
    uint32_t port(uint32_t offset) const;   // the VGA port an offset reaches
    void blit();
    CirrusKind kind_;
    std::vector<uint8_t> vram_;
    uint8_t sr_[256] = {}, cr_[256] = {}, gr_[256] = {}, ar_[64] = {};
    uint8_t sr_index_ = 0, cr_index_ = 0, gr_index_ = 0, ar_index_ = 0;
    bool ar_data_ = false;         // the attribute port's next write is a value
    uint8_t misc_ = 0, pel_mask_ = 0xff, hidden_dac_ = 0;
    unsigned mask_reads_ = 0;      // reads of the pixel mask in a row
    VgaDac dac_;   // in the order the board takes them
    uint8_t sfr_ = 0, sfr2_ = 0;
};

class CirrusBoard final : public ZorroBoard, public VideoBoard {
public:
    // The memory part (or the whole Picasso IV).
    CirrusBoard(const AutoConfigRom& rom, uint32_t address, uint32_t size, CirrusKind kind, std::string screen);
    void attach(PhysicalBus& bus) override;
    std::string name() const override;
    std::string screen_name() const override { return screen_; }
    Picture picture() const override { return chip_.picture(); }
    CirrusChip& chip() { return chip_; }
    static uint32_t memory_of(CirrusKind kind);

private:
    CirrusKind kind_;
    std::string screen_;
    CirrusChip chip_;
};

// The register part of a two-part board: the same chip's registers.
class CirrusRegisterBoard final : public ZorroBoard {
public:
    CirrusRegisterBoard(const AutoConfigRom& rom, uint32_t address, CirrusChip& chip)
        : ZorroBoard(rom, address, 0x10000), chip_(chip) {}
    void attach(PhysicalBus& bus) override { bus.map_device(address(), size(), &chip_, name()); }
    std::string name() const override { return "Cirrus Logic registers"; }

private:
    CirrusChip& chip_;
};

} // namespace ruze
