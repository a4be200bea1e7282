// Graphics boards: each scans its own video memory out into a picture, decoding the chip's
// registers (where the screen starts, how it is laid out, its colours), never what a driver
// believes about them.
#pragma once
#include <string>
#include "board/chip_display.h"
#include "zorro/zorro_board.h"

namespace ruze {

class VideoBoard {
public:
    virtual ~VideoBoard() = default;
    // The name a picture request gives ("fm2", "cvppc", "sd64", ...).
    virtual std::string screen_name() const = 0;
    virtual Picture picture() const = 0;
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
