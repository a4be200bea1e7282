/*
 * Emulates the board as one register window plus a block of video memory that the bus maps
 * directly. Accesses to the window arrive in read() and write(), which split them between the
 * blitter's registers and the byte-wide ports. A blit runs to its end inside the write that starts
 * it, taking its depth and pitch from the port registers, so those must be set first. picture()
 * decodes the same registers and memory each time it is called and changes neither.
 */
#include "zorro/retinaz3_board.h"
#include <algorithm>
#include "board/physical_bus.h"

namespace ruze {

namespace {

constexpr unsigned picture_limit = 2048;

// The top two bits are repeated at the bottom so that full scale stays full scale: 63 gives 252 |
// 3 = 255, and 0 stays 0.
uint8_t widen6(uint8_t v) { return uint8_t(v << 2 | v >> 4); }

uint32_t byte_reversed(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// A ternary raster operation on every bit: bit (p << 2 | s << 1 | d) of rop gives the result.
uint32_t ternary(uint8_t rop, uint32_t p, uint32_t s, uint32_t d) {
    uint32_t out = 0;
    // Each set bit k of rop adds the positions where p, s and d match the three binary digits of
    // k. For 0xcc, k is 2, 3, 6 and 7, the cases with s set, so the result is a plain copy of s.
    for (unsigned k = 0; k < 8; k++) {
        if (!(rop >> k & 1)) continue;
        out |= ((k & 4) ? p : ~p) & ((k & 2) ? s : ~s) & ((k & 1) ? d : ~d);
    }
    return out;
}

} // namespace

RetinaZ3Board::RetinaZ3Board(const AutoConfigRom& rom, uint32_t address, std::string screen)
    : ZorroBoard(rom, address, board_size), screen_(std::move(screen)), vram_(vram_size) {}

void RetinaZ3Board::attach(PhysicalBus& bus) {
    // The vector keeps the size the constructor gave it, so this pointer stays good as long as the
    // board lives.
    bus.map_ram(address() + vram_offset, vram_size, vram_.data(), screen_ + " memory");
    bus.map_device(address(), vram_offset, this, "Retina Z3");
}

uint8_t RetinaZ3Board::read_port(uint32_t port) {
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
        ar_data_ = false;   // the attribute port takes an index next
        return 0;
    case 0x83c6: return pixel_format_;
    case 0x83c8: return clock_index_;
    default: return 0xff;
    }
}

void RetinaZ3Board::write_port(uint32_t port, uint8_t v) {
    switch (port) {
    case 0x3c0:
        // Index and value share this port, and ar_data_ tells them apart. The index keeps bit 5,
        // which picture() tests as the video enable, while only the low five bits select a
        // register.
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
    case 0x3da: feature_ = v; break;
    case 0x83c6: pixel_format_ = v; break;
    // Choosing a clock also restarts the byte pair, so a half-written value cannot shift the next
    // one. Writing 2 here, then 0x34 and 0x12 to the next port, leaves 0x1234 in clocks_[2].
    case 0x83c8: clock_index_ = v & 0x1f, clock_high_ = false; break;
    case 0x83c9:
        // A synthesiser value comes low byte first, then high.
        if (!clock_high_) clock_low_ = v;
        else clocks_[clock_index_] = uint16_t(v << 8 | clock_low_);
        clock_high_ = !clock_high_;
        break;
    default: break;
    }
}

uint32_t RetinaZ3Board::read(uint32_t offset, unsigned size) {
    if (offset >= blitter_offset && offset < blitter_offset + 0x100) {
        uint32_t r = offset - blitter_offset;
        if (r == 0x32 && size == 1) {
            status_polls++;
            // A blit is over before the write that started it returns, so no poll can find it
            // running.
            return 0x01;   // idle
        }
        return 0;
    }
    if (offset < 0x10000) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; i++) v = v << 8 | read_port(offset + i);
        return v;
    }
    return size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
}

void RetinaZ3Board::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= blitter_offset && offset < blitter_offset + 0x100) {
        uint32_t r = offset - blitter_offset;
        if (r == 0x30 && size == 1) {
            // Only a change of bit 0 from 0 to 1 starts a blit; a second 1 does nothing until a 0
            // has been written.
            if (start_ == 0 && (value & 1)) blit();
            start_ = uint8_t(value & 1);
        } else if (size == 4) {
            switch (r) {
            case 0x34: control_ = uint16_t(value >> 16); break;
            case 0x38: rop_ = uint8_t(value >> 8); break;
            case 0x3c: size_ = byte_reversed(value); break;
            case 0x40: dest_ = byte_reversed(value); break;
            case 0x44: source_ = byte_reversed(value); break;
            case 0x48: pattern_ = byte_reversed(value); break;
            default: break;
            }
        }
        return;
    }
    // The top byte goes to the lowest port first, so one word write can set an index and its data:
    // 0x1234 at 0x3c4 selects sr_[0x12], then stores 0x34 there.
    if (offset < 0x10000)
        for (unsigned i = 0; i < size; i++) write_port(offset + i, uint8_t(value >> (8 * (size - 1 - i))));
}

void RetinaZ3Board::blit() {
    unsigned bytes = ((sr_[0x21] >> 4) & 3) + 1, bits = bytes * 8;
    // The row offset counts units of 8 bytes, with CR31 giving its ninth bit. A value of 80 is 640
    // bytes, or 320 pixels at two bytes each.
    uint64_t pitch = uint64_t(cr_[0x13] | (cr_[0x31] & 0x10) << 4) * 8 / bytes;   // pixels a line
    unsigned width = size_ & 0xffff, height = size_ >> 16;
    bool x_up = control_ & 0x8000, y_up = control_ & 0x4000;
    int64_t dest = dest_ / bits, source = source_ / bits, pattern = pattern_ / bits;
    unsigned pattern_pixels = bytes < 4 ? 4 / bytes : 1;   // the pattern is one 32-bit word a row
    // Returns the pixel with its first byte on top, or -1 outside video memory. The 64-bit result
    // keeps a four-byte pixel of 0xffffffff apart from -1.
    auto load = [&](int64_t pix) -> int64_t {
        if (pix < 0 || uint64_t(pix + 1) * bytes > vram_.size()) return -1;
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes; i++) v = v << 8 | vram_[size_t(pix) * bytes + i];
        return v;
    };
    for (unsigned i = 0; i < height; i++)
        for (unsigned j = 0; j < width; j++) {
            // Both directions run from the given start pixel. Pixels are read and written one by
            // one, so an overlapping copy comes out right only if the direction reads each source
            // pixel before it is overwritten.
            int64_t step = (y_up ? int64_t(i) : -int64_t(i)) * int64_t(pitch) + (x_up ? int64_t(j) : -int64_t(j));
            int64_t d = load(dest + step), s = load(source + step), p = load(pattern + j % pattern_pixels);
            // A destination outside memory is skipped, while a missing source or pattern pixel
            // counts as 0.
            if (d < 0) continue;
            uint32_t v = ternary(rop_, uint32_t(p < 0 ? 0 : p), uint32_t(s < 0 ? 0 : s), uint32_t(d));
            for (unsigned k = 0; k < bytes; k++)
                vram_[size_t(dest + step) * bytes + k] = uint8_t(v >> (8 * (bytes - 1 - k)));
        }
}

Picture RetinaZ3Board::picture() const {
    Picture p;
    unsigned bits = pixel_format_ == 0x60 ? 16 : 8, bytes = bits / 8;
    unsigned hde = cr_[0x01] | (cr_[0x30] & 0x02) << 7 | (cr_[0x32] & 0x02) << 8;
    unsigned vde = cr_[0x12] | (cr_[0x07] & 0x02) << 7 | (cr_[0x07] & 0x40) << 3 | (cr_[0x33] & 0x02) << 9;
    // hde + 1 counts 32-bit units, so 160 of them make 640 pixels at 8 bits and 320 at 16. The
    // width is rounded down to a multiple of 8.
    unsigned width = (hde + 1) * 32 / bits / 8 * 8, height = vde + 1;
    if (cr_[0x30] & 0x10) height *= 2;   // interlaced: both fields
    p.width = std::min(width, picture_limit);
    p.height = std::min(height, picture_limit);
    p.rgb.assign(size_t(p.width) * p.height * 3, 0);
    // A blanked screen still has its full size, all black.
    if (!(ar_index_ & 0x20)) return p;   // the attribute controller blanks the picture
    uint64_t line = uint64_t(cr_[0x13] | (cr_[0x31] & 0x10) << 4) * 8;
    for (unsigned y = 0; y < p.height; y++)
        for (unsigned x = 0; x < p.width; x++) {
            uint64_t a = y * line + uint64_t(x) * bytes;
            // Pixels past the end of video memory stay black.
            if (a + bytes > vram_.size()) continue;
            const uint8_t* s = &vram_[a];
            uint8_t* d = &p.rgb[(size_t(y) * p.width + x) * 3];
            if (bits == 8) {
                const uint8_t* c = dac_[s[0] & pel_mask_];
                d[0] = widen6(c[0]), d[1] = widen6(c[1]), d[2] = widen6(c[2]);
            } else {
                // The 16-bit pixel is stored high byte first as 5-6-5, and each component is
                // widened by repeating its top bits: red 31 gives 248 | 7 = 255.
                unsigned v = s[0] << 8 | s[1], r = v >> 11, g = v >> 5 & 63, b = v & 31;
                d[0] = uint8_t(r << 3 | r >> 2), d[1] = uint8_t(g << 2 | g >> 4), d[2] = uint8_t(b << 3 | b >> 2);
            }
        }
    return p;
}

} // namespace ruze
