/*
 * Maps a board's frame memory and control registers on the bus and turns that memory into a
 * picture, which stays black while bit 0 of control_ is clear.
 */
#include "zorro/video_board.h"

namespace ruze {

void FrameMasterBoard::attach(PhysicalBus& bus) {
    bus.map_ram(address(), register_offset, ram_.data(), name() + " memory");
    bus.map_device(address() + register_offset, board_size - register_offset, this, name() + " control");
}

Picture FrameMasterBoard::picture() const {
    Picture p;
    p.width = 768;
    p.height = pal_ ? 576 : 480;
    p.rgb.assign(size_t(p.width) * p.height * 3, 0);
    if (!(control_ & 1)) return p;
    for (size_t i = 0; i < size_t(p.width) * p.height; i++) {
        // Each pixel takes four bytes, the first of which is skipped.
        const uint8_t* px = &ram_[i * 4];
        p.rgb[i * 3] = px[1];
        p.rgb[i * 3 + 1] = px[2];
        p.rgb[i * 3 + 2] = px[3];
    }
    return p;
}

} // namespace ruze
