/*
 * Emulates a display board whose guest accesses arrive in read and write as board offsets, are
 * made relative to register_base() and then go either to the VGA ports or to the drawing engine.
 * Engine registers are merely stored until the command register at 0xa500 is written; that write
 * draws the whole rectangle before it returns, so the guest has to set the other registers first.
 * The engine and the scan-out share vram_, and picture() decodes it afresh from the current
 * registers on each call.
 */
#include "zorro/cv3d_board.h"
#include <algorithm>
#include "board/physical_bus.h"

namespace ruze {

namespace {

constexpr unsigned picture_limit = 2048;
// Repeats the top two bits at the bottom so that full brightness is reached: 63 gives 252 | 3 =
// 255, where a plain shift would stop at 252.
uint8_t widen6(uint8_t v) { return uint8_t(v << 2 | v >> 4); }

} // namespace

Cv3dBoard::Cv3dBoard(const AutoConfigRom& rom, uint32_t address, bool zorro3)
    : ZorroBoard(rom, address, zorro3 ? z3_size : z2_size), zorro3_(zorro3), vram_(vram_size) {}

void Cv3dBoard::attach(PhysicalBus& bus) {
    // The apertures of the Zorro III board all map the same vram_. In Zorro II mode only its first
    // 0x3a0000 bytes are mapped, while the engine and the scan-out still reach the rest.
    if (zorro3_) {
        for (uint32_t aperture : {0x0u, 0x400000u, 0x800000u})
            bus.map_ram(address() + 0x4000000 + aperture, vram_size, vram_.data(), "CV3D memory");
    } else {
        // The top 0x60000 bytes of the board are the mode switch and the registers.
        bus.map_ram(address(), 0x3a0000, vram_.data(), "CV3D memory");
    }
    bus.map_device(address(), size(), this, "CyberVision/3D");
}

bool Cv3dBoard::is_vga(uint32_t r) const {
    // The VGA bytes fill the first half of the Zorro II register window, but only 32 bytes of the
    // Zorro III one, where the engine's registers share the same 64 KB.
    if (!zorro3_) return r < 0x20000;
    return r >= 0x83c0 && r < 0x83e0;
}

uint8_t Cv3dBoard::read_port(uint32_t port) {
    switch (port) {
    case 0x3c0: return ar_index_;
    case 0x3c1: return ar_[ar_index_ & 0x1f];
    case 0x3c4: return sr_index_;
    case 0x3c5: return sr_[sr_index_];
    case 0x3c6: return pel_mask_;
    case 0x3c8: return dac_.write_index();
    case 0x3c9: return dac_.read();
    case 0x3cc: return misc_;
    case 0x3ce: return gr_index_;
    case 0x3cf: return gr_[gr_index_];
    case 0x3d4: return cr_index_;
    case 0x3d5: return cr_[cr_index_];
    case 0x3da:
        // The vertical retrace bit changes on every read, so waits for it end at once.
        ar_data_ = false;
        status_ ^= 0x08;
        return status_;
    default: return 0xff;
    }
}

void Cv3dBoard::write_port(uint32_t port, uint8_t v) {
    switch (port) {
    case 0x3c0:
        // Writes to this port alternate between index and data, and a read of 0x3da makes the next
        // one an index again. The index keeps six bits while ar_ has 32 entries, hence the mask.
        if (ar_data_) ar_[ar_index_ & 0x1f] = v;
        else ar_index_ = v & 0x3f;
        ar_data_ = !ar_data_;
        break;
    case 0x3c2: misc_ = v; break;
    case 0x3c4: sr_index_ = v; break;
    case 0x3c5: sr_[sr_index_] = v; break;
    case 0x3c6: pel_mask_ = v; break;
    case 0x3c7: dac_.start_read(v); break;
    case 0x3c8: dac_.start_write(v); break;
    case 0x3c9: dac_.write(v); break;
    case 0x3ce: gr_index_ = v; break;
    case 0x3cf: gr_[gr_index_] = v; break;
    case 0x3d4: cr_index_ = v; break;
    case 0x3d5: cr_[cr_index_] = v; break;
    default: break;
    }
}

bool Cv3dBoard::quiet(uint32_t offset, unsigned) const {
    uint32_t base = register_base() + (zorro3_ ? 0 : 0x20000);
    return offset == base + 0x8504;
}

uint32_t Cv3dBoard::read(uint32_t offset, unsigned size) {
    // An offset below the base wraps to a huge unsigned value, so the single comparison that
    // follows rejects both sides of the window.
    uint32_t r = offset - register_base();
    if (r < (zorro3_ ? 0x10000u : 0x40000u)) {
        if (is_vga(r)) {
            uint32_t v = 0;
            // The lowest address ends up in the top byte. The XOR undoes the reversed byte order
            // within each long: r = 0x83d7 becomes 0x3d7 ^ 3 = 0x3d4, the CRTC index.
            for (unsigned i = 0; i < size; i++) v = v << 8 | read_port(((r + i - 0x8000) ^ 3) & 0xffff);
            return v;
        }
        uint32_t reg = zorro3_ ? r : r - 0x20000;
        if (reg == 0x8504) {
            status_polls++;
            return 0x2000 | 0x1f00;   // the engine idle, every FIFO slot free
        }
        if (reg == 0x8200) return fifo_control_;
        if (reg == 0x850c) return advanced_;
        return engine_[(reg >> 2) & 0x3ff];
    }
    return size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
}

void Cv3dBoard::write(uint32_t offset, unsigned size, uint32_t value) {
    uint32_t r = offset - register_base();
    if (r < (zorro3_ ? 0x10000u : 0x40000u)) {
        if (is_vga(r)) {
            for (unsigned i = 0; i < size; i++)
                write_port(((r + i - 0x8000) ^ 3) & 0xffff, uint8_t(value >> (8 * (size - 1 - i))));
            return;
        }
        if (size == 4) write_engine(zorro3_ ? r : r - 0x20000, value);
        return;
    }
    uint32_t s = offset - (zorro3_ ? 0x8000000 : 0x3a0000);
    if (s < 16 && size == 1) switch_[s] = uint8_t(value);
    // The Zorro III board's VGA-enable and configuration windows take their writes silently.
}

void Cv3dBoard::write_engine(uint32_t reg, uint32_t v) {
    // These two stay outside engine_ because its index repeats every 0x1000 bytes: 0x850c would
    // fall into slot 0x143, which holds the destination position from 0xa50c.
    if (reg == 0x8200) fifo_control_ = v;
    else if (reg == 0x850c) advanced_ = v;
    else if (reg >= 0xa400 && reg < 0xa600) {
        engine_[(reg >> 2) & 0x3ff] = v;
        if (reg == 0xa500) run(v);
    }
}

void Cv3dBoard::run(uint32_t command) {
    auto reg = [&](uint32_t r) { return engine_[(r >> 2) & 0x3ff]; };
    unsigned type = (command >> 27) & 0xf;
    unsigned format = (command >> 2) & 7;
    unsigned bytes = format == 0 ? 1 : format == 1 ? 2 : 3;
    uint32_t src_base = reg(0xa4d4) & 0x3ffff8, dst_base = reg(0xa4d8) & 0x3ffff8;
    uint32_t stride = reg(0xa4e4), dst_stride = stride & 0xfff8, src_stride = (stride >> 16) & 0xfff8;
    unsigned width = reg(0xa504) >> 16 & 0x7ff, height = reg(0xa504) & 0x7ff;
    int sx = int(reg(0xa508) >> 16 & 0x7ff), sy = int(reg(0xa508) & 0x7ff);
    int dx = int(reg(0xa50c) >> 16 & 0x7ff), dy = int(reg(0xa50c) & 0x7ff);
    bool x_up = command & 0x02000000, y_up = command & 0x04000000;
    uint8_t rop = uint8_t(command >> 17);
    auto addr = [&](uint32_t base, uint32_t pitch, int64_t x, int64_t y) -> int64_t {
        // A result of -1 marks a pixel to skip. Negative coordinates have to be refused here,
        // since the sum below could still fall inside memory and hit the wrong line.
        if (x < 0 || y < 0) return -1;
        int64_t a = int64_t(base) + y * pitch + x * bytes;
        return a + bytes <= int64_t(vram_.size()) ? a : -1;
    };
    uint32_t colour = reg(0xa4f4);
    for (unsigned i = 0; i < height; i++)
        for (unsigned j = 0; j < width; j++) {
            // The direction bits decide which corner the start coordinates name. In an overlapping
            // copy they also decide whether source pixels are read before being overwritten: a
            // move one pixel to the right needs x_up clear.
            int64_t ox = x_up ? int64_t(j) : -int64_t(j), oy = y_up ? int64_t(i) : -int64_t(i);
            int64_t d = addr(dst_base, dst_stride, dx + ox, dy + oy);
            if (d < 0) continue;
            if (type == 2) {
                // A rectangle fill in the pattern's foreground colour.
                for (unsigned k = 0; k < bytes; k++) vram_[size_t(d) + k] = uint8_t(colour >> (8 * (bytes - 1 - k)));
            } else if (type == 0 && rop == 0xcc) {
                int64_t s = addr(src_base, src_stride, sx + ox, sy + oy);
                if (s < 0) continue;
                for (unsigned k = 0; k < bytes; k++) vram_[size_t(d) + k] = vram_[size_t(s) + k];
            }
        }
}

Picture Cv3dBoard::picture() const {
    Picture p;
    unsigned bits = cr_[0x67] == 0x50 ? 16 : cr_[0x67] == 0xd0 ? 32 : 8, bytes = bits / 8;
    // At 16 bits the display end counts twice as many units for the same width: 159 gives 160 * 8
    // / 2 = 640 pixels, as 79 does at 8 bits.
    unsigned m = bits == 16 ? 2 : 1;
    unsigned hde = cr_[0x01] | (cr_[0x5d] & 0x02) << 7;
    // CR12 holds bits 0 to 7, CR07 bits 8 and 9, CR5E bit 10. CR12 = 0xdf with bit 1 of CR07 set
    // gives 0x1df, so 480 lines.
    unsigned vde = cr_[0x12] | (cr_[0x07] & 0x02) << 7 | (cr_[0x07] & 0x40) << 3 | (cr_[0x5e] & 0x02) << 9;
    bool doubled = cr_[0x09] & 0x80;
    p.width = std::min((hde + 1) * 8 / m, picture_limit);
    p.height = std::min(vde + 1, picture_limit);
    p.rgb.assign(size_t(p.width) * p.height * 3, 0);
    if (sr_[0x01] & 0x20) return p;
    uint64_t line = uint64_t(cr_[0x13] | (cr_[0x51] & 0x30) << 4) * 8;
    for (unsigned y = 0; y < p.height; y++)
        for (unsigned x = 0; x < p.width; x++) {
            uint64_t a = (doubled ? y / 2 : y) * line + uint64_t(x) * bytes;
            // Registers may describe a picture larger than memory; the pixels past its end stay
            // black.
            if (a + bytes > vram_.size()) continue;
            const uint8_t* s = &vram_[a];
            uint8_t* d = &p.rgb[(size_t(y) * p.width + x) * 3];
            if (bits == 8) {
                const uint8_t* c = dac_[s[0] & pel_mask_];
                d[0] = widen6(c[0]), d[1] = widen6(c[1]), d[2] = widen6(c[2]);
            } else if (bits == 16) {
                unsigned v = s[0] << 8 | s[1], r = v >> 11, g = v >> 5 & 63, b = v & 31;
                d[0] = uint8_t(r << 3 | r >> 2), d[1] = uint8_t(g << 2 | g >> 4), d[2] = uint8_t(b << 3 | b >> 2);
            } else {
                d[0] = s[1], d[1] = s[2], d[2] = s[3];
            }
        }
    return p;
}

} // namespace ruze
