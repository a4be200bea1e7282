/*
 * Models a Cirrus display chip and the Zorro boards that carry it. Guest writes fill the indexed
 * register files, and one of them starts the blitter, which works directly on video memory.
 * picture() later reads the same registers and memory to build an RGB image, so nothing is
 * converted while the guest draws. The board owns the chip and hands its memory to the bus as
 * plain RAM, so the guest's pixel writes do not pass through write_byte().
 */
#include "zorro/video_board.h"
#include <algorithm>
#include "board/physical_bus.h"

namespace ruze {

namespace {

constexpr unsigned picture_limit = 2048;   // no real mode is larger; the guest sets these bytes

bool rgb_order(CirrusKind k) { return k == CirrusKind::picasso || k == CirrusKind::picasso4; }
bool has_start_bit19(CirrusKind k) { return k == CirrusKind::sd64 || k == CirrusKind::picasso4; }

} // namespace

CirrusChip::CirrusChip(CirrusKind kind, uint32_t memory) : kind_(kind), vram_(memory) {}

uint32_t CirrusChip::port(uint32_t offset) const {
    // The Picasso reaches its DAC read index and data 0xfff above the usual ports; there the
    // usual ones lead nowhere.
    if (kind_ == CirrusKind::picasso) {
        // On the Picasso 0x13c6 becomes 0x3c7 and 0x13c8 becomes 0x3c9. The plain addresses turn
        // into 0, which the register switches answer with 0xff on a read and ignore on a write.
        if (offset == 0x3c7 + 0xfff || offset == 0x3c9 + 0xfff) return offset - 0xfff;
        if (offset == 0x3c7 || offset == 0x3c9) return 0;
    }
    return offset;
}

uint8_t CirrusChip::read_byte(uint32_t offset) {
    uint32_t p = port(offset);
    // Counts reads of 0x3c6 in a row; an access to another port starts the count again. After four
    // of them the next write to 0x3c6 reaches the hidden DAC register instead of the pixel mask.
    if (p != 0x3c6) mask_reads_ = 0;
    switch (p) {
    case 0x3c1: return ar_index_;
    case 0x3c2: return misc_;
    case 0x3c4: return sr_index_;
    case 0x3c5: return sr_[sr_index_];
    case 0x3c6:
        mask_reads_++;
        return pel_mask_;
    case 0x3c8: return dac_.write_index();
    case 0x3c9: return dac_.read();
    case 0x3ce: return gr_index_;
    case 0x3cf:
        // Each status read is reported through on_poll, which the board uses to count polls.
        if (gr_index_ == 0x31 && on_poll) on_poll();
        return gr_index_ == 0x31 ? uint8_t(gr_[0x31] & ~0x0a) : gr_[gr_index_];   // the blitter is idle
    case 0x3d4: return cr_index_;
    // Index 0x24 shows in bit 7 whether the next write to 0x3c0 is taken as data (set) or as an
    // index (clear).
    case 0x3d5: return cr_index_ == 0x24 ? uint8_t(ar_data_ ? 0x80 : 0) : cr_[cr_index_];
    case 0x8000: return sfr_;
    case 0x9000: return sfr2_;
    default: return 0xff;
    }
}

void CirrusChip::write_byte(uint32_t offset, uint8_t v) {
    uint32_t p = port(offset);
    bool hidden = p == 0x3c6 && mask_reads_ >= 4;
    mask_reads_ = 0;
    switch (p) {
    case 0x3c0:
        if (ar_data_) ar_[ar_index_ & 0x3f] = v;
        else ar_index_ = v & 0x3f;
        // Index and data share this port, so every write flips the phase, whichever kind it was.
        ar_data_ = !ar_data_;
        break;
    case 0x3c2: misc_ = v; break;
    case 0x3c4: sr_index_ = v; break;
    case 0x3c5: sr_[sr_index_] = v; break;
    case 0x3c6:
        if (hidden) hidden_dac_ = v;
        else pel_mask_ = v;
        break;
    case 0x3c7: dac_.start_read(v); break;
    case 0x3c8: dac_.start_write(v); break;
    case 0x3c9: dac_.write(v); break;
    case 0x3ce: gr_index_ = v; break;
    case 0x3cf:
        gr_[gr_index_] = v;
        // The whole blit runs inside this write, so size, pitch, address and mode registers must
        // be set beforehand. The start bit is then dropped from the stored value.
        if (gr_index_ == 0x31 && (v & 0x02)) {
            blit();
            gr_[0x31] = uint8_t(v & ~0x02);
        }
        break;
    case 0x3d4: cr_index_ = v; break;
    case 0x3d5: cr_[cr_index_] = v; break;
    case 0x8000: sfr_ = v; break;
    case 0x9000: sfr2_ = v; break;
    default: break;
    }
}

void CirrusChip::blit() {
    auto three = [&](unsigned r) { return uint32_t(gr_[r]) | uint32_t(gr_[r + 1]) << 8 | uint32_t(gr_[r + 2]) << 16; };
    // Sizes are stored less one, and width counts bytes, not pixels: 0x3f in 0x20 and 0x01 in 0x21
    // give 0x13f + 1 = 320 bytes.
    uint32_t width = (gr_[0x20] | (gr_[0x21] & 0x1f) << 8) + 1, height = (gr_[0x22] | (gr_[0x23] & 0x07) << 8) + 1;
    uint32_t dpitch = gr_[0x24] | (gr_[0x25] & 0x1f) << 8, spitch = gr_[0x26] | (gr_[0x27] & 0x1f) << 8;
    uint32_t dst = three(0x28) & 0x3fffff, src = three(0x2c) & 0x3fffff;
    uint8_t mode = gr_[0x30];
    bool backward = mode & 0x01;
    size_t size = vram_.size();
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            // A backward blit takes the start as the highest address and works down, which keeps
            // an overlapping move to higher addresses from overwriting source bytes still to be
            // read. The arithmetic is signed so that running below address 0 is noticed; bytes
            // outside memory are skipped one by one.
            int64_t d = backward ? int64_t(dst) - int64_t(y) * dpitch - x : int64_t(dst) + int64_t(y) * dpitch + x;
            if (d < 0 || uint64_t(d) >= size) continue;
            if (mode & 0x80) {
                // Colour expansion of a solid source: the colour bytes by pixel size.
                unsigned bytes = (mode & 0x30) == 0x30 ? 4 : (mode & 0x10) ? 2 : 1;
                const uint8_t colour[4] = {gr_[0x01], gr_[0x11], gr_[0x13], gr_[0x12]};
                // The most significant colour byte goes to the lowest address: four-byte pixels
                // take registers 0x12, 0x13, 0x11, 0x01 in turn, two-byte pixels 0x11 and then
                // 0x01.
                vram_[size_t(d)] = colour[(bytes - 1 - x % bytes) % bytes];
                continue;
            }
            int64_t s = backward ? int64_t(src) - int64_t(y) * spitch - x : int64_t(src) + int64_t(y) * spitch + x;
            if (s >= 0 && uint64_t(s) < size) vram_[size_t(d)] = vram_[size_t(s)];
        }
    }
}

Picture CirrusChip::picture() const {
    Picture p;
    unsigned width = (cr_[0x01] + 1u) * 8;
    // Bits 8 and 9 of the height come from bits 1 and 6 of register 0x07: 0xdf in 0x12 with bit 1
    // set gives 0x1df + 1 = 480 lines.
    unsigned height = (cr_[0x12] | (cr_[0x07] & 0x02) << 7 | (cr_[0x07] & 0x40) << 3) + 1u;
    if (cr_[0x17] & 0x04) height *= 2;
    p.width = std::min(width, picture_limit);
    p.height = std::min(height, picture_limit);
    p.rgb.assign(size_t(p.width) * p.height * 3, 0);
    // A blanked screen keeps its size and stays black.
    if (sr_[0x01] & 0x20) return p;
    unsigned bits = hidden_dac_ == 0xa0 ? 16 : hidden_dac_ == 0xc5 ? 32 : 8;
    unsigned bytes = bits / 8;
    uint64_t start = cr_[0x0d] | cr_[0x0c] << 8 | (cr_[0x1b] & 0x01) << 16 | (cr_[0x1b] & 0x04) << 15 |
                     (cr_[0x1b] & 0x08) << 15;
    // The start address counts units of four bytes, so 19 bits reach 2 MB; the two kinds with 4 MB
    // need this extra bit for the upper half.
    if (has_start_bit19(kind_) && (cr_[0x1d] & 0x80)) start |= 0x80000;
    start *= 4;
    // Line length is in units of eight bytes: 0x50 gives 640.
    uint64_t line = uint64_t(cr_[0x13] | (cr_[0x1b] & 0x10) << 4) * 8;
    bool rgb = rgb_order(kind_);
    for (unsigned y = 0; y < p.height; y++)
        for (unsigned x = 0; x < p.width; x++) {
            uint64_t at = start + y * line + uint64_t(x) * bytes;
            // Pixels that would read past the end of memory stay black.
            if (at + bytes > vram_.size()) continue;
            const uint8_t* s = &vram_[at];
            uint8_t* d = &p.rgb[(size_t(y) * p.width + x) * 3];
            if (bits == 8) {
                const uint8_t* c = dac_[s[0]];
                uint8_t r = rgb ? c[0] : c[2], g = c[1], b = rgb ? c[2] : c[0];
                // Six-bit levels are widened by repeating their top bits, so 63 becomes 255 and 0
                // stays 0.
                d[0] = uint8_t(r << 2 | r >> 4), d[1] = uint8_t(g << 2 | g >> 4), d[2] = uint8_t(b << 2 | b >> 4);
            } else if (bits == 16) {
                // Pixels are big-endian with five bits a colour, the top bit ignored: 0x7c00 is
                // full red.
                unsigned v = s[0] << 8 | s[1];
                unsigned r = v >> 10 & 31, g = v >> 5 & 31, b = v & 31;
                d[0] = uint8_t(r << 3 | r >> 2), d[1] = uint8_t(g << 3 | g >> 2), d[2] = uint8_t(b << 3 | b >> 2);
            } else {
                // The first byte of a 32-bit pixel is not shown; red, green and blue follow.
                d[0] = s[1], d[1] = s[2], d[2] = s[3];
            }
        }
    return p;
}

uint32_t CirrusBoard::memory_of(CirrusKind kind) {
    return kind == CirrusKind::sd64 || kind == CirrusKind::picasso4 ? 0x400000 : 0x200000;
}

CirrusBoard::CirrusBoard(const AutoConfigRom& rom, uint32_t address, uint32_t size, CirrusKind kind, std::string screen)
    : ZorroBoard(rom, address, size), kind_(kind), screen_(std::move(screen)), chip_(kind, memory_of(kind)) {
    // The callback holds this board's address, so the board must stay where it was built.
    chip_.on_poll = [this] { status_polls++; };
}

std::string CirrusBoard::name() const {
    switch (kind_) {
    case CirrusKind::sd64: return "CL SD64";
    case CirrusKind::piccolo: return "CL Piccolo";
    case CirrusKind::picasso: return "CL Picasso";
    case CirrusKind::spectrum: return "CL Spectrum";
    default: return "CL Picasso4";
    }
}

void CirrusBoard::attach(PhysicalBus& bus) {
    // The Picasso4 has registers and memory at separate offsets in its window; the other kinds map
    // memory from the board's base. The bus gets a pointer into the chip's own memory, which must
    // not be reallocated afterwards.
    if (kind_ == CirrusKind::picasso4) {
        bus.map_device(address() + 0x600000, 0x10000, &chip_, name() + " registers");
        bus.map_ram(address() + 0x1000000, chip_.memory_size(), chip_.memory(), name() + " memory");
    } else {
        bus.map_ram(address(), chip_.memory_size(), chip_.memory(), name() + " memory");
    }
}

} // namespace ruze
