// The CyberVision/3D: an S3 ViRGE on a Zorro board, in either bus mode. As a Zorro II board
// (4 MB) the video memory starts at the board, the mode switch at +0x3a0000 and the registers
// at +0x3c0000 (VGA bytes at +0x8000 + (port ^ 3), the engine at +0x20000); as a Zorro III
// board (256 MB) the memory shows at +0x4000000 through three 4 MB apertures, the registers at
// +0x5000000 (engine at its own offsets), the switch at +0x8000000 and the VGA-enable and
// configuration windows at +0xc000000 and +0xc0e0000. The apertures' byte-lane swapping is
// not modelled: memory holds pixels as the processor writes them. The scan-out decodes the row
// offset, display end, depth (CR67) and the 6-bit DAC; the engine copies and fills.
#pragma once
#include "zorro/video_board.h"

namespace ruze {

class Cv3dBoard final : public ZorroBoard, public VideoBoard, public Device {
public:
    static constexpr uint32_t vram_size = 0x400000, z2_size = 0x400000, z3_size = 0x10000000;
    Cv3dBoard(const AutoConfigRom& rom, uint32_t address, bool zorro3);
    void attach(PhysicalBus& bus) override;
    std::string name() const override { return "CyberVision/3D"; }
    std::string screen_name() const override { return "cv3d"; }
    Picture picture() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    bool quiet(uint32_t offset, unsigned size) const override;

private:
    uint32_t register_base() const { return zorro3_ ? 0x5000000 : 0x3c0000; }
    bool is_vga(uint32_t r) const;   // r relative to the register base
    uint8_t read_port(uint32_t port);
    void write_port(uint32_t port, uint8_t v);
    void write_engine(uint32_t reg, uint32_t v);
    void run(uint32_t command);

    bool zorro3_;
    std::vector<uint8_t> vram_;
    uint8_t sr_[256] = {}, cr_[256] = {}, gr_[256] = {}, ar_[32] = {};
    uint8_t sr_index_ = 0, cr_index_ = 0, gr_index_ = 0, ar_index_ = 0;
    bool ar_data_ = false;
    uint8_t misc_ = 0, pel_mask_ = 0xff, status_ = 0, switch_[16] = {};
    VgaDac dac_;
    uint32_t engine_[0x400] = {};   // 0xa400..0xa7ff and the rest, by (reg >> 2) & 0x3ff
    uint32_t fifo_control_ = 0, advanced_ = 0;
};

} // namespace ruze
