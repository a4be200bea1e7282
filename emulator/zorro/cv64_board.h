// The Cybervision 64: an S3 Trio64 on a 64 MB Zorro III board. Video memory at +0x1400000
// (mirrored at +0x3400000 on a 4 MB board; a 2 MB board leaves that range floating), the
// chip's registers at +0x2000000 (VGA ports at their numbers, the enhanced engine's 16-bit
// registers), and a write-only control byte at +0x40001. The scan-out decodes the CRTC's row
// offset, display end and depth and the 6-bit DAC; the engine fills and copies rectangles.
#pragma once
#include "zorro/video_board.h"

namespace ruze {

class Trio64Chip final : public Device {
public:
    explicit Trio64Chip(uint32_t memory) : vram_(0x400000), memory_(memory) {}
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    Picture picture() const;
    uint8_t* memory() { return vram_.data(); }
    uint32_t memory_size() const { return memory_; }
    uint8_t sr(unsigned i) const { return sr_[i & 0xff]; }
    uint8_t cr(unsigned i) const { return cr_[i & 0xff]; }
    uint8_t gr(unsigned i) const { return gr_[i & 0xff]; }
    uint8_t ar(unsigned i) const { return ar_[i & 0x3f]; }
    uint8_t control() const { return control_; }
    uint8_t dac(unsigned index, unsigned component) const { return dac_[index & 0xff][component % 3]; }
    std::function<void()> on_poll;   // a read of the engine's status
    // Bits a pixel: 8, 15, 16 or 32, from CR67.
    unsigned depth() const;

private:
    friend class Cv64Board;
    uint8_t read_port(uint32_t port);
    void write_port(uint32_t port, uint8_t v);
    void write_engine(uint32_t reg, uint32_t v);
    void run_command(uint16_t command);
    unsigned engine_bytes() const;   // bytes a pixel, from CR50
    unsigned engine_pitch() const;   // pixels a line, from CR50

    std::vector<uint8_t> vram_;
    uint32_t memory_;
    uint8_t sr_[256] = {}, cr_[256] = {}, gr_[256] = {}, ar_[64] = {};
    uint8_t sr_index_ = 0, cr_index_ = 0, gr_index_ = 0, ar_index_ = 0;
    bool ar_data_ = false;
    uint8_t misc_ = 0, pel_mask_ = 0xff, setup_46e8_ = 0, setup_102_ = 0, control_ = 0;
    uint16_t advfunc_ = 0;
    VgaDac dac_;
    uint8_t retrace_ = 0;
    // The engine.
    uint16_t cur_x_ = 0, cur_y_ = 0, dest_x_ = 0, dest_y_ = 0, major_ = 0, minor_ = 0;
    uint16_t frgd_mix_ = 0, bkgd_mix_ = 0, pixel_control_ = 0, wrt_mask_ = 0xffff, rd_mask_ = 0xffff;
    uint32_t frgd_colour_ = 0, bkgd_colour_ = 0;
};

class Cv64Board final : public ZorroBoard, public VideoBoard, public Device {
public:
    static constexpr uint32_t board_size = 0x4000000, vram_offset = 0x1400000, mirror_offset = 0x3400000;
    static constexpr uint32_t register_offset = 0x2000000, control_offset = 0x40001;
    Cv64Board(const AutoConfigRom& rom, uint32_t address, uint32_t memory);
    void attach(PhysicalBus& bus) override;
    std::string name() const override { return "Cybervision 64"; }
    std::string screen_name() const override { return "cv64"; }
    Picture picture() const override { return chip_.picture(); }
    Trio64Chip& chip() { return chip_; }
    // The board's range outside its memory: the registers, the control byte, and floating bus.
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    Trio64Chip chip_;
};

} // namespace ruze
