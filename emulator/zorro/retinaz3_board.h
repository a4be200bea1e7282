// The Retina Z3: an NCR 77C32BLT on a 16 MB Zorro III board. The chip's byte registers sit at
// their port numbers from the board's start (VGA ports, the clock synthesiser at 0x83c8/9 and
// the pixel format at 0x83c6), the blitter at +0xb00000 and 4 MB of video memory at
// +0xc00000. The scan-out decodes the row offset, display end, depth, the video-enable bit of
// the attribute index and the 6-bit DAC; the blitter runs raster operations on bit addresses.
#pragma once
#include "zorro/video_board.h"

namespace ruze {

class RetinaZ3Board final : public ZorroBoard, public VideoBoard, public Device {
public:
    static constexpr uint32_t board_size = 0x1000000, vram_offset = 0xc00000, vram_size = 0x400000;
    static constexpr uint32_t blitter_offset = 0xb00000;
    RetinaZ3Board(const AutoConfigRom& rom, uint32_t address, std::string screen);
    void attach(PhysicalBus& bus) override;
    std::string name() const override { return "Retina Z3"; }
    std::string screen_name() const override { return screen_; }
    Picture picture() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    uint8_t* memory() { return vram_.data(); }
    unsigned depth() const { return pixel_format_ == 0x60 ? 16 : 8; }

private:
    uint8_t read_port(uint32_t port);
    void write_port(uint32_t port, uint8_t v);
    void blit();

    std::string screen_;
    std::vector<uint8_t> vram_;
    uint8_t sr_[256] = {}, cr_[256] = {}, gr_[256] = {}, ar_[32] = {};
    uint8_t sr_index_ = 0, cr_index_ = 0, gr_index_ = 0, ar_index_ = 0;
    bool ar_data_ = false;
    uint8_t misc_ = 0, feature_ = 0, pel_mask_ = 0xff, pixel_format_ = 0;
    VgaDac dac_;
    uint8_t clock_index_ = 0;
    bool clock_high_ = false;
    uint16_t clocks_[32] = {};
    uint8_t clock_low_ = 0;
    // The blitter: start byte, control and raster operation, and the byte-reversed words.
    uint8_t start_ = 0;
    uint16_t control_ = 0;
    uint8_t rop_ = 0;
    uint32_t size_ = 0, dest_ = 0, source_ = 0, pattern_ = 0;
};

} // namespace ruze
