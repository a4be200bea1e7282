/*
 * Emulates a display board as a thin address decoder around a chip object that holds the memory,
 * the registers and the drawing engine. Register writes in the engine's range only set state until
 * one to 0x9ae8 runs a whole rectangle before returning, so coordinates, size, colours and mix
 * have to be written first. The engine takes its pixel size from CR50 and the scan-out from CR67,
 * so the guest must keep the two in step. The picture stays black until bit 4 of the board's
 * control byte is set.
 */
#include "zorro/cv64_board.h"
#include <algorithm>
#include "board/physical_bus.h"

namespace ruze {

namespace {

constexpr unsigned picture_limit = 2048;   // no real mode is larger; the guest sets these bytes

uint8_t widen6(uint8_t v) { return uint8_t(v << 2 | v >> 4); }

// The sixteen raster operations of the S3 mix register, new being the source.
uint32_t mix(unsigned function, uint32_t dst, uint32_t src) {
    switch (function & 0x0f) {
    case 0x0: return ~dst;
    case 0x1: return 0;
    case 0x2: return ~0u;
    case 0x3: return dst;
    case 0x4: return ~src;
    case 0x5: return dst ^ src;
    case 0x6: return ~(dst ^ src);
    case 0x7: return src;
    case 0x8: return ~dst | ~src;
    case 0x9: return dst | ~src;
    case 0xa: return ~dst | src;
    case 0xb: return dst | src;
    case 0xc: return dst & src;
    case 0xd: return dst & ~src;
    case 0xe: return ~dst & src;
    default: return ~(dst & src);
    }
}

} // namespace

unsigned Trio64Chip::depth() const {
    switch (cr_[0x67] >> 4) {
    case 0x3: return 15;
    case 0x5: return 16;
    case 0xd: return 32;
    default: return 8;
    }
}

uint8_t Trio64Chip::read_port(uint32_t port) {
    switch (port) {
    case 0x3c0: return ar_index_;
    case 0x3c1: return ar_[ar_index_ & 0x3f];
    case 0x3c4: return sr_index_;
    case 0x3c5: return sr_[sr_index_];
    case 0x3c6: return pel_mask_;
    case 0x3c8: return dac_.write_index();
    case 0x3c9: return dac_.read();
    case 0x3cc: return misc_;
    case 0x3ce: return gr_index_;
    case 0x3cf: return gr_[gr_index_];
    case 0x3d4: return cr_index_;
    case 0x3d5:
        // The identification registers answer with constants, and write_port drops writes to them.
        // Their cr_ entries therefore stay zero, which is what cr() shows for them.
        switch (cr_index_) {
        case 0x2e: return 0x11;   // device id low: Trio64
        case 0x2f: return 0x10;   // revision
        case 0x30: return 0xe1;   // chip id
        default: return cr_[cr_index_];
        }
    case 0x3da:
        // Reading the input status puts the attribute port back to its index; the retrace bit
        // changes on every read so that waits for it end.
        ar_data_ = false;
        retrace_ ^= 0x08;
        return retrace_;
    case 0x46e8: return setup_46e8_;
    case 0x102: return setup_102_;
    default: return 0xff;
    }
}

void Trio64Chip::write_port(uint32_t port, uint8_t v) {
    switch (port) {
    case 0x3c0:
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
    case 0x3d5:
        if (cr_index_ != 0x2e && cr_index_ != 0x2f && cr_index_ != 0x30) cr_[cr_index_] = v;
        break;
    case 0x46e8: setup_46e8_ = v; break;
    case 0x102: setup_102_ = v; break;
    default: break;
    }
}

uint32_t Trio64Chip::read(uint32_t offset, unsigned size) {
    if (offset >= 0x8000) {
        // The engine's status: never busy, the FIFO never full.
        if ((offset & ~1u) == 0x9ae8) {
            if (on_poll) on_poll();
            return 0;
        }
        return size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) v = v << 8 | read_port(offset + i);
    return v;
}

void Trio64Chip::write(uint32_t offset, unsigned size, uint32_t value) {
    // This register lies below 0x8000, so it has to be caught before the port loop, which would
    // split it into bytes.
    if (offset == 0x4ae8) {
        advfunc_ = uint16_t(value);
        return;
    }
    if (offset < 0x8000) {
        // The high byte goes out first, so a word write of 0x1340 to 0x3d4 selects CR13 and then
        // stores 0x40 in it.
        for (unsigned i = 0; i < size; i++) write_port(offset + i, uint8_t(value >> (8 * (size - 1 - i))));
        return;
    }
    // This has to come before the split below, which would leave only the upper half in the
    // colour: the lower half would go to offset + 2, which write_engine ignores.
    if (size == 4 && (offset == 0xa2e8 || offset == 0xa6e8)) {
        // The colour registers take 32 bits at once for the deep modes.
        (offset == 0xa2e8 ? bkgd_colour_ : frgd_colour_) = value;
        return;
    }
    if (size == 4) {
        write_engine(offset, value >> 16);
        write_engine(offset + 2, value & 0xffff);
    } else if (size == 2) {
        write_engine(offset, value);
    }
}

void Trio64Chip::write_engine(uint32_t reg, uint32_t v) {
    uint16_t w = uint16_t(v);
    switch (reg) {
    case 0x82e8: cur_y_ = w & 0xfff; break;
    case 0x86e8: cur_x_ = w & 0xfff; break;
    case 0x8ae8: dest_y_ = w & 0xfff; break;
    case 0x8ee8: dest_x_ = w & 0xfff; break;
    case 0x96e8: major_ = w & 0xfff; break;
    case 0x9ae8: run_command(w); break;
    // A 16-bit write replaces the whole colour and clears its upper half.
    case 0xa2e8: bkgd_colour_ = w; break;
    case 0xa6e8: frgd_colour_ = w; break;
    case 0xaae8: wrt_mask_ = w; break;
    case 0xaee8: rd_mask_ = w; break;
    case 0xb6e8: bkgd_mix_ = w; break;
    case 0xbae8: frgd_mix_ = w; break;
    case 0xbee8:
        // The top four bits pick a register behind this port: 0x00ff sets minor_ to 255, while
        // 0xa0ff sets pixel_control_ to 0xff.
        switch (w >> 12) {
        case 0x0: minor_ = w & 0xfff; break;
        case 0xa: pixel_control_ = w & 0xfff; break;
        default: break;   // scissors and multi-function control: the engine clips to nothing here
        }
        break;
    default: break;
    }
}

unsigned Trio64Chip::engine_bytes() const {
    switch (cr_[0x50] & 0x30) {
    case 0x10: return 2;
    case 0x30: return 4;
    default: return 1;
    }
}

// The result is in pixels, so run_command still multiplies it by engine_bytes(). Combinations not
// listed fall back to 1024.
unsigned Trio64Chip::engine_pitch() const {
    switch (cr_[0x50] & 0xc1) {
    case 0x40: return 640;
    case 0x80: return 800;
    case 0xc0: return 1280;
    case 0x01: return 1152;
    case 0x81: return 1600;
    default: return 1024;
    }
}

void Trio64Chip::run_command(uint16_t command) {
    unsigned type = command >> 13;
    // Bit 4 has to be set for anything to be drawn. Type 2 draws at the current position; type 6
    // takes that position as its source and draws at the destination.
    if (!(command & 0x10) || (type != 2 && type != 6)) return;   // a move, or a command not modelled
    bool x_up = command & 0x20, y_up = command & 0x80;
    unsigned bytes = engine_bytes(), pitch = engine_pitch();
    // Both registers hold the size less one: major_ = 9 draws 10 pixels, and zero still draws one.
    unsigned width = major_ + 1u, height = minor_ + 1u;
    // A mix of 0x27 therefore paints the plain foreground colour, and 0x67 copies pixels
    // unchanged.
    unsigned source = (frgd_mix_ >> 5) & 3;   // 0 background, 1 foreground, 3 display memory
    // The write mask has only 16 bits, so it is not applied to 32-bit pixels.
    uint32_t mask = bytes == 4 ? 0xffffffffu : bytes == 2 ? uint32_t(wrt_mask_) : uint32_t(wrt_mask_ & 0xff);
    auto at = [&](int64_t x, int64_t y) -> int64_t {
        // The right edge is tested before the address is formed, because x = pitch would name the
        // first pixel of the next line. The limit below is the fitted memory_, not the 4 MB that
        // vram_ holds in either case.
        if (x < 0 || y < 0 || x >= int64_t(pitch)) return -1;
        int64_t a = (y * pitch + x) * bytes;
        return a + bytes <= int64_t(memory_) ? a : -1;
    };
    auto load = [&](int64_t a) {
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes; i++) v = v << 8 | vram_[size_t(a) + i];
        return v;
    };
    auto store = [&](int64_t a, uint32_t v) {
        for (unsigned i = 0; i < bytes; i++) vram_[size_t(a) + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
    };
    for (unsigned i = 0; i < height; i++) {
        for (unsigned j = 0; j < width; j++) {
            // Signed 64-bit arithmetic lets a leftward or upward run go below zero, where at()
            // rejects it, instead of wrapping to a large coordinate.
            int64_t sx = x_up ? int64_t(cur_x_) + j : int64_t(cur_x_) - j;
            int64_t sy = y_up ? int64_t(cur_y_) + i : int64_t(cur_y_) - i;
            int64_t dx = sx, dy = sy;
            if (type == 6) {
                dx = x_up ? int64_t(dest_x_) + j : int64_t(dest_x_) - j;
                dy = y_up ? int64_t(dest_y_) + i : int64_t(dest_y_) - i;
            }
            int64_t d = at(dx, dy);
            if (d < 0) continue;
            uint32_t src;
            if (source == 3) {
                int64_t s = at(sx, sy);
                if (s < 0) continue;
                src = load(s);
            } else {
                src = source == 1 ? frgd_colour_ : bkgd_colour_;
            }
            uint32_t old = load(d);
            // Bits clear in the mask keep their old value: with mask 0x0f, old 0xa5 and a mixed
            // value of 0x3c, the pixel becomes 0x0c | 0xa0 = 0xac. Each pixel is stored before the
            // next is loaded, so overlapping copies depend on the direction bits.
            store(d, (mix(frgd_mix_, old, src) & mask) | (old & ~mask));
        }
    }
}

Picture Trio64Chip::picture() const {
    Picture p;
    unsigned bits = depth();
    unsigned h = bits == 15 || bits == 16 ? 2 : 1;
    unsigned hde = cr_[0x01] | (cr_[0x5d] & 0x02) << 7;
    unsigned vde = cr_[0x12] | (cr_[0x07] & 0x02) << 7 | (cr_[0x07] & 0x40) << 3 | (cr_[0x5e] & 0x02) << 9;
    p.width = std::min((hde + 1) * 8 / h, picture_limit);
    p.height = std::min(vde + 1, picture_limit);
    p.rgb.assign(size_t(p.width) * p.height * 3, 0);
    if ((sr_[0x01] & 0x20) || !(control_ & 0x10)) return p;   // screen off, or the board shows nothing
    unsigned bytes = bits == 8 ? 1 : bits == 32 ? 4 : 2;
    // The start address counts longs, with bits 16 to 20 in CR69: CR0D = 0x10 alone starts the
    // picture at byte 64.
    uint64_t start = uint64_t(cr_[0x0c] << 8 | cr_[0x0d] | (cr_[0x69] & 0x1f) << 16) * 4;
    uint64_t line = uint64_t(cr_[0x13] | (cr_[0x51] & 0x30) << 4) * 8;
    for (unsigned y = 0; y < p.height; y++)
        for (unsigned x = 0; x < p.width; x++) {
            uint64_t a = start + y * line + uint64_t(x) * bytes;
            if (a + bytes > memory_) continue;
            const uint8_t* s = &vram_[a];
            uint8_t* d = &p.rgb[(size_t(y) * p.width + x) * 3];
            if (bits == 8) {
                const uint8_t* c = dac_[s[0] & pel_mask_];
                d[0] = widen6(c[0]), d[1] = widen6(c[1]), d[2] = widen6(c[2]);
            } else if (bits == 32) {
                d[0] = s[1], d[1] = s[2], d[2] = s[3];
            } else {
                unsigned v = s[0] << 8 | s[1];
                // At 15 bits the top bit is ignored and each colour has five bits; at 16 bits
                // green has six.
                unsigned r = bits == 16 ? v >> 11 : v >> 10 & 31, g = bits == 16 ? v >> 5 & 63 : v >> 5 & 31, b = v & 31;
                d[0] = uint8_t(r << 3 | r >> 2);
                d[1] = bits == 16 ? uint8_t(g << 2 | g >> 4) : uint8_t(g << 3 | g >> 2);
                d[2] = uint8_t(b << 3 | b >> 2);
            }
        }
    return p;
}

Cv64Board::Cv64Board(const AutoConfigRom& rom, uint32_t address, uint32_t memory)
    : ZorroBoard(rom, address, board_size), chip_(memory) {
    // The callback keeps a pointer to this board, so the board must stay at its address while the
    // chip can call it.
    chip_.on_poll = [this] { status_polls++; };
}

void Cv64Board::attach(PhysicalBus& bus) {
    bus.map_ram(address() + vram_offset, chip_.memory_size(), chip_.memory(), "CV64 memory");
    // A 4 MB board answers its memory a second time 32 MB higher; a 2 MB one does not.
    if (chip_.memory_size() == 0x400000)
        bus.map_ram(address() + mirror_offset, chip_.memory_size(), chip_.memory(), "CV64 memory mirror");
    bus.map_device(address(), size(), this, "Cybervision 64");
}

uint32_t Cv64Board::read(uint32_t offset, unsigned size) {
    // The unsigned subtraction wraps for offsets below the registers, so one comparison checks
    // both ends of the 64 KB window.
    if (offset - register_offset < 0x10000) return chip_.read(offset - register_offset, size);
    return size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;   // floating, the control byte too
}

void Cv64Board::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset - register_offset < 0x10000) chip_.write(offset - register_offset, size, value);
    else if (offset == control_offset && size == 1) chip_.control_ = uint8_t(value);
}

} // namespace ruze
